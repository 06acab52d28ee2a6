// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

/* Test shim, loaded with LD_PRELOAD into the end-to-end runs: rand() returns 0 in the corvane
 * process, so that its random checkpoint offset is 0 and checkpoint scenarios take seconds.
 * Every other program that inherits the preload gets the C library's rand(). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

static int program_is_corvane(void) {
    static int answer = -1;
    if (answer < 0) {
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        exe[n > 0 ? n : 0] = '\0';
        const char* base = strrchr(exe, '/');
        answer = strcmp(base ? base + 1 : exe, "corvane") == 0;
    }
    return answer;
}

int rand(void) {
    if (program_is_corvane())
        return 0;
    int (*next)(void) = (int (*)(void))dlsym(RTLD_NEXT, "rand");
    return next ? next() : 0;
}

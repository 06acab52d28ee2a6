// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "vbox/vbox_log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include "support/errors.h"

// Builds the time-and-process prefix and writes formatted messages to standard error. VBOX_LOG
// passes the string from vbox_log_prefix into vbox_emit as the first format argument; that
// temporary lives until the call has returned.
char* vm_log_prefix(char* buffer, int size) {
    if (buffer == nullptr || size <= 0)
        return buffer;
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) {
        copy_bounded(buffer, "localtime() failed", static_cast<unsigned>(size));
        return buffer;
    }
    char when[256];
    if (strftime(when, sizeof(when) - 1, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        copy_bounded(buffer, "strftime() failed", static_cast<unsigned>(size));
        return buffer;
    }
    if (snprintf(buffer, static_cast<size_t>(size), "%s (%d):", when, static_cast<int>(getpid())) <
        0) {
        copy_bounded(buffer, "sprintf() failed", static_cast<unsigned>(size));
        return buffer;
    }
    buffer[size - 1] = '\0';
    return buffer;
}

std::string vbox_log_prefix() {
    char buffer[256];
    return vm_log_prefix(buffer, sizeof(buffer));
}

void vbox_emit(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list copy;
    va_copy(copy, ap);
    // With a null buffer of size 0, vsnprintf just returns the length: "x=%d" with 12 gives 4, so
    // the vector gets 5 bytes and 4 are written. This pass uses up `copy`, which leaves `ap`
    // unread for the second one.
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) {
        va_end(ap);
        return;
    }
    std::vector<char> text(static_cast<size_t>(n) + 1);
    vsnprintf(text.data(), text.size(), format, ap);
    va_end(ap);
    fflush(stderr);
    fwrite(text.data(), 1, static_cast<size_t>(n), stderr);
    fflush(stderr);
}

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "runtime/channels.h"

#include <cstring>

bool MSG_CHANNEL::post_msg(const char* msg) {
    if (__atomic_load_n(&pending, __ATOMIC_ACQUIRE))
        return false;
    size_t n = strnlen(msg, sizeof(text) - 1);
    memcpy(text, msg, n);
    text[n] = 0;
    __atomic_store_n(&pending, 1, __ATOMIC_RELEASE);
    return true;
}

bool MSG_CHANNEL::take_msg(char* buf) {
    if (!__atomic_load_n(&pending, __ATOMIC_ACQUIRE))
        return false;
    // The writer is another process: bound the copy even when it left no terminator.
    size_t n = strnlen(text, sizeof(text) - 1);
    memcpy(buf, text, n);
    buf[n] = 0;
    __atomic_store_n(&pending, 0, __ATOMIC_RELEASE);
    return true;
}

bool MSG_CHANNEL::has_msg() const {
    return __atomic_load_n(&pending, __ATOMIC_ACQUIRE) != 0;
}

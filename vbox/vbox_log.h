// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Log lines of the VirtualBox control: each message is formatted whole and written to standard
// error in one write. Main thread.
#pragma once

#include <string>

// The log-line prefix of the wrapper and of the VirtualBox control: local date and time and the
// process id, as in "2026-12-22 01:40:07 (4242):". Writes it into `buffer` (of `size` bytes, cut
// to fit) and returns `buffer`. When the time cannot be converted or formatted, the buffer holds
// "localtime() failed", "strftime() failed" or "sprintf() failed" instead. Reentrant.
char* vm_log_prefix(char* buffer, int size);

// The same prefix as a string.
std::string vbox_log_prefix();

// Formats and writes one message to standard error.
void vbox_emit(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A message whose format begins with the prefix's "%s".
#define VBOX_LOG(format, ...) vbox_emit(format, vbox_log_prefix().c_str(), ##__VA_ARGS__)

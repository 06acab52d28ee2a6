// Log lines of the VirtualBox control: each message is formatted whole and written to standard
// error in one write. Main thread.
#pragma once

#include <string>

// "%Y-%m-%d %H:%M:%S (%d):" with the local time and the process id (the wrapper's log-line
// prefix).
std::string vbox_log_prefix();

// Formats and writes one message to standard error.
void vbox_emit(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A message whose format begins with the prefix's "%s".
#define VBOX_LOG(format, ...) vbox_emit(format, vbox_log_prefix().c_str(), ##__VA_ARGS__)

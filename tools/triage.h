// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// corvane-triage: sorts corvane logs (stderr.txt) by how each job ended, with the patterns made
// from corvane's own table of ways out (wrapper/ways_out.h) and the runtime's signal texts.
#pragma once

#include <string>
#include <vector>

struct TRIAGE_RESULT {
    std::string cls;     // a way out's name, "killed-by-signal", "finished-other", "unknown"
    std::string detail;  // the temporary reason, the signal, the error report's item
    int status = 0;      // the finish status, when the log shows one
    bool has_status = false;
    std::string code;       // the VirtualBox result code of the last error report (0x...)
    std::string signature;  // a VERR_/VBOX_E_ name from the log, when there is one
    int runs = 0;           // runs of corvane in the file
};

// The way the last run in `log` (a whole stderr.txt) ended.
TRIAGE_RESULT triage_log(const std::string& log);

// One file or a whole folder (searched recursively for stderr.txt) or a tar of them.
struct TRIAGE_ENTRY {
    std::string file;
    TRIAGE_RESULT result;
};
// Appends what `path` holds; false with a message when it cannot be read.
bool triage_path(const std::string& path, std::vector<TRIAGE_ENTRY>& out, std::string& error);

// The table by count (most first), one example file per class.
std::string triage_table(const std::vector<TRIAGE_ENTRY>& entries, const std::string& format);

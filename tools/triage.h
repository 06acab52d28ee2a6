// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// corvane-triage: sorts corvane logs (stderr.txt) by how each job ended, with the patterns made
// from corvane's own table of ways out (wrapper/ways_out.h) and the runtime's signal texts.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct TRIAGE_RESULT {
    std::string cls;     // a way out's name, "killed-by-signal", "unknown"
    std::string detail;  // the temporary reason, the signal, the error report's item
    int status = 0;      // the finish status, when the log shows one
    bool has_status = false;
    // The result code of the action that decided the way out, from its error report ("Error in
    // ITEM for VM: N") or from the way's own text: one of corvane's own codes by its name
    // ("ERR_FOPEN", "VBM_E_TOOL_TIMED_OUT"), a VirtualBox one in hexadecimal ("0x80BB0007").
    // Empty for a way out that no failing action decided (a quit, a completed job).
    std::string code;
    // The error name in that report's output: the VERR_ one when there is one, else the first
    // VBOX_E_, NS_ERROR_, RPC_S_ or E_ one.
    std::string signature;
    int runs = 0;  // runs of corvane in the file
};

// Reads one log as it comes, in pieces of any size, and holds only a bounded part of it: the
// last few lines, what it found so far, and of each line its first LINE_LIMIT bytes.
class TRIAGE_READER {
  public:
    static constexpr size_t LINE_LIMIT = 16384;
    TRIAGE_READER();
    ~TRIAGE_READER();
    TRIAGE_READER(const TRIAGE_READER&) = delete;
    TRIAGE_READER& operator=(const TRIAGE_READER&) = delete;
    void feed(const char* data, size_t size);
    // The way the last run ended; the reader is spent.
    TRIAGE_RESULT finish();
    // The bytes the reader holds now (its buffers' capacities).
    size_t retained_bytes() const;

  private:
    struct STATE;
    std::unique_ptr<STATE> s_;
};

// The way the last run in `log` (a whole stderr.txt) ended.
TRIAGE_RESULT triage_log(const std::string& log);

// One file or a whole folder (searched recursively for stderr.txt) or a tar of them.
struct TRIAGE_ENTRY {
    std::string file;
    TRIAGE_RESULT result;
};
// Appends what `path` holds; false with a message when it cannot be read (an archive is read
// whole or not at all: nothing of it is appended then).
bool triage_path(const std::string& path, std::vector<TRIAGE_ENTRY>& out, std::string& error);

// The table by count (most first), one example file per class. Every text in it is valid UTF-8.
std::string triage_table(const std::vector<TRIAGE_ENTRY>& entries, const std::string& format);

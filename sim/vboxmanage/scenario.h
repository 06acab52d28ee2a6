// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Scenario file of the simulated VirtualBox (VBOXSIM_SCENARIO): injected faults, host answers and
// the behaviour of the VM process and its guest. Read afresh by every invocation; see
// docs/sim-vboxmanage.md for the format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vboxsim {

struct FailRule {
    int line = 0;
    std::string key;       // the line's text: the key of its counter
    long long count = -1;  // -1: always
    uint32_t code = 0;
    bool rpc = false;
    std::vector<std::string> pattern;
};

struct DelayRule {
    double seconds = 0;
    std::vector<std::string> pattern;
};

// kill-caller: the Nth matching call SIGKILLs the process that ran VBoxManage (its parent), before
// or after carrying the command out.
struct KillRule {
    int line = 0;
    std::string key;  // the line's text: the key of its counter
    bool after = false;
    long long nth = 1;
    std::vector<std::string> pattern;
};

// A fault of the VBoxManage process itself (hang, signal, linger; see process_faults.cc).
struct ProcessFault {
    enum Kind { HANG, SIGNAL, LINGER };
    Kind kind = HANG;
    int line = 0;
    std::string key;       // the line's text: the key of its counter
    long long count = -1;  // -1: always
    double seconds = 0;    // HANG: how long (-1: until killed); LINGER: how long the child stays
    int signal = 0;        // SIGNAL
    std::vector<std::string> pattern;
};

struct TimedEvent {
    enum Kind { LOG, GUEST_LOG, GUEST_OOM, CRASH, KILL, SAVE };
    Kind kind = LOG;
    double at = 0;
    std::string text;  // log text, or the crash state
};

struct Scenario {
    std::string path;
    std::string error;  // "" when the file was read without problems

    std::string version = "7.0.20r163906";
    bool hostinfo_empty = false;
    bool driver_missing = false;
    std::string extpack = "default";  // none, old, new, default
    bool real_syntax_errors = false;

    double tick = 0.1;
    double cpu_percent = 5;
    double lifetime = 900;
    bool no_pid_line = false;
    double poweroff_delay = 0;
    double restore_delay = 0;  // a machine started from a saved state is "restoring" that long
    bool start_fail = false;
    std::string start_signature = "VERR_GENERAL_FAILURE";

    double guest_runtime = 0;  // 0: the guest never powers off by itself
    std::string progress_file;
    double progress_total = 0;
    double net_rx = 0;
    double net_tx = 0;
    bool floppy_reply_set = false;
    std::string floppy_reply;

    std::vector<TimedEvent> events;
    std::vector<FailRule> fails;
    std::vector<DelayRule> delays;
    std::vector<KillRule> kills;
    std::vector<ProcessFault> process_faults;
};

// Reads the scenario named by VBOXSIM_SCENARIO (no variable: the defaults).
Scenario load_scenario_from_env();
// Parses a scenario text (path only for messages).
Scenario parse_scenario(const std::string& text, const std::string& path);

// Parses a "hang", "signal" or "linger" line (words `w`) into sc.process_faults; false when the
// line is none of them. A malformed one sets `why`.
bool parse_process_fault(const std::vector<std::string>& w, const std::string& line, int line_no,
                         Scenario& sc, std::string& why);

// Pattern words matched against the leading arguments (after the global options).
bool pattern_matches(const std::vector<std::string>& pattern, const std::vector<std::string>& args);

}  // namespace vboxsim

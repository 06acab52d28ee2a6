// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// corvane-check: judges a job description with corvane's own reader and element table
// (wrapper/job_file.h), and shows the VBoxManage commands that corvane's own provisioning code
// would send for it on a described host.
#pragma once

#include <string>
#include <vector>

enum class SEVERITY { ERROR, WARNING, NOTE };

struct CHECK_FINDING {
    SEVERITY severity;
    int line;          // 0 when no line applies
    std::string code;  // a stable name, e.g. "unknown-element"
    std::string message;
};

struct CHECK_REPORT {
    std::string file;
    bool readable = false;  // corvane would accept the document
    std::vector<CHECK_FINDING> findings;
    int errors() const;
    int warnings() const;
};

// Checks the job description at `path`.
CHECK_REPORT check_job_file(const std::string& path);

// 0 clean (or warnings only, unless strict), 1 errors, 2 warnings with strict.
int check_exit_status(const CHECK_REPORT& report, bool strict);

std::string report_text(const CHECK_REPORT& report);
std::string report_json(const CHECK_REPORT& report);

// The nearest of `names` to `word` when it is close enough to be a likely misspelling, else "".
std::string nearest_name(const std::string& word, const std::vector<std::string>& names);

// The host that --commands describes: "key=value,..." with version (VBoxManage --version),
// features (the processor's, separated by '+' or blanks: vmx, svm, hypervisor, ...), extpack
// (yes/no), slot (the slot directory's path), slotnum, client (M.m.r), cpus (the client's CPU
// count for the job), extensions_disabled (yes/no), result (the result name), window (yes/no: the
// client asks for a window), sandbox (yes/no), nthreads (corvane's --nthreads), vmimage
// (corvane's --vmimage), held_ports (loopback ports other programs hold, separated by '+').
struct HOST_SPEC {
    std::string version = "7.0.20r163906";
    std::string features = "fpu sse2 vmx";
    bool extpack = false;
    std::string slot = "/var/lib/kesta/slots/0";
    int slot_number = 0;
    int client_major = 8, client_minor = 0, client_release = 0;
    double cpus = 1;
    bool extensions_disabled = false;
    std::string result_name = "job_0";
    bool window = false;
    bool sandbox = false;
    double nthreads = 0;
    int vmimage = 0;
    std::vector<int> held_ports;
};
// False with a message for a spec it cannot read.
bool parse_host_spec(const std::string& text, HOST_SPEC& host, std::string& error);

// corvane's start on `host` as far as the machine's start: runs corvane's own start-up and
// bring-up in a scratch slot that stands for host.slot (the job description, the client's init
// data, the disk image there and readable), against a recording runner that answers as VirtualBox
// answers (its refusals from the table the stand-in uses too). Each command as its arguments
// ("VBoxManage", "-q", ...). 0 when the machine starts; else non-zero, with the commands up to
// the stop in `commands` and, in `ending` (when given), how corvane leaves. `log` gets what
// corvane would have logged.
int job_commands(const std::string& job_path, const HOST_SPEC& host,
                 std::vector<std::vector<std::string>>& commands, std::string& log,
                 std::string* ending = nullptr);

// One command as a line for a shell.
std::string shell_line(const std::vector<std::string>& argv);
std::string json_string(const std::string& text);

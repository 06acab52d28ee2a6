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

// The host that --commands describes: "key=value,..." with version, features (separated by
// '+' or blanks), extpack (yes/no), slot (the slot directory's path), slotnum, client (M.m.r),
// cpus, extensions_disabled (yes/no), result (the result name).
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
};
// False with a message for a spec it cannot read.
bool parse_host_spec(const std::string& text, HOST_SPEC& host, std::string& error);

// The commands corvane would send to create and start the machine of this job on `host`: runs
// corvane's bring-up against a recording runner in a scratch slot that stands for host.slot.
// Each command as its arguments ("VBoxManage", "-q", ...). 0, or the bring-up's result (the
// commands up to the failure are in `commands`); `log` gets what corvane would have logged.
int job_commands(const std::string& job_path, const HOST_SPEC& host,
                 std::vector<std::vector<std::string>>& commands, std::string& log);

// One command as a line for a shell.
std::string shell_line(const std::vector<std::string>& argv);
std::string json_string(const std::string& text);

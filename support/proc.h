// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Process checks and the CPU time of a process with all its descendants, read from /proc
// (used to account the hypervisor's work to the job). Reentrant; nothing is cached.
#pragma once

#include <map>
#include <vector>

struct PROCINFO {
    int id = 0;
    int parentid = 0;
    double user_time = 0;    // stat field 14 / 100
    double kernel_time = 0;  // stat field 15 / 100
    bool scanned = false;
    std::vector<int> children;
};

using PROC_MAP = std::map<int, PROCINFO>;

// kill(pid, 0) succeeds or fails with anything but ESRCH.
bool process_exists(int pid);
// Fills `map` (empty) with every process of /proc and links children to parents; always 0.
int procinfo_setup(PROC_MAP& map);
// CPU seconds of `pid` and all its descendants; 0 for a pid that is not there.
double process_tree_cpu_time(int pid);
// Parses the text of one /proc/<pid>/stat file into `p` (id, parentid, user and kernel time;
// scanned false, children empty). The command name ends at the last ')', so it may hold blanks
// and parentheses. False unless the text yields all 39 values; `p` is then unchanged.
bool parse_proc_stat(const char* text, PROCINFO& p);

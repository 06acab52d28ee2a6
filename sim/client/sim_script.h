// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The simulated client's script: timed actions read from script lines of the form
// "at TIME [run N] ACTION [ARGS...]", and actions on a change of a slot file,
// "when FILE ["TEXT"] [run N] ACTION [ARGS...]" (docs/sim-client.md lists the actions). Parsing
// only; the client carries the actions out.
#pragma once

#include <string>
#include <utility>
#include <vector>

enum class SIM_ACTION_KIND {
    control,   // items: control texts, posted as one message
    prefs,     // settings: preferences to change, then "<reread_app_info/>"
    initdata,  // settings: top-level init data elements to change, then reread
    stop_heartbeat,
    start_heartbeat,
    network,  // on: suspend the network
    hold,     // channel: stop taking from it
    release,  // channel: take from it again
    post,     // channel, text: raw message
    signal,   // signo
    kill_client,
};

struct SIM_ACTION {
    double at = 0;          // seconds since the start of the run
    std::string when_file;  // "when" lines: the slot file (a relative path) whose change fires it
    std::string when_text;  // and the text that must be added to it, if any
    int run = 0;            // 0: every run
    SIM_ACTION_KIND kind = SIM_ACTION_KIND::control;
    std::vector<std::string> items;
    std::vector<std::pair<std::string, std::string>> settings;
    bool on = false;
    int channel = -1;
    std::string text;
    int signo = 0;
    std::string source;  // the action as written (without "at TIME [run N]" or "when FILE ...")
};

// Seconds from "5", "5s", "2.5s" or "500ms"; false for anything else or a negative time.
bool parse_sim_time(const std::string& s, double& seconds);
// A signal from a number or a name ("TERM", "SIGTERM"); 0 when unknown.
int parse_sim_signal(const std::string& s);

// Parses one script line and appends its action to `out`; blank lines and comments add nothing.
// "" or an error text.
std::string parse_script_line(const std::string& raw, std::vector<SIM_ACTION>& out);
// Every line of `path`; errors read "FILE line N: TEXT".
std::string parse_script_file(const std::string& path, std::vector<SIM_ACTION>& out);

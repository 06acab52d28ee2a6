// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The simulated client's event log: one event per line, tab-separated key=value fields, the
// first three always t (seconds since the client started), run and ev. Backslash, tab, newline
// and carriage return in values are written as \\, \t, \n, \r. Header-only, so that any test can
// read a log with read_sim_log and pick events with the helpers below.
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <vector>

using SIM_EVENT = std::map<std::string, std::string>;

inline std::string sim_log_escape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

inline std::string sim_log_unescape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        switch (c) {
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            default:
                out += c;  // "\\" and anything unknown
        }
    }
    return out;
}

// One line into its fields (a field without '=' is kept with an empty value).
inline SIM_EVENT sim_log_parse_line(const std::string& line) {
    SIM_EVENT ev;
    size_t start = 0;
    while (start <= line.size()) {
        size_t tab = line.find('\t', start);
        std::string field =
            line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
        if (!field.empty()) {
            size_t eq = field.find('=');
            if (eq == std::string::npos) {
                ev[field] = "";
            } else {
                ev[field.substr(0, eq)] = sim_log_unescape(field.substr(eq + 1));
            }
        }
        if (tab == std::string::npos) {
            break;
        }
        start = tab + 1;
    }
    return ev;
}

// Every event of the log file, in order; empty when the file is missing.
inline std::vector<SIM_EVENT> read_sim_log(const std::string& path) {
    std::vector<SIM_EVENT> events;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            events.push_back(sim_log_parse_line(line));
        }
    }
    return events;
}

// The events named `ev` (optionally only those whose field `key` equals `value`).
inline std::vector<SIM_EVENT> sim_log_select(const std::vector<SIM_EVENT>& events,
                                             const std::string& ev, const std::string& key = "",
                                             const std::string& value = "") {
    std::vector<SIM_EVENT> out;
    for (const SIM_EVENT& e : events) {
        auto it = e.find("ev");
        if (it == e.end() || it->second != ev) {
            continue;
        }
        if (!key.empty()) {
            auto k = e.find(key);
            if (k == e.end() || k->second != value) {
                continue;
            }
        }
        out.push_back(e);
    }
    return out;
}

// Field `key` of `e`, or "" when absent.
inline std::string sim_field(const SIM_EVENT& e, const std::string& key) {
    auto it = e.find(key);
    return it == e.end() ? "" : it->second;
}

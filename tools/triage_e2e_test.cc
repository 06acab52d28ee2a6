// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// corvane-triage over the logs that the end-to-end tests leave in build/e2e-logs.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "tools/triage.h"
#include "wrapper/ways_out.h"

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The logs that the end-to-end tests leave (build/e2e-logs): each run's way out is recognised,
// and it agrees with what the client saw (a temporary exit with its reason, a finish with its
// status).
TEST(Triage, EveryEndToEndLogIsRecognised) {
    std::string dir = std::string(CORVANE_BINARY_DIR) + "/e2e-logs";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        GTEST_SKIP() << "no end-to-end logs: run the e2e tests first";
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    }
    closedir(d);
    EXPECT_GE(names.size(), 30u);
    std::map<std::string, int> classes;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::string run_dir = dir;
        run_dir += '/';
        run_dir += name;
        std::string log = read_text(run_dir + "/stderr.txt");
        std::map<std::string, std::string> outcome;
        std::istringstream in(read_text(run_dir + "/outcome.txt"));
        std::string line;
        while (std::getline(in, line)) {
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                outcome[line.substr(0, eq)] = line.substr(eq + 1);
        }
        TRIAGE_RESULT r = triage_log(log);
        classes[r.cls]++;
        if (!outcome["signal"].empty()) {
            // A run killed from outside (SIGKILL leaves no words) can only be a signal's report
            // or a log that stops.
            EXPECT_TRUE(r.cls == "killed-by-signal" || r.cls == "unknown") << r.cls;
            continue;
        }
        ASSERT_NE(r.cls, "unknown") << r.detail << "\n" << log;
        const WAY_OUT* way = nullptr;
        for (size_t i = 0; i < way_out_count; i++) {
            if (r.cls == way_out_table[i].name)
                way = &way_out_table[i];
        }
        if (r.cls == "killed-by-signal" || outcome["exit_status"].empty())
            continue;
        ASSERT_NE(way, nullptr) << r.cls;
        // That test puts a directory where the client looks for the temporary-exit file.
        if (way->way == WAY::TEMPORARY_EXIT_UNWRITABLE)
            continue;
        if (outcome["temporary_exit"] == "1") {
            EXPECT_EQ(way->end, WAY_END::TEMPORARY_EXIT) << r.cls;
            if (way->temporary_reason != nullptr) {
                EXPECT_EQ(r.detail, outcome["reason"]);
            }
        } else {
            EXPECT_NE(way->end, WAY_END::TEMPORARY_EXIT) << r.cls << "\n" << log;
            if (r.has_status) {
                EXPECT_EQ(std::to_string(r.status & 0xff), outcome["exit_status"]) << r.cls;
            }
        }
    }
    EXPECT_GE(classes.size(), 15u);
}

}  // namespace

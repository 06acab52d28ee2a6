// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "tools/triage.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "wrapper/ways_out.h"

namespace {

const std::string P = "2026-12-24 10:00:00 (4242):";

std::string banner() {
    return P + " corvane (7.3.26085): starting\n" + P + " Detected: VirtualBox 7.0.20r163906\n";
}

// Every way out of corvane's table, logged as corvane logs it, is sorted into its own class: a
// way added to the table is recognised without more ado.
TEST(Triage, EveryWayOutOfTheTableIsRecognised) {
    for (size_t i = 0; i < way_out_count; i++) {
        const WAY_OUT& row = way_out_table[i];
        SCOPED_TRACE(row.name);
        std::string log = banner() + way_out_text(row.way, P, -2147024809);
        if (row.end == WAY_END::FINISH) {
            int status = row.status == WAY_STATUS_VARIES ? 17 : row.status;
            log += "10:00:03 (4242): called kesta_finish(" + std::to_string(status) + ")\n";
        }
        TRIAGE_RESULT r = triage_log(log);
        EXPECT_EQ(r.cls, row.name) << log;
        if (row.end == WAY_END::TEMPORARY_EXIT && row.temporary_reason != nullptr) {
            EXPECT_EQ(r.detail, row.temporary_reason);
        }
    }
}

TEST(Triage, SignalsLastRunCodesAndUnknown) {
    // The last run decides; a fatal signal's report is recognised with its name.
    TRIAGE_RESULT r = triage_log(banner() + way_out_text(WAY::QUIT, P) + banner() +
                                 "SIGSEGV: segmentation violation\nStack trace (3 frames):\n"
                                 "a\nb\nc\n\nExiting...\n");
    EXPECT_EQ(r.cls, "killed-by-signal");
    EXPECT_EQ(r.detail, "SIGSEGV");
    EXPECT_EQ(r.runs, 2);
    // A second stop signal ends the process at once, with 128 + its number: after the stop's
    // own way out, or before it was even logged.
    for (const std::string& before : {way_out_text(WAY::STOP_SIGNAL, P, 15), std::string()}) {
        r = triage_log(banner() + before +
                       "SIGTERM received again: exiting at once with status 143\n");
        EXPECT_EQ(r.cls, "killed-by-signal");
        EXPECT_EQ(r.detail, "SIGTERM (received again)");
        EXPECT_TRUE(r.has_status);
        EXPECT_EQ(r.status, 143);
    }
    // A failed start: the error report's code and item, VirtualBox's signature.
    r = triage_log(banner() + P +
                   " Error in create for VM: -2135228411\nCommand:\nVBoxManage -q "
                   "createvm\nOutput:\nVBoxManage: error: Details: code "
                   "VBOX_E_FILE_ERROR (0x80bb0004)\n\n10:00:05 (4242): called "
                   "kesta_finish(-2135228411)\n");
    EXPECT_EQ(r.cls, "start-failed");
    EXPECT_EQ(r.detail, "create");
    EXPECT_EQ(r.code, "0x80BB0005");
    EXPECT_EQ(r.signature, "VBOX_E_FILE_ERROR");
    EXPECT_TRUE(r.has_status);
    // A finish with 0 and no way of its own is a completed duration; a log that just stops is
    // unknown, with its last line.
    EXPECT_EQ(triage_log(banner() + "10:00:05 (4242): called kesta_finish(0)\n").cls,
              "finished-duration-passed");
    r = triage_log(banner() + P + " Starting VM.\n");
    EXPECT_EQ(r.cls, "unknown");
    EXPECT_EQ(r.detail, "last line: Starting VM.");
}

// A folder is searched for stderr.txt files, a tar of them is read member by member, and the
// table counts them by class with one example each.
TEST(Triage, FoldersAndTarsAreSearchedAndCounted) {
    char tmpl[] = "/tmp/corvane_triage_test_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    auto put = [&](const std::string& name, const std::string& text) {
        ASSERT_EQ(system(("mkdir -p '" + dir + "/logs/" + name + "'").c_str()), 0);
        std::ofstream(dir + "/logs/" + name + "/stderr.txt") << text;
    };
    put("a", banner() + way_out_text(WAY::QUIT, P));
    put("b/c", banner() + way_out_text(WAY::QUIT, P));
    put("d", banner() + way_out_text(WAY::GUEST_OUT_OF_MEMORY, P) +
                 "10:00:03 (4242): called kesta_finish(205)\n");
    std::ofstream(dir + "/logs/notes.txt") << "not a log";
    ASSERT_EQ(system(("cd '" + dir + "' && tar -cf logs.tar logs").c_str()), 0);
    for (const std::string& path : {dir + "/logs", dir + "/logs.tar"}) {
        SCOPED_TRACE(path);
        std::vector<TRIAGE_ENTRY> entries;
        std::string error;
        ASSERT_TRUE(triage_path(path, entries, error)) << error;
        ASSERT_EQ(entries.size(), 3u);
        std::string table = triage_table(entries, "text");
        EXPECT_EQ(table.find("      2  quit\n"), 0u) << table;
        EXPECT_NE(table.find("      1  guest-out-of-memory\n"), std::string::npos) << table;
        EXPECT_NE(table.find("      3  in all\n"), std::string::npos) << table;
        std::string csv = triage_table(entries, "csv");
        EXPECT_NE(csv.find("2,\"quit\",\"\",\"\",\"\","), std::string::npos) << csv;
        EXPECT_NE(triage_table(entries, "json").find("\"total\":3,"), std::string::npos);
    }
    std::vector<TRIAGE_ENTRY> none;
    std::string error;
    EXPECT_FALSE(triage_path(dir + "/missing", none, error));
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// Every way of the enumeration has its row, once.
TEST(Triage, EveryWayHasOneRow) {
    for (int w = 0; w <= static_cast<int>(WAY::DURATION_PASSED); w++) {
        int rows = 0;
        for (size_t i = 0; i < way_out_count; i++)
            rows += static_cast<int>(way_out_table[i].way) == w;
        EXPECT_EQ(rows, 1) << w;
    }
}

}  // namespace

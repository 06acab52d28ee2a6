// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "tools/utf8.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "tools/job_check.h"
#include "tools/triage.h"

namespace {

const std::string FFFD = "\xEF\xBF\xBD";

// Well-formed text comes back as it is; each maximal ill-formed part becomes one U+FFFD.
TEST(Utf8, IllFormedPartsAreReplaced) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain ASCII, tabs\tand\nlines", "plain ASCII, tabs\tand\nlines"},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
         "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\xFF", FFFD},                                   // no sequence begins so
        {"a\x80z", "a" + FFFD + "z"},                     // a lone continuation byte
        {"\xC0\xAF", FFFD + FFFD},                        // overlong '/', C0 begins nothing
        {"\xE0\x80\xAF", FFFD + FFFD + FFFD},             // overlong: E0 needs A0 and up
        {"\xED\xA0\x80", FFFD + FFFD + FFFD},             // a surrogate
        {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},  // above U+10FFFF
        {"\xF5\x80", FFFD + FFFD},
        {"\xE2\x82", FFFD},         // cut short at the end: one part
        {"\xE2\x82z", FFFD + "z"},  // cut short before a character
        {"\xF0\x9F\x98", FFFD},     // three of four
        {"\xE2\xE2\x82\xAC", FFFD + "\xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_utf8(c.first), c.second) << c.first;
        EXPECT_EQ(valid_utf8(c.second), c.second);  // what it gives is valid
    }
    // A cut at a byte limit never splits a character.
    EXPECT_EQ(utf8_prefix("ab\xE2\x82\xAC", 4), "ab");
    EXPECT_EQ(utf8_prefix("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
    EXPECT_EQ(utf8_prefix("abc", 2), "ab");
    EXPECT_EQ(json_string("\xFF\"\x01"), "\"" + FFFD + "\\\"\\u0001\"");
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0)
        out.append(buffer, n);
    pclose(p);
    return out;
}

// The tools' CSV and JSON are valid UTF-8 (and the JSON is JSON) whatever bytes the logs, the
// job descriptions and their file names hold: checked from outside, by Python's strict decoder
// and JSON reader on what the programs print.
TEST(Utf8, ToolsPrintValidUtf8WhateverTheInputHolds) {
    char tmpl[] = "/tmp/corvane_utf8_test_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string bad = dir + "/slot-\xFF\xFE";
    ASSERT_EQ(system(("mkdir -p '" + bad + "/a' '" + bad + "/b'").c_str()), 0);
    const std::string P = "2026-12-24 10:00:00 (4242):";
    // A log that just stops, on a line of invalid bytes and a character that the detail's
    // limit (120 bytes) would cut in two.
    std::ofstream(bad + "/a/stderr.txt")
        << P << " corvane (7.3.26085): starting\n"
        << P << " Guest Log: \xC0\xAF\xED\xA0\x80 " << std::string(100, 'x') << "\xE2\x82\xAC"
        << std::string(30, 'y') << "\n";
    std::ofstream(bad + "/b/stderr.txt")
        << P << " corvane (7.3.26085): starting\n"
        << P << " Error in start VM for VM: -2147467259\nCommand:\nVBoxManage -q startvm\n"
        << "Output:\nVBoxManage: error: \xFF\xFF (VERR_\xFF)\n\n"
        << "10:00:09 (4242): called kesta_finish(-2147467259)\n";
    std::ofstream(bad + "/vbox_job.xml") << "<vbox_job>\n<os_name>Linux\xFF\xE2\x82</os_name>\n"
                                            "<bad\xFFname>1</bad\xFFname>\n</vbox_job>\n";
    const std::string bin = std::string(CORVANE_BINARY_DIR) + "/bin/";
    const std::string strict =
        " | python3 -c 'import sys, json, csv, io; t = sys.stdin.buffer.read().decode(\"utf-8\"); "
        "%s; print(\"valid\", len(t) > 0)'";
    auto check = [&](const std::string& command, const char* parse) {
        char tail[512];
        snprintf(tail, sizeof(tail), strict.c_str(), parse);
        return run(command + tail);
    };
    const char* json = "json.loads(t)";
    const char* rows = "list(csv.reader(io.StringIO(t)))";
    EXPECT_EQ(check(bin + "corvane-triage --json '" + bad + "'", json), "valid True\n");
    EXPECT_EQ(check(bin + "corvane-triage --csv '" + bad + "'", rows), "valid True\n");
    EXPECT_EQ(check(bin + "corvane-triage '" + bad + "'", "0"), "valid True\n");
    EXPECT_EQ(check(bin + "corvane-check --json '" + bad + "/vbox_job.xml'", json), "valid True\n");
    std::vector<TRIAGE_ENTRY> entries;
    std::string error;
    ASSERT_TRUE(triage_path(bad, entries, error)) << error;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].result.cls, "unknown");
    EXPECT_EQ(entries[1].result.cls, "start-failed");
    EXPECT_EQ(entries[1].result.code, "0x80004005");
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace

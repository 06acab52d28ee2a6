// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The shipped corvane of a portable build runs the demo job on the stand-ins, as it comes: no
// preload holds its random checkpoint offset, so the job's checkpoints are not looked at.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "corvane_version.h"
#include "tests/e2e_harness.h"

namespace {

TEST(ShippedBinaryJob, RunsTheDemoJobToItsEnd) {
    E2eJob job;
    const std::string demo = CORVANE_SOURCE_DIR "/examples/demo-job";
    job.job_xml = read_text(demo + "/vbox_job.xml");
    job.scenario = read_text(demo + "/scenario.txt");
    job.client_options = {"--checkpoint-period", "5", "--script", demo + "/client-script.txt"};
    job.timeout = 120;
    ASSERT_EQ(job.run(), 0) << job.report();
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("finish_called", "present"), "1") << job.report();
    EXPECT_TRUE(job.logged("corvane (" CORVANE_VERSION "): starting")) << job.report();
    EXPECT_TRUE(job.logged("called kesta_finish(0)")) << job.report();
}

// The shipped program cannot name its own frames: a crash report gives them as offsets into the
// program file, which addr2line looks up (the report's first frame is the crash handler).
TEST(ShippedBinaryJob, CrashReportCanBeLookedUpInTheProgram) {
    E2eJob job;
    const std::string demo = CORVANE_SOURCE_DIR "/examples/demo-job";
    job.job_xml = read_text(demo + "/vbox_job.xml");
    job.scenario = read_text(demo + "/scenario.txt");
    write_text(job.dir + "/session.txt",
               "when stderr.txt \"Successfully started VM.\" signal SEGV\nat 60s quit\n");
    job.client_options = {"--script", job.dir + "/session.txt"};
    job.timeout = 120;
    ASSERT_EQ(job.run(), 0) << job.report();
    EXPECT_EQ(job.exit_status(), "193") << job.report();
    std::istringstream log(read_text(job.slot + "/stderr.txt"));
    std::string line;
    while (std::getline(log, line) && line.rfind("Stack trace (", 0) != 0) {
    }
    ASSERT_TRUE(std::getline(log, line)) << job.report();
    uintmax_t offset = 0;
    ASSERT_EQ(sscanf(line.c_str(), "%*[^(](+0x%" SCNxMAX ")", &offset), 1) << line;
    char hex[24];
    snprintf(hex, sizeof(hex), "%#jx", offset);
    std::string command = "addr2line -f -e '" CORVANE_PROGRAM "' " + std::string(hex);
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char function[256] = "";
    ASSERT_NE(fgets(function, sizeof(function), p), nullptr) << command;
    pclose(p);
    EXPECT_EQ(std::string(function), "kesta_catch_signal\n") << line;
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// End-to-end runs of corvane stopped by the system: SIGTERM, SIGINT or SIGHUP from outside (a
// shutdown, a service manager, the terminal going away) is a quit, the machine powered off and
// kept for the next start; a second stop signal ends the process at once.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e_harness.h"

namespace {

#define RUN_OK(job) ASSERT_EQ((job).run(), 0) << (job).report()

struct StopRow {
    const char* name;
    int signo;
};

void PrintTo(const StopRow& row, std::ostream* os) {
    *os << row.name;
}

std::string stop_line(int signo) {
    return "NOTE: corvane was asked to stop (signal " + std::to_string(signo) +
           "); the VM stays registered for the next start.";
}

int count_lines(const E2eJob& job, const std::string& line) {
    int n = 0;
    for (const std::string& l : job.log())
        n += l == line;
    return n;
}

// What a quit leaves: the machine powered off, still registered (not torn down), and a
// temporary exit without reason for the client.
void expect_quit(E2eJob& job, int signo) {
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("temporary_exit", "present"), "1");
    EXPECT_EQ(job.field("temporary_exit", "delay"), "86400");
    EXPECT_EQ(job.field("temporary_exit", "reason"), "");
    EXPECT_EQ(job.field("finish_called", "present"), "0");
    EXPECT_EQ(count_lines(job, stop_line(signo)), 1) << job.report();
    int start = job.call_index("startvm " + MACHINE);
    ASSERT_GE(start, 0);
    EXPECT_GT(job.call_index("controlvm " + MACHINE + " poweroff", start), start);
    EXPECT_EQ(job.count_calls("unregistervm"), 0);
    EXPECT_NE(
        job.vboxmanage({"showvminfo", MACHINE, "--machinereadable"}).find("VMState=\"poweroff\""),
        std::string::npos);
}

class E2eStopSignal : public ::testing::TestWithParam<StopRow> {};

TEST_P(E2eStopSignal, MidRunPowersTheMachineOffAndPostpones) {
    const StopRow& row = GetParam();
    E2eJob job;
    job.job_xml = job_with("  <job_duration>60</job_duration>\n");
    job.client_options = {"--at", "5s signal " + std::to_string(row.signo)};
    RUN_OK(job);
    expect_quit(job, row.signo);
    // SIGHUP keeps its report, once; the others have none.
    EXPECT_EQ(count_lines(job, "SIGHUP: terminal line hangup"), row.signo == SIGHUP ? 1 : 0);
}

// A stop during the bring-up (here while the machine is being started) is recorded and carried
// out as soon as the start has come back.
TEST_P(E2eStopSignal, DuringTheBringUpQuits) {
    const StopRow& row = GetParam();
    E2eJob job;
    job.job_xml = job_with("  <job_duration>60</job_duration>\n");
    job.scenario = "delay 3 startvm\n";
    job.client_options = {"--at", "2s signal " + std::to_string(row.signo)};
    RUN_OK(job);
    expect_quit(job, row.signo);
}

INSTANTIATE_TEST_SUITE_P(Signals, E2eStopSignal,
                         ::testing::Values(StopRow{"TERM", SIGTERM}, StopRow{"INT", SIGINT},
                                           StopRow{"HUP", SIGHUP}),
                         [](const ::testing::TestParamInfo<StopRow>& info) {
                             return info.param.name;
                         });

// A second stop while the first is carried out (the power-off takes its time) ends corvane at
// once with 128 + the signal's number.
TEST(E2eStopSignalTwice, EndsTheProcessAtOnce) {
    E2eJob job;
    job.job_xml = job_with("  <job_duration>60</job_duration>\n");
    job.scenario = "delay 4 controlvm * poweroff\n";
    job.client_options = {"--at", "5s signal TERM", "--at", "6s signal TERM"};
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "143") << job.report();
    // The second one came while the machine was being powered off: the stop's own line, which
    // follows the power-off, was never reached.
    EXPECT_TRUE(job.logged("Powering off VM.")) << job.report();
    EXPECT_EQ(count_lines(job, stop_line(SIGTERM)), 0) << job.report();
    EXPECT_TRUE(job.logged("SIGTERM received again: exiting at once with status 143"));
    EXPECT_EQ(job.field("temporary_exit", "present"), "0");
    EXPECT_EQ(job.field("finish_called", "present"), "0");
}

}  // namespace

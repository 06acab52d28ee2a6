// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The computer's wall clock steps (NTP correcting a clock that was off) while a job runs: corvane
// and the programs it starts see the step (libfaketime, with the monotonic clock left alone, as
// a real step leaves it), the client does not. Waits, periods and deadlines go on as if nothing
// happened: requests are taken, checkpoints come, a restore's online wait is neither ended nor
// made longer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "tests/e2e_harness.h"

namespace {

#define RUN_OK(job) ASSERT_EQ((job).run(), 0) << (job).report()

// Makes corvane's tree see a wall clock that `step` (a libfaketime offset such as "-400") moves
// once corvane has logged `line` for the `nth` time, and runs the job to its end: the client's
// exit status.
int run_with_clock_step(E2eJob& job, const std::string& line, int nth, const std::string& step) {
    if (std::string(CORVANE_FAKETIME).empty()) {
        ADD_FAILURE() << "libfaketime is not installed (scripts/install-deps installs it)";
        return -1;
    }
    const std::string offset_file = job.dir + "/wall_clock_offset";
    write_text(offset_file, "+0\n");
    job.client_options.insert(
        job.client_options.end(),
        {"--env", std::string("LD_PRELOAD=") + CORVANE_RAND_ZERO + " " + CORVANE_FAKETIME, "--env",
         "FAKETIME_TIMESTAMP_FILE=" + offset_file, "--env", "FAKETIME_NO_CACHE=1", "--env",
         "FAKETIME_DONT_FAKE_MONOTONIC=1"});
    job.start();
    // Watched from here, so that the step comes at a known point of the run; a line that never
    // comes ends the watch with the client's time-out, and the test's expectations fail.
    for (int polls = 0; polls < static_cast<int>(job.timeout * 20); polls++) {
        if (count_in(job.slot_file("stderr.txt"), line) >= nth) {
            write_text(offset_file, step + "\n");
            break;
        }
        usleep(50000);
    }
    return job.finish();
}

// A step back of 400 s once the machine runs: the suspend and resume that follow are carried out
// at once, the checkpoints go on, and the job ends when its guest time is done.
TEST(E2eClock, StepBackDoesNotHoldRequestsOrCheckpoints) {
    E2eJob job;
    job.job_xml = job_with(
        "  <job_duration>10</job_duration>\n"
        "  <minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n");
    job.client_options = {"--checkpoint-period", "1", "--at", "5s suspend", "--at", "7s resume"};
    job.timeout = 90;
    ASSERT_EQ(run_with_clock_step(job, "Successfully started VM.", 1, "-400"), 0) << job.report();
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("finish_called", "present"), "1") << job.report();
    int pause = job.call_index("controlvm " + MACHINE + " pause");
    ASSERT_GE(pause, 0) << job.report();
    EXPECT_GT(job.call_index("controlvm " + MACHINE + " resume", pause), pause) << job.report();
    // Every 2 s of guest time but the suspended two: the first comes just after the step.
    EXPECT_GE(job.count_calls("snapshot " + MACHINE + " take"), 3) << job.report();
}

// A step forward of 400 s while a restored machine is still coming online (its 300 s wait
// measured on the wall clock would have ended at once): the wait goes on, the machine comes
// online and the job runs to its end in that run.
TEST(E2eClock, StepForwardDuringARestoreDoesNotEndTheOnlineWait) {
    E2eJob job;
    job.job_xml = job_with(
        "  <job_duration>8</job_duration>\n"
        "  <minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n");
    job.scenario = "vm restore-delay 4\n";
    job.client_options = {
        "--checkpoint-period", "1", "--at", "4s run 1 quit", "--restart", "--restart-delay", "0.5",
        "--max-runs",          "2"};
    job.timeout = 90;
    ASSERT_EQ(run_with_clock_step(job, "Successfully started VM.", 2, "+400"), 0) << job.report();
    ASSERT_EQ(job.field("temporary_exit", "present", 1), "1") << job.report();
    EXPECT_EQ(job.slot_file("stderr.txt").find("failed to enter an online state"),
              std::string::npos)
        << job.report();
    EXPECT_EQ(job.exit_status(2), "0") << job.report();
    EXPECT_EQ(job.field("finish_called", "present", 2), "1") << job.report();
}

}  // namespace

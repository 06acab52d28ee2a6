// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// End-to-end runs of corvane under the simulated client on the simulated VirtualBox, with the
// machine's own life disturbed from outside: a power-off that fails, a machine saved or killed
// from outside, a restart whose restore or start fails, a VM log without the process id. What
// must hold: the client is told the truth, no machine is left running behind a job that was
// reported over, and no checkpoint is thrown away for a fault that may pass.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e_harness.h"

namespace {

#define RUN_OK(job) ASSERT_EQ((job).run(), 0) << (job).report()

bool any_contains(const Lines& lines, const std::string& what) {
    for (const std::string& l : lines) {
        if (l.find(what) != std::string::npos)
            return true;
    }
    return false;
}

// --- a power-off that fails ---

struct EndRow {
    const char* name;
    std::string job_xml;
    Lines client_options;
    const char* status;  // what the second run finally reports
};

void PrintTo(const EndRow& row, std::ostream* os) {
    *os << row.name;
}

class E2ePowerOffFails : public ::testing::TestWithParam<EndRow> {};

// Every power-off of the first run dies: the job is not reported over while its machine runs.
// The end is recorded, the job is put off, and the next start powers the machine off, removes it
// and reports the recorded end.
TEST_P(E2ePowerOffFails, JobIsNotReportedOverWhileItsMachineRuns) {
    const EndRow& row = GetParam();
    E2eJob job;
    job.job_xml = row.job_xml;
    job.scenario = "signal 6 KILL controlvm * poweroff\n";
    job.client_options = row.client_options;
    job.client_options.insert(job.client_options.end(),
                              {"--restart", "--restart-delay", "0.5", "--max-runs", "2"});
    job.timeout = 120;
    RUN_OK(job);
    // The first run: six power-offs, none reported as done, no removal tried, put off.
    EXPECT_EQ(job.exit_status(1), "0") << job.report();
    EXPECT_EQ(job.field("finish_called", "present", 1), "0") << job.report();
    EXPECT_EQ(job.field("temporary_exit", "reason", 1), "VM environment needed to be cleaned up.");
    EXPECT_TRUE(job.logged("VM did not power off when requested.")) << job.report();
    EXPECT_TRUE(any_contains(job.log(),
                             "but its VM could not be powered off and so was not "
                             "removed."))
        << job.report();
    int first_unregister = job.call_index("unregistervm");
    int seventh_poweroff = -1;
    for (int i = 0, from = 0; i < 7; i++) {
        seventh_poweroff = job.call_index("controlvm " + MACHINE + " poweroff", from);
        ASSERT_GE(seventh_poweroff, 0) << job.report();
        from = seventh_poweroff + 1;
    }
    EXPECT_GT(first_unregister, seventh_poweroff) << "nothing removed while it ran";
    // The second run finishes the tear-down and reports the recorded end.
    EXPECT_EQ(job.exit_status(2), row.status) << job.report();
    EXPECT_TRUE(any_contains(
        job.log(), "NOTE: This job already ended (exit status " + std::string(row.status) + ")"))
        << job.report();
    EXPECT_EQ(job.count_calls("startvm"), 1);
    EXPECT_FALSE(machine_registered(job));
    EXPECT_FALSE(job.slot_has("vm_image.vdi"));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, E2ePowerOffFails,
    ::testing::Values(
        EndRow{"DurationPassed", job_with("  <job_duration>2</job_duration>\n"), {}, "0"},
        EndRow{"Aborted",
               job_with("  <job_duration>60</job_duration>\n"),
               {"--at", "3s run 1 abort"},
               "194"}),
    [](const ::testing::TestParamInfo<EndRow>& info) { return info.param.name; });

// A quit whose power-off keeps failing says so, and leaves the machine at low priority.
TEST(E2eOutside, QuitWhosePowerOffFailsSaysTheMachineRunsOn) {
    E2eJob job;
    job.job_xml = job_with("  <job_duration>60</job_duration>\n");
    job.scenario = "fail always 0x80004005 controlvm * poweroff\nvm lifetime 60\n";
    job.client_options = {"--at", "3s quit"};
    job.timeout = 90;
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("temporary_exit", "present"), "1");
    EXPECT_TRUE(job.logged("VM did not power off when requested.")) << job.report();
    EXPECT_TRUE(
        job.logged("WARNING: The VM is still running: it could not be powered off. It is "
                   "left at low priority, and the next start powers it off."))
        << job.report();
    EXPECT_FALSE(job.logged("Successfully powered off VM."));
    // Sent at 0, 1, 3, 7 and 15 s after the quit; the one due at 31 s would come after the 30 s
    // that a quit's way out may take.
    EXPECT_EQ(job.count_calls("controlvm " + MACHINE + " poweroff"), 5);
    EXPECT_EQ(machine_state(job), "running");
}

// --- a machine stopped from outside ---

// Saved from the VM window or by a host's shutdown script: the guest's state is kept, the
// machine is started again and resumes from it, and the job completes after its duration.
TEST(E2eOutside, MachineSavedFromOutsideIsStartedAgainAndResumes) {
    E2eJob job;
    job.job_xml = job_with("  <job_duration>6</job_duration>\n");
    job.scenario = "vm save 2\n";
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("finish_called", "present"), "1");
    EXPECT_TRUE(any_contains(job.log(),
                             "NOTE: The VM was stopped from outside with its state "
                             "saved ('saved'); it is started again"))
        << job.report();
    EXPECT_FALSE(job.logged("Virtual machine exited."));
    EXPECT_FALSE(job.logged("VM Premature Shutdown Detected."));
    EXPECT_EQ(job.count_calls("startvm"), 2);
    EXPECT_EQ(job.count_calls("snapshot " + MACHINE + " restore"), 0)
        << "resumed from its saved state, not from a snapshot";
    EXPECT_FALSE(machine_registered(job));
}

// Killed from outside (the host's out-of-memory killer, a person's kill -9) after a checkpoint:
// the machine goes back to the checkpoint, and the job's time with it.
TEST(E2eOutside, MachineKilledFromOutsideGoesBackToItsCheckpoint) {
    E2eJob job;
    job.job_xml = job_with(
        "  <job_duration>8</job_duration>\n"
        "  <minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n");
    job.scenario = "vm kill 5\n";
    job.client_options = {"--checkpoint-period", "1"};
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("finish_called", "present"), "1");
    EXPECT_TRUE(any_contains(job.log(), "NOTE: The VM process ended without a guest fault"))
        << job.report();
    EXPECT_FALSE(job.logged("VM Premature Shutdown Detected."));
    EXPECT_EQ(job.count_calls("snapshot " + MACHINE + " restorecurrent"), 1) << job.report();
    EXPECT_EQ(job.count_calls("startvm"), 2);
}

// One that keeps dying without a new checkpoint in between ends as before, after a few restarts.
TEST(E2eOutside, MachineThatKeepsDyingEndsTheJob) {
    E2eJob job;
    job.job_xml = job_with(
        "  <job_duration>60</job_duration>\n"
        "  <minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n");
    // The guest run time is restored with the snapshot: it dies 1 s after it, every time.
    job.scenario = "vm kill 3.5 99\n";
    job.client_options = {"--checkpoint-period", "1"};
    job.timeout = 90;
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "194") << job.report();
    EXPECT_TRUE(job.logged("VM Premature Shutdown Detected.")) << job.report();
    EXPECT_EQ(job.count_calls("startvm"), 1 + 3);  // three restarts between checkpoints
    EXPECT_TRUE(any_contains(job.log(), "times since the last checkpoint; it is not started again"))
        << job.report();
}

// --- a restart whose restore or start fails ---

struct RestartRow {
    const char* name;
    const char* scenario;  // for both runs
    const char* second_run_status;
    bool finished;  // the second run completes the job; else it is put off with the VM kept
};

void PrintTo(const RestartRow& row, std::ostream* os) {
    *os << row.name;
}

class E2eRestartFault : public ::testing::TestWithParam<RestartRow> {};

TEST_P(E2eRestartFault, CostsNoCheckpoint) {
    const RestartRow& row = GetParam();
    E2eJob job;
    job.job_xml = job_with(
        "  <job_duration>7</job_duration>\n"
        "  <minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n");
    job.scenario = row.scenario;
    job.client_options = {
        "--checkpoint-period", "1", "--at", "5s run 1 quit", "--restart", "--restart-delay", "0.5",
        "--max-runs",          "2"};
    job.timeout = 90;
    RUN_OK(job);
    ASSERT_EQ(job.field("temporary_exit", "present", 1), "1") << job.report();
    EXPECT_EQ(job.exit_status(2), row.second_run_status) << job.report();
    if (row.finished) {
        EXPECT_EQ(job.field("finish_called", "present", 2), "1") << job.report();
        EXPECT_FALSE(machine_registered(job));
        return;
    }
    EXPECT_EQ(job.field("temporary_exit", "reason", 2), "VM job unmanageable, restarting later.")
        << job.report();
    EXPECT_TRUE(any_contains(job.log(), "The VM and its snapshots are kept")) << job.report();
    EXPECT_EQ(job.count_calls("unregistervm"), 0);
    EXPECT_TRUE(machine_registered(job));
    EXPECT_NE(job.vboxmanage({"snapshot", MACHINE, "list"}).find("kesta_"), std::string::npos);
    EXPECT_TRUE(job.slot_has("vm_image.vdi"));
    EXPECT_NE(machine_state(job), "running");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, E2eRestartFault,
    ::testing::Values(RestartRow{"RestoreFailsOnce",
                                 "fail 1 0x80004005 snapshot * restorecurrent\n", "0", true},
                      RestartRow{"RestoreKeepsFailing",
                                 "fail always 0x80004005 snapshot * restorecurrent\n", "0", false}),
    [](const ::testing::TestParamInfo<RestartRow>& info) { return info.param.name; });

// --- a VM log without the process id ---

// The machine started, but its log never shows the process id: it is supervised without it (the
// id serves only the priority and the client's process list), and never left running behind a
// job that ended.
TEST(E2eOutside, MachineWithoutAProcessIdInItsLogIsSupervisedAndStopped) {
    E2eJob job;
    job.job_xml = job_with("  <job_duration>3</job_duration>\n");
    job.scenario = "vm no-pid-line\n";
    job.timeout = 120;
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("finish_called", "present"), "1");
    EXPECT_TRUE(
        job.logged("NOTE: The VM runs, but its process ID is not in its log; it is "
                   "supervised without it."))
        << job.report();
    EXPECT_GE(job.count_calls("controlvm " + MACHINE + " poweroff"), 1);
    EXPECT_FALSE(machine_registered(job));
}

}  // namespace

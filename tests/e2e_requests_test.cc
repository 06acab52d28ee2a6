// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The client is obeyed whatever VirtualBox does: a quit or an abort gives up a VirtualBox call
// that hangs and is carried out within its bound, and a suspend whose pause hangs ends in the
// failed pause's way out instead of a job that runs on while the client takes it to be paused.
// Each row gives the stand-in a call that never comes back, and the session's timeline shows
// what corvane did and when, from the client's side.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e_harness.h"

namespace {

#define RUN_OK(job) ASSERT_EQ((job).run(), 0) << (job).report()

// The client's time of the first event `ev` of `run` whose field `key` holds `text` (-1: none).
double event_time(const E2eJob& job, const std::string& ev, int run, const std::string& key = "",
                  const std::string& text = "") {
    for (const SIM_EVENT& e : job.events) {
        if (sim_field(e, "ev") != ev || sim_field(e, "run") != std::to_string(run))
            continue;
        if (!key.empty() && sim_field(e, key).find(text) == std::string::npos)
            continue;
        return std::stod(sim_field(e, "t"));
    }
    return -1;
}

// How long corvane took from the client's request to its exit, by the client's clock.
double request_to_exit(const E2eJob& job, const std::string& request, int run = 1) {
    double posted = event_time(job, "post", run, "text", request);
    double ended = event_time(job, "exit", run);
    EXPECT_GE(posted, 0) << job.report();
    EXPECT_GE(ended, 0) << job.report();
    return ended - posted;
}

struct HangRow {
    const char* name;
    const char* scenario;
    const char* request;   // quit or abort
    const char* given_up;  // the note of the call that was stopped
    bool created;          // the machine was created before the hang
};

void PrintTo(const HangRow& row, std::ostream* os) {
    *os << row.name;
}

class E2eRequestDuringHang : public ::testing::TestWithParam<HangRow> {};

// The call that hangs forever is stopped, the request's way out is taken, and corvane has exited
// well within the documented bound (30 s, plus 15 s when VirtualBox does not answer); a hang that
// never ends proves that the exit does not wait for VirtualBox.
TEST_P(E2eRequestDuringHang, IsCarriedOutWithinItsBound) {
    const HangRow& row = GetParam();
    bool abort = std::string(row.request) == "abort";
    E2eJob job;
    job.job_xml = job_with("  <job_duration>60</job_duration>\n");
    job.scenario = row.scenario;
    job.client_options = {"--at", std::string("2s ") + row.request};
    job.timeout = 90;
    RUN_OK(job);
    EXPECT_TRUE(job.logged(row.given_up)) << job.report();
    // A call given up is not reported as VirtualBox's error.
    EXPECT_EQ(job.slot_file("stderr.txt").find("for VM: -1103"), std::string::npos) << job.report();
    EXPECT_LE(request_to_exit(job, "<" + std::string(row.request) + "/>"), 45) << job.report();
    if (abort) {
        EXPECT_EQ(job.exit_status(), "194") << job.report();
        EXPECT_TRUE(job.logged(row.created ? "NOTE: The client aborted the job; the VM is removed."
                                           : "NOTE: The client aborted the job before VirtualBox "
                                             "could be used; no VM was touched."))
            << job.report();
        EXPECT_FALSE(machine_registered(job)) << job.report();
    } else {
        EXPECT_EQ(job.exit_status(), "0") << job.report();
        EXPECT_EQ(job.field("temporary_exit", "present"), "1") << job.report();
        EXPECT_TRUE(
            job.logged("NOTE: The client asked the job to quit; the VM stays registered for the "
                       "next start."))
            << job.report();
        EXPECT_EQ(machine_registered(job), row.created);
    }
    EXPECT_NE(machine_state(job), "running");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, E2eRequestDuringHang,
    ::testing::Values(
        HangRow{"QuitWhileTheStartHangs", "hang 1 forever startvm\n", "quit",
                "NOTE: start VM for VM was stopped to carry out the client's request.", true},
        HangRow{"AbortWhileTheStartHangs", "hang 1 forever startvm\n", "abort",
                "NOTE: start VM for VM was stopped to carry out the client's request.", true},
        HangRow{"QuitWhileTheRegistrationQueryHangs", "hang 1 forever showvminfo\n", "quit",
                "NOTE: registration detection for VM was stopped to carry out the client's "
                "request.",
                false},
        HangRow{"QuitWhileTheVersionQueryHangs", "hang 1 forever --version\n", "quit",
                "NOTE: version check for VM was stopped to carry out the client's request.", false},
        HangRow{"AbortWhileTheVersionQueryHangs", "hang 1 forever --version\n", "abort",
                "NOTE: version check for VM was stopped to carry out the client's request.",
                false}),
    [](const ::testing::TestParamInfo<HangRow>& info) { return info.param.name; });

// A restart whose restored machine takes long to come online: a quit during the online wait is
// carried out at once, not after the wait.
TEST(E2eRequests, QuitDuringASlowRestoreDoesNotWaitForTheMachine) {
    E2eJob job;
    job.job_xml = job_with(
        "  <job_duration>60</job_duration>\n"
        "  <minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n");
    job.scenario = "vm restore-delay 200\n";
    job.client_options = {"--checkpoint-period",
                          "1",
                          "--at",
                          "4s run 1 quit",
                          "--at",
                          "3s run 2 quit",
                          "--restart",
                          "--restart-delay",
                          "0.5",
                          "--max-runs",
                          "2"};
    job.timeout = 90;
    RUN_OK(job);
    ASSERT_EQ(job.field("temporary_exit", "present", 1), "1") << job.report();
    ASSERT_NE(job.slot_file("vbox_checkpoint.txt").find(" kesta_"), std::string::npos)
        << job.report();
    EXPECT_EQ(job.exit_status(2), "0") << job.report();
    EXPECT_EQ(job.field("temporary_exit", "present", 2), "1") << job.report();
    EXPECT_TRUE(job.logged("Restore completed.")) << job.report();
    EXPECT_EQ(job.slot_file("stderr.txt").find("failed to enter an online state"),
              std::string::npos)
        << job.report();
    EXPECT_LE(request_to_exit(job, "<quit/>", 2), 30) << job.report();
    EXPECT_NE(machine_state(job), "running");
}

// A pause that never comes back: at 30 s after the suspend the machine is stopped and the job put
// off, as for a pause that cannot be done; it is not left running while the client believes it
// suspended.
TEST(E2eRequests, SuspendWhosePauseHangsStopsTheMachine) {
    E2eJob job;
    job.job_xml = job_with("  <job_duration>90</job_duration>\n");
    job.scenario = "hang always forever controlvm * pause\n";
    job.client_options = {"--at", "2s suspend"};
    job.timeout = 90;
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_TRUE(job.logged("ERROR: VM task failed to pause, rescheduling task for a later time."))
        << job.report();
    EXPECT_EQ(job.field("temporary_exit", "reason"), "VM job unmanageable, restarting later.");
    // One pause, cut at the 30 s bound (not six of 60 s each).
    EXPECT_EQ(job.count_calls("controlvm " + MACHINE + " pause"), 1) << job.report();
    int pause = job.call_index("controlvm " + MACHINE + " pause");
    EXPECT_GT(job.call_index("controlvm " + MACHINE + " poweroff", pause), pause);
    EXPECT_LE(request_to_exit(job, "<suspend/>"), 45) << job.report();
    EXPECT_EQ(machine_state(job), "poweroff");
}

}  // namespace

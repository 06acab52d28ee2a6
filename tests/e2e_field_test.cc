// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// End-to-end runs of what must hold when a run is stopped at a bad moment or tried by hand: a
// job that ended stays ended, a checkpoint that was taken is restored, and --help, --version
// and standalone runs leave the admin's files alone.
#include <gtest/gtest.h>

#include "tests/e2e_harness.h"

namespace {

#define RUN_OK(job) ASSERT_EQ((job).run(), 0) << (job).report()

// Names of the files in a folder, sorted, one per line.
std::string listing(const std::string& dir) {
    std::string out;
    FILE* p = popen(("ls -A '" + dir + "' | sort").c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[512];
    while (fgets(buf, sizeof(buf), p) != nullptr)
        out += buf;
    pclose(p);
    return out;
}

TEST(E2eField, JobStoppedBetweenItsTearDownAndItsFinishStaysCompleted) {
    // Run 1 leaves the machine registered with a checkpoint (quit). Then the slot is put in
    // the state an interrupted end of job leaves: the end recorded, the disk image already
    // deleted by the tear-down. The restart must finish the job, not run it.
    E2eJob job;
    job.job_xml = job_with(
        "  <job_duration>30</job_duration>\n"
        "  <minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n");
    job.client_options = {"--checkpoint-period", "1", "--at", "5s quit"};
    RUN_OK(job);
    ASSERT_EQ(job.field("temporary_exit", "present"), "1") << job.report();
    ASSERT_EQ(job.count_calls("createvm"), 1);
    write_text(job.slot + "/vbox_job_outcome.txt", "0\n");
    ASSERT_EQ(unlink((job.slot + "/vm_image.vdi").c_str()), 0);
    unlink((job.slot + "/kesta_temporary_exit").c_str());

    job.client_options = {};
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("finish_called", "present"), "1");
    EXPECT_TRUE(
        job.logged("NOTE: This job already ended (exit status 0); removing what is left "
                   "of its VM and reporting that."));
    EXPECT_TRUE(job.logged("called kesta_finish(0)"));
    // Nothing was created or started again; the leftover machine is gone.
    EXPECT_EQ(job.count_calls("createvm"), 1);
    EXPECT_EQ(job.count_calls("startvm"), 1);
    EXPECT_EQ(job.count_calls("snapshot " + MACHINE + " restorecurrent"), 0);
    EXPECT_GE(job.count_calls("unregistervm " + MACHINE + " --delete"), 1);
    EXPECT_NE(job.vboxmanage({"showvminfo", MACHINE}).find("VBOX_E_OBJECT_NOT_FOUND"),
              std::string::npos);
}

// The same, for real: corvane is killed right after the tear-down has deleted the disk image,
// before it could tell the client; and once during the tear-down, with the machine still there.
struct KilledEnd {
    const char* name;
    const char* scenario;
};

class E2eKilledEnd : public ::testing::TestWithParam<KilledEnd> {};

TEST_P(E2eKilledEnd, RestartFinishesTheCompletedJob) {
    E2eJob job;
    job.job_xml = job_with("  <job_duration>3</job_duration>\n");
    job.scenario = GetParam().scenario;
    RUN_OK(job);
    ASSERT_EQ(job.field("finish_called", "present"), "0") << job.report();
    ASSERT_EQ(job.slot_file("vbox_job_outcome.txt"), "0\njob sim_wu_0\n") << job.report();

    job.scenario.clear();
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("finish_called", "present"), "1") << job.report();
    EXPECT_TRUE(job.logged("called kesta_finish(0)"));
    EXPECT_EQ(job.count_calls("createvm"), 1);
    EXPECT_EQ(job.count_calls("startvm"), 1);
    EXPECT_NE(job.vboxmanage({"showvminfo", MACHINE}).find("VBOX_E_OBJECT_NOT_FOUND"),
              std::string::npos);
    EXPECT_FALSE(job.slot_has("vm_image.vdi"));
}

INSTANTIATE_TEST_SUITE_P(
    Points, E2eKilledEnd,
    ::testing::Values(
        KilledEnd{"AfterTheDiskIsDeleted", "kill-caller after 1 closemedium disk * --delete\n"},
        KilledEnd{"BeforeTheMachineIsRemoved", "kill-caller before 1 unregistervm\n"}),
    [](const ::testing::TestParamInfo<KilledEnd>& info) { return std::string(info.param.name); });

TEST(E2eField, EndOfJobIsRecordedBeforeTheTearDown) {
    E2eJob job;
    job.job_xml = job_with("  <job_duration>2</job_duration>\n  <enable_oska_dataformat/>\n");
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.slot_file("vbox_job_outcome.txt"), "0\noutput\njob sim_wu_0\n");
    EXPECT_EQ(job.slot_file("output"), "Work Unit completed!\n");
}

TEST(E2eField, CheckpointOfTheFirstSecondsIsRestoredAfterACrash) {
    // The checkpoint comes before the loop's first CPU sample (every tenth second); corvane is
    // then killed. The restart must come back to the snapshot, not boot the guest afresh.
    E2eJob job;
    job.job_xml = job_with(
        "  <job_duration>9</job_duration>\n"
        "  <minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n");
    job.scenario = "vm cpu 30\n";
    job.client_options = {"--checkpoint-period", "1", "--at", "6s signal KILL"};
    RUN_OK(job);
    ASSERT_EQ(job.count_calls("snapshot " + MACHINE + " take kesta_2"), 1) << job.report();
    double elapsed = -1, cpu = -1;
    std::string state = job.slot_file("vbox_checkpoint.txt");
    ASSERT_EQ(sscanf(state.c_str(), "%lf %lf", &elapsed, &cpu), 2) << state;
    EXPECT_GE(elapsed, 2) << state;
    EXPECT_LT(elapsed, 9) << state;
    EXPECT_GT(cpu, 0) << "the checkpoint's own CPU time: " << state;

    job.client_options = {"--checkpoint-period", "1"};
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("finish_called", "present"), "1");
    EXPECT_EQ(job.count_calls("snapshot " + MACHINE + " restorecurrent"), 1);
    EXPECT_TRUE(job.logged("Restore from previously saved snapshot."));
}

// corvane killed at each step of its second checkpoint (pause, snapshot, resume, the state file
// between resume and clean-up, the clean-up): the restart restores the snapshot that goes with the
// state file, so that its elapsed time is the restored snapshot's.
struct KilledCheckpoint {
    const char* name;
    const char* scenario;
    const char* restored;  // the snapshot the restart must come back to
};

void PrintTo(const KilledCheckpoint& row, std::ostream* os) {
    *os << row.name;
}

class E2eKilledCheckpoint : public ::testing::TestWithParam<KilledCheckpoint> {};

// The name of the snapshot that a listing marks current, or empty.
std::string current_snapshot(const std::string& list) {
    for (const std::string& line : split_lines(list)) {
        size_t name = line.find("Name: ");
        size_t uuid = line.find(" (UUID: ");
        if (name != std::string::npos && uuid != std::string::npos && line.size() >= 2 &&
            line.compare(line.size() - 2, 2, " *") == 0) {
            return line.substr(name + 6, uuid - name - 6);
        }
    }
    return "";
}

TEST_P(E2eKilledCheckpoint, RestartCountsFromTheRestoredSnapshot) {
    const KilledCheckpoint& row = GetParam();
    E2eJob job;
    job.job_xml = job_with(
        "  <job_duration>4</job_duration>\n"
        "  <minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n");
    job.scenario = row.scenario;
    job.client_options = {"--checkpoint-period", "1"};
    RUN_OK(job);
    ASSERT_EQ(job.field("exit", "signal"), "9") << job.report();
    ASSERT_EQ(job.count_calls("snapshot " + MACHINE + " take kesta_1"), 1) << job.report();
    std::string current = current_snapshot(job.vboxmanage({"snapshot", MACHINE, "list"}));

    job.scenario.clear();
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("finish_called", "present"), "1");
    Lines calls = job.calls();
    std::string restored;
    for (const std::string& c : calls) {
        if (c == "snapshot " + MACHINE + " restorecurrent") {
            restored = current;
        } else if (c.rfind("snapshot " + MACHINE + " restore ", 0) == 0) {
            restored = c.substr(("snapshot " + MACHINE + " restore ").size());
        }
    }
    EXPECT_EQ(restored, row.restored) << job.report();
    // The elapsed time the restart counts from, as the client hears it first.
    std::vector<SIM_EVENT> status = job.select("status");
    ASSERT_FALSE(status.empty()) << job.report();
    double elapsed = std::stod(sim_field(status.front(), "checkpoint_cpu_time"));
    EXPECT_EQ("kesta_" + std::to_string(static_cast<int>(elapsed)), restored) << elapsed;
    EXPECT_GE(std::stod(sim_field(status.front(), "current_cpu_time")), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, E2eKilledCheckpoint,
    ::testing::Values(
        KilledCheckpoint{"BeforeThePause", "kill-caller before 2 controlvm * pause\n", "kesta_1"},
        KilledCheckpoint{"AfterThePause", "kill-caller after 2 controlvm * pause\n", "kesta_1"},
        KilledCheckpoint{"BeforeTheSnapshot", "kill-caller before 2 snapshot * take\n", "kesta_1"},
        KilledCheckpoint{"AfterTheSnapshot", "kill-caller after 2 snapshot * take\n", "kesta_1"},
        KilledCheckpoint{"AfterTheResume", "kill-caller after 2 controlvm * resume\n", "kesta_1"},
        KilledCheckpoint{"BeforeTheCleanUp", "kill-caller before 2 snapshot * list\n", "kesta_2"},
        KilledCheckpoint{"BeforeTheDeletion", "kill-caller before 1 snapshot * delete\n",
                         "kesta_2"},
        KilledCheckpoint{"AfterTheDeletion", "kill-caller after 1 snapshot * delete\n", "kesta_2"}),
    [](const ::testing::TestParamInfo<KilledCheckpoint>& info) { return info.param.name; });

TEST(E2eField, SlowSnapshotIsNotCountedAsTheGuestsTime) {
    // The machine is paused for 3 s while its snapshot is taken: the job still ends only after
    // its guest ran its duration (the guest's line at 5 s of its time comes before the end).
    E2eJob job;
    job.job_xml = job_with(
        "  <job_duration>6</job_duration>\n"
        "  <minimum_checkpoint_interval>4</minimum_checkpoint_interval>\n");
    job.scenario = "delay 3 snapshot * take\nguest log 5 five seconds of guest time\n";
    job.client_options = {"--checkpoint-period", "1"};
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.count_calls("snapshot " + MACHINE + " take kesta_4"), 1) << job.report();
    int guest = job.log_index("Guest Log: five seconds of guest time");
    EXPECT_GE(guest, 0) << job.report();
    EXPECT_GT(job.log_index("called kesta_finish(0)"), guest);
}

// A reused slot: files that another job left, and a state file of this job whose machine is gone.
TEST(E2eField, JobRunsFromZeroWhenTheSlotsFilesAreNotOfItsMachine) {
    struct Row {
        const char* name;
        const char* outcome;  // the outcome file left in the slot, or null
        const char* state;
        const char* logged;
    };
    const Row rows[] = {
        {"files of another job", "0\noutput\njob wu_other\n",
         "100.000000 50.000000 0 0 kesta_100\njob wu_other\n",
         "WARNING: Ignoring vbox_checkpoint.txt: it belongs to another job ('wu_other')."},
        // Of the previous version, so taken as this job's; its machine is not there.
        {"state without machine", nullptr, "2.000000 1.000000 0 0\n",
         "NOTE: The VM was created anew, so there is no snapshot to resume from; elapsed and CPU "
         "time count from 0."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        E2eJob job;
        job.job_xml = job_with("  <job_duration>3</job_duration>\n");
        if (row.outcome != nullptr)
            write_text(job.slot + "/vbox_job_outcome.txt", row.outcome);
        write_text(job.slot + "/vbox_checkpoint.txt", row.state);
        RUN_OK(job);
        EXPECT_EQ(job.exit_status(), "0") << job.report();
        EXPECT_EQ(job.field("finish_called", "present"), "1");
        EXPECT_TRUE(job.logged(row.logged)) << job.report();
        EXPECT_EQ(job.count_calls("createvm"), 1);
        EXPECT_EQ(job.count_calls("snapshot " + MACHINE + " restore"), 0);
        // It ran its whole duration from 0: the client first hears of no checkpoint time.
        std::vector<SIM_EVENT> status = job.select("status");
        ASSERT_FALSE(status.empty());
        EXPECT_EQ(std::stod(sim_field(status.front(), "checkpoint_cpu_time")), 0);
        EXPECT_EQ(std::stod(sim_field(status.front(), "fraction_done")), 0);
        EXPECT_EQ(job.slot_file("vbox_job_outcome.txt"), "0\njob sim_wu_0\n");
    }
}

TEST(E2eField, HelpAndVersionTouchNothing) {
    struct Row {
        const char* option;
        const char* first_line;
    };
    const Row rows[] = {
        {"--help", "Usage: corvane [--trickle S] [--nthreads N] [--vmimage N] [--register_only]"},
        {"-h", "Usage: corvane [--trickle S] [--nthreads N] [--vmimage N] [--register_only]"},
        {"--version", "corvane 7.3.26085"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.option);
        E2eJob job;
        write_text(job.slot + "/vbox_job.xml", job.job_xml);
        std::string before = listing(job.slot);
        std::string out;
        EXPECT_EQ(job.run_directly({row.option}, out), 0);
        EXPECT_EQ(out.substr(0, out.find('\n')), row.first_line);
        EXPECT_EQ(listing(job.slot), before);
        EXPECT_FALSE(path_exists(job.vbox_home + "/calls.log"));
    }
}

TEST(E2eField, StandaloneRunKeepsTheDiskImage) {
    // Started by hand in a folder with no client: the job runs, but the disk image there may be
    // the admin's only copy.
    E2eJob job;
    job.job_xml = job_with("  <job_duration>2</job_duration>\n");
    std::string out;
    EXPECT_EQ(job.run_directly({}, out), 0) << job.slot_file("stderr.txt");
    EXPECT_TRUE(job.slot_has("vm_image.vdi")) << job.slot_file("stderr.txt");
    int closes = 0;
    for (const std::string& c : job.calls()) {
        if (c.rfind("closemedium disk ", 0) == 0) {
            closes++;
            EXPECT_EQ(c.find("--delete"), std::string::npos) << c;
        }
    }
    EXPECT_GE(closes, 1);
}

}  // namespace

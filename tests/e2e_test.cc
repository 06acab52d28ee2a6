// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// End-to-end runs of the real corvane in a fresh slot under the simulated client, with the
// simulated VirtualBox first on PATH: every way out of the process that a run can reach, the
// files it leaves, the client's messages, the commands VirtualBox received and corvane's log.
// corvane's random checkpoint offset is held at 0 by the rand_zero preload shim.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>

#include "support/md5.h"
#include "tests/e2e_harness.h"

namespace {

// Collects the fraction_done of each status report of one run, in the order in which select gives
// them, so back() is the progress last reported. The run number is matched as text. std::stod
// throws on a field that holds no number, so a status without a usable fraction fails the calling
// test instead of being skipped.
std::vector<double> fractions(const E2eJob& job, int run = 1) {
    std::vector<double> out;
    for (const SIM_EVENT& e : job.select("status", "run", std::to_string(run))) {
        out.push_back(std::stod(sim_field(e, "fraction_done")));
    }
    return out;
}

// The zeroed sin_port asks the kernel to pick a port, and getsockname reads back which one it was.
// The socket is closed again before the return so that the port can be bound by the run under
// test; from then on nothing reserves it, so call this just before the port is needed.
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// A macro and not a helper function, because ASSERT_EQ leaves only the function it stands in: here
// a failed run ends the test itself. It judges the simulated client's run; how corvane left is a
// separate question that each test puts to exit_status() and the exit files. The report is built
// only when the assertion fails.
#define RUN_OK(job) ASSERT_EQ((job).run(), 0) << (job).report()

// --- the job ends ---

TEST(E2eEnd, JobCompletesAfterItsDuration) {
    E2eJob job;
    RUN_OK(job);
    // Exit status 0 alone does not say that the job is done, since a postponed job leaves with 0
    // as well. The finish file being there and the temporary exit file being absent are what tell
    // the two apart.
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("finish_called", "present"), "1");
    EXPECT_EQ(job.field("temporary_exit", "present"), "0");
    EXPECT_EQ(job.field("lockfile", "present"), "0");
    EXPECT_TRUE(job.logged("corvane (7.3.26085): starting"));
    EXPECT_TRUE(job.logged("Feature: Checkpoint interval offset (0 seconds)"));
    EXPECT_TRUE(job.logged("Detected: VirtualBox 7.0.20r163906"));
    EXPECT_TRUE(job.logged("Detected: Minimum checkpoint interval (600.000000 seconds)"));
    EXPECT_TRUE(job.logged("Reporting VM Process ID to KESTA."));
    EXPECT_TRUE(job.logged("Preference change detected"));
    EXPECT_TRUE(job.logged("Checkpoint Interval is now 60 seconds."));
    EXPECT_TRUE(job.logged("called kesta_finish(0)"));
    // Created, started, capped, then powered off and removed at the end.
    EXPECT_EQ(job.machine_name(), MACHINE);
    // call_index gives the position of a command in the list VirtualBox received, or a negative
    // number when there is none. Asserting the start first keeps the order checks below
    // meaningful, as each of them compares with this position.
    int start = job.call_index("startvm " + MACHINE + " --type headless");
    ASSERT_GE(start, 0);
    // Searched from the beginning of the list, so this also fails if a cap had been sent before
    // the machine was started.
    EXPECT_GT(job.call_index("controlvm " + MACHINE + " cpuexecutioncap 100"), start);
    // The search begins at the start command, and a missing command gives a negative index. One
    // EXPECT_GT therefore covers both a power-off that was never sent and one sent too early; the
    // unregister check below is chained to the power-off in the same way.
    int poweroff = job.call_index("controlvm " + MACHINE + " poweroff", start);
    EXPECT_GT(poweroff, start);
    EXPECT_GT(job.call_index("unregistervm " + MACHINE + " --delete", poweroff), poweroff);
    // The minimum checkpoint interval logged above is 600 s, far longer than this run, so no
    // snapshot can be due.
    EXPECT_EQ(job.count_calls("snapshot " + MACHINE + " take"), 0);
    // The first status carries the VM process id; progress follows the elapsed time.
    std::vector<SIM_EVENT> statuses = job.select("status");
    ASSERT_FALSE(statuses.empty());
    EXPECT_NE(sim_field(statuses.front(), "other_pid"), "");
    std::vector<double> f = fractions(job);
    EXPECT_GE(f.back(), 2.0 / 3);
    // The first column of the state file is the elapsed time of the last checkpoint. Nine
    // characters cover "0.000000" and the space after it, so the whole column is compared: without
    // a checkpoint it stays at zero even though the job ran to its end.
    EXPECT_EQ(job.slot_file("vbox_checkpoint.txt").substr(0, 9), "0.000000 ");
    EXPECT_FALSE(job.slot_has("output"));
}

TEST(E2eEnd, CompletionInOskaFormatWritesTheOutputFile) {
    E2eJob job;
    // The same ending as a plain completion, with the data format switched on. Only then is the
    // file "output" expected; the plain completion test checks that it is absent.
    job.job_xml = job_with("  <job_duration>2</job_duration>\n  <enable_oska_dataformat/>\n");
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0");
    EXPECT_EQ(job.slot_file("output"), "Work Unit completed!\n");
}

TEST(E2eEnd, GuestPowerOffCompletesAJobWithoutDuration) {
    E2eJob job;
    // Without a duration corvane has no point in time at which to end the job, so the guest
    // switching itself off after 2 s is the normal completion. The next test stages the same guest
    // with a duration and expects the opposite verdict.
    job.job_xml = job_with("");
    job.scenario = "guest runtime 2\n";
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("finish_called", "present"), "1");
    EXPECT_TRUE(job.logged("Virtual machine exited."));
    EXPECT_TRUE(job.logged("called kesta_finish(0)"));
    // The hypervisor log is dumped into corvane's log for failures; a guest that ends its work as
    // intended must not trigger it.
    EXPECT_FALSE(job.logged("    Hypervisor System Log:"));
    // Progress is elapsed time over duration. With no duration there is nothing to divide by, and
    // the fraction stays at 0 up to the last report.
    EXPECT_EQ(fractions(job).back(), 0);
    // The job is over: the machine is removed.
    EXPECT_GE(job.count_calls("unregistervm " + MACHINE + " --delete"), 1);
}

TEST(E2eEnd, GuestPowerOffBeforeTheDurationIsAPrematureShutdown) {
    E2eJob job;
    // The guest goes off after about 2 s of a 60 s job. Because a duration is given, the power-off
    // counts as a failure and not as the end of the work.
    job.job_xml = job_with("  <job_duration>60</job_duration>\n");
    job.scenario = "guest runtime 2\n";
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "194") << job.report();
    // kesta_finish is called here too, as the log shows, but with a status other than 0. The
    // finish file belongs to success, so it has to be absent.
    EXPECT_EQ(job.field("finish_called", "present"), "0");
    EXPECT_TRUE(job.logged("VM Premature Shutdown Detected."));
    EXPECT_TRUE(job.logged("    Hypervisor System Log:"));
    EXPECT_TRUE(job.logged("    VM Execution Log:"));
    EXPECT_TRUE(job.logged("called kesta_finish(194)"));
    EXPECT_GE(job.count_calls("unregistervm " + MACHINE), 1);
}

TEST(E2eEnd, AbortTearsTheMachineDown) {
    E2eJob job;
    job.job_xml = job_with("  <job_duration>60</job_duration>\n");
    // The duration of 60 s is far beyond the abort at 3 s, so the job cannot complete by itself
    // first.
    job.client_options = {"--at", "3s abort"};
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "194") << job.report();
    EXPECT_EQ(job.field("finish_called", "present"), "0");
    // An abort is final: neither the finish file nor a request for a later attempt may be left,
    // and the exit status 194 carries the result.
    EXPECT_EQ(job.field("temporary_exit", "present"), "0");
    EXPECT_TRUE(job.logged("    VM Trace Log:"));
    EXPECT_TRUE(job.logged("called kesta_finish(194)"));
    int poweroff = job.call_index("controlvm " + MACHINE + " poweroff");
    ASSERT_GE(poweroff, 0);
    EXPECT_GT(job.call_index("unregistervm " + MACHINE + " --delete", poweroff), poweroff);
    // Asks the simulated VirtualBox itself after the run, so the check rests on the state the
    // commands left and not only on their having been sent.
    EXPECT_NE(job.vboxmanage({"showvminfo", MACHINE}).find("VBOX_E_OBJECT_NOT_FOUND"),
              std::string::npos);
}

TEST(E2eEnd, ElapsedTimeBeyondTheDurationExits197WithoutTouchingTheMachine) {
    E2eJob job;
    job.job_xml = job_with("  <job_duration>50</job_duration>\n");
    // A state file as an earlier run would leave it: elapsed time, CPU time and the two host
    // ports. 100 s elapsed against a duration of 50 s means the limit is already passed when
    // corvane reads the file.
    write_text(job.slot + "/vbox_checkpoint.txt", "100.000000 5.000000 0 0\n");
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "197") << job.report();
    EXPECT_EQ(job.field("finish_called", "present"), "0");
    EXPECT_EQ(job.field("temporary_exit", "present"), "0");
    // The complete list of commands, not a search in it: version and host detection are the only
    // ones allowed. A query, a power-off or an unregister of the machine would make the lists
    // differ.
    EXPECT_EQ(job.calls(), (Lines{"--version", "list hostinfo"}));
    // Compared byte for byte, because this way out must not rewrite the recorded times either.
    EXPECT_EQ(job.slot_file("vbox_checkpoint.txt"), "100.000000 5.000000 0 0\n");
    // This exit does not go through kesta_finish, unlike the other failures above, so its message
    // must be missing while the status is still 197.
    EXPECT_FALSE(job.logged("called kesta_finish(197)"));
}

// One faulty job description with what the run must give: the exit status as text, as
// exit_status() returns it, and lines that must be in corvane's log.
struct JobFileRow {
    const char* name;
    const char* job_xml;
    const char* exit_status;
    Lines messages;
};

// GoogleTest finds this overload through the row's namespace and uses it in failure messages.
// Without it the row would be printed as raw bytes. It must stay in the same namespace as the
// struct.
void PrintTo(const JobFileRow& row, std::ostream* os) {
    *os << row.name;
}

class E2eJobFile : public ::testing::TestWithParam<JobFileRow> {};

TEST_P(E2eJobFile, BadJobDescriptionEndsTheJob) {
    const JobFileRow& row = GetParam();
    E2eJob job;
    job.job_xml = row.job_xml;
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), row.exit_status) << job.report();
    for (const std::string& line : row.messages)
        EXPECT_TRUE(job.logged(line)) << line;
    // The job file is read before the machine is looked up or created, so a description that
    // cannot be used leaves no trace in VirtualBox.
    EXPECT_EQ(job.count_calls("createvm"), 0);
    EXPECT_EQ(job.count_calls("showvminfo"), 0);
}

// The process status keeps the low byte of the error code: -108 becomes 256 - 108 = 148, and -112
// becomes 144. A wrong root element and an unclosed one give the same code. The row names become
// part of the test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, E2eJobFile,
    ::testing::Values(JobFileRow{"Missing",
                                 "",
                                 "148",
                                 {"can't open job file vbox_job.xml", "can't parse job file: -108",
                                  "called kesta_finish(-108)"}},
                      JobFileRow{"WrongRoot",
                                 "<job><os_name>x</os_name></job>\n",
                                 "144",
                                 {"can't parse job file: -112"}},
                      JobFileRow{"Unclosed",
                                 "<vbox_job><os_name>x</os_name>\n",
                                 "144",
                                 {"can't parse job file: -112"}}),
    [](const ::testing::TestParamInfo<JobFileRow>& info) { return info.param.name; });

// --- start-up refusals: the client is asked to try again in a day ---

struct RefusalRow {
    const char* name;
    const char* scenario;
    Lines client_options;
    // False takes the simulated VirtualBox off the PATH for the run, which is how a host without
    // VirtualBox is staged.
    bool virtualbox_on_path;
    // The reason and the notice flag are compared exactly with the temporary exit that corvane
    // leaves; the messages below are looked up in its log.
    const char* reason;
    const char* notice;
    Lines messages;
};

void PrintTo(const RefusalRow& row, std::ostream* os) {
    *os << row.name;
}

class E2eRefusal : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(E2eRefusal, StartUpRefusalPostponesTheJob) {
    const RefusalRow& row = GetParam();
    E2eJob job;
    job.scenario = row.scenario;
    job.client_options = row.client_options;
    job.virtualbox_on_path = row.virtualbox_on_path;
    RUN_OK(job);
    // A refusal is no failure of the job: the process leaves with 0, and the temporary exit file
    // asks the client to come back after 86400 s, which is 24 * 3600. The finish file must be
    // absent, or the job would count as done.
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("temporary_exit", "present"), "1");
    EXPECT_EQ(job.field("temporary_exit", "delay"), "86400");
    EXPECT_EQ(job.field("temporary_exit", "reason"), row.reason);
    EXPECT_EQ(job.field("temporary_exit", "notice"), row.notice);
    EXPECT_EQ(job.field("finish_called", "present"), "0");
    for (const std::string& line : row.messages)
        EXPECT_TRUE(job.logged(line)) << line;
    // Each refusal has to come before the machine is created, so a postponed job leaves nothing
    // behind in VirtualBox.
    EXPECT_EQ(job.count_calls("createvm"), 0);
}

// RefusedVersion is the one row with the notice flag set; the others postpone with "0".
// SandboxWithWindow needs both client options at once, since it is their combination that is
// refused. HostAnswersNothing still detects a version and fails only at the host query.
INSTANTIATE_TEST_SUITE_P(
    Rows, E2eRefusal,
    ::testing::Values(
        RefusalRow{"VirtualBoxMissing",
                   "",
                   {},
                   false,
                   "Detection of VM Hypervisor failed.",
                   "0",
                   {"Could not detect VM Hypervisor. Rescheduling execution for a later date."}},
        RefusalRow{"RefusedVersion",
                   "version 4.3.0r93012\n",
                   {},
                   true,
                   "Incompatible version of VirtualBox detected; please upgrade.",
                   "1",
                   {"Detected: VirtualBox 4.3.0r93012",
                    "Incompatible version of VirtualBox detected. Please upgrade to a later "
                    "version."}},
        RefusalRow{"HostAnswersNothing",
                   "hostinfo empty\n",
                   {},
                   true,
                   "Communication with VM Hypervisor failed.",
                   "0",
                   {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).",
                    "WARNING: Communication with VM Hypervisor failed.",
                    "Could not communicate with VM Hypervisor. Rescheduling execution for a "
                    "later date."}},
        RefusalRow{"DriverMissing",
                   "driver missing\n",
                   {},
                   true,
                   "Please update/recompile VirtualBox kernel drivers.",
                   "0",
                   {"WARNING: The vboxdrv kernel module is not loaded.",
                    "WARNING: Please update/recompile VirtualBox kernel drivers."}},
        RefusalRow{"SandboxWithWindow",
                   "",
                   {"--using-sandbox", "--vbox-window"},
                   true,
                   "Incompatible configuration detected.",
                   "0",
                   {"Detected: Sandbox Configuration Enabled", "Detected: Headless Mode Disabled",
                    "Invalid configuration detected.",
                    "NOTE: KESTA cannot be installed as a service and run VirtualBox in headfull "
                    "mode at the same time."}}),
    [](const ::testing::TestParamInfo<RefusalRow>& info) { return info.param.name; });

// A directory where the client looks for the file: it cannot be put in place (a full disk, which
// fails the write or the flush instead, is staged on the runtime's own tests).
TEST(E2eEnd, TemporaryExitThatCannotBeWrittenEndsTheJob) {
    E2eJob job;
    // The refused version is the quickest way to a temporary exit: it is decided at start-up,
    // before any machine exists.
    job.scenario = "version 4.3.0r93012\n";
    ASSERT_EQ(mkdir((job.slot + "/kesta_temporary_exit").c_str(), 0755), 0);
    RUN_OK(job);
    // With no way to ask for a later attempt, the job ends for good instead. The code -109 leaves
    // as 256 - 109 = 147.
    EXPECT_EQ(job.exit_status(), "147") << job.report();
    EXPECT_TRUE(job.logged("Can't write kesta_temporary_exit: Is a directory")) << job.report();
    EXPECT_TRUE(
        job.logged("ERROR: Could not write the temporary exit file (-109). The job "
                   "cannot be rescheduled and ends now."));
    EXPECT_TRUE(job.logged("called kesta_finish(-109)"));
    EXPECT_EQ(job.field("finish_called", "present"), "0");
    // The content is first written under the .tmp name. The failed attempt must clear that file
    // away and not leave it in the slot.
    EXPECT_FALSE(job.slot_has("kesta_temporary_exit.tmp"));
}

// Without its log file the runtime is not set up and the slot lock not taken: corvane says so
// where it was started and touches nothing (no lock file, no VirtualBox command).
TEST(E2eEnd, RuntimeThatCannotBeSetUpLeavesTheSlotUntouched) {
    E2eJob job;
    // A directory under the log file's name makes the log impossible to open, so the set-up of the
    // runtime fails with -108, seen below as status 148.
    ASSERT_EQ(mkdir((job.slot + "/stderr.txt").c_str(), 0755), 0);
    std::string out;
    // The log cannot hold the message in this case, so corvane is started directly and what it
    // prints is read from direct.err in the job's directory.
    EXPECT_EQ(job.run_directly({}, out), 148);
    Lines err = split_lines(read_text(job.dir + "/direct.err"));
    // Exactly one line is expected. The assertion also guards the access to err[0] below, which
    // would be out of range on empty output.
    ASSERT_EQ(err.size(), 1u) << read_text(job.dir + "/direct.err");
    // The prefix of a log line is taken off first, so that the comparison is with the message
    // alone.
    EXPECT_EQ(strip_log_prefix(err[0]),
              "ERROR: The client runtime could not be set up (-108); corvane leaves without "
              "touching the slot.");
    // A lock file, a temporary exit or a state file would each mean that corvane wrote to a slot
    // whose lock it does not hold.
    EXPECT_FALSE(job.slot_has("kesta_lockfile"));
    EXPECT_FALSE(job.slot_has("kesta_temporary_exit"));
    EXPECT_FALSE(job.slot_has("vbox_checkpoint.txt"));
    EXPECT_TRUE(job.calls().empty());
}

// --- start failures: the bring-up table ---

struct StartFailureRow {
    // The name does more than label the row: the test body compares it with fixed strings to
    // choose extra preparation. Renaming a row here without renaming it there drops that
    // preparation.
    const char* name;
    const char* scenario;
    // Put into the job description through job_with; a row uses it only when the failure depends
    // on an element of the job.
    const char* job_elements;
    const char* exit_status;
    const char* reason;  // null: no temporary exit but kesta_finish
    Lines messages;
    // Whether an unregistervm command is expected at all. The rows that reschedule keep the
    // machine for the next attempt. The rows that end the job remove it, except
    // ServiceCrashedDuringRestore, which ends the job and still expects no removal.
    bool torn_down;
};

void PrintTo(const StartFailureRow& row, std::ostream* os) {
    *os << row.name;
}

class E2eStartFailure : public ::testing::TestWithParam<StartFailureRow> {};

TEST_P(E2eStartFailure, FailedStartIsSortedByTheTable) {
    const StartFailureRow& row = GetParam();
    E2eJob job;
    job.scenario = row.scenario;
    job.job_xml = job_with(row.job_elements);
    // Generous because some rows fail the same command again and again: the runner repeats a
    // command refused by a session lock with growing pauses before it gives up.
    job.timeout = 90;
    std::string name = row.name;
    if (name == "AlreadyRunning") {
        // A machine of this job that an earlier run left running.
        job.vboxmanage({"createvm", "--name", MACHINE, "--basefolder", job.slot, "--ostype",
                        "Linux26", "--register"});
        // The machine is already running when corvane starts. The row's scenario also refuses
        // every power-off, so corvane cannot clear the way and has to postpone the job.
        job.vboxmanage({"startvm", MACHINE, "--type", "headless"});
    } else if (name == "ServiceCrashedDuringRestore") {
        // A first run leaves the machine registered with its checkpoint (quit); the restart
        // restores it.
        job.scenario.clear();
        // The job's minimum interval is 2 s, so the quit at 5 s leaves time for a checkpoint to be
        // taken. The scenario is cleared for this first run so that the staged failure is met only
        // by the restart.
        job.client_options = {"--checkpoint-period", "1", "--at", "5s quit"};
        RUN_OK(job);
        // Without a snapshot the second run would have nothing to restore and the staged crash
        // would never be reached, so the test stops here if none was taken.
        ASSERT_GE(job.count_calls("snapshot " + MACHINE + " take"), 1) << job.report();
        // The quit left a temporary exit in the slot. It is removed because this row expects none,
        // and the old file would be taken for the result of the second run.
        unlink((job.slot + "/kesta_temporary_exit").c_str());
        job.scenario = row.scenario;
        // The second run must not get the quit of the first one; it has to end by itself on the
        // failed restore.
        job.client_options.clear();
    } else if (name == "FloppyImageCannotBeMade") {
        // A directory under the image's name keeps corvane from creating the floppy image there.
        ASSERT_EQ(mkdir((job.slot + "/vm_floppy_0.img").c_str(), 0755), 0);
    } else if (name == "GuestNeedsAccelerationThatIsOff") {
        // The host's feature list names vmx, yet together with the hypervisor flag, which Linux
        // shows inside a virtual machine. The row expects the 64-bit guest type to be refused for
        // want of acceleration in this configuration.
        write_text(job.dir + "/init.xml",
                   "<app_init_data>\n<result_name>sim_wu_0</result_name>\n"
                   "<checkpoint_period>60</checkpoint_period>\n<host_info>\n"
                   "<p_features>fpu vmx hypervisor</p_features>\n</host_info>\n"
                   "</app_init_data>\n");
        job.client_options = {"--init-template", job.dir + "/init.xml"};
    }
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), row.exit_status) << job.report();
    // A reason marks the rows that are tried again later. A null reason marks those that end the
    // job, where no temporary exit may be left and the state file must still be in the slot.
    if (row.reason != nullptr) {
        EXPECT_EQ(job.field("temporary_exit", "present"), "1");
        EXPECT_EQ(job.field("temporary_exit", "reason"), row.reason);
    } else {
        EXPECT_EQ(job.field("temporary_exit", "present"), "0");
        EXPECT_TRUE(job.slot_has("vbox_checkpoint.txt"));
    }
    for (const std::string& line : row.messages) {
        EXPECT_TRUE(job.logged(line)) << line << "\n" << job.report();
    }
    // Both directions are checked: a removal that is missing and one that should not have happened
    // fail alike.
    EXPECT_EQ(job.count_calls("unregistervm") > 0, row.torn_down);
}

const int START_FAILED_STATUS = 0x80004005 & 0xff;  // exit() keeps the low byte

// Rows that reschedule leave with 0. The others leave with the low byte of the code in their log
// line: -148 gives 108, -105 gives 151, and -2147467259 is 0x80004005, whose low byte is 5. The
// four "vm start-fail" rows differ only in the error text VirtualBox gives, so they show that the
// text decides between ending the job and trying again.
INSTANTIATE_TEST_SUITE_P(
    Rows, E2eStartFailure,
    ::testing::Values(
        StartFailureRow{"RegistrationQueryTimedOut",
                        "fail 1 0xFFFFFF4A showvminfo\n",
                        "",
                        "0",
                        "VM environment needed to be cleaned up.",
                        {"    KESTA will be notified that it needs to clean up the environment.",
                         "    This is a temporary problem and so this job will be rescheduled for "
                         "another time."},
                        false},
        StartFailureRow{
            "AlreadyRunning",
            "fail always 0x80004005 controlvm * poweroff\nvm lifetime 60\n",
            "",
            "0",
            "VM environment needed to be cleaned up.",
            {"   NOTE: VM was already running.", "VM did not power off when requested."},
            false},
        StartFailureRow{"GuestNeedsAccelerationThatIsOff",
                        "",
                        "  <os_name>Linux26_64</os_name>\n",
                        "0",
                        "Please upgrade KESTA to the latest version.",
                        {"ERROR: Invalid configuration.  VM type requires acceleration but the "
                         "current configuration cannot support it."},
                        false},
        StartFailureRow{
            "ServiceCrashedDuringRestore",
            "fail 1 rpc snapshot * restorecurrent\n",
            "  <minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n",
            "108",
            nullptr,
            {"Restore from previously saved snapshot.",
             "    VboxSvc crashed while attempting to restore the current snapshot.  "
             "This is a critical",
             "    operation and this job cannot be recovered.", "called kesta_finish(-148)"},
            false},
        StartFailureRow{
            "AccelerationDisabledInBios",
            "vm start-fail VERR_VMX_MSR_LOCKED_OR_DISABLED\n",
            "",
            "108",
            nullptr,
            {"VM failed to start.", "    Please enable this feature in your computer's BIOS.",
             "    More information can be found here: "
             "https://en.wikipedia.org/wiki/X86_virtualization",
             "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED", "called kesta_finish(-148)"},
            true},
        StartFailureRow{"AccelerationUnsupported",
                        "vm start-fail VERR_SVM_NO_SVM\n",
                        "",
                        "5",
                        nullptr,
                        {"    Please report this issue to the project so that it can be "
                         "addresssed.",
                         "called kesta_finish(-2147467259)"},
                        true},
        StartFailureRow{"AccelerationInUse",
                        "vm start-fail VERR_VMX_IN_VMX_ROOT_MODE\n",
                        "",
                        "0",
                        "Forign VM Hypervisor locked hardware acceleration features.",
                        {"    for virtual machines feature in exclusive mode."},
                        false},
        StartFailureRow{"HostOutOfMemory",
                        "vm start-fail VERR_EM_NO_MEMORY\n",
                        "",
                        "0",
                        "VM Hypervisor was unable to allocate enough memory to start VM.",
                        {"   NOTE: VirtualBox has failed to allocate enough memory to start the "
                         "configured virtual machine."},
                        false},
        StartFailureRow{"SessionLocked",
                        "fail always 0x80BB0007 startvm\n",
                        "",
                        "0",
                        "VM environment needed to be cleaned up.",
                        {"   NOTE: VM session lock error encountered."},
                        false},
        StartFailureRow{"FloppyImageCannotBeMade",
                        "",
                        "  <enable_floppyio/>\n",
                        "151",
                        nullptr,
                        {"Creating virtual floppy image failed.",
                         "    VM Trace Log:", "called kesta_finish(-105)"},
                        true}),
    [](const ::testing::TestParamInfo<StartFailureRow>& info) { return info.param.name; });

// --- while the machine runs ---

TEST(E2eRun, SuspendStopsTheClockAndTheCheckpoints) {
    E2eJob job;
    // Both the client's period and the job's minimum interval are 1 s, so checkpoints fall due
    // throughout the run. One taken during the suspension would show up in the command list.
    job.job_xml = job_with(
        "  <job_duration>7</job_duration>\n"
        "  <minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n");
    // The suspension comes late enough that a slow start (a sanitizer build on a busy machine)
    // has reported before it.
    job.client_options = {"--checkpoint-period", "1", "--at", "5s suspend", "--at", "10s resume"};
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    // No status while suspended. Across the 5 s of the suspension the fraction done moves by less
    // than half of that: the guest ran from the last status to the pause and from the resume to
    // the next status (about a second each, more on a busy machine), not while it was paused.
    double suspend_t = 0, resume_t = 0;
    // The times at which the client posted the two messages, on the same clock as the statuses. If
    // a suspend was never posted, suspend_t stays 0, no status counts as earlier, and the
    // assertion on "before" below fails.
    for (const SIM_EVENT& e : job.select("post", "chan", "control")) {
        if (sim_field(e, "text") == "<suspend/>")
            suspend_t = std::stod(sim_field(e, "t"));
        if (sim_field(e, "text") == "<resume/>")
            resume_t = std::stod(sim_field(e, "t"));
    }
    // "before" ends up as the last fraction reported ahead of the suspend and "after" as the first
    // one past the resume. -1 means not seen yet, which works because a fraction is never negative
    // here.
    double before = -1, after = -1;
    for (const SIM_EVENT& e : job.select("status")) {
        double t = std::stod(sim_field(e, "t"));
        double f = std::stod(sim_field(e, "fraction_done"));
        if (t < suspend_t)
            before = f;
        // The 0.05 s keep out a status stamped at practically the same moment as the resume;
        // "after < 0" then holds on to the first match.
        if (t > resume_t + 0.05 && after < 0)
            after = f;
        // The 1.2 s allow for the cycle that was under way when the suspend was posted, which may
        // still report.
        EXPECT_FALSE(t > suspend_t + 1.2 && t < resume_t) << "status while suspended at " << t;
    }
    ASSERT_GE(before, 0);
    // 2.5 of 7 s is about 0.36. Had the clock run on through the 5 s pause, the fraction would
    // have moved by at least 5/7, about 0.71, so the limit separates the two cases with room for a
    // slow machine.
    EXPECT_LE(after - before, 2.5 / 7) << before << " " << after;
    // The pause of the suspension is followed by polls only until the resume: no snapshot.
    Lines calls = job.calls();
    int suspension = -1;
    // Looks for a pause followed directly by two status queries; a pause followed by anything else
    // is passed over, and the last match is kept. The bound is written as i + 2 < size() because
    // size() - 2 would wrap round on a list shorter than two.
    for (size_t i = 0; i + 2 < calls.size(); i++) {
        if (calls[i] == "controlvm " + MACHINE + " pause" &&
            calls[i + 1].rfind("showvminfo", 0) == 0 && calls[i + 2].rfind("showvminfo", 0) == 0) {
            suspension = static_cast<int>(i);
        }
    }
    ASSERT_GE(suspension, 0) << job.report();
    int resume = job.call_index("controlvm " + MACHINE + " resume", suspension);
    ASSERT_GT(resume, suspension);
    for (int i = suspension + 1; i < resume; i++) {
        // rfind with position 0 tests only the beginning of the string, so this asks that each
        // command between pause and resume starts with showvminfo.
        EXPECT_EQ(calls[i].rfind("showvminfo", 0), 0u) << calls[i];
    }
    // Shows that checkpoints really were being taken in this run, so their absence during the
    // suspension means something.
    EXPECT_GE(job.count_calls("snapshot " + MACHINE + " take"), 2);
}

TEST(E2eRun, QuitThenRestartResumesFromTheCheckpoint) {
    E2eJob job;
    // The numbers allow exactly one checkpoint. The 10 s minimum outweighs the client's period of
    // 1 s, so it falls at 10 s. The next would be due 10 s later, near 20 s, but the job ends at
    // 16 s.
    job.job_xml = job_with(
        "  <job_duration>16</job_duration>\n"
        "  <minimum_checkpoint_interval>10</minimum_checkpoint_interval>\n");
    job.scenario = "vm cpu 30\n";
    // "run 1" ties the quit to the first run; the restarted one is left alone and can complete.
    job.client_options = {"--checkpoint-period", "1",  "--at", "15s run 1 quit", "--restart",
                          "--restart-delay",     "0.5"};
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(1), "0") << job.report();
    // A quit is recorded as a temporary exit with an empty reason, which sets it apart from the
    // refusals and failures that name one.
    EXPECT_EQ(job.field("temporary_exit", "present", 1), "1");
    EXPECT_EQ(job.field("temporary_exit", "delay", 1), "86400");
    EXPECT_EQ(job.field("temporary_exit", "reason", 1), "");
    EXPECT_EQ(job.exit_status(2), "0");
    EXPECT_EQ(job.field("finish_called", "present", 2), "1");
    // The machine was created once, kept registered, and restored from its snapshot.
    EXPECT_EQ(job.count_calls("createvm"), 1);
    EXPECT_EQ(job.count_calls("registervm"), 0);
    // The snapshot is named after the whole seconds of elapsed time at the checkpoint, here 10.
    EXPECT_EQ(job.count_calls("snapshot " + MACHINE + " take kesta_10"), 1);
    EXPECT_EQ(job.count_calls("snapshot " + MACHINE + " restorecurrent"), 1);
    EXPECT_TRUE(job.logged("Restore from previously saved snapshot."));
    // Elapsed and CPU time go on from the checkpoint (cycle reports: those without other_pid).
    std::vector<SIM_EVENT> run1, run2;
    for (const SIM_EVENT& e : job.select("status")) {
        if (!sim_field(e, "other_pid").empty())
            continue;
        (sim_field(e, "run") == "1" ? run1 : run2).push_back(e);
    }
    // Both lists are used through front() and back() below, which need at least one element.
    ASSERT_FALSE(run1.empty());
    ASSERT_FALSE(run2.empty());
    // The checkpoint's elapsed time: the guest's run time when it was taken, past 10 s.
    double checkpoint_elapsed = std::stod(sim_field(run1.back(), "checkpoint_cpu_time"));
    EXPECT_GE(checkpoint_elapsed, 10);
    EXPECT_LT(checkpoint_elapsed, 11);
    double cpu_at_checkpoint = std::stod(sim_field(run1.back(), "current_cpu_time"));
    EXPECT_GT(cpu_at_checkpoint, 0);
    // The CPU time must go on from the earlier value. A run that began counting again from zero
    // would report less here.
    EXPECT_GE(std::stod(sim_field(run2.front(), "current_cpu_time")), cpu_at_checkpoint);
    // 10/16 is 0.625, the progress at the checkpoint. A restart from the beginning would first
    // report a value near 0.
    EXPECT_GE(std::stod(sim_field(run2.front(), "fraction_done")), 10.0 / 16);
    // The state file keeps the checkpoint's time to the microsecond ("%f"), and the status
    // prints seven digits, so the last digit may round either way after the restart.
    EXPECT_NEAR(std::stod(sim_field(run2.front(), "checkpoint_cpu_time")), checkpoint_elapsed,
                2e-5);
}

TEST(E2eRun, QuitDuringACheckpointStopsTheMachineFirst) {
    E2eJob job;
    job.job_xml = job_with(
        "  <job_duration>60</job_duration>\n"
        "  <minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n");
    // The snapshot takes 8 s and starts soon after the first second, so the quit at 7 s arrives
    // while it is still being taken.
    job.scenario = "delay 8 snapshot * take\n";
    job.client_options = {"--checkpoint-period", "1", "--at", "7s quit"};
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("temporary_exit", "present"), "1") << job.report();
    int snapshot = job.call_index("snapshot " + MACHINE + " take");
    ASSERT_GE(snapshot, 0);
    // The quit must not leave the guest running behind a finished process, so a power-off has to
    // follow the snapshot command.
    EXPECT_GT(job.call_index("controlvm " + MACHINE + " poweroff", snapshot), snapshot);
    EXPECT_NE(
        job.vboxmanage({"showvminfo", MACHINE, "--machinereadable"}).find("VMState=\"poweroff\""),
        std::string::npos);
    // The checkpoint of elapsed 1 (and a little more) is on record, with its snapshot.
    EXPECT_EQ(job.slot_file("vbox_checkpoint.txt").substr(0, 2), "1.");
    // The record names the snapshot beside the times. Together with the "1." at the start of the
    // file it shows that the checkpoint caught by the quit was completed and written down, and was
    // not dropped.
    EXPECT_NE(job.slot_file("vbox_checkpoint.txt").find(" kesta_1\njob sim_wu_0\n"),
              std::string::npos);
}

TEST(E2eRun, ClientThatStopsItsHeartbeatsAfterACheckpointIsNoticed) {
    E2eJob job;
    job.job_xml = job_with(
        "  <job_duration>100</job_duration>\n"
        "  <minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n");
    // The client stays alive but falls silent at 6 s, and with the client pid set to "no" the run
    // has to end on the missing heartbeats.
    job.client_options = {"--checkpoint-period", "1", "--client-pid", "no", "--at",
                          "6s stop-heartbeat"};
    // Silence from 6 s plus the 30 s limit brings the exit to about 36 s. The timeout lies well
    // above that, and so does the 100 s duration, so neither can end the run first.
    job.timeout = 70;
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_TRUE(job.logged("No heartbeat from client for 30 sec - exiting")) << job.report();
    EXPECT_EQ(job.field("temporary_exit", "present"), "1");
    EXPECT_EQ(job.field("temporary_exit", "reason"), "");
    // The first snapshot, due after about 2 s, comes before the heartbeats stop. This shows that a
    // completed checkpoint does not keep corvane from noticing the silence afterwards.
    int snapshot = job.call_index("snapshot " + MACHINE + " take");
    ASSERT_GE(snapshot, 0);
    EXPECT_GT(job.call_index("controlvm " + MACHINE + " poweroff", snapshot), snapshot);
}

TEST(E2eRun, HostOutOfMemoryWhileRunningPostpones) {
    E2eJob job;
    job.job_xml = job_with("  <job_duration>60</job_duration>\n");
    // The error text reaches the machine's log half a second before the machine aborts, so it is
    // already there when corvane looks for the cause of the crash.
    job.scenario = "vm log 2 VERR_NO_MEMORY\nvm crash 2.5 aborted\n";
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("temporary_exit", "reason"),
              "VM Hypervisor was unable to allocate enough memory.");
    EXPECT_TRUE(job.logged("NOTE: VirtualBox has failed to allocate enough memory to continue."));
    EXPECT_TRUE(
        job.logged("  This might be a temporary problem and so this job will be "
                   "rescheduled for another time."));
    EXPECT_EQ(job.field("temporary_exit", "delay"), "86400");
    EXPECT_EQ(job.field("finish_called", "present"), "0");
    // The job is to be tried again, so the machine must stay registered.
    EXPECT_EQ(job.count_calls("unregistervm"), 0);
}

TEST(E2eRun, GuestOutOfMemoryFinishes205) {
    E2eJob job;
    job.job_xml = job_with("  <job_duration>60</job_duration>\n");
    // Here the guest runs short of memory and not the host. That is a property of the job and
    // would come back at each attempt, so the job ends with 205 instead of being postponed as in
    // the test above.
    job.scenario = "guest oom 2\n";
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "205") << job.report();
    EXPECT_TRUE(job.logged("ERROR: VM reports there is not enough memory to finish the task."));
    EXPECT_TRUE(job.logged("called kesta_finish(205)"));
    EXPECT_EQ(job.field("temporary_exit", "present"), "0");
    EXPECT_GE(job.count_calls("controlvm " + MACHINE + " poweroff"), 1);
    EXPECT_EQ(job.count_calls("unregistervm"), 0);  // powered off, not removed
}

TEST(E2eRun, SessionLockOnPausePostpones) {
    E2eJob job;
    job.job_xml = job_with("  <job_duration>90</job_duration>\n");
    // The same code as in the SessionLocked start row, now on each pause, so the machine starts
    // normally and only the suspend cannot be carried out.
    job.scenario = "fail always 0x80BB0007 controlvm * pause\n";
    job.client_options = {"--at", "2s suspend"};
    // The suspend at 2 s is given up after 30 s, so the run ends a little after 32 s. The duration
    // of 90 s keeps the job from completing before that.
    job.timeout = 90;
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_TRUE(job.logged("ERROR: VM task failed to pause, rescheduling task for a later time."));
    EXPECT_EQ(job.field("temporary_exit", "reason"), "VM job unmanageable, restarting later.");
    EXPECT_EQ(job.field("temporary_exit", "delay"), "86400");
    // The runner's back-off on a session lock sends the pause at 0, 1, 3, 7 and 15 s; the one due
    // at 31 s would come after the 30 s in which a suspend is carried out or given up.
    EXPECT_EQ(job.count_calls("controlvm " + MACHINE + " pause"), 5);
    int last_pause = -1;
    // The search includes the position it is given, so i++ is needed to get past the match just
    // found. The loop ends on the negative result, and last_pause keeps the last hit.
    for (int i = 0; (i = job.call_index("controlvm " + MACHINE + " pause", i)) >= 0; i++)
        last_pause = i;
    // Since the machine cannot be paused it has to be powered off, or the guest would go on
    // computing while the client wants it suspended.
    EXPECT_GT(job.call_index("controlvm " + MACHINE + " poweroff", last_pause), last_pause);
    EXPECT_EQ(job.count_calls("unregistervm"), 0);
}

TEST(E2eRun, FailedSnapshotPostpones) {
    E2eJob job;
    job.job_xml = job_with(
        "  <job_duration>60</job_duration>\n"
        "  <minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n");
    // The same code shows up in the log line below as a signed 32-bit number: 0x80BB0001 is
    // 2159738881, and less 4294967296 that is -2135228415.
    job.scenario = "fail always 0x80BB0001 snapshot * take\n";
    job.client_options = {"--checkpoint-period", "1"};
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_TRUE(
        job.logged("ERROR: Checkpoint maintenance failed, rescheduling task for a later "
                   "time. (-2135228415)"));
    EXPECT_EQ(job.field("temporary_exit", "reason"), "VM job unmanageable, restarting later.");
    EXPECT_GE(job.count_calls("controlvm " + MACHINE + " poweroff"), 1);
    // No checkpoint was recorded.
    EXPECT_EQ(job.slot_file("vbox_checkpoint.txt"), "0.000000 0.000000 0 0\njob sim_wu_0\n");
    EXPECT_EQ(job.count_calls("unregistervm"), 0);
}

TEST(E2eRun, TrickleUpsCarryTheElapsedTime) {
    E2eJob job;
    job.job_xml = job_with("  <job_duration>5</job_duration>\n");
    job.corvane_args = {"--trickle", "2"};
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_TRUE(job.logged("Feature: Enabling trickle-ups (Interval: 2.000000)"));
    // At the first cycle past 2 s of elapsed time and at the first one 2 s after that; the job
    // ends past 5 s, before a third.
    std::vector<SIM_EVENT> trickles = job.select("trickle_up", "present", "1");
    // The exact count also makes the indexing with 0 and 1 below valid.
    ASSERT_EQ(trickles.size(), 2u) << job.report();
    EXPECT_EQ(sim_field(trickles[0], "variety"), "cpu_time");
    double at[2] = {-1, -1};
    for (int i = 0; i < 2; i++) {
        std::string content = sim_field(trickles[i], "content");
        // sscanf returns 1 as soon as the number is read and does not tell whether the text after
        // it matched. The closing tag is therefore looked for separately.
        ASSERT_EQ(sscanf(content.c_str(), "<variety>cpu_time</variety>\n<cpu_time>%lf</cpu_time>",
                         &at[i]),
                  1)
            << content;
        EXPECT_NE(content.find("</cpu_time>"), std::string::npos) << content;
    }
    EXPECT_GE(at[0], 2);
    EXPECT_LT(at[0], 3);
    // The interval is counted from the trickle before, not from fixed multiples of 2 s: a first
    // one at 2.9 s puts the second at 4.9 s or later.
    EXPECT_GE(at[1], at[0] + 2);
    EXPECT_LE(at[1], 6);
    EXPECT_TRUE(job.logged("Status Report: Trickle-Up Event."));
}

TEST(E2eRun, PreferenceChangeSetsTheCpuCapAndTheBandwidthLimit) {
    E2eJob job;
    job.job_xml = job_with("  <job_duration>6</job_duration>\n");
    // 102400 bytes per second are 100 * 1024, the "100K" expected in the bandwidth command below.
    job.client_options = {"--at", "3s prefs cpu_usage_limit=50 max_bytes_sec_down=102400"};
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    int first = job.call_index("controlvm " + MACHINE + " cpuexecutioncap 100");
    ASSERT_GE(first, 0);
    // The cap of 100 belongs to the start of the run. Searching from there proves that the 50 came
    // later, with the change at 3 s, and the bandwidth limit is then looked for after the new cap.
    int capped = job.call_index("controlvm " + MACHINE + " cpuexecutioncap 50", first);
    EXPECT_GT(capped, first);
    EXPECT_GT(
        job.call_index("bandwidthctl " + MACHINE + " set " + MACHINE + "_net --limit 100K", capped),
        capped);
    // Only the changed preferences carry a limit, so the preferences at start-up must not have
    // sent a bandwidth command of their own.
    EXPECT_EQ(job.count_calls("bandwidthctl " + MACHINE + " set"), 1);
    int change = job.log_index("Preference change detected");
    // The message is expected twice, once for the preferences read at start-up and once for the
    // change; the second search begins just past the first hit.
    EXPECT_GE(job.log_index("Preference change detected", change + 1), 0);
}

TEST(E2eRun, NetworkSuspensionUnplugsTheCable) {
    E2eJob job;
    job.job_xml = job_with("  <job_duration>6</job_duration>\n  <enable_network/>\n");
    job.scenario = "guest net 1000 500\n";
    job.client_options = {"--daily-xfer-limit-mb", "100",  "--at",
                          "2s network-suspend on", "--at", "4s network-suspend off"};
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    int off = job.call_index("controlvm " + MACHINE + " setlinkstate1 off");
    ASSERT_GE(off, 0) << job.report();
    // Searching from the unplugging on makes sure that the cable is plugged in again afterwards,
    // once the client lifts the suspension at 4 s.
    EXPECT_GT(job.call_index("controlvm " + MACHINE + " setlinkstate1 on", off), off);
    EXPECT_TRUE(job.logged("Disabling network access for VM."));
    // The counters wait for their 600-cycle period.
    EXPECT_EQ(job.count_calls("debugvm"), 0);
}

TEST(E2eRun, EndpointFilesAndAnnouncements) {
    E2eJob job;
    job.job_xml = job_with(
        "  <job_duration>60</job_duration>\n  <enable_network/>\n"
        "  <pf_guest_port>80</pf_guest_port>\n  <enable_remotedesktop/>\n");
    // Ends the run by a quit and not by completion, so the job is only postponed and its files can
    // be compared afterwards.
    job.client_options = {"--at", "4s quit"};
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    // Both ports are chosen during the run, so they are taken from the commands VirtualBox
    // received and then compared with the files, the announcements and the state file, which must
    // all agree.
    std::string rule_call;
    std::string vrde_call;
    for (const std::string& c : job.calls()) {
        if (c.rfind("modifyvm " + MACHINE + " --natpf1 ", 0) == 0)
            rule_call = c;
        if (c.rfind("modifyvm " + MACHINE + " --vrde on", 0) == 0)
            vrde_call = c;
    }
    ASSERT_NE(rule_call, "") << job.report();
    ASSERT_NE(vrde_call, "") << job.report();
    std::string rule = rule_call.substr(rule_call.rfind(' ') + 1);
    ASSERT_EQ(rule.rfind("corvane,tcp,127.0.0.1,", 0), 0u) << rule;
    std::string host_port = rule.substr(22, rule.find(',', 22) - 22);
    // Puts the rule together again in full. The empty field between the two commas is the guest
    // address, which is left open, and 80 is the guest port from the job description.
    EXPECT_EQ(rule, "corvane,tcp,127.0.0.1," + host_port + ",,80");
    size_t at = vrde_call.find("--vrdeport ");
    ASSERT_NE(at, std::string::npos);
    // "--vrdeport " is 11 characters long, and the port runs to the next space. If it were the
    // last argument, find would give npos and substr would simply take the rest of the string.
    std::string desktop_port = vrde_call.substr(at + 11, vrde_call.find(' ', at + 11) - at - 11);
    EXPECT_EQ(job.slot_file("vbox_port_forward.xml"),
              "<port_forwarding>\n  <rule>\n    <host_port>" + host_port +
                  "</host_port>\n    <guest_port>80</guest_port>\n  </rule>\n"
                  "</port_forwarding>\n");
    EXPECT_EQ(
        job.slot_file("vbox_remote_desktop.xml"),
        "<remote_desktop>\n  <host_port>" + desktop_port + "</host_port>\n</remote_desktop>\n");
    EXPECT_EQ(job.field("announce", "value"), "http://localhost:" + host_port);
    std::vector<SIM_EVENT> desktop = job.select("announce", "kind", "remote_desktop_addr");
    ASSERT_EQ(desktop.size(), 1u);
    EXPECT_EQ(sim_field(desktop[0], "value"), "localhost:" + desktop_port);
    // The last two columns of the first line are the forwarded host port and the remote desktop
    // port. They are recorded even though no checkpoint was taken and both times are still zero.
    EXPECT_EQ(job.slot_file("vbox_checkpoint.txt"),
              "0.000000 0.000000 " + host_port + " " + desktop_port + "\njob sim_wu_0\n");
}

TEST(E2eRun, HostPortFromTheJobDescriptionIsKept) {
    E2eJob job;
    // The port is picked at run time so that the test does not depend on a fixed number being
    // unused on the machine it runs on.
    std::string port = std::to_string(free_port());
    job.job_xml = job_with(
        "  <job_duration>60</job_duration>\n  <enable_network/>\n"
        "  <pf_guest_port>8080</pf_guest_port>\n  <pf_host_port>" +
        port + "</pf_host_port>\n");
    job.client_options = {"--at", "3s quit"};
    RUN_OK(job);
    EXPECT_EQ(job.count_calls("modifyvm " + MACHINE + " --natpf1 corvane,tcp,127.0.0.1," + port +
                              ",,8080"),
              1)
        << job.report();
    EXPECT_EQ(job.field("announce", "value"), "http://localhost:" + port);
}

TEST(E2eRun, TakenHostPortFromTheJobDescriptionFallsBackToAFreeOne) {
    // Holds a port for the whole run so that corvane finds it taken. SOCK_CLOEXEC keeps the socket
    // out of the programs started from here, which would otherwise inherit it and could keep the
    // port in use.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof(a);
    getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    std::string taken = std::to_string(ntohs(a.sin_port));
    E2eJob job;
    job.job_xml = job_with(
        "  <job_duration>60</job_duration>\n  <enable_network/>\n"
        "  <pf_guest_port>8080</pf_guest_port>\n  <pf_host_port>" +
        taken + "</pf_host_port>\n");
    job.client_options = {"--at", "3s quit"};
    RUN_OK(job);
    // Closed only after the run; closed earlier, the port would be free again and the fallback
    // would not be exercised.
    close(holder);
    EXPECT_TRUE(job.logged("NOTE: Host port " + taken +
                           " of the job description is in use; a free port will be used."))
        << job.report();
    std::string rule_call;
    for (const std::string& c : job.calls()) {
        if (c.rfind("modifyvm " + MACHINE + " --natpf1 ", 0) == 0)
            rule_call = c;
    }
    std::string prefix = "modifyvm " + MACHINE + " --natpf1 corvane,tcp,127.0.0.1,";
    ASSERT_EQ(rule_call.rfind(prefix, 0), 0u) << job.report();
    // The prefix was checked just above, so the port is the text between its end and the next
    // comma.
    std::string port =
        rule_call.substr(prefix.size(), rule_call.find(',', prefix.size()) - prefix.size());
    EXPECT_NE(port, taken);
    EXPECT_EQ(rule_call, prefix + port + ",,8080");
    EXPECT_EQ(job.field("announce", "value"), "http://localhost:" + port);
    // The state file must hold the port really used, not the one asked for. The last column is 0
    // because this job has no remote desktop.
    EXPECT_EQ(job.slot_file("vbox_checkpoint.txt"),
              "0.000000 0.000000 " + port + " 0\njob sim_wu_0\n");
}

TEST(E2eRun, FloppyCarriesTheInitData) {
    E2eJob job;
    job.job_xml = job_with("  <job_duration>60</job_duration>\n  <enable_floppyio/>\n");
    job.client_options = {"--at", "3s quit"};
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    // What the simulated guest read from its floppy is kept in the machine's log folder. Comparing
    // it with init_data.xml byte for byte covers the whole way through the image.
    std::string received = read_text(job.slot + "/" + MACHINE + "/Logs/floppy-received.txt");
    EXPECT_EQ(received, job.slot_file("init_data.xml")) << job.report();
    EXPECT_GE(job.count_calls("storageattach " + MACHINE + " --storagectl Floppy Controller"), 1);
}

TEST(E2eRun, FloppyCarriesVariableLinesInOskaFormat) {
    E2eJob job;
    job.job_xml = job_with(
        "  <job_duration>60</job_duration>\n  <enable_floppyio/>\n  <enable_oska_dataformat/>\n");
    job.client_options = {"--at", "3s quit"};
    RUN_OK(job);
    // In this format the guest gets plain NAME=value lines in place of the XML file of the test
    // above. The comparison is exact, so the order of the lines and the final newline count too.
    EXPECT_EQ(read_text(job.slot + "/" + MACHINE + "/Logs/floppy-received.txt"),
              "KESTA_USERNAME=sim_user\nKESTA_AUTHENTICATOR=sim_auth\nKESTA_USERID=1\n"
              "KESTA_HOSTID=1\nKESTA_USER_TOTAL_CREDIT=0\nKESTA_HOST_TOTAL_CREDIT=0\n")
        << job.report();
}

TEST(E2eRun, WindowRequestStartsWithAWindow) {
    E2eJob job;
    job.job_xml = job_with("  <job_duration>60</job_duration>\n");
    job.client_options = {"--vbox-window", "--at", "2s quit"};
    RUN_OK(job);
    EXPECT_TRUE(job.logged("Detected: Headless Mode Disabled"));
    EXPECT_EQ(job.count_calls("startvm " + MACHINE), 1);
    // One start in all and none of them headless: together the two counts show that the machine
    // was started with a window.
    EXPECT_EQ(job.count_calls("startvm " + MACHINE + " --type headless"), 0);
}

// A host with more CPUs than VirtualBox gives a machine (64) gets a machine with 64, said once
// in the log; the creation goes through.
TEST(E2eRun, BigHostGetsTheMostCpusVirtualBoxAllows) {
    // The count comes once from the host and once from the command line, and both are cut to 64.
    // The last row sits exactly on the limit, where nothing is reduced and so nothing may be said.
    const struct {
        Lines client_options, corvane_args;
        const char* note;  // nullptr: none
    } rows[] = {
        {{"--ncpus", "128"},
         {},
         "NOTE: 128 virtual CPUs were asked for; VirtualBox gives a VM at most 64, so the VM gets "
         "64."},
        {{},
         {"--nthreads", "65"},
         "NOTE: 65 virtual CPUs were asked for; VirtualBox gives a VM at most 64, so the VM gets "
         "64."},
        {{"--ncpus", "64"}, {}, nullptr},
    };
    for (const auto& row : rows) {
        E2eJob job;
        job.client_options = row.client_options;
        job.corvane_args = row.corvane_args;
        // The CPU count is set while the machine is being created, so registering it is enough and
        // the rows need not start a guest.
        job.corvane_args.push_back("--register_only");
        RUN_OK(job);
        SCOPED_TRACE(job.report());
        EXPECT_EQ(job.exit_status(), "0");
        EXPECT_EQ(job.field("finish_called", "present"), "1");
        EXPECT_EQ(job.count_calls("modifyvm " + MACHINE + " --cpus 64"), 1);
        EXPECT_TRUE(job.logged("Setting CPU Count for VM. (64)"));
        // Counted over the whole log, because logged() only tells that the line is there and would
        // also accept a note given twice.
        int notes = 0;
        for (const std::string& line : job.log())
            notes += line.find("virtual CPUs were asked for") != std::string::npos;
        EXPECT_EQ(notes, row.note ? 1 : 0);
        if (row.note) {
            EXPECT_TRUE(job.logged(row.note));
        }
        // The newlines on both sides make the match a whole line; without them "cpus=640" would
        // pass as well.
        EXPECT_NE(job.vboxmanage({"showvminfo", MACHINE, "--machinereadable"}).find("\ncpus=64\n"),
                  std::string::npos);
    }
}

TEST(E2eRun, RegisterOnlyLeavesTheMachineRegistered) {
    E2eJob job;
    job.corvane_args = {"--register_only"};
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    // Registering the machine is all this mode has to do, so it ends as a completed job with the
    // finish file, although no guest ever ran.
    EXPECT_EQ(job.field("finish_called", "present"), "1");
    EXPECT_TRUE(job.logged("Register-only mode: the VM is registered and was not started."));
    EXPECT_EQ(job.count_calls("createvm"), 1);
    EXPECT_EQ(job.count_calls("startvm"), 0);
    // A normal completion removes the machine. Here it must stay, and the list asked for after the
    // run confirms that VirtualBox still knows it.
    EXPECT_EQ(job.count_calls("unregistervm"), 0);
    EXPECT_NE(job.vboxmanage({"list", "vms"}).find(MACHINE), std::string::npos);
}

}  // namespace

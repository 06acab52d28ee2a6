// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "wrapper/supervisor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "runtime/kesta_api.h"
#include "support/errors.h"
#include "support/fake_clock.h"
#include "vbox/vbox_machine.h"
#include "wrapper/fake_ops_test_util.h"
#include "wrapper/state_files.h"
#include "wrapper/wrapper_test_util.h"

namespace {

using Lines = std::vector<std::string>;

// Fixture for the loop tests. Googletest builds a new one for each TEST_F, so loop state, fake
// answers and recorded calls start afresh per test but carry over between the rows or phases
// inside one test. That is why table loops clear `machine.calls` and `rt.ended` by hand, or build
// a local SUPERVISOR with its own fakes.
class LoopTest : public ::testing::Test {
  protected:
    // Declaration order matters here: members are constructed from top to bottom and destroyed in
    // reverse. `slot` and `clock` therefore exist before the objects under test and outlive them.
    SlotDir slot;
    FakeClock clock;
    VBOX_MACHINE vm;
    APP_INIT_DATA aid;
    KESTA_STATUS status;
    // Holds a reference to `vm`, so `vm` has to be declared above it. The fake's answers show up
    // in the same machine record that the supervisor reads.
    FakeMachine machine{vm};
    FakeRuntime rt;
    // Keeps references to the five objects before it and has a destructor of its own, so it is
    // declared last: it is then destroyed first, while everything it refers to is still alive.
    // Moving it up would bind it to members not yet constructed.
    SUPERVISOR sup{vm, machine, rt, status, aid};

    // Puts the loop in the middle of a healthy run: the machine is online with process 4242, so a
    // test can call run_cycle without a bring-up. The result name is set both in `aid` and in the
    // runtime's copy, because a preference change re-reads the init data; with different names the
    // job tie in the state files ("job wu_1_0") would change during a test.
    void SetUp() override {
        aid.clear();
        snprintf(aid.result_name, sizeof(aid.result_name), "wu_1_0");
        rt.init_data.clear();
        snprintf(rt.init_data.result_name, sizeof(rt.init_data.result_name), "wu_1_0");
        vm.online = true;
        vm.vm_pid = 4242;
    }

    // Runs up to n cycles; the number run when the process would have ended, else n.
    int run_cycles(int n) {
        // Counts from 1, so the cycle that ended the job is included: a return of 31 means that 30
        // cycles went on and the 31st took a way out. A return of n alone does not tell whether
        // the nth cycle ended the job, so tests that need to know also look at `rt.ended`.
        for (int i = 1; i <= n; i++) {
            if (sup.run_cycle() == STEP::ENDED)
                return i;
        }
        return n;
    }
    // Machine calls that change something (polls and CPU reads left out).
    Lines actions() const {
        Lines out;
        // rfind with position 0 is a prefix test, so it drops "refresh_state(report)" along with
        // the plain poll. Both kinds of read recur during normal running and would bury the calls
        // that a test wants to compare in order.
        for (const std::string& c : machine.calls) {
            if (c.rfind("refresh_state", 0) == 0 || c == "vm_cpu_time")
                continue;
            out.push_back(c);
        }
        return out;
    }
    // A fresh run of a running machine that the client has just suspended (`pausing`) or
    // resumed, whose pause and resume answer `result`.
    void control_answers(bool pausing, int result) {
        // The machine is put in the opposite state of the one the client asks for (running for a
        // suspend, paused for a resume), so the next cycle has something to do. The two deadlines
        // in `sup.s` are not touched; a caller that reuses the supervisor clears them itself.
        machine.calls.clear();
        rt.ended.clear();
        status.suspended = pausing;
        vm.online = true;
        vm.suspended = !pausing;
        machine.pause_result = result;
        machine.resume_result = result;
    }
};

// --- bring-up ---

TEST_F(LoopTest, ElapsedBeyondTheDurationExits197BeforeTheMachineIsTouched) {
    // The state line holds elapsed time, CPU time and two ports. Here 3600.5 is past the duration
    // of 3600, so restore_state takes the plain exit, and the empty call list shows that this is
    // decided before a single machine call.
    vm.job_duration = 3600;
    write_file("vbox_checkpoint.txt", "3600.500000 100.000000 0 0\n");
    EXPECT_EQ(sup.restore_state(), STEP::ENDED);
    EXPECT_EQ(rt.ended, "exit(197)");
    EXPECT_TRUE(machine.calls.empty());
}

// The limit itself is not beyond it: 3600 > 3600 is false, so the job goes on to its bring-up.
// Together with the test above this pins the comparison as a strict one.
TEST_F(LoopTest, ElapsedAtTheDurationStillRuns) {
    vm.job_duration = 3600;
    write_file("vbox_checkpoint.txt", "3600.000000 100.000000 0 0\n");
    EXPECT_EQ(sup.restore_state(), STEP::GO_ON);
}

// The restored elapsed time also becomes the checkpoint mark, so the next interval is counted from
// 700 and not from 0. The restored CPU time becomes the base to which later readings of the new VM
// process are added, since that process counts its own time from its start.
TEST_F(LoopTest, SavedCpuTimeAsksForTheSnapshotAndSetsTheMarks) {
    write_file("vbox_checkpoint.txt", "700.000000 350.500000 5000 0\n");
    ASSERT_EQ(sup.restore_state(), STEP::GO_ON);
    EXPECT_EQ(sup.s.job_elapsed, 700);
    EXPECT_EQ(sup.s.cpu_time_at_start, 350.5);
    EXPECT_EQ(sup.s.checkpoint_mark, 700);
    EXPECT_EQ(vm.pf_host_port, 5000);
    EXPECT_EQ(sup.bring_up_machine(), STEP::GO_ON);
    EXPECT_EQ(machine.calls, (Lines{"bring_up(restore)"}));
}

TEST_F(LoopTest, CheckpointWithoutCpuTimeIsStillRestored) {
    // A checkpoint in the first seconds of a run stores a CPU time of 0; its elapsed time
    // still shows that there is a snapshot to come back to.
    write_file("vbox_checkpoint.txt", "5.000000 0.000000 0 0\n");
    ASSERT_EQ(sup.restore_state(), STEP::GO_ON);
    ASSERT_EQ(sup.bring_up_machine(), STEP::GO_ON);
    EXPECT_EQ(machine.calls, (Lines{"bring_up(restore)"}));
}

// The file is taken as a whole or not at all. In the third row the elapsed time of 100 is fine,
// yet the infinite CPU time makes the loop keep 0 for both; a half-used file would pair times and
// ports that do not belong together. An ignored file also means a fresh bring-up, as there is then
// no checkpoint to restore.
TEST_F(LoopTest, StateFileWithImpossibleNumbersIsIgnored) {
    struct Row {
        const char* line;
        const char* why;
    };
    // The first field that fails gives the single warning: "nan nan" is reported for its elapsed
    // time alone. The port of twenty digits does not fit a 64-bit integer and still has to be
    // reported as out of range, not wrapped into a plausible port.
    const Row rows[] = {
        {"nan nan 0 0\n", "its elapsed time is not a finite number of 0 or more"},
        {"-100.000000 5.000000 0 0\n", "its elapsed time is not a finite number of 0 or more"},
        {"100.000000 inf 0 0\n", "its CPU time is not a finite number of 0 or more"},
        {"100.000000 5.000000 70000 0\n", "a port is outside 0..65535"},
        {"100.000000 5.000000 0 99999999999999999999\n", "a port is outside 0..65535"},
        {"100.000000 5.000000 -1 0\n", "a port is outside 0..65535"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        machine.calls.clear();
        vm.pf_host_port = 0;
        // A marker value: it must still be 7 afterwards, which shows that an ignored file leaves
        // the ports of the machine record as they were. A 0 could not be told from a port that was
        // reset or read as 0.
        vm.remote_desktop_port = 7;
        vm.job_duration = 3600;
        write_file("vbox_checkpoint.txt", row.line);
        StderrCapture err;
        ASSERT_EQ(sup.restore_state(), STEP::GO_ON);
        EXPECT_EQ(err.lines(),
                  (Lines{std::string("WARNING: Ignoring vbox_checkpoint.txt: ") + row.why + "."}));
        EXPECT_EQ(sup.s.job_elapsed, 0);
        EXPECT_EQ(sup.s.job_cpu_time, 0);
        EXPECT_EQ(vm.remote_desktop_port, 7);
        ASSERT_EQ(sup.bring_up_machine(), STEP::GO_ON);
        EXPECT_EQ(machine.calls, (Lines{"bring_up(fresh)"}));
    }
}

TEST_F(LoopTest, JobWhoseEndWasRecordedIsFinishedWithoutRunning) {
    // Stopped between its tear-down and the report to the client: the restart removes what
    // is left and reports the recorded outcome, without creating or starting anything.
    struct Row {
        const char* recorded;
        const char* ended;
        bool output_file;
    };
    // The second line "output" asks for the output file to be written again before the end is
    // reported; without it a status of 0 alone produces none. None of these records carries a job
    // line, and they are still accepted as this job's.
    const Row rows[] = {
        {"0\noutput\n", "finish(0)", true},
        {"0\n", "finish(0)", false},
        {"194\n", "finish(194)", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.recorded);
        machine.calls.clear();
        rt.ended.clear();
        unlink("output");
        // The machine has its name but no target yet, because a job that already ended does not go
        // through bring_up. The recorded end therefore has to set the target from the name itself,
        // or the tear-down would address nothing; the check of `vm_target` below holds it to that.
        vm.machine_name = "kesta_job";
        vm.vm_target.clear();
        write_file("vbox_checkpoint.txt", "3700.000000 100.000000 0 0\n");
        write_file(OUTCOME_FILE_NAME, row.recorded);
        vm.job_duration = 3600;  // the 197 rule would apply too: the recorded end comes first
        StderrCapture err;
        EXPECT_EQ(sup.restore_state(), STEP::ENDED);
        EXPECT_EQ(rt.ended, row.ended);
        EXPECT_EQ(machine.calls, (Lines{"refresh_state", "restore_priority", "tear_down"}));
        EXPECT_EQ(vm.vm_target, "kesta_job");
        EXPECT_EQ(file_exists("output"), row.output_file);
    }
}

// A record without a number cannot be reported as an end. It is logged and the job runs on as if
// nothing had been recorded, instead of being finished with a made-up status.
TEST_F(LoopTest, UnreadableOutcomeFileIsIgnored) {
    write_file(OUTCOME_FILE_NAME, "done\n");
    StderrCapture err;
    EXPECT_EQ(sup.restore_state(), STEP::GO_ON);
    EXPECT_EQ(err.lines(),
              (Lines{"WARNING: Ignoring vbox_job_outcome.txt: it holds no exit status."}));
}

TEST_F(LoopTest, FreshJobStartsWithoutSnapshot) {
    ASSERT_EQ(sup.restore_state(), STEP::GO_ON);
    ASSERT_EQ(sup.bring_up_machine(), STEP::GO_ON);
    EXPECT_EQ(machine.calls, (Lines{"bring_up(fresh)"}));
}

// What the "hwvirt disabled" row has to log, line by line, with the empty line that opens the
// message. Log lines are compared exactly and in order, so a change of the text in the way out has
// to be made here too.
const char* const HWVIRT_NOTE[] = {
    "",
    "   NOTE: KESTA has detected that your computer's processor supports hardware acceleration "
    "for",
    "    virtual machines but the hypervisor failed to successfully launch with this feature "
    "enabled.",
    "    This means that the hardware acceleration feature has been disabled in the computer's "
    "BIOS.",
    "    Please enable this feature in your computer's BIOS.",
    "    Intel calls it 'VT-x'",
    "    AMD calls it 'AMD-V'",
    "    More information can be found here: https://en.wikipedia.org/wiki/X86_virtualization",
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED",
};

// One failed start and what must follow from it. `result` is what bring_up returns and `log` what
// the machine log holds when it is read afterwards; the remaining fields are the way out as the
// fake runtime writes it down, the exact log lines, and whether the machine is removed and its
// logs are dumped.
struct StartFailureRow {
    const char* name;
    int result;
    const char* log;  // the machine log the failed start left
    const char* ended;
    Lines messages;
    bool tear_down;
    bool dump_logs;
};

// The constant does not fit a signed int as written, so it is cast; as a 32-bit int it is
// 2147500037 - 4294967296 = -2147467259. That is the number which appears in the expected
// "finish(-2147467259)".
const int START_FAILED = static_cast<int>(0x80004005u);

// The table is judged from the top and the first match wins. Two rows prove that a telling result
// outranks the log: "service crashed" and "VBoxManage hung or crashed" both carry a
// hardware-acceleration signature in the log, yet get the message and the way out of their result.
// The rows with START_FAILED differ in nothing but the log, so there the signature alone decides.
TEST_F(LoopTest, StartFailuresAreSortedByResultAndFreshMachineLog) {
    const StartFailureRow rows[] = {
        {"query timeout",
         -1000,
         "",
         "temporary_exit(86400,VM environment needed to be cleaned up.)",
         {"", "    KESTA will be notified that it needs to clean up the environment.",
          "    This is a temporary problem and so this job will be rescheduled for another time."},
         false,
         false},
        {"already running",
         ERR_PROCESS_NOT_EXITED,
         "",
         "temporary_exit(86400,VM environment needed to be cleaned up.)",
         {"", "   NOTE: VM was already running.",
          "    KESTA will be notified that it needs to clean up the environment.",
          "    This might be a temporary problem and so this job will be rescheduled for another "
          "time."},
         false,
         false},
        {"client too old",
         ERR_INVALID_PARAM,
         "",
         "temporary_exit(86400,Please upgrade KESTA to the latest version.)",
         {},
         false,
         false},
        {"service crashed",
         static_cast<int>(0x800706BAu),
         "VERR_SVM_DISABLED",
         "finish(-148)",
         {"",
          "    VboxSvc crashed while attempting to restore the current snapshot.  This is a "
          "critical",
          "    operation and this job cannot be recovered."},
         false,
         false},
        {"VBoxManage hung or crashed",
         VBM_E_TOOL_TIMED_OUT,
         "VERR_VMX_MSR_LOCKED_OR_DISABLED\n",
         "temporary_exit(86400,VM job unmanageable, restarting later.)",
         {"", "   NOTE: VBoxManage did not finish a command (it hung or was ended by a signal).",
          "    This might be a temporary problem and so this job will be rescheduled for another "
          "time."},
         false,
         false},
        {"VBoxManage ended by a signal",
         VBM_E_TOOL_SIGNALLED,
         "",
         "temporary_exit(86400,VM job unmanageable, restarting later.)",
         {"", "   NOTE: VBoxManage did not finish a command (it hung or was ended by a signal).",
          "    This might be a temporary problem and so this job will be rescheduled for another "
          "time."},
         false,
         false},
        {"hwvirt disabled", START_FAILED, "00:00:01.1 VERR_VMX_MSR_LOCKED_OR_DISABLED\n",
         "finish(-148)", Lines(std::begin(HWVIRT_NOTE), std::end(HWVIRT_NOTE)), true, false},
        {"hwvirt unsupported",
         START_FAILED,
         "x VERR_SVM_NO_SVM\n",
         "finish(-2147467259)",
         {"",
          "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was "
          "configured to require",
          "    hardware acceleration for virtual machines, but your processor does not support "
          "the required feature.",
          "    Please report this issue to the project so that it can be addresssed."},
         true,
         false},
        {"hwvirt in use",
         START_FAILED,
         "VERR_VMX_IN_VMX_ROOT_MODE\n",
         "temporary_exit(86400,Forign VM Hypervisor locked hardware acceleration features.)",
         {"",
          "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the "
          "hardware acceleration",
          "    for virtual machines feature in exclusive mode."},
         false,
         false},
        {"host out of memory",
         START_FAILED,
         "VERR_NO_MEMORY\n",
         "temporary_exit(86400,VM Hypervisor was unable to allocate enough memory to start VM.)",
         {"",
          "   NOTE: VirtualBox has failed to allocate enough memory to start the configured "
          "virtual machine.",
          "    This might be a temporary problem and so this job will be rescheduled for another "
          "time."},
         false,
         false},
        {"session locked",
         static_cast<int>(0x80BB0007u),
         "",
         "temporary_exit(86400,VM environment needed to be cleaned up.)",
         {"", "   NOTE: VM session lock error encountered.",
          "    KESTA will be notified that it needs to clean up the environment.",
          "    This might be a temporary problem and so this job will be rescheduled for another "
          "time."},
         false,
         false},
        {"no process id", ERR_TIMEOUT, "", "finish(-182)", {}, true, true},
        {"floppy image", ERR_FWRITE, "", "finish(-105)", {}, true, true},
    };
    for (const StartFailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        VBOX_MACHINE record;
        // A trap: this signature belongs to an older poll. bring_up_machine has to read the
        // machine log again after the failed start, or each START_FAILED row would be judged by
        // this text and not by its own log.
        record.vm_log = "stale log of the poll before the start: VERR_VMX_NO_VMX";
        FakeMachine fake(record);
        FakeRuntime runtime;
        KESTA_STATUS flags;
        // A supervisor and fakes of its own for each row, so that no flag or call of the row
        // before can affect it. The fake clock and the slot's files are still shared, hence the
        // two resets below.
        SUPERVISOR loop(record, fake, runtime, flags, aid);
        fake.bring_up_result = row.result;
        fake.machine_log_result = 0;
        fake.machine_log = row.log;
        clock.clear_sleeps();
        unlink("vbox_checkpoint.txt");
        StderrCapture err;
        EXPECT_EQ(loop.bring_up_machine(), STEP::ENDED);
        EXPECT_EQ(err.lines(), row.messages);
        EXPECT_EQ(runtime.ended, row.ended);
        EXPECT_EQ(fake.count("tear_down"), row.tear_down ? 1 : 0);
        EXPECT_EQ(fake.count("dump_diagnostics(logs)"), row.dump_logs ? 1 : 0);
        bool temporary = std::string(row.ended).rfind("temporary_exit", 0) == 0;
        // A start failure that ends the job leaves a state file behind, one that postpones it
        // writes none. On a postponed job a new file would replace whatever the next start is
        // meant to restore.
        EXPECT_EQ(file_exists("vbox_checkpoint.txt"), !temporary);
        // A postponed start sleeps once for 5 s on its way out; one that ends the job does not
        // sleep at all. The list of sleeps is compared whole, so an additional wait would show as
        // well.
        EXPECT_EQ(clock.sleeps(), temporary ? std::vector<double>{5} : std::vector<double>{});
    }
}

// The old text holds an out-of-memory signature. When the log cannot be read, the record's copy is
// emptied and the failure is judged by its result alone, so the job ends with -2147467259 and is
// not sorted by something that happened before this start.
TEST_F(LoopTest, UnreadableMachineLogAfterTheStartCountsAsNoSignature) {
    vm.vm_log = "VERR_EM_NO_MEMORY from before the start";
    machine.bring_up_result = START_FAILED;
    EXPECT_EQ(sup.bring_up_machine(), STEP::ENDED);
    EXPECT_EQ(rt.ended, "finish(-2147467259)");
    EXPECT_EQ(vm.vm_log, "");
}

// A start whose VBoxManage hung or crashed may have started the machine all the same: the job is
// put off with no machine left running. A poll that does not answer leaves it as it is.
TEST_F(LoopTest, StartWhoseVBoxManageDidNotFinishLeavesNoMachineRunning) {
    struct Row {
        const char* name;
        int result;
        bool poll_answers, running;
    };
    const Row rows[] = {
        {"hung, machine running", VBM_E_TOOL_TIMED_OUT, true, true},
        {"crashed, machine running", VBM_E_TOOL_SIGNALLED, true, true},
        {"crashed, machine not started", VBM_E_TOOL_SIGNALLED, true, false},
        {"hung, poll fails", VBM_E_TOOL_TIMED_OUT, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VBOX_MACHINE record;
        record.online = true;  // what an earlier poll left
        FakeMachine fake(record);
        FakeRuntime runtime;
        KESTA_STATUS flags;
        SUPERVISOR loop(record, fake, runtime, flags, aid);
        fake.bring_up_result = row.result;
        // A poll that does not answer changes nothing in the record, which still says online from
        // before. The last row nevertheless expects no power-off and `online` false at the end, so
        // the stale value has to be dropped before the poll is made; a machine is powered off just
        // when this poll has shown it running.
        fake.on_refresh = [&](VBOX_MACHINE& m) {
            if (row.poll_answers)
                m.online = row.running;
        };
        StderrCapture err;
        EXPECT_EQ(loop.bring_up_machine(), STEP::ENDED);
        EXPECT_EQ(runtime.ended, "temporary_exit(86400,VM job unmanageable, restarting later.)");
        EXPECT_EQ(fake.count("refresh_state"), 1);
        EXPECT_EQ(fake.count("power_off"), row.running ? 1 : 0);
        EXPECT_EQ(fake.count("tear_down"), 0);
        EXPECT_FALSE(record.online);
    }
}

// The report has to come first, since the temporary exit ends the process. Its fourth value is the
// VM process id, so the client learns of process 777 even though the loop never got as far as its
// normal report in wait_for_online.
TEST_F(LoopTest, PostponedStartReportsTheVmProcessWhenThereIsOne) {
    machine.bring_up_result = ERR_PROCESS_NOT_EXITED;
    vm.vm_pid = 777;
    EXPECT_EQ(sup.bring_up_machine(), STEP::ENDED);
    EXPECT_EQ(rt.calls.front(), "report_app_status_aux(0,0,0,777,0,0)");
}

// This result is not a failure although the machine was not started: leaving it registered is the
// purpose of the mode. Hence a status of 0 and no tear-down, which would undo the registration.
TEST_F(LoopTest, RegisterOnlyEndsTheJobSuccessfullyWithTheMachineRegistered) {
    vm.register_only = true;
    machine.bring_up_result = VBOX_BRING_UP_REGISTERED_ONLY;
    StderrCapture err;
    EXPECT_EQ(sup.bring_up_machine(), STEP::ENDED);
    EXPECT_EQ(err.lines(),
              (Lines{"Register-only mode: the VM is registered and was not started."}));
    EXPECT_EQ(rt.ended, "finish(0)");
    EXPECT_EQ(machine.count("tear_down"), 0);
}

// The result decides, not the flag: with `register_only` set and ERR_FOPEN from bring_up the job
// ends as a failure with -108, its machine is removed, and the success message must not appear in
// the log.
TEST_F(LoopTest, RegisterOnlyWithAVBoxManageThatCannotStartIsAFailure) {
    vm.register_only = true;
    machine.bring_up_result = ERR_FOPEN;
    StderrCapture err;
    EXPECT_EQ(sup.bring_up_machine(), STEP::ENDED);
    EXPECT_EQ(rt.ended, "finish(-108)");
    EXPECT_EQ(machine.count("tear_down"), 1);
    for (const std::string& line : err.lines())
        EXPECT_EQ(line.find("Register-only mode"), std::string::npos) << line;
}

TEST_F(LoopTest, OnlineWaitPollsEverySecondUntilRunningAndNotRestoring) {
    vm.online = false;
    vm.vm_state = "starting";
    int polls = 0;
    // The first poll finds the machine offline, the second online but still restoring its saved
    // state, the third online and done. Only the third ends the wait, so there are three polls
    // with two sleeps of 1 s between them. Being online is not enough on its own.
    machine.on_refresh = [&](VBOX_MACHINE& m) {
        polls++;
        m.online = polls >= 2;
        m.restoring = polls == 2;
    };
    StderrCapture err;
    ASSERT_EQ(sup.wait_for_online(), STEP::GO_ON);
    EXPECT_EQ(err.lines(), (Lines{"Reporting VM Process ID to KESTA."}));
    EXPECT_EQ(rt.calls, (Lines{"report_app_status_aux(0,0,0,4242,0,0)"}));
    // The priority is lowered after the wait, and one more poll with a report follows it. The
    // process id has been reported before the first poll, so the client knows the VM process even
    // if the machine fails to come up.
    EXPECT_EQ(machine.calls, (Lines{"refresh_state", "refresh_state", "refresh_state",
                                    "lower_priority", "refresh_state(report)"}));
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{1, 1}));
}

TEST_F(LoopTest, MachineThatNeverComesOnlineIsPostponed) {
    vm.online = false;
    vm.vm_state = "starting";
    StderrCapture err;
    ASSERT_EQ(sup.wait_for_online(), STEP::ENDED);
    EXPECT_EQ(err.lines(),
              (Lines{"Reporting VM Process ID to KESTA.",
                     "NOTE: VM failed to enter an online state within the timeout period.",
                     "  This might be a temporary problem and so this job will be rescheduled for "
                     "another time."}));
    EXPECT_EQ(rt.ended,
              "temporary_exit(86400,VM Hypervisor failed to enter an online state in a timely "
              "fashion.)");
    // The priority was lowered although the machine did not come online, so the way out restores
    // it before the power-off. The machine is powered off and not removed: the job is put off and
    // the next start needs it.
    EXPECT_EQ(actions(), (Lines{"lower_priority", "restore_priority", "power_off"}));
    EXPECT_EQ(clock.sleeps().size(), 301u);
}

// A machine that stopped again during the wait (killed, saved from outside, crashed) is left to
// the loop's first cycle, which sees why; the wait does not run out its five minutes.
TEST_F(LoopTest, MachineThatStopsDuringTheOnlineWaitIsLeftToTheLoop) {
    for (const char* state : {"aborted", "saved", "poweroff"}) {
        SCOPED_TRACE(state);
        vm.online = false;
        vm.vm_state = "restoring";
        machine.on_refresh = [&](VBOX_MACHINE& m) { m.vm_state = state; };
        // The clock gathers its sleeps over the whole test, so the count is taken before the wait
        // and compared after it. An unchanged count means that the first poll which shows a
        // stopped state ends the wait without sleeping.
        size_t sleeps = clock.sleeps().size();
        ASSERT_EQ(sup.wait_for_online(), STEP::GO_ON);
        EXPECT_EQ(clock.sleeps().size(), sleeps);
        EXPECT_EQ(rt.ended, "");
    }
}

TEST_F(LoopTest, OnlineMachineGetsTheFloppyEndpointsAndStateFile) {
    vm.enable_floppyio = true;
    vm.enable_oska_dataformat = true;
    vm.pf_guest_port = 80;
    vm.pf_host_port = 40000;
    vm.remote_desktop_port = 40001;
    sup.publish_endpoints();
    EXPECT_EQ(machine.calls, (Lines{"send_floppy"}));
    EXPECT_EQ(rt.web_url, "http://localhost:40000");
    EXPECT_EQ(rt.desktop_addr, "localhost:40001");
    // The state file is written even without a checkpoint, with times of 0, so that the chosen
    // ports survive a restart. The last two numbers are the web and the remote desktop port; a
    // snapshot name would follow them, and there is none yet.
    EXPECT_EQ(read_file("vbox_checkpoint.txt"), "0.000000 0.000000 40000 40001\njob wu_1_0\n");
    // Raising the flag makes the first cycle treat the preferences as changed. The CPU cap and the
    // bandwidth limit are thus applied to a newly started machine by the same step that handles a
    // later change.
    EXPECT_EQ(status.reread_app_info, 1);
}

TEST_F(LoopTest, WholeRunEndsWhenTheGuestPowersOff) {
    int polls = 0;
    vm.online = false;
    // Polls 1 to 7 find the machine online and the 8th finds it off. The online wait uses two of
    // them (one poll and the one with the report), so cycles 1 to 5 see it running and cycle 6
    // sees it gone: a cycle count of 6 and five counted seconds.
    machine.on_refresh = [&](VBOX_MACHINE& m) { m.online = ++polls < 8; };
    StderrCapture err;
    sup.run();
    EXPECT_EQ(rt.ended, "finish(0)");
    EXPECT_EQ(sup.s.cycle_count, 6);
    EXPECT_EQ(sup.s.job_elapsed, 5);
    Lines lines = err.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Virtual machine exited.");
}

// --- one cycle: ways out ---

// A quit, a client that is gone and a stop signal from the system end alike; the log says which.
TEST_F(LoopTest, QuitDeadClientOrStopSignalPowersOffAndPostpones) {
    struct Row {
        const char* name;
        int quit, dead, stop_signal;
        const char* line;
    };
    // The causes are ranked for the log: a stop signal comes before a lost client, and that before
    // the client's quit, as the last row shows with all three set. What is done is the same for
    // each row: priority restored, machine powered off but left registered, and a temporary exit
    // without a reason text.
    const Row rows[] = {
        {"quit", 1, 0, 0,
         "NOTE: The client asked the job to quit; the VM stays registered for the next start."},
        {"client dead", 0, 1, 0,
         "NOTE: The client is gone; the VM stays registered for the next start."},
        {"stop signal", 1, 0, 15,
         "NOTE: corvane was asked to stop (signal 15); the VM stays registered for the next "
         "start."},
        {"stop signal, client dead too", 1, 1, 1,
         "NOTE: corvane was asked to stop (signal 1); the VM stays registered for the next "
         "start."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        machine.calls.clear();
        rt.ended.clear();
        status.quit_requested = row.quit;
        status.client_dead = row.dead;
        status.stop_signal = row.stop_signal;
        status.abort_requested = 1;  // quit is handled first
        StderrCapture err;
        EXPECT_EQ(sup.run_cycle(), STEP::ENDED);
        EXPECT_EQ(err.lines(), Lines{row.line});
        EXPECT_EQ(actions(), (Lines{"restore_priority", "power_off"}));
        EXPECT_EQ(rt.ended, "temporary_exit(86400,null)");
    }
}

TEST_F(LoopTest, AbortTearsDownAndFinishes194) {
    status.abort_requested = 1;
    EXPECT_EQ(sup.run_cycle(), STEP::ENDED);
    // An abort gives up the machine for good, so it is torn down where a quit just powers it off.
    // The logs are dumped along with it, and 194 marks an end that the job did not choose itself.
    EXPECT_EQ(actions(), (Lines{"restore_priority", "tear_down", "dump_diagnostics(logs)"}));
    EXPECT_EQ(rt.ended, "finish(194)");
}

TEST_F(LoopTest, TemporaryExitThatCannotWriteItsFileEndsTheJob) {
    status.quit_requested = 1;
    // In the program the runtime's temporary exit returns in no other case than this one, when its
    // file cannot be written. Without that file the client would not restart the job, so the error
    // itself becomes the final status, -108 here.
    rt.temporary_exit_result = ERR_FOPEN;
    StderrCapture err;
    EXPECT_EQ(sup.run_cycle(), STEP::ENDED);
    EXPECT_EQ(err.lines(), (Lines{"NOTE: The client asked the job to quit; the VM stays "
                                  "registered for the next start.",
                                  "ERROR: Could not write the temporary exit file (-108). The "
                                  "job cannot be rescheduled and ends now."}));
    EXPECT_EQ(rt.ended, "finish(-108)");
}

// A machine found offline and the cause that must be read from it. `exit_word` is a process wait
// status, not an exit code: the code sits in its second byte, so 3 << 8 means an exit code of 3.
struct OfflineRow {
    const char* name;
    double job_duration;
    double job_elapsed;
    bool crashed;
    int exit_word;
    const char* log;
    const char* message;
    Lines actions;
    const char* ended;
};

TEST_F(LoopTest, MachineGoingOfflineEndsTheJobByItsCause) {
    // With a duration, an offline machine is a regular end once elapsed has reached it; 100 of 100
    // is enough here, unlike maybe_complete, which waits until it is exceeded. Without a duration
    // the guest's power-off is the end, unless it crashed. A premature end takes the VM's exit
    // code (3) if it has one and 194 otherwise. The out-of-memory signature comes before all that:
    // the host may have memory later, so the job is postponed.
    const OfflineRow rows[] = {
        {"no duration",
         0,
         50,
         false,
         0,
         "",
         "Virtual machine exited.",
         {"tear_down", "dump_diagnostics"},
         "finish(0)"},
        {"duration passed",
         100,
         100,
         false,
         0,
         "",
         "Virtual machine exited.",
         {"tear_down", "dump_diagnostics"},
         "finish(0)"},
        {"before the duration",
         3600,
         1200,
         false,
         0,
         "",
         "VM Premature Shutdown Detected.",
         {"vm_exit_status", "tear_down", "dump_diagnostics(logs)"},
         "finish(194)"},
        {"crashed",
         0,
         10,
         true,
         0,
         "",
         "VM Premature Shutdown Detected.",
         {"vm_exit_status", "tear_down", "dump_diagnostics(logs)"},
         "finish(194)"},
        {"crashed with exit code",
         0,
         10,
         true,
         3 << 8,
         "",
         "VM Premature Shutdown Detected.",
         {"vm_exit_status", "tear_down", "dump_diagnostics(logs)"},
         "finish(3)"},
        {"host out of memory",
         3600,
         10,
         false,
         0,
         "VERR_EM_NO_MEMORY",
         "NOTE: VirtualBox has failed to allocate enough memory to continue.",
         {"restore_priority", "power_off"},
         "temporary_exit(86400,VM Hypervisor was unable to allocate enough memory.)"},
    };
    for (const OfflineRow& row : rows) {
        SCOPED_TRACE(row.name);
        machine.calls.clear();
        rt.ended.clear();
        vm.online = false;
        vm.crashed = row.crashed;
        vm.vm_log = row.log;
        vm.job_duration = row.job_duration;
        sup.s.job_elapsed = row.job_elapsed;
        machine.exit_status_word = row.exit_word;
        // The fake tear-down leaves the outcome file in place, so the record of the row before is
        // removed first. Otherwise the postponed row would find an old end where it expects an
        // empty file.
        unlink(OUTCOME_FILE_NAME);
        StderrCapture err;
        EXPECT_EQ(sup.run_cycle(), STEP::ENDED);
        Lines lines = err.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), row.message);
        EXPECT_EQ(actions(), row.actions);
        EXPECT_EQ(rt.ended, row.ended);
        // An ending is on disk before the tear-down (the fake does not remove it); a
        // postponement records none.
        std::string ended = row.ended;
        // Turns the expected ending into the expected record: substr skips the 7 characters of
        // "finish(" and leaves out the closing bracket. For "finish(194)", 11 characters long,
        // that is substr(7, 3) = "194", followed by the job line.
        std::string recorded = ended.rfind("finish(", 0) == 0
                                   ? ended.substr(7, ended.size() - 8) + "\njob wu_1_0\n"
                                   : std::string();
        EXPECT_EQ(read_file(OUTCOME_FILE_NAME), recorded);
    }
}

TEST_F(LoopTest, GuestOutOfMemoryFinishes205) {
    // The machine is still online here; the log line from the guest is the sole sign that its task
    // has failed. The logs are dumped while the machine is up, and the power-off comes after that.
    vm.vm_log = "00:01:02.000 VMMDev: Guest Log: EXIT_OUT_OF_MEMORY\n";
    StderrCapture err;
    EXPECT_EQ(sup.run_cycle(), STEP::ENDED);
    EXPECT_EQ(err.lines(), (Lines{"ERROR: VM reports there is not enough memory to finish the "
                                  "task."}));
    EXPECT_EQ(actions(), (Lines{"restore_priority", "dump_diagnostics(logs)", "power_off"}));
    EXPECT_EQ(rt.ended, "finish(205)");
}

// --- suspend and resume ---

TEST_F(LoopTest, SuspendPausesOnceAndStopsTheClock) {
    status.suspended = 1;
    rt.checkpoint_due = true;
    sup.s.job_elapsed = 1000;
    // One pause for five cycles: once it has succeeded the record says suspended and the step has
    // nothing left to do. Meanwhile neither the checkpoint question nor a status report goes to
    // the runtime, although a checkpoint is due.
    ASSERT_EQ(run_cycles(5), 5);
    EXPECT_EQ(actions(), (Lines{"pause"}));
    EXPECT_EQ(sup.s.job_elapsed, 1000);
    EXPECT_EQ(rt.count("time_to_checkpoint"), 0);
    EXPECT_EQ(rt.count("report_app_status"), 0);
    status.suspended = 0;
    ASSERT_EQ(run_cycles(2), 2);
    // The first cycle after the resume already takes the checkpoint that was waiting, still at
    // elapsed 1000, because no time was counted during the suspension. The two cycles then add one
    // second each, which gives 1002.
    EXPECT_EQ(actions(),
              (Lines{"pause", "resume", "take_checkpoint(1000)", "delete_stale_snapshots()"}));
    EXPECT_EQ(sup.s.job_elapsed, 1002);
}

TEST_F(LoopTest, FailedPauseIsRetriedEveryCycleWithTheClockStopped) {
    status.suspended = 1;
    machine.pause_result = START_FAILED;
    ASSERT_EQ(run_cycles(3), 3);
    EXPECT_EQ(machine.count("pause"), 3);
    // The guest is in fact still running here, since the pause failed. Its time is nevertheless
    // not counted: elapsed time needs both a running machine and a client that does not say
    // suspend.
    EXPECT_EQ(sup.s.job_elapsed, 0);
}

TEST_F(LoopTest, SessionLockOnPauseOrResumePostpones) {
    for (bool pausing : {true, false}) {
        SCOPED_TRACE(pausing ? "pause" : "resume");
        // This result, the session lock, is not retried: the first failure takes the way out,
        // where another error is tried again in the following cycles. The machine is powered off
        // and kept, as the lock may be gone by the next start.
        control_answers(pausing, static_cast<int>(0x80BB0007u));
        StderrCapture err;
        EXPECT_EQ(sup.run_cycle(), STEP::ENDED);
        EXPECT_EQ(err.lines(), (Lines{pausing ? "ERROR: VM task failed to pause, rescheduling "
                                                "task for a later time."
                                              : "ERROR: VM task failed to resume, rescheduling "
                                                "task for a later time."}));
        EXPECT_EQ(actions(), (Lines{pausing ? "pause" : "resume", "power_off"}));
        EXPECT_EQ(rt.ended, "temporary_exit(86400,VM job unmanageable, restarting later.)");
    }
}

// A pause (resume) that keeps failing with an error other than the session lock is tried each
// cycle, but not for longer than 30 s after the client's request: then the machine is stopped
// and the job put off, rather than a machine that runs on while the client takes it to be
// suspended. A resume from the client before that ends the count.
TEST_F(LoopTest, PauseOrResumeThatKeepsFailingIsGivenUpAfterThirtySeconds) {
    for (bool pausing : {true, false}) {
        SCOPED_TRACE(pausing ? "pause" : "resume");
        control_answers(pausing, START_FAILED);
        StderrCapture err;
        // Cycles of one second each: 30 of them fail and go on, the one past 30 s stops.
        int cycles = run_cycles(40);
        EXPECT_EQ(cycles, 31);
        EXPECT_EQ(machine.count(pausing ? "pause" : "resume"), 31);
        EXPECT_EQ(err.lines().back(),
                  pausing ? "ERROR: VM task failed to pause, rescheduling task for a later time."
                          : "ERROR: VM task failed to resume, rescheduling task for a later time.");
        EXPECT_EQ(actions().back(), "power_off");
        EXPECT_EQ(rt.ended, "temporary_exit(86400,VM job unmanageable, restarting later.)");
        // The deadlines live in the loop state, which both passes share. They are cleared so that
        // the pass for the resume starts its own 30 s and does not inherit a bound from the pass
        // before.
        sup.s.pause_deadline = 0;
        sup.s.resume_deadline = 0;
    }
    // Suspended and resumed again before the bound: a later suspend has its own 30 s.
    machine.calls.clear();
    rt.ended.clear();
    vm.online = true;
    vm.suspended = false;
    status.suspended = 1;
    ASSERT_EQ(run_cycles(20), 20);
    status.suspended = 0;
    machine.pause_result = 0;
    ASSERT_EQ(run_cycles(1), 1);
    status.suspended = 1;
    machine.pause_result = START_FAILED;
    // 20 failing cycles before the client's resume and 25 after it make 45, well past 30. That the
    // job still goes on shows that the resume in between cleared the first deadline and the second
    // suspend set a new one.
    EXPECT_EQ(run_cycles(25), 25);
    EXPECT_EQ(rt.ended, "");
}

// The client's requests as they limit the VirtualBox calls: a pending quit, abort, stop signal or
// lost client gives up the work (a running call 10 s later), a way out being carried out is not
// given up, and both run to 30 s after the request was first seen (a call started before may
// run 15 s past it).
TEST(ClientRequestsTest, LimitTheCallsAfterTheRequest) {
    FakeClock clock(1000);
    const struct {
        const char* name;
        int quit, abort, client_dead;
        bool carrying_out;
        bool give_up, stop_now, stop_later;
        double deadline, overrun;  // deadline relative to when the request was seen
    } rows[] = {
        {"nothing pending", 0, 0, 0, false, false, false, false, 0, 0},
        {"quit", 1, 0, 0, false, true, false, true, 30, 15},
        {"abort", 0, 1, 0, false, true, false, true, 30, 15},
        {"client gone", 0, 0, 1, false, true, false, true, 30, 15},
        {"quit, its way out under way", 1, 0, 0, true, false, false, false, 30, 15},
        {"a way out without a request", 0, 0, 0, true, false, false, false, 0, 0},
    };
    // The order of the questions is part of the test. give_up is asked first and so is the one to
    // notice the request; the later answers are measured from that moment. A CLIENT_REQUESTS
    // object remembers it, so each row needs a new one.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        KESTA_STATUS status;
        status.quit_requested = row.quit;
        status.abort_requested = row.abort;
        status.client_dead = row.client_dead;
        CLIENT_REQUESTS requests(status);
        if (row.carrying_out)
            requests.carry_out();
        double seen = monotonic_seconds();
        EXPECT_EQ(requests.give_up(), row.give_up);
        EXPECT_EQ(requests.stop_running(), row.stop_now);
        EXPECT_EQ(requests.deadline(), row.deadline == 0 ? 0 : seen + row.deadline);
        EXPECT_EQ(requests.overrun(), row.overrun);
        // Exactly the grace of 10 s has now passed, and that is already enough to stop a running
        // call. In the row whose way out is under way the answer stays false, as its own power-off
        // must not be killed by the request that caused it.
        clock.advance(IN_FLIGHT_GRACE);
        EXPECT_EQ(requests.stop_running(), row.stop_later);
        // The deadline counts from the first sight of the request, not from each question.
        EXPECT_EQ(requests.deadline(), row.deadline == 0 ? 0 : seen + row.deadline);
    }
    // A step's own deadline (a pause) is the nearer one, killed at it; a request's comes in.
    KESTA_STATUS status;
    CLIENT_REQUESTS requests(status);
    double now = monotonic_seconds();
    // The nearer deadline wins and brings its own overrun. With a step bound of 60 s the quit's 30
    // s is nearer, so a call may run 15 s past it; with a step bound of 5 s the step's is nearer
    // and its overrun is 0. Mixing the two would let a pause run on past its time.
    requests.set_step_deadline(now + 60);
    EXPECT_EQ(requests.deadline(), now + 60);
    EXPECT_EQ(requests.overrun(), 0);
    status.quit_requested = 1;
    EXPECT_EQ(requests.deadline(), now + 30);
    EXPECT_EQ(requests.overrun(), 15);
    requests.set_step_deadline(now + 5);
    EXPECT_EQ(requests.deadline(), now + 5);
    EXPECT_EQ(requests.overrun(), 0);
}

// A quit or abort during the bring-up's work or its online wait is carried out at once: the
// failure of a call given up for it is not judged as the machine's, and the wait does not run
// out its five minutes.
TEST_F(LoopTest, RequestDuringTheBringUpIsCarriedOutNotJudged) {
    for (bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "abort" : "quit");
        machine.calls.clear();
        rt.ended.clear();
        status.quit_requested = !abort;
        status.abort_requested = abort;
        StderrCapture err;
        // A call given up for a request fails with this code, which says nothing about the
        // machine. start_failed has to look for the pending request before it consults the
        // start-failure table; otherwise a quit could be reported as a failed start and cost the
        // job its machine.
        EXPECT_EQ(sup.start_failed(VBM_E_GIVEN_UP), STEP::ENDED);
        EXPECT_EQ(rt.ended, abort ? "finish(194)" : "temporary_exit(86400,null)");
        Lines done = actions();
        EXPECT_NE(std::find(done.begin(), done.end(), abort ? "tear_down" : "power_off"),
                  done.end());
        // The online wait: the machine is still coming up when the request comes.
        machine.calls.clear();
        rt.ended.clear();
        vm.online = false;
        vm.vm_state = "restoring";
        // The sleeps of the first half are dropped so that the empty list below speaks for the
        // wait alone: the request is noticed before the wait sleeps for the first time. The log is
        // checked too, because a timeout message would mean that the wait had judged the machine.
        clock.clear_sleeps();
        EXPECT_EQ(sup.wait_for_online(), STEP::ENDED);
        EXPECT_EQ(rt.ended, abort ? "finish(194)" : "temporary_exit(86400,null)");
        EXPECT_TRUE(clock.sleeps().empty());
        for (const std::string& line : err.lines())
            EXPECT_EQ(line.find("online state"), std::string::npos) << line;
    }
}

// The online wait is measured on the monotonic clock: a step of the wall clock, forward or back,
// neither ends it at once nor stretches it.
TEST_F(LoopTest, OnlineWaitIsNotMovedByAStepOfTheWallClock) {
    // 400 s is more than the 300 s limit, so either step would be visible. Measured on the wall
    // clock, a jump forward would end the wait at the second poll, and a jump back would stretch
    // it to about 700 s.
    for (double step : {400.0, -400.0}) {
        SCOPED_TRACE(step);
        clock.clear_sleeps();
        rt.ended.clear();
        vm.online = false;
        vm.vm_state = "starting";
        int polls = 0;
        machine.on_refresh = [&](VBOX_MACHINE&) {
            if (++polls == 1)
                clock.step_wall(step);
        };
        EXPECT_EQ(sup.wait_for_online(), STEP::ENDED);
        EXPECT_NE(rt.ended.find("online state"), std::string::npos);
        // Five minutes of polls, once a second: not one, and not eleven minutes' worth.
        EXPECT_EQ(clock.sleeps().size(), 301u);
        // The callback refers to `polls`, a local of this pass. It is removed before the variable
        // goes out of scope, so that a later poll cannot call into a dead one.
        machine.on_refresh = nullptr;
    }
}

// --- time, CPU, progress ---

TEST_F(LoopTest, ElapsedGrowsOneSecondPerPacedCycle) {
    ASSERT_EQ(run_cycles(3), 3);
    EXPECT_EQ(sup.s.job_elapsed, 3);
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{1, 1, 1}));
}

TEST_F(LoopTest, CycleThatWakesEarlyWaitsOutItsSecond) {
    // kesta_sleep comes back about 10 ms early; each cycle still lasts its whole second, so the
    // job's elapsed time does not run ahead of the wall clock.
    struct EarlyClock : FakeClock {
        // Comes back 10 ms before the time asked for, so the loop has to look at the clock and
        // sleep again for what is left. A remainder of 10 ms or less is slept in full, which keeps
        // the argument from turning negative and lets the cycle end.
        void sleep(double seconds) override {
            FakeClock::sleep(seconds > 0.01 ? seconds - 0.01 : seconds);
        }
    } early;
    double start = early.now();
    ASSERT_EQ(run_cycles(100), 100);
    // Over 100 cycles the early wake-ups would add up to a whole second. The loop has to count 100
    // s and the clock must have moved by at least as much; the small tolerance is for rounding in
    // the repeated additions.
    EXPECT_NEAR(sup.s.job_elapsed, 100, 1e-6);
    EXPECT_GE(early.now() - start, 100 - 1e-6);
}

// A request that the client posts 0.3 s into the rest of the second cycle is carried out at that
// moment; everything else happens as when the loop only sees it at its next cycle: the same
// calls in the same order, cycles a second apart, the once-a-second steps once per cycle, the
// same elapsed time, but for the 0.7 s by which the pause or the resume came sooner.
TEST_F(LoopTest, RequestDuringTheRestIsCarriedOutAtOnceAndNothingElseMoves) {
    // One request and how it is set up. `action` is the machine call that shows it was carried
    // out. `sooner` is the change in counted run time: a suspend handled at 1.3 s instead of 2 s
    // loses 0.7 s of running, a resume gains as much, and the other requests leave the guest
    // running either way.
    struct Row {
        const char* name;
        std::function<void(VBOX_MACHINE&, KESTA_STATUS&)> before;  // the state the loop starts in
        std::function<void(KESTA_STATUS&)> post;
        const char* action;
        double sooner;  // the guest's run time that carrying it out at once adds
    };
    const Row rows[] = {
        {"suspend", [](VBOX_MACHINE&, KESTA_STATUS&) {}, [](KESTA_STATUS& st) { st.suspended = 1; },
         "pause", -0.7},
        {"resume",
         [](VBOX_MACHINE& m, KESTA_STATUS& st) {
             st.suspended = 1;
             m.suspended = true;
         },
         [](KESTA_STATUS& st) { st.suspended = 0; }, "resume", 0.7},
        {"network suspend", [](VBOX_MACHINE& m, KESTA_STATUS&) { m.enable_network = true; },
         [](KESTA_STATUS& st) { st.suspend_network = 1; }, "cable(off)", 0},
        {"preferences", [](VBOX_MACHINE&, KESTA_STATUS&) {},
         [](KESTA_STATUS& st) { st.reread_app_info = 1; }, "set_cpu_cap(100)", 0},
        {"quit", [](VBOX_MACHINE&, KESTA_STATUS&) {},
         [](KESTA_STATUS& st) { st.quit_requested = 1; }, "power_off", 0},
        {"stop signal", [](VBOX_MACHINE&, KESTA_STATUS&) {},
         [](KESTA_STATUS& st) {
             st.stop_signal = 15;
             st.quit_requested = 1;
         },
         "power_off", 0},
        {"abort", [](VBOX_MACHINE&, KESTA_STATUS&) {},
         [](KESTA_STATUS& st) { st.abort_requested = 1; }, "tear_down", 0},
    };
    struct Run {
        std::vector<double> cycle_starts;  // from the run's start
        Lines calls, runtime_calls;
        double elapsed = 0;
        double action_time = -1;
        std::string ended;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Run runs[2];
        // Each row is run twice with the same request at the same moment. In the first run the
        // wait is not interrupted, so the loop notices the request at its next cycle; in the
        // second the wait wakes for it. The first run is the yardstick for the second.
        for (bool woken : {false, true}) {
            Run& r = runs[woken];
            VBOX_MACHINE m;
            m.online = true;
            m.vm_pid = 4242;
            KESTA_STATUS st;
            row.before(m, st);
            FakeMachine fm{m};
            FakeRuntime fr;
            fr.init_data.clear();
            APP_INIT_DATA a;
            a.clear();
            SUPERVISOR loop{m, fm, fr, st, a};
            double start = clock.now();
            // Each poll notes its time, and a cycle polls once. Carrying out a request during the
            // rest must not poll the machine again; if it did, an additional entry would break the
            // comparison of the cycle starts.
            fm.on_refresh = [&](VBOX_MACHINE&) { r.cycle_starts.push_back(clock.now() - start); };
            int waits = 0;
            // Plays the rest of a cycle; a return of true means that the wait was woken. In the
            // second rest 0.3 s pass and the request is posted. The woken run stops there, while
            // the other one lets the remaining 0.7 s pass and returns false as after an
            // undisturbed wait.
            fr.on_wait = [&](double seconds) {
                clock.advance(++waits == 2 ? 0.3 : seconds);
                if (waits != 2)
                    return false;
                row.post(st);
                if (woken)
                    return true;
                clock.advance(seconds - 0.3);
                return false;
            };
            StderrCapture err;
            for (int i = 0; i < 4 && loop.run_cycle() == STEP::GO_ON; i++) {
            }
            for (size_t i = 0; i < fm.calls.size(); i++) {
                // Keeps the first occurrence, the moment at which the request was carried out. The
                // call times are absolute readings of the shared clock, so the start of this run
                // is subtracted.
                if (fm.calls[i] == row.action && r.action_time < 0)
                    r.action_time = fm.times[i] - start;
                // Polls are left out of the comparison: when a request ends the job, the run that
                // reacts at once has one cycle less and therefore one poll less. The remaining
                // calls have to be the same in both runs.
                if (fm.calls[i].rfind("refresh_state", 0) != 0)
                    r.calls.push_back(fm.calls[i]);
            }
            r.runtime_calls = fr.calls;
            r.elapsed = loop.s.job_elapsed;
            r.ended = fr.ended;
        }
        Run &late = runs[0], &now = runs[1];
        EXPECT_NEAR(now.action_time, 1.3, 1e-6);  // at the request, in the second cycle's rest
        EXPECT_NEAR(late.action_time, 2, 1e-6);   // at the next cycle
        EXPECT_EQ(now.ended, late.ended);
        // The same calls (a preference re-read comes before the cycle's status report instead of
        // after it).
        for (Lines* l : {&now.calls, &late.calls, &now.runtime_calls, &late.runtime_calls})
            std::sort(l->begin(), l->end());
        EXPECT_EQ(now.calls, late.calls);
        EXPECT_EQ(now.runtime_calls, late.runtime_calls);
        for (size_t i = 0; i < now.cycle_starts.size(); i++)
            EXPECT_NEAR(now.cycle_starts[i], static_cast<double>(i), 1e-6);
        if (!now.ended.empty()) {
            // A quit or abort ends the job in the second cycle instead of the third.
            EXPECT_EQ(now.cycle_starts.size(), 2u);
            continue;
        }
        EXPECT_EQ(now.cycle_starts, late.cycle_starts);
        EXPECT_NEAR(now.elapsed, late.elapsed + row.sooner, 1e-6);
    }
}

TEST_F(LoopTest, SlowCycleCountsItsLength) {
    // The guest ran on while the cycle's steps were slow (a minute and more is no clock jump on
    // the monotonic clock): all of it counts.
    struct Row {
        double took;
        double slept;  // -1: no sleep
        double elapsed;
    };
    // 0.25 s of work leaves 0.75 s to sleep; 2.5 s leave nothing, and the cycle counts as 2.5 s
    // and not as 1. The 61 s are beyond UNSEEN_RUN_LIMIT, but the poll that took so long found the
    // guest running at its end, so they count in full.
    const Row rows[] = {{0.25, 0.75, 1}, {2.5, -1, 2.5}, {61, -1, 61}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.took);
        clock.clear_sleeps();
        sup.s.job_elapsed = 0;
        machine.on_refresh = [&](VBOX_MACHINE&) { clock.advance(row.took); };
        ASSERT_EQ(sup.run_cycle(), STEP::GO_ON);
        EXPECT_EQ(clock.sleeps(),
                  row.slept < 0 ? std::vector<double>{} : std::vector<double>{row.slept});
        EXPECT_EQ(sup.s.job_elapsed, row.elapsed);
    }
}

// Elapsed time is the time the guest ran: measured on the monotonic clock, without the time the
// machine is paused for a snapshot, with the time this program stood still while the guest ran
// on, and unmoved by steps of the wall clock.
TEST_F(LoopTest, ElapsedTimeIsTheTimeTheGuestRan) {
    // One disturbance and its effect on the counted time. The three callbacks place it at the
    // poll, in the rest or in the snapshot, since the same delay counts differently in each.
    // `waits` lists the rests that the loop asked for; a cycle that already took a second or more
    // asks for none.
    struct Row {
        const char* name;
        int cycles;
        // Runs at the poll, in the rest and while the snapshot is taken, with the cycle's number.
        std::function<void(FakeClock&, VBOX_MACHINE&, int)> at_poll, in_rest, in_snapshot;
        double elapsed;
        std::vector<double> waits;
        const char* action;  // a machine call the row needs, or null
    };
    auto nothing = [](FakeClock&, VBOX_MACHINE&, int) {};
    const Row rows[] = {
        {"paced cycles", 3, nothing, nothing, nothing, 3, {1, 1, 1}, nullptr},
        {"a snapshot of 30 s",
         3,
         nothing,
         nothing,
         [](FakeClock& c, VBOX_MACHINE&, int) { c.advance(30); },
         2,
         {1, 1},
         "take_checkpoint(1)"},
        {"stopped for 70 s in the rest",
         2,
         nothing,
         [](FakeClock& c, VBOX_MACHINE&, int cycle) {
             // The rest lasts 1 + 70 = 71 s, too long to be counted unseen. The poll of cycle 2
             // then finds the guest running, so the 71 s are added after all, and the rest of
             // cycle 2 brings the total to 72.
             if (cycle == 1)
                 c.advance(70);
         },
         nothing,
         72,
         {1, 1},
         nullptr},
        {"a poll of 70 s",
         2,
         [](FakeClock& c, VBOX_MACHINE&, int cycle) {
             // Cycle 1 gives 1 s. The poll of cycle 2 takes 70 s and finds the guest running,
             // which makes 71; that cycle is over its second, so it asks for no rest and just one
             // wait is on record.
             if (cycle == 2)
                 c.advance(70);
         },
         nothing,
         nothing,
         71,
         {1},
         nullptr},
        {"wall clock set an hour forward",
         3,
         [](FakeClock& c, VBOX_MACHINE&, int cycle) {
             if (cycle == 2)
                 c.step_wall(3600);
         },
         nothing,
         nothing,
         3,
         {1, 1, 1},
         nullptr},
        {"wall clock set an hour back",
         3,
         [](FakeClock& c, VBOX_MACHINE&, int cycle) {
             if (cycle == 2)
                 c.step_wall(-3600);
         },
         nothing,
         nothing,
         3,
         {1, 1, 1},
         nullptr},
        // Found paused after a long stretch in which no poll saw it run: none of it counts.
        {"found paused after 71 s",
         2,
         [](FakeClock&, VBOX_MACHINE& m, int cycle) {
             if (cycle == 2)
                 m.suspended = true;
         },
         [](FakeClock& c, VBOX_MACHINE&, int cycle) {
             // Cycle 1 ends 71 s after its mark, past the limit of 60, and is held back. The next
             // poll finds the machine paused, so nobody can tell how long it ran and none of it
             // counts. The 1 s in the result comes from cycle 2, after the resume.
             if (cycle == 1)
                 c.advance(70);
         },
         nothing,
         1,
         {1, 1},
         "resume"},
        {"found paused after 30 s",
         2,
         [](FakeClock&, VBOX_MACHINE& m, int cycle) {
             if (cycle == 2)
                 m.suspended = true;
         },
         [](FakeClock& c, VBOX_MACHINE&, int cycle) {
             // Here the stretch is 1 + 29 = 30 s, within the limit, so it is counted without
             // waiting for a poll. Finding the machine paused afterwards does not take it back: 30
             // + 1 for the cycle that resumes it gives 31.
             if (cycle == 1)
                 c.advance(29);
         },
         nothing,
         31,
         {1, 1},
         "resume"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VBOX_MACHINE m;
        m.online = true;
        m.vm_pid = 4242;
        // A checkpoint becomes due at elapsed 1, in the second cycle. In the snapshot row its 30 s
        // are left out, since the machine is paused meanwhile, and that cycle has no rest: 1 s
        // from cycle 1, 0 from cycle 2 and 1 from cycle 3 make 2.
        m.minimum_checkpoint_interval = 1;
        KESTA_STATUS st;
        FakeMachine fm{m};
        FakeRuntime fr;
        fr.checkpoint_due = true;
        APP_INIT_DATA a;
        a.clear();
        SUPERVISOR loop{m, fm, fr, st, a};
        int cycle = 0;
        fm.on_refresh = [&](VBOX_MACHINE& mm) { row.at_poll(clock, mm, ++cycle); };
        fm.on_checkpoint = [&] { row.in_snapshot(clock, m, cycle); };
        std::vector<double> waits;
        // The disturbance comes after the requested wait has passed, as if the program had been
        // held up before it could go on. Returning false says that no request woke the loop.
        fr.on_wait = [&](double seconds) {
            waits.push_back(seconds);
            clock.advance(seconds);
            row.in_rest(clock, m, cycle);
            return false;
        };
        StderrCapture err;
        for (int i = 0; i < row.cycles; i++)
            ASSERT_EQ(loop.run_cycle(), STEP::GO_ON);
        EXPECT_NEAR(loop.s.job_elapsed, row.elapsed, 1e-6);
        ASSERT_EQ(waits.size(), row.waits.size());
        for (size_t i = 0; i < waits.size(); i++)
            EXPECT_NEAR(waits[i], row.waits[i], 1e-6) << i;
        if (row.action != nullptr) {
            EXPECT_EQ(fm.count(row.action), 1) << row.action;
        }
    }
}

TEST_F(LoopTest, CpuTimeIsReadEveryTenthCycleOnTopOfTheRestoredTime) {
    sup.s.cpu_time_at_start = 100;
    sup.s.job_cpu_time = 100;
    machine.cpu_time = 7.5;
    ASSERT_EQ(run_cycles(9), 9);
    EXPECT_EQ(machine.count("vm_cpu_time"), 0);
    ASSERT_EQ(run_cycles(1), 1);
    // 100 restored plus 7.5 read from the VM process. The reading is the total of this process, so
    // it is added to the fixed start value and not to the previous sum; otherwise a second reading
    // would count the same time twice.
    EXPECT_EQ(sup.s.job_cpu_time, 107.5);
    ASSERT_EQ(run_cycles(10), 10);
    EXPECT_EQ(machine.count("vm_cpu_time"), 2);
    // The second value is the mark of the last checkpoint, not the current elapsed time: it is
    // still 0 after twenty cycles because no checkpoint has been made.
    EXPECT_EQ(rt.calls[rt.calls.size() - 1], "report_app_status(107.5,0,0)");
}

TEST_F(LoopTest, ProgressFromDurationOrFileCappedAtOne) {
    vm.job_duration = 200;
    sup.s.job_elapsed = 50;
    sup.update_progress();
    EXPECT_EQ(sup.s.progress, 0.25);
    vm.job_duration = 0;
    vm.fraction_done_filename = "progress";
    write_file("progress", "0.4\n");
    sup.update_progress();
    EXPECT_EQ(sup.s.progress, 0.4);
    vm.job_duration = 10;
    sup.update_progress();
    // Both sources are present now, and the duration wins: the file still says 0.4, while 50 of 10
    // seconds gives 5, which is cut to 1. Elapsed time can pass the duration before the job
    // completes, so the cap is needed.
    EXPECT_EQ(sup.s.progress, 1);
}

TEST_F(LoopTest, ProgressFileWithoutANumberKeepsTheLastProgressAndSaysSoOnce) {
    vm.fraction_done_filename = "progress";
    write_file("progress", "0.4\n");
    StderrCapture err;
    ASSERT_EQ(run_cycles(1), 1);
    // Text that parses as a number is not enough: "nan" and "inf" are refused like garbage and an
    // empty file. A guest may be caught while it rewrites the file, and the client should then see
    // the last good value, not a drop to 0.
    for (const char* bad : {"nan\n", "\x01\x02garbage", "inf\n", ""}) {
        write_file("progress", bad);
        ASSERT_EQ(run_cycles(1), 1);
        EXPECT_EQ(rt.calls.back(), "report_app_status(0,0,0.4)") << bad;
    }
    write_file("progress", "0.5\n");
    ASSERT_EQ(run_cycles(1), 1);
    EXPECT_EQ(rt.calls.back(), "report_app_status(0,0,0.5)");
    int notes = 0;
    for (const std::string& line : err.lines())
        notes += line ==
                 "NOTE: The progress file 'progress' holds no number; the last progress "
                 "(0.400000) is kept.";
    EXPECT_EQ(notes, 1) << err.text();
}

TEST_F(LoopTest, FirstStatusAfterARestartCarriesTheProgressTheJobHad) {
    const struct {
        double duration;
        const char* progress_file;
        std::string expected;
    } rows[] = {
        {3600, nullptr, "report_app_status_aux(350.5,700,0.194444,4242,0,0)"},
        {0, "0.625\n", "report_app_status_aux(350.5,700,0.625,4242,0,0)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        LOOP_STATE fresh;
        // The rows share one supervisor, so its loop state is replaced; the progress of the first
        // row could otherwise pass for that of the second.
        sup.s = fresh;
        rt.calls.clear();
        vm.job_duration = row.duration;
        vm.fraction_done_filename = row.progress_file ? "progress" : "";
        if (row.progress_file)
            write_file("progress", row.progress_file);
        write_file("vbox_checkpoint.txt", "700.000000 350.500000 0 0\n");
        ASSERT_EQ(sup.restore_state(), STEP::GO_ON);
        ASSERT_EQ(sup.bring_up_machine(), STEP::GO_ON);
        StderrCapture err;
        (void)sup.wait_for_online();
        ASSERT_FALSE(rt.calls.empty());
        // The first report goes out before the online wait, so the progress has to be worked out
        // by then: 700 / 3600 = 0.194444 in the first row, the file's value in the second. Without
        // that the client would show a restarted job at 0 until its first cycle.
        EXPECT_EQ(rt.calls.front(), row.expected);
    }
}

TEST_F(LoopTest, WithoutDurationOrProgressFileProgressStaysZero) {
    ASSERT_EQ(run_cycles(3), 3);
    EXPECT_EQ(sup.s.progress, 0);
    EXPECT_EQ(rt.calls.back(), "report_app_status(0,0,0)");
}

TEST_F(LoopTest, StatusReportEvery6000SecondsOfElapsedTime) {
    vm.job_duration = 90000;
    // One second short of the interval, counted from a mark of 0, so nothing is logged. At 6000
    // the report is due and moves the mark to 6000, which is why the second of the two calls below
    // stays silent.
    sup.s.job_elapsed = 5999;
    sup.s.job_cpu_time = 12.5;
    {
        StderrCapture err;
        sup.log_status_report();
        EXPECT_EQ(err.lines(), Lines{});
    }
    sup.s.job_elapsed = 6000;
    aid.global_preferences.daily_xfer_limit_mb = 100;
    sup.s.net_bytes_sent = 10;
    sup.s.net_bytes_received = 20;
    StderrCapture err;
    sup.log_status_report();
    sup.log_status_report();  // not again until 6000 s later
    EXPECT_EQ(err.lines(), (Lines{
                               "Status Report: Job Duration: '90000.000000'",
                               "Status Report: Elapsed Time: '6000.000000'",
                               "Status Report: CPU Time: '12.500000'",
                               "Status Report: Network Bytes Sent (Total): '10.000000'",
                               "Status Report: Network Bytes Received (Total): '20.000000'",
                           }));
    EXPECT_EQ(sup.s.status_log_mark, 6000);
}

TEST_F(LoopTest, StatusReportLeavesOutWhatIsZero) {
    sup.s.job_elapsed = 6000;
    sup.s.status_log_mark = -1;
    StderrCapture err;
    sup.log_status_report();
    EXPECT_EQ(err.lines(), (Lines{"Status Report: Elapsed Time: '6000.000000'",
                                  "Status Report: CPU Time: '0.000000'"}));
}

// --- checkpoints ---

TEST_F(LoopTest, RuntimeIsAskedOnlyOnceTheIntervalHasPassed) {
    vm.minimum_checkpoint_interval = 5;
    rt.checkpoint_due = true;
    // A cycle judges the checkpoint before its own second is added, so the first five cycles see 0
    // to 4 and the sixth is the first to see 5. Until then the runtime is not even asked, although
    // it would say yes.
    ASSERT_EQ(run_cycles(5), 5);  // elapsed 0..4 during the cycles
    EXPECT_EQ(rt.count("time_to_checkpoint"), 0);
    EXPECT_EQ(rt.critical_depth, 0);
    ASSERT_EQ(run_cycles(1), 1);
    EXPECT_EQ(machine.count("take_checkpoint(5)"), 1);
    EXPECT_EQ(rt.count("checkpoint_completed"), 1);
    EXPECT_EQ(rt.critical_depth, 0);
    EXPECT_EQ(sup.s.checkpoint_mark, 5);
    // The line now ends with the snapshot that belongs to these times, named after the elapsed
    // seconds. A restart restores exactly this snapshot, so the two cannot drift apart.
    EXPECT_EQ(read_file("vbox_checkpoint.txt"), "5.000000 0.000000 0 0 kesta_5\njob wu_1_0\n");
}

TEST_F(LoopTest, AfterACheckpointTheRuntimeIsLeftOutsideCriticalSections) {
    // The client's period (1 s here) comes round long before the job's interval: the runtime
    // must not be left inside a critical section, or its dead-client check stops.
    vm.minimum_checkpoint_interval = 10;
    rt.checkpoint_due = true;
    for (int cycle = 0; cycle < 40; cycle++) {
        ASSERT_EQ(sup.run_cycle(), STEP::GO_ON);
        EXPECT_EQ(rt.critical_depth, 0) << "cycle " << cycle;
        rt.checkpoint_due = true;  // due again every second
    }
    EXPECT_EQ(machine.count("take_checkpoint"), 3);  // at elapsed 10, 20 and 30
    EXPECT_EQ(rt.count("time_to_checkpoint"), 3);
}

TEST_F(LoopTest, NoCheckpointBeforeTheClientPeriod) {
    vm.minimum_checkpoint_interval = 1;
    sup.s.job_elapsed = 50;
    ASSERT_EQ(run_cycles(3), 3);
    // The interval of 1 s has long passed at 50, so the runtime is asked in each of the three
    // cycles, and it answers that no checkpoint is due. A refusal does not move the mark; the
    // question comes again in the next cycle instead of an interval later.
    EXPECT_EQ(rt.count("time_to_checkpoint"), 3);
    EXPECT_EQ(machine.count("take_checkpoint"), 0);
}

TEST_F(LoopTest, FirstCheckpointWaitsForTheOffsetToo) {
    vm.minimum_checkpoint_interval = 10;
    sup.s.checkpoint_mark = 100;  // restored
    sup.s.job_elapsed = 100;
    sup.s.checkpoint_offset = 5;
    rt.checkpoint_due = true;
    // The first checkpoint is due at 100 + 10 + 5 = 115. Fifteen cycles see 100 to 114 and take
    // none; the sixteenth sees 115. The offset is then set to 0, so the following one is due 10 s
    // later, at 125.
    ASSERT_EQ(run_cycles(15), 15);
    EXPECT_EQ(machine.count("take_checkpoint"), 0);
    ASSERT_EQ(run_cycles(1), 1);
    EXPECT_EQ(machine.count("take_checkpoint(115)"), 1);
    EXPECT_EQ(sup.s.checkpoint_offset, 0);
    rt.checkpoint_due = true;
    ASSERT_EQ(run_cycles(10), 10);
    EXPECT_EQ(machine.count("take_checkpoint(125)"), 1);
}

TEST_F(LoopTest, CheckpointStoresTheCpuTimeOfItsMoment) {
    // Between the tenth-cycle samples the loop's CPU time is older; the state that goes with
    // the snapshot carries the time of the snapshot.
    vm.minimum_checkpoint_interval = 3;
    sup.s.cpu_time_at_start = 100;
    rt.checkpoint_due = true;
    machine.cpu_time = 2.5;
    // The fourth cycle sees elapsed 3 and is not a tenth one, so no regular reading has taken
    // place. The checkpoint reads the CPU time itself: 100 + 2.5 is stored, where the loop's older
    // value would have been lower.
    ASSERT_EQ(run_cycles(4), 4);
    EXPECT_EQ(machine.count("take_checkpoint(3)"), 1);
    EXPECT_EQ(read_file("vbox_checkpoint.txt"), "3.000000 102.500000 0 0 kesta_3\njob wu_1_0\n");
}

TEST_F(LoopTest, CheckpointWhoseStateCannotBeStoredIsNotCountedAndTriedAtTheNextInterval) {
    vm.minimum_checkpoint_interval = 10;
    const std::string stored = "90.000000 0.000000 0 0 kesta_90\njob wu_1_0\n";
    write_file("vbox_checkpoint.txt", stored);
    ASSERT_EQ(sup.restore_state(), STEP::GO_ON);
    sup.s.job_elapsed = 100;
    // A directory under the name of the temporary file cannot be opened for writing, whatever the
    // permissions of the user who runs the test. The stored state file itself stays readable and
    // unchanged.
    ASSERT_EQ(mkdir(STATE_FILE_TEMP_NAME, 0755), 0);  // the state cannot be written
    rt.checkpoint_due = true;
    {
        StderrCapture err;
        ASSERT_EQ(sup.run_cycle(), STEP::GO_ON);
        Lines lines = err.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("ERROR: Could not store the checkpoint state in "
                                 "vbox_checkpoint.txt (",
                                 0),
                  0u)
            << lines[0];
    }
    // The snapshot that the state still names is kept, before and after the new one.
    EXPECT_EQ(actions(), (Lines{"delete_stale_snapshots(kesta_90)", "take_checkpoint(100)",
                                "delete_stale_snapshots(kesta_90)"}));
    EXPECT_EQ(read_file("vbox_checkpoint.txt"), stored);
    EXPECT_EQ(sup.s.checkpoint_mark, 90);  // the client still hears of the stored one
    EXPECT_EQ(rt.critical_depth, 0);
    // Not again at once, but one interval later, when the state can be written again.
    rt.checkpoint_due = true;
    // The failed attempt at 100 counts as the start of a new interval although the checkpoint mark
    // stays at 90. These nine cycles see 101 to 109 and do not try; the tenth sees 110. Going by
    // the mark alone would take a snapshot again in the very next cycle.
    ASSERT_EQ(run_cycles(9), 9);
    EXPECT_EQ(machine.count("take_checkpoint"), 1);
    ASSERT_EQ(rmdir(STATE_FILE_TEMP_NAME), 0);
    StderrCapture err;
    ASSERT_EQ(run_cycles(1), 1);
    EXPECT_EQ(machine.count("take_checkpoint(110)"), 1);
    EXPECT_EQ(err.lines(), (Lines{"Checkpoint completed."}));
    EXPECT_EQ(sup.s.checkpoint_mark, 110);
    EXPECT_EQ(read_file("vbox_checkpoint.txt"), "110.000000 0.000000 0 0 kesta_110\njob wu_1_0\n");
    // Once the state names the new snapshot, every older one goes.
    EXPECT_EQ(machine.calls.back(), "delete_stale_snapshots()");
}

TEST_F(LoopTest, FailedSnapshotPostpones) {
    // With an interval of 0 a checkpoint is due in the first cycle, at elapsed 0. That saves the
    // tests of a failing or interrupted snapshot the cycles leading up to it.
    vm.minimum_checkpoint_interval = 0;
    rt.checkpoint_due = true;
    machine.checkpoint_result = static_cast<int>(0x80BB0001u);
    StderrCapture err;
    EXPECT_EQ(sup.run_cycle(), STEP::ENDED);
    EXPECT_EQ(err.lines(), (Lines{"ERROR: Checkpoint maintenance failed, rescheduling task for a "
                                  "later time. (-2135228415)"}));
    // A failed snapshot is followed neither by a clean-up nor by a removal: the older snapshots
    // and the machine stay for the next start, and the job is put off.
    EXPECT_EQ(actions(), (Lines{"take_checkpoint(0)", "power_off"}));
    EXPECT_EQ(rt.ended, "temporary_exit(86400,VM job unmanageable, restarting later.)");
}

TEST_F(LoopTest, QuitDuringTheSnapshotStopsTheMachineBeforeTheCheckpointCompletes) {
    vm.minimum_checkpoint_interval = 0;
    sup.s.job_elapsed = 30;
    rt.checkpoint_due = true;
    // The request arrives while the snapshot is being taken. The snapshot has succeeded, so its
    // state is still stored and the older ones are deleted; the work up to 30 s is kept. The quit
    // is then carried out before checkpoint_completed is called.
    machine.on_checkpoint = [&] { status.quit_requested = 1; };
    EXPECT_EQ(sup.run_cycle(), STEP::ENDED);
    EXPECT_EQ(actions(), (Lines{"take_checkpoint(30)", "delete_stale_snapshots()",
                                "restore_priority", "power_off"}));
    EXPECT_EQ(rt.ended, "temporary_exit(86400,null)");
    EXPECT_EQ(rt.count("checkpoint_completed"), 0);
    EXPECT_EQ(read_file("vbox_checkpoint.txt"), "30.000000 0.000000 0 0 kesta_30\njob wu_1_0\n");
}

TEST_F(LoopTest, AbortDuringTheSnapshotTearsDownBeforeTheCheckpointCompletes) {
    vm.minimum_checkpoint_interval = 0;
    rt.checkpoint_due = true;
    // The same moment with an abort. The checkpoint's own steps are still finished in order, after
    // which the machine with its snapshots is removed and the job ends with 194.
    machine.on_checkpoint = [&] { status.abort_requested = 1; };
    EXPECT_EQ(sup.run_cycle(), STEP::ENDED);
    EXPECT_EQ(actions(), (Lines{"take_checkpoint(0)", "delete_stale_snapshots()",
                                "restore_priority", "tear_down", "dump_diagnostics(logs)"}));
    EXPECT_EQ(rt.ended, "finish(194)");
    EXPECT_EQ(rt.count("checkpoint_completed"), 0);
}

// A checkpoint is the snapshot and the state that names it. A clean-up of the older snapshots
// that fails after them does not undo it: it is logged and tried again before the next snapshot.
TEST_F(LoopTest, FailedCleanUpAfterTheStateIsLoggedAndTriedAgainAtTheNextCheckpoint) {
    vm.minimum_checkpoint_interval = 2;
    rt.checkpoint_due = true;
    machine.clean_up_result = static_cast<int>(0x80BB0007u);
    ASSERT_EQ(run_cycles(2), 2);  // elapsed 0, 1
    {
        StderrCapture err;
        ASSERT_EQ(run_cycles(1), 1);
        EXPECT_EQ(err.lines(), (Lines{"Checkpoint completed.",
                                      "NOTE: Could not delete the older snapshots (-2135228409); "
                                      "this is tried again at the next checkpoint."}));
    }
    EXPECT_EQ(rt.ended, "");
    // The failed clean-up does not count against the checkpoint: the state already names kesta_2,
    // so the runtime is told that it is complete and the mark moves to 2. At worst an older
    // snapshot takes up space until the next one.
    EXPECT_EQ(rt.count("checkpoint_completed"), 1);
    EXPECT_EQ(sup.s.checkpoint_mark, 2);
    EXPECT_EQ(read_file("vbox_checkpoint.txt"), "2.000000 0.000000 0 0 kesta_2\njob wu_1_0\n");
    EXPECT_FALSE(vm.suspended);
    machine.clean_up_result = 0;
    rt.checkpoint_due = true;
    StderrCapture err;
    ASSERT_EQ(run_cycles(2), 2);
    EXPECT_EQ(err.lines(), (Lines{"Checkpoint completed."}));
    // The repeated clean-up comes before the new snapshot and names kesta_2 as the one to keep,
    // since the state file still depends on it. After the state names kesta_4 the last call needs
    // no exception and leaves just the current snapshot.
    EXPECT_EQ(actions(), (Lines{"take_checkpoint(2)", "delete_stale_snapshots()",
                                "delete_stale_snapshots(kesta_2)", "take_checkpoint(4)",
                                "delete_stale_snapshots()"}));
    EXPECT_FALSE(sup.s.snapshot_clean_up_due);
}

// A restart after a run that was stopped at any moment of a checkpoint: the state names the
// snapshot it goes with, which bring_up restores. A newer one that the stopped run took goes
// before the next snapshot, so that no two share a name.
TEST_F(LoopTest, RestartWithACheckpointCleansUpBeforeItsFirstSnapshot) {
    struct Row {
        const char* state;
        const char* snapshot;  // what the machine record names for the restore
        Lines actions;
    };
    // Elapsed starts at 2.4 with an interval of 2, so the next checkpoint is due at 4.4, in the
    // third cycle. The snapshot name carries whole seconds, kesta_4, while the state keeps
    // 4.400000. Leftovers are cleared before that snapshot, because a stopped run may already have
    // taken one called kesta_4.
    const Row rows[] = {
        {"2.400000 1.000000 0 0 kesta_2\njob wu_1_0\n",
         "kesta_2",
         {"bring_up(restore)", "delete_stale_snapshots(kesta_2)", "take_checkpoint(4)",
          "delete_stale_snapshots()"}},
        // Of the previous version: the current snapshot is the checkpoint's.
        {"2.400000 1.000000 0 0\n",
         "",
         {"bring_up(restore)", "delete_stale_snapshots()", "take_checkpoint(4)",
          "delete_stale_snapshots()"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.state);
        VBOX_MACHINE m;
        m.online = true;
        m.minimum_checkpoint_interval = 2;
        KESTA_STATUS st;
        FakeMachine fm{m};
        FakeRuntime fr;
        fr.checkpoint_due = true;
        SUPERVISOR loop{m, fm, fr, st, aid};
        write_file("vbox_checkpoint.txt", row.state);
        ASSERT_EQ(loop.restore_state(), STEP::GO_ON);
        EXPECT_EQ(m.checkpoint_snapshot, row.snapshot);
        ASSERT_EQ(loop.bring_up_machine(), STEP::GO_ON);
        StderrCapture err;
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(loop.run_cycle(), STEP::GO_ON);
        EXPECT_EQ(fm.count("take_checkpoint"), 1);
        Lines actions;
        // Filtered by hand in the same way as actions(), which looks at the fixture's fake and not
        // at the one of this row.
        for (const std::string& c : fm.calls) {
            if (c.rfind("refresh_state", 0) != 0 && c != "vm_cpu_time")
                actions.push_back(c);
        }
        EXPECT_EQ(actions, row.actions);
        EXPECT_EQ(read_file("vbox_checkpoint.txt"), "4.400000 1.000000 0 0 kesta_4\njob wu_1_0\n");
    }
}

// --- files of the job ---

// A machine that bring_up had to create has no snapshot: the times of the state file do not go
// with it.
TEST_F(LoopTest, MachineCreatedAnewCountsTheTimesFromZero) {
    write_file("vbox_checkpoint.txt", "700.000000 350.500000 5000 0 kesta_700\njob wu_1_0\n");
    ASSERT_EQ(sup.restore_state(), STEP::GO_ON);
    // Makes the fake behave as if bring_up had found no machine and built one. The restore is
    // still asked for, since the state file promised a checkpoint; that there is nothing to
    // restore becomes known only from the bring-up.
    machine.creates_machine = true;
    machine.cpu_time = 2;
    {
        StderrCapture err;
        ASSERT_EQ(sup.bring_up_machine(), STEP::GO_ON);
        EXPECT_EQ(err.lines(),
                  (Lines{"NOTE: The VM was created anew, so there is no snapshot to resume from; "
                         "elapsed and CPU time count from 0."}));
    }
    EXPECT_EQ(machine.calls, (Lines{"bring_up(restore)"}));  // bring_up itself skips the restore
    EXPECT_EQ(sup.s.job_elapsed, 0);
    EXPECT_EQ(sup.s.job_cpu_time, 0);
    EXPECT_EQ(sup.s.checkpoint_mark, 0);
    EXPECT_EQ(vm.checkpoint_snapshot, "");
    EXPECT_EQ(vm.pf_host_port, 5000);  // the machine was made with the stored port
    sup.publish_endpoints();
    EXPECT_EQ(read_file("vbox_checkpoint.txt"), "0.000000 0.000000 5000 0\njob wu_1_0\n");
    ASSERT_EQ(run_cycles(10), 10);
    // The new VM process has used 2 s, and 2 is the total. Had the start value of 350.5 been kept,
    // the job would claim 352.5 s for work that was lost with the old machine.
    EXPECT_EQ(sup.s.job_cpu_time, 2);
    // Without a checkpoint to lose nothing is said.
    machine.calls.clear();
    unlink("vbox_checkpoint.txt");
    StderrCapture err;
    // A second supervisor over the same fakes, with a loop state of its own, stands for a new
    // start of the wrapper. The fake still creates the machine, but without a state file no time
    // is lost, so the note would be pointless.
    SUPERVISOR fresh{vm, machine, rt, status, aid};
    ASSERT_EQ(fresh.restore_state(), STEP::GO_ON);
    ASSERT_EQ(fresh.bring_up_machine(), STEP::GO_ON);
    EXPECT_EQ(err.lines(), Lines{});
}

TEST_F(LoopTest, FilesThatAnotherJobLeftInTheSlotAreNotThisJobs) {
    // Taken at face value, either file would end this job without running it: the record with
    // status 0, the state with 700 s against a duration of 600. Both are checked against the job
    // line, each gets its own warning, and the start is a fresh one.
    write_file(OUTCOME_FILE_NAME, "0\noutput\njob wu_9_0\n");
    write_file("vbox_checkpoint.txt", "700.000000 350.500000 5000 0 kesta_700\njob wu_9_0\n");
    vm.job_duration = 600;  // the other job's time would end this one at once
    StderrCapture err;
    ASSERT_EQ(sup.restore_state(), STEP::GO_ON);
    EXPECT_EQ(err.lines(), (Lines{"WARNING: Ignoring vbox_job_outcome.txt: it belongs to another "
                                  "job ('wu_9_0').",
                                  "WARNING: Ignoring vbox_checkpoint.txt: it belongs to another "
                                  "job ('wu_9_0')."}));
    EXPECT_EQ(sup.s.job_elapsed, 0);
    EXPECT_EQ(vm.checkpoint_snapshot, "");
    ASSERT_EQ(sup.bring_up_machine(), STEP::GO_ON);
    EXPECT_EQ(machine.calls, (Lines{"bring_up(fresh)"}));
    EXPECT_EQ(rt.ended, "");
}

// --- trickle-ups, preferences, completion ---

TEST_F(LoopTest, TrickleUpsCarryTheElapsedTimeAtEachInterval) {
    sup.s.trickle_interval = 3600;
    sup.s.job_elapsed = 3599;
    sup.maybe_trickle_up();
    EXPECT_TRUE(rt.trickles.empty());
    StderrCapture err;
    sup.s.job_elapsed = 3600;
    sup.maybe_trickle_up();
    sup.s.job_elapsed = 7199;
    // 7199 is 3599 s after the last trickle-up and one short of the interval, so nothing is sent.
    // At 7200 the next one is due; its failure is logged with the error and the job carries on.
    sup.maybe_trickle_up();
    sup.s.job_elapsed = 7200;
    rt.trickle_result = ERR_NO_OPTION;
    sup.maybe_trickle_up();
    EXPECT_EQ(rt.trickles,
              (Lines{"<cpu_time>3600.000000</cpu_time>", "<cpu_time>7200.000000</cpu_time>"}));
    EXPECT_EQ(rt.count("send_trickle_up(cpu_time)"), 2);
    EXPECT_EQ(err.lines(),
              (Lines{"Status Report: Trickle-Up Event.", "Status Report: Trickle-Up Event.",
                     "Sending Trickle-Up Event failed (-191)."}));
}

TEST_F(LoopTest, PreferenceChangeRereadsInitDataAndAppliesTheLimits) {
    status.reread_app_info = 1;
    // The log shows whole seconds, 60, while the init data keeps the exact 60.9 that the last
    // check looks for. Of the two transfer rates the lower one, 100 KB/s, becomes the limit,
    // because the machine has a single limit for both directions.
    rt.init_data.checkpoint_period = 60.9;
    rt.init_data.global_preferences.cpu_usage_limit = 50;
    rt.init_data.global_preferences.max_bytes_sec_down = 200 * 1024;
    rt.init_data.global_preferences.max_bytes_sec_up = 100 * 1024;
    StderrCapture err;
    sup.maybe_apply_preferences();
    sup.maybe_apply_preferences();  // flag cleared: once only
    EXPECT_EQ(err.lines(),
              (Lines{"Preference change detected", "Checkpoint Interval is now 60 seconds."}));
    EXPECT_EQ(status.reread_app_info, 0);
    // The runtime first parses its file and then hands out the data; the other way round the loop
    // would receive the old values. The flag is cleared in the first call, so the second one does
    // nothing.
    EXPECT_EQ(rt.calls, (Lines{"parse_init_data_file", "get_init_data"}));
    EXPECT_EQ(machine.calls, (Lines{"set_cpu_cap(50)", "set_bandwidth_limit(100)"}));
    EXPECT_EQ(aid.checkpoint_period, 60.9);
}

TEST_F(LoopTest, CheckpointPeriodBeyondAnIntIsLoggedAsTheLargest) {
    status.reread_app_info = 1;
    // Far beyond the largest int. Converting such a double to int is undefined in C++, so the
    // value has to be limited before it is logged in whole seconds.
    rt.init_data.checkpoint_period = 1e12;
    StderrCapture err;
    sup.maybe_apply_preferences();
    EXPECT_EQ(err.lines(), (Lines{"Preference change detected",
                                  "Checkpoint Interval is now 2147483647 seconds."}));
}

TEST(PreferenceLimitsTest, CpuCapAndBandwidthFromThePreferences) {
    struct Row {
        double cpu, down, up;
        int cap, kb;
    };
    // A preference of 0 means no limit: a cap of 100, and no part in choosing the lower rate
    // (51200 up with 0 down gives 50). Fractions are cut, 99.9 to 99, but a small limit does not
    // become 0: 0.5 percent gives 1, and 500 bytes per second give 1 KB/s, as 0 would mean that
    // the bandwidth is left alone.
    const Row rows[] = {
        {0, 0, 0, 100, 0},
        {0.5, 0, 0, 1, 0},
        {50, 0, 0, 50, 0},
        {99.9, 0, 0, 99, 0},
        {100, 102400, 0, 100, 100},
        {100, 0, 51200, 100, 50},
        {100, 204800, 102400, 100, 100},
        {100, 102400, 204800, 100, 100},
        {100, 500, 0, 100, 1},
        {100, 1e300, 0, 100, 2147483647},  // beyond an int: the largest, not a wrapped value
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.cpu << " " << row.down << " " << row.up);
        APP_INIT_DATA aid;
        aid.clear();
        aid.global_preferences.cpu_usage_limit = row.cpu;
        aid.global_preferences.max_bytes_sec_down = row.down;
        aid.global_preferences.max_bytes_sec_up = row.up;
        PREFERENCE_LIMITS limits = preference_limits(aid);
        EXPECT_EQ(limits.cpu_cap, row.cap);
        EXPECT_EQ(limits.bandwidth_kb, row.kb);
        VBOX_MACHINE vm;
        FakeMachine machine(vm);
        apply_preference_limits(aid, machine);
        Lines expected = {"set_cpu_cap(" + std::to_string(row.cap) + ")"};
        // Without a limit no bandwidth call is made at all, instead of one with 0. The CPU cap is
        // set in each row, also at 100, so that an earlier, lower cap does not stay in force.
        if (row.kb)
            expected.push_back("set_bandwidth_limit(" + std::to_string(row.kb) + ")");
        EXPECT_EQ(machine.calls, expected);
    }
}

TEST_F(LoopTest, JobCompletesOnceTheDurationHasPassed) {
    vm.job_duration = 3;
    int cycles = run_cycles(10);
    EXPECT_EQ(cycles, 5);  // the fifth cycle sees elapsed 4 > 3
    EXPECT_EQ(rt.ended, "finish(0)");
    EXPECT_EQ(actions(), (Lines{"tear_down"}));
    EXPECT_FALSE(file_exists("output"));
}

TEST_F(LoopTest, CompletionWritesTheOutputFileInOskaFormat) {
    vm.job_duration = 1;
    vm.enable_oska_dataformat = true;
    // Already past the duration of 1, so the first cycle completes the job. The file is written
    // because the data format is switched on; the test above completes with the switch off and
    // finds no output file.
    sup.s.job_elapsed = 1.5;
    EXPECT_EQ(sup.run_cycle(), STEP::ENDED);
    EXPECT_EQ(read_file("output"), "Work Unit completed!\n");
}

// --- network ---

TEST_F(LoopTest, CableFollowsTheClientsNetworkSuspension) {
    vm.enable_network = true;
    status.suspend_network = 1;
    ASSERT_EQ(run_cycles(2), 2);
    status.suspend_network = 0;
    ASSERT_EQ(run_cycles(2), 2);
    // Two cycles pass in each state and the cable is switched once in each: the step acts on a
    // difference between the client's wish and the machine, not on the wish alone.
    EXPECT_EQ(actions(), (Lines{"cable(off)", "cable(on)"}));
}

TEST_F(LoopTest, CableIsLeftAloneWithoutNetwork) {
    status.suspend_network = 1;
    ASSERT_EQ(run_cycles(2), 2);
    EXPECT_EQ(actions(), Lines{});
}

TEST_F(LoopTest, NetworkCountersAreReadEvery600CyclesAndReported) {
    vm.enable_network = true;
    aid.global_preferences.daily_xfer_limit_mb = 100;
    machine.bytes_sent = 1000;
    machine.bytes_received = 2500;
    // A report that cannot be delivered leaves `net_report_pending` set, so the next cycle sends
    // the same totals again. Without that they would be lost until the counters changed, ten
    // minutes later at the earliest.
    rt.report_result = ERR_WRITE;  // the first report finds the channel full
    // 599 calls bring the countdown to the brink; the 600th, made by the cycle, reads both
    // counters and starts it again at 600.
    for (int i = 0; i < 599; i++)
        sup.poll_network_counters();
    EXPECT_EQ(machine.count("read_bytes"), 0);
    EXPECT_EQ(run_cycles(1), 1);
    EXPECT_EQ(machine.count("read_bytes_sent"), 1);
    EXPECT_EQ(machine.count("read_bytes_received"), 1);
    EXPECT_EQ(sup.s.net_poll_countdown, 600);
    EXPECT_TRUE(sup.s.net_report_pending);
    rt.report_result = 0;
    EXPECT_EQ(run_cycles(1), 1);
    EXPECT_FALSE(sup.s.net_report_pending);
    EXPECT_EQ(rt.count("report_app_status_aux(0,0,0,4242,1000,2500)"), 2);
    // Unchanged totals are not reported again.
    for (int i = 0; i < 600; i++)
        sup.poll_network_counters();
    EXPECT_EQ(machine.count("read_bytes_sent"), 2);
    EXPECT_FALSE(sup.s.net_report_pending);
}

TEST_F(LoopTest, NetworkCountersAreNotReadWhenOffLimitlessOrPaused) {
    struct Row {
        const char* name;
        bool network;
        double limit;
        bool paused;
    };
    const Row rows[] = {{"no network", false, 100, false},
                        {"no transfer limit", true, 0, false},
                        {"paused", true, 100, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        vm.enable_network = row.network;
        aid.global_preferences.daily_xfer_limit_mb = row.limit;
        vm.suspended = row.paused;
        // Twice the length of the countdown, so a reading would have come due. The countdown also
        // has to stay at 600: it does not run while the counters are not wanted, and the first
        // reading comes a full round after they are.
        for (int i = 0; i < 1200; i++)
            sup.poll_network_counters();
        EXPECT_EQ(machine.count("read_bytes"), 0);
        EXPECT_EQ(sup.s.net_poll_countdown, 600);
    }
}

TEST_F(LoopTest, FailedCounterReadKeepsTheLastTotals) {
    vm.enable_network = true;
    aid.global_preferences.daily_xfer_limit_mb = 1;
    sup.s.net_bytes_sent = 5;
    // The failed reading of the bytes sent leaves the earlier 5 in place and asks for no report.
    // Passing on a total after a failed read could tell the client of traffic that did not take
    // place, or of less than before.
    machine.bytes_result = static_cast<int>(0x80BB0002u);
    for (int i = 0; i < 600; i++)
        sup.poll_network_counters();
    EXPECT_EQ(machine.count("read_bytes_sent"), 1);
    EXPECT_EQ(sup.s.net_bytes_sent, 5);
    EXPECT_FALSE(sup.s.net_report_pending);
}

}  // namespace

namespace {

// --- a machine that cannot be stopped ---

// Every way that ends the job with its machine removed: when the machine cannot be powered off,
// the end is recorded but not reported; the job is put off, and the next start removes the
// machine and reports the recorded end.
TEST_F(LoopTest, JobWhoseMachineCannotBeStoppedIsPutOffWithItsEndRecorded) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        int status;
    } rows[] = {
        {"duration passed", [this] { vm.job_duration = 1, sup.s.job_elapsed = 2; }, 0},
        {"abort", [this] { status.abort_requested = 1; }, 194},
        {"guest powered off", [this] { vm.online = false; }, 0},
        {"crashed",
         [this] {
             vm.online = false;
             vm.crashed = true;
             vm.vm_state = "gurumeditation";
         },
         194},
        {"guest out of memory", [this] { vm.vm_log = "Guest Log: x EXIT_OUT_OF_MEMORY\n"; }, 205},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        remove(OUTCOME_FILE_NAME);
        vm.online = true;
        vm.crashed = false;
        vm.vm_state = "running";
        vm.vm_log.clear();
        vm.job_duration = 0;
        status.abort_requested = 0;
        sup.s.job_elapsed = 0;
        rt.ended.clear();
        machine.calls.clear();
        // No power-off succeeds from here on. Reporting the end now would leave a machine running
        // that no job looks after any more, so the temporary exit takes the place of the finish.
        machine.power_off_result = ERR_EXEC;
        row.arrange();
        StderrCapture err;
        EXPECT_EQ(sup.run_cycle(), STEP::ENDED);
        EXPECT_EQ(rt.ended, "temporary_exit(86400,VM environment needed to be cleaned up.)");
        JOB_OUTCOME outcome;
        // Loaded with the same job tie that a restart would use, so a record written without it,
        // or for another job, would not do.
        ASSERT_TRUE(load_job_outcome(outcome, job_tie(aid, vm)));
        EXPECT_EQ(outcome.status, row.status);
        Lines lines = err.lines();
        EXPECT_EQ(lines.back(),
                  "  The end is recorded; the next start removes the VM and reports it.");
        // The next start: the machine stops now, is removed, and the recorded end is reported.
        machine.power_off_result = 0;
        rt.ended.clear();
        EXPECT_EQ(sup.finish_ended_job(), STEP::ENDED);
        EXPECT_EQ(rt.ended, "finish(" + std::to_string(row.status) + ")");
    }
}

// A job that ran before has a checkpoint to lose: a start failure that is not known to be
// permanent puts it off with the machine kept; a fresh job's ends it as before.
TEST_F(LoopTest, RestartThatFailsKeepsTheMachineAndItsSnapshots) {
    const struct {
        const char* name;
        const char* state;  // the state file
        int result;
        const char* ended;
        int tear_downs;
    } rows[] = {
        {"restart, transient error", "40.000000 20.000000 0 0\n", static_cast<int>(0x80004005u),
         "temporary_exit(86400,VM job unmanageable, restarting later.)", 0},
        {"restart, snapshot missing", "40.000000 20.000000 0 0\n", VBOX_E_OBJECT_NOT_FOUND,
         "finish(-2135228415)", 1},
        {"fresh job", "", static_cast<int>(0x80004005u), "finish(-2147467259)", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        remove(OUTCOME_FILE_NAME);
        write_file("vbox_checkpoint.txt", row.state);
        rt.ended.clear();
        machine.calls.clear();
        machine.bring_up_result = row.result;
        StderrCapture err;
        // Decides anew whether the job ran before. The supervisor is shared by the rows, so the
        // empty file of the last row has to undo the restart that the two before it established;
        // otherwise the fresh job would be postponed as well.
        ASSERT_EQ(sup.restore_state(), STEP::GO_ON);
        EXPECT_EQ(sup.bring_up_machine(), STEP::ENDED);
        EXPECT_EQ(rt.ended, row.ended);
        EXPECT_EQ(machine.count("tear_down"), row.tear_downs);
    }
}

}  // namespace

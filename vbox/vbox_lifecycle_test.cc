// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "floppyio/floppyio.h"
#include "support/errors.h"
#include "support/fake_clock.h"
#include "vbox/vbox_machine.h"
#include "vbox/vbox_test_util.h"

namespace {

// Drives a VBOX_MACHINE through polls, power-offs, checkpoints, log copies and start-up, with
// scripted answers standing in for VBoxManage. A test sets answer rules or writes log files, calls
// the machine, then compares its flags, its stderr text and the commands that replay() lists.
// Scripts share files with the test through root_, which they see as $D, so a power-off command
// can change what the next poll reports. Where a call is expected to wait or retry, a fake clock
// is made before it and records the sleeps. Table tests call clear_rules() and clear_logs() so
// that one row does not leak into the next.
class LifecycleTest : public SlotFixture {
  protected:
    void SetUp() override {
        SlotFixture::SetUp();
        vm.machine_name = "kesta_0123456789abcdef";
        vm.vm_target = vm.machine_name;
        mkdir_p(slot_ + "/" + vm.machine_name + "/Logs");
        // The last reported state is held outside the machine object, so a fresh vm does not clear
        // it. Without this reset the "old" state in a change line could come from an earlier test
        // in the same process.
        vbox_reset_reported_state();
    }
    void TearDown() override {
        // The kill has to come first: a sleeper sits in pause() and has no end of its own, so the
        // blocking waitpid would hang without it. The wait then removes the zombie before the next
        // test runs.
        for (pid_t pid : children_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        SlotFixture::TearDown();
    }
    // The pattern spells out the full machine name, so a poll that asked about another machine
    // would not match it. To change the state within a test, call clear_rules() first, as the
    // tests below do.
    void answer_state(const std::string& state) {
        answer("-q showvminfo kesta_0123456789abcdef --machinereadable",
               "name=\"kesta_0123456789abcdef\"\nVMState=\"" + state +
                   "\"\nVMStateChangeTime=\"2026-01-01T00:00:00.000000000\"\n");
    }
    void write_machine_log(const std::string& text) {
        write_text(slot_ + "/" + vm.machine_name + "/Logs/VBox.log", text);
    }
    // A child that sleeps until the test ends.
    pid_t sleeper() {
        // The child must not return into the test framework. Should pause() come back after a
        // handled signal, _exit ends the child without running the exit handlers or flushing the
        // stdio buffers it inherited from the parent.
        pid_t pid = fork();
        if (pid == 0) {
            pause();
            _exit(0);
        }
        children_.push_back(pid);
        return pid;
    }
    VBOX_MACHINE vm;
    std::vector<pid_t> children_;
};

// What one poll must leave behind for a given VMState. The last field is no machine flag: it says
// whether the poll prints the "no longer is a running state" line, which is expected for a machine
// at rest but not for a crashed one, although online is false in both cases.
struct StateRow {
    const char* state;
    bool online, suspended, saving, restoring, crashed, offline_line;
};

TEST_F(LifecycleTest, StateTableSetsAllFiveFlags) {
    // The flags go by the exact state name, not by parts of it. "paused" sets suspended while
    // "deletingsnapshotlivepaused" counts as plainly online, and "aborted-saved" is a crash
    // although "saved" is a machine at rest.
    const StateRow rows[] = {
        {"running", true, false, false, false, false, false},
        {"paused", true, true, false, false, false, false},
        {"starting", true, false, false, false, false, false},
        {"stopping", true, false, false, false, false, false},
        {"saving", true, false, true, false, false, false},
        {"restoring", true, false, false, true, false, false},
        {"livesnapshotting", true, false, false, false, false, false},
        {"deletingsnapshotlive", true, false, false, false, false, false},
        {"deletingsnapshotlivepaused", true, false, false, false, false, false},
        {"aborted", false, false, false, false, true, false},
        {"aborted-saved", false, false, false, false, true, false},
        {"gurumeditation", false, false, false, false, true, false},
        {"poweroff", false, false, false, false, false, true},
        {"saved", false, false, false, false, false, true},
        {"teleported", false, false, false, false, false, true},
    };
    // The flags are inverted before the poll so that one which refresh_state fails to assign shows
    // up. For "running", the poll starts from online false and the other four true, and has to
    // flip all five.
    for (const StateRow& row : rows) {
        clear_rules();
        answer_state(row.state);
        // Start from the opposite of every expected flag.
        vm.online = !row.online;
        vm.suspended = !row.suspended;
        vm.saving = !row.saving;
        vm.restoring = !row.restoring;
        vm.crashed = !row.crashed;
        StderrCapture err(root_ + "/err.txt");
        vm.refresh_state(true);
        std::string log = strip_prefixes(err.text());
        EXPECT_EQ(row.online, vm.online) << row.state;
        EXPECT_EQ(row.suspended, vm.suspended) << row.state;
        EXPECT_EQ(row.saving, vm.saving) << row.state;
        EXPECT_EQ(row.restoring, vm.restoring) << row.state;
        EXPECT_EQ(row.crashed, vm.crashed) << row.state;
        std::string offline =
            std::string("P VM is no longer is a running state. It is in '") + row.state + "'.\n";
        EXPECT_EQ(row.offline_line, log.find(offline) != std::string::npos) << log;
    }
}

TEST_F(LifecycleTest, RealMachineReadableDescriptions) {
    // The order of the rows matters. A change line is printed when the state differs from the last
    // reported one, which starts as "poweroff", so the sequence running, poweroff, saved gives
    // each row a change to report. Starting with the poweroff row would leave its "new = " check
    // without a line.
    const struct {
        const char* file;
        bool online, crashed;
        const char* state;
    } rows[] = {
        {"showvminfo-mr-running-v5.0-koding.txt", true, false, "running"},
        {"showvminfo-mr-poweroff-snapshot-v5.2-ohai.txt", false, false, "poweroff"},
        {"showvminfo-mr-saved-v5.2-go-virtualbox.txt", false, false, "saved"},
    };
    for (const auto& row : rows) {
        clear_rules();
        answer("*showvminfo*",
               read_text(std::string(CORVANE_SOURCE_DIR "/vbox/testdata/") + row.file));
        vm.online = !row.online;
        vm.crashed = !row.crashed;
        StderrCapture err(root_ + "/err.txt");
        vm.refresh_state(true);
        std::string log = strip_prefixes(err.text());
        EXPECT_EQ(row.online, vm.online) << row.file;
        EXPECT_EQ(row.crashed, vm.crashed) << row.file;
        EXPECT_NE(std::string::npos, log.find(std::string("new = '") + row.state + "')")) << log;
    }
}

TEST_F(LifecycleTest, RealMachineLogs) {
    const std::string dir = CORVANE_SOURCE_DIR "/vbox/testdata/";
    write_machine_log(
        read_text(dir + "vboxlog-v4.2.2-msrlocked-guestlog-ubuntuforums-xp-physical-hd.txt"));
    // The guest lines are echoed by the poll itself, also when it is called with false, so the
    // capture has to be in place before refresh_state.
    StderrCapture err(root_ + "/err.txt");
    vm.refresh_state(false);
    EXPECT_TRUE(vm.log_shows_hwvirt_disabled());
    EXPECT_FALSE(vm.log_shows_hwvirt_unsupported());
    std::string log = strip_prefixes(err.text());
    EXPECT_EQ(0u, log.find("P Guest Log: BIOS: VirtualBox 4.2.2\n")) << log;

    // The second log belongs to another run whose time stamps start over. Without this reset, its
    // lines stamped no later than the last echoed line of the first log would be taken as already
    // shown and dropped.
    vm.last_guest_log_time = VM_LOG_TIME();
    write_machine_log(read_text(dir + "vboxlog-v7-guestlog-bios-virtualbox527.txt"));
    StderrCapture err7(root_ + "/err7.txt");
    vm.refresh_state(false);
    EXPECT_EQ(
        "P Guest Log: BIOS: Boot : bseqnr=1, bootseq=0023\n"
        "P Guest Log: BIOS: CDROM boot failure code : 0004\n"
        "P Guest Log: BIOS: Boot from CD-ROM failed\n"
        "P Guest Log: BIOS: Boot : bseqnr=2, bootseq=0002\n"
        "P Guest Log: BIOS: Booting from Hard Disk...\n",
        strip_prefixes(err7.text()));
}

TEST_F(LifecycleTest, StateChangeLinesFollowTheLastReportedState) {
    answer_state("poweroff");
    StderrCapture err(root_ + "/err.txt");
    vm.refresh_state(true);  // poweroff is where the process starts: no change line
    clear_rules();
    answer_state("running");
    // An unreported poll must not touch the remembered state. The next reported poll therefore
    // still prints 'poweroff' as the old state, and the one after it prints nothing because
    // 'running' is by then the last reported state.
    vm.refresh_state(false);  // not reported
    vm.refresh_state(true);
    vm.refresh_state(true);
    clear_rules();
    answer_state("saved");
    // One poll can print two lines: the line about a machine at rest comes first and the change
    // line second, and the expected text below relies on that order.
    vm.refresh_state(true);
    EXPECT_EQ(
        "P VM is no longer is a running state. It is in 'poweroff'.\n"
        "P VM state change detected. (old = 'poweroff', new = 'running')\n"
        "P VM is no longer is a running state. It is in 'saved'.\n"
        "P VM state change detected. (old = 'running', new = 'saved')\n",
        strip_prefixes(err.text()));
    // Polls do not fill the trace log.
    EXPECT_TRUE(replay().empty());
}

TEST_F(LifecycleTest, PollNoticesAVmProcessThatIsGone) {
    answer_state("running");
    // A live process is polled first to show that the status line stays away while the pid exists.
    // The state is "running" in both halves, so the pid is the only thing that differs.
    vm.vm_pid = sleeper();
    StderrCapture live(root_ + "/live.txt");
    vm.refresh_state(false);
    EXPECT_EQ("", live.text());
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    // The child has to be reaped before its pid counts as gone. A zombie still has an entry in the
    // process table, and a probe such as kill with signal 0 would succeed on it. Reaping here also
    // takes its exit status, so the diagnostics at the end have none to print.
    waitpid(gone, nullptr, 0);
    vm.vm_pid = gone;
    StderrCapture err(root_ + "/err.txt");
    vm.refresh_state(false);
    EXPECT_EQ("P Status Report: virtualbox/vboxheadless is no longer running.\n",
              strip_prefixes(err.text()));
    EXPECT_TRUE(vm.online);  // the state comes from VirtualBox alone
    // Without the logs and without an exit status the diagnostics print nothing.
    StderrCapture quiet(root_ + "/quiet.txt");
    vm.dump_diagnostics(false);
    EXPECT_EQ("", quiet.text());
}

TEST_F(LifecycleTest, FailedPollKeepsTheFlags) {
    // Two ways for a poll to fail: an error code, which outweighs the VMState line printed after
    // it, and a description with no VMState at all. Neither may be read as "stopped", or one bad
    // answer would make a running machine look powered off.
    const char* outputs[] = {"VBoxManage: error: x (0x80bb0001)\nVMState=\"poweroff\"\n",
                             "name=\"kesta_0123456789abcdef\"\n"};
    for (const char* output : outputs) {
        clear_rules();
        answer("*showvminfo*", output);
        vm.online = true;
        vm.suspended = true;
        vm.refresh_state(false);
        EXPECT_TRUE(vm.online && vm.suspended) << output;
    }
}

// The sequence is a deciding poll, the controlvm command, then polls with a second's sleep between
// them: stopping, sleep, stopping, sleep, poweroff. That makes two sleeps, and the fifth command
// is the first one answered with "poweroff". The list from replay() holds the controlvm command
// alone because polls are not traced.
TEST_F(LifecycleTest, PowerOffWaitsUntilOffline) {
    // Stopping for the first poll (which decides to power it off) and the next two, then off.
    answer_script("*showvminfo*",
                  "if [ $n -lt 5 ]; then echo 'VMState=\"stopping\"'; else echo "
                  "'VMState=\"poweroff\"'; fi\n");
    vm.online = true;
    FakeClock clock;
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(0, vm.power_off());
    EXPECT_EQ("P Powering off VM.\nP Successfully powered off VM.\n", strip_prefixes(err.text()));
    EXPECT_EQ((std::vector<double>{1, 1}), clock.sleeps());
    EXPECT_EQ(
        std::vector<std::string>{"VBoxManage -q controlvm \"kesta_0123456789abcdef\" poweroff"},
        replay());
}

TEST_F(LifecycleTest, PowerOffGivesUpAfterFiveMinutes) {
    answer_state("running");
    vm.online = true;
    FakeClock clock;
    double start = wall_seconds();
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(ERR_EXEC, vm.power_off());
    EXPECT_EQ("P Powering off VM.\nP VM did not power off when requested.\n",
              strip_prefixes(err.text()));
    // The wait ends once more than 300 seconds have passed, not at exactly 300. With one-second
    // sleeps, the poll after the 300th sleep is still within the bound and a 301st sleep follows.
    EXPECT_EQ(301u, clock.sleeps().size());
    EXPECT_GT(wall_seconds() - start, 300);
}

// A clock whose wall time is set forward or back once, at the first sleep (NTP correcting a clock).
class SteppingClock : public FakeClock {
  public:
    explicit SteppingClock(double step) : step_(step) {}
    // The base clock advances first, so the step falls after the first sleep, in the middle of the
    // wait rather than before it. Clearing step_ makes the jump happen once; a step of zero leaves
    // the wall clock steady.
    void sleep(double seconds) override {
        FakeClock::sleep(seconds);
        if (step_ != 0)
            step_wall(step_);
        step_ = 0;
    }

  private:
    double step_;
};

// The power-off's wait is on the monotonic clock: a step of the wall clock neither ends it at once
// (a machine that stops after a few polls is found stopped) nor stretches it (one that never
// stops is given up after five minutes of polls).
TEST_F(LifecycleTest, PowerOffWaitIsNotMovedByAStepOfTheWallClock) {
    for (double step : {400.0, -400.0}) {
        for (bool stops : {true, false}) {
            SCOPED_TRACE(std::to_string(step) + (stops ? " stops" : " never stops"));
            clear_rules();
            clear_logs();
            if (stops) {
                answer_script("*showvminfo*",
                              "if [ $n -lt 5 ]; then echo 'VMState=\"stopping\"'; else echo "
                              "'VMState=\"poweroff\"'; fi\n");
            } else {
                answer_state("running");
            }
            vm.online = true;
            SteppingClock clock(step);
            StderrCapture err(root_ + "/err.txt");
            EXPECT_EQ(stops ? 0 : ERR_EXEC, vm.power_off());
            // Measured by the wall clock, a step of +400 would put the wait at 401 seconds after
            // one sleep and end it at once, while -400 would put it at -399 and need about 700
            // sleeps to pass 300. The counts have to equal those of the tests with a steady clock,
            // 2 and 301.
            EXPECT_EQ(stops ? 2u : 301u, clock.sleeps().size());
        }
    }
}

// Under a client's request the power-off runs to the request's deadline: a machine that accepts
// the power-off but does not stop is given up at it (not after five minutes), a command that keeps
// failing is not sent again past it, and nothing is sent once the calls are given up.
TEST_F(LifecycleTest, PowerOffEndsAtTheDeadlineOfARequest) {
    // Each row isolates one limit: the deadline during the wait for a stop, the deadline during
    // the retries of a failing command, and calls that were given up before the power-off began.
    // All three end in ERR_EXEC, so the number of commands sent is what tells them apart.
    const struct {
        const char* name;
        const char* controlvm;
        double deadline;  // from now
        bool give_up;
        size_t commands;
    } rows[] = {
        {"accepted, never stops", "exit 0\n", 10, false, 1},
        // Sent at 0, 1 and 3 s; the one due at 7 s would come after the deadline.
        {"keeps failing", "echo 'error (0x80004005)'; exit 1\n", 5, false, 3},
        {"given up", "exit 0\n", 0, true, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clear_rules();
        clear_logs();
        answer_script("-q controlvm*", row.controlvm);
        answer_state("running");
        vm.online = true;
        FakeClock clock;
        HandLimits limits;
        limits.give = row.give_up;
        // The deadline is an absolute time on the monotonic clock, so the start has to be read
        // after the fake clock is in place. The row with deadline 0 leaves until at 0 and
        // exercises give alone.
        double start = monotonic_seconds();
        limits.until = row.deadline == 0 ? 0 : start + row.deadline;
        set_call_limits(&limits);
        StderrCapture err(root_ + "/err.txt");
        EXPECT_EQ(ERR_EXEC, vm.power_off());
        // set_call_limits was handed a pointer to a local of this loop body. It has to be taken
        // back before limits goes out of scope, or later calls would read a dead object, and the
        // next row's commands would run under the limits of this one.
        set_call_limits(nullptr);
        EXPECT_EQ(row.commands, replay().size());
        // The bound is relative to the row's own deadline, so the row that is given up must return
        // almost at once instead of polling for a while first.
        EXPECT_LE(monotonic_seconds(), start + row.deadline + 0.11);
        EXPECT_NE(strip_prefixes(err.text()).find("P VM did not power off when requested.\n"),
                  std::string::npos);
    }
}

// The decision is the fresh poll's, not the flags of an earlier one: a machine that an earlier
// poll saw running but that has stopped is left alone, and one that an earlier poll (before its
// start) saw at rest but that runs now is powered off.
TEST_F(LifecycleTest, PowerOffDecidesOnAFreshPoll) {
    // The flag and vm_state are set by hand to what an earlier poll would have left, while the
    // state file holds what a new poll finds. In the first two rows the two disagree, and the file
    // has to win both times. The last row checks that a machine at rest gets no command.
    const struct {
        bool online_before;
        const char* state_now;
        bool powered_off;
    } rows[] = {{true, "poweroff", false}, {false, "running", true}, {false, "poweroff", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.state_now);
        clear_rules();
        clear_logs();
        vm.online = row.online_before;
        vm.vm_state = row.online_before ? "running" : "poweroff";
        write_text(root_ + "/state", row.state_now);
        // The command writes the state file that the polls read, so a machine stops here because
        // it was told to. If power_off sent nothing to a running machine, the polls would go on
        // saying "running" and the result would not be 0.
        answer_script("-q controlvm*", "echo poweroff > \"$D/state\"\n");
        answer_script("-q showvminfo*", "echo \"VMState=\\\"$(cat \"$D/state\")\\\"\"\n");
        FakeClock clock;
        StderrCapture err(root_ + "/err.txt");
        EXPECT_EQ(0, vm.power_off());
        EXPECT_EQ(row.powered_off ? "P Powering off VM.\nP Successfully powered off VM.\n"
                                  : "P Powering off VM.\n",
                  strip_prefixes(err.text()));
        EXPECT_EQ(row.powered_off ? 1u : 0u, replay().size());
        EXPECT_FALSE(vm.holds_session());
    }
}

// A power-off command that fails, dies or hangs is no stopped machine: the machine is polled,
// and while it holds its session the command is sent again with the runner's back-off (but not
// after one that ran past its bound).
TEST_F(LifecycleTest, FailedPowerOffIsTriedAgainWhileTheMachineRuns) {
    // The sleeps show the back-off between the tries. The first row needs three commands with
    // sleeps of 1 and 2 seconds. The second uses up the retries: five sleeps from 1 to 16 seconds,
    // 31 in all, between six commands. The third returns 0 without a sleep, because the poll after
    // the failed command already finds the machine off.
    const struct {
        const char* name;
        const char* controlvm;  // the answer script of the power-off command
        int result;
        std::vector<double> sleeps;
        size_t commands;
    } rows[] = {
        {"fails twice, then stops it",
         "if [ $(grep -c controlvm \"$D/calls\") -ge 3 ]; then echo poweroff > \"$D/state\"; "
         "else echo 'error (0x80004005)'; exit 1; fi\n",
         0,
         {1, 2},
         3},
        {"keeps failing", "echo 'error (0x80004005)'; exit 1\n", ERR_EXEC, {1, 2, 4, 8, 16}, 6},
        {"fails, but the machine stopped meanwhile",
         "echo poweroff > \"$D/state\"; echo 'error: not currently running'; exit 1\n",
         0,
         {},
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clear_rules();
        clear_logs();
        write_text(root_ + "/state", "running");
        write_text(root_ + "/calls", "");
        // The script adds its line to the calls file before the row's part counts the lines, so
        // the count includes the running command. The first row's test for 3 is therefore met by
        // the third command, not the fourth.
        answer_script("-q controlvm*",
                      std::string("echo controlvm >> \"$D/calls\"\n") + row.controlvm);
        answer_script("-q showvminfo*", "echo \"VMState=\\\"$(cat \"$D/state\")\\\"\"\n");
        FakeClock clock;
        StderrCapture err(root_ + "/err.txt");
        EXPECT_EQ(row.result, vm.power_off());
        std::string log = strip_prefixes(err.text());
        EXPECT_EQ(row.sleeps, clock.sleeps());
        EXPECT_EQ(row.commands, replay().size());
        EXPECT_NE(std::string::npos,
                  log.find(row.result ? "P VM did not power off when requested.\n"
                                      : "P Successfully powered off VM.\n"))
            << log;
    }
}

TEST_F(LifecycleTest, FailingPowerOffCommandIsErrExec) {
    // The code is taken from the text in parentheses. Read as a signed 32-bit number, 0x80bb0007
    // is 2159738887 - 4294967296 = -2135228409, which is the form the error line prints. The
    // caller gets ERR_EXEC instead of that number, because the machine is still running at the
    // end.
    answer("*controlvm*", "error (0x80bb0007)\n");
    answer_state("running");
    vm.online = true;
    FakeClock clock;
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(ERR_EXEC, vm.power_off());
    std::string log = strip_prefixes(err.text());
    EXPECT_NE(std::string::npos, log.find("P Error in poweroff VM for VM: -2135228409\n")) << log;
    EXPECT_NE(std::string::npos, log.find("P VM did not power off when requested.\n")) << log;
}

TEST_F(LifecycleTest, PowerOffOfEveryMachineThatHoldsItsSession) {
    // Whether a machine holds its session is not the same as whether it is online. A guru
    // meditation counts as crashed yet still holds it, and so does a state that is unknown or
    // missing. "aborted" depends on the process: it holds the session while the process exists and
    // not after it has gone.
    const struct {
        const char* state;  // of the last poll; "" for a poll without VMState
        bool process;       // the VM process still exists
        bool powered_off;
    } rows[] = {
        {"running", false, true},
        {"paused", false, true},
        {"gurumeditation", false, true},
        {"", false, true},
        {"onlinesnapshotting", false, true},  // a state the state table does not know
        {"aborted", true, true},
        {"poweroff", false, false},
        {"aborted", false, false},
        {"saved", false, false},
        {"(not registered)", false, false},  // the poll found no such machine
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.state);
        clear_rules();
        clear_logs();
        pid_t pid = row.process ? sleeper() : 0;
        vm.vm_pid = pid;
        // The state of the row until the machine is powered off (which also ends the process).
        write_text(root_ + "/state", row.state);
        answer_script("-q controlvm*",
                      "echo poweroff > \"$D/state\"\n" +
                          (pid ? "kill " + std::to_string(pid) + "\n" : std::string()));
        // The empty state prints nothing at all, which gives a poll without a VMState line. "(not
        // registered)" is turned into an object-not-found error, and the poll has to translate
        // that back into the same text for the vm_state check to hold.
        answer_script("-q showvminfo*",
                      "s=$(cat \"$D/state\"); case \"$s\" in\n"
                      "  '') ;;\n"
                      "  '(not registered)') echo 'error: VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)';;\n"
                      "  *) echo \"VMState=\\\"$s\\\"\";;\nesac\n");
        vm.refresh_state(false);
        // A poll without VMState leaves vm_state empty instead of keeping the value of the row
        // before, and power_off treats that unknown state as a session to be ended.
        EXPECT_EQ(row.state, vm.vm_state);
        EXPECT_EQ(row.powered_off, vm.holds_session());
        FakeClock clock;
        StderrCapture err(root_ + "/err.txt");
        EXPECT_EQ(0, vm.power_off());
        EXPECT_EQ(row.powered_off ? "P Powering off VM.\nP Successfully powered off VM.\n"
                                  : "P Powering off VM.\n",
                  strip_prefixes(err.text()));
        EXPECT_EQ(row.powered_off ? 1u : 0u, replay().size());
        EXPECT_FALSE(vm.holds_session());
    }
    vm.vm_pid = 0;
}

TEST_F(LifecycleTest, PriorityReachesEveryThreadOfTheVmProcess) {
    // A VM process whose virtual CPUs run in two threads beside its main thread.
    pid_t pid = fork();
    if (pid == 0) {
        // Linux keeps the nice value per thread, so setting it on the process id alone would
        // change just the main thread. The two idle threads stand for the virtual CPUs that must
        // not be missed.
        auto idle = [](void*) -> void* {
            for (;;)
                pause();
        };
        pthread_t t;
        for (int i = 0; i < 2; ++i)
            pthread_create(&t, nullptr, idle, nullptr);
        for (;;)
            pause();
    }
    children_.push_back(pid);
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    // Reads the nice value of each thread by listing the task directory, whose entries are thread
    // ids; PRIO_PROCESS accepts such an id on Linux. Names that start with a dot are skipped, as
    // "." and ".." are not threads.
    auto nice_values = [&] {
        std::vector<int> values;
        if (DIR* dir = opendir(task.c_str())) {
            while (dirent* e = readdir(dir)) {
                if (e->d_name[0] != '.')
                    values.push_back(getpriority(PRIO_PROCESS, static_cast<id_t>(atoi(e->d_name))));
            }
            closedir(dir);
        }
        return values;
    };
    // Until its threads are all there (a sanitizer may start one more of its own a little later).
    for (size_t count = 0, same = 0; count < 3 || same < 20; usleep(5000)) {
        size_t now = nice_values().size();
        same = now == count ? same + 1 : 0;
        count = now;
    }
    vm.vm_pid = pid;
    StderrCapture err(root_ + "/err.txt");
    vm.lower_priority();
    // (A sanitizer may run a thread of its own in the process: every thread counts.)
    std::vector<int> lowered = nice_values();
    EXPECT_GE(lowered.size(), 3u);
    EXPECT_EQ(std::count(lowered.begin(), lowered.end(), 10),
              static_cast<std::ptrdiff_t>(lowered.size()))
        << ::testing::PrintToString(lowered);
    // Going from 10 back to 0 raises the priority. Linux allows that with CAP_SYS_NICE or a
    // sufficient RLIMIT_NICE, so without such a right this half of the test cannot pass.
    vm.restore_priority();
    std::vector<int> restored = nice_values();
    EXPECT_EQ(std::count(restored.begin(), restored.end(), 0),
              static_cast<std::ptrdiff_t>(restored.size()))
        << ::testing::PrintToString(restored);
    EXPECT_EQ("P Lowering VM Process priority.\nP Restoring VM Process priority.\n",
              strip_prefixes(err.text()));
}

TEST_F(LifecycleTest, PauseRestoresAndResumeLowersThePriorityFirst) {
    vm.vm_pid = sleeper();
    StderrCapture err(root_ + "/err.txt");
    // Nice 10 is expected while the machine runs and 0 while it is paused. Both calls have to go
    // through the priority change before the VBoxManage command, and the order of the log lines
    // further down shows this for the failing resume.
    EXPECT_EQ(0, vm.resume_machine());
    EXPECT_EQ(10, getpriority(PRIO_PROCESS, vm.vm_pid));
    EXPECT_FALSE(vm.suspended);
    EXPECT_EQ(0, vm.pause_machine());
    EXPECT_EQ(0, getpriority(PRIO_PROCESS, vm.vm_pid));
    EXPECT_TRUE(vm.suspended);
    // A failing resume lowers the priority all the same and leaves the machine paused.
    answer("*resume*", "locked (0x80bb0007)\n");
    // The failing resume is tried six times with growing sleeps between the tries; the fake clock
    // keeps them from taking real time.
    FakeClock clock;
    EXPECT_TRUE(VBOX_MACHINE::is_session_locked_error(vm.resume_machine()));
    EXPECT_EQ(10, getpriority(PRIO_PROCESS, vm.vm_pid));
    EXPECT_TRUE(vm.suspended);
    std::string log = strip_prefixes(err.text());
    EXPECT_EQ(0u, log.find("P Lowering VM Process priority.\nP Restoring VM Process priority.\n"
                           "P Lowering VM Process priority.\nP Error in resume VM for VM: "))
        << log;
    std::vector<std::string> lines = replay();
    // Eight commands: one resume that worked, one pause, and six tries of the resume that stays
    // locked.
    ASSERT_EQ(8u, lines.size());
    EXPECT_EQ("VBoxManage -q controlvm \"kesta_0123456789abcdef\" resume", lines[0]);
    EXPECT_EQ("VBoxManage -q controlvm \"kesta_0123456789abcdef\" pause", lines[1]);
}

TEST_F(LifecycleTest, PriorityCallsDoNothingWithoutAProcess) {
    StderrCapture err(root_ + "/err.txt");
    vm.lower_priority();
    vm.restore_priority();
    EXPECT_EQ("", err.text());
}

TEST_F(LifecycleTest, CheckpointTakesTheSnapshotAndResumesLeavingTheOlderOnes) {
    // The older snapshots go only once the wrapper has stored the state that names the new one.
    answer_state("running");
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(0, vm.take_checkpoint(3599.9));
    const std::string t = "\"kesta_0123456789abcdef\"";
    // The comparison is of the whole list, so a listing or a deletion of snapshots would fail it
    // as surely as a wrong order. The pause must come before the snapshot and the resume after it.
    EXPECT_EQ((std::vector<std::string>{
                  "VBoxManage -q controlvm " + t + " pause",
                  "VBoxManage -q snapshot " + t + " take kesta_3599",
                  "VBoxManage -q controlvm " + t + " resume",
              }),
              replay());
    EXPECT_EQ("P Creating new snapshot for VM.\n", strip_prefixes(err.text()));
    EXPECT_FALSE(vm.suspended);
}

TEST_F(LifecycleTest, CleanUpKeepsTheCurrentSnapshotAndTheOneNamed) {
    // The listing is nested, parents above children, and the asterisk marks the current snapshot.
    // Deletion runs from the bottom of the list upwards, so a child goes before its parent.
    answer("*snapshot*list*",
           "   Name: kesta_1200 (UUID: aaaa-1)\n"
           "      Name: kesta_2400 (UUID: bbbb-2)\n"
           "         Name: kesta_3000 (UUID: dddd-4)\n"
           "         Name: kesta_3599 (UUID: cccc-3) *\n");
    const std::string t = "VBoxManage -q snapshot \"kesta_0123456789abcdef\" ";
    struct Row {
        const char* keep;
        std::vector<std::string> deleted;
    };
    // Without a name, all but the current snapshot go. Naming kesta_2400 spares bbbb-2 as well.
    // Naming the current one changes nothing, because it was going to be kept anyway.
    const Row rows[] = {
        {"", {"dddd-4", "bbbb-2", "aaaa-1"}},
        {"kesta_2400", {"dddd-4", "aaaa-1"}},
        {"kesta_3599", {"dddd-4", "bbbb-2", "aaaa-1"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.keep);
        clear_logs();
        StderrCapture err(root_ + "/err.txt");
        EXPECT_EQ(0, vm.delete_stale_snapshots(false, row.keep));
        std::vector<std::string> expected{t + "list"};
        for (const std::string& uuid : row.deleted) {
            std::string deletion = t + "delete \"";
            deletion += uuid;
            deletion += "\"";
            expected.push_back(deletion);
        }
        EXPECT_EQ(expected, replay());
        err.text();
    }
}

TEST_F(LifecycleTest, FailedSnapshotLeavesTheMachinePaused) {
    answer("*snapshot*take*", "error (0x80004005)\n");
    FakeClock clock;
    StderrCapture err(root_ + "/err.txt");
    // The code comes back as the signed value of its 32 bits, hence the cast. take_checkpoint
    // stops at the failed step and sends no resume, so the caller finds the machine suspended and
    // has to decide what to do with it.
    EXPECT_EQ(static_cast<int>(0x80004005u), vm.take_checkpoint(10));
    err.text();
    EXPECT_TRUE(vm.suspended);
    EXPECT_EQ(2u + 5u, calls().size());  // pause, then six tries of the snapshot
}

TEST_F(LifecycleTest, SnapshotCleanUpVariants) {
    const std::string t = "\"kesta_0123456789abcdef\"";
    answer("*snapshot*list*", "   Name: A (UUID: uuid-a)\n      Name: B (UUID: uuid-b) *\n");
    // The flag chooses whether the current snapshot goes too. With false, uuid-b survives because
    // of its asterisk; with true both go, still from the bottom up, so the current one is deleted
    // first.
    EXPECT_EQ(0, vm.delete_stale_snapshots(false));
    EXPECT_EQ("VBoxManage -q snapshot " + t + " delete \"uuid-a\"", replay().back());
    clear_logs();
    EXPECT_EQ(0, vm.delete_stale_snapshots(true));
    EXPECT_EQ((std::vector<std::string>{"VBoxManage -q snapshot " + t + " list",
                                        "VBoxManage -q snapshot " + t + " delete \"uuid-b\"",
                                        "VBoxManage -q snapshot " + t + " delete \"uuid-a\""}),
              replay());
    clear_logs();
    clear_rules();
    answer("*snapshot*list*",
           read_text(CORVANE_SOURCE_DIR "/vbox/testdata/"
                                        "snapshot-list-empty-v4.3-vagrant-vbox-snapshot24.txt") +
               "\n");
    EXPECT_EQ(0, vm.delete_stale_snapshots(false));
    // For a machine without snapshots the single command is the listing itself; the text that says
    // there are none must not be taken for an entry.
    EXPECT_EQ(1u, replay().size());
    // A failing delete ends the clean-up with its result.
    clear_rules();
    answer("*delete*", "error (0x80004005)\n");
    answer("*snapshot*list*", "Name: A (UUID: uuid-a)\nName: B (UUID: uuid-b)\n");
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(static_cast<int>(0x80004005u), vm.delete_stale_snapshots(true));
    EXPECT_EQ("P Deleting stale snapshot.\n", strip_prefixes(err.text()));  // no error report
}

TEST_F(LifecycleTest, SnapshotNameIsTheWholeElapsedSeconds) {
    // The fraction is cut off, not rounded: 3599.9 gives 3599. Negative values and NaN become 0,
    // and a value beyond the 64-bit range is held at its maximum, 9223372036854775807. Converting
    // NaN or 1e300 straight to an integer is undefined in C++, so these cases need handling before
    // the conversion.
    const struct {
        double elapsed;
        const char* name;
    } rows[] = {
        {3599.9, "kesta_3599"},
        {0.5, "kesta_0"},
        {-0.5, "kesta_0"},
        {std::nan(""), "kesta_0"},
        {1e300, "kesta_9223372036854775807"},
    };
    answer("*snapshot*list*", "This machine does not have any snapshots\n");
    StderrCapture err(root_ + "/err.txt");
    for (const auto& row : rows) {
        clear_logs();
        EXPECT_EQ(0, vm.take_checkpoint(row.elapsed));
        // Entry 0 is the pause, so the take command is entry 1.
        EXPECT_EQ(std::string("VBoxManage -q snapshot \"kesta_0123456789abcdef\" take ") + row.name,
                  replay().at(1))
            << row.elapsed;
    }
}

TEST_F(LifecycleTest, SnapshotListWithDescriptionsDeletesAllButTheCurrentOne) {
    // A real listing: three nested snapshots, each with a description on its own lines.
    std::string listing = read_text(
        CORVANE_SOURCE_DIR
        "/vbox/testdata/showvminfo-human-poweroff-snapshots-v6.1-ubuntuforums-search-db.txt");
    // The file is a full description of the machine. Cutting it at the first snapshot leaves the
    // part that looks like the output of a snapshot listing; the descriptions in between must not
    // be mistaken for snapshots.
    listing = listing.substr(listing.find("   Name: Snapshot 1"));
    answer("*snapshot*list*", listing);
    EXPECT_EQ(0, vm.delete_stale_snapshots(false));
    const std::string t = "VBoxManage -q snapshot \"kesta_0123456789abcdef\" delete ";
    EXPECT_EQ((std::vector<std::string>{"VBoxManage -q snapshot \"kesta_0123456789abcdef\" list",
                                        t + "\"d4c5a498-a1ad-4283-867a-3a09066b1174\"",
                                        t + "\"a1310cac-adab-44e2-b7fe-af7d1a6d8bf6\""}),
              replay());
}

TEST_F(LifecycleTest, ProcessIdMustBeAValidId) {
    // The first matching line decides, and the number ends at the first character that is not a
    // digit, so a carriage return or trailing words do no harm. Zero and negative values are
    // refused: kill() would read 0 as the caller's process group and -1 as all processes it may
    // signal. 99999999999 does not fit a 32-bit pid.
    const struct {
        const char* log;
        int result;
        int pid;
    } rows[] = {
        {"00:00:00.1 Process ID: 3316\n", 0, 3316},
        {"Process ID: 12\r\nProcess ID: 13\n", 0, 12},
        {"Process ID: 77 (the VM)\n", 0, 77},
        {"Process ID: -1\n", ERR_NOT_FOUND, 0},
        {"Process ID: 0\n", ERR_NOT_FOUND, 0},
        {"Process ID: 99999999999\n", ERR_NOT_FOUND, 0},
        {"Process ID: unknown\n", ERR_NOT_FOUND, 0},
        {"Process ID: \n", ERR_NOT_FOUND, 0},
        {"no id here\n", ERR_NOT_FOUND, 0},
    };
    for (const auto& row : rows) {
        write_machine_log(row.log);
        // The pid is cleared for each row so that a failed search shows as 0 and not as the result
        // of the row before.
        vm.vm_pid = 0;
        EXPECT_EQ(row.result, vm.find_vm_pid()) << row.log;
        EXPECT_EQ(row.pid, vm.vm_pid) << row.log;
    }
}

TEST_F(LifecycleTest, RestoreCheckpoint) {
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(0, vm.restore_checkpoint());
    EXPECT_EQ("P Restore from previously saved snapshot.\nP Restore completed.\n",
              strip_prefixes(err.text()));
    // No snapshot name is set here, so restore_checkpoint takes the current one.
    EXPECT_EQ("VBoxManage -q snapshot \"kesta_0123456789abcdef\" restorecurrent", replay().back());
}

// The state file names its snapshot: that one is restored, also when a run that was stopped
// before it stored its state left a newer one.
TEST_F(LifecycleTest, RestoreTheSnapshotTheStateNames) {
    const std::string t = "VBoxManage -q snapshot \"kesta_0123456789abcdef\" ";
    struct Row {
        const char* name;
        const char* list;  // null: the listing fails
        std::vector<std::string> commands;
        const char* messages;
    };
    // If the named snapshot is the current one, restorecurrent is enough. If another is current,
    // the named one is restored by name and a note says so. If the listing fails, it is unknown
    // which is current, so the restore goes by name and prints no note.
    const Row rows[] = {
        {"the current one",
         "   Name: kesta_600 (UUID: u1)\n      Name: kesta_1200 (UUID: u2) *\n",
         {t + "list", t + "restorecurrent"},
         "P Restore from previously saved snapshot.\nP Restore completed.\n"},
        {"an older one",
         "   Name: kesta_1200 (UUID: u2)\n      Name: kesta_1800 (UUID: u3) *\n",
         {t + "list", t + "restore \"kesta_1200\""},
         "P Restore from previously saved snapshot.\nP NOTE: The checkpoint state names snapshot "
         "'kesta_1200', not the current one ('kesta_1800'); restoring 'kesta_1200'.\nP Restore "
         "completed.\n"},
        {"listing fails",
         nullptr,
         {t + "list", t + "restore \"kesta_1200\""},
         "P Restore from previously saved snapshot.\nP Restore completed.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        clear_rules();
        clear_logs();
        if (row.list != nullptr) {
            answer("*snapshot*list*", row.list);
        } else {
            answer("*snapshot*list*", "error (0x80BB0001)\n");
        }
        vm.checkpoint_snapshot = "kesta_1200";
        StderrCapture err(root_ + "/err.txt");
        EXPECT_EQ(0, vm.restore_checkpoint());
        EXPECT_EQ(row.messages, strip_prefixes(err.text()));
        EXPECT_EQ(row.commands, replay());
    }
}

TEST_F(LifecycleTest, LogTailStartsAtALine) {
    std::string text;
    for (int i = 0; text.size() < 10000; ++i)
        text += "line " + std::to_string(i) + " of the log\n";
    // The text is cut to exactly 10000 bytes so that the start of the tail is known. The last 8192
    // bytes begin at offset 1808, and whatever remains of the line cut there is dropped, so the
    // result starts just after the next newline.
    text.resize(10000);
    write_machine_log(text);
    std::string out = "old";
    ASSERT_EQ(0, vm.read_machine_log(out, false));
    EXPECT_EQ(text, out);
    ASSERT_EQ(0, vm.read_machine_log(out, true));
    std::string last = text.substr(10000 - 8192);
    EXPECT_EQ(last.substr(last.find('\n') + 1), out);
    EXPECT_EQ(text, read_text(slot_ + "/VBox.log"));  // the copy in the slot
    // Short logs are read whole.
    write_machine_log("a\nb");
    ASSERT_EQ(0, vm.read_machine_log(out, true));
    EXPECT_EQ("a\nb", out);
}

TEST_F(LifecycleTest, LogAfterAPowerLossKeepsWhatFollowsItsNulBytes) {
    // The length is given explicitly because a C string would end at the first NUL. The 3000 NUL
    // bytes are dropped and the text after them is kept; code that stopped at the first NUL would
    // lose the error line.
    std::string text = "00:00:01.000000 before\n" + std::string(3000, '\0') +
                       "00:00:02.000000 VERR_VMX_MSR_LOCKED_OR_DISABLED\n";
    write_machine_log(text);
    std::string out;
    ASSERT_EQ(0, vm.read_machine_log(out, true));
    EXPECT_EQ("00:00:01.000000 before\n00:00:02.000000 VERR_VMX_MSR_LOCKED_OR_DISABLED\n", out);
}

TEST_F(LifecycleTest, UnreadableCopyLeavesTheTextAsItWas) {
    write_machine_log("00:00:01.000000 fresh\n");
    // The copy in the slot cannot be made or read: a link into a missing directory.
    ASSERT_EQ(0, symlink((root_ + "/missing/VBox.log").c_str(), (slot_ + "/VBox.log").c_str()));
    std::string kept;
    // The text ends up a little over 8100 bytes, just below the 8192-byte tail. Three polls in a
    // row have to leave it exactly alike, so a failed read may neither append to it, nor trim it,
    // nor clear it. The call still returns 0 here, unlike for a log that does not exist.
    for (int i = 0; kept.size() < 8100; ++i)
        kept += "line " + std::to_string(i) + "\n";
    std::string out = kept;
    for (int poll = 0; poll < 3; ++poll)
        EXPECT_EQ(0, vm.read_machine_log(out, true));
    EXPECT_EQ(kept, out);
}

TEST_F(LifecycleTest, LogCopyIsWrittenInPlaceWithTheSourcesMode) {
    std::string source = slot_ + "/" + vm.machine_name + "/Logs/VBox.log";
    std::string copy = slot_ + "/VBox.log";
    write_text(copy, std::string(5000, 'x'));
    ASSERT_EQ(0, chmod(copy.c_str(), 0600));
    // The hard link keeps naming the original inode. If the copy were replaced by a new file, the
    // link would go on showing the 5000 x's instead of the fresh text. It also shows that the
    // longer old content is cut off.
    ASSERT_EQ(0, link(copy.c_str(), (root_ + "/seen").c_str()));  // sees the copy's inode
    // The two modes differ from each other and from the copy's initial 0600. In the second pass
    // the log's text is the same as before and just its mode has changed, so the mode has to be
    // carried over even when there is nothing new to write.
    for (mode_t mode : {0640, 0604}) {
        write_machine_log("00:00:01.000000 short\n");
        ASSERT_EQ(0, chmod(source.c_str(), mode));
        std::string out;
        ASSERT_EQ(0, vm.read_machine_log(out, true));
        EXPECT_EQ("00:00:01.000000 short\n", out);
        EXPECT_EQ("00:00:01.000000 short\n", read_text(root_ + "/seen"));
        struct stat st;
        ASSERT_EQ(0, stat(copy.c_str(), &st));
        EXPECT_EQ(mode, st.st_mode & 07777);
        EXPECT_EQ(getuid(), st.st_uid);
    }
}

// The copy is brought up to date by writing only what is new while the log only grows; every
// other change of the log or of the copy still leaves the copy equal to the log.
TEST_F(LifecycleTest, LogCopyFollowsEveryChangeOfTheLogAndOfTheCopy) {
    std::string source = slot_ + "/" + vm.machine_name + "/Logs/VBox.log";
    std::string copy = slot_ + "/VBox.log";
    std::string text;
    auto line = [](int i) { return "00:00:0" + std::to_string(i % 10) + ".000000 line\n"; };
    // The temporary stream is closed at the end of its statement, which puts the bytes in the file
    // before the next read. The variable text is kept in step with the log and serves as the
    // expected content.
    auto append = [&](const std::string& more) {
        std::ofstream(source, std::ios::binary | std::ios::app) << more;
        text += more;
    };
    struct Step {
        const char* name;
        std::function<void()> change;
    };
    // The steps build on each other and have to run in this order: each changes the log or the
    // copy that the previous one left, and the machine object carries over whatever it remembers
    // from earlier copies.
    const Step steps[] = {
        {"first copy", [&] { append(line(0)); }},
        {"grown by a line", [&] { append(line(1)); }},
        {"unchanged", [] {}},
        {"grown by more than a read", [&] { append(std::string(200000, 'g') + "\n"); }},
        {"rewritten in place, same length",
         [&] {
             // Nine characters are replaced by nine, up to but not including the final newline.
             // The length stays the same, so comparing sizes would not notice the change.
             text.replace(text.size() - 10, 9, "REWRITTEN");
             write_text(source, text);
         }},
        {"rewritten in place, longer, end changed",
         [&] {
             // The new text is 37 bytes longer than the old: 5 fewer, plus two lines of 21. By
             // size alone it looks like an append, but the bytes before the old end have changed
             // too, so writing just the last 37 would leave a mixed copy.
             text = std::string(text.size() - 5, 'r') + line(2) + line(3);
             write_text(source, text);
         }},
        {"cut shorter",
         [&] {
             text = line(4);
             write_text(source, text);
         }},
        {"replaced by a new file (rotated)",
         [&] {
             // The new file holds 63 bytes where the old one held 21, so it too could pass for
             // growth. It is a different file, because the old one still exists under its new
             // name.
             ASSERT_EQ(0, rename(source.c_str(), (source + ".1").c_str()));
             text = line(5) + line(6) + line(7);
             write_text(source, text);
         }},
        {"copy cut by somebody else",
         [&] {
             // The log grows in the same step in which the copy shrinks to 3 bytes. Adding just
             // the new line to the copy would leave a gap or lose the beginning, so the copy's own
             // size has to be looked at as well.
             append(line(8));
             ASSERT_EQ(0, truncate(copy.c_str(), 3));
         }},
        {"copy grown by somebody else",
         [&] { std::ofstream(copy, std::ios::binary | std::ios::app) << "planted\n"; }},
        {"copy removed", [&] { ASSERT_EQ(0, unlink(copy.c_str())); }},
        {"grown after all that", [&] { append(line(9)); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        std::string out;
        ASSERT_EQ(0, vm.read_machine_log(out, false));
        EXPECT_EQ(text, out);
        EXPECT_EQ(text, read_text(copy));
    }
}

TEST_F(LifecycleTest, LogCopyNeverFollowsWhatIsPlantedInTheSlot) {
    write_machine_log("00:00:01.000000 fresh\n");
    std::string copy = slot_ + "/VBox.log";
    std::string victim = root_ + "/victim.txt";
    struct Planted {
        const char* name;
        std::function<void()> plant;
    };
    // A link would let the copy overwrite a file outside the slot. A FIFO has no content of its
    // own, and a plain blocking open of it would wait for the other end and hang the test.
    const Planted rows[] = {
        {"link to a file elsewhere",
         [&] {
             write_text(victim, "precious\n");
             ASSERT_EQ(0, chmod(victim.c_str(), 0600));
             ASSERT_EQ(0, symlink(victim.c_str(), copy.c_str()));
         }},
        {"FIFO", [&] { ASSERT_EQ(0, mkfifo(copy.c_str(), 0600)); }},
    };
    for (const Planted& row : rows) {
        SCOPED_TRACE(row.name);
        // Removes what the previous row planted. On a link, unlink takes away the link and not the
        // file it points to, so the victim is still there for the checks after the loop.
        unlink(copy.c_str());
        row.plant();
        std::string out = "kept";
        EXPECT_EQ(0, vm.read_machine_log(out, true));
        EXPECT_EQ(0, vm.read_machine_log(out, false));
        EXPECT_EQ("kept", out);
    }
    EXPECT_EQ("precious\n", read_text(victim));
    struct stat st;
    ASSERT_EQ(0, stat(victim.c_str(), &st));
    // Contents and mode are both checked, since the copy normally takes over the log's mode and a
    // chmod through the link would change the victim even if nothing was written to it.
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(LifecycleTest, MissingLogsLeaveTheTextUnchanged) {
    std::string out = "kept";
    vm.vbox_user_home = root_ + "/nohome";
    // A missing source gives ERR_NOT_FOUND, whereas a copy that cannot be made gives 0, as the
    // tests above show. The text is left alone in both cases.
    EXPECT_EQ(ERR_NOT_FOUND, vm.read_service_log(out, true));
    EXPECT_EQ(ERR_NOT_FOUND, vm.read_machine_log(out, true));
    EXPECT_EQ(ERR_NOT_FOUND, vm.read_trace_log(out, false));
    EXPECT_EQ("kept", out);
    vm.vbox_user_home = root_;
    write_text(root_ + "/VBoxSVC.log", "service\n");
    EXPECT_EQ(0, vm.read_service_log(out, true));
    EXPECT_EQ("service\n", out);
    EXPECT_EQ("service\n", read_text(slot_ + "/VBoxSVC.log"));
}

TEST_F(LifecycleTest, SlotKeepsOnlyThisRunsBoundedPartOfTheServiceLog) {
    const std::string log = root_ + "/VBoxSVC.log";
    const std::string copy = slot_ + "/VBoxSVC.log";
    // Adds to the existing file so that its inode stays the same, as a running service would.
    // Rewriting it as a new file would be a different case, which has its own row below.
    auto append = [&](const std::string& text) {
        std::string all = read_text(log) + text;
        FILE* f = fopen(log.c_str(), "a");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
        EXPECT_EQ(read_text(log), all);
    };
    struct Row {
        const char* name;
        const char* before;  // in the log when the run began (nullptr: no log yet)
        std::function<void()> after;
        std::string kept;
    };
    // The bounded row writes 80013 bytes. The last 65536 begin at offset 14477, inside the line of
    // y's, so the copy starts at the next line, "last", and keeps 40006 bytes. In the row started
    // afresh, the noted offset of 27 lies beyond the 4 bytes of the new file, so the new file is
    // taken from its beginning.
    const Row rows[] = {
        {"only what came after", "other job's line\n", [&] { append("this run's line\n"); },
         "this run's line\n"},
        {"nothing yet", "other job's line\n", [] {}, ""},
        {"started afresh (a new file)", "an old service's long line\n",
         [&] {
             unlink(log.c_str());
             write_text(log, "new\n");
         },
         "new\n"},
        // At most 64 KiB, from the start of a line.
        {"bounded", "",
         [&] {
             append("first\n" + std::string(40000, 'y') + "\nlast\n" + std::string(40000, 'z') +
                    "\n");
         },
         "last\n" + std::string(40000, 'z') + "\n"},
        {"no log at the start", nullptr, [&] { write_text(log, "all of it\n"); }, "all of it\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        unlink(log.c_str());
        unlink(copy.c_str());
        if (row.before != nullptr)
            write_text(log, row.before);
        // As detect_virtualbox notes it at the run's start.
        vm.vbox_user_home = root_;
        struct stat st;
        bool there = stat(log.c_str(), &st) == 0;
        // Size, device and inode together mark where this run's part begins: the offset has a
        // meaning only within the same file. All three are zero when there was no log, which makes
        // everything written later part of this run.
        vm.service_log_start = there ? st.st_size : 0;
        vm.service_log_dev = there ? st.st_dev : 0;
        vm.service_log_ino = there ? st.st_ino : 0;
        row.after();
        std::string out = "before";
        EXPECT_EQ(0, vm.read_service_log(out, false));
        EXPECT_EQ(row.kept, read_text(copy));
        // In the row with nothing new, the text becomes empty rather than staying "before": an
        // existing log with no lines of this run is a successful read, not a missing log.
        EXPECT_EQ(row.kept, out);
    }
}

TEST_F(LifecycleTest, GuestLogLinesAreEchoedOnce) {
    answer_state("running");
    std::string header = read_text(CORVANE_SOURCE_DIR
                                   "/vbox/testdata/vboxlog-v4.2.2-header-ubuntuforums-xp-"
                                   "physical-hd.txt");
    // Two of these lines may be echoed. The PIT line is not from the guest, the one at 5 s is
    // older than the one at 7.819182 s before it, one has no time stamp, and the last has no
    // newline yet. The carriage return is stripped from the second echoed line.
    write_machine_log(header +
                      "00:00:02.359346 Guest Log: BIOS: VirtualBox 4.2.2\n"
                      "00:00:02.359823 PIT: mode=2\n"
                      "00:00:07.819182 VMMDev: Guest Log: BIOS: Boot : bseqnr=1\r\n"
                      "00:00:05.000000 Guest Log: older than the last one\n"
                      "Guest Log: no time stamp\n"
                      "00:00:08.000000 Guest Log: not yet complete");
    StderrCapture err(root_ + "/err.txt");
    vm.refresh_state(false);
    // The second poll reads the same log again and must add nothing, because the newest echoed
    // time, 7.819182 s, is remembered in the machine.
    vm.refresh_state(false);
    EXPECT_EQ("P Guest Log: BIOS: VirtualBox 4.2.2\nP Guest Log: BIOS: Boot : bseqnr=1\n",
              strip_prefixes(err.text()));
    EXPECT_EQ(7, vm.last_guest_log_time.seconds);
    EXPECT_EQ(819182, vm.last_guest_log_time.fraction);
}

TEST_F(LifecycleTest, StartFindsTheProcessIdInTheLog) {
    write_machine_log(read_text(CORVANE_SOURCE_DIR
                                "/vbox/testdata/vboxlog-v4.2.2-header-ubuntuforums-xp-"
                                "physical-hd.txt"));
    FakeClock clock;
    StderrCapture err(root_ + "/err.txt");
    // The process id comes from the machine log, not from the output of startvm. One second is
    // slept even though the log is already there.
    EXPECT_EQ(0, vm.start_machine());
    EXPECT_EQ(3316, vm.vm_pid);
    EXPECT_EQ("P Starting VM.\nP Successfully started VM. (PID = '3316')\n",
              strip_prefixes(err.text()));
    EXPECT_EQ("VBoxManage -q startvm \"kesta_0123456789abcdef\" --type headless", replay().back());
    EXPECT_EQ(std::vector<double>{1}, clock.sleeps());
}

TEST_F(LifecycleTest, StartTimesOutWithoutAProcessId) {
    vm.headless = false;
    // The line is present but its number is not, as in a log that is still being written. The
    // start must keep looking instead of taking 0 as a pid, and it gives up after 46 sleeps.
    write_machine_log("00:00:01.000000 Process ID: \n");
    FakeClock clock;
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(ERR_TIMEOUT, vm.start_machine());
    EXPECT_EQ("P Starting VM.\nP VM failed to start.\n", strip_prefixes(err.text()));
    EXPECT_EQ(46u, clock.sleeps().size());
    EXPECT_EQ("VBoxManage -q startvm \"kesta_0123456789abcdef\"", replay().back());
    EXPECT_EQ(0, vm.vm_pid);
}

TEST_F(LifecycleTest, FailedStartReportsTheRealResult) {
    // The output carries two codes in parentheses. The 0x1 is merely the exit code, and the later
    // 0x80004005 is the one to return; as a signed number it is -2147467259. There is no fake
    // clock here because a failed start is not tried again and nothing sleeps.
    answer("*startvm*",
           "VBoxManage: error: The VM session was aborted\nVBoxManage: error: exit code 1 (0x1)\n"
           "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
           "SessionMachine\n");
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(static_cast<int>(0x80004005u), vm.start_machine());
    std::string log = strip_prefixes(err.text());
    EXPECT_NE(std::string::npos, log.find("P Error in start VM for VM: -2147467259\n")) << log;
    EXPECT_EQ(1u, calls().size());  // not retried
}

TEST_F(LifecycleTest, ExitStatusAndDiagnostics) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(3);
    int status = 0;
    vm.vm_pid = pid;
    siginfo_t info;
    // WNOWAIT waits for the child's end but leaves it as a zombie, so dump_diagnostics can still
    // collect the status. A plain waitpid here would take the status away, and the exit code
    // section would be missing.
    waitid(P_PID, pid, &info, WEXITED | WNOWAIT);  // ended, not yet reaped
    vm.vbox_user_home = root_;
    write_text(root_ + "/VBoxSVC.log", "svc\n");
    write_machine_log("vm\n");
    write_text(slot_ + "/vbox_trace.txt", "trace\n");
    StderrCapture err(root_ + "/err.txt");
    vm.dump_diagnostics(true);
    EXPECT_EQ(
        "\n    Hypervisor System Log:\n\nsvc\n\n    VM Execution Log:\n\nvm\n\n    VM Trace "
        "Log:\n\ntrace\n\n    VM Exit Code: 768 (0x300)\n\n",
        err.text());
    // An exit status can be collected once. After dump_diagnostics has taken it, the call returns
    // 0 and leaves its argument unchanged.
    EXPECT_EQ(0, vm.vm_exit_status(status));
    EXPECT_EQ(0, status);  // already collected
}

TEST_F(LifecycleTest, DiagnosticsAfterATearDownShowTheSlotsCopyOfTheMachineLog) {
    // The machine folder is gone with its log; the last poll left its copy in the slot.
    vm.vbox_user_home = root_;
    write_text(slot_ + "/VBox.log", "00:00:01.000000 Process ID: 4242\n");
    unlink((slot_ + "/" + vm.machine_name + "/Logs/VBox.log").c_str());
    StderrCapture err(root_ + "/err.txt");
    // The headings are printed even for logs that have no text. No exit code section follows, as
    // no pid was set.
    vm.dump_diagnostics(true);
    EXPECT_EQ(
        "\n    Hypervisor System Log:\n\n\n    VM Execution Log:\n\n00:00:01.000000 Process ID: "
        "4242\n\n    VM Trace Log:\n\n",
        err.text());
}

TEST_F(LifecycleTest, FloppyHandOver) {
    // The hand-over needs both the switch and a created mailbox. The first two calls each lack the
    // mailbox, and the last call of the test shows that switching it off is enough to refuse the
    // text although the mailbox still exists.
    EXPECT_EQ(1, vm.send_floppy("text"));  // mailbox off
    vm.enable_floppyio = true;
    EXPECT_EQ(1, vm.send_floppy("text"));  // on, but never created
    vm.floppy.reset(new FloppyIO("floppy.img", 0));
    ASSERT_TRUE(vm.floppy->is_ready());
    EXPECT_EQ(0, vm.send_floppy("<app_init_data/>"));
    std::string image = read_text(slot_ + "/floppy.img");
    // The image has a fixed size whatever the length of the text, which is why the text is
    // compared up to its first NUL and not to the end of the file.
    ASSERT_EQ(28672u, image.size());
    EXPECT_EQ("<app_init_data/>", image.substr(0, image.find('\0')));  // the text up to its NUL
    EXPECT_EQ(1, image[28670]);
    EXPECT_EQ(0, vm.send_floppy(""));  // an empty text too
    vm.enable_floppyio = false;
    EXPECT_EQ(1, vm.send_floppy("text"));
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Scenario faults and guest behaviour of the simulated VirtualBox, each seen through the program.
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "sim/vboxmanage/scenario.h"
#include "sim/vboxmanage/sim_test_util.h"

namespace vboxsim {
namespace {

using CommandFaults = SimTest;
using HostFaults = SimTest;
using VmFaults = SimTest;
using Guest = SimTest;

// Puts faults into a scenario, runs the simulated VBoxManage and checks its exit status, its
// output and what it leaves behind: machine state, session and VBox.log. The parser tests call
// parse_scenario and pattern_matches directly instead. A new scenario replaces the one before it,
// so a test that wants short VM steps puts this line in front of its own directives. The VM
// process goes on after startvm returns, so its later effects are awaited with wait_for, and a
// test whose VM would still be running at the end powers it off.
const char* kFastVm = "vm tick 0.05\n";

TEST(ScenarioParse, PatternsMatchLeadingArgumentsAsGlobs) {
    EXPECT_TRUE(pattern_matches({"controlvm", "*", "pause"}, {"controlvm", "kesta_1", "pause"}));
    // A pattern may be shorter than the command, and the extra arguments are ignored. The other
    // way round there is no match: in the last case nothing is left for "pause" to match.
    EXPECT_TRUE(pattern_matches({"snapshot"}, {"snapshot", "k", "take", "kesta_3"}));
    EXPECT_FALSE(pattern_matches({"controlvm", "*", "pause"}, {"controlvm", "k", "resume"}));
    EXPECT_FALSE(pattern_matches({"controlvm", "*", "pause"}, {"controlvm", "k"}));
    Scenario sc = parse_scenario(
        "# c\nfail 3 VBOX_E_INVALID_OBJECT_STATE controlvm * pause\n"
        "guest log 1.5 \"hello world\" and more\\nline\n",
        "s");
    // The name in the fail line resolves to 0x80BB0007. The text of a guest log is the rest of its
    // line with the quotes kept, and the backslash and n written inside it become a line feed
    // instead of ending the directive.
    ASSERT_EQ(sc.error, "");
    ASSERT_EQ(sc.fails.size(), 1u);
    EXPECT_EQ(sc.fails[0].code, 0x80BB0007u);
    EXPECT_EQ(sc.fails[0].count, 3);
    ASSERT_EQ(sc.events.size(), 1u);
    EXPECT_EQ(sc.events[0].text, "\"hello world\" and more\nline");
    EXPECT_EQ(parse_scenario("vm tick fast\n", "s").error,
              "scenario file s, line 1: bad vm directive");
}

TEST_F(CommandFaults, CountedFailureHoldsAcrossInvocations) {
    // The count has to outlive the process that uses it up: two separate calls fail, and the
    // third, at the end, goes through. The startvm in between does not match the pattern and takes
    // nothing from the count.
    scenario("fail 2 0x80BB0007 controlvm * pause\n");
    create_machine();
    ok({"startvm", "kesta_test", "--type", "headless"});
    for (int i = 0; i < 2; ++i) {
        RunResult r = vbm({"controlvm", "kesta_test", "pause"});
        EXPECT_EQ(r.status, 1);
        // The scenario writes the code in capitals, but the error text prints lower-case hex
        // digits.
        EXPECT_TRUE(contains(r.err, "(0x80bb0007)")) << r.err;
        EXPECT_EQ(vm_state(), "running");
    }
    ok({"controlvm", "kesta_test", "pause"});
    EXPECT_EQ(vm_state(), "paused");
    ok({"controlvm", "kesta_test", "poweroff"});
}

TEST_F(CommandFaults, AlwaysFailingCommandAndServiceCrash) {
    scenario(
        "fail always rpc snapshot * restorecurrent\nfail always 0x80080005 list hostinfo\n"
        "delay 0.1 showvminfo\n");
    create_machine();
    // "always" has no count to run out, so the third call fails like the first. The word rpc in
    // the scenario stands for the code named RPC_S_SERVER_UNAVAILABLE.
    for (int i = 0; i < 3; ++i) {
        RunResult r = vbm({"snapshot", "kesta_test", "restorecurrent"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "RPC_S_SERVER_UNAVAILABLE")) << r.err;
    }
    RunResult host = vbm({"list", "hostinfo"});
    EXPECT_TRUE(contains(host.err, "(0x80080005)"));
    // The fault takes the place of the answer: no host information is printed beside the error.
    EXPECT_FALSE(contains(host.out, "Processor count:"));
    EXPECT_EQ(vm_state(), "poweroff");
}

// Runs VBoxManage -q ARGS from a shell that reports "survived" when it lives on: the shell is
// the caller that kill-caller kills.
std::string via_caller(const std::string& home, const std::string& scenario,
                       const std::string& slot, const std::vector<std::string>& args) {
    // Inside the inner shell "$0" is the VBoxManage path and "$@" its arguments. Its output is
    // thrown away, so the pipe carries "survived" or nothing. The echo that follows keeps the
    // shell alive as the parent of VBoxManage. Paths and arguments are put in single quotes and so
    // must not contain one themselves.
    std::string command = "cd '" + slot + "' && VBOX_USER_HOME='" + home + "' VBOXSIM_SCENARIO='" +
                          scenario + "' sh -c '\"$0\" -q \"$@\" >/dev/null 2>&1; echo survived' " +
                          CORVANE_SIM_BIN_DIR "/VBoxManage";
    for (const std::string& a : args)
        command += " '" + a + "'";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

TEST_F(CommandFaults, KillCallerBeforeOrAfterTheNthMatchingCommand) {
    scenario("kill-caller after 2 modifyvm * --memory\nkill-caller before 1 startvm\n");
    ok({"createvm", "--name", "kesta_test", "--basefolder", slot_, "--register"});
    // Reads the memory size from the machine-readable listing. The leading line feed ties the
    // match to the start of a line, and "\nmemory=" is 8 characters long: with p = 50 and the next
    // line feed at 61, the value starts at 58 and has 61 - 50 - 8 = 3 characters. The search for
    // the end starts at p + 1 to step over the line feed at p.
    auto memory = [&] {
        std::string text = ok({"showvminfo", "kesta_test", "--machinereadable"}).out;
        size_t p = text.find("\nmemory=");
        return text.substr(p + 8, text.find('\n', p + 1) - p - 8);
    };
    // This is the first match of a rule that waits for the second, so the caller lives on and the
    // rule's count moves to 1.
    EXPECT_EQ(via_caller(home_, scenario_, slot_, {"modifyvm", "kesta_test", "--memory", "200"}),
              "survived\n");
    // The second match is carried out, then its caller is killed.
    EXPECT_EQ(via_caller(home_, scenario_, slot_, {"modifyvm", "kesta_test", "--memory", "300"}),
              "");
    // The new value shows that "after" lets the command finish and save before the caller dies.
    EXPECT_EQ(memory(), "300");
    // A rule fires once.
    EXPECT_EQ(via_caller(home_, scenario_, slot_, {"modifyvm", "kesta_test", "--memory", "400"}),
              "survived\n");
    // Killed before: the command has no effect.
    EXPECT_EQ(via_caller(home_, scenario_, slot_, {"startvm", "kesta_test", "--type", "headless"}),
              "");
    EXPECT_EQ(vm_state(), "poweroff");
    // A time other than before or after is refused, and so is a count of 0, since matches are
    // counted from 1.
    EXPECT_EQ(parse_scenario("kill-caller during 1 startvm\n", "s").error,
              "scenario file s, line 1: bad kill-caller time 'during' (before or after)");
    EXPECT_EQ(parse_scenario("kill-caller after 0 startvm\n", "s").error,
              "scenario file s, line 1: bad count '0'");
}

TEST_F(VmFaults, VirtualCpusRunInThreadsOfTheirOwn) {
    scenario(kFastVm);
    create_machine();
    ok({"modifyvm", "kesta_test", "--cpus", "3"});
    ok({"startvm", "kesta_test", "--type", "headless"});
    int pid = session().pid;
    ASSERT_GT(pid, 0);
    // Thread ids by name, the main thread left out (a sanitizer may add a thread of its own).
    std::map<std::string, int> threads;
    // The listing is repeated until the third virtual CPU's thread shows up, starting from an
    // empty map each time so that no entry of an earlier try remains. The first CPU's thread has
    // no number, so three CPUs give EMT, EMT-1 and EMT-2. The kernel ends the comm file with a
    // line feed, which is why the keys have one too.
    ASSERT_TRUE(wait_for([&] {
        threads.clear();
        std::string task = "/proc/" + std::to_string(pid) + "/task";
        if (DIR* dir = opendir(task.c_str())) {
            while (dirent* e = readdir(dir)) {
                if (e->d_name[0] == '.')
                    continue;
                std::string comm;
                read_file(task + "/" + e->d_name + "/comm", comm);
                if (atoi(e->d_name) != pid)
                    threads[comm] = atoi(e->d_name);
            }
            closedir(dir);
        }
        return threads.count("EMT-2\n") != 0;
    }));
    for (const char* name : {"EMT\n", "EMT-1\n", "EMT-2\n"})
        EXPECT_EQ(threads.count(name), 1u) << name;
    // Each thread's nice value is its own; VBox.log shows them all, the main thread's first.
    const std::string head = "vboxsim: nice values of the threads (main, EMT...): ";
    // Collects one list of numbers for each log line that has the head, in log order. It returns
    // false while there is none, so it can serve as the condition of wait_for.
    auto logged_values = [&](std::vector<std::vector<int>>& out) {
        out.clear();
        std::istringstream log(vbox_log());
        for (std::string line; std::getline(log, line);) {
            size_t at = line.find(head);
            if (at == std::string::npos)
                continue;
            std::vector<int> values;
            std::istringstream in(line.substr(at + head.size()));
            for (int v; in >> v;)
                values.push_back(v);
            out.push_back(values);
        }
        return !out.empty();
    };
    std::vector<std::vector<int>> lines;
    ASSERT_TRUE(wait_for([&] { return logged_values(lines); }));
    // Main thread and three EMT threads make at least four values; more are allowed for the extra
    // thread a sanitizer may start. The values start at 0, which assumes that the test itself runs
    // at nice 0.
    EXPECT_GE(lines[0].size(), 4u);
    EXPECT_EQ(lines[0], std::vector<int>(lines[0].size(), 0));
    // On Linux, PRIO_PROCESS with a thread id changes that one thread and not the whole process.
    // Raising the nice value needs no privilege.
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(threads["EMT-1\n"]), 7), 0);
    ASSERT_TRUE(wait_for([&] { return logged_values(lines) && lines.size() == 2; }));
    // With four threads the second line might read 0 0 7 0: one 7 and 4 - 1 = 3 zeros. The cast
    // matches the signed type that std::count returns.
    EXPECT_EQ(std::count(lines[1].begin(), lines[1].end(), 7), 1);
    EXPECT_EQ(std::count(lines[1].begin(), lines[1].end(), 0),
              static_cast<long>(lines[1].size()) - 1);
    EXPECT_EQ(lines[1][0], 0);  // the main thread is not the one changed
    ok({"controlvm", "kesta_test", "poweroff"});
}

TEST_F(CommandFaults, BrokenScenarioFailsEveryCall) {
    scenario("fial 1 0x80BB0007 startvm\n");
    // The scenario is parsed before the command is looked at, so even --version fails. The status
    // is 1, not the 2 of a syntax error in the arguments.
    RunResult r = vbm({"--version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "VBoxManage: error: scenario file " + scenario_ +
                         ", line 1: unknown or malformed directive 'fial'\n");
}

TEST_F(CommandFaults, RealSyntaxErrorsCarryNoResultCode) {
    scenario("syntax-errors real\n");
    create_machine();
    RunResult r = vbm({"modifyvm", "kesta_test", "--memory", "abc"});
    // The status of a syntax error stays 2. The directive just drops the Details line with
    // E_INVALIDARG that would otherwise follow the message.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "VBoxManage: error: Invalid argument format: abc\n");
}

struct HostRow {
    const char* scenario;
    std::vector<std::string> args;
    const char* expected_out;  // whole standard output, or a part of it when partial
    bool partial;
};

TEST_F(HostFaults, HostAnswersFollowTheScenario) {
    // The second row writes a line feed into the version text itself, and the output must still
    // end with a single one. The last two rows set no extpack directive: the pack's name then
    // follows the version, with "VM" in it for 6.1.50 and without it for 7.2.4.
    const HostRow rows[] = {
        {"version 4.3.0r93012\n", {"--version"}, "4.3.0r93012\n", false},
        {"version 4.2.18r88780\\n\n", {"--version"}, "4.2.18r88780\n", false},
        {"hostinfo empty\n", {"list", "hostinfo"}, "", false},
        {"extpack none\n", {"list", "extpacks"}, "Extension Packs: 0\n", false},
        {"extpack new\n",
         {"list", "extpacks"},
         "Pack no. 0:   Oracle VirtualBox Extension Pack\n",
         true},
        {"version 7.2.4r170995\n",
         {"list", "extpacks"},
         "Pack no. 0:   Oracle VirtualBox Extension Pack\n",
         true},
        {"version 6.1.50r161033\n",
         {"list", "extpacks"},
         "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n",
         true},
    };
    for (const HostRow& row : rows) {
        scenario(row.scenario);
        RunResult r = ok(row.args);
        SCOPED_TRACE(row.scenario);
        if (row.partial) {
            EXPECT_TRUE(contains(r.out, row.expected_out)) << r.out;
        } else {
            EXPECT_EQ(r.out, row.expected_out);
        }
    }
}

TEST_F(HostFaults, MissingDriverWarnsEverywhereAndStopsStarts) {
    scenario(std::string(kFastVm) + "driver missing\n");
    // The warning goes to standard error and the command still succeeds with its usual answer on
    // standard output. Starting a VM is what fails.
    RunResult host = ok({"list", "hostinfo"});
    EXPECT_TRUE(starts_with(host.err, "WARNING: The vboxdrv kernel module is not loaded. Either"));
    EXPECT_TRUE(contains(host.out, "Processor count:"));
    create_machine();
    RunResult start = vbm({"startvm", "kesta_test", "--type", "headless"});
    EXPECT_EQ(start.status, 1);
    EXPECT_TRUE(contains(start.err, "(0x80004005)")) << start.err;
    EXPECT_EQ(vm_state(), "poweroff");
    // A start that fails for want of the driver still writes a VBox.log, and the reason is found
    // there, not just in the command's error.
    EXPECT_TRUE(contains(vbox_log(), "VERR_VM_DRIVER_NOT_INSTALLED"));
}

TEST_F(VmFaults, StartFailuresLeaveTheirSignatureInTheLog) {
    const char* signatures[] = {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                                "VERR_VMX_NO_VMX", "VERR_VMX_IN_VMX_ROOT_MODE",
                                "VERR_EM_NO_MEMORY"};
    create_machine();
    // One machine serves all the rounds: a failed start must leave it powered off and ready for
    // the next one.
    for (const char* sig : signatures) {
        scenario(std::string(kFastVm) + "vm start-fail " + sig + "\n");
        RunResult r = vbm({"startvm", "kesta_test", "--type", "headless"});
        SCOPED_TRACE(sig);
        EXPECT_EQ(r.status, 1);
        // The signature has to close the message in parentheses, with the Details line right after
        // it, so the expected text runs across the line feed.
        EXPECT_TRUE(contains(r.err, std::string("(") + sig +
                                        ")\nVBoxManage: error: Details: code "
                                        "NS_ERROR_FAILURE (0x80004005)"))
            << r.err;
        EXPECT_TRUE(contains(vbox_log(), sig));
        EXPECT_TRUE(contains(vbox_log(), "Process ID: "));
        EXPECT_EQ(vm_state(), "poweroff");
    }
    scenario(kFastVm);
    ok({"startvm", "kesta_test", "--type", "headless"});
    ok({"controlvm", "kesta_test", "poweroff"});
    // Failed starts rotate the log as good ones do. Five failures and one success make six starts,
    // enough for an older log to have moved down to number 3.
    EXPECT_TRUE(path_exists(slot_ + "/kesta_test/Logs/VBox.log.3"));
}

TEST_F(VmFaults, StartFailureSpeaksLikeVirtualBox) {
    scenario(std::string(kFastVm) + "vm start-fail VERR_VMX_NO_VMX\n");
    create_machine();
    RunResult r = vbm({"startvm", "kesta_test", "--type", "headless"});
    EXPECT_EQ(r.status, 1);
    // The whole text is compared to show what is absent: no callee and no Context line, the form
    // error_text gives with with_callee false and an empty context.
    EXPECT_EQ(r.err,
              "VBoxManage: error: VT-x is not available (VERR_VMX_NO_VMX)\n"
              "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
              "ConsoleWrap, interface IConsole\n");
}

TEST_F(VmFaults, LongStepKeepsTheSafetyLifetime) {
    // One step would last 60 seconds, far longer than the lifetime of 0.5, so the test passes only
    // if the VM process cuts its wait short instead of checking the lifetime between steps.
    scenario("vm tick 60\nvm lifetime 0.5\n");
    create_machine();
    ok({"startvm", "kesta_test", "--type", "headless"});
    Session s = session();
    ASSERT_GT(s.pid, 0);
    EXPECT_TRUE(wait_for([&] { return !process_alive(s.pid, s.pid_start); }));
    EXPECT_TRUE(contains(vbox_log(), "safety lifetime reached"));
}

TEST_F(VmFaults, LogWithoutProcessIdLine) {
    scenario(std::string(kFastVm) + "vm no-pid-line\n");
    create_machine();
    ok({"startvm", "kesta_test", "--type", "headless"});
    EXPECT_FALSE(contains(vbox_log(), "Process ID"));
    // The pid is still known from the session, which does not depend on the log line.
    EXPECT_GT(session().pid, 0);
    ok({"controlvm", "kesta_test", "poweroff"});
}

TEST_F(VmFaults, CrashesIntoTheirStates) {
    create_machine();
    // Each round must leave the machine in a state that startvm accepts. The two aborted states do
    // so by themselves, while gurumeditation keeps its process and needs the poweroff below.
    for (const char* state : {"gurumeditation", "aborted", "aborted-saved"}) {
        SCOPED_TRACE(state);
        scenario(std::string(kFastVm) + "vm crash 0.2 " + state + "\n");
        ok({"startvm", "kesta_test", "--type", "headless"});
        Session s = session();
        EXPECT_TRUE(wait_for([&] { return vm_state() == state; }));
        if (std::string(state) == "gurumeditation") {
            EXPECT_TRUE(process_alive(s.pid, s.pid_start));
            EXPECT_TRUE(contains(vbox_log(), "Guru Meditation"));
            // The stuck machine keeps its session: it cannot be removed until powered off.
            RunResult removal = vbm({"unregistervm", "kesta_test", "--delete"});
            EXPECT_TRUE(contains(removal.err, "(0x80bb0007)")) << removal.all();
            ok({"controlvm", "kesta_test", "poweroff"});
            EXPECT_EQ(vm_state(), "poweroff");
        } else {
            EXPECT_TRUE(wait_for([&] { return !process_alive(s.pid, s.pid_start); }));
        }
    }
}

TEST_F(VmFaults, SlowPowerOffStaysStoppingForAWhile) {
    scenario(std::string(kFastVm) + "vm poweroff-delay 1.0\n");
    create_machine();
    ok({"startvm", "kesta_test", "--type", "headless"});
    ok({"controlvm", "kesta_test", "poweroff"});
    // controlvm returns before the machine is off. The delay of 1.0 second leaves time for this
    // one look at the state; with a much shorter one "stopping" could be over by then.
    EXPECT_EQ(vm_state(), "stopping");
    EXPECT_TRUE(wait_for([&] { return vm_state() == "poweroff"; }));
}

TEST_F(VmFaults, RestoreFromSavedStateTakesAWhile) {
    scenario(std::string(kFastVm) + "vm restore-delay 1.0\n");
    create_machine();
    ok({"snapshot", "kesta_test", "take", "kesta_0"});
    ok({"startvm", "kesta_test", "--type", "headless"});
    // savestate returns once the state is saved, so it is checked without waiting. The second
    // startvm comes back while the restore is still going on, and the delay keeps "restoring"
    // visible long enough to be read.
    ok({"controlvm", "kesta_test", "savestate"});
    EXPECT_EQ(vm_state(), "saved");
    ok({"startvm", "kesta_test", "--type", "headless"});
    EXPECT_EQ(vm_state(), "restoring");
    EXPECT_TRUE(wait_for([&] { return vm_state() == "running"; }));
    ok({"controlvm", "kesta_test", "poweroff"});
}

TEST_F(VmFaults, SafetyLifetimeEndsTheVmProcess) {
    scenario(std::string(kFastVm) + "vm lifetime 0.3\n");
    create_machine();
    ok({"startvm", "kesta_test", "--type", "headless"});
    Session s = session();
    EXPECT_TRUE(wait_for([&] { return !process_alive(s.pid, s.pid_start); }));
    // The lifetime is an orderly end: the machine is left in "poweroff", not "aborted" as after a
    // crash. The state is read once the process is gone, when nothing can change it any more.
    EXPECT_EQ(vm_state(), "poweroff");
    EXPECT_TRUE(contains(vbox_log(), "safety lifetime reached"));
}

TEST_F(VmFaults, LogLinesAtTheirGuestTimes) {
    scenario(std::string(kFastVm) +
             "vm log 0.1 HM: VMX failure (VERR_VMX_IN_VMX_ROOT_MODE)\n"
             "guest log 0.1 hello from the guest\nguest oom 0.2\n");
    create_machine();
    ok({"startvm", "kesta_test", "--type", "headless"});
    // The out-of-memory line is due at 0.2 seconds and the other two at 0.1, so once it is in the
    // log the earlier ones are too, and a single read is enough for the checks that follow.
    EXPECT_TRUE(wait_for([&] { return contains(vbox_log(), "EXIT_OUT_OF_MEMORY"); }));
    std::string log = vbox_log();
    EXPECT_TRUE(contains(log, " HM: VMX failure (VERR_VMX_IN_VMX_ROOT_MODE)\n"));
    EXPECT_TRUE(contains(log, " VMMDev: Guest Log: hello from the guest\n"));
    // Every line after the header begins with a time stamp.
    size_t pos = log.find('\n') + 1;
    // sscanf returns how many numbers it converted, so 4 means that hours, minutes, seconds and
    // fraction were all found at the start of the line.
    while (pos < log.size()) {
        int h, m, s, f;
        EXPECT_EQ(sscanf(log.c_str() + pos, "%d:%d:%d.%d ", &h, &m, &s, &f), 4);
        pos = log.find('\n', pos) + 1;
    }
    ok({"controlvm", "kesta_test", "poweroff"});
}

TEST_F(Guest, PowersOffAfterItsRunTimeEvenAcrossARestore) {
    scenario(std::string(kFastVm) + "guest runtime 0.8\n");
    create_machine();
    ok({"startvm", "kesta_test", "--type", "headless"});
    // Stops about halfway through the run time of 0.8 seconds, so that the snapshot holds some
    // guest time and some is left.
    EXPECT_TRUE(wait_for([&] { return session().guest_seconds >= 0.4; }));
    ok({"controlvm", "kesta_test", "pause"});
    ok({"snapshot", "kesta_test", "take", "kesta_0"});
    double taken = registry().machine("kesta_test")->snapshots[0].guest_seconds;
    EXPECT_GE(taken, 0.4);
    // A running or paused machine cannot go back to a snapshot, so it is powered off first.
    ok({"controlvm", "kesta_test", "poweroff"});
    ok({"snapshot", "kesta_test", "restorecurrent"});
    ok({"startvm", "kesta_test", "--type", "headless"});
    // Guest time goes on from the snapshot and not from zero. With 0.4 seconds taken, the restored
    // guest has 0.8 - 0.4 = 0.4 seconds left before it powers off.
    EXPECT_GE(session().guest_seconds, taken);
    EXPECT_TRUE(wait_for([&] { return vm_state() == "poweroff"; }));
    EXPECT_TRUE(contains(vbox_log(), "the guest powers off"));
}

TEST_F(Guest, ProgressFileInTheSharedFolder) {
    scenario(std::string(kFastVm) + "guest progress progress.txt 4\n");
    create_machine();
    ok({"startvm", "kesta_test", "--type", "headless"});
    // Written every whole second of guest run time: a quarter per second here.
    std::string text;
    // read_file fails until the guest has made the file, and the first value of zero is skipped.
    // Polling may miss a step, so any of the four quarters is accepted: 1 / 4 = 0.25, 2 / 4 = 0.5
    // and so on.
    EXPECT_TRUE(wait_for(
        [&] { return read_file(slot_ + "/shared/progress.txt", text) && text != "0.000000\n"; }));
    const std::vector<std::string> quarters = {"0.250000\n", "0.500000\n", "0.750000\n",
                                               "1.000000\n"};
    EXPECT_NE(std::find(quarters.begin(), quarters.end(), text), quarters.end()) << text;
    ok({"controlvm", "kesta_test", "poweroff"});
}

TEST_F(Guest, NetworkBytesCountOnlyWithTheCablePlugged) {
    scenario(std::string(kFastVm) + "guest net 1000 200\n");
    create_machine();
    ok({"startvm", "kesta_test", "--type", "headless"});
    EXPECT_TRUE(wait_for([&] { return session().rx_bytes > 100; }));
    // The star in the pattern covers the device's name, e1000#0 in the answer, while the end of
    // the pattern keeps the receive counter out.
    RunResult st =
        ok({"debugvm", "kesta_test", "statistics", "--pattern", "/Devices/*/TransmitBytes"});
    EXPECT_TRUE(contains(st.out, "<Counter c=\""));
    EXPECT_TRUE(contains(st.out, "\" unit=\"bytes\" name=\"/Devices/e1000#0/TransmitBytes\"/>\n"));
    EXPECT_FALSE(contains(st.out, "ReceiveBytes"));
    ok({"controlvm", "kesta_test", "setlinkstate1", "off"});
    // Two ticks of 0.05 seconds let the VM process notice the unplugged cable before the first
    // reading. The second comes four ticks later and must be exactly equal, as nothing may have
    // been added.
    sleep_seconds(0.1);
    double rx = session().rx_bytes;
    sleep_seconds(0.2);
    EXPECT_EQ(session().rx_bytes, rx);
    ok({"controlvm", "kesta_test", "poweroff"});
}

TEST_F(Guest, ReadsTheFloppyMailboxAsTheGuestDoes) {
    scenario(std::string(kFastVm) + "guest floppy-reply thanks\n");
    create_machine();
    ok({"startvm", "kesta_test", "--type", "headless"});
    std::string image(28672, '\0');
    std::string text = "<app_init_data>secret</app_init_data>";
    image.replace(0, text.size(), text);
    // The last two bytes of the image are the flags. The test sets the one at 28670 to hand over
    // the text; the guest clears it and sets the one at 28671 when its reply is in place. Text and
    // flag are written together, so the guest does not find the flag without the text.
    image[28670] = 1;
    ASSERT_TRUE(write_file_atomic(floppy_, image));
    std::string got;
    EXPECT_TRUE(wait_for([&] {
        return read_file(slot_ + "/kesta_test/Logs/floppy-received.txt", got) && got == text;
    }));
    std::string after;
    ASSERT_TRUE(wait_for([&] { return read_file(floppy_, after) && after[28671] == 1; }));
    EXPECT_EQ(after[28670], 0);
    // The length of 7 takes in the zero byte that ends the reply; without it the string would stop
    // before that byte.
    EXPECT_EQ(after.substr(14335, 7), std::string("thanks\0", 7));
    // The log gives the size, 15 + 6 + 16 = 37 bytes, but must not show what was received.
    EXPECT_TRUE(contains(vbox_log(), format("floppy: received %zu bytes", text.size())));
    EXPECT_FALSE(contains(vbox_log(), "secret"));
    ok({"controlvm", "kesta_test", "poweroff"});
}

TEST_F(Guest, BurnsItsShareOfTheCpu) {
    scenario("vm tick 0.05\nvm cpu 50\n");
    create_machine();
    ok({"startvm", "kesta_test", "--type", "headless"});
    Session s = session();
    EXPECT_TRUE(wait_for([&] { return session().guest_seconds >= 0.5; }));
    std::string stat;
    ASSERT_TRUE(read_file(format("/proc/%d/stat", s.pid), stat));
    std::vector<std::string> f;
    // The process name in parentheses may contain spaces, so splitting starts after the last ")"
    // and the space behind it. That makes f[0] the third field of the stat line, and f[11] and
    // f[12] the fourteenth and fifteenth.
    size_t pos = stat.rfind(')') + 2;
    while (pos < stat.size()) {
        size_t e = stat.find(' ', pos);
        f.push_back(stat.substr(pos, e - pos));
        pos = e == std::string::npos ? stat.size() : e + 1;
    }
    long ticks = atol(f[11].c_str()) + atol(f[12].c_str());  // utime + stime
    // Half a second at 50 percent would be about 25 ticks at the usual 100 per second. A loaded
    // host may give less, so any CPU time at all is enough.
    EXPECT_GT(ticks, 0);
    ok({"controlvm", "kesta_test", "poweroff"});
}

// --- faults of the VBoxManage process itself ---

// Starts VBoxManage -q ARGS with the test's environment without waiting for it; its standard
// output and error are on the pipe read through `out_fd`.
class ProcessFaults : public SimTest {
  protected:
    pid_t start(std::vector<std::string> args, int& out_fd) {
        args.insert(args.begin(), {std::string(CORVANE_SIM_BIN_DIR) + "/VBoxManage", "-q"});
        std::vector<std::string> env = {"HOME=" + root_, "PATH=/usr/bin:/bin",
                                        "VBOX_USER_HOME=" + home_, "VBOXSIM_SCENARIO=" + scenario_};
        int fds[2];
        // O_CLOEXEC closes both pipe ends in a program that is executed, but the copies dup2 makes
        // do not have the flag. VBoxManage therefore holds the pipe just as its standard output
        // and error, and other commands the test starts do not inherit it.
        if (pipe2(fds, O_CLOEXEC) != 0)
            return -1;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            exec_with(args, env);
        }
        // The parent must give up its own write end, or drain would wait for an end of file that
        // cannot come.
        close(fds[1]);
        out_fd = fds[0];
        return pid;
    }
    int reap(pid_t pid) {
        int status = 0;
        // A signal may interrupt the wait, so it is repeated until the child has really been
        // collected.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }
    // Reads until the last writer has closed the pipe, then closes the descriptor. It returns only
    // when no process holds the output any longer, which the tests below rely on.
    static std::string drain(int fd) {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0)
                out.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
        return out;
    }
    // Counts the lines of calls.log. When the file cannot be read the text stays empty and the
    // count is 0.
    size_t calls_logged() {
        std::string log;
        read_file(home_ + "/calls.log", log);
        return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
    }
};

TEST(ScenarioParse, ProcessFaults) {
    Scenario sc = parse_scenario(
        "hang 1 forever controlvm * pause\nhang always 2.5 showvminfo\n"
        "signal 2 SEGV snapshot * take\nsignal always 9 list\nlinger 1 30 list hostinfo\n",
        "s");
    ASSERT_EQ(sc.error, "");
    ASSERT_EQ(sc.process_faults.size(), 5u);
    // A value of -1 stands for "forever" in seconds and for "always" in count. Signals are given
    // by name without SIG or by number, so 9 is SIGKILL.
    EXPECT_EQ(sc.process_faults[0].seconds, -1);
    EXPECT_EQ(sc.process_faults[0].count, 1);
    EXPECT_EQ(sc.process_faults[1].seconds, 2.5);
    EXPECT_EQ(sc.process_faults[1].count, -1);
    EXPECT_EQ(sc.process_faults[2].signal, SIGSEGV);
    EXPECT_EQ(sc.process_faults[3].signal, SIGKILL);
    EXPECT_EQ(sc.process_faults[4].kind, ProcessFault::LINGER);
    EXPECT_EQ((std::vector<std::string>{"list", "hostinfo"}), sc.process_faults[4].pattern);
    EXPECT_EQ(parse_scenario("signal 1 WINCHY list\n", "s").error,
              "scenario file s, line 1: bad signal 'WINCHY'");
    // "forever" is for hang alone; linger needs a number. A directive without a command pattern is
    // malformed.
    EXPECT_EQ(parse_scenario("linger 1 forever list\n", "s").error,
              "scenario file s, line 1: bad time 'forever'");
    EXPECT_EQ(parse_scenario("hang 1 forever\n", "s").error,
              "scenario file s, line 1: malformed 'hang' directive");
}

TEST_F(ProcessFaults, SignalEndsTheCallBeforeItActs) {
    scenario(std::string(kFastVm) + "signal 1 SEGV controlvm * pause\nsignal always KILL list\n");
    create_machine();
    ok({"startvm", "kesta_test", "--type", "headless"});
    RunResult r = vbm({"controlvm", "kesta_test", "pause"});
    // A death by signal is reported as a shell does, 128 plus the signal number: 128 + 11 = 139
    // for SIGSEGV on Linux. There is no output, and the machine still runs because the signal came
    // before the command acted.
    EXPECT_EQ(r.status, 128 + SIGSEGV);
    EXPECT_EQ(r.all(), "");
    EXPECT_EQ(vm_state(), "running");
    ok({"controlvm", "kesta_test", "pause"});  // counted: the second one runs
    EXPECT_EQ(vm_state(), "paused");
    EXPECT_EQ(vbm({"list", "vms"}).status, 128 + SIGKILL);
    ok({"controlvm", "kesta_test", "poweroff"});
}

// A hung call holds no lock (other calls go on) and ends only when killed; the count is kept.
TEST_F(ProcessFaults, HungCallWaitsUntilKilled) {
    scenario("hang 1 forever showvminfo\n");
    create_machine();
    // Creating the machine may log calls of its own, so the count is taken after it and just
    // before the hung call.
    size_t before = calls_logged();
    int fd = -1;
    pid_t hung = start({"showvminfo", "kesta_test", "--machinereadable"}, fd);
    ASSERT_GT(hung, 0);
    // Once the call is in the log it has been matched with the hang rule. Without this wait a
    // later showvminfo could take the single hang and block the test.
    ASSERT_TRUE(wait_for([&] { return calls_logged() > before; }));
    ok({"list", "vms"});
    EXPECT_EQ(vm_state(), "poweroff");  // the one hang is used up
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running.
    EXPECT_EQ(waitpid(hung, &status, WNOHANG), 0);
    kill(hung, SIGKILL);
    // The process is killed and collected before the pipe is drained, as drain would block for as
    // long as the hung call kept the pipe open.
    status = reap(hung);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(drain(fd), "");
}

// The call ends as usual, but its background child keeps the output pipe open after it.
TEST_F(ProcessFaults, LingeringChildHoldsTheOutput) {
    scenario("linger 1 60 list hostinfo\n");
    int fd = -1;
    pid_t pid = start({"list", "hostinfo"}, fd);
    ASSERT_GT(pid, 0);
    // The call itself has ended after this, so a writer that is still on the pipe can only be the
    // child it left behind.
    int status = reap(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 0), 1);       // the answer is there ...
    EXPECT_EQ(p.revents & POLLHUP, 0);  // ... and the pipe still has a writer
    char buffer[65536];
    // The whole answer is already in the pipe, so one read into a large buffer gets it. drain
    // cannot be used here, since it would wait for the child.
    ssize_t n = read(fd, buffer, sizeof(buffer));
    EXPECT_TRUE(n > 0 && contains(std::string(buffer, static_cast<size_t>(n)), "Processor count:"));
    // Taking the state directory away ends the child, and with it the pipe.
    remove_tree(home_);
    EXPECT_EQ(drain(fd), "");
}

}  // namespace
}  // namespace vboxsim

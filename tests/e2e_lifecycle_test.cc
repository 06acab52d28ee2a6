// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// End-to-end runs of corvane under the simulated client on the simulated VirtualBox, for what
// must hold in the field whatever instant things go wrong at: a machine whose creation was cut
// short is never started, no VM process outlives the job, a failing registration query does not
// cost the disk image, the VM process's threads are all lowered, the diagnostics keep the
// machine's log, a finished job's machine goes without an error (and what cannot be removed is
// named), and register-only never reports a failure as success.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "tests/e2e_harness.h"

namespace {

#define RUN_OK(job) ASSERT_EQ((job).run(), 0) << (job).report()

// The lines of corvane's log from the one that equals `first` up to the one that equals `last`
// (both left out); empty when `first` is missing.
Lines log_section(const E2eJob& job, const std::string& first, const std::string& last) {
    Lines out;
    Lines lines = job.log();
    int start = job.log_index(first);
    if (start < 0)
        return out;
    for (size_t i = start + 1; i < lines.size() && lines[i] != last; i++)
        out.push_back(lines[i]);
    return out;
}

bool any_contains(const Lines& lines, const std::string& what) {
    for (const std::string& l : lines) {
        if (l.find(what) != std::string::npos)
            return true;
    }
    return false;
}

// The VM process's id as the start logged it, 0 when none.
int started_vm_pid(const E2eJob& job) {
    const std::string head = "Successfully started VM. (PID = '";
    for (const std::string& l : job.log()) {
        if (l.rfind(head, 0) == 0)
            return std::stoi(l.substr(head.size()));
    }
    return 0;
}

// The process has ended (gone, or a zombie that nobody has reaped yet).
bool process_ended(int pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return stat.empty() || close == std::string::npos || stat[close + 2] == 'Z';
}

// --- a machine whose creation was cut short ---

struct KillRow {
    const char* name;
    const char* scenario;  // the kill of corvane during creation
};

void PrintTo(const KillRow& row, std::ostream* os) {
    *os << row.name;
}

class E2eUnfinishedMachine : public ::testing::TestWithParam<KillRow> {};

TEST_P(E2eUnfinishedMachine, IsRemovedAndCreatedAnewByTheNextRun) {
    E2eJob job;
    job.job_xml = job_with("  <job_duration>3</job_duration>\n  <enable_floppyio/>\n");
    job.scenario = GetParam().scenario;
    RUN_OK(job);
    EXPECT_EQ(job.field("exit", "signal"), "9") << job.report();
    EXPECT_EQ(job.count_calls("startvm"), 0);
    ASSERT_NE(job.vboxmanage({"showvminfo", MACHINE}).find("Name:"), std::string::npos);
    // The next start finds the unfinished machine registered.
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("finish_called", "present"), "1");
    EXPECT_TRUE(any_contains(job.log(), "NOTE: An earlier run did not finish creating the VM ("))
        << job.report();
    // Removed keeping its images, created again with its disk and floppy, then started.
    int removal = job.call_index("unregistervm " + MACHINE + " --delete");
    ASSERT_GE(removal, 0);
    int closed = job.call_index("closemedium disk " + job.slot + "/vm_image.vdi", removal);
    ASSERT_GT(closed, removal);
    EXPECT_EQ(job.calls()[closed], "closemedium disk " + job.slot + "/vm_image.vdi");
    int created = job.call_index("createvm", removal);
    ASSERT_GT(created, removal) << job.report();
    int disk = job.call_index(
        "storageattach " + MACHINE + " --storagectl Hard Disk Controller --port 0 --device 0",
        created);
    int floppy =
        job.call_index("storageattach " + MACHINE + " --storagectl Floppy Controller", created);
    int start = job.call_index("startvm " + MACHINE, created);
    EXPECT_GT(disk, created);
    EXPECT_GT(floppy, disk);
    EXPECT_GT(start, floppy);
    EXPECT_EQ(job.count_calls("startvm"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, E2eUnfinishedMachine,
    ::testing::Values(KillRow{"AfterCreatevm", "kill-caller after 1 createvm\n"},
                      KillRow{"AfterTheFourthModifyvm", "kill-caller after 4 modifyvm\n"},
                      KillRow{"BeforeTheFloppyIsAttached",
                              "kill-caller before 1 storageattach * --storagectl Floppy*\n"}),
    [](const ::testing::TestParamInfo<KillRow>& info) { return info.param.name; });

// --- no VM process outlives the job ---

TEST(E2eLifecycle, MachineStuckInGuruMeditationIsPoweredOffBeforeItIsRemoved) {
    E2eJob job;
    job.job_xml = job_with("  <job_duration>60</job_duration>\n");
    job.scenario = "vm crash 2 gurumeditation\n";
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "194") << job.report();
    EXPECT_TRUE(job.logged("VM Premature Shutdown Detected."));
    int pid = started_vm_pid(job);
    ASSERT_GT(pid, 0) << job.report();
    EXPECT_TRUE(process_ended(pid)) << pid;
    int poweroff = job.call_index("controlvm " + MACHINE + " poweroff");
    ASSERT_GE(poweroff, 0) << job.report();
    EXPECT_GT(job.call_index("unregistervm " + MACHINE + " --delete", poweroff), poweroff);
    // Removed at the first try: the session was free.
    EXPECT_EQ(job.count_calls("unregistervm"), 1);
    EXPECT_NE(job.vboxmanage({"showvminfo", MACHINE}).find("VBOX_E_OBJECT_NOT_FOUND"),
              std::string::npos);
}

// --- a registration query that fails ---

TEST(E2eLifecycle, FailingRegistrationQueryPutsTheJobOffAndKeepsTheDisk) {
    E2eJob job;
    job.scenario = "fail always 0x80004005 showvminfo\n";
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("temporary_exit", "present"), "1");
    EXPECT_EQ(job.field("temporary_exit", "reason"), "VM environment needed to be cleaned up.");
    EXPECT_TRUE(
        job.logged("    KESTA will be notified that it needs to clean up the environment."));
    EXPECT_EQ(job.count_calls("showvminfo " + MACHINE + " --machinereadable"), 6);
    EXPECT_EQ(job.calls().size(), 2u + 6u) << job.report();  // version, host, the six queries
    EXPECT_EQ(job.slot_file("vm_image.vdi"), std::string(4096, 'D'));
}

TEST(E2eLifecycle, RegistrationQueryThatFailsOnceIsTriedAgain) {
    E2eJob job;
    job.scenario = "fail 1 0x80004005 showvminfo\n";
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("finish_called", "present"), "1");
    Lines calls = job.calls();
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls[2], "showvminfo " + MACHINE + " --machinereadable");
    EXPECT_EQ(calls[3], "showvminfo " + MACHINE + " --machinereadable");
    EXPECT_EQ(job.count_calls("createvm"), 1);
    EXPECT_EQ(job.count_calls("startvm"), 1);
}

// --- the VM process's priority ---

TEST(E2eLifecycle, EveryThreadOfTheVmProcessIsLoweredAndRestored) {
    E2eJob job;
    job.job_xml = job_with("  <job_duration>60</job_duration>\n");
    job.corvane_args = {"--nthreads", "2"};
    job.client_options = {"--at", "4s quit"};
    RUN_OK(job);
    EXPECT_EQ(job.field("temporary_exit", "present"), "1") << job.report();
    EXPECT_GE(job.count_calls("modifyvm " + MACHINE + " --cpus 2"), 1);
    // The quit leaves the machine registered with its log: the VM process logged the nice values
    // of its main thread and its two virtual-CPU threads whenever one changed.
    // (A sanitizer may run a thread of its own in the VM process: every thread counts.)
    // corvane sets one thread after the other, so the VM process may log a passing mix; a
    // thread left out would never reach the common value.
    std::vector<int> uniform;  // the one value of each logged line whose threads agree
    const std::string head = "vboxsim: nice values of the threads (main, EMT...): ";
    for (const std::string& line :
         split_lines(read_text(job.slot + "/" + MACHINE + "/Logs/VBox.log"))) {
        size_t at = line.find(head);
        if (at == std::string::npos)
            continue;
        std::vector<int> values;
        std::istringstream in(line.substr(at + head.size()));
        for (int v; in >> v;)
            values.push_back(v);
        EXPECT_GE(values.size(), 3u) << line;
        bool same = !values.empty() && std::count(values.begin(), values.end(), values[0]) ==
                                           static_cast<long>(values.size());
        if (same && (uniform.empty() || uniform.back() != values[0]))
            uniform.push_back(values[0]);
    }
    EXPECT_EQ(uniform, (std::vector<int>{0, 10, 0})) << job.report();
}

// --- diagnostics after a tear-down ---

struct DiagnosticsRow {
    const char* name;
    const char* scenario;
    Lines client_options;
    const char* exit_status;
};

void PrintTo(const DiagnosticsRow& row, std::ostream* os) {
    *os << row.name;
}

class E2eDiagnostics : public ::testing::TestWithParam<DiagnosticsRow> {};

TEST_P(E2eDiagnostics, ShowTheMachineLogThatTheTearDownRemoved) {
    const DiagnosticsRow& row = GetParam();
    E2eJob job;
    job.job_xml = job_with("  <job_duration>60</job_duration>\n");
    job.scenario = row.scenario;
    job.client_options = row.client_options;
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), row.exit_status) << job.report();
    EXPECT_GE(job.count_calls("unregistervm " + MACHINE + " --delete"), 1);
    EXPECT_FALSE(path_exists(job.slot + "/" + MACHINE + "/Logs/VBox.log"));
    Lines section = log_section(job, "    VM Execution Log:", "    VM Trace Log:");
    EXPECT_TRUE(any_contains(section, "Process ID: ")) << job.report();
    EXPECT_TRUE(any_contains(section, "VM: Name: " + MACHINE)) << job.report();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, E2eDiagnostics,
    ::testing::Values(DiagnosticsRow{"Abort", "", {"--at", "3s abort"}, "194"},
                      DiagnosticsRow{"PrematureShutdown", "guest runtime 2\n", {}, "194"},
                      DiagnosticsRow{"UnclassifiedStartFailure", "vm start-fail\n", {}, "5"}),
    [](const ::testing::TestParamInfo<DiagnosticsRow>& info) { return info.param.name; });

// --- the tear-down at the end of a job ---

struct TraceEntry {
    std::string command;  // without "VBoxManage -q "
    int exit_code;
};

// The entries of vbox_trace.txt, in order.
std::vector<TraceEntry> trace_entries(const E2eJob& job) {
    std::vector<TraceEntry> out;
    const std::string text = job.slot_file("vbox_trace.txt");
    const std::string command = "\nCommand: VBoxManage -q ", code = "\nExit Code: ";
    for (size_t at = text.find(command); at != std::string::npos; at = text.find(command, at + 1)) {
        size_t from = at + command.size();
        size_t end = text.find('\n', from);
        size_t exit_at = text.find(code, from);
        if (end == std::string::npos || exit_at == std::string::npos)
            break;
        out.push_back(
            {text.substr(from, end - from), std::stoi(text.substr(exit_at + code.size()))});
    }
    return out;
}

// The commands the tear-down ran (from its "Deregistering VM."), with their results.
std::vector<TraceEntry> tear_down_entries(const E2eJob& job) {
    std::vector<TraceEntry> all = trace_entries(job), out;
    bool in = false;
    for (const TraceEntry& e : all) {
        in = in || e.command.rfind("snapshot \"" + MACHINE + "\" list", 0) == 0;
        if (in)
            out.push_back(e);
    }
    return out;
}

std::string describe(const std::vector<TraceEntry>& entries) {
    std::string out;
    for (const TraceEntry& e : entries)
        out += std::to_string(e.exit_code) + "  " + e.command + "\n";
    return out;
}

Lines warnings(const E2eJob& job) {
    Lines out;
    for (const std::string& l : job.log()) {
        if (l.rfind("WARNING: ", 0) == 0)
            out.push_back(l);
    }
    return out;
}

// A finished job's machine goes without a single VirtualBox error: the adapter leaves the
// bandwidth group before the group is removed, and every removal step goes through.
TEST(E2eTearDown, FinishedJobRemovesItsMachineWithoutAnError) {
    E2eJob job;
    job.job_xml = job_with("  <job_duration>2</job_duration>\n  <enable_floppyio/>\n");
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("finish_called", "present"), "1");
    std::vector<TraceEntry> entries = tear_down_entries(job);
    const std::string m = "\"" + MACHINE + "\"";
    std::vector<std::string> commands;
    for (const TraceEntry& e : entries) {
        EXPECT_EQ(e.exit_code, 0) << describe(entries);
        commands.push_back(e.command);
    }
    const std::string slot = "\"" + job.slot;
    EXPECT_EQ(commands, (std::vector<std::string>{
                            "snapshot " + m + " list",
                            "modifyvm " + m + " --nicbandwidthgroup1 none",
                            "bandwidthctl " + m + " remove \"" + MACHINE + "_net\"",
                            "storagectl " + m + " --name \"Hard Disk Controller\" --remove",
                            "storagectl " + m + " --name \"Floppy Controller\" --remove",
                            "unregistervm " + m + " --delete",
                            "closemedium disk " + slot + "/vm_image.vdi\" --delete",
                            "closemedium floppy " + slot + "/vm_floppy_0.img\" --delete",
                        }))
        << describe(entries);
    // The stand-in's own record of its calls agrees: the group was added and removed.
    int group_calls = 0;
    for (const std::string& line : split_lines(read_text(job.vbox_home + "/VBoxSVC.log"))) {
        if (line.find("bandwidthctl") != std::string::npos) {
            EXPECT_NE(line.find("-> exit 0"), std::string::npos) << line;
            group_calls++;
        }
    }
    EXPECT_EQ(group_calls, 2);
    EXPECT_EQ(warnings(job), Lines{});
    EXPECT_NE(job.vboxmanage({"showvminfo", MACHINE}).find("VBOX_E_OBJECT_NOT_FOUND"),
              std::string::npos);
    EXPECT_EQ(job.vboxmanage({"list", "hdds"}), "");
    EXPECT_EQ(job.vboxmanage({"list", "floppies"}), "");
    EXPECT_FALSE(job.slot_has("vm_image.vdi"));
    EXPECT_FALSE(job.slot_has("vm_floppy_0.img"));
}

// A removal that fails a few times is tried again and goes through.
TEST(E2eTearDown, RemovalThatFailsTwiceIsTriedAgain) {
    E2eJob job;
    job.job_xml = job_with("  <job_duration>2</job_duration>\n");
    job.scenario = "fail 2 0x80004005 unregistervm\n";
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("finish_called", "present"), "1");
    EXPECT_EQ(job.count_calls("unregistervm " + MACHINE + " --delete"), 3) << job.report();
    EXPECT_EQ(warnings(job), Lines{}) << job.report();
    EXPECT_NE(job.vboxmanage({"showvminfo", MACHINE}).find("VBOX_E_OBJECT_NOT_FOUND"),
              std::string::npos);
    EXPECT_FALSE(path_exists(job.slot + "/" + MACHINE));
    EXPECT_FALSE(job.slot_has("vm_image.vdi"));
}

// One that keeps failing is given up after six attempts and named in the log with VirtualBox's
// answer; the job's end stands.
TEST(E2eTearDown, WhatCannotBeRemovedIsNamedInTheLog) {
    E2eJob job;
    job.job_xml = job_with("  <job_duration>2</job_duration>\n");
    job.scenario = "fail always 0x80004005 closemedium\n";
    RUN_OK(job);
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("finish_called", "present"), "1");
    EXPECT_EQ(job.count_calls("closemedium disk " + job.slot + "/vm_image.vdi --delete"), 6)
        << job.report();
    EXPECT_EQ(warnings(job),
              Lines{"WARNING: Could not remove the virtual disk '" + job.slot +
                    "/vm_image.vdi' from VirtualBox: Simulated failure of 'closemedium' "
                    "(scenario line 1), code NS_ERROR_FAILURE (0x80004005)"})
        << job.report();
    // The machine itself is gone; the image is what stays.
    EXPECT_NE(job.vboxmanage({"showvminfo", MACHINE}).find("VBOX_E_OBJECT_NOT_FOUND"),
              std::string::npos);
    EXPECT_NE(job.vboxmanage({"list", "hdds"}).find(job.slot + "/vm_image.vdi"), std::string::npos);
    EXPECT_TRUE(job.slot_has("vm_image.vdi"));
}

// --- register-only ---

TEST(E2eLifecycle, RegisterOnlyWithAVBoxManageThatCannotBeStartedIsNoSuccess) {
    E2eJob job;
    // A VBoxManage that answers the queries and then can no longer be started (creation fails).
    std::string bin = job.dir + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    write_text(bin + "/VBoxManage", std::string("#!/bin/sh\n\"") + CORVANE_SIM_BIN_DIR +
                                        "/VBoxManage\" \"$@\"\ns=$?\n"
                                        "case \"$*\" in *showhdinfo*) chmod -x \"$0\";; esac\n"
                                        "exit $s\n");
    ASSERT_EQ(chmod((bin + "/VBoxManage").c_str(), 0755), 0);
    job.virtualbox_on_path = false;
    job.client_options = {"--env", "PATH=" + bin + ":/usr/bin:/bin"};
    job.corvane_args = {"--register_only"};
    RUN_OK(job);
    // Nothing can tell whether the job's machine runs: the end (-108) is recorded, and the job is
    // put off rather than reported over.
    EXPECT_EQ(job.exit_status(), "0") << job.report();
    EXPECT_EQ(job.field("temporary_exit", "reason"), "VM environment needed to be cleaned up.");
    EXPECT_TRUE(any_contains(job.log(), "NOTE: The job has ended (exit status -108)"))
        << job.report();
    EXPECT_EQ(job.field("finish_called", "present"), "0");
    EXPECT_FALSE(job.logged("Register-only mode: the VM is registered and was not started."));
    EXPECT_TRUE(any_contains(job.log(), "vbm_popen popen failed! errno = 13"));
    EXPECT_EQ(job.count_calls("createvm"), 0);
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The simulated VBoxManage run as a program: a machine's whole life by hand, its answers in
// VirtualBox's layout, and its strictness.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "sim/vboxmanage/sim_test_util.h"

namespace vboxsim {
namespace {

using MachineLife = SimTest;
using Strictness = SimTest;
using Answers = SimTest;

// Returns the whole line around the first occurrence of part, without its newline, or "" if there
// is none. For "a=1\nmemory=256\n" and "memory=", p and b are 4 and e is 14, which gives
// "memory=256". An empty result therefore also serves to show that a key is not listed.
std::string line_with(const std::string& text, const std::string& part) {
    size_t p = text.find(part);
    if (p == std::string::npos)
        return "";
    size_t b = text.rfind('\n', p);
    b = b == std::string::npos ? 0 : b + 1;
    size_t e = text.find('\n', p);
    return text.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// A stat line looks like "812 (name) S 1 ...". The name may itself hold spaces and brackets, so
// the search is for the last ")"; four characters further, past the space, the state letter and
// another space, the parent's pid begins. Gives -1 when the process is gone and there is no text
// to read.
int ppid_of(int pid) {
    std::string text;
    read_file(format("/proc/%d/stat", pid), text);
    size_t p = text.rfind(')');
    return p == std::string::npos ? -1 : atoi(text.c_str() + p + 4);
}

// The steps build on each other: each command needs the state that the one before left behind, so
// a new step has to fit the machine's state at its place.
TEST_F(MachineLife, CreateConfigureRunPauseSnapshotRestoreUnregister) {
    create_machine();
    RunResult info = ok({"showvminfo", "kesta_test", "--machinereadable"});
    EXPECT_EQ(line_with(info.out, "name="), "name=\"kesta_test\"");
    EXPECT_EQ(line_with(info.out, "VMState="), "VMState=\"poweroff\"");
    EXPECT_EQ(line_with(info.out, "Forwarding(0)"),
              "Forwarding(0)=\"corvane,tcp,127.0.0.1,34567,,80\"");
    EXPECT_TRUE(path_exists(slot_ + "/kesta_test/kesta_test.vbox"));

    RunResult start = ok({"startvm", "kesta_test", "--type", "headless"});
    EXPECT_EQ(start.out,
              "Waiting for VM \"kesta_test\" to power on...\n"
              "VM \"kesta_test\" has been successfully started.\n");
    EXPECT_EQ(vm_state(), "running");
    // Kept from before the poweroff, as the pid and start time are needed later to show that this
    // very process has ended.
    Session s = session();
    ASSERT_GT(s.pid, 0);
    EXPECT_TRUE(contains(vbox_log(), format(" Process ID: %d\n", s.pid))) << vbox_log();
    EXPECT_TRUE(path_exists(format("/proc/%d", s.pid)));
    EXPECT_NE(ppid_of(s.pid), static_cast<int>(getpid())) << "the VM process is not our child";
    // A niceness of 0 is the normal priority. getpriority() answers -1 on failure, so a vanished
    // process can't pass for a normal one.
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(s.pid)), 0);

    // The first snapshot is taken while paused and the second while running, so both cases are
    // covered. The second becomes the child of the first.
    ok({"controlvm", "kesta_test", "pause"});
    EXPECT_EQ(vm_state(), "paused");
    ok({"snapshot", "kesta_test", "take", "kesta_1"});
    ok({"controlvm", "kesta_test", "resume"});
    EXPECT_EQ(vm_state(), "running");
    ok({"snapshot", "kesta_test", "take", "kesta_2"});
    RunResult list = ok({"snapshot", "kesta_test", "list"});
    // reg is a copy read at this moment and m refers into it, so the snapshot UUIDs stay usable
    // below after the snapshots themselves have been deleted.
    Registry reg = registry();
    const Machine& m = *reg.machine("kesta_test");
    ASSERT_EQ(m.snapshots.size(), 2u);
    // Each level is indented by three more spaces, and the star marks the current snapshot.
    EXPECT_EQ(list.out, "   Name: kesta_1 (UUID: " + m.snapshots[0].uuid +
                            ")\n"
                            "      Name: kesta_2 (UUID: " +
                            m.snapshots[1].uuid + ") *\n");
    // Deleting the parent must keep its child: kesta_2 moves up one level and stays current.
    ok({"snapshot", "kesta_test", "delete", m.snapshots[0].uuid});
    list = ok({"snapshot", "kesta_test", "list"});
    EXPECT_EQ(list.out, "   Name: kesta_2 (UUID: " + m.snapshots[1].uuid + ") *\n");

    ok({"controlvm", "kesta_test", "poweroff"});
    EXPECT_EQ(vm_state(), "poweroff");
    // The start time is compared along with the pid, so another process that was given the same
    // pid is not mistaken for the VM.
    EXPECT_FALSE(process_alive(s.pid, s.pid_start));

    // kesta_2 was taken while the machine ran, so going back to it gives "saved" and not
    // "poweroff". The next start then has to resume that state, which the log line shows.
    ok({"snapshot", "kesta_test", "restorecurrent"});
    EXPECT_EQ(vm_state(), "saved");
    ok({"startvm", "kesta_test", "--type", "headless"});
    EXPECT_EQ(vm_state(), "running");
    EXPECT_TRUE(contains(vbox_log(), "SSM: Restoring saved state"));
    ok({"controlvm", "kesta_test", "poweroff"});

    // The wrapper's removal sequence.
    ok({"snapshot", "kesta_test", "delete", m.snapshots[1].uuid});
    // The group can go because adapter 1 was never made a member of it in this test. Removing the
    // controllers next detaches the disk and the floppy, which is why unregistervm --delete leaves
    // the disk file alone.
    ok({"bandwidthctl", "kesta_test", "remove", "kesta_test_net"});
    ok({"storagectl", "kesta_test", "--name", "Hard Disk Controller", "--remove"});
    ok({"storagectl", "kesta_test", "--name", "Floppy Controller", "--remove"});
    ok({"unregistervm", "kesta_test", "--delete"});
    EXPECT_FALSE(path_exists(slot_ + "/kesta_test"));
    EXPECT_TRUE(path_exists(disk_)) << "a detached disk survives unregistervm --delete";
    // With --delete the image file is removed too; the floppy is closed without it, so its file
    // stays.
    ok({"closemedium", "disk", disk_, "--delete"});
    ok({"closemedium", "floppy", floppy_});
    EXPECT_FALSE(path_exists(disk_));
    EXPECT_TRUE(path_exists(floppy_));
    RunResult gone = vbm({"showvminfo", "kesta_test", "--machinereadable"});
    EXPECT_EQ(gone.status, 1);
    // Only the beginning is compared, as a source line number follows that the test does not pin
    // down.
    EXPECT_TRUE(starts_with(
        gone.err,
        "VBoxManage: error: Could not find a registered machine named 'kesta_test'\n"
        "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
        "VirtualBoxWrap, interface IVirtualBox, callee nsISupports\n"
        "VBoxManage: error: Context: \"FindMachine(Bstr(VMNameOrUuid).raw(), "
        "machine.asOutParam())\" at line "))
        << gone.err;
}

// Unregistering without --delete leaves the settings file in place. Reading it back must restore
// the UUID, the controllers, the current snapshot and the disk's attachment, and the machine must
// still start.
TEST_F(MachineLife, RegisterVmReadsTheSettingsFileBack) {
    create_machine();
    ok({"snapshot", "kesta_test", "take", "kesta_0"});
    // Read before unregistervm, since afterwards the registry no longer holds the machine to ask
    // for it.
    std::string uuid = registry().machine("kesta_test")->uuid;
    ok({"unregistervm", "kesta_test"});
    EXPECT_EQ(vbm({"showvminfo", "kesta_test"}).status, 1);
    ok({"registervm", slot_ + "/kesta_test/kesta_test.vbox"});
    RunResult info = ok({"showvminfo", "kesta_test", "--machinereadable"});
    EXPECT_EQ(line_with(info.out, "UUID="), "UUID=\"" + uuid + "\"");
    EXPECT_EQ(line_with(info.out, "storagecontrollername0="),
              "storagecontrollername0=\"Hard Disk Controller\"");
    EXPECT_EQ(line_with(info.out, "CurrentSnapshotName="), "CurrentSnapshotName=\"kesta_0\"");
    EXPECT_TRUE(contains(ok({"showhdinfo", disk_}).out, "(UUID: " + uuid + ")"));
    ok({"startvm", "kesta_test", "--type", "headless"});
    EXPECT_EQ(vm_state(), "running");
    ok({"controlvm", "kesta_test", "poweroff"});
}

// Nobody tells the simulation that the process died. The next call that looks at the machine has
// to notice by itself and report "aborted".
TEST_F(MachineLife, VanishedVmProcessLeavesTheMachineAborted) {
    create_machine();
    ok({"startvm", "kesta_test", "--type", "headless"});
    Session s = session();
    ASSERT_EQ(kill(s.pid, SIGKILL), 0);
    // A signal is delivered asynchronously, so the process may live on for a moment after kill()
    // has returned.
    ASSERT_TRUE(wait_for([&] { return !process_alive(s.pid, s.pid_start); }));
    EXPECT_EQ(vm_state(), "aborted");
    // This would be refused if the dead process still held the session lock.
    ok({"modifyvm", "kesta_test", "--memory", "512"});
}

// A machine with nothing to boot (its disk detached, or a boot order without the disk, or a disk
// image that is empty or that its user may not read) halts in the BIOS as VirtualBox's does: it
// runs, but its guest never gets going. The same machine with its image as it was boots.
TEST_F(MachineLife, MachineWithoutABootableDiskHaltsInTheBios) {
    scenario("vm tick 0.05\nguest runtime 0.5\nguest log 0.2 booted\n");
    struct {
        const char* how;
        bool boots;
    } rows[] = {
        {"detached", false},         {"boot order", false},     {"empty image", false},
        {"unreadable image", false}, {"image as it was", true},
    };
    for (const auto& row : rows) {
        // Held as a std::string so that the comparisons below are by content and not by pointer.
        std::string how = row.how;
        SCOPED_TRACE(how);
        // Each row starts with a full image and a new machine, because the row before may have
        // emptied the file or taken its permissions away, and has unregistered its machine.
        ASSERT_TRUE(write_file_atomic(disk_, std::string(200000, 'd') + "disk image"));
        create_machine();
        if (how == "detached") {
            ok({"storageattach", "kesta_test", "--storagectl", "Hard Disk Controller", "--port",
                "0", "--device", "0", "--medium", "none"});
        } else if (how == "boot order") {
            ok({"modifyvm", "kesta_test", "--boot1", "floppy", "--boot2", "none"});
        } else if (how == "empty image") {
            ASSERT_EQ(truncate(disk_.c_str(), 0), 0);
        } else if (how == "unreadable image") {
            // Unreadable for VirtualBox's user even when the test runs as root.
            ASSERT_EQ(chmod(disk_.c_str(), 0), 0);
        }
        ok({"startvm", "kesta_test", "--type", "headless"});
        // A guest that boots runs for its 0.5 seconds and then powers the machine off by itself,
        // so reaching "poweroff" is the sign of success.
        if (row.boots) {
            ASSERT_TRUE(wait_for([&] { return vm_state() == "poweroff"; }));
            EXPECT_TRUE(contains(vbox_log(), "Guest Log: BIOS: Booting from Hard Disk...\n"));
            EXPECT_TRUE(contains(vbox_log(), "Guest Log: booted\n"));
            EXPECT_FALSE(contains(vbox_log(), "No bootable medium found!"));
        } else {
            // A halted machine never changes state by itself, so the wait is for the BIOS message
            // in the log. Looking at the state alone would not tell a halted guest from one that
            // is still starting.
            ASSERT_TRUE(wait_for([&] {
                return vbox_log().find("No bootable medium found! System halted.") !=
                       std::string::npos;
            }));
            sleep_seconds(1);  // twice the guest's run time: it would have powered off by now
            EXPECT_EQ(vm_state(), "running");
            EXPECT_EQ(vbox_log().find("Guest Log: booted"), std::string::npos);
            // Guest time counts only once the guest runs, so it must still be zero although the VM
            // process has been up for more than a second.
            EXPECT_EQ(session().guest_seconds, 0);
            // The machine would run on for good, and unregistervm is refused while a session is
            // open.
            ok({"controlvm", "kesta_test", "poweroff"});
        }
        ok({"unregistervm", "kesta_test", "--delete"});
    }
}

// Only the machine's own folder is removed while the state in home_ stays. The VM process has to
// notice this and end by itself, as no command tells it to. The session is read first to know
// which process to watch.
TEST_F(MachineLife, VmProcessEndsWhenItsStateDirectoryGoes) {
    create_machine();
    ok({"startvm", "kesta_test", "--type", "headless"});
    Session s = session();
    remove_tree(slot_ + "/kesta_test");
    EXPECT_TRUE(wait_for([&] { return !process_alive(s.pid, s.pid_start); }));
}

// Uses StateDir directly to place the removal between a load and a save, which separate program
// calls could not time reliably. The registry in memory still knows the machine, so a careless
// save would bring its folder back.
TEST_F(MachineLife, RemovedMachineFolderIsNotWrittenAgain) {
    create_machine();
    StateDir dir(home_);
    ASSERT_TRUE(dir.lock());
    Registry reg;
    dir.load(reg);
    ASSERT_NE(reg.machine("kesta_test"), nullptr);
    // Changes a setting so that the save has something new to write for this machine.
    reg.machine("kesta_test")->config.set("memory", "512");
    remove_tree(slot_ + "/kesta_test");  // its owner deletes it while a call holds the state
    dir.save(reg);
    dir.unlock();
    EXPECT_FALSE(path_exists(slot_ + "/kesta_test"));
    // The entry has to go along with the folder, or later calls would list a machine without
    // files.
    EXPECT_EQ(registry().machine("kesta_test"), nullptr);
}

TEST_F(MachineLife, JobDefaultsAreTaken) {
    // A job description without a guest type sends an empty one; old VirtualBox versions get the
    // network limit as the adapter's speed in whatever kilobits it is.
    ok({"createvm", "--name", "plain", "--basefolder", slot_, "--ostype", "", "--register"});
    ok({"modifyvm", "plain", "--nicspeed1", "250"});
    RunResult info = ok({"showvminfo", "plain", "--machinereadable"});
    EXPECT_EQ(line_with(info.out, "ostype="), "ostype=\"Other\"");
    EXPECT_EQ(line_with(info.out, "nicspeed1="), "nicspeed1=\"250\"");
}

// The guest offers 100000 and 50000 bytes a second, both far above the group's limit of 1K, so
// received and sent bytes must both follow the limit of 1024 a second. After 0.3 guest seconds
// that is about 307 bytes each way.
TEST_F(MachineLife, AdapterThrottledByItsBandwidthGroup) {
    scenario("vm tick 0.05\nguest net 100000 50000\n");
    create_machine();
    // The group's name is checked when it is assigned, so a misspelt name fails here and not at
    // the next start.
    RunResult nope = vbm({"modifyvm", "kesta_test", "--nicbandwidthgroup1", "nope"});
    EXPECT_EQ(nope.status, 1);
    EXPECT_EQ(line_with(nope.err, "error: Could"),
              "VBoxManage: error: Could not find a bandwidth group named 'nope'");
    EXPECT_TRUE(contains(nope.err, "(0x80bb0001)"));
    ok({"modifyvm", "kesta_test", "--nicbandwidthgroup1", "kesta_test_net"});
    EXPECT_EQ(
        line_with(ok({"showvminfo", "kesta_test", "--machinereadable"}).out, "nicbandwidthgroup1="),
        "nicbandwidthgroup1=\"kesta_test_net\"");
    ok({"bandwidthctl", "kesta_test", "set", "kesta_test_net", "--limit", "1K"});
    ok({"startvm", "kesta_test", "--type", "headless"});
    // Joining or leaving a group changes the machine's settings and needs the session lock, which
    // the running VM holds.
    RunResult locked = vbm({"modifyvm", "kesta_test", "--nicbandwidthgroup1", "none"});
    EXPECT_TRUE(contains(locked.err, "(0x80bb0007)")) << locked.err;
    RunResult bad = vbm({"controlvm", "kesta_test", "setlinkstate1", "maybe"});
    EXPECT_NE(bad.status, 0);
    EXPECT_EQ(line_with(bad.err, "error: "), "VBoxManage: error: Invalid link state 'maybe'");
    // Waits for several ticks of 0.05 seconds, so that the sums below come from repeated steps and
    // not from a single one.
    ASSERT_TRUE(wait_for([&] { return session().guest_seconds >= 0.3; }));
    // Bytes and seconds come from the same copy of the session, so their ratio holds whenever it
    // was read. Two separate reads could have ticks between them.
    Session s = session();
    EXPECT_NEAR(s.rx_bytes, 1024 * s.guest_seconds, 1.0) << "the group's limit, not the guest's";
    EXPECT_NEAR(s.tx_bytes, 1024 * s.guest_seconds, 1.0);
    ok({"controlvm", "kesta_test", "poweroff"});

    // A group that adapter 1 is a member of cannot be removed, as in VirtualBox; once the
    // adapter has left it (on the stopped machine), it can.
    RunResult in_use = vbm({"bandwidthctl", "kesta_test", "remove", "kesta_test_net"});
    EXPECT_EQ(line_with(in_use.err, "error: The"),
              "VBoxManage: error: The bandwidth group 'kesta_test_net' is still in use");
    EXPECT_TRUE(contains(in_use.err, "(0x80bb000c)"));
    // The refused removal must leave the group as it was, including the limit of 1K set above.
    EXPECT_EQ(ok({"bandwidthctl", "kesta_test", "list"}).out,
              "Name: 'kesta_test_net', Type: Network, Limit: 1 KBytes\n");
    ok({"modifyvm", "kesta_test", "--nicbandwidthgroup1", "none"});
    // Without a group the key is left out altogether, so line_with() finds nothing and returns "".
    EXPECT_EQ(
        line_with(ok({"showvminfo", "kesta_test", "--machinereadable"}).out, "nicbandwidthgroup1="),
        "");
    ok({"bandwidthctl", "kesta_test", "remove", "kesta_test_net"});
    EXPECT_EQ(ok({"bandwidthctl", "kesta_test", "list"}).out, "No bandwidth groups defined\n");
    ok({"unregistervm", "kesta_test", "--delete"});
    EXPECT_FALSE(path_exists(slot_ + "/kesta_test"));
}

TEST_F(Answers, VersionHostAndExtensionPacks) {
    EXPECT_EQ(ok({"--version"}).out, "7.0.20r163906\n");
    RunResult host = ok({"list", "hostinfo"});
    EXPECT_TRUE(starts_with(host.out, "Host Information:\n\nHost time: "));
    EXPECT_TRUE(contains(host.out, "\nProcessor count: "));
    RunResult ext = ok({"list", "extpacks"});
    EXPECT_EQ(line_with(ext.out, "Pack no. 0:"),
              "Pack no. 0:   Oracle VM VirtualBox Extension Pack");
    EXPECT_EQ(line_with(ext.out, "VRDE Module:"), "VRDE Module:  VBoxVRDP");
    // The second argument asks for the call without -q, so the logo comes before the answer. The
    // other answers here start straight with their own text.
    RunResult logo = vbm({"list", "vms"}, true);
    EXPECT_TRUE(starts_with(logo.out, "Oracle VM VirtualBox Command Line Management Interface"));
}

// Both calls are logged whether or not they succeed, as the log is written before the command is
// carried out. The second names a machine that does not exist.
TEST_F(Answers, CallLogHoldsEveryArgumentExactly) {
    vbm({"createvm", "--name", "a \"quoted\"\tname", "--register"});
    vbm({"modifyvm", "x", "--description", "two\nlines\\", ""});
    std::string log;
    ASSERT_TRUE(read_file(home_ + "/calls.log", log));
    // Quotes, the tab, the newline and the backslash are escaped, so each call stays on one line,
    // and the empty last argument still shows as "".
    EXPECT_EQ(log,
              "[\"-q\",\"createvm\",\"--name\",\"a \\\"quoted\\\"\\tname\",\"--register\"]\n"
              "[\"-q\",\"modifyvm\",\"x\",\"--description\",\"two\\nlines\\\\\",\"\"]\n");
    std::string svc;
    ASSERT_TRUE(read_file(home_ + "/VBoxSVC.log", svc));
    // The service log puts arguments in unescaped, so the newline in the description breaks its
    // line; only the part before that is compared.
    EXPECT_TRUE(contains(svc, "-q modifyvm x --description"));
}

// Without VBOX_USER_HOME the state goes to .VirtualBox below the home directory. VBOXSIM_CALL_LOG
// moves only the call log, so VBoxSVC.log stays with the state.
TEST_F(Answers, StateFallsBackToHomeAndCallLogMayMove) {
    no_user_home_ = true;
    extra_env_ = {"VBOXSIM_CALL_LOG=" + root_ + "/calls.txt"};
    ok({"createvm", "--name", "elsewhere", "--basefolder", slot_, "--register"});
    EXPECT_TRUE(path_exists(root_ + "/.VirtualBox/vboxsim/registry.txt"));
    EXPECT_TRUE(path_exists(root_ + "/.VirtualBox/VBoxSVC.log"));
    EXPECT_FALSE(path_exists(root_ + "/.VirtualBox/calls.log"));
    std::string log;
    ASSERT_TRUE(read_file(root_ + "/calls.txt", log));
    EXPECT_EQ(log, "[\"-q\",\"createvm\",\"--name\",\"elsewhere\",\"--basefolder\",\"" + slot_ +
                       "\",\"--register\"]\n");
    // registry() reads the state below home_, which this call must not have used.
    EXPECT_EQ(registry().machines.size(), 0u) << "nothing in VBOX_USER_HOME";
}

// The IDE controller has two ports with two devices each, which makes four lines, and the floppy
// controller has one port with two devices, which makes two.
TEST_F(Answers, MachineReadableDescriptionListsEveryStorageSlot) {
    ok({"createvm", "--name", "kesta_test", "--basefolder", slot_, "--register"});
    ok({"storagectl", "kesta_test", "--name", "Hard Disk Controller", "--add", "ide"});
    ok({"storagectl", "kesta_test", "--name", "Floppy Controller", "--add", "floppy"});
    auto slots = [&] {
        std::string text = ok({"showvminfo", "kesta_test", "--machinereadable"}).out;
        std::string lines;
        size_t start = 0;
        // Goes from newline to newline, keeping the lines that begin with one of the two
        // controller names, in their order. Text after the last newline would be ignored.
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = text.substr(start, end - start);
            if (line.rfind("\"Hard Disk Controller-", 0) == 0 ||
                line.rfind("\"Floppy Controller-", 0) == 0) {
                lines += line + "\n";
            }
        }
        return lines;
    };
    // As VirtualBox shows them: every port and device, "none" where nothing is attached.
    EXPECT_EQ(slots(),
              "\"Hard Disk Controller-0-0\"=\"none\"\n\"Hard Disk Controller-0-1\"=\"none\"\n"
              "\"Hard Disk Controller-1-0\"=\"none\"\n\"Hard Disk Controller-1-1\"=\"none\"\n"
              "\"Floppy Controller-0-0\"=\"none\"\n\"Floppy Controller-0-1\"=\"none\"\n");
    ok({"storageattach", "kesta_test", "--storagectl", "Hard Disk Controller", "--port", "0",
        "--device", "0", "--type", "hdd", "--medium", disk_});
    ok({"storageattach", "kesta_test", "--storagectl", "Floppy Controller", "--port", "0",
        "--device", "1", "--type", "fdd", "--medium", "emptydrive"});
    // The disk gets its UUID when it is attached, so the expected text can only be put together
    // after reading it from the registry.
    std::string uuid;
    for (const Medium& m : registry().media) {
        if (m.location == disk_)
            uuid = m.uuid;
    }
    // An attached image gets a second line with its UUID right after its slot, while "emptydrive"
    // is a drive without an image and gets none.
    EXPECT_EQ(slots(),
              "\"Hard Disk Controller-0-0\"=\"" + disk_ +
                  "\"\n\"Hard Disk Controller-ImageUUID-0-0\"=\"" + uuid +
                  "\"\n\"Hard Disk Controller-0-1\"=\"none\"\n"
                  "\"Hard Disk Controller-1-0\"=\"none\"\n\"Hard Disk Controller-1-1\"=\"none\"\n"
                  "\"Floppy Controller-0-0\"=\"none\"\n\"Floppy Controller-0-1\"=\"emptydrive\"\n");
}

// Before it is attached, the disk is just a file that no machine uses, yet it can be described.
// The snapshot is then taken so that the disk has two users to be named: the machine itself and
// the snapshot "base" in square brackets.
TEST_F(Answers, DiskDescriptionNamesItsUsers) {
    RunResult loose = ok({"showhdinfo", disk_});
    EXPECT_FALSE(contains(loose.out, "(UUID: "));
    EXPECT_EQ(line_with(loose.out, "Location:"), "Location:       " + disk_);
    create_machine();
    ok({"snapshot", "kesta_test", "take", "base"});
    Registry reg = registry();
    const Machine& m = *reg.machine("kesta_test");
    EXPECT_EQ(line_with(ok({"showhdinfo", disk_}).out, "In use by VMs:"),
              "In use by VMs:  kesta_test (UUID: " + m.uuid +
                  ") [base (UUID: " + m.snapshots[0].uuid + ")]");
    // A new image file in the old one's place does not match the registered medium.
    ASSERT_TRUE(write_file_atomic(disk_, "another image"));
    RunResult mismatch = vbm({"showhdinfo", disk_});
    EXPECT_EQ(mismatch.status, 1);
    EXPECT_TRUE(contains(mismatch.err, "does not match the value"));
    // A missing file is a different failure from a changed one: it has a file error code and no
    // comparison with a registered medium.
    RunResult missing = vbm({"showhdinfo", slot_ + "/nothing.vdi"});
    EXPECT_TRUE(contains(missing.err, "code VBOX_E_FILE_ERROR (0x80bb0004)"));
}

// One command that must be refused, together with the answer expected for it.
struct StrictRow {
    // The loop replaces "DISK" by the test's disk and a leading "SLOT" by its slot directory, as
    // both paths are known only while the test runs.
    std::vector<std::string> args;
    // 2 when the command line can't be read, 1 when it was read but the command is refused.
    int status;
    const char* code;  // "(0x........)" expected in the output, or "" for none
    const char* text;  // a part of the first error line
};

// All rows run against the same machine, so each one relies on the earlier ones having changed
// nothing. The checks after the loop confirm this for memory, CPUs and snapshots.
TEST_F(Strictness, RefusesWhatVirtualBoxRefuses) {
    create_machine();
    // The memory rows show the two stages of checking. 4294967296 is 2 to the 32nd and does not
    // fit a 32-bit option, so the parser refuses it with status 2. 2097153 does fit but is one
    // above the largest size, so the command refuses it with status 1. In the same way "03" is a
    // readable number, 3, below the minimum of 4.
    const StrictRow rows[] = {
        {{"modifyvm", "kesta_test", "--memory", "abc"},
         2,
         "(0x80070057)",
         "Invalid argument format: abc"},
        {{"modifyvm", "kesta_test", "--memory"},
         2,
         "(0x80070057)",
         "--memory: RTGetOpt: Command line option needs argument."},
        {{"modifyvm", "kesta_test", "--bogus", "1"}, 2, "(0x80070057)", "Unknown option: --bogus"},
        {{"modifyvm", "kesta_test", "--cpus", "0"},
         1,
         "(0x80070057)",
         "Invalid virtual CPU count: 0"},
        {{"modifyvm", "kesta_test", "--cpus", "65"},
         1,
         "(0x80070057)",
         "Invalid virtual CPU count: 65 (must be in range [1, 64])"},
        {{"modifyvm", "kesta_test", "--memory", "2097153"},
         1,
         "(0x80070057)",
         "Invalid RAM size: 2097153 MB (must be in range [4, 2097152] MB)"},
        {{"modifyvm", "kesta_test", "--memory", "03"},
         1,
         "(0x80070057)",
         "Invalid RAM size: 3 MB (must be in range [4, 2097152] MB)"},
        // A leading 0 reads the rest as octal: 9 is no octal digit.
        {{"modifyvm", "kesta_test", "--memory", "0190"},
         2,
         "(0x80070057)",
         "Invalid argument format: 0190"},
        {{"modifyvm", "kesta_test", "--memory", "4294967296"},
         2,
         "(0x80070057)",
         "Invalid argument format: 4294967296"},
        {{"modifyvm", "kesta_test", "--memory", "256MB"},
         2,
         "(0x80070057)",
         "Invalid argument format: 256MB"},
        {{"modifyvm", "kesta_test", "--memory", "-256"},
         2,
         "(0x80070057)",
         "Invalid argument format: -256"},
        {{"modifyvm", "kesta_test", "--boot1", "tape"},
         1,
         "(0x80070057)",
         "Invalid --boot1 argument 'tape'"},
        {{"modifyvm", "kesta_test", "--acpi", "yes"},
         1,
         "(0x80070057)",
         "Invalid --acpi argument 'yes'"},
        {{"modifyvm", "kesta_test", "--natpf1", "corvane,tcp,127.0.0.1,34567,,80"},
         1,
         "(0x80070057)",
         "A NAT rule of this name already exists"},
        {{"modifyvm", "nobody", "--memory", "64"},
         1,
         "(0x80bb0001)",
         "Could not find a registered machine named 'nobody'"},
        {{"createvm", "--name", "x", "--ostype", "Amiga"},
         1,
         "(0x80bb0001)",
         "Guest OS type 'Amiga' is invalid"},
        {{"createvm", "--name", "kesta_test", "--basefolder", "/nonexistent-dir-x", "--register"},
         1,
         "(0x80bb000c)",
         "already exists"},
        {{"createvm", "--name", "kesta_test", "--basefolder", "SLOT"},
         1,
         "(0x80bb0004)",
         "already exists"},
        {{"storagectl", "kesta_test", "--name", "X", "--add", "tape"},
         1,
         "(0x80070057)",
         "Invalid --add argument 'tape'"},
        {{"storagectl", "kesta_test", "--name", "Hard Disk Controller", "--add", "ide"},
         1,
         "(0x80bb000c)",
         "already exists"},
        {{"storagectl", "kesta_test", "--name", "Y", "--add", "ide", "--controller", "IntelAhci"},
         1,
         "(0x80070057)",
         "Invalid --type argument"},
        {{"storagectl", "kesta_test", "--name", "Nope", "--remove"},
         1,
         "(0x80bb0001)",
         "Could not find a storage controller named 'Nope'"},
        {{"storageattach", "kesta_test", "--storagectl", "Nope", "--port", "0", "--device", "0",
          "--type", "hdd", "--medium", "DISK"},
         1,
         "(0x80bb0001)",
         "Could not find a controller named 'Nope'"},
        {{"storageattach", "kesta_test", "--storagectl", "Hard Disk Controller", "--port", "1",
          "--device", "0", "--type", "hdd", "--medium", "DISK"},
         1,
         "(0x80070057)",
         "out of range"},
        {{"storageattach", "kesta_test", "--storagectl", "Hard Disk Controller", "--port", "0",
          "--device", "0", "--type", "hdd", "--medium", "SLOT/missing.vdi"},
         1,
         "(0x80bb0004)",
         "Could not find file for the medium"},
        {{"closemedium", "disk", "DISK"},
         1,
         "(0x80bb000c)",
         "still attached to 1 virtual machines"},
        {{"registervm", "kesta_test/kesta_test.vbox"}, 1, "(0x80070057)", "is not fully qualified"},
        {{"registervm", "SLOT/none.vbox"}, 1, "(0x80bb0004)", "File not found"},
        {{"snapshot", "kesta_test", "delete", "nothing"},
         1,
         "(0x80bb0001)",
         "Could not find a snapshot named 'nothing'"},
        {{"snapshot", "kesta_test", "restorecurrent"},
         1,
         "(0x80bb0001)",
         "This machine does not have any snapshots"},
        {{"controlvm", "kesta_test", "pause"},
         1,
         "",
         "Machine 'kesta_test' is not currently running"},
        {{"controlvm", "kesta_test", "fly"}, 2, "(0x80070057)", "Invalid parameter 'fly'"},
        {{"debugvm", "kesta_test", "statistics", "--pattern", "x"},
         1,
         "(0x80bb0002)",
         "is not currently running"},
        {{"bandwidthctl", "kesta_test", "set", "nope", "--limit", "1G"},
         1,
         "(0x80bb0001)",
         "Could not find a bandwidth group named 'nope'"},
        {{"bandwidthctl", "kesta_test", "add", "kesta_test_net", "--type", "network", "--limit",
          "1G"},
         1,
         "(0x80bb000c)",
         "already exists"},
        {{"bandwidthctl", "kesta_test", "set", "kesta_test_net", "--limit", "lots"},
         2,
         "(0x80070057)",
         "Limit 'lots' is invalid"},
        {{"sharedfolder", "add", "kesta_test", "--name", "shared", "--hostpath", "SLOT"},
         1,
         "(0x80bb000c)",
         "already exists"},
        {{"sharedfolder", "add", "kesta_test", "--name", "rel", "--hostpath", "relative"},
         1,
         "(0x80070057)",
         "is not absolute"},
        {{"startvm", "kesta_test", "--type", "window"},
         1,
         "(0x80070057)",
         "Invalid session type 'window'"},
        {{"list", "things"}, 2, "(0x80070057)", "Unknown subcommand 'things'"},
    };
    for (const StrictRow& row : rows) {
        std::vector<std::string> args;
        // Taken by value because it is changed below, while the table stays constant.
        for (std::string a : row.args) {
            // The first four characters are cut off and the rest is kept, so "SLOT/missing.vdi"
            // becomes a path in the slot directory and "SLOT" alone the directory itself.
            if (starts_with(a, "SLOT"))
                a = slot_ + a.substr(4);
            if (a == "DISK")
                a = disk_;
            args.push_back(a);
        }
        RunResult r = vbm(args);
        SCOPED_TRACE(join(args) + "\n" + r.all());
        EXPECT_EQ(r.status, row.status);
        EXPECT_TRUE(contains(r.err, row.code));
        // Searched in the first line only: the details and context lines that follow could hold
        // the same words and hide a wrong message.
        EXPECT_TRUE(starts_with(r.err, "VBoxManage: error: ") &&
                    contains(r.err.substr(0, r.err.find('\n')), row.text));
    }
    // None of the refused commands changed the machine.
    RunResult info = ok({"showvminfo", "kesta_test", "--machinereadable"});
    EXPECT_EQ(line_with(info.out, "memory="), "memory=256");
    EXPECT_EQ(line_with(info.out, "cpus="), "cpus=1");
    EXPECT_EQ(vbm({"snapshot", "kesta_test", "list"}).out,
              "This machine does not have any snapshots\n");
}

// Numbers are read as VBoxManage's option parser reads them: decimal, 0x hex, leading-0 octal;
// names without regard to case, kept in VirtualBox's spelling.
TEST_F(Strictness, AcceptsWhatVirtualBoxAccepts) {
    // The rows are applied to one machine in turn, so each starts from what the earlier ones set.
    create_machine();
    // 0x100 and 0400 (4 times 64) are both 256, while "08" is taken as 8 although 8 is no octal
    // digit. 2097152 and 64 are the largest values allowed; the test above has one more of each
    // refused. The new SATA controller is number 2 because the machine already has controllers 0
    // and 1.
    const struct {
        std::vector<std::string> args;
        const char* key;    // of the machine-readable description
        const char* shown;  // its line afterwards
    } rows[] = {
        {{"modifyvm", "kesta_test", "--memory", "0x100"}, "memory=", "memory=256"},
        {{"modifyvm", "kesta_test", "--memory", "0400"}, "memory=", "memory=256"},
        {{"modifyvm", "kesta_test", "--memory", "08"}, "memory=", "memory=8"},
        {{"modifyvm", "kesta_test", "--memory", "2097152"}, "memory=", "memory=2097152"},
        {{"modifyvm", "kesta_test", "--cpus", "64"}, "cpus=", "cpus=64"},
        {{"modifyvm", "kesta_test", "--ostype", "ubuntu_64"}, "ostype=", "ostype=\"Ubuntu_64\""},
        {{"storagectl", "kesta_test", "--name", "S", "--add", "SATA", "--controller", "intelahci"},
         "storagecontrollertype2=",
         "storagecontrollertype2=\"IntelAhci\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args[2] + " " + row.args.back());
        ok(row.args);
        EXPECT_EQ(line_with(ok({"showvminfo", "kesta_test", "--machinereadable"}).out, row.key),
                  row.shown);
    }
}

// Covers both sides of the lock: commands that change settings are refused while the VM runs, and
// those meant for a running VM still work and show in its description at once.
TEST_F(Strictness, RunningMachineHoldsTheSessionLock) {
    create_machine();
    ok({"startvm", "kesta_test", "--type", "headless"});
    // The last row is a second start of the same machine, which must fail on the same lock and not
    // create a second VM process.
    const std::vector<std::string> refused[] = {
        {"modifyvm", "kesta_test", "--cableconnected1", "off"},
        {"storagectl", "kesta_test", "--name", "Floppy Controller", "--remove"},
        {"storageattach", "kesta_test", "--storagectl", "Floppy Controller", "--port", "0",
         "--device", "0", "--medium", "none"},
        {"sharedfolder", "add", "kesta_test", "--name", "more", "--hostpath", "/tmp"},
        {"unregistervm", "kesta_test", "--delete"},
        {"startvm", "kesta_test"},
    };
    for (const auto& args : refused) {
        RunResult r = vbm(args);
        SCOPED_TRACE(join(args) + "\n" + r.all());
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"));
    }
    EXPECT_EQ(line_with(vbm({"modifyvm", "kesta_test", "--memory", "64"}).err, "error: The"),
              "VBoxManage: error: The machine 'kesta_test' is already locked for a session (or "
              "being unlocked)");
    // These two are refused because of the state the machine is in and not because of the lock,
    // hence the other code: a running VM can't be restored, and one that is not paused can't be
    // resumed.
    EXPECT_TRUE(contains(vbm({"snapshot", "kesta_test", "restorecurrent"}).err, "(0x80bb0002)"));
    EXPECT_TRUE(contains(vbm({"controlvm", "kesta_test", "resume"}).err, "(0x80bb0002)"));
    // These go to the running VM and need no write lock, so they succeed where modifyvm failed.
    ok({"controlvm", "kesta_test", "setlinkstate1", "off"});
    ok({"controlvm", "kesta_test", "cpuexecutioncap", "40"});
    ok({"bandwidthctl", "kesta_test", "set", "kesta_test_net", "--limit", "250K"});
    // The refused value 0 must not replace the 40 set just before, which is checked below.
    EXPECT_TRUE(
        contains(vbm({"controlvm", "kesta_test", "cpuexecutioncap", "0"}).err, "(0x80070057)"));
    RunResult info = ok({"showvminfo", "kesta_test", "--machinereadable"});
    EXPECT_EQ(line_with(info.out, "cableconnected1="), "cableconnected1=\"off\"");
    EXPECT_EQ(line_with(info.out, "cpuexecutioncap="), "cpuexecutioncap=40");
    EXPECT_EQ(line_with(ok({"bandwidthctl", "kesta_test", "list"}).out, "Name:"),
              "Name: 'kesta_test_net', Type: Network, Limit: 250 KBytes");
    ok({"controlvm", "kesta_test", "poweroff"});
    // Without a VM process VBoxManage finds no console: a message without a result code.
    RunResult off = vbm({"controlvm", "kesta_test", "poweroff"});
    EXPECT_EQ(off.status, 1);
    // The whole text is compared, which proves that no details line with a code follows.
    EXPECT_EQ(off.err, "VBoxManage: error: Machine 'kesta_test' is not currently running\n");
}

// Eight threads make four rounds of two calls each, 64 in all, while the VM process works on its
// own every 0.02 seconds. A save based on an old copy of the state would lose a snapshot.
TEST_F(Answers, ConcurrentCallsBesideARunningVmProcess) {
    scenario("vm tick 0.02\n");
    create_machine();
    ok({"startvm", "kesta_test", "--type", "headless"});
    std::vector<std::thread> threads;
    // Each thread changes only its own element and the vector keeps its size, so no mutex is
    // needed.
    std::vector<int> failures(8, 0);
    threads.reserve(8);
    for (int i = 0; i < 8; ++i) {
        // i is captured by value, as the loop changes its own i while the threads are already
        // running.
        threads.emplace_back([this, i, &failures] {
            for (int j = 0; j < 4; ++j) {
                failures[static_cast<size_t>(i)] +=
                    vbm({"snapshot", "kesta_test", "take", format("s%d_%d", i, j)}).status != 0;
                failures[static_cast<size_t>(i)] +=
                    vbm({"controlvm", "kesta_test", "cpuexecutioncap", std::to_string(10 + i)})
                        .status != 0;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
    RunResult list = ok({"snapshot", "kesta_test", "list"});
    // 8 threads times 4 snapshots makes 32, one line each.
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 32) << "no change was lost";
    // Each new snapshot becomes the current one, so exactly one star may be left whatever the
    // order of the calls.
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '*'), 1);
    EXPECT_EQ(vm_state(), "running");
    Session s = session();
    EXPECT_TRUE(process_alive(s.pid, s.pid_start));
    ok({"controlvm", "kesta_test", "poweroff"});
}

// The lock is free during the delay, so a removal that falls into it is found when the call takes
// the lock again. The call must then fail without creating the directory anew and without running
// createvm.
TEST_F(Answers, StateDirectoryRemovedDuringACallStaysRemoved) {
    scenario("delay 1.5 createvm\n");
    RunResult r;
    std::thread call([&] {
        r = vbm({"createvm", "--name", "late", "--basefolder", slot_, "--register"});
    });
    // The call is logged under the lock, before its delay.
    EXPECT_TRUE(wait_for([&] { return path_exists(home_ + "/calls.log"); }));
    remove_tree(home_);
    // r is written by the thread, so it may be read only after the join.
    call.join();
    EXPECT_EQ(r.status, 1);
    // This is the code printed for a home directory that can't be used, so the call failed at
    // taking the lock again.
    EXPECT_TRUE(contains(r.err, "(0x80004005)")) << r.err;
    EXPECT_FALSE(path_exists(home_)) << "the owner's removal holds";
    EXPECT_FALSE(path_exists(slot_ + "/late"));
}

// Each thread creates and changes a machine of its own, but all share one registry. If a call
// loaded it before another saved, one machine or its memory size would be missing at the end.
TEST_F(Answers, ConcurrentCallsKeepEveryChange) {
    std::vector<std::thread> threads;
    // Starts at -1, so a thread that never stored its result would be noticed as well.
    std::vector<int> status(8, -1);
    threads.reserve(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([this, i, &status] {
            std::string name = format("vm%d", i);
            // Adds up the two exit codes, so 0 means that both calls succeeded.
            status[static_cast<size_t>(i)] =
                vbm({"createvm", "--name", name, "--basefolder", slot_, "--register"}).status +
                vbm({"modifyvm", name, "--memory", std::to_string(64 + i)}).status;
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(status[static_cast<size_t>(i)], 0);
    Registry reg = registry();
    ASSERT_EQ(reg.machines.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        // The memory sizes run from 64 to 71, a different one for each machine, so a setting that
        // ended up with the wrong machine would show.
        EXPECT_EQ(reg.machine(format("vm%d", i))->config.get("memory"), std::to_string(64 + i));
    }
    std::string log;
    read_file(home_ + "/calls.log", log);
    // 8 threads times 2 calls makes 16 lines; none of these arguments holds a newline, so every
    // line is one call.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 16);
}

}  // namespace
}  // namespace vboxsim

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include <signal.h>
#include <sys/wait.h>

#include "support/fake_clock.h"
#include "vbox/vbox_machine.h"
#include "vbox/vbox_test_util.h"

namespace {

// Drives the CPU cap, bandwidth limit, network cable and consumption readings of a VBOX_MACHINE
// against the scripted VBoxManage, so no real virtual machine is needed. A typical test sets the
// machine's state, optionally installs an answer rule, captures standard error around the call,
// then compares the result code, the log line and the recorded command. With no rule installed the
// script prints nothing and exits 0, which is why the plain cases expect 0. CPU time is the
// exception: it is measured on a real forked process.
class ThrottleTest : public SlotFixture {
  protected:
    void SetUp() override {
        // Must come first: it enters the temporary slot directory and puts the scripted tool on
        // PATH.
        SlotFixture::SetUp();
        vm.machine_name = "kesta_x";
        vm.vm_target = "kesta_x";
    }
    VBOX_MACHINE vm;
    // Needs at least one recorded command, since back() on an empty vector is undefined.
    std::string last() { return replay().back(); }
};

TEST_F(ThrottleTest, CpuCap) {
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(0, vm.set_cpu_cap(35));
    EXPECT_EQ("P Setting CPU throttle for VM. (35%)\n", strip_prefixes(err.text()));
    EXPECT_EQ("VBoxManage -q controlvm \"kesta_x\" cpuexecutioncap 35", last());
}

// A version must be later than 4.2.0 to get bandwidthctl, so 4.2.0 itself and the unparsable
// "unknown" both take the modifyvm form. A limit of 0 means unlimited: it becomes 1024G for
// bandwidthctl but stays 0 for --nicspeed1.
TEST_F(ThrottleTest, BandwidthLimitByVersion) {
    const struct {
        const char* version;
        int kilobytes;
        const char* message;
        const char* command;
    } rows[] = {
        {"4.3.0", 0, "P Setting network throttle for VM. (1024GB)\n",
         "bandwidthctl \"kesta_x\" set \"kesta_x_net\" --limit 1024G"},
        {"4.3.0", 250, "P Setting network throttle for VM. (250KB)\n",
         "bandwidthctl \"kesta_x\" set \"kesta_x_net\" --limit 250K"},
        {"4.2.0", 0, "P Setting network throttle for VM. (1024GB)\n",
         "modifyvm \"kesta_x\" --nicspeed1 0"},
        {"4.2.0", 250, "P Setting network throttle for VM. (250KB)\n",
         "modifyvm \"kesta_x\" --nicspeed1 250"},
        {"unknown", 8, "P Setting network throttle for VM. (8KB)\n",
         "modifyvm \"kesta_x\" --nicspeed1 8"},
    };
    for (const auto& row : rows) {
        vm.vbox_version = row.version;
        // Reopening truncates the file, so each row sees only its own message.
        StderrCapture err(root_ + "/err.txt");
        EXPECT_EQ(0, vm.set_bandwidth_limit(row.kilobytes));
        EXPECT_EQ(row.message, strip_prefixes(err.text()));
        EXPECT_EQ(std::string("VBoxManage -q ") + row.command, last());
    }
}

TEST_F(ThrottleTest, CableUsesModifyvmOfflineAndControlvmOnline) {
    const struct {
        bool online, enabled;
        const char* command;
        const char* message;
    } rows[] = {
        {false, true, "modifyvm \"kesta_x\" --cableconnected1 on",
         "P Enabling network access for VM.\n"},
        {false, false, "modifyvm \"kesta_x\" --cableconnected1 off",
         "P Disabling network access for VM.\n"},
        {true, true, "controlvm \"kesta_x\" setlinkstate1 on",
         "P Enabling network access for VM.\n"},
        {true, false, "controlvm \"kesta_x\" setlinkstate1 off",
         "P Disabling network access for VM.\n"},
    };
    for (const auto& row : rows) {
        vm.online = row.online;
        StderrCapture err(root_ + "/err.txt");
        EXPECT_EQ(0, vm.set_cable_connected(row.enabled));
        EXPECT_EQ(row.message, strip_prefixes(err.text()));
        EXPECT_EQ(std::string("VBoxManage -q ") + row.command, last());
        // The machine is shared by the rows and `enabled` alternates, so from the second row on
        // the flag has to flip each time.
        EXPECT_EQ(!row.enabled, vm.network_suspended);
    }
}

// The flag is set before the command runs, so it records the requested state even when VirtualBox
// refuses the change.
TEST_F(ThrottleTest, FailingUnplugStillMarksTheNetworkSuspended) {
    answer("*", "error (0x80bb0007)\n");
    FakeClock clock;
    StderrCapture err(root_ + "/err.txt");
    EXPECT_TRUE(VBOX_MACHINE::is_session_locked_error(vm.set_cable_connected(false)));
    std::string log = strip_prefixes(err.text());
    EXPECT_NE(std::string::npos, log.find("P Error in disable network for VM: ")) << log;
    EXPECT_TRUE(vm.network_suspended);
}

// The first row sums 1000 and 234 to 1234. In the last, the c=" inside desc=" follows a name
// character and is skipped, leaving 1.5e3.
TEST_F(ThrottleTest, NetworkCountersAddEveryCounter) {
    const struct {
        const char* output;
        double expected;
    } rows[] = {
        {"<Statistics>\n<Counter c=\"1000\" unit=\"bytes\" "
         "name=\"/Devices/e1000#0/ReceiveBytes\"/>\n"
         "<Counter c=\"234\" unit=\"bytes\" "
         "name=\"/Devices/e1000#1/ReceiveBytes\"/>\n</Statistics>\n",
         1234},
        {"<Statistics>\n</Statistics>\n", 0},
        {"<Counter c=\"x\"/><Counter c=\"5\"/>", 5},
        // Words that strtod reads as numbers are not numbers of bytes.
        {"<Counter c=\"nan\"/><Counter c=\"inf\"/><Counter c=\"1e999\"/><Counter c=\"9\"/>", 9},
        {"<Counter desc=\"7\" c=\"1.5e3\"/>", 1500},
    };
    for (const auto& row : rows) {
        // The first matching rule wins, so an earlier "*" rule would otherwise keep answering for
        // the later rows.
        clear_rules();
        answer("*", row.output);
        // Starting at -1 shows that an expected 0 was really written.
        double value = -1;
        EXPECT_EQ(0, vm.read_bytes_received(value));
        EXPECT_EQ(row.expected, value) << row.output;
    }
    EXPECT_EQ("VBoxManage -q debugvm \"kesta_x\" statistics --pattern \"/Devices/*/ReceiveBytes\"",
              last());
    double sent = -1;
    // The last row's rule is still installed, so this stores 1500, which the failing read below
    // must leave alone.
    EXPECT_EQ(0, vm.read_bytes_sent(sent));
    EXPECT_EQ("VBoxManage -q debugvm \"kesta_x\" statistics --pattern \"/Devices/*/TransmitBytes\"",
              last());
    // The pattern reaches the tool unexpanded.
    EXPECT_EQ("-q debugvm kesta_x statistics --pattern /Devices/*/TransmitBytes", calls().back());
    clear_rules();
    answer("*", "VBoxManage: error: Machine not running (0x80bb0002)\n");
    FakeClock clock;
    StderrCapture err(root_ + "/err.txt");
    // The script exits 0 even here, so the code can only come from the printed text.
    EXPECT_EQ(static_cast<int>(0x80BB0002u), vm.read_bytes_sent(sent));
    err.text();
    EXPECT_EQ(1500, sent);  // unchanged
}

TEST_F(ThrottleTest, CpuTimeNeverDecreases) {
    vm.peak_cpu_time = 12.5;
    EXPECT_EQ(12.5, vm.vm_cpu_time());  // no process: nothing measured
    pid_t pid = fork();
    // The child spins forever to burn CPU time and never returns into the test code; volatile
    // keeps the loop from being optimized away.
    if (pid == 0) {
        volatile unsigned long spin = 0;
        for (;;)
            ++spin;
    }
    vm.vm_pid = pid;
    EXPECT_EQ(12.5, vm.vm_cpu_time());  // a fresh process measures far less
    // Without this reset the old peak of 12.5 would hide the small real measurement.
    vm.peak_cpu_time = 0;
    double measured = 0;
    // Polls every 10 ms, for about 2 seconds at most, until the child's CPU time becomes visible.
    for (int i = 0; i < 200 && measured <= 0; ++i) {
        usleep(10000);
        measured = vm.vm_cpu_time();
    }
    EXPECT_GT(measured, 0);
    kill(pid, SIGKILL);
    // Reaping removes the zombie, so the process id no longer names the child when the time is
    // read again.
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(measured, vm.vm_cpu_time());  // the process is gone: the peak stays
}

}  // namespace

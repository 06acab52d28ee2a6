// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The supervision loop over the real VBOX_MACHINE and the simulated VirtualBox, with the cycles
// run on a virtual clock: the network counters, read only every 600 cycles, reach the client
// without ten minutes of real time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "runtime/kesta_api.h"
#include "support/fake_clock.h"
#include "vbox/vbox_machine.h"
#include "wrapper/fake_ops_test_util.h"
#include "wrapper/ops.h"
#include "wrapper/supervisor.h"

namespace {

class LoopOnSimulatedVirtualBox : public ::testing::Test {
  protected:
    // The slot directory becomes the working directory, because the test names its disk image by a
    // relative path; old_cwd is kept for the way back.
    std::string dir, old_cwd;

    void SetUp() override {
        char tmpl[] = "/tmp/corvane_loopnet_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(system(("mkdir -p " + dir + "/slot " + dir + "/vbox").c_str()), 0);
        std::ofstream(dir + "/slot/vm_image.vdi") << std::string(4096, 'D');
        std::ofstream(dir + "/scenario.txt") << "guest net 1000 500\nvm lifetime 120\n";
        // Goes in front of the inherited PATH, so that a command looked up by name is found among
        // the simulator's programs before any real one.
        std::string path = std::string(CORVANE_SIM_BIN_DIR) + ":" + getenv("PATH");
        setenv("PATH", path.c_str(), 1);
        setenv("VBOX_USER_HOME", (dir + "/vbox").c_str(), 1);
        setenv("VBOXSIM_SCENARIO", (dir + "/scenario.txt").c_str(), 1);
        // With a null buffer getcwd allocates the result itself, hence the free once it is copied.
        char* cwd = getcwd(nullptr, 0);
        old_cwd = cwd;
        free(cwd);
        ASSERT_EQ(chdir((dir + "/slot").c_str()), 0);
    }
    void TearDown() override {
        // Leaves the slot first, since the removal below would otherwise delete the directory the
        // process stands in.
        if (chdir(old_cwd.c_str()) != 0)
            perror("chdir");
        if (system(("rm -rf " + dir).c_str()) != 0)
            perror("rm");
    }
};

TEST_F(LoopOnSimulatedVirtualBox, NetworkCountersReachTheClientEvery600Cycles) {
    VBOX_MACHINE vm;
    vm.vbox_version = "7.0.20r163906";
    vm.vbox_user_home = dir + "/vbox";
    vm.machine_name = "kesta_loopnet";
    vm.vm_description = "loop network test";
    vm.disk_image_file = "vm_image.vdi";
    vm.os_name = "Linux26";
    vm.memory_size_mb = "64";
    vm.cpu_count = "1";
    vm.enable_network = true;
    APP_INIT_DATA aid;
    aid.global_preferences.daily_xfer_limit_mb = 100;
    KESTA_STATUS status;
    FakeRuntime rt;
    VBOX_MACHINE_OPS ops(vm);
    SUPERVISOR loop(vm, ops, rt, status, aid);

    ASSERT_EQ(loop.bring_up_machine(), STEP::GO_ON) << rt.ended;
    ASSERT_EQ(loop.wait_for_online(), STEP::GO_ON) << rt.ended;
    sleep(2);  // real guest time, so that the counters have something to count
    {
        // Lives only in this block: the bring-up, the sleep above and the power-off at the end run
        // outside it.
        FakeClock clock;
        // Stops one cycle short of the 600th, to show that the counters are still untouched at
        // that point.
        for (int cycle = 1; cycle <= 599; cycle++) {
            ASSERT_EQ(loop.run_cycle(), STEP::GO_ON) << rt.ended;
        }
        EXPECT_EQ(loop.s.net_bytes_sent, 0);
        EXPECT_EQ(rt.count("report_app_status_aux"), 1);  // the VM process report only
        ASSERT_EQ(loop.run_cycle(), STEP::GO_ON) << rt.ended;
        // After 600 cycles the elapsed time is 600, so each cycle counts for one second.
        EXPECT_EQ(loop.s.job_elapsed, 600);
    }
    EXPECT_GT(loop.s.net_bytes_received, 0);
    EXPECT_GT(loop.s.net_bytes_sent, 0);
    EXPECT_FALSE(loop.s.net_report_pending);
    ASSERT_EQ(rt.count("report_app_status_aux"), 2);
    // Built from the loop's own values, because the byte counts depend on how much real time the
    // guest had. Of the two reports only the second may carry them, so the full text must occur
    // once.
    std::string expected = "report_app_status_aux(" + FakeRuntime::num(loop.s.job_cpu_time) +
                           ",0,0," + std::to_string(vm.vm_pid) + "," +
                           FakeRuntime::num(loop.s.net_bytes_sent) + "," +
                           FakeRuntime::num(loop.s.net_bytes_received) + ")";
    EXPECT_EQ(rt.count(expected), 1) << expected;
    EXPECT_EQ(vm.power_off(), 0);
}

}  // namespace

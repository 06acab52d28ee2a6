// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// One machine through its whole life on the simulated VirtualBox: creation, start, the floppy,
// limits, the cable, pause and resume, a checkpoint, counters, power-off, a restart from the
// snapshot and the final removal.
#include <sys/stat.h>

#include "support/errors.h"
#include "support/fake_clock.h"
#include "vbox/vbox_machine.h"
#include "vbox/vbox_test_util.h"

namespace {

// The fixture's TearDown, the expected log lines and the bandwidth group name (NAME plus "_net")
// all build on this one name. A test that gave its machine another name would have to power it off
// itself.
const char NAME[] = "kesta_0123456789abcdef";

class LifeOnStandInTest : public SlotFixture {
  protected:
    void SetUp() override {
        SlotFixture::SetUp();
        std::string sim = CORVANE_SIM_BIN_DIR;
        ASSERT_EQ(0, access((sim + "/VBoxManage").c_str(), X_OK)) << "stand-in not built";
        setenv("PATH", (sim + ":" + old_path_).c_str(), 1);
        // Both variables are saved before they are overwritten below; in the other order TearDown
        // would restore the test's own values.
        save_env("VBOX_USER_HOME", user_home_);
        save_env("VBOXSIM_SCENARIO", scenario_);
        setenv("VBOX_USER_HOME", (root_ + "/vboxhome").c_str(), 1);
        setenv("VBOXSIM_SCENARIO", (root_ + "/scenario.txt").c_str(), 1);
        mkdir_p(root_ + "/vboxhome");
        mkdir_p(slot_ + "/shared");
        write_text(slot_ + "/vm_image.vdi", std::string(1 << 20, '\0'));
        // The default scenario. The guest log text is the one WholeLife searches for; scenario()
        // writes to this same path, so a test that calls it must state all the lines it needs.
        write_text(root_ + "/scenario.txt",
                   "vm tick 0.05\nguest log 0.2 hello from the guest\nguest net 1000 500\n");
        APP_INIT_DATA aid;
        aid.major_version = 7;
        aid.minor_version = 2;
        aid.release = 16;
        snprintf(aid.host_info.p_features, sizeof(aid.host_info.p_features), "fpu vmx sse2");
        use_init_data(aid);
    }
    void TearDown() override {
        // Whatever the test left running goes.
        std::string cmd =
            "VBoxManage -q controlvm " + std::string(NAME) + " poweroff >/dev/null 2>&1";
        // A failure is normal here, since most tests have already removed the machine; the empty
        // `if` only consumes the result. The command has to run before the restores below, while
        // VBOX_USER_HOME still leads to the test's machines.
        if (system(cmd.c_str())) {
        }
        restore_env("VBOX_USER_HOME", user_home_);
        restore_env("VBOXSIM_SCENARIO", scenario_);
        SlotFixture::TearDown();
    }
    // The bool tells an unset variable from one set to an empty string. The value is copied
    // because the pointer from getenv may not survive a later setenv.
    static void save_env(const char* name, std::pair<bool, std::string>& slot) {
        const char* v = getenv(name);
        slot = {v != nullptr, v ? v : ""};
    }
    static void restore_env(const char* name, const std::pair<bool, std::string>& slot) {
        if (slot.first) {
            setenv(name, slot.second.c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    // The stand-in's call log: one JSON array of the arguments per call.
    std::vector<std::string> sim_calls() {
        return split_lines(read_text(root_ + "/vboxhome/calls.log"));
    }
    bool called(const std::string& json) {
        for (const std::string& line : sim_calls()) {
            // The whole line is compared, so an additional, missing or reordered argument counts
            // as a different call.
            if (line == json)
                return true;
        }
        return false;
    }

  public:
    // The stand-in's call-log line of "-q" and `args`.
    static std::string json(const std::vector<std::string>& args) {
        std::string line = "[\"-q\"";
        for (const std::string& a : args) {
            line += ",\"";
            for (char c : a) {
                // Only quotes and backslashes are escaped. An argument with a line feed could
                // never match, because the log is compared line by line.
                if (c == '"' || c == '\\')
                    line += '\\';
                line += c;
            }
            line += "\"";
        }
        return line + "]";
    }

  protected:
    // The call-log lines whose command (first argument after "-q") is not a query.
    std::vector<std::string> sim_changes() {
        std::vector<std::string> out;
        for (const std::string& line : sim_calls()) {
            // Polling sends a number of showvminfo calls that depends on timing, so these would
            // make an exact comparison unstable. Other reading commands, such as "list extpacks"
            // and "--version", stay in and must be expected.
            if (line.find("[\"-q\",\"showvminfo\"") == 0 ||
                line.find("[\"-q\",\"showhdinfo\"") == 0) {
                continue;
            }
            out.push_back(line);
        }
        return out;
    }
    void scenario(const std::string& text) { write_text(root_ + "/scenario.txt", text); }
    // Sets the basic fields only and switches no option off. When `vm` is reused, options enabled
    // earlier stay enabled, which is why the plain row comes first in the creation test.
    void plain_job() {
        vm.machine_name = NAME;
        vm.vm_description = "plain";
        vm.cpu_count = "2";
        vm.memory_size_mb = "256";
        vm.os_name = "Linux26";
        vm.disk_image_file = "vm_image.vdi";
    }
    // Polls (in real time, at most 10 s) until `done`.
    template <typename F>
    bool poll(F done) {
        for (int i = 0; i < 200; ++i) {
            // Each round reads the state anew and also echoes new guest log lines, so `done` can
            // look at the flags or at vm_log.
            vm.refresh_state(false);
            if (done())
                return true;
            usleep(50000);
        }
        return false;
    }
    std::pair<bool, std::string> user_home_, scenario_;
    VBOX_MACHINE vm;
};

TEST_F(LifeOnStandInTest, WholeLife) {
    vm.machine_name = NAME;
    vm.vm_description = "life";
    vm.cpu_count = "1";
    vm.memory_size_mb = "256";
    vm.os_name = "Ubuntu_64";
    vm.disk_image_file = "vm_image.vdi";
    vm.enable_floppyio = true;
    vm.floppy_image_file = "vm_floppy_0.img";
    vm.enable_network = true;
    vm.pf_guest_port = 80;
    vm.enable_shared_directory = true;
    vm.enable_remotedesktop = true;
    const std::string n = std::string("\"") + NAME + "\"";

    StderrCapture err(root_ + "/err.txt");
    ASSERT_EQ(0, vm.detect_virtualbox());
    EXPECT_EQ(root_ + "/vboxhome", vm.vbox_user_home);
    EXPECT_TRUE(vm.vbox_version_after(4, 2, 0)) << vm.vbox_version;
    std::string message;
    EXPECT_TRUE(vm.check_host_ready(message)) << message;

    {
        FakeClock clock;  // the one-second waits of the start pass at once
        ASSERT_EQ(0, vm.bring_up(false)) << err.text();
    }
    EXPECT_GT(vm.vm_pid, 0);
    // No host port was set above, so a nonzero value shows that the start chose one; the natpf1
    // call below must carry the same number.
    EXPECT_NE(0, vm.pf_host_port);
    EXPECT_NE(0, vm.remote_desktop_port);
    EXPECT_TRUE(called("[\"-q\",\"createvm\",\"--name\",\"" + std::string(NAME) +
                       "\",\"--basefolder\",\"" + slot_ +
                       "\",\"--ostype\",\"Ubuntu_64\",\"--register\"]"));
    EXPECT_TRUE(called("[\"-q\",\"modifyvm\",\"" + std::string(NAME) +
                       "\",\"--natpf1\",\"corvane,tcp,127.0.0.1," +
                       std::to_string(vm.pf_host_port) + ",,80\"]"));
    // `online` is also true for "starting", "paused" and "saving", so this alone does not prove
    // that the guest is running.
    ASSERT_TRUE(poll([&] { return vm.online; }));

    // The floppy reaches the guest.
    EXPECT_EQ(0, vm.send_floppy("<app_init_data/>"));
    std::string received = slot_ + "/" + NAME + "/Logs/floppy-received.txt";
    for (int i = 0; i < 100 && read_text(received).empty(); ++i)
        usleep(50000);
    EXPECT_EQ("<app_init_data/>", read_text(received));

    // The guest's log line is echoed once.
    ASSERT_TRUE(poll([&] { return vm.vm_log.find("hello from the guest") != std::string::npos; }));

    // Limits and the cable of a running machine.
    EXPECT_EQ(0, vm.set_cpu_cap(50));
    EXPECT_EQ(0, vm.set_bandwidth_limit(100));
    EXPECT_EQ(0, vm.set_cable_connected(false));
    EXPECT_TRUE(
        called("[\"-q\",\"controlvm\",\"" + std::string(NAME) + "\",\"setlinkstate1\",\"off\"]"));
    EXPECT_EQ(0, vm.set_cable_connected(true));
    vm.vm_cpu_time();
    // Starting at -1 makes the checks below fail if a reader returns 0 without setting its value.
    double received_bytes = -1, sent_bytes = -1;
    EXPECT_EQ(0, vm.read_bytes_received(received_bytes));
    EXPECT_EQ(0, vm.read_bytes_sent(sent_bytes));
    EXPECT_GE(received_bytes, 0);
    EXPECT_GE(sent_bytes, 0);

    // Pause and resume.
    EXPECT_EQ(0, vm.pause_machine());
    // pause_machine sets `suspended` itself, but poll refreshes the flags first, so this confirms
    // the state that VBoxManage reports.
    ASSERT_TRUE(poll([&] { return vm.suspended; }));
    EXPECT_EQ(0, vm.resume_machine());
    // A paused machine counts as online too, hence the second condition.
    ASSERT_TRUE(poll([&] { return vm.online && !vm.suspended; }));

    // A checkpoint, twice, then the clean-up: one snapshot stays.
    EXPECT_EQ(0, vm.take_checkpoint(12.7));
    EXPECT_EQ(0, vm.take_checkpoint(30));
    // With false, the snapshot marked "*" in the listing is kept. That is kesta_30, the latest, so
    // only kesta_12 is deleted.
    EXPECT_EQ(0, vm.delete_stale_snapshots(false));
    std::string command, output;
    EXPECT_EQ(0, vm.vbm_command({{"snapshot"}, {NAME, true}, {"list"}}, command, output, "list",
                                false, false, false));
    EXPECT_EQ(std::string::npos, output.find("kesta_12")) << output;
    EXPECT_NE(std::string::npos, output.find("kesta_30")) << output;

    {
        FakeClock clock;
        // After the command is accepted, power_off polls once a second for up to 300 s; the fake
        // clock lets those waits pass at once. "poweroff" has no row in the state table, so all
        // flags end up false.
        EXPECT_EQ(0, vm.power_off());
    }
    EXPECT_FALSE(vm.online);
    EXPECT_FALSE(vm.crashed);

    // Restarted from the snapshot (as a new run would: the machine is found registered), then
    // removed with its media.
    {
        FakeClock clock;
        vm.created_this_run = false;
        vm.checkpoint_snapshot = "kesta_30";
        ASSERT_EQ(0, vm.bring_up(true));
        // The named snapshot is also the current one, so restore_checkpoint uses "restorecurrent".
        // Had the names differed, it would have sent "restore" with the name instead.
        EXPECT_TRUE(
            called("[\"-q\",\"snapshot\",\"" + std::string(NAME) + "\",\"restorecurrent\"]"));
        ASSERT_TRUE(poll([&] { return vm.online; }));
        vm.tear_down();
        // poll's usleep calls are not recorded on this clock, so they cannot hide the final 5 s
        // wait.
        EXPECT_EQ(5.0, clock.sleeps().back());
    }
    EXPECT_EQ(ERR_NOT_FOUND, vm.query_registration());
    EXPECT_NE(0, access((slot_ + "/vm_image.vdi").c_str(), F_OK));  // deleted with the machine

    std::string log = strip_prefixes(err.text());
    size_t first = log.find("P Guest Log: hello from the guest\n");
    EXPECT_NE(std::string::npos, first) << log;
    EXPECT_NE(std::string::npos, log.find("P Successfully started VM. (PID = '")) << log;
    EXPECT_EQ(std::string::npos, log.find("Error in")) << log;
}

// The order matters, because the caller compares the complete sequence. "SLOT" is a placeholder
// that the caller replaces, since this free function cannot reach the fixture's slot_.
std::vector<std::string> steps_1_to_13(const std::string& os) {
    const std::string n = NAME;
    return {
        LifeOnStandInTest::json(
            {"createvm", "--name", n, "--basefolder", "SLOT", "--ostype", os, "--register"}),
        LifeOnStandInTest::json({"modifyvm", n, "--description", "plain"}),
        LifeOnStandInTest::json({"modifyvm", n, "--cpus", "2"}),
        LifeOnStandInTest::json({"modifyvm", n, "--memory", "256"}),
        LifeOnStandInTest::json({"modifyvm", n, "--acpi", "on", "--ioapic", "on"}),
        LifeOnStandInTest::json({"modifyvm", n, "--boot1", "disk", "--boot2", "none", "--boot3",
                                 "none", "--boot4", "none"}),
        LifeOnStandInTest::json(
            {"modifyvm", n, "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"}),
        LifeOnStandInTest::json({"modifyvm", n, "--usb", "off"}),
        LifeOnStandInTest::json({"modifyvm", n, "--uart1", "off", "--uart2", "off"}),
        LifeOnStandInTest::json({"modifyvm", n, "--lpt1", "off", "--lpt2", "off"}),
        LifeOnStandInTest::json({"modifyvm", n, "--audio", "none"}),
        LifeOnStandInTest::json({"modifyvm", n, "--clipboard", "disabled"}),
        LifeOnStandInTest::json({"modifyvm", n, "--draganddrop", "disabled"}),
    };
}

TEST_F(LifeOnStandInTest, CreationSequencesAreAcceptedByTheStandIn) {
    struct Row {
        const char* scenario;
        bool every_option;
        bool remote_desktop_enabled;
    } rows[] = {
        {"version 7.0.20r163906\n", false, false},
        {"version 4.2.0r80737\nextpack old\n", true, true},
        {"version 7.2.4r170995\nextpack new\n", true, true},
        {"version 7.2.4r170995\nextpack none\n", true, false},
    };
    const std::string n = NAME;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.scenario);
        scenario(row.scenario);
        // Without this, the calls of the previous row, its removal included, would come before
        // this row's "--version" and break the comparison.
        unlink((root_ + "/vboxhome/calls.log").c_str());
        write_text(slot_ + "/vm_image.vdi", std::string(1 << 20, '\0'));  // tear_down deletes it
        plain_job();
        if (row.every_option) {
            vm.os_name = "Ubuntu_64";
            vm.vm_disk_controller_type = "sata";
            vm.vm_disk_controller_model = "IntelAhci";
            vm.enable_floppyio = true;
            vm.floppy_image_file = "vm_floppy_0.img";
            vm.enable_network = true;
            vm.pf_guest_port = 22;
            // `vm` is shared by the rows, so a port chosen in an earlier row would otherwise carry
            // over. The expected lines read both ports after create_machine.
            vm.pf_host_port = 0;
            vm.enable_remotedesktop = true;
            vm.remote_desktop_port = 0;
            vm.enable_shared_directory = true;
        }
        StderrCapture err(root_ + "/err.txt");
        ASSERT_EQ(0, vm.detect_virtualbox());
        ASSERT_EQ(0, vm.create_machine());
        std::vector<std::string> expected = steps_1_to_13(vm.os_name);
        expected[0].replace(expected[0].find("SLOT"), 4, slot_);
        // Depends on the version in the current scenario, which is why detect_virtualbox runs
        // again for each row.
        const bool bandwidth = vm.vbox_version_after(4, 2, 0);
        if (!row.every_option) {
            expected.push_back(json({"storagectl", n, "--name", "Hard Disk Controller", "--add",
                                     "ide", "--controller", "PIIX4", "--hostiocache", "off"}));
        } else {
            expected.push_back(json({"storagectl", n, "--name", "Hard Disk Controller", "--add",
                                     "sata", "--controller", "IntelAhci", "--hostiocache", "off",
                                     "--sataportcount", "1"}));
            expected.push_back(
                json({"storagectl", n, "--name", "Floppy Controller", "--add", "floppy"}));
        }
        // The empty argument after "--setuuid" must appear as its own "" item in the log line.
        expected.push_back(json({"storageattach", n, "--storagectl", "Hard Disk Controller",
                                 "--port", "0", "--device", "0", "--type", "hdd", "--setuuid", "",
                                 "--medium", slot_ + "/vm_image.vdi"}));
        if (bandwidth) {
            expected.push_back(json(
                {"bandwidthctl", n, "add", n + "_net", "--type", "network", "--limit", "1024G"}));
            expected.push_back(json({"modifyvm", n, "--nicbandwidthgroup1", n + "_net"}));
        }
        if (row.every_option) {
            expected.push_back(
                json({"storageattach", n, "--storagectl", "Floppy Controller", "--port", "0",
                      "--device", "0", "--medium", slot_ + "/vm_floppy_0.img"}));
            // The seventh creation step leaves the cable off; it is connected here only because
            // networking is enabled.
            expected.push_back(json({"modifyvm", n, "--cableconnected1", "on"}));
            expected.push_back(
                json({"modifyvm", n, "--natpf1",
                      "corvane,tcp,127.0.0.1," + std::to_string(vm.pf_host_port) + ",,22"}));
            // The query is expected even in the row without an extension pack; only the modifyvm
            // call that follows depends on its answer.
            expected.push_back(json({"list", "extpacks"}));
            if (row.remote_desktop_enabled) {
                expected.push_back(
                    json({"modifyvm", n, "--vrde", "on", "--vrdeextpack", "default",
                          "--vrdeauthlibrary", "default", "--vrdeauthtype", "null", "--vrdeport",
                          std::to_string(vm.remote_desktop_port), "--vrdeaddress", "127.0.0.1"}));
            }
            expected.push_back(json(
                {"sharedfolder", "add", n, "--name", "shared", "--hostpath", slot_ + "/shared"}));
        }
        std::vector<std::string> changes = sim_changes();
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(json({"--version"}), changes.front());
        // Skips the "--version" line checked above; the assertion that `changes` is not empty
        // makes this valid.
        EXPECT_EQ(expected, std::vector<std::string>(changes.begin() + 1, changes.end()));
        std::string log = strip_prefixes(err.text());
        EXPECT_EQ(std::string::npos, log.find("Error in")) << log;
        // The message must appear in the last row only. The first row has no remote desktop
        // either, but never asks for one.
        EXPECT_EQ(!row.remote_desktop_enabled && row.every_option,
                  log.find("Required extension pack not installed") != std::string::npos);
        // Commands on an existing machine address it by vm_target. This test calls create_machine
        // directly, so it sets the target before tear_down, which must free the name for the next
        // row.
        vm.vm_target = NAME;
        FakeClock clock;
        vm.tear_down();
    }
}

TEST_F(LifeOnStandInTest, SessionLockOnPauseIsRetried) {
    plain_job();
    // The first two pause commands fail and the third succeeds, which gives waits of 1 and 2
    // seconds and three logged calls.
    scenario("fail 2 0x80BB0007 controlvm * pause\n");
    ASSERT_EQ(0, vm.detect_virtualbox());
    FakeClock clock;
    ASSERT_EQ(0, vm.bring_up(false));
    // Drops the waits recorded during bring_up, so that only the pause's own back-off is compared.
    clock.clear_sleeps();
    EXPECT_EQ(0, vm.pause_machine());
    EXPECT_EQ((std::vector<double>{1, 2}), clock.sleeps());
    EXPECT_TRUE(vm.suspended);
    size_t pauses = 0;
    for (const std::string& line : sim_calls()) {
        if (line == json({"controlvm", NAME, "pause"}))
            ++pauses;
    }
    EXPECT_EQ(3u, pauses);
    vm.tear_down();
}

TEST_F(LifeOnStandInTest, ServiceFailureDuringStartIsRpcUnavailable) {
    plain_job();
    // A single failure is enough: a second startvm would succeed, so the error returned below also
    // shows that the start is not repeated after this answer.
    scenario("fail 1 rpc startvm\n");
    ASSERT_EQ(0, vm.detect_virtualbox());
    FakeClock clock;
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(VBOX_E_RPC_SERVER_UNAVAILABLE, vm.bring_up(false));
    EXPECT_NE(std::string::npos, strip_prefixes(err.text()).find("P VM failed to start.\n"));
    vm.tear_down();
}

TEST_F(LifeOnStandInTest, MachineThatDiesWithASavedStateIsCrashed) {
    plain_job();
    scenario("vm tick 0.05\nvm crash 0.2 aborted-saved\n");
    ASSERT_EQ(0, vm.detect_virtualbox());
    {
        FakeClock clock;
        ASSERT_EQ(0, vm.bring_up(false));
    }
    // Without its entry in the state table, "aborted-saved" would count as merely offline;
    // `crashed` would stay false and this poll would run out.
    EXPECT_TRUE(poll([&] { return vm.crashed; }));
    EXPECT_FALSE(vm.online);
    FakeClock clock;
    vm.tear_down();
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>

#include "support/errors.h"
#include "support/fake_clock.h"
#include "vbox/vbm_spawn.h"
#include "vbox/vbox_machine.h"
#include "vbox/vbox_test_util.h"

namespace {

struct ResultRow {
    const char* output;
    unsigned expected;
};

TEST(VbmParseResult, ReadsTheVirtualBoxCodeOfTheOutput) {
    const ResultRow rows[] = {
        {"", 0},
        {"Waiting for VM \"x\" to power on...\nVM \"x\" has been successfully started.\n", 0},
        {"VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
         "Machine\n",
         0x80BB0007u},
        {"code VBOX_E_OBJECT_NOT_FOUND (0x80BB0001), x (0x80bb0007)", 0x80BB0001u},
        // A failing start prints the VM's exit code before the real result.
        {"VBoxManage: error: The VM session was aborted\nexit code 1 (0x1)\nVBoxManage: error: "
         "Details: code NS_ERROR_FAILURE (0x80004005), component SessionMachine\n",
         0x80004005u},
        {"exit code 1 (0x1)\n", 1},
        {"the code runs to the end (0x80080005", 0x80080005u},
        {"(0x1) then (0x2)", 1},
        {"RPC_S_SERVER_UNAVAILABLE", 0x800706BAu},
        {"code (0x80bb0007) RPC_S_SERVER_UNAVAILABLE", 0x800706BAu},
        {"no code here 0x80bb0007", 0},
    };
    for (const ResultRow& row : rows) {
        EXPECT_EQ(static_cast<int>(row.expected), vbm_parse_result(row.output)) << row.output;
    }
}

TEST(VbmPrintableCommand, QuotesTheMarkedArguments) {
    EXPECT_EQ("VBoxManage -q showvminfo \"kesta x\" --machinereadable",
              vbm_printable_command({{"showvminfo"}, {"kesta x", true}, {"--machinereadable"}}));
    EXPECT_EQ("VBoxManage -q ", vbm_printable_command({}));
}

class RunnerTest : public SlotFixture {
  protected:
    VBOX_MACHINE vm;
    std::string command, output;
};

TEST_F(RunnerTest, SpecialCodeRetriesWithGrowingDelayAndReportsNotesOnce) {
    answer("*", "VBoxManage: error: Details: code (0x80080005)\n");
    FakeClock clock;
    StderrCapture err(root_ + "/err.txt");
    int r = vm.vbm_command({{"list"}, {"vms"}}, command, output, "listing", true, false, true);
    std::string log = err.text();
    EXPECT_EQ(VBOX_E_SERVICE_UNREACHABLE, r);
    EXPECT_EQ((std::vector<double>{1, 2, 4, 8, 16}), clock.sleeps());
    EXPECT_EQ(6u, calls().size());
    EXPECT_EQ(std::vector<std::string>(6, "VBoxManage -q list vms"), replay());
    std::string trace = read_text(slot_ + "/vbox_trace.txt");
    size_t entries = 0;
    for (size_t p = trace.find("\nCommand: VBoxManage -q list vms\nExit Code: -2146959355\n"
                               "Output:\nVBoxManage: error: Details: code (0x80080005)\n\n");
         p != std::string::npos; p = trace.find("\nCommand:", p + 1)) {
        ++entries;
    }
    EXPECT_EQ(6u, entries);
    const std::string expected_output =
        "VBoxManage: error: Details: code (0x80080005)\n"
        "\nNotes:\n\n"
        "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
        "be reinstalled.\n\n";
    EXPECT_EQ(expected_output, output);
    EXPECT_EQ(
        "P Error in listing for VM: -2146959355\nCommand:\nVBoxManage -q list vms\n"
        "Output:\n" +
            expected_output + "\n",
        strip_prefixes(log));
    EXPECT_EQ("VBoxManage -q list vms", command);
}

TEST_F(RunnerTest, SessionLockIsRetriedEvenWithoutRetryAll) {
    answer("*", "code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n");
    FakeClock clock;
    StderrCapture err(root_ + "/err.txt");
    int r = vm.vbm_command({{"controlvm"}, {"vm", true}, {"pause"}}, command, output, "pause VM",
                           true, false, false);
    err.text();
    EXPECT_TRUE(VBOX_MACHINE::is_session_locked_error(r));
    EXPECT_EQ((std::vector<double>{1, 2, 4, 8, 16}), clock.sleeps());
    EXPECT_EQ(
        "code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n\nNotes:\n\n"
        "Another VirtualBox management application has locked the session for\n"
        "this VM. KESTA cannot properly monitor this VM\n"
        "and so this job will be aborted.\n\n",
        output);
    // Without trace nothing is logged.
    EXPECT_FALSE(std::ifstream(slot_ + "/vbox_replay.txt").good());
}

TEST_F(RunnerTest, OtherFailuresAreFinalUnlessRetryAll) {
    answer("*", "code NS_ERROR_FAILURE (0x80004005)\n");
    FakeClock clock;
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(static_cast<int>(0x80004005u),
              vm.vbm_command({{"startvm"}}, command, output, "start VM", true, false, true));
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_EQ(1u, calls().size());
    EXPECT_EQ(static_cast<int>(0x80004005u),
              vm.vbm_command({{"startvm"}}, command, output, "start VM", true, true, true));
    EXPECT_EQ((std::vector<double>{1, 1, 1, 1, 1}), clock.sleeps());
    EXPECT_EQ(7u, calls().size());
    std::string log = strip_prefixes(err.text());
    const std::string report =
        "P Error in start VM for VM: -2147467259\nCommand:\n"
        "VBoxManage -q startvm\nOutput:\ncode NS_ERROR_FAILURE "
        "(0x80004005)\n\n";
    EXPECT_EQ(report + report, log);
    // No notes for other codes.
    EXPECT_EQ("code NS_ERROR_FAILURE (0x80004005)\n", output);
}

TEST_F(RunnerTest, SuccessAfterFailuresStopsAndPrintsNothing) {
    // Fails twice with the lock, then answers.
    answer_script("*", "if [ $n -lt 3 ]; then echo 'locked (0x80bb0007)'; else echo fine; fi\n");
    FakeClock clock;
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(0, vm.vbm_command({{"list"}}, command, output, "x", true, true, true));
    EXPECT_EQ("", err.text());
    EXPECT_EQ("fine\n", output);
    EXPECT_EQ((std::vector<double>{1, 2}), clock.sleeps());
}

TEST_F(RunnerTest, AlternatingSpecialCodesGiveEachNoteOnce) {
    // Odd calls: session locked; even calls: service unreachable.
    answer_script(
        "*",
        "if [ $((n % 2)) -eq 1 ]; then echo 'x (0x80bb0007)'; else echo 'y (0x80080005)'; "
        "fi\n");
    FakeClock clock;
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(VBOX_E_SERVICE_UNREACHABLE,
              vm.vbm_command({{"list"}}, command, output, "x", true, false, false));
    err.text();
    EXPECT_EQ((std::vector<double>{1, 2, 4, 8, 16}), clock.sleeps());
    EXPECT_EQ(
        "y (0x80080005)\n\nNotes:\n\n"
        "Another VirtualBox management application has locked the session for\n"
        "this VM. KESTA cannot properly monitor this VM\n"
        "and so this job will be aborted.\n\n"
        "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
        "be reinstalled.\n\n",
        output);
}

TEST_F(RunnerTest, ReplayLineSurvivesATraceLogThatCannotBeOpened) {
    mkdir_p(slot_ + "/vbox_trace.txt");  // a directory: fopen for appending fails
    answer("*", "fine\n");
    EXPECT_EQ(0, vm.vbm_command({{"list"}, {"vms"}}, command, output, "x", true, false, true));
    EXPECT_EQ("fine\n", output);
    EXPECT_EQ(std::vector<std::string>{"VBoxManage -q list vms"}, replay());
}

// The runner's logs are its own files in the slot: a link planted there is not followed (the
// entries are skipped, the command runs), a FIFO does not block, and neither is read back into
// the diagnostics.
TEST_F(RunnerTest, LogsPlantedAsLinksOrFifosAreNotFollowed) {
    const std::string outside = root_ + "/outside.txt";
    write_text(outside, "secret\n");
    ASSERT_EQ(0, symlink(outside.c_str(), (slot_ + "/vbox_trace.txt").c_str()));
    ASSERT_EQ(0, symlink((root_ + "/missing.txt").c_str(), (slot_ + "/vbox_replay.txt").c_str()));
    answer("*", "fine\n");
    EXPECT_EQ(0, vm.vbm_command({{"list"}, {"vms"}}, command, output, "x", true, false, true));
    EXPECT_EQ("fine\n", output);
    EXPECT_EQ(1u, calls().size());
    EXPECT_EQ("secret\n", read_text(outside));
    EXPECT_FALSE(std::ifstream(root_ + "/missing.txt").good());
    std::string diagnostics = "unchanged";
    EXPECT_EQ(ERR_NOT_FOUND, vm.read_trace_log(diagnostics, true));
    EXPECT_EQ("unchanged", diagnostics);

    unlink((slot_ + "/vbox_trace.txt").c_str());
    unlink((slot_ + "/vbox_replay.txt").c_str());
    ASSERT_EQ(0, mkfifo((slot_ + "/vbox_trace.txt").c_str(), 0600));
    ASSERT_EQ(0, mkfifo((slot_ + "/vbox_replay.txt").c_str(), 0600));
    EXPECT_EQ(0, vm.vbm_command({{"list"}, {"vms"}}, command, output, "x", true, false, true));
    EXPECT_EQ(ERR_NOT_FOUND, vm.read_trace_log(diagnostics, false));
}

TEST_F(RunnerTest, MissingToolGivesErrFopenWithItsMessage) {
    setenv("PATH", root_.c_str(), 1);  // no VBoxManage there
    FakeClock clock;
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(ERR_FOPEN, vm.vbm_command({{"--version"}}, command, output, "version check", false,
                                        false, true));
    EXPECT_EQ("P vbm_popen popen failed! errno = 2\n", strip_prefixes(err.text()));
    EXPECT_EQ("", output);
    EXPECT_EQ(std::vector<std::string>{"VBoxManage -q --version"}, replay());
}

// The child starts afresh whatever the process around the runner did: its arguments verbatim,
// stdin from /dev/null, no descriptor beyond the three, no blocked or ignored signal, and the
// parent-death signal SIGKILL.
TEST_F(RunnerTest, ChildGetsArgumentsVerbatimAndAFreshStart) {
    unlink((bin_ + "/VBoxManage").c_str());
    ASSERT_EQ(0, symlink(FD_REPORT_PATH, (bin_ + "/VBoxManage").c_str()));
    const VBM_ARGS args{{"a b", true}, {"$(touch x); rm -rf *"}, {"'\"`\\"}, {""}, {"*"}};
    struct sigaction ignore = {}, old_action = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &old_action);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
    // Descriptors opened without close-on-exec elsewhere in the process, none or some (which
    // moves the pipes to other numbers from call to call).
    for (int leaky_count : {1, 1, 3, 0, 1}) {
        SCOPED_TRACE(leaky_count);
        std::vector<int> leaky;
        for (int i = 0; i < leaky_count; i++) {
            leaky.push_back(open("/dev/null", O_RDONLY));
            ASSERT_GE(leaky.back(), 0);
        }
        EXPECT_EQ(0, vm.vbm_popen(args, output));
        for (int fd : leaky)
            close(fd);
        EXPECT_EQ(
            "stdin=/dev/null\ninherited=\npdeathsig=9\nblocked=0000000000000000\n"
            "ignored=0000000000000000\nto stderr\narg=-q\narg=a b\narg=$(touch x); rm -rf "
            "*\narg='\"`\\\narg=\narg=*\nend\n",
            output);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGUSR2, &old_action, nullptr);
    EXPECT_FALSE(std::ifstream(slot_ + "/x").good());
}

std::atomic<int> alarms{0};
void count_alarm(int) {
    alarms++;
}

TEST_F(RunnerTest, ReadsSurviveFrequentSignals) {
    unlink((bin_ + "/VBoxManage").c_str());
    ASSERT_EQ(0, symlink(FD_REPORT_PATH, (bin_ + "/VBoxManage").c_str()));
    struct sigaction sa = {}, old = {};
    sa.sa_handler = count_alarm;  // no SA_RESTART: reads and waits see EINTR
    sigaction(SIGALRM, &sa, &old);
    itimerval every = {{0, 2000}, {0, 2000}}, off = {};
    setitimer(ITIMER_REAL, &every, nullptr);
    int r = vm.vbm_popen({{"slow"}}, output);
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(0, r);
    EXPECT_GT(alarms.load(), 0);
    EXPECT_NE(std::string::npos, output.find("arg=slow\nend\n")) << output;
}

struct VersionRow {
    const char* version;
    int major, minor, release;
    bool after;
};

TEST(VboxVersionAfter, ComparesTheFirstThreeNumbers) {
    const VersionRow rows[] = {
        {"4.2.0", 4, 2, 0, false},
        {"4.2.1", 4, 2, 0, true},
        {"4.3.0", 4, 2, 0, true},
        {"4.1.99", 4, 2, 0, false},
        {"5.0.0", 4, 2, 0, true},
        {"4.3.14r95030", 4, 2, 0, true},
        {"4.2.0r12", 4, 2, 0, false},
        {"7.2.4r170995", 7, 2, 3, true},
        {"", 4, 2, 0, false},
        {"4.3", 4, 2, 0, false},
        {"WARNING: x 6.1.14", 4, 2, 0, false},
        {"v6.1.14", 4, 2, 0, false},
    };
    for (const VersionRow& row : rows) {
        VBOX_MACHINE vm;
        vm.vbox_version = row.version;
        EXPECT_EQ(row.after, vm.vbox_version_after(row.major, row.minor, row.release))
            << row.version;
    }
}

std::string sample(const char* name) {
    return read_text(std::string(CORVANE_SOURCE_DIR) + "/vbox/testdata/" + name);
}

TEST(VbmParseResult, RealVirtualBoxOutputs) {
    const struct {
        const char* file;
        unsigned expected;
    } rows[] = {
        {"error-modifyvm-locked-v4.2-packer184.txt", 0x80BB0007u},
        {"error-storagectl-locked-v5.2.10-metasploitable285.txt", 0x80BB0007u},
        {"error-showvminfo-notfound-v5.1-cuckoo1402.txt", 0x80BB0001u},
        {"error-showvminfo-notfound-v7.0-xtec.txt", 0x80BB0001u},
        {"error-import-register-hd-invalidarg-v4.2.10-ievms137.txt", 0x80070057u},
        {"startvm-fail-vtx-no-vmx-linux-ZonamaDev74.txt", 0x80004005u},
        {"startvm-success-nixops176.txt", 0},
        {"snapshot-list-empty-v4.3-vagrant-vbox-snapshot24.txt", 0},
    };
    for (const auto& row : rows) {
        std::string text = sample(row.file);
        ASSERT_FALSE(text.empty()) << row.file;
        EXPECT_EQ(static_cast<int>(row.expected), vbm_parse_result(text)) << row.file;
    }
    EXPECT_TRUE(VBOX_MACHINE::is_session_locked_error(
        vbm_parse_result(sample("error-modifyvm-locked-v4.2-packer184.txt"))));
}

TEST_F(RunnerTest, ExtensionPackOfEveryNameNeedsTheVrdpModule) {
    struct Row {
        const char* output;
        bool expected;
    } rows[] = {
        {"extpacks-v4.3.10-oracle-sysadm-ru.txt", true},
        {"extpacks-v6.0.4-oracle-cirlabs81.txt", true},
        {"extpacks-v7.2.4-oracle-virtualbox508.txt", true},
        {"extpacks-empty-v4.3.14-sysadm-ru.txt", false},
    };
    for (const Row& row : rows) {
        std::string text = sample(row.output);
        ASSERT_FALSE(text.empty()) << row.output;
        clear_rules();
        answer("*", text);
        EXPECT_EQ(row.expected, vm.has_vrdp_extension_pack()) << row.output;
    }
    clear_rules();
    answer("*", "Pack no. 0:   Oracle VirtualBox Extension Pack\n");
    EXPECT_FALSE(vm.has_vrdp_extension_pack());
    clear_rules();
    answer("*", "Oracle VM VirtualBox Extension Pack VBoxVRDP\nerror (0x80004005)\n");
    EXPECT_FALSE(vm.has_vrdp_extension_pack());
    EXPECT_EQ("VBoxManage -q list extpacks", replay().back());
}

TEST_F(RunnerTest, HostCheckFindings) {
    struct Row {
        std::string output;
        bool ready;
        std::string message;
        std::string log;
    } rows[] = {
        {sample("hostinfo-v6.1-darwin-cosc349.txt"), true, "unchanged", ""},
        {sample("hostinfo-v4.2-linux-ievms165.txt"), true, "unchanged", ""},
        {"", false, "Communication with VM Hypervisor failed.",
         "P WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n"
         "P WARNING: Communication with VM Hypervisor failed.\n"},
        {"Host Information:\n", false, "Communication with VM Hypervisor failed.",
         "P WARNING: Communication with VM Hypervisor failed.\n"},
        {"WARNING: The vboxdrv kernel module is not loaded. Either\nProcessor count: 2\n", false,
         "Please update/recompile VirtualBox kernel drivers.",
         "P WARNING: The vboxdrv kernel module is not loaded.\n"
         "P WARNING: Please update/recompile VirtualBox kernel drivers.\n"},
    };
    FakeClock clock;
    for (const Row& row : rows) {
        clear_rules();
        answer("*", row.output);
        std::string message = "unchanged";
        StderrCapture err(root_ + "/err.txt");
        EXPECT_EQ(row.ready, vm.check_host_ready(message)) << row.output;
        EXPECT_EQ(row.message, message);
        EXPECT_EQ(row.log, strip_prefixes(err.text()));
    }
    EXPECT_EQ("-q list hostinfo", calls().back());
}

TEST(LogSignatures, EachPredicateMatchesItsTexts) {
    struct Row {
        const char* log;
        bool guest_oom, host_oom, unsupported, in_use, disabled;
    } rows[] = {
        {"", false, false, false, false, false},
        {"Guest: EXIT_OUT_OF_MEMORY", true, false, false, false, false},
        {"VERR_EM_NO_MEMORY", false, true, false, false, false},
        {"rc=VERR_NO_MEMORY", false, true, false, false, false},
        {"VT-x is not available (VERR_VMX_NO_VMX)", false, false, true, false, false},
        {"VERR_SVM_NO_SVM", false, false, true, false, false},
        {"VERR_VMX_IN_VMX_ROOT_MODE", false, false, false, true, false},
        {"VERR_SVM_IN_USE", false, false, false, true, false},
        {"Reason VERR_VMX_MSR_LOCKED_OR_DISABLED", false, false, false, false, true},
        {"VERR_SVM_DISABLED", false, false, false, false, true},
        {"VERR_VMX_MSR_VMXON_DISABLED", false, false, false, false, true},
        {"VERR_VMX_MSR_SMX_VMXON_DISABLED", false, false, false, false, true},
    };
    for (const Row& row : rows) {
        VBOX_MACHINE vm;
        vm.vm_log = row.log;
        EXPECT_EQ(row.guest_oom, vm.log_shows_guest_out_of_memory()) << row.log;
        EXPECT_EQ(row.host_oom, vm.log_shows_host_out_of_memory()) << row.log;
        EXPECT_EQ(row.unsupported, vm.log_shows_hwvirt_unsupported()) << row.log;
        EXPECT_EQ(row.in_use, vm.log_shows_hwvirt_in_use()) << row.log;
        EXPECT_EQ(row.disabled, vm.log_shows_hwvirt_disabled()) << row.log;
    }
}

TEST(MachineRecord, DefaultsOfTheRecord) {
    VBOX_MACHINE vm;
    EXPECT_EQ("ide", vm.vm_disk_controller_type);
    EXPECT_EQ("PIIX4", vm.vm_disk_controller_model);
    EXPECT_EQ(600, vm.minimum_checkpoint_interval);
    EXPECT_TRUE(vm.headless);
    EXPECT_EQ(nullptr, vm.floppy);
    EXPECT_EQ(0, vm.vm_pid);
    EXPECT_EQ(0, vm.remote_desktop_port);
    EXPECT_FALSE(vm.online || vm.suspended || vm.saving || vm.restoring || vm.crashed);
}

}  // namespace

namespace {

class DetectTest : public SlotFixture {
  protected:
    void SetUp() override {
        SlotFixture::SetUp();
        save("HOME", home_);
        save("VBOX_USER_HOME", user_home_);
    }
    void TearDown() override {
        restore("HOME", home_);
        restore("VBOX_USER_HOME", user_home_);
        SlotFixture::TearDown();
    }
    static void save(const char* name, std::pair<bool, std::string>& slot) {
        const char* v = getenv(name);
        slot = {v != nullptr, v ? v : ""};
    }
    static void restore(const char* name, const std::pair<bool, std::string>& slot) {
        if (slot.first) {
            setenv(name, slot.second.c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    void project(bool sandbox) {
        APP_INIT_DATA aid;
        snprintf(aid.project_dir, sizeof(aid.project_dir), "%s/projects/p1", root_.c_str());
        aid.using_sandbox = sandbox;
        use_init_data(aid);
    }
    std::pair<bool, std::string> home_, user_home_;
    VBOX_MACHINE vm;
};

TEST_F(DetectTest, UserHomeFromTheEnvironment) {
    project(false);
    answer("-q --version", "7.0.20r163906\n");
    setenv("HOME", "/home/volunteer", 1);
    unsetenv("VBOX_USER_HOME");
    EXPECT_EQ(0, vm.detect_virtualbox());
    EXPECT_EQ("/home/volunteer/.VirtualBox", vm.vbox_user_home);
    EXPECT_EQ(nullptr, getenv("VBOX_USER_HOME"));
    EXPECT_EQ("7.0.20r163906", vm.vbox_version);
    EXPECT_EQ(std::vector<std::string>{"VBoxManage -q --version"}, replay());
    setenv("VBOX_USER_HOME", "/srv/vbox", 1);
    EXPECT_EQ(0, vm.detect_virtualbox());
    EXPECT_EQ("/srv/vbox", vm.vbox_user_home);
}

TEST_F(DetectTest, WithoutHomeOrInASandboxTheProjectDirectoryHoldsIt) {
    for (bool sandbox : {false, true}) {
        project(sandbox);
        answer("-q --version", "4.3.14r95030\r\n");
        mkdir_p(root_ + "/projects/p1");
        if (sandbox) {
            setenv("HOME", "/home/volunteer", 1);
            setenv("VBOX_USER_HOME", "/elsewhere", 1);
        } else {
            unsetenv("HOME");
            unsetenv("VBOX_USER_HOME");
        }
        EXPECT_EQ(0, vm.detect_virtualbox());
        const std::string expected = root_ + "/projects/p1/../virtualbox";
        EXPECT_EQ(expected, vm.vbox_user_home);
        ASSERT_NE(nullptr, getenv("VBOX_USER_HOME"));
        EXPECT_EQ(expected, getenv("VBOX_USER_HOME"));
        EXPECT_EQ(0, access((root_ + "/projects/virtualbox").c_str(), F_OK));  // created
        EXPECT_EQ("4.3.14r95030", vm.vbox_version);
    }
}

TEST_F(DetectTest, RunByHandWithoutHomeMakesNoFolderOutsideAndSaysWhereVirtualBoxKeepsIt) {
    APP_INIT_DATA aid;  // standalone: no project folder
    use_init_data(aid);
    answer("-q --version", "7.0.20r163906\n");
    unsetenv("HOME");
    unsetenv("VBOX_USER_HOME");
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(nullptr, pw);
    const std::string home = std::string(pw->pw_dir) + "/.VirtualBox";
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(0, vm.detect_virtualbox());
    EXPECT_EQ(home, vm.vbox_user_home);
    EXPECT_EQ(nullptr, getenv("VBOX_USER_HOME"));  // VirtualBox's own default
    EXPECT_EQ("P NOTE: No HOME and no project folder: VirtualBox uses its own default home (" +
                  home + ").\n",
              strip_prefixes(err.text()));
    // One given in the environment is VirtualBox's and is kept.
    setenv("VBOX_USER_HOME", (root_ + "/given").c_str(), 1);
    EXPECT_EQ(0, vm.detect_virtualbox());
    EXPECT_EQ(root_ + "/given", vm.vbox_user_home);
    EXPECT_NE(0, access((root_ + "/given").c_str(), F_OK));  // not made by corvane
}

TEST_F(DetectTest, VersionFollowsTheDriverWarning) {
    project(false);
    answer("-q --version",
           read_text(CORVANE_SOURCE_DIR
                     "/vbox/testdata/version-v6.1.14-vboxdrv-warning-minikube459.txt"));
    EXPECT_EQ(0, vm.detect_virtualbox());
    EXPECT_EQ("6.1.14r140239", vm.vbox_version);
    EXPECT_TRUE(vm.vbox_version_after(4, 2, 0));
}

TEST_F(DetectTest, FailingVersionCommandKeepsItsOutput) {
    project(false);
    answer("-q --version", "VBoxManage: error: failed (0x80004005)\n");
    FakeClock clock;
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(static_cast<int>(0x80004005u), vm.detect_virtualbox());
    EXPECT_EQ(5u, clock.sleeps().size());  // retry_all
    std::string log = strip_prefixes(err.text());
    EXPECT_EQ(0u, log.find("P Error in version check for VM: -2147467259\n")) << log;
    EXPECT_EQ("VBoxManage: error: failed (0x80004005)", vm.vbox_version);
}

}  // namespace

namespace {

// A runner installed in place of the real spawn: answers each attempt from a script (the last
// answer repeats) and records what it was asked to run and with which bound.
class ScriptedRunner : public COMMAND_RUNNER {
  public:
    struct Answer {
        std::string output;
        SPAWN_OUTCOME outcome;
    };
    std::vector<Answer> answers;
    std::vector<std::vector<std::string>> argvs;
    std::vector<double> bounds;

    int run(const std::vector<std::string>& argv, std::string& output, double timeout_seconds,
            SPAWN_OUTCOME& outcome) override {
        argvs.push_back(argv);
        bounds.push_back(timeout_seconds);
        const Answer& a = answers[std::min(argvs.size(), answers.size()) - 1];
        output = a.output;
        outcome = a.outcome;
        return 0;
    }
};

SPAWN_OUTCOME exited(int status) {
    SPAWN_OUTCOME o;
    o.exit_status = status;
    return o;
}
SPAWN_OUTCOME signalled(int sig) {
    SPAWN_OUTCOME o;
    o.term_signal = sig;
    return o;
}
SPAWN_OUTCOME killed_at_bound() {
    SPAWN_OUTCOME o = signalled(SIGKILL);
    o.timed_out = true;
    return o;
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

class ScriptedRunnerTest : public SlotFixture {
  protected:
    void SetUp() override {
        SlotFixture::SetUp();
        set_command_runner(&runner);
    }
    void TearDown() override {
        set_command_runner(nullptr);
        SlotFixture::TearDown();
    }
    size_t trace_entries(const std::string& exit_code) {
        std::string trace = read_text(slot_ + "/vbox_trace.txt");
        size_t n = 0;
        for (size_t p = trace.find("\nExit Code: " + exit_code + "\n"); p != std::string::npos;
             p = trace.find("\nExit Code: " + exit_code + "\n", p + 1)) {
            ++n;
        }
        return n;
    }
    ScriptedRunner runner;
    VBOX_MACHINE vm;
    std::string command, output;
};

TEST_F(ScriptedRunnerTest, SlowCommandsGetTheLongerBound) {
    const struct {
        VBM_ARGS args;
        double bound;
    } rows[] = {
        {{{"--version"}}, 60},
        {{{"list"}, {"hostinfo"}}, 60},
        {{{"showvminfo"}, {"vm", true}, {"--machinereadable"}}, 60},
        {{{"modifyvm"}, {"vm", true}, {"--memory"}, {"64"}}, 60},
        {{{"controlvm"}, {"vm", true}, {"pause"}}, 60},
        {{{"controlvm"}, {"vm", true}, {"cpuexecutioncap"}, {"50"}}, 60},
        {{{"debugvm"}, {"vm", true}, {"statistics"}}, 60},
        {{{"snapshot"}, {"vm", true}, {"list"}}, 60},
        {{{"unregistervm"}, {"vm", true}}, 60},
        {{{"controlvm"}, {"vm", true}, {"poweroff"}}, 1200},
        {{{"controlvm"}, {"vm", true}, {"savestate"}}, 1200},
        {{{"startvm"}, {"vm", true}, {"--type"}, {"headless"}}, 1200},
        {{{"snapshot"}, {"vm", true}, {"take"}, {"kesta_10"}}, 1200},
        {{{"snapshot"}, {"vm", true}, {"delete"}, {"uuid", true}}, 1200},
        {{{"snapshot"}, {"vm", true}, {"restorecurrent"}}, 1200},
        {{{"registervm"}, {"/slot/vm/vm.vbox", true}}, 1200},
        {{{"unregistervm"}, {"vm", true}, {"--delete"}}, 1200},
        {{{"closemedium"}, {"disk"}, {"/slot/vm_image.vdi", true}, {"--delete"}}, 1200},
        {{{"createmedium"}, {"disk"}, {"--filename"}, {"x.vdi"}}, 1200},
    };
    runner.answers = {{"", exited(0)}};
    for (const auto& row : rows) {
        runner.bounds.clear();
        EXPECT_EQ(0, vm.vbm_command(row.args, command, output, "x", true, false, false));
        ASSERT_EQ(1u, runner.bounds.size());
        EXPECT_EQ(row.bound, runner.bounds[0]) << command;
        EXPECT_EQ(row.bound, vbm_time_bound(row.args)) << command;
    }
}

// Under the limits of a client's request: no attempt starts once the calls are given up or the
// deadline has passed (VBM_E_GIVEN_UP, nothing run, nothing in the trace); an attempt gets the
// time to the deadline (plus the overrun) as its bound; and the runner's back-off ends at the
// deadline or the give-up, with the last answer standing.
TEST_F(ScriptedRunnerTest, CallsUnderTheLimitsOfARequest) {
    const std::string locked = "error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n";
    const struct {
        const char* name;
        bool give_up;
        double deadline, overrun;  // deadline from now; 0: none
        int give_up_after;         // attempts after which the calls are given up (0: never)
        int result;
        size_t attempts;
        double first_bound;
    } rows[] = {
        {"no limits", false, 0, 0, 0, VBOX_E_SESSION_LOCKED, 6, 60},
        {"given up", true, 0, 0, 0, VBM_E_GIVEN_UP, 0, 0},
        {"deadline passed", false, -1, 15, 0, VBM_E_GIVEN_UP, 0, 0},
        // Attempts at 0, 1 and 3 s; the back-off of 4 s would pass the deadline at 5 s.
        {"deadline in 5 s", false, 5, 0, 0, VBOX_E_SESSION_LOCKED, 3, 5},
        {"deadline in 5 s, 15 s overrun", false, 5, 15, 0, VBOX_E_SESSION_LOCKED, 3, 20},
        {"deadline far off", false, 1000, 15, 0, VBOX_E_SESSION_LOCKED, 6, 60},
        {"given up during the back-off", false, 0, 0, 2, VBOX_E_SESSION_LOCKED, 2, 60},
    };
    runner.answers = {{locked, exited(1)}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeClock clock;
        runner.argvs.clear();
        runner.bounds.clear();
        HandLimits limits;
        limits.give = row.give_up;
        limits.until = row.deadline == 0 ? 0 : monotonic_seconds() + row.deadline;
        limits.over = row.overrun;
        if (row.give_up_after)
            limits.give_when = [&] { return runner.argvs.size() >= size_t(row.give_up_after); };
        set_call_limits(&limits);
        double start = monotonic_seconds();
        std::remove((slot_ + "/vbox_trace.txt").c_str());
        int r = vm.vbm_command({{"controlvm"}, {"vm", true}, {"pause"}}, command, output,
                               "pause VM", false, true, true);
        set_call_limits(nullptr);
        EXPECT_EQ(row.result, r);
        EXPECT_EQ(row.attempts, runner.argvs.size());
        EXPECT_EQ(row.attempts, trace_entries(row.attempts ? "-2135228409" : "-1103"));
        if (row.attempts) {
            EXPECT_EQ(row.first_bound, runner.bounds[0]);
        }
        if (row.deadline > 0) {
            EXPECT_LE(monotonic_seconds(), start + row.deadline + 0.11);
        }
    }
}

// A tool that was killed at its bound or ended by a signal failed, whatever it printed: it is an
// "other failure" (a crash is retried only with retry_all, after 1 s; a run past the bound not at
// all), with a result code of its own, and a kill at the bound is logged when it happens, also for
// a caller that reports nothing.
TEST_F(ScriptedRunnerTest, UnfinishedToolIsAFailedAttempt) {
    const std::string kill_line =
        "P Error in poll for VM: VBoxManage did not finish within 60 s and was killed\n"
        "Command:\nVBoxManage -q showvminfo \"vm\"\nOutput:\npartial\n\n";
    const struct {
        const char* name;
        std::vector<ScriptedRunner::Answer> answers;
        bool report_errors, retry_all;
        int result;
        std::vector<double> sleeps;
        std::string log;
    } rows[] = {
        {"hung poll of a caller that reports nothing",
         {{"partial\n", killed_at_bound()}},
         false,
         false,
         VBM_E_TOOL_TIMED_OUT,
         {},
         kill_line},
        // A command that ran past its bound is not tried again at the same bound, retry_all or
        // not: no step holds the caller for six bounds.
        {"hung, with retry_all",
         {{"partial\n", killed_at_bound()}, {"VMState=\"running\"\n", exited(0)}},
         true,
         true,
         VBM_E_TOOL_TIMED_OUT,
         {},
         kill_line + "P Error in poll for VM: -1102\nCommand:\nVBoxManage -q showvminfo \"vm\"\n"
                     "Output:\npartial\n\nNotes:\n\nVBoxManage did not finish within 60 s and was "
                     "killed.\n\n\n"},
        {"killed by a signal on every attempt",
         {{"", signalled(SIGKILL)}},
         true,
         true,
         VBM_E_TOOL_SIGNALLED,
         {1, 1, 1, 1, 1},
         "P Error in poll for VM: -1101\nCommand:\nVBoxManage -q showvminfo \"vm\"\nOutput:\n\n"
         "Notes:\n\nVBoxManage was ended by signal 9 (Killed).\n\n\n"},
        // The signal outweighs a code in what the tool printed before it died: not the session
        // lock's long retries.
        {"crashed after printing a code",
         {{"x (0x80bb0007)\n", signalled(SIGSEGV)}},
         true,
         false,
         VBM_E_TOOL_SIGNALLED,
         {},
         "P Error in poll for VM: -1101\nCommand:\nVBoxManage -q showvminfo \"vm\"\nOutput:\n"
         "x (0x80bb0007)\n\nNotes:\n\nVBoxManage was ended by signal 11 (Segmentation "
         "fault).\n\n\n"},
        {"killed, then succeeds",
         {{"", signalled(SIGTERM)}, {"ok\n", exited(0)}},
         true,
         true,
         0,
         {1},
         ""},
        {"killed, caller reports nothing",
         {{"", signalled(SIGKILL)}},
         false,
         false,
         VBM_E_TOOL_SIGNALLED,
         {},
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        runner.answers = row.answers;
        runner.argvs.clear();
        clear_logs();
        FakeClock clock;
        StderrCapture err(root_ + "/err.txt");
        int r = vm.vbm_command({{"showvminfo"}, {"vm", true}}, command, output, "poll",
                               row.report_errors, row.retry_all, true);
        std::string log = strip_prefixes(err.text());
        EXPECT_EQ(row.result, r);
        EXPECT_EQ(row.sleeps, clock.sleeps());
        EXPECT_EQ(row.log, log);
        EXPECT_EQ(row.sleeps.size() + 1, runner.argvs.size());
        EXPECT_EQ(row.sleeps.size() + 1, replay().size());
        // Every failed attempt is in the trace with its own code.
        int attempt_code =
            row.answers[0].outcome.timed_out ? VBM_E_TOOL_TIMED_OUT : VBM_E_TOOL_SIGNALLED;
        EXPECT_EQ(row.result ? row.sleeps.size() + 1 : row.sleeps.size(),
                  trace_entries(std::to_string(attempt_code)));
    }
}

// What one answer puts into stderr.txt and into one trace entry is bounded; the caller still gets
// the whole answer.
TEST_F(ScriptedRunnerTest, HugeAnswersAreLoggedByTheirHead) {
    const std::string huge = "7.0.20r163906" + std::string(50000000 - 13, '7');
    runner.answers = {{huge + "\n", exited(0)}};
    APP_INIT_DATA aid;
    use_init_data(aid);
    EXPECT_EQ(0, vm.detect_virtualbox());
    EXPECT_EQ(huge.substr(0, VBM_LOGGED_OUTPUT_LIMIT) + "[... 49983616 bytes left out]",
              vm.vbox_version);
    EXPECT_TRUE(vm.vbox_version_after(4, 2, 0));

    const std::string failing = "VBoxManage: error: (0x80004005)\n" + std::string(1 << 20, 'e');
    runner.answers = {{failing, exited(1)}};
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(static_cast<int>(0x80004005u),
              vm.vbm_command({{"list"}, {"vms"}}, command, output, "listing", true, false, true));
    std::string log = err.text();
    EXPECT_EQ(failing, output);
    const std::string head = failing.substr(0, VBM_LOGGED_OUTPUT_LIMIT) + "\n[... " +
                             std::to_string(failing.size() - VBM_LOGGED_OUTPUT_LIMIT) +
                             " bytes left out]\n";
    EXPECT_EQ(
        "P Error in listing for VM: -2147467259\nCommand:\nVBoxManage -q list vms\nOutput:\n" +
            head + "\n",
        strip_prefixes(log));
    std::string trace = read_text(slot_ + "/vbox_trace.txt");
    EXPECT_NE(std::string::npos, trace.find("Output:\n" + head + "\n")) << trace.size();
    EXPECT_LT(trace.size(), 2 * (VBM_LOGGED_OUTPUT_LIMIT + 200));

    // A state name from the machine's description is logged by its head too.
    runner.answers = {{"VMState=\"" + std::string(1 << 20, 'x') + "\"\n", exited(0)}};
    vbox_reset_reported_state();
    StderrCapture state_err(root_ + "/state.txt");
    vm.refresh_state(true);
    std::string state_log = state_err.text();
    EXPECT_EQ(2, count(state_log, "[... " + std::to_string((1 << 20) - VBM_LOGGED_OUTPUT_LIMIT) +
                                      " bytes left out]"))
        << state_log.size();
    EXPECT_LT(state_log.size(), 3 * (VBM_LOGGED_OUTPUT_LIMIT + 200));
    vbox_reset_reported_state();
}

}  // namespace

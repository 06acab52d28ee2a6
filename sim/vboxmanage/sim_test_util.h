// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Test fixture of the simulated VirtualBox: a private VBOX_USER_HOME and slot directory in a
// temporary folder, runs of the built VBoxManage with that environment, and clean-up that kills
// every VM process the test started.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sim/vboxmanage/store.h"
#include "sim/vboxmanage/util.h"

namespace vboxsim {

// Gives a test its own VirtualBox home, slot directory and scenario file under one temporary root,
// and drives the built VBoxManage against them as a child process. SetUp builds the tree; vbm
// forks, execs and gathers output and exit status into a RunResult; ok, create_machine and
// vm_state are built on vbm. registry and session skip the command line and load the state files
// through StateDir, without taking its lock. TearDown reads the registry before it removes the
// tree, because the pids of the VM processes to kill are recorded there.
struct RunResult {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
    std::string all() const { return out + err; }
};

// In a forked child: runs args[0] with `args` and exactly the environment `env`; 127 when it
// cannot be run.
[[noreturn]] inline void exec_with(std::vector<std::string>& args, std::vector<std::string>& env) {
    // The pointers refer to the strings' own buffers, so both vectors must stay unchanged until
    // execve. It takes non-const char pointers, hence the non-const parameters, and needs a null
    // pointer at the end of each array.
    std::vector<char*> argv, envp;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

class SimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array, and root_ is taken
        // from it only afterwards.
        char tmpl[] = "/tmp/vboxsim-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        home_ = root_ + "/home";
        slot_ = root_ + "/slot";
        ASSERT_TRUE(make_directories(home_));
        ASSERT_TRUE(make_directories(slot_ + "/shared"));
        disk_ = slot_ + "/vm_image.vdi";
        floppy_ = slot_ + "/vm_floppy_0.img";
        // The disk image is 200010 bytes: 200000 times 'd' plus the ten characters of the suffix.
        ASSERT_TRUE(write_file_atomic(disk_, std::string(200000, 'd') + "disk image"));
        ASSERT_TRUE(write_file_atomic(floppy_, std::string(28672, '\0')));
        // Even a test that sets no scenario gets a file, holding just the line "vm lifetime 120".
        scenario("");
    }

    void TearDown() override {
        StateDir dir(home_);
        Registry reg;
        dir.load(reg);
        for (const Session& s : reg.sessions) {
            // A session may still have pid 0, and kill(0, SIGKILL) would hit the test's own
            // process group, so the pid is checked first. The recorded start value goes along with
            // it to tell the VM process from a later one with the same pid.
            if (s.pid > 0 && process_alive(s.pid, s.pid_start))
                kill(s.pid, SIGKILL);
        }
        remove_tree(root_);
    }

    // Every run has a scenario: the test's text, with a short safety lifetime unless the text
    // sets one, so that a VM process outlives no test by long, not even one that crashed before
    // its clean-up.
    void scenario(const std::string& text) {
        scenario_ = root_ + "/scenario.txt";
        std::string all = text;
        // The words are searched for anywhere in the text, so a scenario that mentions them in any
        // place gets no default lifetime.
        if (!contains(text, "vm lifetime")) {
            // A last line without a newline is ended first; otherwise the lifetime would be glued
            // to it and spoil both.
            if (!all.empty() && all.back() != '\n')
                all += '\n';
            all += format("vm lifetime %d\n", kTestLifetime);
        }
        ASSERT_TRUE(write_file_atomic(scenario_, all));
    }
    static constexpr int kTestLifetime = 120;

    // Runs VBoxManage -q ARGS (unless raw) in the slot directory with the test's environment.
    RunResult vbm(std::vector<std::string> args, bool raw = false) {
        // Both inserts go to the front, so the later one ends up first: {"list"} becomes
        // VBoxManage -q list.
        if (!raw)
            args.insert(args.begin(), "-q");
        args.insert(args.begin(), std::string(CORVANE_SIM_BIN_DIR) + "/VBoxManage");
        int out_pipe[2], err_pipe[2];
        RunResult r;
        // Without pipes nothing is run, and the caller sees the initial status of -1.
        if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
            return r;
        // The environment is built from nothing rather than inherited, so the developer's own
        // VirtualBox settings cannot leak into a run. extra_env_ is appended after the home
        // variable.
        std::vector<std::string> env = {"HOME=" + root_, "PATH=/usr/bin:/bin"};
        if (!no_user_home_)
            env.push_back("VBOX_USER_HOME=" + home_);
        for (const std::string& e : extra_env_)
            env.push_back(e);
        if (!scenario_.empty())
            env.push_back("VBOXSIM_SCENARIO=" + scenario_);
        // Sanitizer options are the exception: they are passed on so that an instrumented
        // VBoxManage runs with the same options as the test.
        for (const char* keep : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* v = getenv(keep))
                env.push_back(std::string(keep) + "=" + v);
        }
        pid_t pid = fork();
        if (pid == 0) {
            // Exit status 126 means that the slot directory could not be entered, 127 that the
            // program could not be executed. The child leaves by _exit, so it never runs the test
            // process's exit handlers.
            if (chdir(slot_.c_str()) != 0)
                _exit(126);
            dup2(out_pipe[1], 1);
            dup2(err_pipe[1], 2);
            // Standard input is /dev/null, so a command that reads it gets end of file instead of
            // waiting for a terminal.
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            exec_with(args, env);
        }
        // The parent's write ends must be closed before reading: while any copy is open, read_all
        // gets no end of file. For the same reason a process left behind by the command holds up
        // this call as long as it keeps the inherited output open.
        close(out_pipe[1]);
        close(err_pipe[1]);
        read_all(out_pipe[0], r.out);
        read_all(err_pipe[0], r.err);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A signal death is reported as a shell does: SIGKILL (9) gives 137.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r;
    }

    // vbm() that must succeed.
    RunResult ok(const std::vector<std::string>& args) {
        RunResult r = vbm(args);
        // A failure is recorded but does not stop the test, so create_machine runs its remaining
        // commands after a failed one.
        EXPECT_EQ(r.status, 0) << join(args) << "\n" << r.all();
        return r;
    }

    static std::string join(const std::vector<std::string>& args) {
        std::string s;
        for (const std::string& a : args)
            s += (s.empty() ? "" : " ") + a;
        return s;
    }

    // The machine as the wrapper creates it (the commands of a fresh creation).
    void create_machine(const std::string& name = "kesta_test", bool floppy = true) {
        ok({"createvm", "--name", name, "--basefolder", slot_, "--ostype", "Linux26_64",
            "--register"});
        ok({"modifyvm", name, "--description", "standalone"});
        ok({"modifyvm", name, "--cpus", "1"});
        ok({"modifyvm", name, "--memory", "256"});
        ok({"modifyvm", name, "--acpi", "on", "--ioapic", "on"});
        ok({"modifyvm", name, "--boot1", "disk", "--boot2", "none", "--boot3", "none", "--boot4",
            "none"});
        ok({"modifyvm", name, "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"});
        ok({"modifyvm", name, "--usb", "off"});
        ok({"modifyvm", name, "--uart1", "off", "--uart2", "off"});
        ok({"modifyvm", name, "--lpt1", "off", "--lpt2", "off"});
        ok({"modifyvm", name, "--audio", "none"});
        ok({"modifyvm", name, "--clipboard", "disabled"});
        ok({"modifyvm", name, "--draganddrop", "disabled"});
        ok({"modifyvm", name, "--hwvirtex", "off"});
        // Controllers are added before the storageattach calls that name them. With floppy false,
        // both the floppy controller and its attachment are left out.
        ok({"storagectl", name, "--name", "Hard Disk Controller", "--add", "sata", "--controller",
            "IntelAHCI", "--hostiocache", "off", "--sataportcount", "1"});
        if (floppy)
            ok({"storagectl", name, "--name", "Floppy Controller", "--add", "floppy"});
        ok({"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0",
            "--device", "0", "--type", "hdd", "--setuuid", "", "--medium", disk_});
        ok({"bandwidthctl", name, "add", name + "_net", "--type", "network", "--limit", "1024G"});
        if (floppy) {
            ok({"storageattach", name, "--storagectl", "Floppy Controller", "--port", "0",
                "--device", "0", "--medium", floppy_});
        }
        ok({"modifyvm", name, "--cableconnected1", "on"});
        ok({"modifyvm", name, "--natpf1", "corvane,tcp,127.0.0.1,34567,,80"});
        ok({"modifyvm", name, "--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary",
            "default", "--vrdeauthtype", "null", "--vrdeport", "45678", "--vrdeaddress",
            "127.0.0.1"});
        ok({"sharedfolder", "add", name, "--name", "shared", "--hostpath", slot_ + "/shared"});
    }

    std::string vm_state(const std::string& name = "kesta_test") {
        RunResult r = vbm({"showvminfo", name, "--machinereadable"});
        size_t p = r.out.find("VMState=\"");
        if (p == std::string::npos)
            return "";
        // Skips the nine characters of VMState=" so that VMState="running" yields running. An
        // unknown machine or a failed command has no such line and yields "".
        p += 9;
        return r.out.substr(p, r.out.find('"', p) - p);
    }

    Registry registry() {
        StateDir dir(home_);
        Registry reg;
        dir.load(reg);
        return reg;
    }

    Session session(const std::string& name = "kesta_test") {
        Registry reg = registry();
        Machine* m = reg.machine(name);
        Session* s = m ? reg.session(m->uuid) : nullptr;
        // Returns a copy, since the pointers lead into the local registry. When the machine or its
        // session is missing, the result is a default Session with pid 0 and an empty state.
        return s ? *s : Session();
    }

    std::string vbox_log(const std::string& name = "kesta_test") {
        std::string text;
        read_file(slot_ + "/" + name + "/Logs/VBox.log", text);
        return text;
    }

    // Polls (every 20 ms, at most 15 s) until pred holds.
    static bool wait_for(const std::function<bool()>& pred) {
        double end = monotonic_now() + 15;
        while (monotonic_now() < end) {
            if (pred())
                return true;
            sleep_seconds(0.02);
        }
        // One last check after the deadline catches a condition that became true during the final
        // sleep.
        return pred();
    }

    std::string root_, home_, slot_, disk_, floppy_, scenario_;
    bool no_user_home_ = false;           // run without VBOX_USER_HOME
    std::vector<std::string> extra_env_;  // more NAME=value for the runs

  private:
    static void read_all(int fd, std::string& out) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) != 0) {
            // An interrupted read is retried; any other error ends the reading and keeps what has
            // arrived so far.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        close(fd);
    }
};

}  // namespace vboxsim

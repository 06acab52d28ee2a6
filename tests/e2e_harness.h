// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// One end-to-end job: a fresh temporary directory with the slot and VirtualBox's home, the
// simulated client (kesta_client_sim) running the real corvane in the slot, with the simulated
// VirtualBox first on PATH, and readers for what the run left: the client's event log, the slot's
// files, corvane's log (stderr.txt) and the commands VirtualBox received (the call log).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/client/sim_log.h"
#include "support/md5.h"

using Lines = std::vector<std::string>;

// How often `what` is in `text`.
inline int count_in(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline bool path_exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

inline Lines split_lines(const std::string& text) {
    Lines out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// "2026-12-22 01:40:07 (4242): text" or "01:40:07 (4242): text" -> "text".
inline std::string strip_log_prefix(const std::string& line) {
    size_t open = line.find(" (");
    if (open > 19)  // also when there is none (npos)
        return line;
    size_t close = line.find("):", open);
    if (close == std::string::npos)
        return line;
    for (size_t i = open + 2; i < close; i++) {
        if (line[i] < '0' || line[i] > '9')
            return line;
    }
    if (close + 2 == line.size())
        return "";
    return line[close + 2] == ' ' ? line.substr(close + 3) : line;
}

// The JSON array of strings of one call-log line, its strings joined by blanks ("-q" left out).
inline std::string decode_call(const std::string& line) {
    std::vector<std::string> args;
    std::string cur;
    bool in_string = false;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (!in_string) {
            if (c == '"') {
                in_string = true;
                cur.clear();
            }
            continue;
        }
        if (c == '"') {
            in_string = false;
            args.push_back(cur);
        } else if (c == '\\' && i + 1 < line.size()) {
            char e = line[++i];
            if (e == 'n') {
                cur += '\n';
            } else if (e == 't') {
                cur += '\t';
            } else if (e == 'r') {
                cur += '\r';
            } else if (e == 'u' && i + 4 < line.size()) {
                cur += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
                i += 4;
            } else {
                cur += e;
            }
        } else {
            cur += c;
        }
    }
    std::string joined;
    for (const std::string& a : args) {
        if (a == "-q")
            continue;
        if (!joined.empty())
            joined += ' ';
        joined += a;
    }
    return joined;
}

// A job description with the two required elements and `elements` after them.
inline std::string job_with(const std::string& elements) {
    return "<vbox_job>\n  <os_name>Linux26</os_name>\n  <memory_size_mb>64</memory_size_mb>\n" +
           elements + "</vbox_job>\n";
}

// The machine name corvane gives a job with this result name.
inline std::string machine_for(const std::string& result_name) {
    return "kesta_" + md5_string(reinterpret_cast<const unsigned char*>(result_name.c_str()),
                                 static_cast<int>(result_name.size()))
                          .substr(0, 16);
}

// The machine of the client's default result name.
inline const std::string MACHINE = machine_for("sim_wu_0");

class E2eJob {
  public:
    E2eJob() {
        char tmpl[] = "/tmp/corvane_e2e_XXXXXX";
        char* made = mkdtemp(tmpl);
        EXPECT_NE(made, nullptr);
        dir = made ? made : "/tmp";
        slot = dir + "/slot";
        vbox_home = dir + "/vbox";
        EXPECT_EQ(system(("mkdir -p '" + slot + "' '" + vbox_home + "'").c_str()), 0);
        write_text(slot + "/vm_image.vdi", std::string(4096, 'D'));
    }
    ~E2eJob() {
        keep_log_for_triage();
        if (getenv("CORVANE_E2E_KEEP") == nullptr) {
            // Taking the state directory away also ends any VM process left running.
            if (system(("rm -rf '" + dir + "'").c_str()) != 0)
                perror("rm");
        }
    }
    E2eJob(const E2eJob&) = delete;
    E2eJob& operator=(const E2eJob&) = delete;

    std::string dir, slot, vbox_home;

    // The job description written into the slot before the run (none when empty).
    std::string job_xml =
        "<vbox_job>\n"
        "  <os_name>Linux26</os_name>\n"
        "  <memory_size_mb>64</memory_size_mb>\n"
        "  <job_duration>3</job_duration>\n"
        "</vbox_job>\n";
    std::string scenario;  // the simulated VirtualBox's scenario file
    Lines client_options;  // more options of kesta_client_sim
    Lines corvane_args;    // arguments of corvane
    bool virtualbox_on_path = true;
    double timeout = 60;  // the client kills the job after this long

    // Runs the client with corvane to its end; the client's exit status.
    int run() {
        start();
        return finish();
    }

    // run() in two halves, so that jobs can run side by side (on one VirtualBox home when
    // vbox_home is set to another job's): start() starts the client with corvane, finish()
    // waits for it to end and reads its log (a sanitizer build's reports land in corvane's log);
    // the client's exit status.
    void start() {
        if (!job_xml.empty())
            write_text(slot + "/vbox_job.xml", job_xml);
        write_text(dir + "/scenario.txt", scenario);
        std::vector<std::string> argv = {
            CORVANE_BINARY_DIR "/bin/kesta_client_sim",
            "--slot",
            slot,
            "--log",
            dir + "/client.log",
            "--quiet",
            "--timeout",
            std::to_string(timeout),
            "--env",
            std::string("LD_PRELOAD=") + CORVANE_RAND_ZERO,
            "--env",
            "ASAN_OPTIONS=verify_asan_link_order=0",
        };
        argv.insert(argv.end(), client_options.begin(), client_options.end());
        argv.push_back("--");
        argv.push_back(CORVANE_PROGRAM);
        argv.insert(argv.end(), corvane_args.begin(), corvane_args.end());
        started_ = spawn_program(argv);
    }
    int finish() {
        int status = 0;
        while (waitpid(started_, &status, 0) < 0) {
        }
        events = read_sim_log(dir + "/client.log");
        std::string log_text = slot_file("stderr.txt");
        EXPECT_EQ(log_text.find("Sanitizer"), std::string::npos) << log_text;
        EXPECT_EQ(log_text.find("runtime error:"), std::string::npos) << log_text;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Runs corvane itself in the slot, without a client (standalone, or as a person would try
    // it), with the job's environment: its exit status; its stdout lands in `out`. Killed after
    // `timeout` seconds.
    int run_directly(const Lines& args, std::string& out) {
        if (!job_xml.empty())
            write_text(slot + "/vbox_job.xml", job_xml);
        write_text(dir + "/scenario.txt", scenario);
        std::vector<std::string> argv = {CORVANE_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t pid = fork();
        if (pid == 0) {
            setenv("PATH", path().c_str(), 1);
            setenv("VBOX_USER_HOME", vbox_home.c_str(), 1);
            setenv("VBOXSIM_SCENARIO", (dir + "/scenario.txt").c_str(), 1);
            setenv("LD_PRELOAD", CORVANE_RAND_ZERO, 1);
            setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
            if (chdir(slot.c_str()) != 0)
                _exit(126);
            FILE* o = freopen((dir + "/direct.out").c_str(), "w", stdout);
            FILE* e = freopen((dir + "/direct.err").c_str(), "w", stderr);
            (void)o;
            (void)e;
            std::vector<char*> c_args;
            c_args.reserve(argv.size() + 1);
            for (const std::string& a : argv)
                c_args.push_back(const_cast<char*>(a.c_str()));
            c_args.push_back(nullptr);
            execv(c_args[0], c_args.data());
            _exit(127);
        }
        int status = 0;
        for (int waited = 0;; waited++) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid)
                break;
            if (waited >= timeout * 10) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            usleep(100000);
        }
        out = read_text(dir + "/direct.out");
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Runs the simulated VBoxManage with the job's environment; its output.
    std::string vboxmanage(const Lines& args) {
        write_text(dir + "/scenario.txt", scenario);
        std::string command = "cd '" + slot + "' && " + environment() + " VBoxManage -q";
        for (const std::string& a : args)
            command += " '" + a + "'";
        command += " 2>&1";
        std::string out;
        FILE* p = popen(command.c_str(), "r");
        if (p == nullptr)
            return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        pclose(p);
        return out;
    }

    std::vector<SIM_EVENT> events;

    // The log of each end-to-end run, kept as build/e2e-logs/TEST/stderr.txt with what the
    // client saw of its last run in outcome.txt, for the log triage's test.
    void keep_log_for_triage() const {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        if (test == nullptr || !path_exists(slot + "/stderr.txt") || events.empty())
            return;
        std::string name = std::string(test->test_suite_name()) + "." + test->name();
        for (char& c : name) {
            if (c == '/')
                c = '_';
        }
        std::string keep = std::string(CORVANE_BINARY_DIR) + "/e2e-logs/" + name;
        if (system(("mkdir -p '" + keep + "'").c_str()) != 0)
            return;
        write_text(keep + "/stderr.txt", slot_file("stderr.txt"));
        int last = 1;
        for (const SIM_EVENT& e : select("end"))
            last = std::max(1, atoi(sim_field(e, "runs").c_str()));
        write_text(keep + "/outcome.txt",
                   "exit_status=" + exit_status(last) +
                       "\nsignal=" + field("exit", "signal", last) +
                       "\nfinish_called=" + field("finish_called", "present", last) +
                       "\ntemporary_exit=" + field("temporary_exit", "present", last) +
                       "\nreason=" + field("temporary_exit", "reason", last) + "\n");
    }

    std::vector<SIM_EVENT> select(const std::string& ev, const std::string& key = "",
                                  const std::string& value = "") const {
        return sim_log_select(events, ev, key, value);
    }
    // Field `key` of the first event `ev` of run `run`.
    std::string field(const std::string& ev, const std::string& key, int run = 1) const {
        for (const SIM_EVENT& e : select(ev, "run", std::to_string(run)))
            return sim_field(e, key);
        return "";
    }
    std::string exit_status(int run = 1) const { return field("exit", "status", run); }

    std::string slot_file(const std::string& name) const { return read_text(slot + "/" + name); }
    bool slot_has(const std::string& name) const { return path_exists(slot + "/" + name); }

    // corvane's log with the line prefixes taken off.
    Lines log() const {
        Lines out;
        for (const std::string& line : split_lines(slot_file("stderr.txt"))) {
            out.push_back(strip_log_prefix(line));
        }
        return out;
    }
    bool logged(const std::string& line) const {
        for (const std::string& l : log()) {
            if (l == line)
                return true;
        }
        return false;
    }
    // Index of the first log line equal to `line` at or after `from`, -1 when none.
    int log_index(const std::string& line, int from = 0) const {
        Lines lines = log();
        for (size_t i = from; i < lines.size(); i++) {
            if (lines[i] == line)
                return static_cast<int>(i);
        }
        return -1;
    }

    // Every VBoxManage command in order, as its arguments joined by blanks.
    Lines calls() const {
        Lines out;
        for (const std::string& line : split_lines(read_text(vbox_home + "/calls.log"))) {
            out.push_back(decode_call(line));
        }
        return out;
    }
    int count_calls(const std::string& prefix) const {
        int n = 0;
        for (const std::string& c : calls())
            n += c.rfind(prefix, 0) == 0;
        return n;
    }
    int call_index(const std::string& prefix, int from = 0) const {
        Lines all = calls();
        for (size_t i = from; i < all.size(); i++) {
            if (all[i].rfind(prefix, 0) == 0)
                return static_cast<int>(i);
        }
        return -1;
    }

    // The machine's name for the client's default result name.
    std::string machine_name() const {
        for (const std::string& c : calls()) {
            if (c.rfind("createvm --name ", 0) == 0) {
                std::string rest = c.substr(16);
                return rest.substr(0, rest.find(' '));
            }
        }
        return "";
    }

    // A description of the run for failure messages.
    std::string report() const {
        return "--- stderr.txt ---\n" + slot_file("stderr.txt") + "--- client log ---\n" +
               read_text(dir + "/client.log") + "--- client stderr ---\n" +
               read_text(dir + "/client.err");
    }

  private:
    std::string path() const {
        const char* inherited = getenv("PATH");
        std::string p = inherited ? inherited : "/usr/bin:/bin";
        return virtualbox_on_path ? std::string(CORVANE_SIM_BIN_DIR) + ":" + p : p;
    }
    std::string environment() const {
        return "PATH='" + path() + "' VBOX_USER_HOME='" + vbox_home + "' VBOXSIM_SCENARIO='" + dir +
               "/scenario.txt'";
    }

    pid_t started_ = -1;

    // Starts the client (argv) with the job's environment: its process id.
    pid_t spawn_program(const std::vector<std::string>& argv) {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("PATH", path().c_str(), 1);
            setenv("VBOX_USER_HOME", vbox_home.c_str(), 1);
            setenv("VBOXSIM_SCENARIO", (dir + "/scenario.txt").c_str(), 1);
            FILE* out = freopen((dir + "/client.out").c_str(), "w", stdout);
            FILE* err = freopen((dir + "/client.err").c_str(), "w", stderr);
            (void)out;
            (void)err;
            std::vector<char*> args;
            args.reserve(argv.size() + 1);
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        return pid;
    }
};

// The job's machine is known to the stand-in's VirtualBox.
inline bool machine_registered(E2eJob& job) {
    return job.vboxmanage({"showvminfo", MACHINE}).find("VBOX_E_OBJECT_NOT_FOUND") ==
           std::string::npos;
}

// The job's machine's state as VirtualBox names it ("" when it has none).
inline std::string machine_state(E2eJob& job) {
    std::string info = job.vboxmanage({"showvminfo", MACHINE, "--machinereadable"});
    size_t at = info.find("VMState=\"");
    if (at == std::string::npos)
        return "";
    at += 9;
    return info.substr(at, info.find('"', at) - at);
}

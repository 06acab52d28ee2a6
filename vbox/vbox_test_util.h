// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Test fixtures of the VirtualBox control: a temporary slot directory that is the working
// directory, a scripted VBoxManage first on PATH that logs its arguments and answers from rules,
// and the capture of standard error.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "runtime/kesta_api.h"
#include "vbox/vbm_spawn.h"

// Makes `aid` the init data that kesta_get_init_data hands out.
void use_init_data(const APP_INIT_DATA& aid);

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        lines.push_back(line);
    return lines;
}

// Redirects file descriptor 2 into a file while it lives; text() ends the capture.
class StderrCapture {
  public:
    explicit StderrCapture(const std::string& path) : path_(path) {
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() { stop(); }
    std::string text() {
        stop();
        return read_text(path_);
    }

  private:
    void stop() {
        if (saved_ < 0)
            return;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

// The log-line prefix replaced by "P" in every line that starts with one, so that whole lines
// can be compared: "2026-01-01 10:00:00 (123): x" becomes "P x".
inline std::string strip_prefixes(const std::string& text) {
    std::string out;
    for (const std::string& line : split_lines(text)) {
        size_t close = line.find("): ");
        if (line.size() > 20 && line[4] == '-' && line[7] == '-' && line[10] == ' ' &&
            close != std::string::npos && line[19] == ' ' && line[20] == '(') {
            out += "P" + line.substr(close + 2) + "\n";
        } else {
            out += line + "\n";
        }
    }
    return out;
}

// A temporary slot directory made the working directory, with a scripted VBoxManage on PATH.
// Each call appends its arguments ("-q" first), separated by blanks, as one line to calls.log;
// the answer is the body of the first rule whose shell pattern matches the arguments.
class SlotFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vbox_test_XXXXXX";
        root_ = mkdtemp(tmpl);
        slot_ = root_ + "/slot";
        bin_ = root_ + "/bin";
        mkdir_p(slot_);
        mkdir_p(bin_);
        mkdir_p(root_ + "/rules");
        char cwd[4096];
        old_cwd_ = getcwd(cwd, sizeof(cwd)) ? cwd : "/";
        old_path_ = getenv("PATH") ? getenv("PATH") : "";
        if (chdir(slot_.c_str()) != 0)
            FAIL() << "chdir";
        std::string script =
            "#!/bin/sh\n"
            "D='" +
            root_ +
            "'\n"
            "printf '%s\\n' \"$*\" >> \"$D/calls.log\"\n"
            "for p in \"$D\"/rules/*.pat; do\n"
            "  [ -f \"$p\" ] || continue\n"
            "  pat=$(cat \"$p\")\n"
            "  case \"$*\" in $pat) . \"${p%.pat}.sh\"; exit 0;; esac\n"
            "done\n"
            "exit 0\n";
        write_text(bin_ + "/VBoxManage", script);
        chmod((bin_ + "/VBoxManage").c_str(), 0755);
        use_fake_path();
    }
    void TearDown() override {
        if (chdir(old_cwd_.c_str()) != 0)
            ADD_FAILURE() << "chdir back";
        setenv("PATH", old_path_.c_str(), 1);
        std::string cmd = "rm -rf '" + root_ + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cleanup";
    }

    void use_fake_path() { setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1); }

    // Answers calls whose arguments ("-q ..." joined by blanks) match the shell `pattern` with
    // `output`; the first matching rule wins.
    void answer(const std::string& pattern, const std::string& output) {
        std::string base = next_rule();
        write_text(base + ".out", output);
        write_text(base + ".sh", "cat \"" + base + ".out\"\n");
        write_text(base + ".pat", pattern);
    }
    // Runs the shell `code` for matching calls ($D is the fixture's root, $n the call count).
    void answer_script(const std::string& pattern, const std::string& code) {
        std::string base = next_rule();
        write_text(base + ".sh", "n=$(wc -l < \"$D/calls.log\")\n" + code);
        write_text(base + ".pat", pattern);
    }
    void clear_rules() {
        std::string cmd = "rm -f '" + root_ + "'/rules/*";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "rm rules";
    }
    std::string next_rule() {
        char name[32];
        snprintf(name, sizeof(name), "/rules/%03d", rule_count_++);
        return root_ + name;
    }

    std::vector<std::string> calls() { return split_lines(read_text(root_ + "/calls.log")); }
    std::vector<std::string> replay() { return split_lines(read_text(slot_ + "/vbox_replay.txt")); }
    void clear_logs() {
        unlink((root_ + "/calls.log").c_str());
        unlink((slot_ + "/vbox_replay.txt").c_str());
        unlink((slot_ + "/vbox_trace.txt").c_str());
    }

    static void mkdir_p(const std::string& path) {
        std::string cmd = "mkdir -p '" + path + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "mkdir " << path;
    }

    std::string root_, slot_, bin_, old_cwd_, old_path_;
    int rule_count_ = 0;
};

// Limits of the VirtualBox calls set by hand, as the wrapper's client requests set them.
class HandLimits : public CALL_LIMITS {
  public:
    bool give = false;
    double until = 0;
    double over = 0;
    std::function<bool()> give_when;  // asked when set, instead of `give`
    bool give_up() override { return give_when ? give_when() : give; }
    double deadline() override { return until; }
    double overrun() override { return over; }
};

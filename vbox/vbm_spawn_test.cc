// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The real spawn with real programs: how a run ended, a bound that kills, a background child
// that keeps the output pipe open, and nothing left behind (no child, no descriptor). Each case
// runs with the process descriptor and with the polling used on kernels without one.
#include "vbox/vbm_spawn.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gtest/gtest.h"

namespace {

int open_descriptors() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* e = dir ? readdir(dir) : nullptr)
        n += e->d_name[0] != '.';
    if (dir)
        closedir(dir);
    return n;
}

// True when this process has no child at all (none running, none waiting to be reaped).
bool no_children() {
    int status = 0;
    return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// The number on the line after `marker` in the output, 0 when none.
pid_t pid_after(const std::string& output, const std::string& marker) {
    size_t at = output.find(marker);
    return at == std::string::npos ? 0 : atoi(output.c_str() + at + marker.size());
}

struct SpawnRow {
    const char* name;
    const char* script;  // run by /bin/sh -c
    double bound;
    const char* output;
    int exit_status;
    int term_signal;
    bool timed_out;
};

const SpawnRow ROWS[] = {
    {"exit status and both streams", "echo out; echo err >&2; exit 3", 0, "out\nerr\n", 3, 0,
     false},
    {"death by a signal", "echo before; kill -SEGV $$", 30, "before\n", 0, SIGSEGV, false},
    {"hang past the bound", "echo started; exec sleep 100", 0.3, "started\n", 0, SIGKILL, true},
    // The background child keeps the pipe open long after the program has ended; the bound is
    // there only so that a reader that waits for it fails instead of stalling the test.
    {"background child holds the pipe", "echo hi; sleep 60 & echo bg=$!; exit 0", 30, nullptr, 0, 0,
     false},
    // Only the program is killed: its background child (same process group) lives on.
    {"kill spares the process group", "sleep 60 & echo bg=$!; exec sleep 100", 0.3, nullptr, 0,
     SIGKILL, true},
};

class SpawnTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { spawn_watch_with_pidfd(GetParam()); }
    void TearDown() override { spawn_watch_with_pidfd(true); }

    void check_row(const SpawnRow& row) {
        SCOPED_TRACE(row.name);
        int fds = open_descriptors();
        std::string output;
        SPAWN_OUTCOME outcome;
        EXPECT_EQ(0, spawn_and_capture({"/bin/sh", "-c", row.script}, output, row.bound, outcome));
        if (row.output) {
            EXPECT_EQ(row.output, output);
        }
        EXPECT_EQ(row.exit_status, outcome.exit_status);
        EXPECT_EQ(row.term_signal, outcome.term_signal);
        EXPECT_EQ(row.timed_out, outcome.timed_out);
        EXPECT_TRUE(no_children());
        EXPECT_EQ(fds, open_descriptors());
        if (pid_t background = pid_after(output, "bg=")) {
            EXPECT_EQ(0, kill(background, 0)) << "the background child was killed";
            kill(background, SIGKILL);
        }
    }
};

TEST_P(SpawnTest, HowTheProgramEnded) {
    for (const SpawnRow& row : ROWS)
        check_row(row);
}

std::atomic<int> alarms{0};
void count_alarm(int) {
    alarms++;
}

// The runtime's interval timer interrupts polls, reads and waits all the time.
TEST_P(SpawnTest, FrequentSignalsDoNotDisturbTheRun) {
    struct sigaction sa = {}, old = {};
    sa.sa_handler = count_alarm;  // no SA_RESTART
    sigaction(SIGALRM, &sa, &old);
    itimerval every = {{0, 2000}, {0, 2000}}, off = {};
    setitimer(ITIMER_REAL, &every, nullptr);
    for (const SpawnRow& row : ROWS)
        check_row(row);
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_GT(alarms.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Watch, SpawnTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ProcessDescriptor" : "Polling";
                         });

// The state letter and the start time (fields 3 and 22 of /proc/PID/stat) of process `pid`;
// false when there is no such process.
bool process_stat(pid_t pid, char& state, std::string& start) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr)
        return false;
    char line[1024] = "";
    bool read = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    std::string stat = read ? line : "";
    size_t at = stat.rfind(')');
    if (at == std::string::npos || at + 2 >= stat.size())
        return false;
    at += 2;
    state = stat[at];
    for (int field = 3; field < 22 && at != std::string::npos; ++field) {
        at = stat.find(' ', at);
        at = at == std::string::npos ? at : at + 1;
    }
    if (at == std::string::npos)
        return false;
    start = stat.substr(at, stat.find(' ', at) - at);
    return true;
}

// The process `pid` that started at `start` has ended: it is gone, a zombie, or its id now
// names another process.
bool ended(pid_t pid, const std::string& start) {
    char state = 0;
    std::string now;
    return !process_stat(pid, state, now) || state == 'Z' || now != start;
}

// A program whose starter is killed (SIGKILL: nothing of the starter runs any more) is killed
// with it, instead of running on with nobody reading its output.
TEST(Spawn, ProgramDiesWithTheProcessThatStartedIt) {
    char tmpl[] = "/tmp/spawn_death_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string pid_file = std::string(tmpl) + "/pid";
    pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        std::string output;
        SPAWN_OUTCOME outcome;
        spawn_and_capture({"/bin/sh", "-c",
                           "echo $$ > '" + pid_file + "'.new && mv '" + pid_file + "'.new '" +
                               pid_file + "' && exec sleep 100"},
                          output, 0, outcome);
        _exit(0);
    }
    pid_t program = 0;
    for (int i = 0; i < 1000 && program == 0; ++i) {
        FILE* f = fopen(pid_file.c_str(), "r");
        if (f != nullptr) {
            if (fscanf(f, "%d", &program) != 1)
                program = 0;
            fclose(f);
        }
        if (program == 0)
            usleep(10000);
    }
    ASSERT_GT(program, 0) << "the program did not start";
    char state = 0;
    std::string start;
    ASSERT_TRUE(process_stat(program, state, start));
    ASSERT_FALSE(ended(program, start));
    kill(starter, SIGKILL);
    int status = 0;
    ASSERT_EQ(starter, waitpid(starter, &status, 0));
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {  // a bound for a stuck test, not a timing check
        gone = ended(program, start);
        if (!gone)
            usleep(10000);
    }
    EXPECT_TRUE(gone) << "the program outlived the process that started it";
    if (!gone)
        kill(program, SIGKILL);
    unlink(pid_file.c_str());
    rmdir(tmpl);
}

// The program is looked for along PATH as execvp does: a folder that is missing or holds no such
// program, or holds it without the right to run it, is passed over; being refused counts only
// when the program is found nowhere.
TEST(Spawn, ProgramIsFoundAlongThePath) {
    char tmpl[] = "/tmp/spawn_path_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string root = tmpl;
    const char* inherited = getenv("PATH");
    const std::string old_path = inherited ? inherited : "";
    auto make = [&](const std::string& dir, const char* text, mode_t mode) {
        ASSERT_EQ(0, system(("mkdir -p '" + root + "/" + dir + "'").c_str()));
        std::string file = root + "/" + dir + "/tool";
        FILE* f = fopen(file.c_str(), "w");
        ASSERT_NE(nullptr, f);
        fputs(text, f);
        fclose(f);
        ASSERT_EQ(0, chmod(file.c_str(), mode));
    };
    make("refused", "#!/bin/sh\necho refused\n", 0644);
    make("first", "#!/bin/sh\necho first\n", 0755);
    make("second", "#!/bin/sh\necho second\n", 0755);
    const struct {
        std::string path;
        std::string program;
        int result;
        const char* output;
    } rows[] = {
        {root + "/missing:" + root + "/refused:" + root + "/first:" + root + "/second", "tool", 0,
         "first\n"},
        {root + "/second:" + root + "/first", "tool", 0, "second\n"},
        {root + "/missing:" + root + "/refused", "tool", EACCES, ""},
        {root + "/missing", "tool", ENOENT, ""},
        {root + "/first", "", ENOENT, ""},
        {root + "/first", root + "/second/tool", 0, "second\n"},  // a path is not searched
        {root + "/first", "second/tool", ENOENT, ""},             // relative to the folder
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path + " " + row.program);
        setenv("PATH", row.path.c_str(), 1);
        std::string output;
        SPAWN_OUTCOME outcome;
        EXPECT_EQ(row.result, spawn_and_capture({row.program}, output, 30, outcome));
        EXPECT_EQ(row.output, output);
        EXPECT_TRUE(no_children());
    }
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_EQ(0, system(("rm -rf '" + root + "'").c_str()));
}

// A program that the caller's limits stop while it runs (the client's quit) is killed and
// reaped at once, and says so; one started under limits that do not stop it runs to its end.
TEST(Spawn, ProgramStoppedByTheLimitsIsKilled) {
    class Limits : public CALL_LIMITS {
      public:
        bool stop = false;
        bool give_up() override { return false; }
        bool stop_running() override { return stop; }
        double deadline() override { return 0; }
    } limits;
    set_call_limits(&limits);
    for (bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "stopped" : "not stopped");
        limits.stop = stop;
        std::string output;
        SPAWN_OUTCOME outcome;
        EXPECT_EQ(0, spawn_and_capture({"/bin/sh", "-c",
                                        stop ? "echo started; exec sleep 100"
                                             : "echo started; sleep 0.3; echo end"},
                                       output, 60, outcome));
        EXPECT_EQ(stop, outcome.given_up);
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_EQ(stop ? SIGKILL : 0, outcome.term_signal);
        if (!stop) {
            EXPECT_EQ("started\nend\n", output);
        }
        EXPECT_TRUE(no_children());
    }
    set_call_limits(nullptr);
}

TEST(Spawn, ProgramThatCannotBeStartedGivesItsErrno) {
    int fds = open_descriptors();
    std::string output = "stale";
    SPAWN_OUTCOME outcome;
    EXPECT_EQ(ENOENT, spawn_and_capture({"/nonexistent/VBoxManage"}, output, 1, outcome));
    EXPECT_EQ("", output);
    EXPECT_EQ(fds, open_descriptors());
    EXPECT_EQ(EINVAL, spawn_and_capture({}, output, 1, outcome));
}

}  // namespace

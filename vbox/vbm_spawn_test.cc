// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The real spawn with real programs: how a run ended, a bound that kills, a background child
// that keeps the output pipe open, and nothing left behind (no child, no descriptor). Each case
// runs with the process descriptor and with the polling used on kernels without one.
#include "vbox/vbm_spawn.h"

#include <dirent.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

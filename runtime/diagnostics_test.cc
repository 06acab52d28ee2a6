// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "runtime/diagnostics.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/runtime_test_util.h"
#include "support/errors.h"

// Raises signals, or calls the handler directly, in death-test children and then checks both the
// exit status and what the child left in stderr.txt. The fixture first enters the slot directory,
// because the runtime opens that file by a relative name. Once stderr is redirected the death test
// sees no output, so those patterns are empty and the text is read back through slot_; only the
// failed redirection is matched on stderr itself.
extern "C" const char __ehdr_start[];  // NOLINT(bugprone-reserved-identifier): the linker's
extern "C" const char etext[];

namespace {

class DiagnosticsDeathTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(getcwd(old_cwd_, sizeof(old_cwd_)), nullptr);
        ASSERT_EQ(chdir(slot_.dir().c_str()), 0);
    }
    // Runs before slot_ is destroyed, so the process has already left the slot directory by then.
    void TearDown() override { ASSERT_EQ(chdir(old_cwd_), 0); }
    // getline drops each newline and gives no empty last entry for a file ending in one, so the
    // last element is the last written line.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(slot_.read("stderr.txt"));
        std::string line;
        while (std::getline(in, line))
            out.push_back(line);
        return out;
    }
    // The crash report's frame count line and the lines around it.
    void expect_report(const std::string& first) {
        std::vector<std::string> l = lines();
        // Guards the indexing below. A failed ASSERT leaves only this helper, not the test that
        // called it.
        ASSERT_GE(l.size(), 4u);
        EXPECT_EQ(l[0], first);
        int frames = 0;
        ASSERT_EQ(sscanf(l[1].c_str(), "Stack trace (%d frames):", &frames), 1) << l[1];
        // sscanf already returns 1 once the number is read, whatever follows it, so the whole line
        // is rebuilt and compared.
        EXPECT_EQ(l[1], "Stack trace (" + std::to_string(frames) + " frames):");
        EXPECT_GT(frames, 0);
        // Signal line and count line, one line per frame, then the blank line and "Exiting...": 9
        // frames make 13 lines.
        ASSERT_EQ(l.size(), 2u + frames + 2u);
        EXPECT_EQ(l[l.size() - 2], "");
        EXPECT_EQ(l.back(), "Exiting...");
    }
    SlotDir slot_;
    char old_cwd_[4096];
};

TEST_F(DiagnosticsDeathTest, SegmentationFaultReportsAndExitsWith193) {
    EXPECT_EXIT(
        {
            kesta_init_diagnostics();
            // A real fault on a page without access.
            void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<volatile int*>(page) = 1;
            _exit(0);
        },
        testing::ExitedWithCode(193), "");
    expect_report("SIGSEGV: segmentation violation");
}

// The handler calls _exit before abort can end the process by signal, so the parent sees a normal
// exit with the status set here.
TEST_F(DiagnosticsDeathTest, ExitStatusHandedOverIsUsed) {
    EXPECT_EXIT(
        {
            kesta_init_diagnostics();
            kesta_set_exit_status(7);
            abort();
        },
        testing::ExitedWithCode(7), "");
    expect_report("SIGABRT: abort called");
}

// A static program cannot name its own frames; they are written as offsets from where it was
// loaded, which stay the same from run to run and can be looked up in the program file.
TEST_F(DiagnosticsDeathTest, OwnFramesAreWrittenAsOffsetsFromTheLoadAddress) {
    EXPECT_EXIT(
        {
            kesta_init_diagnostics();
            kesta_name_own_frames(__ehdr_start, etext, "prog");
            raise(SIGSEGV);
            _exit(0);
        },
        testing::ExitedWithCode(193), "");
    expect_report("SIGSEGV: segmentation violation");
    std::vector<std::string> l = lines();
    const auto start = reinterpret_cast<uintptr_t>(__ehdr_start);
    int own = 0;
    // Skips the two lines before the frames and the two after them. Adding to i, not subtracting
    // from the unsigned size, keeps a short file from wrapping round.
    for (size_t i = 2; i + 2 < l.size(); i++) {
        uintmax_t offset = 0, address = 0;
        char end = 0;
        // Frames outside the program's code are written in another form and are skipped. The final
        // %c is needed because sscanf's count would not reveal a missing closing bracket.
        if (sscanf(l[i].c_str(), "prog(+0x%" SCNxMAX ") [0x%" SCNxMAX "%c", &offset, &address,
                   &end) != 3)
            continue;
        own++;
        EXPECT_EQ(end, ']') << l[i];
        // For example, offset 0x1a20 with address 0x555555555a20 gives a start of 0x555555554000.
        EXPECT_EQ(address - offset, start) << l[i];
        EXPECT_LT(address, reinterpret_cast<uintptr_t>(etext)) << l[i];
    }
    // The handler's own frame at least, then those that raised the signal.
    EXPECT_GE(own, 2) << slot_.read("stderr.txt");
}

// Calls the handler directly, since initialisation gives SIGINT a different handler and SIGUSR1
// none. SIGUSR1 is not in the text table, so it takes the branch that prints the number.
TEST_F(DiagnosticsDeathTest, SignalTexts) {
    struct {
        int signo;
        const char* text;
    } rows[] = {
        {SIGINT, "SIGINT: interrupt program"},
        {SIGILL, "SIGILL: illegal instruction"},
        {SIGBUS, "SIGBUS: bus error"},
        {SIGSYS, "SIGSYS: system call given invalid argument"},
        {SIGUSR1, "unknown signal 10"},
    };
    for (auto& row : rows) {
        // The file is opened for appending, so an earlier row's report would otherwise still be
        // its first line.
        unlink("stderr.txt");
        EXPECT_EXIT(
            {
                kesta_init_diagnostics();
                kesta_catch_signal(row.signo);
            },
            testing::ExitedWithCode(193), "");
        expect_report(row.text);
    }
}

// The SIGPIPE handler returns, so write fails with EPIPE. errno is tested only after the SIGHUP
// call, which therefore has to preserve it too.
TEST_F(DiagnosticsDeathTest, SigpipeAndSighupAreSurvived) {
    EXPECT_EXIT(
        {
            kesta_init_diagnostics();
            int fds[2];
            if (pipe(fds) != 0)
                _exit(2);
            close(fds[0]);
            ssize_t n = write(fds[1], "x", 1);
            kesta_catch_signal(SIGHUP);
            fprintf(stderr, "still here %d\n", n < 0 && errno == EPIPE ? 1 : 0);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(slot_.read("stderr.txt"),
              "SIGPIPE: write on a pipe with no reader\n"
              "SIGHUP: terminal line hangup\n"
              "still here 1\n");
}

// A stop from the system is recorded and the process goes on (SIGHUP with its line, once); a
// second one, of any of the three, ends it at once with 128 + its number after one line.
TEST_F(DiagnosticsDeathTest, StopSignalsAreRecordedOnceThenEndTheProcess) {
    struct Row {
        // Signal numbers; a second of 0 means that only one signal is raised.
        int first, second;
        const char* lines;  // what stderr.txt holds
        // 0 when the child reaches its own _exit, else 128 plus the second signal: SIGTERM then
        // SIGINT gives 128 + 2 = 130.
        int status;
    };
    const Row rows[] = {
        {SIGTERM, 0, "recorded 15\n", 0},
        {SIGINT, 0, "recorded 2\n", 0},
        {SIGHUP, 0, "SIGHUP: terminal line hangup\nrecorded 1\n", 0},
        {SIGTERM, SIGTERM, "recorded 15\nSIGTERM received again: exiting at once with status 143\n",
         143},
        {SIGHUP, SIGHUP,
         "SIGHUP: terminal line hangup\nrecorded 1\n"
         "SIGHUP received again: exiting at once with status 129\n",
         129},
        {SIGTERM, SIGINT, "recorded 15\nSIGINT received again: exiting at once with status 130\n",
         130},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.first) + " " + std::to_string(row.second));
        unlink("stderr.txt");
        // raise returns only after the handler has run, and stderr is unbuffered, so the
        // "recorded" line always precedes the one for the second signal.
        EXPECT_EXIT(
            {
                kesta_init_diagnostics();
                raise(row.first);
                fprintf(stderr, "recorded %d\n", kesta_stop_signal());
                if (row.second != 0)
                    raise(row.second);
                _exit(0);
            },
            testing::ExitedWithCode(row.status), "");
        EXPECT_EQ(slot_.read("stderr.txt"), row.lines);
    }
}

// Status 3 would mean that the signal was recorded although it was ignored before initialisation.
TEST_F(DiagnosticsDeathTest, IgnoredStopSignalStaysIgnored) {
    EXPECT_EXIT(
        {
            signal(SIGHUP, SIG_IGN);  // started under nohup
            kesta_init_diagnostics();
            raise(SIGHUP);
            _exit(kesta_stop_signal() == 0 ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(slot_.read("stderr.txt"), "");
}

// With the signal ignored the write just fails, leaving the file empty. Status 3 would mean that
// initialisation replaced SIG_IGN, 2 that no pipe could be made.
TEST_F(DiagnosticsDeathTest, IgnoredSigpipeStaysIgnored) {
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_IGN);
            kesta_init_diagnostics();
            struct sigaction sa;
            sigaction(SIGPIPE, nullptr, &sa);
            int fds[2];
            if (pipe(fds) != 0)
                _exit(2);
            close(fds[0]);
            (void)!write(fds[1], "x", 1);
            _exit(sa.sa_handler == SIG_IGN ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(slot_.read("stderr.txt"), "");
}

TEST_F(DiagnosticsDeathTest, SecondRunAppendsAndSecondInitIsRefused) {
    slot_.write("stderr.txt", "earlier run\n");
    // Each run is a new child whose initialised flag starts out false, so the first call succeeds
    // both times and only the repeat within one process is refused.
    for (int run = 1; run <= 2; run++) {
        EXPECT_EXIT(
            {
                int first = kesta_init_diagnostics();
                int second = kesta_init_diagnostics();
                fprintf(stderr, "run %d %d %d\n", run, first, second);
                _exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
    EXPECT_EQ(slot_.read("stderr.txt"), "earlier run\nrun 1 0 " +
                                            std::to_string(ERR_INVALID_PARAM) + "\nrun 2 0 " +
                                            std::to_string(ERR_INVALID_PARAM) + "\n");
}

TEST_F(DiagnosticsDeathTest, FailedRedirectionKeepsStderr) {
    // A directory of that name makes the open for writing fail even for root, whom permission bits
    // would not stop.
    ASSERT_EQ(mkdir("stderr.txt", 0755), 0);
    // The trial open fails before freopen can close stderr, so the message still reaches the
    // stream that the death test matches.
    EXPECT_EXIT(
        {
            int retval = kesta_init_diagnostics();
            fprintf(stderr, "result %d\n", retval);
            _exit(0);
        },
        testing::ExitedWithCode(0), "result " + std::to_string(ERR_FOPEN));
}

}  // namespace

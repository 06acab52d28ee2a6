// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "vbox/vbm_spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace {

// A descriptor at or above 3, close-on-exec, so that the child's dup2 onto 1 and 2 never lands
// on the descriptor itself.
int move_above_stdio(int fd) {
    if (fd > 2)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

[[maybe_unused]] void mark_all_close_on_exec() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return;
    int own = dirfd(dir);
    while (struct dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long fd = strtol(entry->d_name, &end, 10);
        if (*entry->d_name == 0 || *end != 0 || fd <= 2 || fd == own)
            continue;
        int flags = fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    closedir(dir);
}

// The spawn's file actions and attributes, built once and kept across calls: they depend only
// on the pipe's write end, which is the same descriptor number from call to call as long as
// nothing else is open in between (then they are built anew). Main thread only.
class SpawnSetup {
  public:
    SpawnSetup() = default;
    ~SpawnSetup() { reset(); }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // stdin from /dev/null, stdout and stderr onto the pipe's write end, everything else closed.
    int prepare(int write_fd) {
#if !(defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34)))
        // Without closefrom, mark every descriptor close-on-exec (a file stream, for one, cannot
        // be opened that way); the program runs nothing but through here. On every call: what
        // was opened since the last one is marked too.
        mark_all_close_on_exec();
#endif
        if (ready_ && write_fd_ == write_fd)
            return 0;
        reset();
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
        initialised_ = true;
        int rc = build(write_fd);
        if (rc) {
            reset();
            return rc;
        }
        ready_ = true;
        write_fd_ = write_fd;
        return 0;
    }

    int spawn(pid_t& pid, const std::vector<std::string>& argv) {
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        return posix_spawnp(&pid, args[0], &actions_, &attr_, args.data(), environ);
    }

  private:
    int build(int write_fd) {
        int rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
        if (!rc)
            rc = posix_spawn_file_actions_adddup2(&actions_, write_fd, 1);
        if (!rc)
            rc = posix_spawn_file_actions_adddup2(&actions_, write_fd, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // Also closes what another part of the process opened without close-on-exec.
        if (!rc)
            rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
        if (rc)
            return rc;
        // The child starts with no blocked signal and default dispositions (the runtime blocks
        // and handles some signals in this process).
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setsigdefault(&attr_, &all);
        return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    void reset() {
        if (initialised_) {
            posix_spawn_file_actions_destroy(&actions_);
            posix_spawnattr_destroy(&attr_);
        }
        initialised_ = ready_ = false;
        write_fd_ = -1;
    }

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    bool initialised_ = false;
    bool ready_ = false;
    int write_fd_ = -1;
};

SpawnSetup& spawn_setup() {
    static SpawnSetup setup;
    return setup;
}

// Monotonic seconds: the bound of a run does not move with the wall clock.
double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What one read of the pipe may still bring after the program ended: more than a pipe can
// hold (64 KiB by default, 1 MiB at most without privileges), so a finished program's output is
// read whole, while a background child that goes on writing cannot keep the reader here.
constexpr size_t DRAIN_LIMIT = 2u << 20;

// After SIGKILL a program normally ends at once; one stuck in the kernel (a hung driver call)
// cannot, and is left for a later call to reap rather than stalling the caller.
constexpr double KILL_WAIT_SECONDS = 5;

// Polling steps while watching a program without a process descriptor.
constexpr int FIRST_TICK_MS = 1;
constexpr int LAST_TICK_MS = 50;

bool watch_with_pidfd = true;

// Programs that were killed but had not ended yet; reaped by a later call. Main thread only.
std::vector<pid_t> unreaped;

void reap_leftovers() {
    for (size_t i = 0; i < unreaped.size();) {
        int status = 0;
        pid_t r = waitpid(unreaped[i], &status, WNOHANG);
        if (r == unreaped[i] || (r < 0 && errno != EINTR)) {
            unreaped.erase(unreaped.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

// A descriptor that becomes readable when the program ends, or -1 (kernels before 5.3).
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    if (watch_with_pidfd) {
        long fd = syscall(SYS_pidfd_open, pid, 0);
        if (fd >= 0)
            return move_above_stdio(static_cast<int>(fd));
    }
#endif
    (void)pid;
    return -1;
}

// Reads what the pipe holds now (it is non-blocking), at most `limit` bytes; eof when the last
// writer has closed it.
void read_available(int fd, std::string& output, bool& eof, size_t limit) {
    char buffer[8192];
    size_t taken = 0;
    while (!eof && taken < limit) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            output.append(buffer, static_cast<size_t>(n));
            taken += static_cast<size_t>(n);
        } else if (n == 0) {  // NOLINT(bugprone-branch-clone): the end; an error below ends too
            eof = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return;  // nothing more for now
        } else if (errno != EINTR) {
            eof = true;  // a broken pipe is not read again
        }
    }
}

// True once the program has ended and been reaped (status filled in). A program that someone
// else reaped (ECHILD) counts as ended, with status 0.
bool try_reap(pid_t pid, int& status) {
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return true;
        if (r == 0)
            return false;
        if (errno != EINTR) {
            status = 0;
            return true;
        }
    }
}

// Watches one running program: reads its output until it has ended, or kills it past the
// deadline (0: none). Interrupted polls, reads and waits are resumed with the time that is left.
class Watch {
  public:
    Watch(pid_t pid, int read_fd, std::string& output)
        : pid_(pid), read_fd_(read_fd), pidfd_(open_pidfd(pid)), output_(output) {}
    ~Watch() {
        if (pidfd_ >= 0)
            close(pidfd_);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    void run(double timeout_seconds, SPAWN_OUTCOME& outcome) {
        int status = 0;
        bool ended =
            wait_until(timeout_seconds > 0 ? monotonic_seconds() + timeout_seconds : 0, status);
        if (!ended) {
            outcome.timed_out = true;
            kill(pid_, SIGKILL);
            ended = wait_until(monotonic_seconds() + KILL_WAIT_SECONDS, status);
            if (!ended) {
                unreaped.push_back(pid_);
                outcome.term_signal = SIGKILL;
            }
        }
        // The program has ended: what its output still holds is read, then reading stops, even
        // if a background child of it keeps the pipe open.
        read_available(read_fd_, output_, eof_, DRAIN_LIMIT);
        if (!ended)
            return;
        if (WIFEXITED(status))
            outcome.exit_status = WEXITSTATUS(status);
        if (WIFSIGNALED(status))
            outcome.term_signal = WTERMSIG(status);
    }

  private:
    // Reads output until the program has ended (true, status filled in) or the monotonic
    // `deadline` (0: none) has passed (false).
    bool wait_until(double deadline, int& status) {
        int tick_ms = FIRST_TICK_MS;
        for (;;) {
            if (try_reap(pid_, status))
                return true;
            int wait_ms = -1;
            if (deadline > 0) {
                double left = deadline - monotonic_seconds();
                if (left <= 0)
                    return false;
                wait_ms = left > 3600 ? 3600 * 1000 : static_cast<int>(left * 1000) + 1;
            }
            if (pidfd_ < 0) {
                // Without a process descriptor the end is noticed by polling.
                if (wait_ms < 0 || wait_ms > tick_ms)
                    wait_ms = tick_ms;
                tick_ms = tick_ms * 2 > LAST_TICK_MS ? LAST_TICK_MS : tick_ms * 2;
            }
            struct pollfd fds[2];
            nfds_t n = 0;
            if (!eof_)
                fds[n++] = {read_fd_, POLLIN, 0};
            if (pidfd_ >= 0)
                fds[n++] = {pidfd_, POLLIN, 0};
            int r = poll(n ? fds : nullptr, n, wait_ms);
            if (r > 0 && !eof_ && fds[0].revents)
                read_available(read_fd_, output_, eof_, DRAIN_LIMIT);
            // r < 0: EINTR (the runtime's interval timer) or a passing shortage; go round again.
        }
    }

    pid_t pid_;
    int read_fd_;
    int pidfd_;
    std::string& output_;
    bool eof_ = false;
};

class SpawnRunner : public COMMAND_RUNNER {
  public:
    int run(const std::vector<std::string>& argv, std::string& output, double timeout_seconds,
            SPAWN_OUTCOME& outcome) override {
        return spawn_and_capture(argv, output, timeout_seconds, outcome);
    }
};

SpawnRunner real_runner;
COMMAND_RUNNER* installed_runner = &real_runner;

}  // namespace

void set_command_runner(COMMAND_RUNNER* runner) {
    installed_runner = runner ? runner : &real_runner;
}

COMMAND_RUNNER& command_runner() {
    return *installed_runner;
}

void spawn_watch_with_pidfd(bool use) {
    watch_with_pidfd = use;
}

int spawn_and_capture(const std::vector<std::string>& argv, std::string& output,
                      double timeout_seconds, SPAWN_OUTCOME& outcome) {
    outcome = SPAWN_OUTCOME();
    output.clear();
    reap_leftovers();
    if (argv.empty())
        return EINVAL;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return errno;
    int read_fd = move_above_stdio(fds[0]);
    int write_fd = move_above_stdio(fds[1]);
    if (read_fd < 0 || write_fd < 0) {
        int err = errno;
        if (read_fd >= 0)
            close(read_fd);
        if (write_fd >= 0)
            close(write_fd);
        return err;
    }
    SpawnSetup& setup = spawn_setup();
    int rc = setup.prepare(write_fd);
    pid_t pid = 0;
    if (!rc)
        rc = setup.spawn(pid, argv);
    close(write_fd);
    if (rc) {
        close(read_fd);
        return rc;
    }
    int flags = fcntl(read_fd, F_GETFL);
    if (flags >= 0)
        fcntl(read_fd, F_SETFL, flags | O_NONBLOCK);
    {
        Watch watch(pid, read_fd, output);
        watch.run(timeout_seconds, outcome);
    }
    close(read_fd);
    return 0;
}

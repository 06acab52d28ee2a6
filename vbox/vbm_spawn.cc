// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "vbox/vbm_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/clock.h"

extern char** environ;

// The code the child runs between the fork and the exec: on the parent's stack, in frames of its
// own below the parent's (never inlined into the function that forks), and without the
// sanitizers' bookkeeping, which would write into the memory the child shares with the parent.
#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 8)
#define CHILD_CODE __attribute__((noinline, no_sanitize("address", "undefined")))
#else
#define CHILD_CODE __attribute__((noinline))
#endif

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

// Everything the child needs, made before the fork: between the fork and the exec the child only
// makes system calls (it shares the parent's memory until it has exec'd, and it must not run the
// parent's signal handlers, allocate, or take a lock another thread may hold).
struct CHILD_PLAN {
    char* const* argv;         // NUL-terminated
    const char* const* paths;  // where to look for the program, in order, NUL-terminated
    char* const* envp;
    int write_fd;  // the pipe's write end, for stdout and stderr
    int error_fd;  // close-on-exec; receives the errno when the program cannot be started
    pid_t parent;  // getpid() of the parent, taken before the fork
};

// The places to try for the program, as execvp looks: the name itself when it holds a "/",
// otherwise each element of PATH (an empty one is the working directory) with the name after it.
std::vector<std::string> program_candidates(const std::string& name) {
    std::vector<std::string> out;
    if (name.empty())
        return out;
    if (name.find('/') != std::string::npos) {
        out.push_back(name);
        return out;
    }
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    size_t start = 0;
    for (;;) {
        size_t end = dirs.find(':', start);
        std::string dir =
            dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty())
            dir += '/';
        out.push_back(dir.append(name));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

// Child: closes every descriptor from `from` on except `keep`, by close_range (Linux 5.9), else by
// the list of /proc/self/fd (read with getdents64 into a buffer on the stack), else one by one up
// to the descriptor limit (at most 65536).
CHILD_CODE void close_descriptors_from(int from, int keep) {
#ifdef SYS_close_range
    bool ranges_closed = true;
    if (keep > from)
        ranges_closed = syscall(SYS_close_range, from, keep - 1, 0) == 0;
    if (ranges_closed && syscall(SYS_close_range, keep + 1, ~0U, 0) == 0)
        return;
#endif
    int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        alignas(8) char buffer[4096];
        for (;;) {
            long n = syscall(SYS_getdents64, dir, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            for (long at = 0; at < n;) {
                const char* name = buffer + at + 19;  // d_ino, d_off, d_reclen, d_type
                unsigned short length;
                memcpy(&length, buffer + at + 16, sizeof(length));
                int fd = 0;
                bool number = *name != 0;
                for (const char* c = name; *c; ++c) {
                    number = number && *c >= '0' && *c <= '9';
                    fd = fd * 10 + (*c - '0');
                }
                if (number && fd >= from && fd != keep && fd != dir)
                    close(fd);
                at += length;
            }
        }
        close(dir);
        return;
    }
    struct rlimit limit;
    rlim_t last = 65536;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < last)
        last = limit.rlim_cur;
    for (int fd = from; static_cast<rlim_t>(fd) < last; ++fd) {
        if (fd != keep)
            close(fd);
    }
}

// Child: after the fork, until the exec. Never returns.
[[noreturn]] CHILD_CODE void run_child(const CHILD_PLAN& plan) {
    // Every signal back to its default action while all are still blocked (the parent blocked
    // them before the fork), so that none runs a handler of the parent here; the exec then finds
    // no ignored signal either.
    struct sigaction default_action;
    memset(&default_action, 0, sizeof(default_action));
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int signo = 1; signo < NSIG; ++signo)
        sigaction(signo, &default_action, nullptr);
    // The program dies with the process that started it: a corvane that is killed (SIGKILL, where
    // nothing of it runs any more) takes its VBoxManage along, so that a command of a dead run
    // never acts on the machine of the next run in the slot. The signal is tied to the thread
    // that forked (see spawn_and_capture) and survives the exec of an ordinary program (not of a
    // set-user-ID one; VBoxManage is none). Should the parent have died before this call, the
    // child has already been handed to another parent and ends itself.
    int err = 0;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        err = errno;
    if (getppid() != plan.parent)
        _exit(127);
    if (!err) {
        int in = open("/dev/null", O_RDONLY);
        if (in < 0) {
            err = errno;
        } else if (in != 0) {
            if (dup2(in, 0) < 0)
                err = errno;
            close(in);
        }
    }
    if (!err && (dup2(plan.write_fd, 1) < 0 || dup2(plan.write_fd, 2) < 0))
        err = errno;
    if (!err) {
        // No descriptor of the parent beyond the three (also none that another part of the
        // process opened without close-on-exec); the error pipe closes itself at the exec.
        close_descriptors_from(3, plan.error_fd);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // As execvp looks: past a place that does not have the program (or cannot be searched),
        // on to the next; a program found but not executable counts only when none is found.
        bool denied = false;
        bool stopped = false;
        err = ENOENT;
        for (const char* const* path = plan.paths; *path && !stopped; ++path) {
            execve(*path, plan.argv, plan.envp);
            err = errno;
            if (err == EACCES) {
                denied = true;
            } else {
                stopped = err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV &&
                          err != ETIMEDOUT;
            }
        }
        if (denied && !stopped)
            err = EACCES;
    }
    ssize_t written;
    do {
        written = write(plan.error_fd, &err, sizeof(err));
    } while (written < 0 && errno == EINTR);
    _exit(127);
}

// Parent: starts the child. vfork, as posix_spawn does inside (which cannot set the parent-death
// signal), so that the start does not copy the process's page tables: a quarter or less of the CPU
// time of a fork for the once-a-second state poll. This thread waits until the child has exec'd or
// ended. Kept apart so that nothing of the caller's frame lives across the fork.
pid_t start_child(const CHILD_PLAN& plan) {
    pid_t pid = vfork();  // NOLINT(clang-analyzer-security.insecureAPI.vfork): see above
    if (pid == 0)
        run_child(plan);  // NOLINT(clang-analyzer-unix.Vfork): system calls, then exec
    return pid;
}

// A pipe with both ends close-on-exec and above the standard descriptors. 0 or the errno.
int make_pipe(int& read_fd, int& write_fd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return errno;
    read_fd = move_above_stdio(fds[0]);
    int err = read_fd < 0 ? errno : 0;
    write_fd = move_above_stdio(fds[1]);
    if (!err && write_fd < 0)
        err = errno;
    if (err) {
        if (read_fd >= 0)
            close(read_fd);
        if (write_fd >= 0)
            close(write_fd);
    }
    return err;
}

// Starts argv[0], found as execvp finds it, with stdout and stderr on `write_fd`: 0 with its
// `pid`, or the errno of a program that could not be started (no child is left then).
int start_program(const std::vector<std::string>& argv, int write_fd, pid_t& pid) {
    std::vector<std::string> candidates = program_candidates(argv[0]);
    if (candidates.empty())
        return ENOENT;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<const char*> paths;
    paths.reserve(candidates.size() + 1);
    for (const std::string& c : candidates)
        paths.push_back(c.c_str());
    paths.push_back(nullptr);
    int error_read = -1, error_write = -1;
    int rc = make_pipe(error_read, error_write);
    if (rc)
        return rc;
    const CHILD_PLAN plan{args.data(), paths.data(), environ, write_fd, error_write, getpid()};
    // No signal reaches a handler of this process in the child, which shares its memory until
    // the exec; this thread gets the ones that came meanwhile once the child has exec'd.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = start_child(plan);
    int fork_error = pid < 0 ? errno : 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(error_write);
    if (pid < 0) {
        close(error_read);
        return fork_error;
    }
    // The exec closes the error pipe; a child that could not start the program writes its errno
    // there and ends.
    int child_error = 0;
    ssize_t n;
    do {
        n = read(error_read, &child_error, sizeof(child_error));
    } while (n < 0 && errno == EINTR);
    close(error_read);
    if (n != static_cast<ssize_t>(sizeof(child_error)))
        return 0;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return child_error ? child_error : ECHILD;
}

// Monotonic seconds of the real clock: the bound of a run does not move with the wall clock.
double real_monotonic_seconds() {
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

CALL_LIMITS* installed_limits = nullptr;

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
        bool ended = wait_until(
            timeout_seconds > 0 ? real_monotonic_seconds() + timeout_seconds : 0, status, true);
        if (!ended) {
            if (given_up_)
                outcome.given_up = true;
            else
                outcome.timed_out = true;
            kill(pid_, SIGKILL);
            ended = wait_until(real_monotonic_seconds() + KILL_WAIT_SECONDS, status, false);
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
    // `deadline` (0: none) has passed (false). With `limited`, the installed CALL_LIMITS are
    // asked every CALL_LIMITS_CHECK_PERIOD, and their stop ends the wait too (false, given_up_).
    bool wait_until(double deadline, int& status, bool limited) {
        int tick_ms = FIRST_TICK_MS;
        for (;;) {
            if (try_reap(pid_, status))
                return true;
            if (limited && running_call_stopped()) {
                given_up_ = true;
                return false;
            }
            int wait_ms = -1;
            if (deadline > 0) {
                double left = deadline - real_monotonic_seconds();
                if (left <= 0)
                    return false;
                wait_ms = left > 3600 ? 3600 * 1000 : static_cast<int>(left * 1000) + 1;
            }
            if (limited && installed_limits != nullptr) {
                constexpr int CHECK_MS = static_cast<int>(CALL_LIMITS_CHECK_PERIOD * 1000);
                if (wait_ms < 0 || wait_ms > CHECK_MS)
                    wait_ms = CHECK_MS;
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
    bool given_up_ = false;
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

void set_call_limits(CALL_LIMITS* limits) {
    installed_limits = limits;
}

bool calls_given_up() {
    return installed_limits != nullptr && installed_limits->give_up();
}

bool running_call_stopped() {
    return installed_limits != nullptr && installed_limits->stop_running();
}

double calls_deadline() {
    return installed_limits != nullptr ? installed_limits->deadline() : 0;
}

double limited_bound(double bound) {
    if (calls_given_up())
        return 0;
    double deadline = calls_deadline();
    if (deadline <= 0)
        return bound;
    double left = deadline - monotonic_seconds();
    if (left <= 0)
        return 0;
    double cut = left + installed_limits->overrun();
    return cut < bound ? cut : bound;
}

bool limited_sleep(double seconds) {
    if (installed_limits == nullptr) {
        kesta_sleep(seconds);
        return true;
    }
    double end = monotonic_seconds() + seconds;
    for (;;) {
        if (calls_given_up())
            return false;
        double now = monotonic_seconds();
        double deadline = calls_deadline();
        if (deadline > 0 && now >= deadline)
            return false;
        double left = end - now;
        // kesta_sleep comes back about 10 ms early: that much is the whole time.
        if (left <= 0.011)
            return true;
        kesta_sleep(left < CALL_LIMITS_CHECK_PERIOD ? left : CALL_LIMITS_CHECK_PERIOD);
    }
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
    int read_fd = -1, write_fd = -1;
    int rc = make_pipe(read_fd, write_fd);
    if (rc)
        return rc;
    // The program is started from the calling thread, and the parent-death signal follows that
    // thread, not the process. The VirtualBox control runs every command from the main thread,
    // which lives as long as the process; and whatever the thread, it stays here until the
    // program has ended (a program killed past its bound that has not ended yet already has its
    // SIGKILL).
    pid_t pid = 0;
    rc = start_program(argv, write_fd, pid);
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

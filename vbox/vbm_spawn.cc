#include "vbox/vbm_spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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

void read_to_end(int fd, std::string& output) {
    char buffer[8192];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            output.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return;
        }
    }
}

void reap(pid_t pid, SPAWN_OUTCOME& outcome) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return;
    }
    if (WIFEXITED(status))
        outcome.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        outcome.term_signal = WTERMSIG(status);
}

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

int spawn_and_capture(const std::vector<std::string>& argv, std::string& output,
                      double timeout_seconds, SPAWN_OUTCOME& outcome) {
    (void)timeout_seconds;  // not bounded yet
    outcome = SPAWN_OUTCOME();
    output.clear();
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
    read_to_end(read_fd, output);
    close(read_fd);
    reap(pid, outcome);
    return 0;
}

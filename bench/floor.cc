// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// corvane_floor: the least a wrapper can do in steady state, done plainly, as the yardstick of
// the steady-state benchmark. It follows a running machine that corvane started (same
// VBoxManage, same VBox.log) and does the work every wrapper must do, nothing more:
//   - a thread that wakes ten times a second and looks at two channel flag bytes;
//   - SIGALRM ten times a second on the main thread, whose handler reads getrusage;
//   - once a second: kill(pid, 0) of the VM process, one posix_spawn of
//     "VBoxManage -q showvminfo VM --machinereadable" with its output read through a pipe,
//     VBox.log copied into its own folder and the copy's last 8 KiB read back and scanned for
//     new "Guest Log:" lines (echoed to stderr), a status text formatted into a shared page;
//   - every 10 s the CPU time of the VM process tree from /proc;
//   - with --checkpoint-every S: every S seconds the six further spawns a checkpoint costs
//     (read-only "snapshot VM list" in their place: the wrapper's share of a spawn does not
//     depend on the command);
//   - with --append-copy: the log copy is brought up to date by writing only what the log has
//     grown by since the last copy (a whole copy when it is a new file or shorter), the least a
//     copy can cost.
// Runs until killed.
//   corvane_floor --vm NAME --log PATH/VBox.log --dir DIR [--checkpoint-every S] [--append-copy]
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::atomic<long long> cpu_sample_usec{0};
unsigned char* area = nullptr;  // two pages standing in for the shared channels

void on_alarm(int) {
    int saved = errno;
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
        cpu_sample_usec.store((ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL +
                                  ru.ru_utime.tv_usec + ru.ru_stime.tv_usec,
                              std::memory_order_relaxed);
    }
    errno = saved;
}

void* ticker(void*) {
    volatile unsigned char* flags = area;
    for (;;) {
        struct timespec ts = {0, 100000000};
        nanosleep(&ts, nullptr);
        if (flags[0])  // control
            flags[0] = 0;
        if (flags[4096])  // heartbeat
            flags[4096] = 0;
    }
    return nullptr;
}

struct Spawner {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int fixed_fd = 100;  // the pipe's write end always lands here, so the actions never change

    Spawner() {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fixed_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, fixed_fd, 2);
        posix_spawnattr_init(&attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }

    // Runs argv with stdout and stderr into `out`; false when it could not be started.
    bool run(char* const argv[], std::string& out) {
        out.clear();
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        if (dup3(fds[1], fixed_fd, O_CLOEXEC) < 0) {
            close(fds[0]);
            close(fds[1]);
            return false;
        }
        close(fds[1]);
        pid_t pid;
        int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv, environ);
        close(fixed_fd);
        if (rc == 0) {
            char buf[8192];
            for (;;) {
                ssize_t n = read(fds[0], buf, sizeof(buf));
                if (n > 0)
                    out.append(buf, static_cast<size_t>(n));
                else if (n == 0 || errno != EINTR)
                    break;
            }
        }
        close(fds[0]);
        if (rc != 0)
            return false;
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return true;
    }
};

bool append_copy = false;

// Copies `src` over the file `dst` (in place) and reads the copy's last 8 KiB into `tail`.
void copy_log(const char* src, const char* dst, std::string& tail) {
    static char buf[65536];
    static ino_t copied_ino = 0;
    static off_t copied = 0;
    int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return;
    int out = open(dst, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0) {
        close(in);
        return;
    }
    struct stat st;
    bool known = append_copy && fstat(in, &st) == 0;
    bool grown = known && st.st_ino == copied_ino && st.st_size >= copied;
    if (grown || ftruncate(out, 0) == 0) {
        off_t size = grown ? copied : 0;
        ssize_t n;
        while ((n = pread(in, buf, sizeof(buf), size)) > 0) {
            if (pwrite(out, buf, static_cast<size_t>(n), size) != n)
                break;
            size += n;
        }
        copied_ino = known ? st.st_ino : 0;
        copied = size;
        size_t want = size > 8192 ? 8192 : static_cast<size_t>(size);
        ssize_t got = pread(out, buf, want, size - static_cast<off_t>(want));
        tail.assign(buf, got > 0 ? static_cast<size_t>(got) : 0);
    }
    close(out);
    close(in);
}

// Echoes the tail's "Guest Log:" lines that are newer than the last one echoed.
void echo_guest_lines(const std::string& tail, std::string& last) {
    size_t start = 0;
    for (size_t nl = tail.find('\n'); nl != std::string::npos;
         start = nl + 1, nl = tail.find('\n', start)) {
        size_t g = tail.find("Guest Log:", start);
        if (g == std::string::npos || g > nl)
            continue;
        std::string stamp = tail.substr(start, 15);
        if (stamp <= last)
            continue;
        last = stamp;
        fprintf(stderr, "%.*s\n", static_cast<int>(nl - g), tail.data() + g);
    }
}

struct Proc {
    int id, parent;
    unsigned long ticks;
};

// CPU seconds of pid and its descendants.
double tree_cpu(int pid) {
    static std::vector<Proc> procs;
    procs.clear();
    DIR* d = opendir("/proc");
    if (!d)
        return 0;
    int dfd = dirfd(d);
    char path[300], buf[1024];
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        snprintf(path, sizeof(path), "%s/stat", e->d_name);
        int fd = openat(dfd, path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t n = read(fd, buf, sizeof(buf) - 1);
        close(fd);
        if (n <= 0)
            continue;
        buf[n] = 0;
        char* p = strrchr(buf, ')');
        if (!p)
            continue;
        Proc pr;
        pr.id = atoi(buf);
        p += 4;  // ") S "
        pr.parent = static_cast<int>(strtol(p, &p, 10));
        for (int i = 0; i < 9; i++)
            strtol(p, &p, 10);
        unsigned long ut = strtoul(p, &p, 10);
        unsigned long st = strtoul(p, &p, 10);
        pr.ticks = ut + st;
        procs.push_back(pr);
    }
    closedir(d);
    unsigned long total = 0;
    std::vector<int> todo{pid};
    while (!todo.empty()) {
        int id = todo.back();
        todo.pop_back();
        for (const Proc& pr : procs) {
            if (pr.id == id)
                total += pr.ticks;
            if (pr.parent == id)
                todo.push_back(pr.id);
        }
    }
    return total / 100.0;
}

int vm_pid_from_log(const char* log) {
    FILE* f = fopen(log, "re");
    if (!f)
        return 0;
    char line[4096];
    int pid = 0;
    while (!pid && fgets(line, sizeof(line), f)) {
        const char* p = strstr(line, "Process ID: ");
        if (p)
            pid = atoi(p + 12);
    }
    fclose(f);
    return pid;
}

void usage() {
    fprintf(stderr,
            "usage: corvane_floor --vm NAME --log VBOX_LOG --dir DIR [--checkpoint-every S] "
            "[--append-copy]\n");
    exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::string vm, log, dir;
    double checkpoint_every = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--append-copy") {
            append_copy = true;
            continue;
        }
        if (i + 1 >= argc)
            usage();
        if (a == "--vm")
            vm = argv[++i];
        else if (a == "--log")
            log = argv[++i];
        else if (a == "--dir")
            dir = argv[++i];
        else if (a == "--checkpoint-every")
            checkpoint_every = atof(argv[++i]);
        else
            usage();
    }
    if (vm.empty() || log.empty() || dir.empty())
        usage();
    std::string copy = dir + "/VBox.log";

    area = static_cast<unsigned char*>(
        mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 32768);
    sigset_t alarm_only, old;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, &old);
    pthread_t t;
    pthread_create(&t, &attr, ticker, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_alarm;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval it = {{0, 100000}, {0, 100000}};
    setitimer(ITIMER_REAL, &it, nullptr);

    int vm_pid = vm_pid_from_log(log.c_str());
    std::string target = vm;
    char* poll_argv[] = {const_cast<char*>("VBoxManage"),        const_cast<char*>("-q"),
                         const_cast<char*>("showvminfo"),        &target[0],
                         const_cast<char*>("--machinereadable"), nullptr};
    char* list_argv[] = {const_cast<char*>("VBoxManage"), const_cast<char*>("-q"),
                         const_cast<char*>("snapshot"),   &target[0],
                         const_cast<char*>("list"),       nullptr};
    Spawner spawner;
    std::string output, tail, last_guest, state;
    double cpu = 0;
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long cycle = 1;; cycle++) {
        if (vm_pid && kill(vm_pid, 0) != 0 && errno == ESRCH)
            fprintf(stderr, "VM process is gone\n");
        if (spawner.run(poll_argv, output)) {
            size_t p = output.find("VMState=\"");
            if (p != std::string::npos)
                state.assign(output, p + 9, output.find('"', p + 9) - p - 9);
        }
        copy_log(log.c_str(), copy.c_str(), tail);
        echo_guest_lines(tail, last_guest);
        if (cycle % 10 == 0)
            cpu = tree_cpu(vm_pid);
        if (checkpoint_every > 0 && cycle % static_cast<long>(checkpoint_every) == 0) {
            for (int i = 0; i < 6; i++)
                spawner.run(list_argv, output);
        }
        snprintf(reinterpret_cast<char*>(area) + 5121, 1000,
                 "<current_cpu_time>%f</current_cpu_time>\n<checkpoint_cpu_time>%f</"
                 "checkpoint_cpu_time>\n<fraction_done>%f</fraction_done>\n",
                 cpu, 0.0, 0.0);
        next.tv_sec += 1;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
}

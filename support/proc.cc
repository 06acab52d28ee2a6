#include "support/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The stat values after the command name: fields 3 to 39.
constexpr int kValuesAfterName = 37;
constexpr double kTicksPerSecond = 100;

// Reads the start of /proc/<name>/stat (at most len - 1 bytes, NUL-terminated); false when it
// cannot be read. The whole text is taken, since the command name may hold a newline.
bool read_stat(const char* name, char* buf, size_t len) {
    std::string path = std::string("/proc/") + name + "/stat";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t n = 0;
    while (n < len - 1) {
        ssize_t r = read(fd, buf + n, len - 1 - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        n += static_cast<size_t>(r);
    }
    close(fd);
    buf[n] = 0;
    return n > 0;
}

}  // namespace

// "pid (comm) state ppid ...", 39 values in all.
bool parse_proc_stat(const char* text, PROCINFO& p) {
    char* end;
    errno = 0;
    long id = strtol(text, &end, 10);
    if (end == text || errno || *end != ' ' || end[1] != '(')
        return false;
    const char* close = strrchr(end + 2, ')');
    if (!close)
        return false;
    char state;
    int ppid, pgrp, session, tty_nr, tpgid;
    unsigned long flags, minflt, cminflt, majflt, cmajflt, utime, stime;
    int cutime, cstime, priority, nice, num_threads, itrealvalue;
    unsigned long starttime, vsize;
    int rss;
    unsigned long rest[13];
    int exit_signal, processor;
    int n = sscanf(close + 1,
                   " %c %d %d %d %d %d %lu %lu %lu %lu %lu %lu %lu %d %d %d %d %d %d %lu %lu %d "
                   "%lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %d %d",
                   &state, &ppid, &pgrp, &session, &tty_nr, &tpgid, &flags, &minflt, &cminflt,
                   &majflt, &cmajflt, &utime, &stime, &cutime, &cstime, &priority, &nice,
                   &num_threads, &itrealvalue, &starttime, &vsize, &rss, &rest[0], &rest[1],
                   &rest[2], &rest[3], &rest[4], &rest[5], &rest[6], &rest[7], &rest[8], &rest[9],
                   &rest[10], &rest[11], &rest[12], &exit_signal, &processor);
    if (n != kValuesAfterName)
        return false;
    p.id = static_cast<int>(id);
    p.parentid = ppid;
    p.user_time = utime / kTicksPerSecond;
    p.kernel_time = stime / kTicksPerSecond;
    p.scanned = false;
    p.children.clear();
    return true;
}

namespace {

void add_descendants(PROC_MAP& map, const PROCINFO& p, double& u, double& k) {
    for (int id : p.children) {
        auto it = map.find(id);
        if (it == map.end())
            continue;
        PROCINFO& child = it->second;
        if (child.scanned)
            return;
        child.scanned = true;
        u += child.user_time;
        k += child.kernel_time;
        add_descendants(map, child, u, k);
    }
}

}  // namespace

bool process_exists(int pid) {
    // kill() with 0 or a negative pid addresses a group, not one process.
    if (pid <= 0)
        return false;
    return kill(pid, 0) == 0 || errno != ESRCH;
}

int procinfo_setup(PROC_MAP& map) {
    DIR* dir = opendir("/proc");
    if (!dir) {
        fprintf(stderr, "procinfo_setup(): can't open /proc\n");
        return 0;
    }
    char buf[1024];
    while (struct dirent* e = readdir(dir)) {
        if (!isdigit(static_cast<unsigned char>(e->d_name[0])))
            continue;
        if (!read_stat(e->d_name, buf, sizeof(buf)))
            continue;
        PROCINFO p;
        if (!parse_proc_stat(buf, p))
            continue;
        map[p.id] = p;
    }
    closedir(dir);
    for (auto& entry : map) {
        auto parent = map.find(entry.second.parentid);
        if (parent != map.end())
            parent->second.children.push_back(entry.first);
    }
    return 0;
}

double process_tree_cpu_time(int pid) {
    PROC_MAP map;
    procinfo_setup(map);
    double u = 0, k = 0;
    auto it = map.find(pid);
    if (it != map.end()) {
        PROCINFO& p = it->second;
        p.scanned = true;
        u += p.user_time;
        k += p.kernel_time;
        add_descendants(map, p, u, k);
    }
    return u + k;
}

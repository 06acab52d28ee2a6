// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "support/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The stat values after the command name: fields 3 to 39.
constexpr int kValuesAfterName = 37;
constexpr double kTicksPerSecond = 100;

// One process of a scan, without the per-process allocations of PROCINFO.
struct STAT_ENTRY {
    int id;
    int parentid;
    unsigned long utime;
    unsigned long stime;
};

// Reads /proc/<name>/stat relative to the open /proc (at most len - 1 bytes, NUL-terminated);
// false when it cannot be read. The whole text is taken, since the command name may hold a
// newline.
bool read_stat(int proc_fd, const char* name, char* buf, size_t len) {
    char path[300];
    size_t n = strlen(name);
    if (n + sizeof("/stat") > sizeof(path))
        return false;
    // The second copy takes the terminating NUL of "/stat" along.
    memcpy(path, name, n);  // NOLINT(bugprone-not-null-terminated-result)
    memcpy(path + n, "/stat", sizeof("/stat"));
    int fd = openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The kernel makes the whole text at once: a read that leaves room has taken all of it, so
    // no second read is needed to see the end.
    n = 0;
    while (n < len - 1) {
        size_t want = len - 1 - n;
        ssize_t r = read(fd, buf + n, want);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        n += static_cast<size_t>(r);
        if (static_cast<size_t>(r) < want)
            break;
    }
    close(fd);
    buf[n] = 0;
    return n > 0;
}

bool is_scanf_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Parses "pid (comm) state ppid ..." as sscanf with the format of the stat file would: the state
// is one character, then 36 decimal numbers (each with an optional sign) separated by white
// space; what follows them is not looked at. The command name ends at the last ')', so it may
// hold blanks and parentheses. False unless all 39 values are there.
bool parse_stat_entry(const char* text, STAT_ENTRY& e) {
    char* end;
    errno = 0;
    long id = strtol(text, &end, 10);
    if (end == text || errno || *end != ' ' || end[1] != '(')
        return false;
    const char* p = strrchr(end + 2, ')');
    if (!p)
        return false;
    ++p;
    while (is_scanf_space(*p))
        ++p;
    if (!*p)
        return false;
    ++p;  // the state
    long ppid = 0;
    unsigned long utime = 0, stime = 0;
    for (int i = 1; i < kValuesAfterName; i++) {
        while (is_scanf_space(*p))
            ++p;
        const char* digits = p + (*p == '+' || *p == '-');
        if (*digits < '0' || *digits > '9')
            return false;
        char* after;
        if (i == 1) {
            ppid = strtol(p, &after, 10);
        } else if (i == 11) {
            utime = strtoul(p, &after, 10);
        } else if (i == 12) {
            stime = strtoul(p, &after, 10);
        } else {
            after = const_cast<char*>(digits);
            while (*after >= '0' && *after <= '9')
                ++after;
        }
        p = after;
    }
    e.id = static_cast<int>(id);
    e.parentid = static_cast<int>(ppid);
    e.utime = utime;
    e.stime = stime;
    return true;
}

// Every process of /proc whose stat text parses, in ascending id order.
std::vector<STAT_ENTRY> scan_proc() {
    std::vector<STAT_ENTRY> entries;
    DIR* dir = opendir("/proc");
    if (!dir) {
        fprintf(stderr, "procinfo_setup(): can't open /proc\n");
        return entries;
    }
    entries.reserve(512);
    int proc_fd = dirfd(dir);
    char buf[1024];
    while (struct dirent* e = readdir(dir)) {
        if (!isdigit(static_cast<unsigned char>(e->d_name[0])))
            continue;
        STAT_ENTRY entry;
        if (read_stat(proc_fd, e->d_name, buf, sizeof(buf)) && parse_stat_entry(buf, entry))
            entries.push_back(entry);
    }
    closedir(dir);
    // /proc lists processes in ascending order already; a later entry of the same id (which
    // /proc never shows) replaces the earlier one, as in the map.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const STAT_ENTRY& a, const STAT_ENTRY& b) { return a.id < b.id; });
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        if (kept > 0 && entries[kept - 1].id == entries[i].id)
            entries[kept - 1] = entries[i];
        else
            entries[kept++] = entries[i];
    }
    entries.resize(kept);
    return entries;
}

// The index of `id` in the sorted entries, or -1.
long find_entry(const std::vector<STAT_ENTRY>& entries, int id) {
    auto it = std::lower_bound(entries.begin(), entries.end(), id,
                               [](const STAT_ENTRY& e, int v) { return e.id < v; });
    return it != entries.end() && it->id == id ? it - entries.begin() : -1;
}

}  // namespace

bool parse_proc_stat(const char* text, PROCINFO& p) {
    STAT_ENTRY e;
    if (!parse_stat_entry(text, e))
        return false;
    p.id = e.id;
    p.parentid = e.parentid;
    p.user_time = e.utime / kTicksPerSecond;
    p.kernel_time = e.stime / kTicksPerSecond;
    p.scanned = false;
    p.children.clear();
    return true;
}

bool process_exists(int pid) {
    // kill() with 0 or a negative pid addresses a group, not one process.
    if (pid <= 0)
        return false;
    return kill(pid, 0) == 0 || errno != ESRCH;
}

int procinfo_setup(PROC_MAP& map) {
    for (const STAT_ENTRY& e : scan_proc()) {
        PROCINFO& p = map[e.id];
        p.id = e.id;
        p.parentid = e.parentid;
        p.user_time = e.utime / kTicksPerSecond;
        p.kernel_time = e.stime / kTicksPerSecond;
    }
    for (auto& entry : map) {
        auto parent = map.find(entry.second.parentid);
        if (parent != map.end())
            parent->second.children.push_back(entry.first);
    }
    return 0;
}

// The same walk as over a PROC_MAP (children in ascending id order, depth first, a child that
// was already counted ends the walk of its siblings), on the sorted entries with the children
// linked through indices: one allocation per scan instead of a string and a map node (with its
// vector) per process. The sums are taken in the same order, so the figure is the same.
double process_tree_cpu_time(int pid) {
    std::vector<STAT_ENTRY> entries = scan_proc();
    long root = find_entry(entries, pid);
    if (root < 0)
        return 0;
    size_t n = entries.size();
    // first_child / next_sibling lists, each in ascending id order; scanned marks.
    std::vector<long> links(3 * n, -1);
    long* first_child = links.data();
    long* next_sibling = first_child + n;
    long* last_child = next_sibling + n;
    for (size_t i = 0; i < n; i++) {
        long parent = find_entry(entries, entries[i].parentid);
        if (parent < 0)
            continue;
        if (last_child[parent] < 0)
            first_child[parent] = static_cast<long>(i);
        else
            next_sibling[last_child[parent]] = static_cast<long>(i);
        last_child[parent] = static_cast<long>(i);
    }
    std::vector<bool> scanned(n, false);
    double u = 0, k = 0;
    scanned[root] = true;
    u += entries[root].utime / kTicksPerSecond;
    k += entries[root].stime / kTicksPerSecond;
    // Depth first without recursion: the stack holds the next child to look at on each level.
    std::vector<long> stack{first_child[root]};
    while (!stack.empty()) {
        long c = stack.back();
        if (c < 0 || scanned[c]) {
            stack.pop_back();
            continue;
        }
        stack.back() = next_sibling[c];
        scanned[c] = true;
        u += entries[c].utime / kTicksPerSecond;
        k += entries[c].stime / kTicksPerSecond;
        stack.push_back(first_child[c]);
    }
    return u + k;
}

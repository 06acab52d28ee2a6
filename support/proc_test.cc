// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "support/proc.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

// Exercises the process checks and /proc parsing against real forked processes and made-up stat
// texts. The CPU time tests build a ProcessTree, whose members burn time, report it through a pipe
// and then block, so that /proc can be read while their figures stand still. Destroying the tree
// releases and reaps them. Expected sums come from the processes' own reports or from a second
// walk over a PROC_MAP.
TEST(ProcessExists, OwnAndGoneProcesses) {
    EXPECT_TRUE(process_exists(getpid()));
    EXPECT_TRUE(process_exists(1));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(0);
    // The child must be reaped first: until then it is a zombie, which kill() still finds.
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    EXPECT_FALSE(process_exists(pid));
    EXPECT_FALSE(process_exists(0));
    EXPECT_FALSE(process_exists(-1));
}

// A stat text with the given command name and the given number of values after it.
std::string stat_text(const std::string& comm, int values_after_name = 37) {
    std::string s = "4242 (" + comm + ")";
    const char* after[] = {"S", "77"};
    // Index i is stat field i + 3, so 11 and 12 are fields 14 and 15. Their 250 and 75 ticks, at
    // 100 per second, become 2.5 and 0.75 seconds.
    for (int i = 0; i < values_after_name; i++) {
        if (i < 2) {
            s += std::string(" ") + after[i];
        } else if (i == 11) {
            s += " 250";  // utime
        } else if (i == 12) {
            s += " 75";  // stime
        } else {
            s += " 0";
        }
    }
    return s + "\n";
}

TEST(ParseProcStat, CommandNamesAndValueCounts) {
    struct Row {
        std::string text;
        bool ok;
    } rows[] = {
        {stat_text("bash"), true},       {stat_text("Web Content"), true},
        {stat_text("a) b (c"), true},    {stat_text("))"), true},
        {stat_text("two\nlines"), true}, {stat_text(""), true},
        {stat_text("bash", 36), false},  {"4242 (bash", false},
        {"(bash) S 1", false},           {"", false},
    };
    for (const Row& r : rows) {
        PROCINFO p;
        // A marker that must survive a failed parse, showing that p is left unchanged.
        p.id = -5;
        EXPECT_EQ(parse_proc_stat(r.text.c_str(), p), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(p.id, 4242) << r.text;
            EXPECT_EQ(p.parentid, 77) << r.text;
            EXPECT_DOUBLE_EQ(p.user_time, 2.5) << r.text;
            EXPECT_DOUBLE_EQ(p.kernel_time, 0.75) << r.text;
        } else {
            EXPECT_EQ(p.id, -5) << r.text;
        }
    }
}

double own_cpu_seconds() {
    // RUSAGE_SELF leaves out child processes, so adding up the reports counts no time twice.
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

struct Report {
    int pid;
    int ppid;
    double cpu;
};

// A small process tree for the tests: root with children b and c, and b's child d. Each
// process burns `spin` CPU seconds, reports itself, then waits until the tree is released.
class ProcessTree {
  public:
    // Returns only in the calling process, after all four reports have arrived; each forked
    // process ends inside body().
    ProcessTree(double spin, const char* d_name) {
        if (pipe(report_) != 0 || pipe(release_) != 0)
            abort();
        root_ = fork();
        if (root_ < 0)
            abort();
        if (root_ == 0) {
            // Closed before the further forks, so that no descendant inherits a write end. One
            // left open there would keep the reads in body() from ever seeing end of file.
            close(release_[1]);
            // body() never returns, so b cannot fall through to the fork of c, nor d to the code
            // of b.
            if (fork() == 0) {      // b
                if (fork() == 0) {  // d
                    if (d_name)
                        prctl(PR_SET_NAME, d_name);
                    body(spin);
                }
                body(spin);
            }
            if (fork() == 0)
                body(spin);  // c
            body(spin);
        }
        // Without this the read below could not see end of file once all the writers are gone, and
        // would hang.
        close(report_[1]);
        close(release_[0]);
        for (int i = 0; i < 4; i++) {
            Report r;
            if (read(report_[0], &r, sizeof(r)) != sizeof(r))
                abort();
            reports_[r.pid] = r;
        }
    }
    ~ProcessTree() {
        // This is the last write end, so closing it wakes the whole tree. It must come before
        // waitpid(), which would otherwise block forever. The root reaps its own children before
        // it exits, so the wait covers the descendants too.
        close(release_[1]);
        close(report_[0]);
        waitpid(root_, nullptr, 0);
    }
    pid_t root() const { return root_; }
    const std::map<int, Report>& reports() const { return reports_; }
    double reported_cpu() const {
        double sum = 0;
        for (const auto& r : reports_)
            sum += r.second.cpu;
        return sum;
    }

  private:
    [[noreturn]] void body(double spin) {
        close(release_[1]);
        // Spins on CPU time, not wall time, so a busy host only makes this slower.
        while (own_cpu_seconds() < spin) {
        }
        Report r{getpid(), getppid(), own_cpu_seconds()};
        // The record is far smaller than PIPE_BUF, so reports of processes writing at the same
        // time do not mix.
        if (write(report_[1], &r, sizeof(r)) != sizeof(r))
            _exit(1);
        char c;
        // Nothing is ever written to this pipe; the read blocks until end of file. Parents
        // therefore outlive the reports, and the parent ids in them stay true.
        while (read(release_[0], &c, 1) > 0) {
        }
        while (wait(nullptr) > 0) {
        }
        // Leaves without running the exit handlers and destructors copied from the test process.
        _exit(0);
    }

    pid_t root_;
    int report_[2];
    int release_[2];
    std::map<int, Report> reports_;
};

TEST(ProcessTreeCpuTime, SumsChildrenAndGrandchildren) {
    ProcessTree tree(0.3, nullptr);
    ASSERT_EQ(tree.reports().size(), 4u);
    double reported = tree.reported_cpu();
    // Four processes of at least 0.3 seconds each.
    ASSERT_GE(reported, 1.2);
    double total = process_tree_cpu_time(tree.root());
    // /proc counts whole clock ticks per field, so each process may show up to 0.02 s less.
    EXPECT_GE(total, reported - 0.1);
    EXPECT_LE(total, reported + 0.3);
    // The root alone is part of it, not all of it.
    PROC_MAP map;
    procinfo_setup(map);
    ASSERT_EQ(map.count(tree.root()), 1u);
    const PROCINFO& root = map[tree.root()];
    // The other three burn at least 0.9 seconds together; 0.6 leaves room for tick rounding.
    EXPECT_LT(root.user_time + root.kernel_time, total - 0.6);
    // Only b and c: d hangs below b.
    EXPECT_EQ(root.children.size(), 2u);
}

// The walk as written over a PROC_MAP: children in ascending id order, depth first.
void map_walk(PROC_MAP& map, const PROCINFO& p, double& u, double& k) {
    for (int id : p.children) {
        auto it = map.find(id);
        if (it == map.end())
            continue;
        // Ends the walk of the remaining siblings too, as process_tree_cpu_time() does.
        if (it->second.scanned)
            return;
        it->second.scanned = true;
        // Added before descending: floating-point sums depend on the order, and the caller
        // compares for equality.
        u += it->second.user_time;
        k += it->second.kernel_time;
        map_walk(map, it->second, u, k);
    }
}

TEST(ProcessTreeCpuTime, GivesTheFigureOfTheWalkOverTheMap) {
    ProcessTree tree(0.3, nullptr);  // its processes now wait, so their times stand still
    for (int pid : {tree.root(), 1}) {
        PROC_MAP map;
        procinfo_setup(map);
        double u = 0, k = 0;
        // Guards the lookups below, since operator[] would insert an empty entry for a missing
        // pid.
        if (map.count(pid)) {
            map[pid].scanned = true;
            u += map[pid].user_time;
            k += map[pid].kernel_time;
            map_walk(map, map[pid], u, k);
        }
        if (pid == tree.root()) {
            EXPECT_EQ(process_tree_cpu_time(pid), u + k);  // exactly: the same sums in order
        } else {
            // The whole host moves on between two scans; the figure is still of the same tree.
            EXPECT_NEAR(process_tree_cpu_time(pid), u + k, 5);
        }
    }
}

TEST(ProcessTreeCpuTime, ProcessWithParenthesesAndBlanksInItsNameHasItsParent) {
    // A parser stopping at the first ')' would take "b" for the state and fail on "(c)" as the
    // parent id, losing the process from the map.
    ProcessTree tree(0, "a) b (c");
    PROC_MAP map;
    procinfo_setup(map);
    int found = 0;
    for (const auto& r : tree.reports()) {
        ASSERT_EQ(map.count(r.first), 1u) << r.first;
        EXPECT_EQ(map[r.first].parentid, r.second.ppid) << r.first;
        char path[64];
        snprintf(path, sizeof(path), "/proc/%d/comm", r.first);
        FILE* f = fopen(path, "r");
        ASSERT_NE(f, nullptr);
        char comm[64] = {0};
        // The kernel ends comm with a newline. Only d sets this name, after its own fork, so
        // exactly one process matches.
        if (fgets(comm, sizeof(comm), f) && std::string(comm) == "a) b (c\n") {
            found++;
            const PROCINFO& parent = map[r.second.ppid];
            EXPECT_EQ(parent.children, std::vector<int>{r.first});
        }
        fclose(f);
    }
    EXPECT_EQ(found, 1);
}

TEST(ProcessTreeCpuTime, NoSuchProcessGivesZero) {
    EXPECT_EQ(process_tree_cpu_time(0), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(0);
    // An unreaped child would still be listed in /proc.
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    EXPECT_EQ(process_tree_cpu_time(pid), 0);
}

TEST(ProcinfoSetup, FindsThisProcessAndLinksItToItsParent) {
    PROC_MAP map;
    EXPECT_EQ(procinfo_setup(map), 0);
    ASSERT_EQ(map.count(getpid()), 1u);
    EXPECT_EQ(map[getpid()].parentid, getppid());
    // The parent can lie outside this PID namespace; getppid() is then 0, which has no entry.
    if (map.count(getppid())) {
        const std::vector<int>& siblings = map[getppid()].children;
        EXPECT_NE(std::find(siblings.begin(), siblings.end(), getpid()), siblings.end());
    }
}

}  // namespace

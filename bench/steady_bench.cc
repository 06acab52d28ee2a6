// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// corvane_steady_bench: what corvane costs a volunteer's computer in steady state, measured beside
// the floor program (corvane_floor) in the same window on the same simulated VirtualBox.
//
//   build/bin/corvane_steady_bench [--window S] [--windows N] [--checkpoints]
//                           [--corvane [LABEL=]PATH]... [--no-latency] [--scale 1,8,32]
//                           [--appending-floor] [--keep DIR]
//
// Steady run (default): each wrapper of --corvane (default: the corvane beside this program;
// labelled LABEL, or by the last two components of its path)
// runs one job under the simulated client (no job duration, guest running for ever; without
// --checkpoints no checkpoint is ever due, with it one a minute), all on one simulated
// VirtualBox; corvane_floor and its statically linked twin corvane_floor_static (the yardstick of
// a statically linked corvane) follow the first job's machine. After the start-up (and, with
// --checkpoints, each job's first checkpoint) the processes' own CPU time (utime + stime of
// /proc/PID/stat) is sampled at the start and end of each window; printed per window: CPU
// seconds and seconds per hour, the ratio to the floor with the range that one clock tick at
// each end of each figure allows, the same ratio from the scheduler's nanosecond counters, and
// VBoxManage calls per second. At the end: peak RSS (VmHWM), start-up time, and the
// client-to-action latency measured on two further jobs per wrapper that the client keeps
// suspending, resuming, switching the network and changing preferences (and finally quits or
// aborts): from the client's post (its event log) to the matching VBoxManage call (the stand-in's
// time-stamped call log).
//
// Scale run (--scale): the first wrapper with 1, 8 and 32 jobs at once on one simulated
// VirtualBox, one window each: CPU per job-hour (mean, min, max) and calls per second.
//
// The floors copy the whole log every second; with --appending-floor they write only what the log
// has grown by, as corvane does, so that the ratio compares the rest of the work alone.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/time.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/client/sim_log.h"

namespace {

// Seconds since the epoch on the wall clock rather than a monotonic one, because window bounds are
// compared with the time stamps of the VBoxManage call log, and the client's log is tied to wall
// time as well.
double now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

void sleep_for(double s) {
    if (s <= 0)
        return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>((s - ts.tv_sec) * 1e9);
    // nanosleep puts the time still to go back into ts, so a sleep cut short by a signal goes on
    // for the rest instead of starting over. For 0.5 s, ts starts as 0 s and 500000000 ns.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// A file that cannot be opened gives an empty string, with no error. The callers lean on that:
// cpu_ticks turns it into -1, and the waiting loops take it as "not yet" and look again. Reading
// to the end of the stream also suits /proc, where a file's reported size is 0.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// "/x/build/bin/prog" gives "/x/build/bin", and a name without a slash gives ".". main applies it
// twice, once through self_dir and once more to get from the bin folder to the build folder.
std::string dir_of(const std::string& path) {
    size_t s = path.rfind('/');
    return s == std::string::npos ? "." : path.substr(0, s);
}

std::string self_dir() {
    char buf[4096];
    // /proc/self/exe leads to the running program whatever the current directory is, so the
    // programs beside it can be found. readlink does not terminate the string, hence the byte held
    // back here and the zero written at buf[n].
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return ".";
    buf[n] = 0;
    return dir_of(buf);
}

bool copy_file(const std::string& from, const std::string& to) {
    return write_file(to, read_file(from));
}

// Starts argv with `env` added, stdout and stderr into `out`, in its own process group.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& out) {
    // The parent gets the child's pid, or -1 when fork fails; start_job tells the two apart by
    // asking for a pid above 0. Everything further down runs in the child.
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // In a group of its own the child is not reached by an interrupt typed at the terminal for the
    // bench's group.
    setpgid(0, 0);
    // putenv keeps the pointer it is given instead of copying the text, so each entry needs
    // storage that lasts until exec.
    for (const std::string& e : env)
        putenv(strdup(e.c_str()));
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    // execvp wants an array of pointers closed by a null one. The pointers refer to the strings in
    // argv, which stay alive because the child never returns from here.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The search uses the PATH just set from env, so a plain "VBoxManage" finds the simulated one,
    // whose folder SETUP::env puts in front.
    execvp(args[0], args.data());
    // Reached only when exec fails. _exit skips the stdio clean-up, which would otherwise write
    // out the parent's buffered output a second time from the copy that fork made.
    _exit(127);
}

// Waits for the command to end and gives back the raw status of waitpid, not the exit code.
int run_quiet(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    pid_t pid = start(argv, env, "/dev/null");
    int st = 0;
    waitpid(pid, &st, 0);
    return st;
}

// utime + stime in clock ticks; -1 when the process is gone.
long long cpu_ticks(pid_t pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold spaces or a ')', so fields can be
    // counted reliably only from the last ')'.
    size_t close = s.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Two characters on from the ')' is field 3, the process state, so the loop counts from 3 and
    // field numbers agree with those of proc(5): 14 is utime and 15 is stime, both in clock ticks.
    std::istringstream in(s.substr(close + 2));
    std::string f;
    long long ut = 0, st = 0;
    for (int i = 3; i <= 15 && in >> f; i++) {
        if (i == 14)
            ut = atoll(f.c_str());
        if (i == 15)
            st = atoll(f.c_str());
    }
    return ut + st;
}

// The scheduler's run time of every thread of the process, in nanoseconds.
long long sched_ns(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return -1;
    long long total = 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        // The first number in schedstat is the time spent running, and atoll stops at the space
        // behind it. A thread that ends between readdir and the read adds 0. The sum covers the
        // threads alive during this walk, whereas the tick counters of the process keep the time
        // of threads that have ended.
        total += atoll(read_file(dir + "/" + e->d_name + "/schedstat").c_str());
    }
    closedir(d);
    return total;
}

// The kernel's high-water mark of resident memory in kB, or -1 when the process has no such line.
// It can be read only while the process lives, so main prints it before it kills anything.
long vm_hwm_kb(pid_t pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t p = s.find("VmHWM:");
    return p == std::string::npos ? -1 : atol(s.c_str() + p + 6);
}

// True when the ELF program at `path` has no interpreter (statically linked).
bool is_static(const std::string& path) {
    std::string elf = read_file(path);
    // Only 64-bit ELF is examined, as the offsets used further down are those of the 64-bit
    // header, which is 64 bytes long. A script, a 32-bit program or an unreadable file counts as
    // not static.
    if (elf.size() < 64 || elf.compare(0, 4, "\177ELF") != 0 || elf[4] != 2)
        return false;
    uint64_t phoff;
    uint16_t phentsize, phnum;
    // The header gives the program header table's offset, entry size and entry count. memcpy
    // avoids unaligned reads, and the fields are taken in the host's byte order.
    memcpy(&phoff, &elf[0x20], 8);
    memcpy(&phentsize, &elf[0x36], 2);
    memcpy(&phnum, &elf[0x38], 2);
    for (uint16_t i = 0; i < phnum; i++) {
        uint32_t type;
        // The four type bytes must lie inside the file before they are read; a table that runs
        // past the end gives false.
        if (phoff + static_cast<uint64_t>(i) * phentsize + 4 > elf.size())
            return false;
        memcpy(&type, &elf[phoff + static_cast<uint64_t>(i) * phentsize], 4);
        if (type == 3)  // PT_INTERP
            return false;
    }
    return true;
}

// `given`, or else the last two components of the path; and whether it is statically linked.
std::string label_of(const std::string& path, const std::string& given) {
    // For "/x/build/bin/corvane", s is the last slash and s2 the one before it, which gives
    // "bin/corvane". A path with fewer than two slashes is used whole. The test for s == 0 keeps s
    // - 1 from wrapping round to the largest size_t.
    size_t s = path.rfind('/');
    size_t s2 = s == std::string::npos || s == 0 ? std::string::npos : path.rfind('/', s - 1);
    std::string label = !given.empty()            ? given
                        : s2 == std::string::npos ? path
                                                  : path.substr(s2 + 1);
    // floor_for in main looks for the text "(static)" in the label to choose the matching floor,
    // so the suffix is more than decoration.
    return label + (is_static(path) ? " (static)" : "");
}

// The pid of the job's application: the client's "start" event.
struct JOB {
    std::string label;  // the wrapper's name
    std::string wrapper;
    std::string slot;
    std::string result_name;
    // A child of the bench, to be waited for. Set back to 0 once reaped, so that kill_job does not
    // signal a pid the system may have given to another process.
    pid_t client = 0;
    // Taken from the client's log, not from fork: the bench samples this process and matches calls
    // to it, but does not wait for it. 0 until the start event has been seen.
    pid_t app = 0;
    std::string machine;  // machine name (folder in the slot)
    double started = 0;   // wall time of the start event
    // Wall time of the first status event. 0 means none so far, and job_ready reports the job as
    // not ready until it is set.
    double first_status = 0;
    std::string kind;  // steady, latency-quit, latency-abort, scale
};

// The paths and switches that all jobs and floors of one run share. One VBOX_USER_HOME, one
// scenario and one call log for everybody put them all on the same simulated VirtualBox and let
// their calls be counted together.
struct SETUP {
    std::string root, home, scenario, calls, sim_bin, client, floor, image, preload;
    bool checkpoints = false;
    bool appending_floor = false;  // the floors copy the log by appending what is new
    std::vector<std::string> env() const {
        std::string path = "PATH=" + sim_bin + ":" + (getenv("PATH") ? getenv("PATH") : "");
        return {path, "VBOX_USER_HOME=" + home, "VBOXSIM_SCENARIO=" + scenario,
                "VBOXSIM_CALL_TIMES=" + calls};
    }
};

// The 60 goes with the --checkpoint-period that start_job gives the client and the
// --checkpoint-every 60 of the floors; change them together, or floor and job no longer do the
// same number of checkpoints. 1000000 s is more than eleven days, longer than a normal run.
std::string job_xml(bool checkpoints) {
    return std::string(
               "<?xml version=\"1.0\"?>\n<vbox_job>\n  <os_name>Linux26</os_name>\n"
               "  <memory_size_mb>256</memory_size_mb>\n"
               "  <minimum_checkpoint_interval>") +
           (checkpoints ? "60" : "1000000") +
           "</minimum_checkpoint_interval>\n  <enable_network/>\n  <enable_floppyio/>\n"
           "</vbox_job>\n";
}

// The scenario: a VM that never ends by itself and burns little CPU, a VBox.log that starts with
// a configuration dump of about 40 KB, as VirtualBox's does, and grows by a guest line every 5 s.
std::string scenario_text(double seconds) {
    // The whole dump is one "vm log" directive: each setting ends in a backslash and the letter n,
    // not in a real line break, so the 500 settings stay on one scenario line. Only the "end of
    // the dump" piece closes it with a real newline.
    std::string s = "vm lifetime 10000000\nvm cpu 1\nguest runtime 10000000\nvm log 0.2 ";
    for (int i = 0; i < 500; i++) {
        char line[128];
        snprintf(line, sizeof(line),
                 "CFGM: /Devices/simulated/%d/Config/Setting%03d <integer> = 0x%08x\\n", i / 20, i,
                 i * 7919);
        s += line;
    }
    s += "CFGM: end of the dump\n";
    // One guest line for each 5 s below `seconds`, so t = 5 is step 1 and t = 10 is step 2. After
    // the last one the log would stop growing, which is why main asks for more time than the run
    // should take.
    for (int t = 5; t < seconds; t += 5)
        s += "guest log " + std::to_string(t) + " job step " + std::to_string(t / 5) +
             " done, all well\n";
    return s;
}

std::string latency_script(double from, double until, bool abort) {
    std::string s;
    const char* steps[] = {"suspend", "resume", "network-suspend on", "network-suspend off",
                           "prefs"};
    int n = 0;
    // The steps go round in a cycle of five, 5.3 s apart. With that spacing each request falls 0.3
    // s later within the second than the one before, so the requests do not all meet a
    // once-a-second loop at the same point.
    for (; from + 5.3 * n < until; n++) {
        double t = from + 5.3 * n;
        char line[128];
        const char* what = steps[n % 5];
        // The limit alternates between the rounds, 90 at n = 4 and 80 at n = 9, so each request
        // changes the value and gives the wrapper something to apply.
        if (std::string(what) == "prefs") {
            snprintf(line, sizeof(line), "at %.2fs prefs cpu_usage_limit=%d\n", t,
                     (n / 5) % 2 ? 80 : 90);
        } else {
            snprintf(line, sizeof(line), "at %.2fs %s\n", t, what);
        }
        s += line;
    }
    // n now counts the steps written, so n % 5 == 1 means the last one was "suspend" and a resume
    // has to come before the end. From 20 until 630, steps 0 to 115 are written and n is 116:
    // resume at 634.8 s, then quit or abort at 640.1 s.
    double t = from + 5.3 * n;
    // End on a running machine.
    if (n % 5 == 1)
        s += "at " + std::to_string(t) + "s resume\n", t += 5.3;
    s += "at " + std::to_string(t) + (abort ? "s abort\n" : "s quit\n");
    return s;
}

// Fills a fresh slot and starts the client on it, returning as soon as the client is forked;
// job_ready finds out later whether the job runs. The index must be new for each job, since it
// names both the slot and the result.
bool start_job(const SETUP& su, JOB& job, int index, double timeout, const std::string& script) {
    job.slot = su.root + "/slot-" + std::to_string(index);
    job.result_name = "bench_" + std::to_string(index);
    mkdir(job.slot.c_str(), 0755);
    write_file(job.slot + "/vbox_job.xml", job_xml(su.checkpoints));
    copy_file(su.image, job.slot + "/vm_image.vdi");
    std::vector<std::string> argv = {su.client,
                                     "--slot",
                                     job.slot,
                                     "--log",
                                     job.slot + "/client.log",
                                     "--quiet",
                                     "--wu-name",
                                     job.result_name,
                                     "--result-name",
                                     job.result_name,
                                     "--checkpoint-period",
                                     su.checkpoints ? "60" : "1000000",
                                     "--timeout",
                                     std::to_string(static_cast<long>(timeout))};
    // The preload goes to the client as an option and not into su.env(), which the floors and the
    // clean-up commands use too.
    if (!su.preload.empty())
        argv.push_back("--env"), argv.push_back("LD_PRELOAD=" + su.preload);
    if (!script.empty()) {
        write_file(job.slot + "/script.txt", script);
        argv.push_back("--script");
        argv.push_back(job.slot + "/script.txt");
    }
    argv.push_back("--");
    argv.push_back(job.wrapper);
    job.client = start(argv, su.env(), job.slot + "/client.out");
    return job.client > 0;
}

// Reads the log from the start at each call, so a caller that polls keeps no position. A log that
// is not there yet gives no events.
std::vector<SIM_EVENT> client_events(const JOB& job) {
    std::vector<SIM_EVENT> out;
    std::istringstream in(read_file(job.slot + "/client.log"));
    std::string line;
    while (std::getline(in, line))
        out.push_back(sim_log_parse_line(line));
    return out;
}

// The events carry times relative to the client's start; this is the wall time to add to them. 0
// until the client's own event is in the log.
double client_wall(const std::vector<SIM_EVENT>& evs) {
    for (const SIM_EVENT& e : evs) {
        if (e.count("ev") && e.at("ev") == "client" && e.count("wall"))
            return atof(e.at("wall").c_str());
    }
    return 0;
}

// Fills app, started, first_status and machine once the job reports; false while it does not.
bool job_ready(JOB& job) {
    std::vector<SIM_EVENT> evs = client_events(job);
    double wall = client_wall(evs);
    for (const SIM_EVENT& e : evs) {
        const std::string& ev = e.count("ev") ? e.at("ev") : "";
        // Only the first start event counts, and likewise the first status further down. The
        // fields keep their values from one call to the next, so polling again does not move the
        // start-up time.
        if (ev == "start" && !job.app) {
            job.app = atoi(e.at("pid").c_str());
            job.started = wall + atof(e.at("t").c_str());
        }
        if (ev == "status" && !job.first_status)
            job.first_status = wall + atof(e.at("t").c_str());
    }
    if (!job.first_status)
        return false;
    if (job.machine.empty()) {
        DIR* d = opendir(job.slot.c_str());
        // The comma expression clears errno ahead of each readdir and is itself true, so the loop
        // ends at the end of the directory, or at once when it could not be opened.
        while (d && (errno = 0, true)) {
            struct dirent* e = readdir(d);
            if (!e)
                break;
            std::string n = e->d_name;
            // The folder counts only once its VBox.log exists, because the floors are started with
            // that very path.
            if (n.compare(0, 6, "kesta_") == 0 && exists(job.slot + "/" + n + "/Logs/VBox.log"))
                job.machine = n;
        }
        if (d)
            closedir(d);
    }
    return !job.machine.empty();
}

bool wait_ready(const std::vector<JOB*>& jobs, double limit) {
    double until = now() + limit;
    for (;;) {
        // job_ready stands before `&& all` further down, so it runs for each job even after one
        // has proved not ready; its side effect of filling in the job's fields is wanted for them
        // all. An empty list is ready at once.
        bool all = true;
        for (JOB* j : jobs)
            all = job_ready(*j) && all;
        if (all)
            return true;
        if (now() > until)
            return false;
        sleep_for(0.5);
    }
}

bool wait_first_checkpoint(const std::vector<JOB*>& jobs, double limit) {
    double until = now() + limit;
    for (;;) {
        // The sign is a line in the slot's stderr.txt, so the text searched for has to stay the
        // same as the one the wrapper writes.
        bool all = true;
        for (JOB* j : jobs)
            all = read_file(j->slot + "/stderr.txt").find("Checkpoint completed.") !=
                      std::string::npos &&
                  all;
        if (all)
            return true;
        if (now() > until)
            return false;
        sleep_for(1);
    }
}

struct CALL {
    // Wall time in seconds, comparable with now() and with the client's times once client_wall is
    // added.
    double t;
    int caller;  // the parent process of the VBoxManage call
    std::vector<std::string> args;
};

// Each line is a time, a tab, the caller's pid, a tab and the arguments as a JSON array; lines
// with fewer than two tabs are skipped. The log covers the whole run, so callers pick out their
// window by time.
std::vector<CALL> read_calls(const std::string& path) {
    std::vector<CALL> calls;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        size_t tab2 = line.find('\t', tab + 1);
        if (tab2 == std::string::npos)
            continue;
        CALL c;
        c.t = atof(line.c_str());
        c.caller = atoi(line.c_str() + tab + 1);
        // A JSON array of plain strings (machine names and options need no escapes here).
        std::string a = line.substr(tab2 + 1);
        size_t p = 0;
        // Takes what stands between pairs of quotes: ["-q","list"] gives -q and list. A quote
        // behind a backslash belongs to the string, and the backslash is kept. An unclosed string
        // ends the list, with the arguments found so far kept.
        while ((p = a.find('"', p)) != std::string::npos) {
            size_t q = a.find('"', p + 1);
            while (q != std::string::npos && a[q - 1] == '\\')
                q = a.find('"', q + 1);
            if (q == std::string::npos)
                break;
            c.args.push_back(a.substr(p + 1, q - p - 1));
            p = q + 1;
        }
        calls.push_back(c);
    }
    return calls;
}

// Compares whole arguments at any position, so "resume" does not match a longer word that contains
// it.
bool has_arg(const CALL& c, const std::string& a) {
    return std::find(c.args.begin(), c.args.end(), a) != c.args.end();
}

// Both counters run from the start of the process, so a single sample says little; the figures are
// differences between two samples of the same process.
struct SAMPLE {
    long long ticks = 0, ns = 0;
};

SAMPLE sample(pid_t pid) {
    return {cpu_ticks(pid), sched_ns(pid)};
}

// The client is stopped and reaped first, then the machine is powered off, then unregistered, as
// VirtualBox does not unregister a machine that is running. The second part needs the name that
// job_ready found, and is left out for a job without one.
void kill_job(const SETUP& su, JOB& job) {
    if (job.client > 0) {
        kill(job.client, SIGTERM);
        waitpid(job.client, nullptr, 0);
        job.client = 0;
    }
    if (!job.machine.empty()) {
        run_quiet({"VBoxManage", "-q", "controlvm", job.machine, "poweroff"}, su.env());
        run_quiet({"VBoxManage", "-q", "unregistervm", job.machine}, su.env());
    }
}

void print_ratio_line(const char* label, double secs, double window, long long dt, long long dfloor,
                      double ns, double nsfloor) {
    // Each difference of two tick counts can be off by up to one tick. With 60 ticks against 50
    // the ratio is 1.200, the low end 59/51 = 1.157 and the high end 61/49 = 1.245. Where the
    // divisor would not be positive, 0 is printed.
    double ratio = dfloor > 0 ? static_cast<double>(dt) / dfloor : 0;
    double lo = dfloor + 1 > 0 ? (dt - 1.0) / (dfloor + 1.0) : 0;
    double hi = dfloor > 1 ? (dt + 1.0) / (dfloor - 1.0) : 0;
    printf("  %-32s %7.2f s  %6.2f s/h   ratio %.3f (tick range %.3f..%.3f)  sched ratio %.3f\n",
           label, secs, secs * 3600 / window, ratio, lo, hi, nsfloor > 0 ? ns / nsfloor : 0);
}

struct LATENCY {
    std::map<std::string, std::vector<double>> by_kind;
};

// Matches each request the client posted to the job's first call that carries it out.
void job_latency(const JOB& job, const std::vector<CALL>& calls, LATENCY& out) {
    std::vector<SIM_EVENT> evs = client_events(job);
    double wall = client_wall(evs);
    // A network change takes two log entries: the "network" event says what is wanted, and a later
    // heartbeat post tells the wrapper. net_state is what the wrapper was last told, with the
    // network starting out as not suspended.
    bool want_net = false, net_pending = false, net_state = false;
    for (const SIM_EVENT& e : evs) {
        const std::string ev = e.count("ev") ? e.at("ev") : "";
        double t = wall + atof(e.count("t") ? e.at("t").c_str() : "0");
        std::string kind, action, value;
        if (ev == "network") {
            want_net = e.at("state") == "on";
            net_pending = true;
            continue;
        }
        if (ev != "post")
            continue;
        const std::string& chan = e.at("chan");
        const std::string& text = e.at("text");
        if (chan == "heartbeat" && net_pending) {
            // The clock starts at the first heartbeat that carries the wanted state; earlier ones
            // still showing the old state are passed over. If the state is the one last told,
            // there is nothing to act on and no latency is taken.
            bool says = text.find("<suspend_network/>") != std::string::npos;
            if (says != want_net)
                continue;
            net_pending = false;
            if (says == net_state)
                continue;
            net_state = says;
            kind = says ? "network suspend" : "network resume";
            action = "setlinkstate1";
            value = says ? "off" : "on";
        } else if (chan == "control") {
            if (text.find("<suspend/>") != std::string::npos)
                kind = "suspend", action = "pause";
            else if (text.find("<resume/>") != std::string::npos)
                kind = "resume", action = "resume";
            else if (text.find("<quit/>") != std::string::npos)
                kind = "quit", action = "poweroff";
            else if (text.find("<abort/>") != std::string::npos)
                kind = "abort", action = "poweroff";
            else if (text.find("<reread_app_info/>") != std::string::npos)
                kind = "preferences", action = "cpuexecutioncap";
        }
        if (kind.empty())
            continue;
        for (const CALL& c : calls) {
            // Calls are tried in log order and the first match ends the search. A call may be
            // stamped up to 2 ms before the post and still count, so a latency can come out
            // slightly negative. A post at 100.000 with matching calls at 99.990 and 100.350 gives
            // 0.350 s. A request with no matching call adds nothing to n.
            if (c.t < t - 0.002 || c.caller != job.app || !has_arg(c, action))
                continue;
            if (!value.empty() && !has_arg(c, value))
                continue;
            out.by_kind[kind].push_back(c.t - t);
            break;
        }
    }
}

// Takes the vector by value because it sorts it. The result is an actual sample, not an average of
// two: with five values the median is index 2, and with four, 1.5 rounds up to index 2 as well.
double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(std::lround(p * static_cast<double>(v.size() - 1)));
    return v[i];
}

void usage() {
    fprintf(stderr,
            "usage: corvane_steady_bench [--window S] [--windows N] [--checkpoints] [--corvane "
            "[LABEL=]PATH]...\n"
            "                     [--no-latency] [--scale 1,8,32] [--appending-floor] [--keep "
            "DIR]\n");
    // Does not return. The option parser relies on this: after usage() it would otherwise read
    // past the end of argv.
    exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    double window = 300;
    int windows = 2;
    bool latency = true;
    std::vector<int> scale;
    std::vector<std::string> wrappers;
    // Kept in step with wrappers: entry k of one belongs to entry k of the other, so each push to
    // one needs a push to the other.
    std::vector<std::string> labels;  // given as --corvane LABEL=PATH; empty: from the path
    std::string keep;
    SETUP su;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--window")
            window = atof(value().c_str());
        else if (a == "--windows")
            windows = atoi(value().c_str());
        else if (a == "--checkpoints")
            su.checkpoints = true;
        else if (a == "--appending-floor")
            su.appending_floor = true;
        else if (a == "--corvane") {
            std::string v = value();
            size_t eq = v.find('=');
            // An '=' separates a label only when it comes before the first slash.
            // "new=/opt/b/corvane" has the label "new", while "/opt/a=b/corvane" is all path.
            bool labelled = eq != std::string::npos && eq < v.find('/');
            labels.push_back(labelled ? v.substr(0, eq) : std::string());
            wrappers.push_back(labelled ? v.substr(eq + 1) : v);
        } else if (a == "--no-latency")
            latency = false;
        else if (a == "--keep")
            keep = value();
        else if (a == "--scale") {
            std::string v = value();
            // atoi stops at the comma and p jumps past it: for "1,8,32" p goes 0, 2, 4 and then to
            // the end at 6.
            for (size_t p = 0; p < v.size();) {
                scale.push_back(atoi(v.c_str() + p));
                size_t c = v.find(',', p);
                p = c == std::string::npos ? v.size() : c + 1;
            }
        } else
            usage();
    }
    if (window <= 0 || windows < 1)
        usage();
    std::string bin = self_dir();
    std::string build = dir_of(bin);
    if (wrappers.empty()) {
        wrappers.push_back(bin + "/corvane");
        labels.emplace_back();
    }
    for (std::string& w : wrappers) {
        // An absolute path stays valid whatever directory the wrapper is later started from.
        if (w[0] != '/') {
            char cwd[4096];
            std::string full = getcwd(cwd, sizeof(cwd));
            full += "/";
            full += w;
            w = full;
        }
    }
    su.sim_bin = build + "/sim-bin";
    su.client = bin + "/kesta_client_sim";
    su.floor = bin + "/corvane_floor";
    su.image = std::string(CORVANE_SOURCE_DIR) + "/examples/demo-job/vm_image.vdi";
    // corvane's random first-checkpoint offset (up to 599 s) held at 0 where a preload works.
    if (su.checkpoints && exists(build + "/tests/libcorvane_rand_zero.so"))
        su.preload = build + "/tests/libcorvane_rand_zero.so";
    // Checked before the scratch folder is made, so this return leaves nothing behind. The static
    // floor is not in the list, because the steady run can do without it.
    for (const std::string& p : {su.sim_bin + "/VBoxManage", su.client, su.floor, su.image}) {
        if (!exists(p)) {
            fprintf(stderr,
                    "corvane_steady_bench: %s is missing (build the corvane_steady_bench target)\n",
                    p.c_str());
            return 2;
        }
    }
    if (keep.empty()) {
        // mkdtemp writes the final name into the template, so this must be an array that can be
        // changed. This folder is removed when the run completes; one given with --keep stays.
        char tmpl[] = "/tmp/corvane-bench.XXXXXX";
        su.root = mkdtemp(tmpl);
    } else {
        su.root = keep;
        mkdir(su.root.c_str(), 0755);
    }
    su.home = su.root + "/vbox";
    su.scenario = su.root + "/scenario.txt";
    su.calls = su.root + "/calls-timed.log";
    mkdir(su.home.c_str(), 0755);
    // An estimate of the run's length, used for the guest lines of the scenario. The defaults give
    // 120 + 2 * 300 = 720 s, and with the 600 s of slack the log keeps growing for 1320 s.
    double total = 120 + (su.checkpoints ? 120 : 0) + window * windows +
                   (scale.empty() ? 0 : (window + 120) * scale.size());
    write_file(su.scenario, scenario_text(total + 600));
    // If the reader of the output goes away, writes fail instead of ending the bench before it has
    // stopped its jobs. An ignored signal stays ignored across exec, so the started programs
    // inherit this.
    signal(SIGPIPE, SIG_IGN);

    const char* floors_copy =
        su.appending_floor ? ", floors copying the log by appending" : ", floors copying it whole";
    if (scale.empty()) {
        printf("corvane_steady_bench: %d window(s) of %.0f s%s%s, in %s\n", windows, window,
               su.checkpoints ? ", a checkpoint a minute" : ", no checkpoints", floors_copy,
               su.root.c_str());
    } else {
        printf("corvane_steady_bench: scale run%s%s, in %s\n",
               su.checkpoints ? ", a checkpoint a minute" : ", no checkpoints", floors_copy,
               su.root.c_str());
    }
    if (window < 300) {
        printf(
            "  NOTE: windows shorter than 300 s are too noisy on a shared machine for the "
            "ratio to mean much (one clock tick is 10 ms of some 500 ms).\n");
    }
    fflush(stdout);
    // Counts on through the whole run, so no slot is used twice: a scale run of 1,8 takes slot 1
    // and then slots 2 to 9.
    int index = 0;

    if (!scale.empty()) {
        const std::string& w = wrappers[0];
        printf("scale run of %s (window %.0f s each)\n", w.c_str(), window);
        bool st = is_static(w);
        std::string floor_program = su.floor + (st ? "_static" : "");
        printf(
            "  (the floor, %s, follows the first job's machine: the same work on the same, "
            "busier host)\n",
            st ? "corvane_floor_static" : "corvane_floor");
        printf("  %5s  %14s  %8s  %8s  %10s  %8s  %8s  %11s\n", "jobs", "CPU s/job-hour", "min",
               "max", "floor s/h", "ratio", "calls/s", "calls/s/job");
        for (int n : scale) {
            // Made at full size before pointers to its elements are taken; growing it later would
            // leave those in ptrs dangling.
            std::vector<JOB> jobs(static_cast<size_t>(n));
            std::vector<JOB*> ptrs;
            for (JOB& j : jobs) {
                j.wrapper = w;
                j.kind = "scale";
                start_job(su, j, ++index, window + 600, "");
                ptrs.push_back(&j);
            }
            if (!wait_ready(ptrs, 300) || (su.checkpoints && !wait_first_checkpoint(ptrs, 900))) {
                fprintf(stderr, "corvane_steady_bench: %d jobs did not reach steady state\n", n);
                for (JOB& j : jobs)
                    kill_job(su, j);
                return 1;
            }
            std::string fdir = su.root + "/floor-" + std::to_string(n);
            mkdir(fdir.c_str(), 0755);
            std::vector<std::string> fargv = {
                floor_program,
                "--vm",
                jobs[0].machine,
                "--log",
                jobs[0].slot + "/" + jobs[0].machine + "/Logs/VBox.log",
                "--dir",
                fdir};
            if (su.checkpoints)
                fargv.push_back("--checkpoint-every"), fargv.push_back("60");
            if (su.appending_floor)
                fargv.push_back("--append-copy");
            pid_t floor = start(fargv, su.env(), fdir + "/stderr.txt");
            // Gives the floor time to get past its own start-up before its first sample.
            sleep_for(10);
            std::vector<SAMPLE> a;
            a.reserve(jobs.size());
            for (JOB& j : jobs)
                a.push_back(sample(j.app));
            SAMPLE fa = sample(floor);
            double t0 = now();
            sleep_for(window);
            double t1 = now();
            SAMPLE fb = sample(floor);
            kill(floor, SIGKILL);
            waitpid(floor, nullptr, 0);
            // Ticks are taken as hundredths of a second. 50 ticks in 300 s are 0.5 s of CPU, which
            // is 6 s per hour. The divisor is the measured length of the window, not the one asked
            // for.
            double floor_per_hour = (fb.ticks - fa.ticks) / 100.0 * 3600 / (t1 - t0);
            std::vector<double> per_hour;
            for (size_t k = 0; k < jobs.size(); k++) {
                SAMPLE b = sample(jobs[k].app);
                per_hour.push_back((b.ticks - a[k].ticks) / 100.0 * 3600 / (t1 - t0));
            }
            size_t ncalls = 0;
            // The log still holds the calls of earlier steps, so the time bounds pick out this
            // one. The start is included and the end is not, and calls whose parent is the floor
            // are left out.
            for (const CALL& c : read_calls(su.calls))
                ncalls += c.t >= t0 && c.t < t1 && c.caller != floor;  // the jobs' calls
            double mean = 0;
            for (double v : per_hour)
                mean += v / per_hour.size();
            printf("  %5d  %14.2f  %8.2f  %8.2f  %10.2f  %8.3f  %8.2f  %11.2f\n", n, mean,
                   *std::min_element(per_hour.begin(), per_hour.end()),
                   *std::max_element(per_hour.begin(), per_hour.end()), floor_per_hour,
                   floor_per_hour > 0 ? mean / floor_per_hour : 0, ncalls / (t1 - t0),
                   ncalls / (t1 - t0) / n);
            fflush(stdout);
            // The jobs of this step are gone before the next starts, so each line of the table
            // describes just its own number of jobs.
            for (JOB& j : jobs)
                kill_job(su, j);
        }
        if (keep.empty())
            run_quiet({"rm", "-rf", su.root}, {});
        return 0;
    }

    std::vector<JOB> steady(wrappers.size());
    std::vector<JOB*> ptrs;
    // The expected length of the measuring part. The latency scripts are fitted into it, and the
    // clients get 900 s more before their timeout.
    double run_time = 60 + (su.checkpoints ? 120 : 0) + window * windows;
    for (size_t k = 0; k < wrappers.size(); k++) {
        steady[k].wrapper = wrappers[k];
        steady[k].label = label_of(wrappers[k], labels[k]);
        steady[k].kind = "steady";
        start_job(su, steady[k], ++index, run_time + 900, "");
        ptrs.push_back(&steady[k]);
    }
    std::vector<JOB> lat;
    if (latency) {
        for (size_t k = 0; k < wrappers.size(); k++) {
            // A job can end only once, so timing both quit and abort takes two jobs per wrapper.
            for (bool abort : {false, true}) {
                JOB j;
                j.wrapper = wrappers[k];
                j.label = steady[k].label;
                j.kind = abort ? "latency-abort" : "latency-quit";
                lat.push_back(j);
            }
        }
        for (size_t k = 0; k < lat.size(); k++) {
            // Each job's script starts 0.37 s after the previous one's, so the jobs do not post
            // their requests at the same moment. The regular steps stop 30 s before the expected
            // end.
            start_job(su, lat[k], ++index, run_time + 900,
                      latency_script(20 + 0.37 * k, run_time - 30, lat[k].kind == "latency-abort"));
        }
    }
    if (!wait_ready(ptrs, 300)) {
        fprintf(stderr, "corvane_steady_bench: the jobs did not reach steady state (see %s)\n",
                su.root.c_str());
        for (JOB& j : steady)
            kill_job(su, j);
        for (JOB& j : lat)
            kill_job(su, j);
        return 1;
    }
    // Pointers are taken only now that lat has its final size, since push_back may move the
    // elements.
    std::vector<JOB*> lat_ptrs;
    lat_ptrs.reserve(lat.size());
    for (JOB& j : lat)
        lat_ptrs.push_back(&j);
    // Only a warning: the steady figures do not depend on the latency jobs, and job_ready is tried
    // on them once more before their logs are evaluated.
    if (!wait_ready(lat_ptrs, 120))
        fprintf(stderr, "corvane_steady_bench: a latency job did not start\n");
    if (su.checkpoints && !wait_first_checkpoint(ptrs, 900)) {
        fprintf(stderr, "corvane_steady_bench: no first checkpoint\n");
        return 1;
    }
    // Two floors, linked as the two kinds of corvane build: each wrapper is measured against the
    // one linked as it is.
    struct FLOOR {
        std::string name, program;
        // 0 means this floor was not started, and the loops further down skip it.
        pid_t pid = 0;
        // Start and end of the current window, overwritten by the next one.
        SAMPLE a, b;
    };
    std::vector<FLOOR> floors(2);
    floors[0].name = "floor";
    floors[0].program = su.floor;
    floors[1].name = "floor (static)";
    floors[1].program = su.floor + "_static";
    for (FLOOR& f : floors) {
        if (!exists(f.program))
            continue;
        std::string dir = su.root + "/" + (f.name == "floor" ? "floor" : "floor-static");
        mkdir(dir.c_str(), 0755);
        std::vector<std::string> fargv = {
            f.program,
            "--vm",
            steady[0].machine,
            "--log",
            steady[0].slot + "/" + steady[0].machine + "/Logs/VBox.log",
            "--dir",
            dir};
        if (su.checkpoints)
            fargv.push_back("--checkpoint-every"), fargv.push_back("60");
        if (su.appending_floor)
            fargv.push_back("--append-copy");
        f.pid = start(fargv, su.env(), dir + "/stderr.txt");
    }
    auto floor_for = [&](const JOB& j) -> FLOOR& {
        bool st = j.label.find("(static)") != std::string::npos;
        // Without a running static floor, a static wrapper is compared with the ordinary one; the
        // line printed under its ratio names the floor used.
        return st && floors[1].pid ? floors[1] : floors[0];
    };
    sleep_for(15);

    for (int w = 0; w < windows; w++) {
        // Floors first, then jobs, at both ends of the window. As the order is the same, the time
        // between a process's two samples stays close to the window for each of them.
        for (FLOOR& f : floors) {
            if (f.pid)
                f.a = sample(f.pid);
        }
        std::vector<SAMPLE> a;
        a.reserve(steady.size());
        for (JOB& j : steady)
            a.push_back(sample(j.app));
        double t0 = now();
        sleep_for(window);
        double t1 = now();
        std::vector<SAMPLE> b;
        b.reserve(steady.size());
        for (JOB& j : steady)
            b.push_back(sample(j.app));
        for (FLOOR& f : floors) {
            if (f.pid)
                f.b = sample(f.pid);
        }
        // Read after the closing samples, so the work of parsing a growing log stays outside the
        // measured window.
        std::vector<CALL> calls = read_calls(su.calls);
        printf("window %d (%.0f s):\n", w + 1, t1 - t0);
        for (FLOOR& f : floors) {
            if (!f.pid)
                continue;
            long long df = f.b.ticks - f.a.ticks;
            printf("  %-32s %7.2f s  %6.2f s/h\n", f.name.c_str(), df / 100.0,
                   df / 100.0 * 3600 / (t1 - t0));
        }
        for (size_t k = 0; k < steady.size(); k++) {
            FLOOR& f = floor_for(steady[k]);
            long long dt = b[k].ticks - a[k].ticks;
            print_ratio_line(steady[k].label.c_str(), dt / 100.0, t1 - t0, dt,
                             f.b.ticks - f.a.ticks, static_cast<double>(b[k].ns - a[k].ns),
                             static_cast<double>(f.b.ns - f.a.ns));
            // `mine` holds the calls this wrapper made itself; `all` also takes in the other
            // wrappers, the latency jobs and the floors, and so shows how busy the host was.
            size_t mine = 0, all = 0;
            for (const CALL& c : calls) {
                if (c.t < t0 || c.t >= t1)
                    continue;
                ++all;
                mine += c.caller == steady[k].app;
            }
            printf("  %-32s (to the %s) VBoxManage calls/s: %.3f of the job, %.3f on the host\n",
                   "", f.name.c_str(), mine / (t1 - t0), all / (t1 - t0));
        }
        fflush(stdout);
    }
    printf("peak RSS (VmHWM):\n");
    for (FLOOR& f : floors) {
        if (f.pid)
            printf("  %-32s %6.2f MB\n", f.name.c_str(), vm_hwm_kb(f.pid) / 1024.0);
    }
    for (JOB& j : steady)
        printf("  %-32s %6.2f MB\n", j.label.c_str(), vm_hwm_kb(j.app) / 1024.0);
    printf("start-up (client start to first status message):\n");
    // Both times were built from the same client wall time, so it cancels out and what remains is
    // the span between the start event and the first status event.
    for (JOB& j : steady)
        printf("  %-32s %6.2f s\n", j.label.c_str(), j.first_status - j.started);
    fflush(stdout);
    for (FLOOR& f : floors) {
        if (f.pid) {
            kill(f.pid, SIGKILL);
            waitpid(f.pid, nullptr, 0);
        }
    }
    for (JOB& j : steady)
        kill_job(su, j);

    if (latency) {
        // The latency jobs end by themselves with their quit or abort.
        double until = now() + 300;
        // The deadline is shared: all latency jobs together get 300 s, and once it has passed the
        // remaining ones are not waited for.
        for (JOB& j : lat) {
            while (now() < until) {
                int st;
                if (waitpid(j.client, &st, WNOHANG) == j.client) {
                    // Already reaped, so kill_job must not signal it; it will still power off and
                    // unregister the machine.
                    j.client = 0;
                    break;
                }
                sleep_for(0.5);
            }
            // Fills in app for a job that was late to start. job_latency matches calls by that
            // pid, so without it none would be found.
            job_ready(j);
        }
        std::vector<CALL> calls = read_calls(su.calls);
        printf("client-to-action latency (client post to the VBoxManage call):\n");
        for (size_t k = 0; k < wrappers.size(); k++) {
            LATENCY l;
            for (JOB& j : lat) {
                if (j.wrapper == wrappers[k])
                    job_latency(j, calls, l);
            }
            double worst = 0;
            printf("  %s\n", steady[k].label.c_str());
            // A kind gets its entry with its first latency, so each list here has at least one
            // value and max_element can be dereferenced. Kinds with no matched call do not appear.
            for (auto& kv : l.by_kind) {
                double mx = *std::max_element(kv.second.begin(), kv.second.end());
                worst = std::max(worst, mx);
                printf("    %-16s n=%3zu  median %.3f s  max %.3f s\n", kv.first.c_str(),
                       kv.second.size(), percentile(kv.second, 0.5), mx);
            }
            printf("    worst %.3f s\n", worst);
        }
        for (JOB& j : lat)
            kill_job(su, j);
    }
    if (keep.empty())
        run_quiet({"rm", "-rf", su.root}, {});
    return 0;
}

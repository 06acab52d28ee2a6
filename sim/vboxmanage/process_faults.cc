// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Faults of the VBoxManage process itself, as seen on real hosts: a call that hangs (VirtualBox's
// service deadlocked), one that dies of a signal, one that leaves a background child holding its
// output pipe. Scenario directives:
//   hang COUNT SECONDS|forever PATTERN...
//   signal COUNT SIGNAL PATTERN...
//   linger COUNT SECONDS PATTERN...
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "sim/vboxmanage/commands.h"
#include "sim/vboxmanage/util.h"

namespace vboxsim {

namespace {

bool signal_from_text(const std::string& text, int& sig) {
    static const struct {
        const char* name;
        int sig;
    } names[] = {{"KILL", SIGKILL}, {"SEGV", SIGSEGV}, {"ABRT", SIGABRT}, {"TERM", SIGTERM},
                 {"BUS", SIGBUS},   {"INT", SIGINT},   {"HUP", SIGHUP},   {"QUIT", SIGQUIT}};
    std::string name = starts_with(text, "SIG") ? text.substr(3) : text;
    for (const auto& n : names) {
        if (name == n.name) {
            sig = n.sig;
            return true;
        }
    }
    long long number = 0;
    if (parse_int(text, number) && number > 0 && number < 65) {
        sig = static_cast<int>(number);
        return true;
    }
    return false;
}

bool state_directory_exists(const Ctx& ctx) {
    return path_exists(ctx.dir.home() + "/vboxsim");
}

// Waits `seconds` (-1: without end) in short steps; false as soon as the state directory is gone,
// so that a test's clean-up ends every hung call and lingering child.
bool wait_while_state_exists(const Ctx& ctx, double seconds) {
    const double step = 0.1;
    for (double waited = 0; seconds < 0 || waited < seconds; waited += step) {
        if (!state_directory_exists(ctx))
            return false;
        sleep_seconds(seconds < 0 || seconds - waited > step ? step : seconds - waited);
    }
    return true;
}

[[noreturn]] void die_of(Ctx& ctx, int sig) {
    ctx.release();
    fflush(nullptr);
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigaction(sig, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);  // a signal whose default is to go on (none of the names above)
}

// A child that keeps standard output and error open and nothing else, for `seconds`.
void leave_lingering_child(const Ctx& ctx, double seconds) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0)
        return;
    for (int fd = 3; fd < 1024; ++fd)
        close(fd);  // above all the state lock
    wait_while_state_exists(ctx, seconds);
    _exit(0);
}

}  // namespace

bool parse_process_fault(const std::vector<std::string>& w, const std::string& line, int line_no,
                         Scenario& sc, std::string& why) {
    const std::string& d = w[0];
    if (d != "hang" && d != "signal" && d != "linger")
        return false;
    if (w.size() < 4) {
        why = "malformed '" + d + "' directive";
        return true;
    }
    ProcessFault f;
    f.line = line_no;
    f.key = line;
    if (w[1] != "always" && (!parse_int(w[1], f.count) || f.count < 0)) {
        why = "bad count '" + w[1] + "'";
        return true;
    }
    if (d == "signal") {
        f.kind = ProcessFault::SIGNAL;
        if (!signal_from_text(w[2], f.signal)) {
            why = "bad signal '" + w[2] + "'";
            return true;
        }
    } else {
        f.kind = d == "hang" ? ProcessFault::HANG : ProcessFault::LINGER;
        if (f.kind == ProcessFault::HANG && w[2] == "forever") {
            f.seconds = -1;
        } else if (!parse_double(w[2], f.seconds) || f.seconds < 0) {
            why = "bad time '" + w[2] + "'";
            return true;
        }
    }
    f.pattern.assign(w.begin() + 3, w.end());
    sc.process_faults.push_back(f);
    return true;
}

bool apply_process_faults(Ctx& ctx) {
    for (const ProcessFault& f : ctx.sc.process_faults) {
        if (!pattern_matches(f.pattern, ctx.args))
            continue;
        long long& used = ctx.reg.fault_counts[ctx.sc.path + ":" + f.key];
        if (f.count >= 0 && used >= f.count)
            continue;
        ++used;
        ctx.dirty = true;
        switch (f.kind) {
            case ProcessFault::SIGNAL:
                die_of(ctx, f.signal);
            case ProcessFault::HANG:
                // Without the state lock, so that other calls go on meanwhile.
                ctx.release();
                if (!wait_while_state_exists(ctx, f.seconds) || !ctx.relock())
                    return false;
                break;
            case ProcessFault::LINGER:
                leave_lingering_child(ctx, f.seconds);
                break;
        }
    }
    return true;
}

}  // namespace vboxsim

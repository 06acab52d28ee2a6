// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Entry of the simulated VBoxManage: global options, call log, scenario faults, dispatch.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "sim/vboxmanage/commands.h"
#include "sim/vboxmanage/util.h"
#include "sim/vboxmanage/vbox_names.h"

namespace vboxsim {

// Saving has to come before the unlock: otherwise another call could load the registry without
// this call's changes and later overwrite them. Clearing dirty means a second release of the same
// context writes only what changed since the first. Once released, reg may be out of date until
// relock() loads it again.
void Ctx::release() {
    if (dirty) {
        dir.save(reg);
        dirty = false;
    }
    dir.unlock();
}

namespace {

// Returns kFailure so that the main function can return it directly; relock() drops that value and
// answers false instead.
int home_unusable(const std::string& home) {
    err("VBoxManage: error: Failed to create the VirtualBox object!\n"
        "VBoxManage: error: Code NS_ERROR_FAILURE (0x80004005) - the user home directory '" +
        home + "' cannot be used\n");
    return kFailure;
}

}  // namespace

// The state directory is created by the first lock of a call only: one that vanished during the
// call (its owner removed it) is not brought back by the rest of the call.
bool Ctx::relock() {
    if (!dir.lock(false)) {
        home_unusable(dir.home());
        return false;
    }
    // A true result from load() gets the registry written back even if the command itself changes
    // nothing. A false one leaves dirty as it was.
    if (dir.load(reg))
        dirty = true;
    return true;
}

// Writes by size, so zero bytes inside the text pass through, and flushes at once, so what was
// printed before a delay or a kill has already left this process.
void out(const std::string& text) {
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

void err(const std::string& text) {
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
}

// Returns kFailure after printing, so a command can refuse with a single return statement.
int fail(uint32_t code, const std::string& message, const char* component, const char* interface,
         const std::string& context, const char* file) {
    err(error_text(code, message, component, interface, context, file));
    return kFailure;
}

// The error goes to stderr and the usage line to stdout. The result is kSyntax, which keeps an
// unreadable command line apart from a command that was understood and refused with kFailure. For
// "modifyvm x --bogus 1" the usage line reads "Usage: VBoxManage modifyvm ... (see the manual)".
int syntax_error(Ctx& ctx, const std::string& message) {
    std::string text = "VBoxManage: error: " + message + "\n";
    if (!ctx.sc.real_syntax_errors) {
        text +=
            "VBoxManage: error: Details: code NS_ERROR_INVALID_ARG (0x80070057), component "
            "VBoxManage, interface ICommandLine, callee nsISupports\n";
    }
    err(text);
    out(format("\nUsage: VBoxManage %s ... (see the manual)\n",
               ctx.args.empty() ? "<command>" : ctx.args[0].c_str()));
    return kSyntax;
}

int machine_not_found(const std::string& name) {
    return fail(VBOX_E_OBJECT_NOT_FOUND, "Could not find a registered machine named '" + name + "'",
                "VirtualBoxWrap", "IVirtualBox",
                "FindMachine(Bstr(VMNameOrUuid).raw(), machine.asOutParam())",
                "VBoxManageInfo.cpp");
}

int session_locked(const Machine& m, const char* file) {
    return fail(VBOX_E_INVALID_OBJECT_STATE,
                "The machine '" + m.name + "' is already locked for a session (or being unlocked)",
                "MachineWrap", "IMachine", "LockMachine(a->session, LockType_Write)", file);
}

// A session in state "failed" counts as no session, so to callers a machine whose start failed
// looks unlocked.
bool has_session(Ctx& ctx, const Machine& m) {
    Session* s = ctx.reg.session(m.uuid);
    return s && s->state != "failed";
}

void print_progress() {
    out("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n");
}

// Reads ctx.args from start on into p and stops at the first error, which it has printed by then;
// p keeps what was read before it. "--memory 256" and "--memory=256" both give the pair
// ("--memory", "256"). A repeated option is added again, not replaced, so the order of p.opts is
// the order on the command line.
int parse_options(Ctx& ctx, size_t start, const std::vector<OptDef>& defs, size_t max_positional,
                  Parsed& p) {
    const std::vector<std::string>& a = ctx.args;
    for (size_t i = start; i < a.size(); ++i) {
        const std::string& arg = a[i];
        // An empty argument and a lone "-" are positional, as both are shorter than two
        // characters.
        if (arg.size() < 2 || arg[0] != '-') {
            if (p.positional.size() >= max_positional) {
                return syntax_error(ctx, "Invalid parameter '" + arg + "'");
            }
            p.positional.push_back(arg);
            continue;
        }
        std::string name = arg;
        std::string value;
        bool inline_value = false;
        size_t eq = arg.find('=');
        // Only the first "=" of a double-dash option splits it, so "--a=b=c" has the value "b=c".
        // A single-dash argument is compared with the option names as a whole.
        if (starts_with(arg, "--") && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inline_value = true;
        }
        const OptDef* def = nullptr;
        for (const OptDef& d : defs) {
            if (name == d.name)
                def = &d;
        }
        if (!def)
            return syntax_error(ctx, "Unknown option: " + arg);
        if (def->kind == Arg::Flag) {
            if (inline_value)
                return syntax_error(ctx, "Unknown option: " + arg);
            p.opts.emplace_back(name, "");
            continue;
        }
        if (!inline_value) {
            if (i + 1 >= a.size()) {
                return syntax_error(ctx, name + ": RTGetOpt: Command line option needs argument.");
            }
            // The next argument is the value whatever it looks like. In "--memory -256" the "-256"
            // is therefore refused as a badly formed number and not as an unknown option.
            value = a[++i];
        }
        unsigned long long u = 0;
        long long s = 0;
        // The number is only checked here. The text is stored as typed, so "0400" stays "0400" and
        // the command has to convert it again.
        if (def->kind == Arg::U32 && !read_option_number(value, u)) {
            return syntax_error(ctx, "Invalid argument format: " + value);
        }
        if (def->kind == Arg::I32 &&
            (!parse_int(value, s) || s < -2147483648LL || s > 2147483647LL)) {
            return syntax_error(ctx, "Invalid argument format: " + value);
        }
        // "off" in any case stands alone; other values need a second argument, joined to the first
        // by one space. The values "a" and "b" become "a b".
        if (def->kind == Arg::TextOrPair && !iequals(value, "off")) {
            if (i + 1 >= a.size()) {
                return syntax_error(ctx, name + ": RTGetOpt: Command line option needs argument.");
            }
            value += " " + a[++i];
        }
        p.opts.emplace_back(name, value);
    }
    return kOk;
}

namespace {

std::string call_log_path(const std::string& home) {
    const char* p = getenv("VBOXSIM_CALL_LOG");
    return p && *p ? std::string(p) : home + "/calls.log";
}

// Arguments are joined by plain spaces without quoting, so this log can't tell one argument with a
// space from two. The call log keeps them apart as a JSON array.
void service_log(const std::string& home, const std::vector<std::string>& args, int status) {
    std::string path = home + "/VBoxSVC.log";
    std::string text;
    if (!path_exists(path)) {
        text += "VirtualBox (XP)COM Server (simulated) release log\n";
        text += log_stamp(0) + " Log opened " + iso_time(wall_now()) + "Z\n";
    }
    double now = wall_now();
    // Takes the whole days off to leave the seconds of the current day: 262925.5 holds 3 days
    // (259200), which leaves 3725.5, or 01:02:05.5.
    double day = now - 86400.0 * static_cast<double>(static_cast<long long>(now / 86400.0));
    std::string line = log_stamp(day) + format(" VBoxManage[%d]:", static_cast<int>(getpid()));
    for (const std::string& a : args)
        line += " " + a;
    text += line + format(" -> exit %d\n", status);
    append_file(path, text);
}

// A scenario failure for this call: prints it, counts it; true when the call must fail.
bool scenario_fault(Ctx& ctx, const std::vector<std::string>& cmd_args) {
    // The first matching rule with uses left decides, and later rules are not counted for this
    // call. A negative count never runs out. With a count of 2, the first two matching calls fail
    // and the third goes on to the next rule.
    for (const FailRule& r : ctx.sc.fails) {
        if (!pattern_matches(r.pattern, cmd_args))
            continue;
        // The scenario's path is part of the key, so rules of different scenario files count
        // separately. The counts live in the registry, which carries them from one call to the
        // next.
        std::string key = ctx.sc.path + ":" + r.key;
        long long& used = ctx.reg.fault_counts[key];
        if (r.count >= 0 && used >= r.count)
            continue;
        ++used;
        // The count must be saved although the command is not carried out, or the rule would never
        // use itself up.
        ctx.dirty = true;
        if (r.rpc) {
            err("VBoxManage: error: The RPC server is unavailable.\n"
                "VBoxManage: error: Details: code RPC_S_SERVER_UNAVAILABLE (0x800706ba), "
                "component SessionMachine, interface IMachine, callee nsISupports\n");
        } else if (r.code == CO_E_SERVER_EXEC_FAILURE_CODE) {
            err("VBoxManage: error: Failed to create the VirtualBox object!\n"
                "VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server "
                "execution failed (extended info not available)\n"
                "VBoxManage: error: Most likely, the VirtualBox COM server is not running or "
                "failed to start.\n");
        } else {
            err(error_text(r.code,
                           format("Simulated failure of '%s' (scenario line %d)",
                                  cmd_args.empty() ? "" : cmd_args[0].c_str(), r.line),
                           "SessionMachine", "IMachine", "", ""));
        }
        return true;
    }
    return false;
}

// The kill-caller rule that this call is the Nth match of, or null. Counts every match.
const KillRule* scenario_kill(Ctx& ctx, const std::vector<std::string>& cmd_args) {
    // The loop goes on after a rule is due because the others have to count this call too. With
    // nth 2, the first match gives null, the second the rule, the third null again. The pointer
    // leads into ctx.sc.kills, so that list must not change while it is in use.
    const KillRule* due = nullptr;
    for (const KillRule& r : ctx.sc.kills) {
        if (!pattern_matches(r.pattern, cmd_args))
            continue;
        long long& seen = ctx.reg.fault_counts[ctx.sc.path + ":" + r.key];
        ++seen;
        ctx.dirty = true;
        if (seen == r.nth && due == nullptr)
            due = &r;
    }
    return due;
}

// SIGKILL for the process that ran this VBoxManage (never init).
void kill_caller() {
    // A parent of 0 can mean one outside this process's pid namespace, and kill() with 0 would
    // signal our own process group.
    pid_t parent = getppid();
    if (parent > 1)
        kill(parent, SIGKILL);
}

int dispatch(Ctx& ctx) {
    if (ctx.args.empty()) {
        out("Usage: VBoxManage [-q|--nologo] <command> [<command-options>]\n");
        return kSyntax;
    }
    const std::string& c = ctx.args[0];
    struct Entry {
        const char* name;
        int (*fn)(Ctx&);
    };
    static const Entry kCommands[] = {
        {"--version", cmd_version},
        {"-v", cmd_version},
        {"-V", cmd_version},
        {"list", cmd_list},
        {"showvminfo", cmd_showvminfo},
        {"createvm", cmd_createvm},
        {"registervm", cmd_registervm},
        {"unregistervm", cmd_unregistervm},
        {"modifyvm", cmd_modifyvm},
        {"storagectl", cmd_storagectl},
        {"storageattach", cmd_storageattach},
        {"showhdinfo", cmd_showmediuminfo},
        {"showmediuminfo", cmd_showmediuminfo},
        {"closemedium", cmd_closemedium},
        {"startvm", cmd_startvm},
        {"controlvm", cmd_controlvm},
        {"snapshot", cmd_snapshot},
        {"debugvm", cmd_debugvm},
        {"bandwidthctl", cmd_bandwidthctl},
        {"sharedfolder", cmd_sharedfolder},
    };
    for (const Entry& e : kCommands) {
        if (c == e.name)
            return e.fn(ctx);
    }
    err("VBoxManage: error: Invalid command '" + c + "'\n");
    return kSyntax;
}

}  // namespace

// The lock is held from here to the last release, except during scenario delays, so calls sharing
// a home directory take turns between load and save.
int vboxmanage_main(int argc, char** argv) {
    double started = wall_now();
    std::vector<std::string> all(argv + 1, argv + argc);
    Ctx ctx(vbox_user_home());
    ctx.sc = load_scenario_from_env();
    bool quiet = false;
    size_t first = 0;
    // Only leading options are taken off. "-q list vms" leaves ctx.args starting at "list", while
    // all keeps the "-q" for the logs.
    while (first < all.size() && (all[first] == "-q" || all[first] == "--nologo")) {
        quiet = true;
        ++first;
    }
    ctx.args.assign(all.begin() + static_cast<long>(first), all.end());

    if (!ctx.dir.lock())
        return home_unusable(ctx.dir.home());
    // Logged before scenario rules are looked at, so refused, delayed and killed calls appear too,
    // in the order in which they got the lock.
    append_file(call_log_path(ctx.dir.home()), json_string_array(all) + "\n");
    // The time was taken before waiting for the lock, so it shows when the call began and not when
    // its turn came.
    if (const char* times = getenv("VBOXSIM_CALL_TIMES"); times && *times)
        append_file(times, format("%.6f\t%d\t", started, static_cast<int>(getppid())) +
                               json_string_array(all) + "\n");
    if (ctx.dir.load(ctx.reg))
        ctx.dirty = true;

    int status = kOk;
    const KillRule* kill_rule = nullptr;
    if (!ctx.sc.error.empty()) {
        err("VBoxManage: error: " + ctx.sc.error + "\n");
        status = kFailure;
    } else {
        if (ctx.sc.driver_missing)
            err(driver_warning_text());
        // A version query prints no logo, so its output is the version alone even without -q.
        bool is_version = !ctx.args.empty() && (ctx.args[0] == "--version" || ctx.args[0] == "-v" ||
                                                ctx.args[0] == "-V");
        if (!quiet && !is_version)
            out(logo_text(ctx.sc));
        if (!apply_process_faults(ctx))
            return kFailure;
        // Counted before the failure rules, so a call that one of those makes fail still advances
        // the kill rules. A due rule with after set then kills the caller even though the command
        // failed.
        kill_rule = scenario_kill(ctx, ctx.args);
        if (kill_rule != nullptr && !kill_rule->after) {
            // Killed before the command is carried out: it has no effect.
            ctx.release();
            // The release above has saved the kill count; without that the same rule would be due
            // again on the next call. The kill comes last so that state and log are complete when
            // the caller dies.
            service_log(ctx.dir.home(), all, kFailure);
            kill_caller();
            return kFailure;
        }
        if (scenario_fault(ctx, ctx.args)) {
            status = kFailure;
        } else {
            // Delays of all matching rules add up. The lock is given up while sleeping so that
            // other calls can run, and relock() then reloads the registry because they may have
            // changed it.
            for (const DelayRule& d : ctx.sc.delays) {
                if (!pattern_matches(d.pattern, ctx.args))
                    continue;
                ctx.release();
                sleep_seconds(d.seconds);
                if (!ctx.relock())
                    return kFailure;
            }
            status = dispatch(ctx);
        }
    }
    // If the directory has gone, nothing is saved or logged, but the command's own status is still
    // returned and a due kill still happens.
    if (!ctx.dir.lock(false)) {
        if (kill_rule != nullptr)
            kill_caller();
        return status;
    }
    ctx.release();
    service_log(ctx.dir.home(), all, status);
    if (kill_rule != nullptr)
        kill_caller();  // after the command: its effect is kept
    return status;
}

}  // namespace vboxsim

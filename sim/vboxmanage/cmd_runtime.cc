// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// startvm, controlvm, snapshot, debugvm, bandwidthctl, sharedfolder: the running machine.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "sim/vboxmanage/commands.h"
#include "sim/vboxmanage/util.h"

namespace vboxsim {

namespace {

// Starts VBoxHeadless detached (double fork, new session, standard streams on /dev/null).
// Returns 0, or the errno of the failed fork or exec.
int spawn_vm_process(const Machine& m) {
    // The program to start is looked up by the fixed name VBoxHeadless in the directory that
    // executable_dir() returns.
    std::string exe = executable_dir() + "/VBoxHeadless";
    // The path is also the first argument, as argv[0] has to be filled by the caller of execv. The
    // machine is selected by UUID; its name is passed along merely as the --comment value.
    std::vector<std::string> args = {exe,    "--comment", m.name,  "--startvm",
                                     m.uuid, "--vrde",    "config"};
    int pipefd[2];
    // This pipe reports the result of the exec. Because of O_CLOEXEC a successful execv closes the
    // write end and the parent reads end of file, while a failed execv leaves it open for the
    // child to send its errno.
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return errno;
    pid_t child = fork();
    if (child < 0) {
        // errno is saved first because the close calls may overwrite it.
        int e = errno;
        close(pipefd[0]);
        close(pipefd[1]);
        return e;
    }
    if (child == 0) {
        // The first child leads the new session and then forks again, so the grandchild is not a
        // session leader and cannot pick up a controlling terminal. The first child exits at once,
        // which lets the parent reap it quickly. Exit status 1 reports that the second fork
        // failed.
        setsid();
        pid_t grandchild = fork();
        if (grandchild != 0)
            _exit(grandchild < 0 ? 1 : 0);
        // If the caller already had standard streams closed, open may return 0, 1 or 2. In that
        // case the descriptor is itself one of the streams and must stay open, hence the test for
        // greater than 2 before closing.
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (null > 2)
                close(null);
        }
        // Descriptors inherited from the caller are closed so that the long-lived process does not
        // hold them. The limit is used as the bound when it lies between 1 and 65535; otherwise
        // the loop stops at 1024, so a limit of 1048576 does not cost a million close calls. The
        // pipe's write end is spared because a failed exec still needs it.
        long max_fd = sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < (max_fd > 0 && max_fd < 65536 ? max_fd : 1024); ++fd) {
            if (fd != pipefd[1])
                close(fd);
        }
        // execv takes a null-terminated array of mutable char pointers. These point into the
        // strings of args, which must therefore not be changed or destroyed before the call.
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        // execv returns only when it fails, so everything after it is the error path.
        execv(exe.c_str(), argv.data());
        int e = errno;
        // The errno travels as the raw bytes of an int, and the parent reads the same size. The
        // process then leaves through _exit, which skips the exit handlers and stream buffers
        // inherited from the parent.
        ssize_t ignored = write(pipefd[1], &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    // The parent has to drop its own write end before reading. While it stayed open, the read
    // below would never see end of file after a successful exec.
    close(pipefd[1]);
    int status = 0;
    // This waits for the short-lived first child, not for the VM process, and repeats when a
    // signal interrupts it. The status shows whether the second fork worked.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int exec_errno = 0;
    ssize_t n;
    // Blocks until the grandchild has either replaced itself through exec or sent its errno. If
    // the second fork failed, no writer is left and the read returns 0 at once.
    while ((n = read(pipefd[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    close(pipefd[0]);
    // A complete int means that exec failed. A value of 0 is turned into ENOEXEC so that a failure
    // cannot be mistaken for the success result.
    if (n == static_cast<ssize_t>(sizeof exec_errno))
        return exec_errno ? exec_errno : ENOEXEC;
    // Nothing came through the pipe, but the first child did not exit with 0, so there may be no
    // VM process. The errno of the second fork is not passed on; ECHILD stands in for it.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return ECHILD;
    return 0;
}

// The shared lock on a machine without a VM process succeeds in VirtualBox; what is missing is
// the console, which VBoxManage reports itself: no result code, exit status 1.
int not_running(const Machine& m) {
    err("VBoxManage: error: Machine '" + m.name + "' is not currently running\n");
    return kFailure;
}

// Builds the error for a command that the current session state does not allow. States are stored
// in lower case and shown with a capital, so "paused" becomes "Paused"; an empty state is left
// alone. The cast to unsigned char is needed because toupper is undefined for negative char
// values. The text in must is inserted as given.
int invalid_state(const std::string& state, const char* must, const char* file) {
    std::string shown = state;
    if (!shown.empty())
        shown[0] = static_cast<char>(toupper(static_cast<unsigned char>(shown[0])));
    return fail(VBOX_E_INVALID_VM_STATE,
                "Invalid machine state: " + shown + " (must be " + must + ")", "ConsoleWrap",
                "IConsole", "", file);
}

}  // namespace

// Starts a machine in three steps: it records a session in state "starting", launches the process
// with the registry lock released, then polls the registry until that state changes. This function
// never sets a later state itself, so the outcome depends on what another process writes to the
// session.
int cmd_startvm(Ctx& ctx) {
    if (ctx.args.size() < 2)
        return syntax_error(ctx, "Not enough parameters");
    Parsed p;
    int rc = parse_options(
        ctx, 2,
        {{"--type", Arg::Text}, {"-type", Arg::Text}, {"--putenv", Arg::Text}, {"-E", Arg::Text}},
        0, p);
    if (rc != kOk)
        return rc;
    std::string type = "gui";
    // A repeated option overrides the earlier one, but each type is checked as it is met, so an
    // invalid value fails even when a valid one follows.
    for (const auto& o : p.opts) {
        if (o.first == "--type" || o.first == "-type") {
            if (o.second != "gui" && o.second != "headless" && o.second != "sdl" &&
                o.second != "separate") {
                return fail(E_INVALIDARG_CODE, "Invalid session type '" + o.second + "'",
                            "VBoxManage", "ICommandLine", "", "VBoxManageMisc.cpp");
            }
            type = o.second;
        }
    }
    Machine* m = ctx.reg.machine(ctx.args[1]);
    if (!m)
        return machine_not_found(ctx.args[1]);
    // This check has to come before remove_session below, which would otherwise discard the
    // session of a machine in use.
    if (has_session(ctx, *m)) {
        return fail(VBOX_E_INVALID_OBJECT_STATE,
                    "The machine '" + m->name +
                        "' is already locked by a session (or being locked or unlocked)",
                    "MachineWrap", "IMachine",
                    "LaunchVMProcess(a->session, sessionType.raw(), "
                    "ComSafeArrayAsInParam(aBstrEnv), progress.asOutParam())",
                    "VBoxManageMisc.cpp");
    }
    // Name and UUID are copied because they are needed after the lock has been given up and taken
    // again. From then on the session is looked up by UUID instead of through a kept pointer.
    std::string name = m->name;
    std::string uuid = m->uuid;
    // Clears an entry that has_session did not count as a live session, for example so that a UUID
    // does not end up with two entries once the new one is added.
    ctx.reg.remove_session(uuid);
    Session s;
    s.machine = uuid;
    // While this state stands, controlvm and debugvm treat the machine as not running, and
    // snapshot take and delete refuse it.
    s.state = "starting";
    s.type = type;
    s.started = wall_now();
    ctx.reg.sessions.push_back(s);
    ctx.dirty = true;
    // The lock must be free before the launch and during the wait, so that another process can
    // update the session. Holding it would leave the loop below looking at "starting" until its
    // deadline.
    ctx.release();

    out("Waiting for VM \"" + name + "\" to power on...\n");
    int e = spawn_vm_process(*m);
    if (!ctx.relock())
        return kFailure;
    // The launch itself failed, so the "starting" entry is taken out again; left in place it would
    // describe a start that never happened.
    if (e != 0) {
        ctx.reg.remove_session(uuid);
        ctx.dirty = true;
        return fail(
            NS_ERROR_FAILURE_CODE,
            "Failed to launch the VM process for the machine '" + name + "' (" + strerror(e) + ")",
            "MachineWrap", "IMachine", "LaunchVMProcess(...)", "VBoxManageMisc.cpp");
    }
    // The limit of 60 seconds is measured on the monotonic clock, so setting the system time
    // neither shortens nor extends it. Recorded times such as s.started use the wall clock
    // instead.
    double deadline = monotonic_now() + 60;
    for (;;) {
        // The lookup is repeated on each pass because the registry may have changed while it was
        // unlocked. A missing entry means that the session was ended during startup.
        Session* cur = ctx.reg.session(uuid);
        if (!cur) {
            return fail(
                NS_ERROR_FAILURE_CODE,
                "The virtual machine '" + name + "' has terminated unexpectedly during startup",
                "MachineWrap", "IMachine", "", "VBoxManageMisc.cpp");
        }
        // The process left its own error text in the session. The text is copied before
        // remove_session, since cur refers to the entry being removed, and is printed without a
        // prefix or result code.
        if (cur->state == "failed") {
            std::string error = cur->error;
            ctx.reg.remove_session(uuid);
            ctx.dirty = true;
            err(error);
            return kFailure;
        }
        // Any state other than "starting" and "failed" counts as started. A machine that has
        // already moved on to "paused" or "stopping" is therefore still reported as a success.
        if (cur->state != "starting")
            break;
        // On timeout the process is killed and its session removed. The test for a positive pid
        // matters because kill with 0 signals the caller's whole process group, and -1 signals
        // every process it may reach.
        if (monotonic_now() > deadline) {
            if (cur->pid > 0)
                kill(cur->pid, SIGKILL);
            ctx.reg.remove_session(uuid);
            ctx.dirty = true;
            return fail(NS_ERROR_FAILURE_CODE,
                        "The virtual machine '" + name + "' did not power on in time",
                        "MachineWrap", "IMachine", "", "VBoxManageMisc.cpp");
        }
        // The lock is released for the 0.02 second pause and taken again before the next lookup,
        // which leaves the other process a window in each pass.
        ctx.release();
        sleep_seconds(0.02);
        if (!ctx.relock())
            return kFailure;
    }
    out("VM \"" + name + "\" has been successfully started.\n");
    return kOk;
}

// Controls a running machine by changing its session or configuration record; the one direct
// action on the process is the SIGKILL after a stop that takes too long. Command name and argument
// count are checked before the session, so a typing error is reported even when the machine is
// off.
int cmd_controlvm(Ctx& ctx) {
    const char* file = "VBoxManageControlVM.cpp";
    if (ctx.args.size() < 3)
        return syntax_error(ctx, "Not enough parameters");
    Machine* m = ctx.reg.machine(ctx.args[1]);
    if (!m)
        return machine_not_found(ctx.args[1]);
    const std::string& what = ctx.args[2];
    // Two commands take exactly one value and the others take none, so the full argument count is
    // 4 or 3.
    size_t values = (what == "cpuexecutioncap" || what == "setlinkstate1") ? 1 : 0;
    static const char* const kKnown[] = {"pause",           "resume",          "poweroff",
                                         "savestate",       "acpipowerbutton", "reset",
                                         "cpuexecutioncap", "setlinkstate1"};
    bool known = false;
    for (const char* k : kKnown)
        known = known || what == k;
    if (!known)
        return syntax_error(ctx, "Invalid parameter '" + what + "'");
    // The count must match exactly. For example, "pause" followed by "now" gives 4 arguments where
    // 3 are expected, and the message names args[3], "now"; "setlinkstate1" without a value gives
    // 3 where 4 are expected and is reported as a missing argument.
    if (ctx.args.size() != 3 + values) {
        return syntax_error(ctx, ctx.args.size() < 3 + values
                                     ? "Missing argument to '" + what + "'"
                                     : "Invalid parameter '" + ctx.args[3 + values] + "'");
    }
    Session* s = ctx.reg.session(m->uuid);
    // An entry alone does not mean a running machine: one that is still starting or has failed is
    // answered like a missing one.
    if (!s || s->state == "failed" || s->state == "starting")
        return not_running(*m);
    // Kept for the wait loop further down, where the session and the machine are looked up again
    // after each relock.
    std::string uuid = m->uuid;
    if (what == "pause") {
        if (s->state != "running")
            return invalid_state(s->state, "Running, Teleporting or LiveSnapshotting", file);
        s->state = "paused";
    } else if (what == "resume") {
        if (s->state != "paused")
            return invalid_state(s->state, "Paused", file);
        s->state = "running";
    } else if (what == "reset") {
        if (s->state != "running" && s->state != "paused")
            return invalid_state(s->state, "Running or Paused", file);
        // The state is left as it was, so a paused machine stays paused after a reset.
        s->guest_seconds = 0;
    } else if (what == "cpuexecutioncap") {
        // Text that is not a number is a syntax error, while a number outside the range gets an
        // error with a result code. Both ends are allowed: 1 and 100 pass, 0 and 101 do not.
        unsigned long long n = 0;
        if (!parse_uint(ctx.args[3], n))
            return syntax_error(ctx, "Invalid argument format: " + ctx.args[3]);
        if (n < 1 || n > 100) {
            return fail(
                E_INVALIDARG_CODE,
                format("Invalid CPU execution cap value: %llu (must be in range [1, 100])", n),
                "MachineWrap", "IMachine", "COMSETTER(CPUExecutionCap)(n)", file);
        }
        // The cap goes into the machine's configuration and not the session, so a snapshot taken
        // later includes it.
        m->config.set("cpuexecutioncap", std::to_string(n));
    } else if (what == "setlinkstate1") {
        // The comparison is exact, so "On" or "OFF" is rejected.
        if (ctx.args[3] != "on" && ctx.args[3] != "off") {
            return syntax_error(ctx, "Invalid link state '" + ctx.args[3] + "'");
        }
        m->config.set("cableconnected1", ctx.args[3]);
    } else if (what == "poweroff" || what == "savestate" || what == "acpipowerbutton") {
        // A stop already under way is not replaced, because a second request would overwrite its
        // stop_state and stop_at.
        if (s->state == "stopping")
            return invalid_state(s->state, "Running, Paused or Stuck", file);
        // Saving is limited to running and paused machines, whereas poweroff is accepted in any
        // state that got past the checks above.
        if (what == "savestate" && s->state != "running" && s->state != "paused") {
            return invalid_state(s->state, "Running or Paused", file);
        }
        // The power button only schedules a stop, 0.3 seconds from now, and returns without
        // waiting for it. A paused machine is refused here, although poweroff accepts it.
        if (what == "acpipowerbutton") {
            if (s->state != "running")
                return invalid_state(s->state, "Running", file);
            s->state = "stopping";
            s->stop_state = "poweroff";
            s->stop_at = wall_now() + 0.3;
            ctx.dirty = true;
            return kOk;
        }
        // A delay can apply to poweroff alone; savestate is due immediately. The delay also
        // decides below whether this command waits for the end.
        double delay = what == "poweroff" ? ctx.sc.poweroff_delay : 0;
        s->state = "stopping";
        s->stop_state = what == "poweroff" ? "poweroff" : "saved";
        s->stop_at = wall_now() + delay;
        // Both values are copied because they are still needed after the session entry has gone.
        // The start value accompanies the pid into process_alive, since a pid by itself can be
        // reused by another process.
        int pid = s->pid;
        unsigned long long start = s->pid_start;
        ctx.dirty = true;
        // With a delay the command prints a finished progress bar and returns while the session is
        // still "stopping", so the machine may go on running for a while after this success.
        if (delay > 0) {
            out("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...");
            out("100%\n");
            return kOk;
        }
        // Wait until the VM process has ended the session and is gone.
        double deadline = monotonic_now() + 15;
        for (;;) {
            // The lock is released first in each pass; the VM process could not remove its session
            // while this command held it.
            ctx.release();
            sleep_seconds(0.02);
            if (!ctx.relock())
                return kFailure;
            // Both conditions are required. The session can disappear before the process has
            // exited, and returning then would let a following command meet a process that is
            // still finishing.
            bool session_over = ctx.reg.session(uuid) == nullptr;
            if (session_over && !process_alive(pid, start))
                break;
            // After 15 seconds the stop is forced. If the session is still there, the final
            // machine state is written here in place of the VM process; if it is already gone, the
            // recorded state is left untouched. The command reports success either way.
            if (monotonic_now() > deadline) {
                if (pid > 0 && process_alive(pid, start))
                    kill(pid, SIGKILL);
                if (!session_over) {
                    // The machine is looked up afresh because it may have been removed while the
                    // lock was free.
                    Machine* mm = ctx.reg.machine(uuid);
                    if (mm) {
                        mm->state = what == "poweroff" ? "poweroff" : "saved";
                        mm->state_time = wall_now();
                    }
                    ctx.reg.remove_session(uuid);
                }
                break;
            }
        }
        print_progress();
        return kOk;
    }
    // Shared end of pause, resume, reset, cpuexecutioncap and setlinkstate1. Their error paths
    // return earlier and so do not mark the registry as changed.
    ctx.dirty = true;
    return kOk;
}

// Manages the snapshot tree of a machine. The snapshots lie in one flat list and are linked by the
// UUID in parent, with an empty parent for a root; current_snapshot names the one that the present
// state descends from. Every branch that adds, removes or restores has to keep these links
// consistent.
int cmd_snapshot(Ctx& ctx) {
    const char* file = "VBoxManageSnapshot.cpp";
    if (ctx.args.size() < 3)
        return syntax_error(ctx, "Not enough parameters");
    Machine* m = ctx.reg.machine(ctx.args[1]);
    if (!m)
        return machine_not_found(ctx.args[1]);
    const std::string& what = ctx.args[2];
    Session* s = ctx.reg.session(m->uuid);
    // A failed session is treated as no session, so the machine can be handled like one that is
    // switched off.
    if (s && s->state == "failed")
        s = nullptr;
    if (what == "take") {
        Parsed p;
        int rc = parse_options(
            ctx, 3,
            {{"--description", Arg::Text}, {"--live", Arg::Flag}, {"--uniquename", Arg::Text}}, 1,
            p);
        if (rc != kOk)
            return rc;
        if (p.positional.empty())
            return syntax_error(ctx, "Missing snapshot name");
        // A machine without a session passes. With one, "starting" and "stopping" are refused
        // because the machine is between two states.
        if (s && s->state != "running" && s->state != "paused") {
            return invalid_state(s->state, "Running, Paused, PoweredOff, Aborted or Saved", file);
        }
        Snapshot sn;
        sn.uuid = new_uuid();
        sn.name = p.positional[0];
        for (const auto& o : p.opts) {
            if (o.first == "--description")
                sn.description = o.second;
        }
        // The parent has to be read before current_snapshot moves to the new entry below. Taking A
        // and then B gives A an empty parent and B the parent A, with B as current.
        sn.parent = m->current_snapshot;
        sn.time = wall_now();
        // A snapshot is online when there is a session or a saved state to return to. Its guest
        // time comes from the session if there is one, otherwise from the saved state, and is 0
        // for a machine that is off.
        sn.online = s != nullptr || m->state == "saved";
        sn.guest_seconds = s ? s->guest_seconds : m->state == "saved" ? m->saved_guest_seconds : 0;
        sn.config = m->config;
        m->snapshots.push_back(sn);
        m->current_snapshot = sn.uuid;
        ctx.dirty = true;
        print_progress();
        out("Snapshot taken. UUID: " + sn.uuid + "\n");
        return kOk;
    }
    if (what == "list") {
        Parsed p;
        int rc = parse_options(ctx, 3, {{"--details", Arg::Flag}, {"--machinereadable", Arg::Flag}},
                               0, p);
        if (rc != kOk)
            return rc;
        // The message goes to normal output, yet the exit status reports failure.
        if (m->snapshots.empty()) {
            out("This machine does not have any snapshots\n");
            return kFailure;
        }
        bool details = false;
        for (const auto& o : p.opts)
            details = details || o.first == "--details";
        // The text is collected first and printed once. The walk below is a std::function because
        // the lambda calls itself and needs a named object to capture.
        std::string t;
        // Depth-first from the root, three blanks per level.
        std::function<void(const std::string&, int)> walk = [&](const std::string& parent,
                                                                int depth) {
            // Each call scans the whole list for children of one parent, so siblings appear in
            // list order, which is the order they were taken in.
            for (const Snapshot& sn : m->snapshots) {
                if (sn.parent != parent)
                    continue;
                // The root level is already indented: depth 0 gives 3 blanks and depth 2 gives 9.
                std::string indent(static_cast<size_t>(3 * (depth + 1)), ' ');
                t += indent + "Name: " + sn.name + " (UUID: " + sn.uuid + ")" +
                     (sn.uuid == m->current_snapshot ? " *" : "") + "\n";
                if (details && !sn.description.empty())
                    t += indent + "Description:\n" + sn.description + "\n";
                walk(sn.uuid, depth + 1);
            }
        };
        // Starts with the empty parent, which is how roots are marked.
        walk("", 0);
        out(t);
        return kOk;
    }
    if (what == "delete") {
        if (ctx.args.size() != 4)
            return syntax_error(ctx, "Expecting snapshot name only");
        Snapshot* sn = m->snapshot(ctx.args[3]);
        if (!sn) {
            return fail(VBOX_E_OBJECT_NOT_FOUND,
                        "Could not find a snapshot named '" + ctx.args[3] + "'", "MachineWrap",
                        "IMachine", "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())",
                        file);
        }
        // Each comparison adds 0 or 1. A snapshot with two or more children is refused, while one
        // with a single child can be taken out of the chain by linking that child to its parent.
        int children = 0;
        for (const Snapshot& o : m->snapshots)
            children += o.parent == sn->uuid;
        if (children > 1) {
            return fail(VBOX_E_INVALID_OBJECT_STATE,
                        "Snapshot '" + sn->name + "' of the machine '" + m->name +
                            "' has more than one child snapshot (" + std::to_string(children) + ")",
                        "SessionMachine", "IMachine",
                        "DeleteSnapshot(bstrSnapGuid.raw(), pProgress.asOutParam())", file);
        }
        if (s && s->state != "running" && s->state != "paused") {
            return invalid_state(s->state, "Running, Paused, PoweredOff, Aborted or Saved", file);
        }
        // Copies are needed because sn points into the list that is about to be shortened.
        std::string id = sn->uuid, parent = sn->parent;
        // With the chain A, B, C, deleting B gives C the parent A. Without this step C would name
        // a missing parent and vanish from the listing, which reaches entries only through their
        // parents.
        for (Snapshot& o : m->snapshots) {
            if (o.parent == id)
                o.parent = parent;
        }
        // If the deleted snapshot was the current one, its parent takes over. For a root that is
        // the empty string, meaning no current snapshot.
        if (m->current_snapshot == id)
            m->current_snapshot = parent;
        for (size_t i = 0; i < m->snapshots.size(); ++i) {
            if (m->snapshots[i].uuid == id)
                m->snapshots.erase(m->snapshots.begin() + static_cast<long>(i));
        }
        ctx.dirty = true;
        print_progress();
        return kOk;
    }
    if (what == "restorecurrent" || what == "restore") {
        if (ctx.args.size() != (what == "restore" ? 4u : 3u))
            return syntax_error(ctx, "Incorrect number of parameters");
        // Restoring replaces the machine's whole state, so any session except a failed one blocks
        // it. The message distinguishes only "Paused" and uses "Running" for the other states.
        if (s) {
            return fail(VBOX_E_INVALID_VM_STATE,
                        "Cannot delete the current state of the running machine (machine state: " +
                            std::string(s->state == "paused" ? "Paused" : "Running") + ")",
                        "SessionMachine", "IMachine",
                        "RestoreSnapshot(pSnapshot, pProgress.asOutParam())", file);
        }
        // Both commands share the restore below and differ only in the key: the user's argument or
        // the recorded current snapshot. A failed lookup therefore needs two different messages.
        Snapshot* sn =
            what == "restore" ? m->snapshot(ctx.args[3]) : m->snapshot(m->current_snapshot);
        if (!sn) {
            if (what == "restore") {
                return fail(VBOX_E_OBJECT_NOT_FOUND,
                            "Could not find a snapshot named '" + ctx.args[3] + "'", "MachineWrap",
                            "IMachine",
                            "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())", file);
            }
            return fail(VBOX_E_OBJECT_NOT_FOUND, "This machine does not have any snapshots",
                        "MachineWrap", "IMachine",
                        "COMGETTER(CurrentSnapshot)(pSnapshot.asOutParam())", file);
        }
        out("Restoring snapshot '" + sn->name + "' (" + sn->uuid + ")\n");
        // The configuration is replaced as a whole, so settings changed since the snapshot are
        // lost. The restored snapshot becomes current, and the next one taken will be its child,
        // which is how branches arise.
        m->config = sn->config;
        m->current_snapshot = sn->uuid;
        // An online snapshot leaves the machine "saved" with its guest time, an offline one leaves
        // it "poweroff" with 0. A snapshot taken online at 42 guest seconds restores to a saved
        // machine with 42.
        m->state = sn->online ? "saved" : "poweroff";
        m->saved_guest_seconds = sn->online ? sn->guest_seconds : 0;
        m->state_time = wall_now();
        ctx.dirty = true;
        print_progress();
        return kOk;
    }
    return syntax_error(ctx, "Invalid parameter '" + what + "'");
}

// Prints counters of a running machine as XML, or resets the traffic counters. Options are parsed
// before the session is looked up, so a syntax error is reported first.
int cmd_debugvm(Ctx& ctx) {
    const char* file = "VBoxManageDebugVM.cpp";
    if (ctx.args.size() < 3)
        return syntax_error(ctx, "Not enough parameters");
    Machine* m = ctx.reg.machine(ctx.args[1]);
    if (!m)
        return machine_not_found(ctx.args[1]);
    if (ctx.args[2] != "statistics")
        return syntax_error(ctx, "Invalid parameter '" + ctx.args[2] + "'");
    Parsed p;
    int rc = parse_options(
        ctx, 3, {{"--pattern", Arg::Text}, {"--reset", Arg::Flag}, {"--descriptions", Arg::Flag}},
        0, p);
    if (rc != kOk)
        return rc;
    Session* s = ctx.reg.session(m->uuid);
    if (!s || s->state == "failed" || s->state == "starting") {
        return fail(VBOX_E_INVALID_VM_STATE, "Machine '" + m->name + "' is not currently running",
                    "SessionMachine", "IMachine", "", file);
    }
    std::string pattern;
    bool reset = false;
    for (const auto& o : p.opts) {
        if (o.first == "--pattern")
            pattern = o.second;
        if (o.first == "--reset")
            reset = true;
    }
    // Resetting clears the two byte counts and prints no statistics; a pattern given with it has
    // no effect. The guest time is untouched, so the executing-time counter keeps its value.
    if (reset) {
        s->rx_bytes = 0;
        s->tx_bytes = 0;
        ctx.dirty = true;
        return kOk;
    }
    // A row of the output. The unit points to a string literal, so it needs no freeing.
    struct Counter {
        std::string name;
        unsigned long long value;
        const char* unit;
    };
    // Guest time is held in seconds and reported in nanoseconds: 1.5 becomes 1500000000.
    std::vector<Counter> counters = {
        {"/CPUM/MSR-Totals/Reads", 1024, "times"},
        {"/TM/CPU/00/cNsExecuting", static_cast<unsigned long long>(s->guest_seconds * 1e9), "ns"},
    };
    // A machine without a nic1 setting counts as "nat" and has network counters; only an explicit
    // "none" leaves them out.
    if (m->config.get("nic1", "nat") != "none") {
        counters.push_back({"/Devices/e1000#0/ReceiveBytes",
                            static_cast<unsigned long long>(s->rx_bytes), "bytes"});
        counters.push_back({"/Devices/e1000#0/TransmitBytes",
                            static_cast<unsigned long long>(s->tx_bytes), "bytes"});
        counters.push_back({"/Devices/e1000#0/uStatIntLost", 0, "ns"});
        // These repeat the session's two byte counts under a second set of names, so a pattern for
        // either set finds the same values.
        counters.push_back({"/Public/NetAdapter/0/BytesReceived",
                            static_cast<unsigned long long>(s->rx_bytes), "bytes"});
        counters.push_back({"/Public/NetAdapter/0/BytesTransmitted",
                            static_cast<unsigned long long>(s->tx_bytes), "bytes"});
    }
    std::vector<std::string> patterns;
    size_t pos = 0;
    // Splits the pattern at each bar. For "a|b" the first pass stores "a" and moves pos to 2, the
    // second stores "b" and moves it to 4, past the size of 3. An empty pattern skips the loop and
    // leaves the list empty.
    while (!pattern.empty() && pos <= pattern.size()) {
        size_t bar = pattern.find('|', pos);
        if (bar == std::string::npos)
            bar = pattern.size();
        patterns.push_back(pattern.substr(pos, bar - pos));
        pos = bar + 1;
    }
    std::string t = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
    for (const Counter& c : counters) {
        // No patterns means that every counter is printed; otherwise one matching pattern is
        // enough.
        bool match = patterns.empty();
        for (const std::string& pt : patterns)
            match = match || glob_match(pt, c.name);
        if (!match)
            continue;
        t += format("<Counter c=\"%llu\" unit=\"%s\" name=\"%s\"/>\n", c.value, c.unit,
                    c.name.c_str());
    }
    t += "</Statistics>\n";
    out(t);
    return kOk;
}

namespace {

// "1024G", "250K", "100" (megabytes), lower-case suffixes are bits. -1 when malformed.
long long parse_limit(const std::string& text) {
    // Capital suffixes multiply by powers of 1024 bytes. Lower-case ones are decimal bits divided
    // by 8, so "8k" is 8 times 125, or 1000 bytes.
    if (text.empty())
        return -1;
    std::string digits = text;
    long long mul = 1024LL * 1024;
    char last = text.back();
    switch (last) {
        case 'K':
            mul = 1024;
            break;
        case 'M':
            mul = 1024LL * 1024;
            break;
        case 'G':
            mul = 1024LL * 1024 * 1024;
            break;
        case 'k':
            mul = 1000 / 8;
            break;
        case 'm':
            mul = 1000000 / 8;
            break;
        case 'g':
            mul = 1000000000LL / 8;
            break;
        default:
            // Zero marks the absence of a known suffix. The text then stays whole and counts as
            // megabytes, so "100" gives 104857600 bytes; with a known suffix the last character is
            // removed before the number is parsed.
            mul = 0;
    }
    if (mul) {
        digits.pop_back();
    } else {
        mul = 1024LL * 1024;
    }
    long long n = 0;
    if (!parse_int(digits, n) || n < 0 || n > (1LL << 40))
        return -1;
    return n * mul;
}

// Picks the largest unit that divides the value exactly, so no digits are lost. 1536 times 1048576
// is shown as "1536 MBytes" because it is not a whole number of GBytes, and 125000 stays in bytes.
// The extra test for a nonzero value keeps 0, which every unit divides, as "0 bytes".
std::string limit_text(long long bytes) {
    if (bytes % (1024LL * 1024 * 1024) == 0 && bytes)
        return format("%lld GBytes", bytes / (1024LL * 1024 * 1024));
    if (bytes % (1024LL * 1024) == 0 && bytes)
        return format("%lld MBytes", bytes / (1024LL * 1024));
    if (bytes % 1024 == 0 && bytes)
        return format("%lld KBytes", bytes / 1024);
    return format("%lld bytes", bytes);
}

}  // namespace

// Lists and edits the bandwidth groups in a machine's configuration. Listing needs no group name
// and is answered before the session check, so it works on a running machine.
int cmd_bandwidthctl(Ctx& ctx) {
    const char* file = "VBoxManageBandwidthControl.cpp";
    if (ctx.args.size() < 3)
        return syntax_error(ctx, "Too few parameters");
    Machine* m = ctx.reg.machine(ctx.args[1]);
    if (!m)
        return machine_not_found(ctx.args[1]);
    const std::string& what = ctx.args[2];
    MachineConfig& c = m->config;
    if (what == "list") {
        std::string t;
        for (const BandwidthGroup& g : c.groups) {
            t += "Name: '" + g.name + "', Type: " + (g.type == "disk" ? "Disk" : "Network") +
                 ", Limit: " + limit_text(g.limit) + "\n";
        }
        out(t.empty() ? "No bandwidth groups defined\n" : t);
        return kOk;
    }
    if (what != "add" && what != "set" && what != "remove") {
        return syntax_error(ctx, "Invalid parameter '" + what + "'");
    }
    if (ctx.args.size() < 4)
        return syntax_error(ctx, "Too few parameters");
    std::string name = ctx.args[3];
    Parsed p;
    int rc = parse_options(ctx, 4, {{"--type", Arg::Text}, {"--limit", Arg::Text}}, 0, p);
    if (rc != kOk)
        return rc;
    std::string type, limit;
    for (const auto& o : p.opts) {
        if (o.first == "--type")
            type = o.second;
        if (o.first == "--limit")
            limit = o.second;
    }
    bool running = has_session(ctx, *m);
    // An existing limit may be changed while the machine runs, but groups can be added or removed
    // only without a session.
    if (what != "set" && running) {
        return fail(VBOX_E_INVALID_VM_STATE, "The machine is not mutable (state is Running)",
                    "SessionMachine", "IBandwidthControl", "", file);
    }
    // Points into the group list, or is null if the name is unknown. It must not be used after the
    // list has grown or shrunk.
    BandwidthGroup* g = c.group(name);
    if (what == "add") {
        if (type != "disk" && type != "network")
            return syntax_error(ctx, "Invalid bandwidth group type '" + type + "'");
        // A group added without --limit gets 0, which the listing shows as "0 bytes".
        long long bytes = limit.empty() ? 0 : parse_limit(limit);
        if (bytes < 0)
            return syntax_error(ctx, "Limit '" + limit + "' is invalid");
        if (g) {
            return fail(VBOX_E_OBJECT_IN_USE, "Bandwidth group named '" + name + "' already exists",
                        "BandwidthControlWrap", "IBandwidthControl",
                        "CreateBandwidthGroup(name.raw(), enmType, (LONG64)cMaxBytesPerSec)", file);
        }
        c.groups.push_back({name, type, bytes});
    } else {
        if (!g) {
            return fail(VBOX_E_OBJECT_NOT_FOUND,
                        "Could not find a bandwidth group named '" + name + "'",
                        "BandwidthControlWrap", "IBandwidthControl",
                        "GetBandwidthGroup(name.raw(), bwGroup.asOutParam())", file);
        }
        if (what == "set") {
            if (!type.empty())
                return syntax_error(ctx, "Unknown option: --type");
            // Here the limit is mandatory: parse_limit returns -1 for empty text, so a missing
            // --limit ends in the error below.
            long long bytes = parse_limit(limit);
            if (bytes < 0)
                return syntax_error(ctx, "Limit '" + limit + "' is invalid");
            g->limit = bytes;
        } else {
            // The network card refers to its group by name, so removing a group that is still
            // named there would leave the setting pointing at nothing.
            if (c.get("nicbandwidthgroup1") == name) {
                return fail(VBOX_E_OBJECT_IN_USE,
                            "The bandwidth group '" + name + "' is still in use",
                            "BandwidthControlWrap", "IBandwidthControl",
                            "DeleteBandwidthGroup(name.raw())", file);
            }
            for (size_t i = 0; i < c.groups.size(); ++i) {
                if (c.groups[i].name == name)
                    c.groups.erase(c.groups.begin() + static_cast<long>(i));
            }
        }
    }
    ctx.dirty = true;
    return kOk;
}

// Adds or removes a shared folder. The action comes before the machine in the arguments, the
// reverse of the other commands here. Removal needs only the folder name, so the host path is
// checked after that branch.
int cmd_sharedfolder(Ctx& ctx) {
    const char* file = "VBoxManageMisc.cpp";
    if (ctx.args.size() < 3)
        return syntax_error(ctx, "Not enough parameters");
    const std::string& what = ctx.args[1];
    if (what != "add" && what != "remove")
        return syntax_error(ctx, "Invalid parameter '" + what + "'");
    Machine* m = ctx.reg.machine(ctx.args[2]);
    if (!m)
        return machine_not_found(ctx.args[2]);
    Parsed p;
    int rc = parse_options(ctx, 3,
                           {{"--name", Arg::Text},
                            {"--hostpath", Arg::Text},
                            {"--readonly", Arg::Flag},
                            {"--automount", Arg::Flag},
                            {"--transient", Arg::Flag},
                            {"--auto-mount-point", Arg::Text}},
                           0, p);
    if (rc != kOk)
        return rc;
    SharedFolder f;
    bool transient = false;
    for (const auto& o : p.opts) {
        if (o.first == "--name")
            f.name = o.second;
        if (o.first == "--hostpath")
            f.host_path = o.second;
        if (o.first == "--readonly")
            f.read_only = true;
        if (o.first == "--automount")
            f.auto_mount = true;
        if (o.first == "--transient")
            transient = true;
    }
    if (f.name.empty())
        return syntax_error(ctx, "No shared folder name specified");
    bool running = has_session(ctx, *m);
    // A transient folder requires a session and a permanent one requires that there is none, so
    // the same command can be valid or refused depending on whether --transient is given.
    if (transient && !running)
        return not_running(*m);
    if (!transient && running)
        return session_locked(*m, file);
    MachineConfig& c = m->config;
    if (what == "remove") {
        for (size_t i = 0; i < c.folders.size(); ++i) {
            if (c.folders[i].name == f.name) {
                // Returning right after the erase means that the loop never continues over the
                // shifted list.
                c.folders.erase(c.folders.begin() + static_cast<long>(i));
                ctx.dirty = true;
                return kOk;
            }
        }
        return fail(VBOX_E_OBJECT_NOT_FOUND,
                    "Could not find a shared folder named '" + f.name + "'.", "SessionMachine",
                    "IMachine", "RemoveSharedFolder(Bstr(pszName).raw())", file);
    }
    // This test also protects the access to the first character below.
    if (f.host_path.empty())
        return syntax_error(ctx, "No host path specified");
    if (f.host_path[0] != '/') {
        return fail(E_INVALIDARG_CODE, "Shared folder path '" + f.host_path + "' is not absolute",
                    "SessionMachine", "IMachine", "CreateSharedFolder(...)", file);
    }
    for (const SharedFolder& o : c.folders) {
        if (o.name == f.name) {
            return fail(VBOX_E_OBJECT_IN_USE, "Shared folder named '" + f.name + "' already exists",
                        "SessionMachine", "IMachine", "CreateSharedFolder(...)", file);
        }
    }
    // A missing directory only causes a warning; the folder is still added and the command
    // succeeds.
    if (!is_directory(f.host_path)) {
        err("VBoxManage: warning: Shared folder path '" + f.host_path +
            "' does not exist on the host\n");
    }
    c.folders.push_back(f);
    ctx.dirty = true;
    return kOk;
}

}  // namespace vboxsim

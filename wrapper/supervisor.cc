// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "wrapper/supervisor.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "runtime/kesta_api.h"
#include "support/clock.h"
#include "support/errors.h"
#include "vbox/vbox_machine.h"
#include "wrapper/log.h"
#include "wrapper/startup.h"
#include "wrapper/state_files.h"

namespace {

const START_FAILURE start_failures[] = {
    {[](int result, const VBOX_MACHINE&) { return result == VBOX_BRING_UP_QUERY_TIMEOUT; },
     WAY::QUERY_TIMED_OUT, false, false, false},
    {[](int result, const VBOX_MACHINE&) { return result == ERR_PROCESS_NOT_EXITED; },
     WAY::ALREADY_RUNNING, false, false, false},
    {[](int result, const VBOX_MACHINE&) { return result == ERR_INVALID_PARAM; },
     WAY::CLIENT_TOO_OLD, false, false, true},
    {[](int result, const VBOX_MACHINE&) { return result == VBOX_E_RPC_SERVER_UNAVAILABLE; },
     WAY::SERVICE_CRASHED, true, false, false},
    // A VBoxManage that hung or crashed says nothing about the job: put it off, keep the machine.
    {[](int result, const VBOX_MACHINE&) {
         return result == VBM_E_TOOL_SIGNALLED || result == VBM_E_TOOL_TIMED_OUT;
     },
     WAY::TOOL_DID_NOT_FINISH, false, false, false},
    {[](int, const VBOX_MACHINE& vm) { return vm.log_shows_hwvirt_disabled(); },
     WAY::HWVIRT_DISABLED, false, false, false},
    {[](int, const VBOX_MACHINE& vm) { return vm.log_shows_hwvirt_unsupported(); },
     WAY::HWVIRT_UNSUPPORTED, false, false, false},
    {[](int, const VBOX_MACHINE& vm) { return vm.log_shows_hwvirt_in_use(); }, WAY::HWVIRT_IN_USE,
     false, false, false},
    {[](int, const VBOX_MACHINE& vm) { return vm.log_shows_host_out_of_memory(); },
     WAY::HOST_OUT_OF_MEMORY_AT_START, false, false, false},
    {[](int result, const VBOX_MACHINE&) { return VBOX_MACHINE::is_session_locked_error(result); },
     WAY::SESSION_LOCKED_AT_START, false, false, false},
    {[](int, const VBOX_MACHINE&) { return true; }, WAY::START_FAILED, false, true, false},
};

// The status a premature shutdown ends the job with: the VM process's own exit code when the
// raw wait status shows one, else 194. (Handing the raw status word to exit() would cut it to
// its low byte, which reads 0, success, for every exit code.)
int premature_shutdown_status(int raw_status) {
    if (raw_status != 0 && WIFEXITED(raw_status) && WEXITSTATUS(raw_status) != 0) {
        return WEXITSTATUS(raw_status);
    }
    return EXIT_STATUS_ABORTED;
}

}  // namespace

const START_FAILURE& classify_start_failure(int result, const VBOX_MACHINE& vm) {
    for (const START_FAILURE& row : start_failures) {
        if (row.matches(result, vm))
            return row;
    }
    return start_failures[sizeof(start_failures) / sizeof(start_failures[0]) - 1];
}

PREFERENCE_LIMITS preference_limits(const APP_INIT_DATA& aid) {
    PREFERENCE_LIMITS limits;
    double cap = aid.global_preferences.cpu_usage_limit;
    if (cap == 0)
        cap = 100;
    if (cap < 1)
        cap = 1;
    limits.cpu_cap = truncate_to_int(cap);
    double down = aid.global_preferences.max_bytes_sec_down;
    double up = aid.global_preferences.max_bytes_sec_up;
    double limit = 0;
    if (down > 0 && up > 0) {
        limit = down < up ? down : up;
    } else if (down > 0) {
        limit = down;
    } else if (up > 0) {
        limit = up;
    }
    if (limit > 0) {
        // A limit below 1 KB/s stays a limit (0 would mean VirtualBox's default, no limit).
        limits.bandwidth_kb = truncate_to_int(limit / 1024);
        if (limits.bandwidth_kb < 1)
            limits.bandwidth_kb = 1;
    }
    return limits;
}

void apply_preference_limits(const APP_INIT_DATA& aid, MACHINE_OPS& ops) {
    PREFERENCE_LIMITS limits = preference_limits(aid);
    (void)ops.set_cpu_cap(limits.cpu_cap);
    if (limits.bandwidth_kb != 0)
        (void)ops.set_bandwidth_limit(limits.bandwidth_kb);
}

void apply_preference_limits(APP_INIT_DATA& aid, VBOX_MACHINE& vm) {
    VBOX_MACHINE_OPS ops(vm);
    apply_preference_limits(aid, ops);
}

void temporary_exit_or_end(RUNTIME_OPS& rt, int delay, const char* reason, bool is_notice) {
    int retval = rt.temporary_exit(delay, reason, is_notice);
    if (retval == 0)
        return;  // a test fake that recorded the exit
    log_way_out(WAY::TEMPORARY_EXIT_UNWRITABLE, retval);
    rt.finish(retval);
}

bool CLIENT_REQUESTS::pending() {
    bool waiting = status_.quit_requested || status_.abort_requested || status_.client_dead;
    if (waiting && !seen_yet_) {
        seen_ = monotonic_seconds();
        seen_yet_ = true;
    }
    return waiting;
}

bool CLIENT_REQUESTS::give_up() {
    return !carrying_out_ && pending();
}

bool CLIENT_REQUESTS::stop_running() {
    return give_up() && monotonic_seconds() >= seen_ + IN_FLIGHT_GRACE;
}

double CLIENT_REQUESTS::deadline() {
    double deadline = step_deadline_;
    if (pending()) {
        double by_request = seen_ + REQUEST_BOUND;
        if (deadline == 0 || by_request < deadline)
            deadline = by_request;
    }
    return deadline;
}

double CLIENT_REQUESTS::overrun() {
    if (pending() && (step_deadline_ == 0 || seen_ + REQUEST_BOUND <= step_deadline_))
        return REQUEST_OVERRUN;
    return step_overrun_;
}

void CLIENT_REQUESTS::set_step_deadline(double deadline, double overrun) {
    step_deadline_ = deadline;
    step_overrun_ = deadline == 0 ? 0 : overrun;
}

SUPERVISOR::SUPERVISOR(VBOX_MACHINE& vm, MACHINE_OPS& ops, RUNTIME_OPS& rt, KESTA_STATUS& status,
                       APP_INIT_DATA& aid)
    : requests(status), vm_(vm), ops_(ops), rt_(rt), status_(status), aid_(aid) {}

SUPERVISOR::~SUPERVISOR() {
    if (requests_installed_)
        set_call_limits(nullptr);
}

void SUPERVISOR::run() {
    set_call_limits(&requests);
    requests_installed_ = true;
    if (restore_state() == STEP::ENDED)
        return;
    // A request that came before the machine was touched is carried out at once.
    if (handle_pending_request() == STEP::ENDED)
        return;
    if (bring_up_machine() == STEP::ENDED)
        return;
    if (wait_for_online() == STEP::ENDED)
        return;
    publish_endpoints();
    while (run_cycle() == STEP::GO_ON) {
    }
}

// --- ways out ---

STEP SUPERVISOR::finish(int status) {
    rt_.finish(status);
    return STEP::ENDED;
}

STEP SUPERVISOR::temporary_exit(const char* reason, bool is_notice) {
    temporary_exit_or_end(rt_, TEMPORARY_EXIT_DELAY, reason, is_notice);
    return STEP::ENDED;
}

STEP SUPERVISOR::handle_pending_request() {
    if (!requests.pending())
        return STEP::GO_ON;
    return handle_quit_and_abort();
}

WAY quit_way(const KESTA_STATUS& status) {
    return status.stop_signal   ? WAY::STOP_SIGNAL
           : status.client_dead ? WAY::CLIENT_GONE
                                : WAY::QUIT;
}

void SUPERVISOR::begin_request_way_out() {
    requests.carry_out();
    // A request before the bring-up named the machine to address still stops this job's.
    if (vm_.vm_target.empty())
        vm_.vm_target = vm_.machine_name;
}

STEP SUPERVISOR::quit_now() {
    begin_request_way_out();
    ops_.restore_priority();
    (void)stop_before_exit();
    log_way_out(quit_way(status_), status_.stop_signal);
    return temporary_exit(nullptr);
}

STEP SUPERVISOR::abort_now() {
    begin_request_way_out();
    ops_.restore_priority();
    record_outcome(EXIT_STATUS_ABORTED);
    if (ops_.tear_down() != 0)
        return clean_up_pending(EXIT_STATUS_ABORTED);
    log_way_out(WAY::ABORTED);
    ops_.dump_diagnostics(true);
    return finish(EXIT_STATUS_ABORTED);
}

bool SUPERVISOR::stop_before_exit() {
    requests.carry_out();
    if (ops_.power_off() == 0)
        return true;
    // It runs on until the next start powers it off: at least not at the volunteer's expense.
    ops_.lower_priority();
    fprintf(stderr,
            "%s WARNING: The VM is still running: it could not be powered off. It is left at low "
            "priority, and the next start powers it off.\n",
            LOG_PREFIX().c_str());
    return false;
}

STEP SUPERVISOR::clean_up_pending(int status) {
    // The end is recorded (record_outcome came first); a job whose machine still runs is not
    // reported over, and the next start removes the machine and reports the recorded end.
    ops_.lower_priority();
    log_way_out(WAY::CLEAN_UP_PENDING, status);
    return temporary_exit(way_out(WAY::CLEAN_UP_PENDING).temporary_reason);
}

// --- bring-up ---

void SUPERVISOR::record_outcome(int status, bool write_output_file) {
    // The job has ended: what follows is its way out, which a request no longer gives up.
    requests.carry_out();
    JOB_OUTCOME outcome;
    outcome.status = status;
    outcome.write_output_file = write_output_file;
    int err = save_job_outcome(outcome, job());
    if (err != 0) {
        fprintf(stderr, "%s WARNING: Could not record the end of the job in %s (%s).\n",
                LOG_PREFIX().c_str(), OUTCOME_FILE_NAME, strerror(err));
    }
}

STEP SUPERVISOR::finish_ended_job() {
    JOB_OUTCOME outcome;
    if (!load_job_outcome(outcome, job()))
        return STEP::GO_ON;
    // An earlier run ended the job and was stopped before it could tell the client: take away
    // what its tear-down left and report the same outcome. The job does not run again.
    log_way_out(WAY::ALREADY_ENDED, outcome.status);
    requests.carry_out();  // the end is known: a request does not give up its tear-down
    vm_.vm_target = vm_.machine_name;
    ops_.refresh_state(false);
    ops_.restore_priority();
    if (ops_.tear_down() != 0)
        return clean_up_pending(outcome.status);
    if (outcome.write_output_file)
        write_completion_file();
    return finish(outcome.status);
}

STEP SUPERVISOR::restore_state() {
    if (finish_ended_job() == STEP::ENDED)
        return STEP::ENDED;
    load_wrapper_state(s.job_elapsed, s.job_cpu_time, vm_, job(), &s.recoveries);
    s.cpu_time_at_start = s.job_cpu_time;
    s.checkpoint_mark = s.job_elapsed;
    s.stored_checkpoint_mark = s.checkpoint_mark;
    s.stored_checkpoint_cpu = s.job_cpu_time;
    s.stored_snapshot = vm_.checkpoint_snapshot;
    // A run stopped between a snapshot and its state, or a clean-up that failed, leaves
    // snapshots besides the checkpoint's: they go before the next one is taken.
    s.snapshot_clean_up_due = state_records_checkpoint(s.job_elapsed, s.job_cpu_time);
    if (vm_.job_duration != 0 && s.job_elapsed > vm_.job_duration) {
        log_way_out(WAY::DURATION_ALREADY_PASSED);
        rt_.plain_exit(EXIT_STATUS_DURATION_PASSED);
        return STEP::ENDED;
    }
    return STEP::GO_ON;
}

STEP SUPERVISOR::bring_up_machine() {
    bool checkpoint = state_records_checkpoint(s.job_elapsed, s.job_cpu_time);
    s.restarting = checkpoint;
    int retval = ops_.bring_up(checkpoint);
    if (retval != 0)
        return start_failed(retval);
    if (vm_.created_this_run && checkpoint) {
        // The machine of the checkpoint is gone (or never was this job's): the guest starts
        // afresh, and so do its times.
        fprintf(stderr,
                "%s NOTE: The VM was created anew, so there is no snapshot to resume from; "
                "elapsed and CPU time count from 0.\n",
                LOG_PREFIX().c_str());
        s.job_elapsed = 0;
        s.job_cpu_time = 0;
        s.cpu_time_at_start = 0;
        s.checkpoint_mark = 0;
        s.stored_checkpoint_mark = 0;
        s.stored_checkpoint_cpu = 0;
        s.stored_snapshot.clear();
        s.snapshot_clean_up_due = false;
        vm_.checkpoint_snapshot.clear();
    } else {
        // The first status (the VM's process id, before the loop reads the progress) carries
        // the progress the job had.
        update_progress();
    }
    return STEP::GO_ON;
}

STEP SUPERVISOR::start_failed(int result) {
    // A bring-up given up for the client's request failed for no fault of the machine's.
    if (handle_pending_request() == STEP::ENDED)
        return STEP::ENDED;
    // Only the register-only outcome itself; an ERR_FOPEN (a VBoxManage that cannot be started)
    // is a failure like any other.
    if (result == VBOX_BRING_UP_REGISTERED_ONLY) {
        log_way_out(WAY::REGISTERED_ONLY);
        return finish(0);
    }
    // The last poll read the machine's log before the start; judge the failure by the log the
    // start left.
    std::string fresh_log;
    if (ops_.read_machine_log(fresh_log, true) == 0) {
        vm_.vm_log = fresh_log;
    } else {
        vm_.vm_log.clear();
    }
    // A bring-up that failed before it named the machine to address still stops this job's.
    if (vm_.vm_target.empty())
        vm_.vm_target = vm_.machine_name;
    const START_FAILURE& row = classify_start_failure(result, vm_);
    const WAY_OUT& way = way_out(row.way);
    if (row.way == WAY::START_FAILED && s.restarting && result != VBOX_E_OBJECT_NOT_FOUND) {
        // A job that ran before has its checkpoint to lose: an error that is not known to be
        // permanent (the failure signatures of the table, a snapshot that does not exist) puts
        // it off with the machine and its snapshots kept.
        (void)stop_before_exit();
        ops_.dump_diagnostics(true);
        log_way_out(WAY::RESTART_FAILED, result);
        return temporary_exit(way_out(WAY::RESTART_FAILED).temporary_reason);
    }
    if (way.end == WAY_END::FINISH) {
        int status = way.status == WAY_STATUS_VARIES ? result : way.status;
        bool removed = true;
        if (!row.skip_tear_down) {
            record_outcome(status);
            removed = ops_.tear_down() == 0;
        }
        save_wrapper_state(s.job_elapsed, s.job_cpu_time, vm_);
        if (!row.logged_by_bring_up)
            log_way_out(row.way);
        if (row.dump_logs)
            ops_.dump_diagnostics(true);
        if (!removed)
            return clean_up_pending(status);
        return finish(status);
    }
    if (row.way == WAY::TOOL_DID_NOT_FINISH) {
        // A start whose VBoxManage hung or crashed may still have started the machine: one that
        // runs is powered off, so that none runs on while the job waits for its next start. A
        // poll that fails (a hung service) leaves the machine's state unknown, and nothing more
        // is tried.
        vm_.online = false;  // set again only by a poll that answers
        ops_.refresh_state(false);
        if (vm_.online)
            (void)stop_before_exit();
    }
    if (vm_.vm_pid != 0) {
        (void)rt_.report_app_status_aux(s.job_cpu_time, s.checkpoint_mark, s.progress, vm_.vm_pid,
                                        s.net_bytes_sent, s.net_bytes_received);
    }
    (void)limited_sleep(5);
    if (!row.logged_by_bring_up)
        log_way_out(row.way);
    return temporary_exit(way.temporary_reason);
}

STEP SUPERVISOR::wait_for_online() {
    fprintf(stderr, "%s Reporting VM Process ID to KESTA.\n", LOG_PREFIX().c_str());
    (void)rt_.report_app_status_aux(s.job_cpu_time, s.checkpoint_mark, s.progress, vm_.vm_pid,
                                    s.net_bytes_sent, s.net_bytes_received);
    // On the monotonic clock: a step of the wall clock neither ends the wait at once nor
    // stretches it.
    s.online_deadline = monotonic_seconds() + ONLINE_WAIT;
    do {
        ops_.refresh_state(false);
        if (handle_pending_request() == STEP::ENDED)
            return STEP::ENDED;
        if (vm_.online && !vm_.restoring)
            break;
        // Started, and already stopped again (killed, saved, crashed): the loop's first cycle
        // sees to it rather than five minutes of waiting.
        if (stopped_after_start())
            break;
        (void)limited_sleep(1);
    } while (monotonic_seconds() <= s.online_deadline);
    if (handle_pending_request() == STEP::ENDED)
        return STEP::ENDED;
    ops_.lower_priority();
    ops_.refresh_state(true);
    if (monotonic_seconds() >= s.online_deadline) {
        log_way_out(WAY::ONLINE_TIMEOUT);
        ops_.restore_priority();
        (void)stop_before_exit();
        return temporary_exit(way_out(WAY::ONLINE_TIMEOUT).temporary_reason);
    }
    return STEP::GO_ON;
}

void SUPERVISOR::publish_endpoints() {
    post_init_data_to_floppy(aid_, vm_, ops_);
    publish_port_forward(aid_, vm_, rt_);
    publish_remote_desktop(aid_, vm_, rt_);
    save_wrapper_state(s.job_elapsed, s.job_cpu_time, vm_);
    status_.reread_app_info = 1;
}

// --- one cycle ---

STEP SUPERVISOR::run_cycle() {
    s.cycle_start = monotonic_seconds();
    s.cycle_count++;
    if (s.cycle_count == 1)
        restart_run_count();  // the count begins with the loop, the machine as it came online
    ops_.refresh_state(true);
    bool machine_running = vm_.online && !vm_.suspended && !vm_.restoring && !vm_.saving;
    count_run_time(machine_running ? SEEN::RUNNING : SEEN::STOPPED);
    if (handle_quit_and_abort() == STEP::ENDED)
        return STEP::ENDED;
    if (check_machine() == STEP::ENDED)
        return STEP::ENDED;
    if (s.machine_restarted) {
        // The bring-up waited for the machine; the cycle starts again with it online.
        s.machine_restarted = false;
        return STEP::GO_ON;
    }
    STEP step = status_.suspended ? handle_suspend() : handle_run();
    if (step == STEP::ENDED)
        return STEP::ENDED;
    switch_network_cable();
    poll_network_counters();
    report_network_use();
    if (pace_cycle() == STEP::ENDED)
        return STEP::ENDED;
    count_run_time(SEEN::NOTHING);
    return STEP::GO_ON;
}

STEP SUPERVISOR::handle_requests() {
    if (handle_quit_and_abort() == STEP::ENDED)
        return STEP::ENDED;
    if (status_.suspended) {
        if (handle_suspend() == STEP::ENDED)
            return STEP::ENDED;
    } else {
        if (resume_if_paused() == STEP::ENDED)
            return STEP::ENDED;
        maybe_apply_preferences();
    }
    switch_network_cable();
    return STEP::GO_ON;
}

STEP SUPERVISOR::handle_quit_and_abort() {
    if (status_.client_dead || status_.quit_requested)
        return quit_now();
    if (status_.abort_requested)
        return abort_now();
    return STEP::GO_ON;
}

STEP SUPERVISOR::check_machine() {
    if (!vm_.online) {
        if (vm_.log_shows_host_out_of_memory()) {
            log_way_out(WAY::HOST_OUT_OF_MEMORY);
            ops_.restore_priority();
            (void)stop_before_exit();
            return temporary_exit(way_out(WAY::HOST_OUT_OF_MEMORY).temporary_reason);
        }
        STEP recovered = STEP::GO_ON;
        if (recover_machine(recovered))
            return recovered;
        bool premature = vm_.crashed || vm_.job_duration > s.job_elapsed;
        int status = 0;
        if (premature) {
            // The VM process has ended: its status is known before the tear-down, and the
            // outcome is recorded before anything is removed.
            int raw_status = 0;
            (void)ops_.vm_exit_status(raw_status);
            status = premature_shutdown_status(raw_status);
        }
        record_outcome(status);
        if (ops_.tear_down() != 0) {
            log_way_out(premature ? WAY::PREMATURE_SHUTDOWN : WAY::MACHINE_EXITED);
            return clean_up_pending(status);
        }
        if (premature) {
            log_way_out(WAY::PREMATURE_SHUTDOWN);
            ops_.dump_diagnostics(true);
            return finish(status);
        }
        log_way_out(WAY::MACHINE_EXITED);
        ops_.dump_diagnostics(false);
        return finish(0);
    }
    if (vm_.log_shows_guest_out_of_memory()) {
        log_way_out(WAY::GUEST_OUT_OF_MEMORY);
        // The job's end is decided: a quit that comes now does not give up its power-off.
        requests.carry_out();
        ops_.restore_priority();
        ops_.dump_diagnostics(true);
        if (ops_.power_off() != 0) {
            record_outcome(EXIT_STATUS_GUEST_OUT_OF_MEMORY);
            return clean_up_pending(EXIT_STATUS_GUEST_OUT_OF_MEMORY);
        }
        return finish(EXIT_STATUS_GUEST_OUT_OF_MEMORY);
    }
    return STEP::GO_ON;
}

bool SUPERVISOR::stopped_after_start() const {
    static const char* const STOPPED[] = {"poweroff", "saved", "aborted", "aborted-saved",
                                          "gurumeditation"};
    for (const char* state : STOPPED) {
        if (vm_.vm_state == state)
            return true;
    }
    return false;
}

bool SUPERVISOR::guest_fault_in_log() const {
    return vm_.vm_log.find("Guru Meditation") != std::string::npos ||
           vm_.log_shows_guest_out_of_memory();
}

bool SUPERVISOR::recover_machine(STEP& step) {
    const std::string& state = vm_.vm_state;
    bool saved = state == "saved" || state == "aborted-saved";
    bool killed = state == "aborted" && !guest_fault_in_log() &&
                  state_records_checkpoint(s.stored_checkpoint_mark, s.stored_checkpoint_cpu);
    if (!saved && !killed)
        return false;
    if (s.recoveries >= MAX_RECOVERIES) {
        fprintf(stderr,
                "%s NOTE: The VM stopped from outside %d times since the last checkpoint; it is "
                "not started again in this run.\n",
                LOG_PREFIX().c_str(), s.recoveries);
        if (killed)
            return false;  // a machine that keeps dying ends the job as a premature shutdown
        log_way_out(WAY::SAVED_FROM_OUTSIDE);
        step = temporary_exit(way_out(WAY::SAVED_FROM_OUTSIDE).temporary_reason);
        return true;
    }
    s.recoveries++;
    note_recoveries();
    if (saved) {
        // Saved from the VM window or by a host's shutdown script: the guest goes on from
        // where it was, and the time it ran is already counted.
        fprintf(stderr,
                "%s NOTE: The VM was stopped from outside with its state saved ('%s'); it is "
                "started again and resumes from that state (restart %d of %d).\n",
                LOG_PREFIX().c_str(), state.c_str(), s.recoveries, MAX_RECOVERIES);
    } else {
        // Killed by the host (its out-of-memory killer picks the VM first) or by a person: the
        // guest goes back to its last checkpoint, and so does the job's time.
        fprintf(stderr,
                "%s NOTE: The VM process ended without a guest fault (state 'aborted': killed "
                "from outside); the VM goes back to its last checkpoint (elapsed time %f s) and "
                "starts again (restart %d of %d).\n",
                LOG_PREFIX().c_str(), s.stored_checkpoint_mark, s.recoveries, MAX_RECOVERIES);
        // The snapshot of the last checkpoint stored in this run, not the one the state file
        // named at the start (a later clean-up has deleted that one).
        vm_.checkpoint_snapshot = s.stored_snapshot;
        int r = ops_.restore_checkpoint();
        if (r != 0) {
            step = handle_pending_request();
            if (step == STEP::ENDED)
                return true;
            (void)stop_before_exit();
            log_way_out(WAY::RECOVERY_FAILED);
            step = temporary_exit(way_out(WAY::RECOVERY_FAILED).temporary_reason);
            return true;
        }
        s.job_elapsed = s.stored_checkpoint_mark;
        s.checkpoint_mark = s.stored_checkpoint_mark;
        s.job_cpu_time = s.stored_checkpoint_cpu;
        // A snapshot newer than the restored one (its state was never stored) is stale now.
        s.snapshot_clean_up_due = true;
    }
    // The new VM process counts its CPU time from 0.
    s.cpu_time_at_start = s.job_cpu_time;
    vm_.vm_pid = 0;
    int r = ops_.start_machine();
    if (r != 0) {
        step = handle_pending_request();
        if (step == STEP::ENDED)
            return true;
        (void)stop_before_exit();
        WAY way = saved ? WAY::SAVED_FROM_OUTSIDE : WAY::RECOVERY_FAILED;
        log_way_out(way);
        step = temporary_exit(way_out(way).temporary_reason);
        return true;
    }
    step = wait_for_online();
    // The time the machine took to come back is not the guest's.
    restart_run_count();
    s.machine_restarted = true;
    return true;
}

void SUPERVISOR::note_recoveries() {
    // Beside the checkpoint it counts against, so that a machine (or a corvane) that keeps dying
    // does not start again and again across runs either.
    (void)save_wrapper_state(s.stored_checkpoint_mark, s.stored_checkpoint_cpu, vm_);
}

int SUPERVISOR::pause_or_resume_by(double& deadline, bool pause) {
    // The clock starts at the first attempt after the request; every attempt (and the runner's
    // retries) is cut to it.
    if (deadline == 0)
        deadline = monotonic_seconds() + CONTROL_BOUND;
    requests.set_step_deadline(deadline);
    int retval = pause ? ops_.pause_machine() : ops_.resume_machine();
    requests.set_step_deadline(0);
    if (retval == 0)
        deadline = 0;
    return retval;
}

STEP SUPERVISOR::handle_suspend() {
    s.resume_deadline = 0;
    if (vm_.suspended) {
        s.pause_deadline = 0;
        return STEP::GO_ON;
    }
    int retval = pause_or_resume_by(s.pause_deadline, true);
    // A pause that succeeds shows that the guest ran until now.
    count_run_time(retval == 0 ? SEEN::RUNNING : SEEN::NOTHING);
    if (retval == 0)
        return STEP::GO_ON;
    if (handle_pending_request() == STEP::ENDED)
        return STEP::ENDED;
    // A machine that cannot be paused now is not left running for long while the client takes
    // the job to be suspended: past the bound it is stopped and the job put off.
    if (VBOX_MACHINE::is_session_locked_error(retval) || monotonic_seconds() >= s.pause_deadline) {
        s.pause_deadline = 0;
        log_way_out(WAY::PAUSE_FAILED);
        requests.set_step_deadline(monotonic_seconds() + REQUEST_BOUND, REQUEST_OVERRUN);
        (void)stop_before_exit();
        return temporary_exit(way_out(WAY::PAUSE_FAILED).temporary_reason);
    }
    return STEP::GO_ON;
}

STEP SUPERVISOR::resume_if_paused() {
    s.pause_deadline = 0;
    if (!vm_.suspended) {
        s.resume_deadline = 0;
        return STEP::GO_ON;
    }
    int retval = pause_or_resume_by(s.resume_deadline, false);
    count_run_time(SEEN::NOTHING);  // counting starts when the resume succeeded
    if (retval == 0)
        return STEP::GO_ON;
    if (handle_pending_request() == STEP::ENDED)
        return STEP::ENDED;
    if (VBOX_MACHINE::is_session_locked_error(retval) || monotonic_seconds() >= s.resume_deadline) {
        s.resume_deadline = 0;
        log_way_out(WAY::RESUME_FAILED);
        requests.set_step_deadline(monotonic_seconds() + REQUEST_BOUND, REQUEST_OVERRUN);
        (void)stop_before_exit();
        return temporary_exit(way_out(WAY::RESUME_FAILED).temporary_reason);
    }
    return STEP::GO_ON;
}

STEP SUPERVISOR::handle_run() {
    if (resume_if_paused() == STEP::ENDED)
        return STEP::ENDED;
    update_cpu_time();
    update_progress();
    (void)rt_.report_app_status(s.job_cpu_time, s.checkpoint_mark, s.progress);
    log_status_report();
    if (maybe_checkpoint() == STEP::ENDED)
        return STEP::ENDED;
    maybe_trickle_up();
    maybe_apply_preferences();
    return maybe_complete();
}

void SUPERVISOR::update_cpu_time() {
    if (s.cycle_count % 10 == 0)
        s.job_cpu_time = s.cpu_time_at_start + ops_.vm_cpu_time();
}

void SUPERVISOR::update_progress() {
    if (vm_.job_duration != 0) {
        s.progress = s.job_elapsed / vm_.job_duration;
    } else if (!vm_.fraction_done_filename.empty() &&
               read_progress_file(s.progress, vm_) == PROGRESS_FILE::NO_NUMBER &&
               !s.progress_file_noted) {
        // Kept at the last good value; said once a run (the guest may write it every second).
        s.progress_file_noted = true;
        fprintf(stderr,
                "%s NOTE: The progress file '%s' holds no number; the last progress (%f) is "
                "kept.\n",
                LOG_PREFIX().c_str(), vm_.fraction_done_filename.c_str(), s.progress);
    }
    if (s.progress > 1)
        s.progress = 1;
}

void SUPERVISOR::log_status_report() {
    if (s.job_elapsed - s.status_log_mark < 6000)
        return;
    s.status_log_mark = s.job_elapsed;
    if (vm_.job_duration != 0) {
        fprintf(stderr, "%s Status Report: Job Duration: '%f'\n", LOG_PREFIX().c_str(),
                vm_.job_duration);
    }
    if (s.job_elapsed != 0) {
        fprintf(stderr, "%s Status Report: Elapsed Time: '%f'\n", LOG_PREFIX().c_str(),
                s.job_elapsed);
    }
    fprintf(stderr, "%s Status Report: CPU Time: '%f'\n", LOG_PREFIX().c_str(), s.job_cpu_time);
    if (aid_.global_preferences.daily_xfer_limit_mb != 0) {
        fprintf(stderr, "%s Status Report: Network Bytes Sent (Total): '%f'\n",
                LOG_PREFIX().c_str(), s.net_bytes_sent);
        fprintf(stderr, "%s Status Report: Network Bytes Received (Total): '%f'\n",
                LOG_PREFIX().c_str(), s.net_bytes_received);
    }
}

STEP SUPERVISOR::maybe_checkpoint() {
    // The interval comes first: kesta_time_to_checkpoint enters a critical section whenever it
    // answers true, so it is asked only when a checkpoint will really be taken.
    double since =
        s.checkpoint_retry_mark > s.checkpoint_mark ? s.checkpoint_retry_mark : s.checkpoint_mark;
    if (s.job_elapsed < vm_.minimum_checkpoint_interval + since + s.checkpoint_offset) {
        return STEP::GO_ON;
    }
    if (!rt_.time_to_checkpoint())
        return STEP::GO_ON;
    if (s.checkpoint_offset > 0)
        s.checkpoint_offset = 0;
    // Snapshots that an earlier run or a failed clean-up left go first, so that none shares the
    // new one's name; the one the state file names stays.
    if (s.snapshot_clean_up_due)
        clean_up_snapshots(s.stored_snapshot);
    // The snapshot is of the guest as it is now; the time it is paused for it is not counted.
    count_run_time(SEEN::RUNNING);
    double elapsed = s.job_elapsed;
    std::string snapshot = checkpoint_snapshot_name(elapsed);
    int retval = ops_.take_checkpoint(elapsed);
    restart_run_count();
    if (retval != 0) {
        // A snapshot given up for a quit or abort: the request's way out, not a failed
        // checkpoint (the state file still names the last stored one).
        if (handle_pending_request() == STEP::ENDED)
            return STEP::ENDED;
        log_way_out(WAY::CHECKPOINT_FAILED, retval);
        (void)stop_before_exit();
        return temporary_exit(way_out(WAY::CHECKPOINT_FAILED).temporary_reason);
    }
    // The state carries the CPU time of this moment, not of the last tenth cycle, and names the
    // snapshot it goes with: a restart restores that one, whatever came after it.
    s.job_cpu_time = s.cpu_time_at_start + ops_.vm_cpu_time();
    s.checkpoint_mark = elapsed;
    int err = ::save_wrapper_state(elapsed, s.job_cpu_time, vm_, snapshot, job());
    if (err != 0) {
        // The snapshot exists but the state file still holds the last stored checkpoint; the
        // next interval tries again.
        fprintf(stderr,
                "%s ERROR: Could not store the checkpoint state in %s (%s); the checkpoint is "
                "tried again at the next interval.\n",
                LOG_PREFIX().c_str(), STATE_FILE_NAME, strerror(err));
        s.checkpoint_mark = s.stored_checkpoint_mark;
        s.checkpoint_retry_mark = elapsed;
    } else {
        s.stored_checkpoint_mark = s.checkpoint_mark;
        s.stored_checkpoint_cpu = s.job_cpu_time;
        s.recoveries = 0;
        s.stored_snapshot = snapshot;
        s.checkpoint_retry_mark = 0;
        fprintf(stderr, "%s Checkpoint completed.\n", LOG_PREFIX().c_str());
    }
    // The snapshot and its state make the checkpoint; the older snapshots go now (the one the
    // state still names, when it could not be stored, stays).
    clean_up_snapshots(err == 0 ? std::string() : s.stored_snapshot);
    // A quit or abort that arrived during the snapshot is carried out here, with the machine
    // stopped as the cycle would stop it; kesta_checkpoint_completed would otherwise end the
    // process with the machine still running.
    if (status_.quit_requested)
        return quit_now();
    if (status_.abort_requested)
        return abort_now();
    (void)rt_.checkpoint_completed();
    return STEP::GO_ON;
}

void SUPERVISOR::clean_up_snapshots(const std::string& keep) {
    int retval = ops_.delete_stale_snapshots(keep);
    s.snapshot_clean_up_due = retval != 0;
    if (retval != 0) {
        fprintf(stderr,
                "%s NOTE: Could not delete the older snapshots (%d); this is tried again at the "
                "next checkpoint.\n",
                LOG_PREFIX().c_str(), retval);
    }
}

void SUPERVISOR::maybe_trickle_up() {
    if (s.trickle_interval <= 0 || s.job_elapsed - s.trickle_mark < s.trickle_interval)
        return;
    s.trickle_mark = s.job_elapsed;
    fprintf(stderr, "%s Status Report: Trickle-Up Event.\n", LOG_PREFIX().c_str());
    char text[256];
    snprintf(text, sizeof(text), "<cpu_time>%f</cpu_time>", s.trickle_mark);
    int retval = rt_.send_trickle_up("cpu_time", text);
    if (retval != 0) {
        fprintf(stderr, "%s Sending Trickle-Up Event failed (%d).\n", LOG_PREFIX().c_str(), retval);
    }
}

void SUPERVISOR::maybe_apply_preferences() {
    if (!status_.reread_app_info)
        return;
    status_.reread_app_info = 0;
    fprintf(stderr, "%s Preference change detected\n", LOG_PREFIX().c_str());
    (void)rt_.parse_init_data_file();
    (void)rt_.get_init_data(aid_);
    apply_preference_limits(aid_, ops_);
    fprintf(stderr, "%s Checkpoint Interval is now %d seconds.\n", LOG_PREFIX().c_str(),
            truncate_to_int(aid_.checkpoint_period));
}

STEP SUPERVISOR::maybe_complete() {
    if (vm_.job_duration == 0 || s.job_elapsed <= vm_.job_duration)
        return STEP::GO_ON;
    record_outcome(0, vm_.enable_oska_dataformat);
    if (ops_.tear_down() != 0)
        return clean_up_pending(0);
    if (vm_.enable_oska_dataformat)
        write_completion_file();
    return finish(0);
}

void SUPERVISOR::switch_network_cable() {
    if (!vm_.enable_network)
        return;
    if (status_.suspend_network && !vm_.network_suspended) {
        (void)ops_.set_cable_connected(false);
    } else if (!status_.suspend_network && vm_.network_suspended) {
        (void)ops_.set_cable_connected(true);
    }
}

void SUPERVISOR::poll_network_counters() {
    if (aid_.global_preferences.daily_xfer_limit_mb == 0 || !vm_.enable_network || vm_.suspended) {
        return;
    }
    if (--s.net_poll_countdown > 0)
        return;
    s.net_poll_countdown = 600;
    double bytes = 0;
    if (ops_.read_bytes_sent(bytes) == 0 && bytes != s.net_bytes_sent) {
        s.net_bytes_sent = bytes;
        s.net_report_pending = true;
    }
    bytes = 0;
    if (ops_.read_bytes_received(bytes) == 0 && bytes != s.net_bytes_received) {
        s.net_bytes_received = bytes;
        s.net_report_pending = true;
    }
}

void SUPERVISOR::report_network_use() {
    if (!s.net_report_pending)
        return;
    if (rt_.report_app_status_aux(s.job_cpu_time, s.checkpoint_mark, s.progress, vm_.vm_pid,
                                  s.net_bytes_sent, s.net_bytes_received) == 0) {
        s.net_report_pending = false;
    }
}

STEP SUPERVISOR::pace_cycle() {
    s.cycle_length = monotonic_seconds() - s.cycle_start;
    if (s.cycle_length >= 1)
        return STEP::GO_ON;
    // One wait to the end of the second, cut short only by a client request, which is carried
    // out at once; the next cycle still starts when the second is over. A wait that comes back
    // early (kesta_sleep's 10 ms) waits out the rest. The monotonic clock is not moved by a step
    // of the wall clock, so such a step neither stretches nor cuts the second.
    double end = s.cycle_start + 1;
    double left = end - monotonic_seconds();
    for (;;) {
        if (rt_.wait_for_request(left) && handle_requests() == STEP::ENDED)
            return STEP::ENDED;
        left = end - monotonic_seconds();
        if (left <= 0)
            return STEP::GO_ON;
    }
}

bool SUPERVISOR::guest_runs() const {
    return !status_.suspended && vm_.online && !vm_.suspended && !vm_.restoring && !vm_.saving;
}

std::string SUPERVISOR::job() const {
    return job_tie(aid_, vm_);
}

int SUPERVISOR::save_wrapper_state(double job_elapsed, double job_cpu_time,
                                   const VBOX_MACHINE& vm) {
    return ::save_wrapper_state(job_elapsed, job_cpu_time, vm, s.stored_snapshot, job(),
                                s.recoveries);
}

void SUPERVISOR::restart_run_count() {
    s.run_mark = monotonic_seconds();
    s.guest_running = guest_runs();
}

void SUPERVISOR::count_run_time(SEEN seen) {
    // The monotonic clock does not move while the host is suspended (Linux's CLOCK_MONOTONIC),
    // and the guest does not run then: a host's sleep is never counted. A stretch in which this
    // program stood still (stopped, starved, a slow command) while the guest ran on is counted
    // in full, once a poll shows that the guest did run on.
    double now = monotonic_seconds();
    double stretch = now - s.run_mark;
    if (s.guest_running && stretch > 0) {
        if (stretch > UNSEEN_RUN_LIMIT && seen != SEEN::RUNNING) {
            if (seen == SEEN::NOTHING)
                return;  // kept until the next poll tells
            // Found stopped after a long stretch: how much of it the guest ran cannot be told.
            stretch = 0;
        }
        s.job_elapsed += stretch;
    }
    s.run_mark = now;
    s.guest_running = guest_runs();
}

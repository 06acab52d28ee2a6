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

SUPERVISOR::SUPERVISOR(VBOX_MACHINE& vm, MACHINE_OPS& ops, RUNTIME_OPS& rt, KESTA_STATUS& status,
                       APP_INIT_DATA& aid)
    : vm_(vm), ops_(ops), rt_(rt), status_(status), aid_(aid) {}

void SUPERVISOR::run() {
    if (restore_state() == STEP::ENDED)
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

STEP SUPERVISOR::quit_now() {
    log_way_out(status_.client_dead ? WAY::CLIENT_GONE : WAY::QUIT);
    ops_.restore_priority();
    (void)ops_.power_off();
    return temporary_exit(nullptr);
}

STEP SUPERVISOR::abort_now() {
    log_way_out(WAY::ABORTED);
    ops_.restore_priority();
    record_outcome(EXIT_STATUS_ABORTED);
    ops_.tear_down();
    ops_.dump_diagnostics(true);
    return finish(EXIT_STATUS_ABORTED);
}

// --- bring-up ---

void SUPERVISOR::record_outcome(int status, bool write_output_file) {
    JOB_OUTCOME outcome;
    outcome.status = status;
    outcome.write_output_file = write_output_file;
    int err = save_job_outcome(outcome);
    if (err != 0) {
        fprintf(stderr, "%s WARNING: Could not record the end of the job in %s (%s).\n",
                LOG_PREFIX().c_str(), OUTCOME_FILE_NAME, strerror(err));
    }
}

STEP SUPERVISOR::finish_ended_job() {
    JOB_OUTCOME outcome;
    if (!load_job_outcome(outcome))
        return STEP::GO_ON;
    // An earlier run ended the job and was stopped before it could tell the client: take away
    // what its tear-down left and report the same outcome. The job does not run again.
    log_way_out(WAY::ALREADY_ENDED, outcome.status);
    vm_.vm_target = vm_.machine_name;
    ops_.refresh_state(false);
    ops_.restore_priority();
    ops_.tear_down();
    if (outcome.write_output_file)
        write_completion_file();
    return finish(outcome.status);
}

STEP SUPERVISOR::restore_state() {
    if (finish_ended_job() == STEP::ENDED)
        return STEP::ENDED;
    load_wrapper_state(s.job_elapsed, s.job_cpu_time, vm_);
    s.cpu_time_at_start = s.job_cpu_time;
    s.checkpoint_mark = s.job_elapsed;
    s.stored_checkpoint_mark = s.checkpoint_mark;
    if (vm_.job_duration != 0 && s.job_elapsed > vm_.job_duration) {
        log_way_out(WAY::DURATION_ALREADY_PASSED);
        rt_.plain_exit(EXIT_STATUS_DURATION_PASSED);
        return STEP::ENDED;
    }
    return STEP::GO_ON;
}

STEP SUPERVISOR::bring_up_machine() {
    int retval = ops_.bring_up(state_records_checkpoint(s.job_elapsed, s.job_cpu_time));
    if (retval == 0)
        return STEP::GO_ON;
    return start_failed(retval);
}

STEP SUPERVISOR::start_failed(int result) {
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
    const START_FAILURE& row = classify_start_failure(result, vm_);
    const WAY_OUT& way = way_out(row.way);
    if (way.end == WAY_END::FINISH) {
        int status = way.status == WAY_STATUS_VARIES ? result : way.status;
        if (!row.skip_tear_down) {
            record_outcome(status);
            ops_.tear_down();
        }
        save_wrapper_state(s.job_elapsed, s.job_cpu_time, vm_);
        if (!row.logged_by_bring_up)
            log_way_out(row.way);
        if (row.dump_logs)
            ops_.dump_diagnostics(true);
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
            (void)ops_.power_off();
    }
    if (vm_.vm_pid != 0) {
        (void)rt_.report_app_status_aux(s.job_cpu_time, s.checkpoint_mark, s.progress, vm_.vm_pid,
                                        s.net_bytes_sent, s.net_bytes_received);
    }
    kesta_sleep(5);
    if (!row.logged_by_bring_up)
        log_way_out(row.way);
    return temporary_exit(way.temporary_reason);
}

STEP SUPERVISOR::wait_for_online() {
    fprintf(stderr, "%s Reporting VM Process ID to KESTA.\n", LOG_PREFIX().c_str());
    (void)rt_.report_app_status_aux(s.job_cpu_time, s.checkpoint_mark, s.progress, vm_.vm_pid,
                                    s.net_bytes_sent, s.net_bytes_received);
    s.online_deadline = wall_seconds() + 300;
    do {
        ops_.refresh_state(false);
        if (vm_.online && !vm_.restoring)
            break;
        kesta_sleep(1);
    } while (wall_seconds() <= s.online_deadline);
    ops_.lower_priority();
    ops_.refresh_state(true);
    if (wall_seconds() >= s.online_deadline) {
        log_way_out(WAY::ONLINE_TIMEOUT);
        ops_.restore_priority();
        (void)ops_.power_off();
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
    s.cycle_start = wall_seconds();
    s.cycle_count++;
    ops_.refresh_state(true);
    if (handle_quit_and_abort() == STEP::ENDED)
        return STEP::ENDED;
    if (check_machine() == STEP::ENDED)
        return STEP::ENDED;
    STEP step = status_.suspended ? handle_suspend() : handle_run();
    if (step == STEP::ENDED)
        return STEP::ENDED;
    switch_network_cable();
    poll_network_counters();
    report_network_use();
    // Requests carried out during the pace change the machine for the next cycle; this one is
    // counted with the machine as its steps left it.
    bool machine_suspended = vm_.suspended;
    bool slept = false;
    if (pace_cycle(slept) == STEP::ENDED)
        return STEP::ENDED;
    count_elapsed(slept, machine_suspended);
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
            (void)ops_.power_off();
            return temporary_exit(way_out(WAY::HOST_OUT_OF_MEMORY).temporary_reason);
        }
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
        ops_.tear_down();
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
        ops_.restore_priority();
        ops_.dump_diagnostics(true);
        (void)ops_.power_off();
        return finish(EXIT_STATUS_GUEST_OUT_OF_MEMORY);
    }
    return STEP::GO_ON;
}

STEP SUPERVISOR::handle_suspend() {
    if (vm_.suspended)
        return STEP::GO_ON;
    int retval = ops_.pause_machine();
    if (retval != 0 && VBOX_MACHINE::is_session_locked_error(retval)) {
        log_way_out(WAY::PAUSE_FAILED);
        (void)ops_.power_off();
        return temporary_exit(way_out(WAY::PAUSE_FAILED).temporary_reason);
    }
    return STEP::GO_ON;
}

STEP SUPERVISOR::resume_if_paused() {
    if (!vm_.suspended)
        return STEP::GO_ON;
    int retval = ops_.resume_machine();
    if (retval != 0 && VBOX_MACHINE::is_session_locked_error(retval)) {
        log_way_out(WAY::RESUME_FAILED);
        (void)ops_.power_off();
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
    } else if (!vm_.fraction_done_filename.empty()) {
        read_progress_file(s.progress, vm_);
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
    int retval = ops_.take_checkpoint(s.job_elapsed);
    if (retval != 0) {
        log_way_out(WAY::CHECKPOINT_FAILED, retval);
        (void)ops_.power_off();
        return temporary_exit(way_out(WAY::CHECKPOINT_FAILED).temporary_reason);
    }
    // The state carries the CPU time of this moment, not of the last tenth cycle.
    s.job_cpu_time = s.cpu_time_at_start + ops_.vm_cpu_time();
    s.checkpoint_mark = s.job_elapsed;
    int err = save_wrapper_state(s.job_elapsed, s.job_cpu_time, vm_);
    if (err != 0) {
        // The snapshot exists but the state file still holds the last stored checkpoint; the
        // next interval tries again.
        fprintf(stderr,
                "%s ERROR: Could not store the checkpoint state in %s (%s); the checkpoint is "
                "tried again at the next interval.\n",
                LOG_PREFIX().c_str(), STATE_FILE_NAME, strerror(err));
        s.checkpoint_mark = s.stored_checkpoint_mark;
        s.checkpoint_retry_mark = s.job_elapsed;
    } else {
        s.stored_checkpoint_mark = s.checkpoint_mark;
        s.checkpoint_retry_mark = 0;
        fprintf(stderr, "%s Checkpoint completed.\n", LOG_PREFIX().c_str());
    }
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
    ops_.tear_down();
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

STEP SUPERVISOR::pace_cycle(bool& slept) {
    s.cycle_length = wall_seconds() - s.cycle_start;
    if (s.cycle_length < 0 || s.cycle_length > 60)
        s.cycle_length = 0;
    double rest = 1 - s.cycle_length;
    slept = rest > 0;
    if (!slept)
        return STEP::GO_ON;
    // One wait to the end of the second, cut short only by a client request, which is carried
    // out at once; the next cycle still starts when the second is over. A wait that comes back
    // early (kesta_sleep's 10 ms) waits out the rest, so the job's clock does not run ahead of
    // the wall clock. (After a clock jump `left` is out of range and nothing more is waited.)
    double end = wall_seconds() + rest;
    double left = rest;
    for (;;) {
        if (rt_.wait_for_request(left) && handle_requests() == STEP::ENDED)
            return STEP::ENDED;
        double now_left = end - wall_seconds();
        if (now_left <= 0 || now_left > left)
            return STEP::GO_ON;
        left = now_left;
    }
}

void SUPERVISOR::count_elapsed(bool slept, bool machine_suspended) {
    if (status_.suspended || machine_suspended)
        return;
    s.job_elapsed += slept ? 1 : s.cycle_length;
}

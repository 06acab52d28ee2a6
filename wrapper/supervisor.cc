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

#define HWVIRT_URL "https://en.wikipedia.org/wiki/X86_virtualization"

const char* const CLEAN_UP_REASON = "VM environment needed to be cleaned up.";
const char* const UNMANAGEABLE_REASON = "VM job unmanageable, restarting later.";

const START_FAILURE start_failures[] = {
    {"registration query timed out",
     [](int result, const VBOX_MACHINE&) { return result == VBOX_BRING_UP_QUERY_TIMEOUT; },
     "    KESTA will be notified that it needs to clean up the environment.\n"
     "    This is a temporary problem and so this job will be rescheduled for another time.\n",
     START_OUTCOME::TEMPORARY, CLEAN_UP_REASON, 0, false, false},
    {"machine already running",
     [](int result, const VBOX_MACHINE&) { return result == ERR_PROCESS_NOT_EXITED; },
     "   NOTE: VM was already running.\n"
     "    KESTA will be notified that it needs to clean up the environment.\n"
     "    This might be a temporary problem and so this job will be rescheduled for another "
     "time.\n",
     START_OUTCOME::TEMPORARY, CLEAN_UP_REASON, 0, false, false},
    {"client too old for the guest",
     [](int result, const VBOX_MACHINE&) { return result == ERR_INVALID_PARAM; }, nullptr,
     START_OUTCOME::TEMPORARY, "Please upgrade KESTA to the latest version.", 0, false, false},
    {"service crashed during restore",
     [](int result, const VBOX_MACHINE&) { return result == VBOX_E_RPC_SERVER_UNAVAILABLE; },
     "    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n"
     "    operation and this job cannot be recovered.\n",
     START_OUTCOME::UNRECOVERABLE, nullptr, ERR_EXEC, true, false},
    // A VBoxManage that hung or crashed says nothing about the job: put it off, keep the machine.
    {"VBoxManage did not finish",
     [](int result, const VBOX_MACHINE&) {
         return result == VBM_E_TOOL_SIGNALLED || result == VBM_E_TOOL_TIMED_OUT;
     },
     "   NOTE: VBoxManage did not finish a command (it hung or was ended by a signal).\n"
     "    This might be a temporary problem and so this job will be rescheduled for another "
     "time.\n",
     START_OUTCOME::TEMPORARY, UNMANAGEABLE_REASON, 0, false, false},
    {"hardware acceleration disabled",
     [](int, const VBOX_MACHINE& vm) { return vm.log_shows_hwvirt_disabled(); },
     "   NOTE: KESTA has detected that your computer's processor supports hardware acceleration "
     "for\n"
     "    virtual machines but the hypervisor failed to successfully launch with this feature "
     "enabled.\n"
     "    This means that the hardware acceleration feature has been disabled in the computer's "
     "BIOS.\n"
     "    Please enable this feature in your computer's BIOS.\n"
     "    Intel calls it 'VT-x'\n"
     "    AMD calls it 'AMD-V'\n"
     "    More information can be found here: " HWVIRT_URL "\n"
     "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n",
     START_OUTCOME::UNRECOVERABLE, nullptr, ERR_EXEC, false, false},
    {"hardware acceleration unsupported",
     [](int, const VBOX_MACHINE& vm) { return vm.log_shows_hwvirt_unsupported(); },
     "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was "
     "configured to require\n"
     "    hardware acceleration for virtual machines, but your processor does not support the "
     "required feature.\n"
     "    Please report this issue to the project so that it can be addresssed.\n",
     START_OUTCOME::UNRECOVERABLE, nullptr, START_STATUS_RESULT, false, false},
    {"hardware acceleration in use",
     [](int, const VBOX_MACHINE& vm) { return vm.log_shows_hwvirt_in_use(); },
     "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
     "acceleration\n"
     "    for virtual machines feature in exclusive mode.\n",
     START_OUTCOME::TEMPORARY, "Forign VM Hypervisor locked hardware acceleration features.", 0,
     false, false},
    {"host out of memory",
     [](int, const VBOX_MACHINE& vm) { return vm.log_shows_host_out_of_memory(); },
     "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
     "machine.\n"
     "    This might be a temporary problem and so this job will be rescheduled for another "
     "time.\n",
     START_OUTCOME::TEMPORARY, "VM Hypervisor was unable to allocate enough memory to start VM.", 0,
     false, false},
    {"session locked",
     [](int result, const VBOX_MACHINE&) { return VBOX_MACHINE::is_session_locked_error(result); },
     "   NOTE: VM session lock error encountered.\n"
     "    KESTA will be notified that it needs to clean up the environment.\n"
     "    This might be a temporary problem and so this job will be rescheduled for another "
     "time.\n",
     START_OUTCOME::TEMPORARY, CLEAN_UP_REASON, 0, false, false},
    {"any other failure", [](int, const VBOX_MACHINE&) { return true; }, nullptr,
     START_OUTCOME::UNRECOVERABLE, nullptr, START_STATUS_RESULT, false, true},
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
    fprintf(stderr,
            "%s ERROR: Could not write the temporary exit file (%d). The job cannot be "
            "rescheduled and ends now.\n",
            LOG_PREFIX().c_str(), retval);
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
    ops_.restore_priority();
    (void)ops_.power_off();
    return temporary_exit(nullptr);
}

STEP SUPERVISOR::abort_now() {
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
    fprintf(stderr,
            "%s NOTE: This job already ended (exit status %d); removing what is left of its VM "
            "and reporting that.\n",
            LOG_PREFIX().c_str(), outcome.status);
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
    if (vm_.register_only && result == ERR_FOPEN) {
        fprintf(stderr, "%s Register-only mode: the VM is registered and was not started.\n",
                LOG_PREFIX().c_str());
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
    if (row.outcome == START_OUTCOME::UNRECOVERABLE) {
        int status = row.status == START_STATUS_RESULT ? result : row.status;
        if (!row.skip_tear_down) {
            record_outcome(status);
            ops_.tear_down();
        }
        save_wrapper_state(s.job_elapsed, s.job_cpu_time, vm_);
        if (row.startup_error_reason != nullptr) {
            fprintf(stderr, "%s\n%s", LOG_PREFIX().c_str(), row.startup_error_reason);
        }
        if (row.dump_logs)
            ops_.dump_diagnostics(true);
        return finish(status);
    }
    if (vm_.vm_pid != 0) {
        (void)rt_.report_app_status_aux(s.job_cpu_time, s.checkpoint_mark, s.progress, vm_.vm_pid,
                                        s.net_bytes_sent, s.net_bytes_received);
    }
    kesta_sleep(5);
    if (row.startup_error_reason != nullptr) {
        fprintf(stderr, "%s\n%s", LOG_PREFIX().c_str(), row.startup_error_reason);
    }
    return temporary_exit(row.temporary_reason);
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
        fprintf(stderr,
                "%s NOTE: VM failed to enter an online state within the timeout period.\n"
                "%s   This might be a temporary problem and so this job will be rescheduled for "
                "another time.\n",
                LOG_PREFIX().c_str(), LOG_PREFIX().c_str());
        ops_.restore_priority();
        (void)ops_.power_off();
        return temporary_exit("VM Hypervisor failed to enter an online state in a timely fashion.");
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
    count_elapsed(pace_cycle());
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
            fprintf(stderr,
                    "%s NOTE: VirtualBox has failed to allocate enough memory to continue.\n"
                    "%s   This might be a temporary problem and so this job will be rescheduled "
                    "for another time.\n",
                    LOG_PREFIX().c_str(), LOG_PREFIX().c_str());
            ops_.restore_priority();
            (void)ops_.power_off();
            return temporary_exit("VM Hypervisor was unable to allocate enough memory.");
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
            fprintf(stderr, "%s VM Premature Shutdown Detected.\n", LOG_PREFIX().c_str());
            ops_.dump_diagnostics(true);
            return finish(status);
        }
        fprintf(stderr, "%s Virtual machine exited.\n", LOG_PREFIX().c_str());
        ops_.dump_diagnostics(false);
        return finish(0);
    }
    if (vm_.log_shows_guest_out_of_memory()) {
        fprintf(stderr, "%s ERROR: VM reports there is not enough memory to finish the task.\n",
                LOG_PREFIX().c_str());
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
        fprintf(stderr, "%s ERROR: VM task failed to pause, rescheduling task for a later time.\n",
                LOG_PREFIX().c_str());
        (void)ops_.power_off();
        return temporary_exit(UNMANAGEABLE_REASON);
    }
    return STEP::GO_ON;
}

STEP SUPERVISOR::handle_run() {
    if (vm_.suspended) {
        int retval = ops_.resume_machine();
        if (retval != 0 && VBOX_MACHINE::is_session_locked_error(retval)) {
            fprintf(stderr,
                    "%s ERROR: VM task failed to resume, rescheduling task for a later time.\n",
                    LOG_PREFIX().c_str());
            (void)ops_.power_off();
            return temporary_exit(UNMANAGEABLE_REASON);
        }
    }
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
        fprintf(stderr,
                "%s ERROR: Checkpoint maintenance failed, rescheduling task for a later time. "
                "(%d)\n",
                LOG_PREFIX().c_str(), retval);
        (void)ops_.power_off();
        return temporary_exit(UNMANAGEABLE_REASON);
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

bool SUPERVISOR::pace_cycle() {
    s.cycle_length = wall_seconds() - s.cycle_start;
    if (s.cycle_length < 0 || s.cycle_length > 60)
        s.cycle_length = 0;
    double rest = 1 - s.cycle_length;
    if (rest <= 0)
        return false;
    kesta_sleep(rest);
    // kesta_sleep comes back about 10 ms early. The cycle counts as a whole second, so it waits
    // out what is left of it; otherwise the job's clock would run 1% ahead of the wall clock.
    // (After a clock jump `left` is out of range and nothing more is waited.)
    double left = s.cycle_start + 1 - wall_seconds();
    if (left > 0 && left < rest)
        kesta_sleep(left);
    return true;
}

void SUPERVISOR::count_elapsed(bool slept) {
    if (status_.suspended || vm_.suspended)
        return;
    s.job_elapsed += slept ? 1 : s.cycle_length;
}

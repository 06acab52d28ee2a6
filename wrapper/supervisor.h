// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The supervision loop: restores the wrapper's state, brings the machine up (sorting start
// failures into those that end the job and those that only postpone it), waits for it to come
// online, then follows the machine and the client once a second until the job ends. Every way
// out goes through the runtime's finish or temporary exit (or, once at start, a plain exit with
// status 197). Main thread; KESTA_STATUS is read as the runtime's timer thread leaves it.
//
// Each step is a member function that returns GO_ON or ENDED. ENDED means a way out was taken:
// in the program the runtime call does not return, with test fakes the step returns at once.
#pragma once

#include <string>

#include "vbox/vbm_spawn.h"
#include "wrapper/ops.h"
#include "wrapper/ways_out.h"

struct APP_INIT_DATA;
struct KESTA_STATUS;
struct VBOX_MACHINE;

enum class STEP { GO_ON, ENDED };

// Exit statuses the wrapper chooses itself.
constexpr int EXIT_STATUS_ABORTED = 194;  // abort, or an early stop without a status
constexpr int EXIT_STATUS_GUEST_OUT_OF_MEMORY = 205;
constexpr int EXIT_STATUS_DURATION_PASSED = 197;  // plain exit at start-up
constexpr int TEMPORARY_EXIT_DELAY = 86400;       // seconds until the client restarts the job
// Times a machine stopped from outside (saved, or its process killed) is started again before
// the next checkpoint.
constexpr int MAX_RECOVERIES = 3;
// How long a started machine may take to come online, in seconds.
constexpr double ONLINE_WAIT = 300;

// One row of the start-failure table; the first row whose test matches decides. Its text, its
// outcome and its status are those of its way out (wrapper/ways_out.h): a temporary exit puts
// the job off, a finish ends it (with the way's status, or bring_up's result where it varies).
struct START_FAILURE {
    bool (*matches)(int result, const VBOX_MACHINE& vm);
    WAY way;
    bool skip_tear_down;
    bool dump_logs;
    bool logged_by_bring_up;  // the bring-up logged the way's text itself
};

// The row for a failed bring_up result, judged with the machine's log as `vm.vm_log` holds it.
const START_FAILURE& classify_start_failure(int result, const VBOX_MACHINE& vm);

// The CPU cap (percent) and the bandwidth limit (KB/s, 0 = leave untouched) that the
// computing preferences ask for.
struct PREFERENCE_LIMITS {
    int cpu_cap = 100;
    int bandwidth_kb = 0;
};
PREFERENCE_LIMITS preference_limits(const APP_INIT_DATA& aid);
// Applies them: set_cpu_cap always, set_bandwidth_limit when there is a limit.
void apply_preference_limits(const APP_INIT_DATA& aid, MACHINE_OPS& ops);
void apply_preference_limits(APP_INIT_DATA& aid, VBOX_MACHINE& vm);

// Values held by the loop; times in seconds.
struct LOOP_STATE {
    double job_elapsed = 0;  // the time the guest ran for the job (see count_run_time)
    double job_cpu_time = 0;
    double cpu_time_at_start = 0;
    double checkpoint_mark = 0;          // job_elapsed at the last checkpoint
    double stored_checkpoint_mark = 0;   // checkpoint_mark of the last checkpoint stored
    double checkpoint_retry_mark = 0;    // job_elapsed of a checkpoint whose state was not stored
    std::string stored_snapshot;         // the snapshot the state file names (empty: none named)
    bool snapshot_clean_up_due = false;  // stale snapshots may be left: deleted before the next
    double stored_checkpoint_cpu = 0;    // job_cpu_time of the last checkpoint stored
    int recoveries = 0;                  // restarts of a machine stopped from outside since then
    bool machine_restarted = false;      // this cycle started the machine again
    bool restarting = false;             // the job ran before: its bring-up restores a checkpoint
    double progress = 0;
    bool progress_file_noted = false;  // the progress file held no number (logged once a run)
    double checkpoint_offset = 0;      // added to the first checkpoint interval only
    double trickle_interval = 0;
    double status_log_mark = 0;
    double trickle_mark = 0;
    double net_bytes_sent = 0;
    double net_bytes_received = 0;
    bool net_report_pending = false;
    int net_poll_countdown = 600;
    int cycle_count = 0;
    double cycle_start = 0;      // monotonic_seconds() at the start of the cycle
    double cycle_length = 0;     // how long its steps took, on the same clock
    double run_mark = 0;         // monotonic time up to which the guest's run time is counted
    bool guest_running = false;  // the guest ran for the job at run_mark
    double online_deadline = 0;  // monotonic
    double pause_deadline = 0;   // the client says suspend: paused by then (monotonic; 0: none)
    double resume_deadline = 0;  // the client says resume: resumed by then
};

// How long carrying out the client's requests may take, in seconds (monotonic clock):
// - a quit or abort (or a stop signal, or a client that is gone) gives up whatever is being done
//   (retries and waits at once, a VirtualBox call that is running after IN_FLIGHT_GRACE), and
//   its way out (power-off, removal for an abort, the end files) runs to
//   REQUEST_BOUND from the moment it is seen; a VirtualBox call started before that may run
//   REQUEST_OVERRUN past it, so corvane has exited REQUEST_BOUND after the request when
//   VirtualBox answers, and REQUEST_BOUND + REQUEST_OVERRUN after it at most when it does not;
// - a suspend (resume) has the machine paused (resumed) within CONTROL_BOUND, every attempt cut
//   to it, or takes the failed pause's (resume's) way out then, whose power-off runs to
//   REQUEST_BOUND more.
constexpr double REQUEST_BOUND = 30;
// A VirtualBox call that is running when the request comes may finish within this (a snapshot
// about to be done is kept); past it, it is killed.
constexpr double IN_FLIGHT_GRACE = 10;
constexpr double REQUEST_OVERRUN = 15;
constexpr double CONTROL_BOUND = 30;

// The way out of a quit: a stop signal's, a lost client's, or the client's quit.
WAY quit_way(const KESTA_STATUS& status);

// Ties the VirtualBox calls to the client's requests (CALL_LIMITS, vbox/vbm_spawn.h): while the
// job is being run, a pending quit or abort gives up what is being done; once a way out is being
// carried out nothing is given up any more, and its calls run to the request's deadline (or to a
// step's own, set_step_deadline). Main thread.
class CLIENT_REQUESTS : public CALL_LIMITS {
  public:
    explicit CLIENT_REQUESTS(const KESTA_STATUS& status) : status_(status) {}
    // A quit, an abort, a stop signal or a client that is gone is waiting to be carried out.
    bool pending();
    bool give_up() override;
    bool stop_running() override;
    double deadline() override;
    double overrun() override;
    // A way out begins: its calls are no longer given up (a request limits them to its deadline).
    void carry_out() { carrying_out_ = true; }
    // A step that has to be done by `deadline` (monotonic; 0: none), its calls killed then, or
    // `overrun` later.
    void set_step_deadline(double deadline, double overrun = 0);

  private:
    const KESTA_STATUS& status_;
    bool carrying_out_ = false;
    bool seen_yet_ = false;
    double seen_ = 0;  // when a pending request was first seen (monotonic)
    double step_deadline_ = 0;
    double step_overrun_ = 0;
};

// What the step before a count of run time has shown of the machine.
enum class SEEN {
    RUNNING,  // a poll found it running, or a pause of it succeeded
    STOPPED,  // a poll found it paused, offline or not yet (or no longer) running its guest
    NOTHING,  // nothing new
};

// A stretch longer than this that no poll has shown the guest running through is counted only
// once a poll has (and not at all when the poll finds the machine stopped).
constexpr double UNSEEN_RUN_LIMIT = 60;

class SUPERVISOR {
  public:
    // `aid` is the wrapper's own init-data record; it is re-read on preference changes.
    SUPERVISOR(VBOX_MACHINE& vm, MACHINE_OPS& ops, RUNTIME_OPS& rt, KESTA_STATUS& status,
               APP_INIT_DATA& aid);

    ~SUPERVISOR();
    SUPERVISOR(const SUPERVISOR&) = delete;
    SUPERVISOR& operator=(const SUPERVISOR&) = delete;

    LOOP_STATE s;
    // The client's requests as they limit the VirtualBox calls; installed by run().
    CLIENT_REQUESTS requests;

    // Bring-up, then cycles until a way out is taken. Returns only with fakes.
    void run();

    // Bring-up steps, in order.
    STEP finish_ended_job();   // a job whose end was recorded is finished, not run again
    STEP restore_state();      // an ended job; load the state file; the 197 rule
    STEP bring_up_machine();   // bring_up and the start-failure table
    STEP wait_for_online();    // VM process report, online wait, priority
    void publish_endpoints();  // floppy, endpoint files, state file; reread flag

    // One cycle, and its steps in order.
    STEP run_cycle();
    STEP handle_quit_and_abort();
    STEP check_machine();   // offline ends, guest out of memory
    STEP handle_suspend();  // client says suspend
    STEP handle_run();      // client says run: resume, CPU, progress, reports, ...
    void update_cpu_time();
    void update_progress();
    void log_status_report();
    STEP maybe_checkpoint();
    void maybe_trickle_up();
    void maybe_apply_preferences();
    STEP maybe_complete();
    void switch_network_cable();
    void poll_network_counters();
    void report_network_use();
    STEP resume_if_paused();
    // Deletes the snapshots but the current one and `keep`; a failure is logged and the clean-up
    // is due again before the next snapshot.
    void clean_up_snapshots(const std::string& keep);
    // The rest of the second. A client request that comes in meanwhile is carried out at once
    // (handle_requests).
    STEP pace_cycle();
    // Quit, abort, suspend, resume, preferences and the network cable, as the cycle's steps
    // would carry them out; nothing that runs once a second.
    STEP handle_requests();
    // Elapsed time is the time the guest ran for the job: measured on the monotonic clock, from
    // one mark to the next, while the machine runs (not paused, also not for a snapshot) and the
    // client does not say suspend. Adds the stretch since the last mark when the guest ran then
    // (see UNSEEN_RUN_LIMIT), then sets the mark with the machine as it is now.
    void count_run_time(SEEN seen);
    // A new mark without counting the stretch before it (the machine was paused for a snapshot).
    void restart_run_count();
    // The guest runs for the job: the machine runs its guest and the client does not say suspend.
    bool guest_runs() const;
    // What ties the state and outcome files to this job (job_tie).
    std::string job() const;

    // The ways out the steps share.
    // A quit or abort that is pending is carried out (quit_now, abort_now); GO_ON when none is.
    // The steps ask it before they judge a failure: a call given up for the request says
    // nothing about the machine.
    STEP handle_pending_request();
    STEP quit_now();
    // The way out of a quit or abort begins: nothing is given up any more, and the machine is
    // addressed by its name if the bring-up did not get to it.
    void begin_request_way_out();
    STEP abort_now();
    // Powers the machine off before a temporary exit; when that fails, logs that it still runs
    // and lowers its priority. False when it still runs.
    bool stop_before_exit();
    // The job has ended with `status` (recorded) but its machine could not be powered off: the
    // job is put off, and the next start removes the machine and reports the end.
    STEP clean_up_pending(int status);
    // A machine found stopped from outside with its state saved is started again; one whose
    // process was killed without a guest fault goes back to its checkpoint and starts again
    // (MAX_RECOVERIES times between checkpoints). True when this took a way (in `step`).
    bool recover_machine(STEP& step);
    bool guest_fault_in_log() const;
    // The last poll found the machine stopped (at rest or crashed) although it was started.
    bool stopped_after_start() const;
    void note_recoveries();
    STEP temporary_exit(const char* reason, bool is_notice = false);
    STEP finish(int status);
    STEP start_failed(int result);
    // Records durably that the job ends with `status`, before its machine is torn down.
    void record_outcome(int status, bool write_output_file = false);

  private:
    // The state file with the two times, the snapshot the last stored checkpoint names and this
    // job (hides the free function of the same name inside the loop).
    int save_wrapper_state(double job_elapsed, double job_cpu_time, const VBOX_MACHINE& vm);
    // The pause or resume of the client's suspend or resume, within CONTROL_BOUND of it.
    int pause_or_resume_by(double& deadline, bool pause);

    bool requests_installed_ = false;

    VBOX_MACHINE& vm_;
    MACHINE_OPS& ops_;
    RUNTIME_OPS& rt_;
    KESTA_STATUS& status_;
    APP_INIT_DATA& aid_;
};

// The runtime's temporary exit for `rt`; when it returns because its file cannot be written,
// logs so and ends the process with kesta_finish(the error). Used by the start-up too.
void temporary_exit_or_end(RUNTIME_OPS& rt, int delay, const char* reason, bool is_notice);

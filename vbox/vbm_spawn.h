// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The one place that starts programs for the VirtualBox control: every VBoxManage attempt goes
// through the installed COMMAND_RUNNER, which in the program is the real spawn
// (spawn_and_capture). Main thread; blocks until the program has ended and been reaped.
#pragma once

#include <string>
#include <vector>

// How one run of a program ended.
struct SPAWN_OUTCOME {
    int exit_status = 0;     // the exit code, when it exited
    int term_signal = 0;     // the signal that ended it, 0 when it exited
    bool timed_out = false;  // it ran past its bound and was killed
    bool given_up = false;   // the caller's limits gave it up while it ran, and it was killed
};

// What the caller's situation asks of the VirtualBox calls while a client's request waits. The
// wrapper installs one that follows the client: a quit or an abort gives up what is being done
// (the running program is killed, no retry and no wait goes on), and the way out it then takes
// runs to a deadline. Asked from the calling thread only; the answers may change at any time.
class CALL_LIMITS {
  public:
    virtual ~CALL_LIMITS() = default;
    // True when no program is to be started any more, and retries and waits of the caller end.
    virtual bool give_up() = 0;
    // True when a program that is running is to be killed now (it may be given a little longer
    // than give_up says, to finish what it does).
    virtual bool stop_running() { return give_up(); }
    // The monotonic time (monotonic_seconds) after which no program is started and no retry or
    // wait goes on, 0 for none.
    virtual double deadline() = 0;
    // How long a program started before the deadline may run past it (0: it is killed at the
    // deadline).
    virtual double overrun() { return 0; }
};

// Installs `limits` (not owned; it must outlive its use); nullptr: none (nothing is given up).
void set_call_limits(CALL_LIMITS* limits);
// The installed limits' answers (false and 0 without limits).
bool calls_given_up();
bool running_call_stopped();
double calls_deadline();

// How often a running program and a wait look at the limits, in seconds.
constexpr double CALL_LIMITS_CHECK_PERIOD = 0.1;

// The bound an attempt gets under the limits: `bound`, cut to the time to the deadline plus the
// limits' overrun when there is a deadline; 0 when no attempt may start (given up, or the
// deadline has passed).
double limited_bound(double bound);

// Sleeps `seconds` (as kesta_sleep); under limits in steps of CALL_LIMITS_CHECK_PERIOD, stopping
// early when they give up or the deadline comes. True when the whole time was slept.
bool limited_sleep(double seconds);

// Runs argv[0], found through PATH as execvp finds it, with argv as its arguments and no shell:
// stdin from /dev/null, stdout and stderr together on one pipe whose content lands in `output`
// (in the order written), no descriptor of the caller inherited beyond those three, every signal
// at its default action and none blocked. The program dies with the caller: its parent-death
// signal is SIGKILL, so that a corvane killed in the middle of a command leaves no VBoxManage that
// could act on the next run's machine (the signal is tied to the calling thread, which stays in
// this call until the program has ended; the VirtualBox control calls from the main thread
// only). It stays in the caller's process group. Interrupted reads and waits are resumed.
// Reading ends when the program has ended: what the pipe then holds is read, and a background
// child of the program that keeps the pipe open does not hold the caller. A positive
// `timeout_seconds` bounds the run on the monotonic clock: past it the program itself (not its
// process group: VirtualBox's service, which VBoxManage may have started, must live on) is
// killed with SIGKILL and reaped (outcome.timed_out, term_signal SIGKILL); a program that the
// installed CALL_LIMITS stop while it runs is killed the same way (outcome.given_up; its
// limits are asked every CALL_LIMITS_CHECK_PERIOD). Returns 0 once the
// program has ended (outcome says how), or the errno of a program that could not be started
// (output empty). No zombie and no descriptor are left behind (a killed program stuck in the
// kernel is reaped by a later call).
int spawn_and_capture(const std::vector<std::string>& argv, std::string& output,
                      double timeout_seconds, SPAWN_OUTCOME& outcome);

// Tests only: false makes the spawn notice a program's end by polling, as it does on kernels
// without pidfd_open (before Linux 5.3). Default true.
void spawn_watch_with_pidfd(bool use);

// Where the VirtualBox control sends every program it runs. The program keeps the real spawn;
// tests, fuzz targets and the admin tools install a runner of their own (a recording one, one
// that answers from a script).
class COMMAND_RUNNER {
  public:
    virtual ~COMMAND_RUNNER() = default;
    // Same contract as spawn_and_capture.
    virtual int run(const std::vector<std::string>& argv, std::string& output,
                    double timeout_seconds, SPAWN_OUTCOME& outcome) = 0;
};

// Installs `runner` (not owned; it must outlive its use); nullptr puts the real spawn back.
void set_command_runner(COMMAND_RUNNER* runner);
// The runner in use.
COMMAND_RUNNER& command_runner();

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The public calls of the client runtime: the application side of the protocol with the KESTA
// client. kesta_init_options is called once at start (main thread); from then on the runtime's
// timer thread keeps the link with the client and turns its requests into kesta_status flags,
// which the application reads directly. Every other call is made from the application's main
// thread. Without init data or shared area the runtime runs standalone: every call works and
// nothing is sent. The process ends only through kesta_finish, kesta_temporary_exit,
// kesta_checkpoint_completed (pending quit or abort) or kesta_init_options (a slot held by another
// process), all through kesta_exit, or at once after a second stop signal (diagnostics.h).
#pragma once

#include <atomic>

#include "runtime/app_init_data.h"

// The application zero-fills the record and sets what it wants (each 0 or 1).
struct KESTA_OPTIONS {
    int slot_owner;           // hold "kesta_lockfile"; kesta_finish(0) leaves "kesta_finish_called"
    int watch_client;         // read heartbeats, check that the client is alive
    int send_trickle_ups;     // kesta_send_trickle_up allowed
    int handle_control_msgs;  // read the control channel into kesta_status
};

// The client's requests as the timer thread leaves them. Written by the timer thread (the
// application may set and clear reread_app_info) and read by the main thread without a lock.
struct KESTA_STATUS {
    std::atomic<int> client_dead{0};      // no heartbeat for 30 s, or the client process is gone
    std::atomic<int> suspended{0};        // between "<suspend/>" and "<resume/>"
    std::atomic<int> quit_requested{0};   // after "<quit/>"
    std::atomic<int> reread_app_info{0};  // after "<reread_app_info/>": re-read the init data
    std::atomic<int> abort_requested{0};  // after "<abort/>"
    std::atomic<int> suspend_network{0};  // suspend_network of the last heartbeat message
    // The system's stop signal (SIGTERM, SIGINT or SIGHUP) that corvane was sent, 0 when none; set
    // together with quit_requested, so that the job quits as after "<quit/>".
    std::atomic<int> stop_signal{0};
};

// The one process-wide status record.
extern KESTA_STATUS kesta_status;

// Initialises the runtime: diagnostics (stderr into "stderr.txt", signal handlers), slot lock
// (with slot_owner; when held by another process one 35 s wait, then, still held, one line in the
// log and exit(0) without writing any of the slot's files), init data, shared area, timer thread
// and the 0.1 s interval timer. 0, the diagnostics error (then nothing else is set up, the lock
// not taken), or the error of the thread or timer set-up. Missing init data or shared area is not
// an error.
int kesta_init_options(KESTA_OPTIONS& options);

// Re-reads "init_data.xml" into the runtime's record (area, options and countdown untouched).
// 0, ERR_FOPEN (no file: standalone message) or the parse error.
int kesta_parse_init_data_file();
// Copies the runtime's init data into `aid`; always 0.
int kesta_get_init_data(APP_INIT_DATA& aid);
// No client link (no init data or no shared area).
bool kesta_is_standalone();
// The process holds the slot lock (kesta_init_options with slot_owner has taken it).
bool kesta_holds_slot_lock();

// Waits `seconds`, or less when the timer thread takes a control message (or a heartbeat changes
// the network suspension) meanwhile, so that the application can carry the request out at once;
// true when cut short that way. A request taken since the last call cuts the next one short at
// once. Main thread.
bool kesta_wait_for_request(double seconds);

// True when the client's checkpoint period has run out; the caller is then inside a critical
// section until kesta_checkpoint_completed.
bool kesta_time_to_checkpoint();
// Records the CPU time, restarts the countdown and leaves the critical section; when that was
// the outermost one and a quit (status 0) or abort (status 194) is pending, ends the process.
// Otherwise 0.
int kesta_checkpoint_completed();

// Posts a status message. 0 (also standalone, where nothing is sent) or ERR_WRITE when the
// client has not yet taken the previous one (this one is dropped).
int kesta_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
// The same, with the id of a process whose resources belong to the job (0: none) and the
// network byte counts (0: not reported).
int kesta_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received);

// Writes "trickle_up.xml" (variety line, then the text) and has the timer thread tell the
// client. 0, ERR_NO_OPTION (send_trickle_ups not set), ERR_FOPEN or ERR_WRITE (also for an
// empty text).
int kesta_send_trickle_up(const char* variety, const char* text);

// Announce a URL / an address to the client (posted by the timer thread when the announce
// channel is free; a second call before the first was posted replaces the text). Nothing in
// standalone mode.
void kesta_web_graphics_url(const char* url);
void kesta_remote_desktop_addr(const char* address);

// Ends the job with `status`: the timer thread stops, 2 s wait, "kesta_finish_called" (slot
// owner, status 0), then kesta_exit. When that file cannot be written (logged), the status is
// its error (ERR_FOPEN, ERR_FWRITE or ERR_RENAME, as for kesta_temporary_exit) instead of 0.
[[noreturn]] void kesta_finish(int status);
// Writes "kesta_temporary_exit" (delay, reason and "notice" lines) so that the client restarts
// the job after `delay` seconds, then kesta_exit(0). The file is written to
// "kesta_temporary_exit.tmp", flushed to disk and renamed into place, so the client finds all of
// it or none. When that fails it is logged and the error returned, without exiting: ERR_FOPEN
// (the file cannot be made), ERR_FWRITE (not written or flushed: a full disk) or ERR_RENAME (not
// put in place).
int kesta_temporary_exit(int delay, const char* reason, bool is_notice);
// Releases the slot lock, ends the diagnostics, flushes every stream and exits with `status`.
[[noreturn]] void kesta_exit(int status);

// "%H:%M:%S (pid):" into `buffer` (cut to `size`); returns buffer.
char* kesta_msg_prefix(char* buffer, int size);

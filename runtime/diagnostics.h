// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Diagnostics of the runtime: stderr appended, unbuffered, to "stderr.txt" in the slot
// directory, and the fatal-signal handler kesta_catch_signal (an exported symbol), which writes
// a report with a stack trace using write(2) only and ends the process. The set-up runs once on
// the main thread before any other thread exists; the handler runs on whichever thread faulted.
#pragma once

#include <cstddef>

// Redirects stderr, installs kesta_catch_signal for SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS and
// SIGPIPE, and kesta_stop_signal_handler for SIGHUP, SIGINT and SIGTERM (a signal that is ignored
// stays ignored). 0; ERR_INVALID_PARAM when already done; ERR_FOPEN when stderr cannot be
// redirected (stderr then stays where it was, and no handler is installed).
int kesta_init_diagnostics();
bool kesta_diagnostics_initialised();
// Clears the initialised flag; the redirection stays in force. Always 0.
int kesta_finish_diagnostics();
// The status with which a fatal signal ends the process (193 until kesta_exit hands over its
// own). Async-signal-safe to read.
void kesta_set_exit_status(int status);

// From now on the stack trace writes the frames in [start, end) as "NAME(+0xOFFSET) [0xADDRESS]",
// OFFSET counted from start. kesta_init_diagnostics does so for the program's own code when
// backtrace_symbols cannot name it (a static program), so that a frame can be looked up in the
// program file with `addr2line -f -e PROGRAM 0xOFFSET` whatever address it was loaded at. Main
// thread, before any fatal signal can come.
void kesta_name_own_frames(const void* start, const void* end, const char* name);

// Writes the signal's line to stderr's descriptor. Returns for SIGHUP and SIGPIPE; for every
// other signal writes "Stack trace (N frames):", the frames and "Exiting...", then _exit()s with
// the fatal-signal status.
extern "C" void kesta_catch_signal(int signo);

// The line that kesta_catch_signal writes for each signal it names ("unknown signal %d\n" for
// the others); also read by the admin's log triage.
struct KESTA_SIGNAL_TEXT {
    int signo;
    const char* text;
};
extern const KESTA_SIGNAL_TEXT kesta_signal_texts[];
extern const size_t kesta_signal_text_count;

// A stop from the system (SIGHUP, SIGINT, SIGTERM): the first one is recorded for
// kesta_stop_signal (SIGHUP also writes its line of kesta_catch_signal) and the process goes on,
// so that the application can stop what it runs; the timer thread turns it into a quit. Any later
// one writes the line of kesta_second_stop_format and _exit()s with 128 + its number at once.
// Async-signal-safe: atomics and write(2) only.
extern "C" void kesta_stop_signal_handler(int signo);
// The first stop signal received, 0 while none came. Async-signal-safe.
int kesta_stop_signal();
// The exit status after a second stop signal.
constexpr int kesta_second_stop_status(int signo) {
    return 128 + signo;
}
// The line written after a second stop signal: "%s" its name (SIGTERM), "%d" the exit status;
// also read by the admin's log triage.
extern const char* const kesta_second_stop_format;

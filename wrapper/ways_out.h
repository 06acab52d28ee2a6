// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Every way in which corvane ends a run, with the text it logs for it: one table, from which the
// wrapper prints and which the admin's log triage (corvane-triage) reads, so that a way out
// cannot be added without its text being known to both.
#pragma once

#include <cstddef>
#include <string>

enum class WAY {
    // start-up
    RUNTIME_NOT_SET_UP,
    NO_HYPERVISOR,
    SANDBOX_WITH_WINDOW,
    REFUSED_VERSION,
    HOST_NOT_READY,
    JOB_FILE_UNREADABLE,
    DURATION_ALREADY_PASSED,
    ALREADY_ENDED,
    CLEAN_UP_PENDING,
    TEMPORARY_EXIT_UNWRITABLE,
    ABORTED_AT_START,
    // bring-up (the start-failure table)
    QUERY_TIMED_OUT,
    ALREADY_RUNNING,
    CLIENT_TOO_OLD,
    SERVICE_CRASHED,
    TOOL_DID_NOT_FINISH,
    HWVIRT_DISABLED,
    HWVIRT_UNSUPPORTED,
    HWVIRT_IN_USE,
    HOST_OUT_OF_MEMORY_AT_START,
    SESSION_LOCKED_AT_START,
    START_FAILED,
    RESTART_FAILED,
    REGISTERED_ONLY,
    ONLINE_TIMEOUT,
    // the loop
    QUIT,
    CLIENT_GONE,
    STOP_SIGNAL,
    ABORTED,
    HOST_OUT_OF_MEMORY,
    PREMATURE_SHUTDOWN,
    SAVED_FROM_OUTSIDE,
    RECOVERY_FAILED,
    MACHINE_EXITED,
    GUEST_OUT_OF_MEMORY,
    PAUSE_FAILED,
    RESUME_FAILED,
    CHECKPOINT_FAILED,
    DURATION_PASSED,
};

// How the run ends.
enum class WAY_END { FINISH, TEMPORARY_EXIT, PLAIN_EXIT };
constexpr int WAY_STATUS_VARIES = 1;  // no real status is 1: the status depends on the case

struct WAY_OUT {
    WAY way;
    const char* name;     // short stable name, e.g. "premature-shutdown"
    const char* summary;  // what happened, for an admin
    // The log text as a format: "%s" stands for the log-line prefix, "%d" for the one number the
    // text carries; "%s\n" alone on the first line puts the prefix on a line of its own before a
    // block of lines without it. Null: this way out logs nothing of its own (the runtime's
    // "called kesta_finish(N)" line shows it).
    const char* text;
    WAY_END end;
    int status;                    // FINISH / PLAIN_EXIT: the status, or WAY_STATUS_VARIES
    const char* temporary_reason;  // TEMPORARY_EXIT: the reason given to the client, or null
};

extern const WAY_OUT way_out_table[];
extern const size_t way_out_count;
const WAY_OUT& way_out(WAY way);

// The text of `way` as it goes to the log, with the prefix `prefix` and the number `number`.
std::string way_out_text(WAY way, const std::string& prefix, long long number = 0);
// Logs the text of `way` to stderr in one write (nothing when it has none).
void log_way_out(WAY way, long long number = 0);

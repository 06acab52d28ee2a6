// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "wrapper/ways_out.h"

#include <cstdio>

#include "wrapper/log.h"

// Keeps a table of the ways a run of corvane can end and turns a row of it into the message for
// stderr. A caller passes a WAY value and a number to log_way_out, which has way_out_text look up
// the row through way_out, fill in its template and hand back the finished string for writing. The
// code here only looks up and prints: the end kind, status and last string of a row are data for
// whoever calls way_out, and nothing here exits or acts on them. The table is constant and the
// functions keep no state between calls, so they need no set-up or order among themselves.
#define HWVIRT_URL "https://en.wikipedia.org/wiki/X86_virtualization"

namespace {

// Shared by the four rows that end with a VM still to be cleaned up, such as already-running and
// session-locked-at-start, so that they carry the same wording.
const char* const CLEAN_UP = "VM environment needed to be cleaned up.";
// Shared by seven rows where a VM could not be controlled or brought back, from a hung VBoxManage
// command to a failed pause, resume or checkpoint. A change of wording here changes all seven.
const char* const UNMANAGEABLE = "VM job unmanageable, restarting later.";
// Short names for the two common end kinds keep the rows compact. PLAIN_EXIT is spelled out in
// full in the two rows that use it.
constexpr WAY_END FINISH = WAY_END::FINISH;
// Rows with this end have status 0, and they are the only rows whose last string may be set. It is
// still null in some of them, such as quit, client-gone and stop-signal, so a reader of that field
// has to allow for null.
constexpr WAY_END TEMPORARY = WAY_END::TEMPORARY_EXIT;

}  // namespace

// Each row holds the WAY, a short label, a description, the message template, the end kind, a
// status and a last string or null. Labels do not always follow the enumerator: CLIENT_TOO_OLD is
// "acceleration-unavailable". WAY_STATUS_VARIES marks rows without one fixed status. That is
// separate from the number a template prints: checkpoint-failed has status 0 and still prints its
// "%d", while premature-shutdown varies and prints none. Figures written into the strings are
// plain text, so changing status 197 in duration-already-passed means editing both the field and
// the message.
const WAY_OUT way_out_table[] = {
    // --- start-up ---
    // Logged to the stderr corvane was started with: stderr.txt is what could not be opened.
    {WAY::RUNTIME_NOT_SET_UP, "runtime-not-set-up",
     "stderr.txt could not be opened, so neither the client runtime nor the slot lock was set up",
     "%s ERROR: The client runtime could not be set up (%d); corvane leaves without touching the "
     "slot.\n",
     WAY_END::PLAIN_EXIT, WAY_STATUS_VARIES, nullptr},
    {WAY::NO_HYPERVISOR, "no-hypervisor", "VirtualBox not found or not answering its version",
     "%s Could not detect VM Hypervisor. Rescheduling execution for a later date.\n", TEMPORARY, 0,
     "Detection of VM Hypervisor failed."},
    {WAY::SANDBOX_WITH_WINDOW, "sandbox-with-window",
     "the client runs as a service and asks for a VM window",
     "%s Invalid configuration detected.\n"
     "%s NOTE: KESTA cannot be installed as a service and run VirtualBox in headfull mode at the "
     "same time.\n",
     TEMPORARY, 0, "Incompatible configuration detected."},
    {WAY::REFUSED_VERSION, "refused-version", "a VirtualBox version corvane refuses",
     "%s Incompatible version of VirtualBox detected. Please upgrade to a later version.\n",
     TEMPORARY, 0, "Incompatible version of VirtualBox detected; please upgrade."},
    {WAY::HOST_NOT_READY, "host-not-ready",
     "VirtualBox does not answer the host query (kernel driver missing, out of memory)",
     "%s Could not communicate with VM Hypervisor. Rescheduling execution for a later date.\n",
     TEMPORARY, 0, nullptr},
    {WAY::JOB_FILE_UNREADABLE, "job-file-unreadable",
     "the job description is missing, not a regular file or malformed",
     "%s can't parse job file: %d\n", FINISH, WAY_STATUS_VARIES, nullptr},
    {WAY::DURATION_ALREADY_PASSED, "duration-already-passed",
     "the state file holds more elapsed time than the job's duration",
     "%s NOTE: The job's duration has already passed; exiting with status 197 without touching "
     "the VM.\n",
     WAY_END::PLAIN_EXIT, 197, nullptr},
    {WAY::ALREADY_ENDED, "already-ended",
     "an earlier run ended the job and was stopped before it could tell the client",
     "%s NOTE: This job already ended (exit status %d); removing what is left of its VM and "
     "reporting that.\n",
     FINISH, WAY_STATUS_VARIES, nullptr},
    {WAY::CLEAN_UP_PENDING, "clean-up-pending",
     "the job ended but its VM could not be powered off; the next start removes it and reports "
     "the recorded end",
     "%s NOTE: The job has ended (exit status %d), but its VM could not be powered off and so "
     "was not removed.\n"
     "%s   The end is recorded; the next start removes the VM and reports it.\n",
     TEMPORARY, 0, CLEAN_UP},
    {WAY::ABORTED_AT_START, "aborted-at-start",
     "the client aborted the job while corvane was still checking VirtualBox",
     "%s NOTE: The client aborted the job before VirtualBox could be used; no VM was touched.\n",
     FINISH, 194, nullptr},
    {WAY::TEMPORARY_EXIT_UNWRITABLE, "temporary-exit-unwritable",
     "the temporary-exit file could not be written",
     "%s ERROR: Could not write the temporary exit file (%d). The job cannot be rescheduled and "
     "ends now.\n",
     FINISH, WAY_STATUS_VARIES, nullptr},
    // --- bring-up: the start-failure table ---
    {WAY::QUERY_TIMED_OUT, "registration-query-timed-out",
     "VirtualBox's registration query timed out",
     "%s\n"
     "    KESTA will be notified that it needs to clean up the environment.\n"
     "    This is a temporary problem and so this job will be rescheduled for another time.\n",
     TEMPORARY, 0, CLEAN_UP},
    {WAY::ALREADY_RUNNING, "already-running",
     "the job's machine was running and could not be powered off",
     "%s\n"
     "   NOTE: VM was already running.\n"
     "    KESTA will be notified that it needs to clean up the environment.\n"
     "    This might be a temporary problem and so this job will be rescheduled for another "
     "time.\n",
     TEMPORARY, 0, CLEAN_UP},
    // Printed by the provisioning when it stops the creation of a 64-bit guest.
    {WAY::CLIENT_TOO_OLD, "acceleration-unavailable",
     "a 64-bit guest on a host without usable hardware acceleration",
     "%s ERROR: Invalid configuration.  VM type requires acceleration but the current "
     "configuration cannot support it.\n",
     TEMPORARY, 0, "Please upgrade KESTA to the latest version."},
    {WAY::SERVICE_CRASHED, "service-crashed", "VirtualBox's service died during the bring-up",
     "%s\n"
     "    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n"
     "    operation and this job cannot be recovered.\n",
     FINISH, -148, nullptr},
    {WAY::TOOL_DID_NOT_FINISH, "vboxmanage-did-not-finish",
     "a VBoxManage command hung past its bound or was ended by a signal during the bring-up",
     "%s\n"
     "   NOTE: VBoxManage did not finish a command (it hung or was ended by a signal).\n"
     "    This might be a temporary problem and so this job will be rescheduled for another "
     "time.\n",
     TEMPORARY, 0, UNMANAGEABLE},
    {WAY::HWVIRT_DISABLED, "hwvirt-disabled", "hardware acceleration disabled in the BIOS",
     "%s\n"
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
     FINISH, -148, nullptr},
    {WAY::HWVIRT_UNSUPPORTED, "hwvirt-unsupported",
     "the machine needs hardware acceleration that the processor lacks",
     "%s\n"
     "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was "
     "configured to require\n"
     "    hardware acceleration for virtual machines, but your processor does not support the "
     "required feature.\n"
     "    Please report this issue to the project so that it can be addresssed.\n",
     FINISH, WAY_STATUS_VARIES, nullptr},
    {WAY::HWVIRT_IN_USE, "hwvirt-in-use", "another hypervisor holds hardware acceleration",
     "%s\n"
     "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
     "acceleration\n"
     "    for virtual machines feature in exclusive mode.\n",
     TEMPORARY, 0, "Forign VM Hypervisor locked hardware acceleration features."},
    {WAY::HOST_OUT_OF_MEMORY_AT_START, "host-out-of-memory-at-start",
     "the host had not enough memory to start the machine",
     "%s\n"
     "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
     "machine.\n"
     "    This might be a temporary problem and so this job will be rescheduled for another "
     "time.\n",
     TEMPORARY, 0, "VM Hypervisor was unable to allocate enough memory to start VM."},
    {WAY::SESSION_LOCKED_AT_START, "session-locked-at-start",
     "another program held the machine's session lock during the bring-up",
     "%s\n"
     "   NOTE: VM session lock error encountered.\n"
     "    KESTA will be notified that it needs to clean up the environment.\n"
     "    This might be a temporary problem and so this job will be rescheduled for another "
     "time.\n",
     TEMPORARY, 0, CLEAN_UP},
    {WAY::START_FAILED, "start-failed",
     "the machine could not be created, registered or started (see the error report)", nullptr,
     FINISH, WAY_STATUS_VARIES, nullptr},
    {WAY::RESTART_FAILED, "restart-failed",
     "the checkpoint of a job that ran before could not be restored or started; the VM and its "
     "snapshots are kept",
     "%s NOTE: The VM could not be brought back from its checkpoint (%d).\n"
     "%s   The VM and its snapshots are kept; the job is tried again later.\n",
     TEMPORARY, 0, UNMANAGEABLE},
    {WAY::REGISTERED_ONLY, "registered-only", "--register_only: the machine was registered",
     "%s Register-only mode: the VM is registered and was not started.\n", FINISH, 0, nullptr},
    {WAY::ONLINE_TIMEOUT, "online-timeout", "the machine did not come online within 300 s",
     "%s NOTE: VM failed to enter an online state within the timeout period.\n"
     "%s   This might be a temporary problem and so this job will be rescheduled for another "
     "time.\n",
     TEMPORARY, 0, "VM Hypervisor failed to enter an online state in a timely fashion."},
    // --- the loop ---
    {WAY::QUIT, "quit", "the client asked the job to quit (it goes on at its next start)",
     "%s NOTE: The client asked the job to quit; the VM stays registered for the next start.\n",
     TEMPORARY, 0, nullptr},
    {WAY::CLIENT_GONE, "client-gone", "the client stopped answering (no heartbeat, or gone)",
     "%s NOTE: The client is gone; the VM stays registered for the next start.\n", TEMPORARY, 0,
     nullptr},
    {WAY::STOP_SIGNAL, "stop-signal",
     "corvane was sent SIGTERM, SIGINT or SIGHUP (it goes on at its next start)",
     "%s NOTE: corvane was asked to stop (signal %d); the VM stays registered for the next "
     "start.\n",
     TEMPORARY, 0, nullptr},
    {WAY::ABORTED, "aborted", "the client aborted the job",
     "%s NOTE: The client aborted the job; the VM is removed.\n", FINISH, 194, nullptr},
    {WAY::HOST_OUT_OF_MEMORY, "host-out-of-memory", "the host ran out of memory while it ran",
     "%s NOTE: VirtualBox has failed to allocate enough memory to continue.\n"
     "%s   This might be a temporary problem and so this job will be rescheduled for another "
     "time.\n",
     TEMPORARY, 0, "VM Hypervisor was unable to allocate enough memory."},
    {WAY::PREMATURE_SHUTDOWN, "premature-shutdown",
     "the machine stopped before the job's duration, or crashed",
     "%s VM Premature Shutdown Detected.\n", FINISH, WAY_STATUS_VARIES, nullptr},
    {WAY::SAVED_FROM_OUTSIDE, "saved-from-outside",
     "the VM was stopped from outside with its state kept, and could not be started again",
     "%s NOTE: The VM was stopped from outside with its state saved and could not be started "
     "again; it is kept with its saved state for the next start.\n",
     TEMPORARY, 0, UNMANAGEABLE},
    {WAY::RECOVERY_FAILED, "recovery-failed",
     "the VM process was ended from outside and the VM could not be brought back from its "
     "checkpoint",
     "%s NOTE: The VM could not be brought back from its checkpoint after its process was "
     "ended; it is kept with its snapshots for the next start.\n",
     TEMPORARY, 0, UNMANAGEABLE},
    {WAY::MACHINE_EXITED, "finished-guest-powered-off",
     "the guest powered the machine off (a job without a duration is complete)",
     "%s Virtual machine exited.\n", FINISH, 0, nullptr},
    {WAY::GUEST_OUT_OF_MEMORY, "guest-out-of-memory", "the guest ran out of memory",
     "%s ERROR: VM reports there is not enough memory to finish the task.\n", FINISH, 205, nullptr},
    {WAY::PAUSE_FAILED, "pause-failed",
     "the machine could not be paused (session lock, or not within 30 s of the suspend)",
     "%s ERROR: VM task failed to pause, rescheduling task for a later time.\n", TEMPORARY, 0,
     UNMANAGEABLE},
    {WAY::RESUME_FAILED, "resume-failed",
     "the machine could not be resumed (session lock, or not within 30 s of the resume)",
     "%s ERROR: VM task failed to resume, rescheduling task for a later time.\n", TEMPORARY, 0,
     UNMANAGEABLE},
    {WAY::CHECKPOINT_FAILED, "checkpoint-failed", "a snapshot could not be taken",
     "%s ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)\n",
     TEMPORARY, 0, UNMANAGEABLE},
    {WAY::DURATION_PASSED, "finished-duration-passed", "the job's duration passed: complete",
     nullptr, FINISH, 0, nullptr},
};
// The compiler works this out from the array, so adding or removing a row needs no edit here. The
// division gives the number of rows only where the full array type is visible; on a pointer to the
// first row it would not.
const size_t way_out_count = sizeof(way_out_table) / sizeof(way_out_table[0]);

// Searches from the top and returns a reference into the table itself, which stays valid for the
// whole run, so callers can keep it without copying. The order of the rows does not affect the
// result as long as each WAY appears once.
const WAY_OUT& way_out(WAY way) {
    for (const WAY_OUT& row : way_out_table) {
        // The first match wins, so a second row for the same WAY would never be reached.
        if (row.way == way)
            return row;
    }
    // A function returning a reference has to return some object, so a value without a row gets
    // the first one. Moving another row to the top changes this fallback.
    return way_out_table[0];  // every WAY has a row (the table's test checks it)
}

// Expands a template by hand instead of passing it to printf. One prefix serves each "%s" and one
// number each "%d", however many a row has, so the caller needs no argument list to match the row.
// With prefix "P" and number 5, restart-failed gives "P NOTE: The VM could not be brought back
// from its checkpoint (5)." and a second line that also starts with "P".
std::string way_out_text(WAY way, const std::string& prefix, long long number) {
    const char* text = way_out(way).text;
    std::string out;
    // start-failed and finished-duration-passed have no template. They give an empty string, which
    // log_way_out takes as nothing to print.
    if (text == nullptr)
        return out;
    // Only the template is scanned, not the output, so a "%d" that came in with the prefix is left
    // as it is.
    for (const char* p = text; *p; p++) {
        // Looking one character ahead stays within the string: if "%" is the last character, p[1]
        // is the terminating zero and neither test matches.
        if (p[0] == '%' && p[1] == 's') {
            out += prefix;
            // Steps over the "s"; the loop's own increment then moves past the pair. Without it
            // the letter would be copied after the prefix.
            p++;
        } else if (p[0] == '%' && p[1] == 'd') {
            // The number is a long long, so "%d" here is not limited to the range of int as it
            // would be in printf. A row without "%d" ignores the number.
            out += std::to_string(number);
            p++;
        } else {
            // Anything else is copied unchanged, including a lone "%". Other printf forms have no
            // meaning here: "%%" comes out as two percent signs and "%ld" as those three
            // characters.
            out += *p;
        }
    }
    return out;
}

// The meaning of the number depends on the row: stop-signal prints it as the signal, already-ended
// as the exit status. Rows without "%d" drop it.
void log_way_out(WAY way, long long number) {
    // The prefix is fetched once for the call, so a message with two prefixed lines shows the same
    // one on both. The pointer from c_str() stays valid because the temporary it belongs to lives
    // until this whole statement ends.
    std::string text = way_out_text(way, LOG_PREFIX().c_str(), number);
    // The text is already expanded, and fputs writes it as it stands, so a percent sign left in it
    // is not read as a format. fputs adds no line end either, which is why the templates carry
    // their own "\n".
    if (!text.empty())
        fputs(text.c_str(), stderr);
}

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The wrapper's own small files in the slot directory, and what it gives the guest through the
// floppy mailbox:
//   vbox_checkpoint.txt     "%f %f %d %d[ %s]\n" then "job %s\n": elapsed time, CPU time,
//                           forwarded host port, remote-desktop port of the last checkpoint and
//                           the name of its snapshot (none before the first checkpoint), then the
//                           job the file belongs to (written atomically);
//   vbox_job_outcome.txt    the exit status of a job that has ended, and the job, written before
//                           its machine is torn down, so that a restart finishes it instead of
//                           running it;
//   vbox_port_forward.xml   the forwarded port, when there is a forwarding rule;
//   vbox_remote_desktop.xml the remote-desktop port, when there is one;
//   the job's progress file (fraction_done_filename), read only.
// A state or outcome file of another job (left in a reused slot) is ignored; one without a job
// line (written by an older version) is taken as this job's. Called from the supervision loop on
// the main thread. Failures are silent unless said.
#pragma once

#include <functional>
#include <string>

struct APP_INIT_DATA;
struct VBOX_MACHINE;
class MACHINE_OPS;
class RUNTIME_OPS;

// The state file's name, in the slot directory.
constexpr const char* STATE_FILE_NAME = "vbox_checkpoint.txt";
// The temporary file it is written to first, then renamed over the state file.
constexpr const char* STATE_FILE_TEMP_NAME = "vbox_checkpoint.txt.tmp";

// The file that records the outcome of a job that has ended, and its temporary file.
constexpr const char* OUTCOME_FILE_NAME = "vbox_job_outcome.txt";
constexpr const char* OUTCOME_FILE_TEMP_NAME = "vbox_job_outcome.txt.tmp";

// What ties the state and outcome files to the job: the result name of the init data, or in
// standalone mode (no client) the slot folder's path; a control character in it is written as
// '?', so that it fits its line.
std::string job_tie(const APP_INIT_DATA& aid, const VBOX_MACHINE& vm);

// Replaces the state file with the two times, the machine's two host ports, the name of the
// checkpoint's snapshot (none when empty) and the job: written to a temporary file (never through
// a symbolic link), flushed to disk, then renamed over the old file, so a crash leaves either the
// old or the new file. Returns 0, or the errno of the step that failed; the old file then stays.
// Nothing is logged.
// With `recoveries` above 0, a line "recoveries N" follows: the restarts of a machine stopped
// from outside since this checkpoint.
int save_wrapper_state(double job_elapsed, double job_cpu_time, const VBOX_MACHINE& vm,
                       const std::string& snapshot, const std::string& job, int recoveries = 0);

// Sets both times to 0 and vm.checkpoint_snapshot to empty, then reads the state file. Only a
// first line whose four numbers all convert is used: the times, both ports and the snapshot name
// (the fifth field; none in a file of an older version) of `vm` are then replaced. A file of
// another job (its job line differs from `job`) is logged and counts as none; one without a job
// line is this job's. A line with a time that is not a finite number of 0 or more, a port
// outside 0..65535 or a snapshot name of more than 255 bytes is logged and counts as no line.
// Without a usable line (no file, fewer fields, refused values) the ports keep what they held,
// so a host port from the job description stays; when that port (of a forwarding rule) is
// already taken on the loopback address, it is logged and cleared, so that the bring-up picks a
// free one.
// `recoveries` (when given) receives the file's "recoveries N", 0 without one.
void load_wrapper_state(double& job_elapsed, double& job_cpu_time, VBOX_MACHINE& vm,
                        const std::string& job, int* recoveries = nullptr);

// True when the two restored times show that a checkpoint was taken (either is above 0): its
// snapshot is to be restored.
bool state_records_checkpoint(double job_elapsed, double job_cpu_time);

// The outcome of a job that has ended: its exit status, and whether the completion file
// "output" is still to be written.
struct JOB_OUTCOME {
    int status = 0;
    bool write_output_file = false;
};

// Records the outcome durably (temporary file, flushed, renamed): "<status>\n", then "output\n"
// when the completion file is due, then "job <job>\n". Returns 0 or the errno of the step that
// failed.
int save_job_outcome(const JOB_OUTCOME& outcome, const std::string& job);

// True with `outcome` filled when the outcome file holds a status of this job (or of no job
// named: a file of an older version); false when there is none. An unreadable one, or one of
// another job, is logged and counts as none.
bool load_job_outcome(JOB_OUTCOME& outcome, const std::string& job);

// Creates "output" holding "Work Unit completed!\n"; silent when it cannot.
void write_completion_file();

// True when a TCP socket can be bound to 127.0.0.1:port (nothing else holds it), or what the
// installed port probe says.
bool loopback_port_is_free(int port);
// Installs the probe loopback_port_is_free asks instead of binding a socket (empty: binding
// again). corvane-check's dry run installs the described host's held ports with it.
void set_port_probe(std::function<bool(int port)> probe);

// What read_progress_file found.
enum class PROGRESS_FILE {
    NUMBER,      // a number: the progress was set
    UNREADABLE,  // missing, unreadable or not a regular file
    NO_NUMBER,   // a regular file without a number (nan, inf and any other text included)
};

// The number of the last line that begins with a finite number within the last 32 bytes of the
// file named by fraction_done_filename, limited to 0..1. A file without such a number, and a
// missing or unreadable one, or one that is not a regular file (the guest may put a FIFO, a
// device or a link to one there), leave `progress` unchanged; it is opened without blocking and
// only its last 32 bytes are read.
PROGRESS_FILE read_progress_file(double& progress, const VBOX_MACHINE& vm);

// When the machine forwards a port (guest and host port both set): writes
// vbox_port_forward.xml and announces "http://localhost:<host port>" to the client.
void publish_port_forward(const APP_INIT_DATA& aid, const VBOX_MACHINE& vm, RUNTIME_OPS& rt);
void publish_port_forward(const APP_INIT_DATA& aid, const VBOX_MACHINE& vm);

// When the machine has a remote-desktop port: writes vbox_remote_desktop.xml and announces
// "localhost:<port>" to the client.
void publish_remote_desktop(const APP_INIT_DATA& aid, const VBOX_MACHINE& vm, RUNTIME_OPS& rt);
void publish_remote_desktop(const APP_INIT_DATA& aid, const VBOX_MACHINE& vm);

// The text for the guest: the whole of "init_data.xml" (empty, with a message, when it cannot
// be read), or with enable_oska_dataformat the six KESTA_ variable lines of `aid`.
std::string floppy_text(const APP_INIT_DATA& aid, const VBOX_MACHINE& vm);

// With enable_floppyio: hands floppy_text to the machine's floppy mailbox (which cuts it to
// 14334 bytes, and does nothing when the mailbox was not made in this run).
void post_init_data_to_floppy(const APP_INIT_DATA& aid, VBOX_MACHINE& vm, MACHINE_OPS& ops);
void post_init_data_to_floppy(const APP_INIT_DATA& aid, VBOX_MACHINE& vm);

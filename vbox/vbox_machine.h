// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// VBOX_MACHINE: the one record of the job's virtual machine and every operation on it. Each
// operation drives VirtualBox through VBoxManage commands run by vbm_command (one at a time,
// blocking) and reads VirtualBox's logs. Created once by the wrapper entry; used only from the
// wrapper's main thread.
//
// Results: 0 for success; otherwise a negative error code of support/errors.h or a VirtualBox
// result code (a 32-bit value with the top bit set, e.g. 0x80BB0007, kept unchanged in the int).
// Messages go to standard error, one write each, beginning with the log-line prefix.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class FloppyIO;
struct SPAWN_OUTCOME;

// The name of the snapshot of a checkpoint taken at `elapsed_seconds` of job time: "kesta_" and
// the whole seconds (cut toward zero; not a number counts 0).
std::string checkpoint_snapshot_name(double elapsed_seconds);

// VirtualBox result codes with a meaning of their own.
constexpr int VBOX_E_SESSION_LOCKED = static_cast<int>(0x80BB0007u);  // session lock held
constexpr int VBOX_E_SERVICE_UNREACHABLE = static_cast<int>(0x80080005u);
constexpr int VBOX_E_RPC_SERVER_UNAVAILABLE = static_cast<int>(0x800706BAu);  // service died
// No such machine, medium or snapshot; a file that is missing (or already there).
constexpr int VBOX_E_OBJECT_NOT_FOUND = static_cast<int>(0x80BB0001u);
constexpr int VBOX_E_FILE_ERROR = static_cast<int>(0x80BB0004u);
// bring_up: the registration query timed out, or kept failing for a reason other than "not
// found"; the environment needs cleaning.
constexpr int VBOX_BRING_UP_QUERY_TIMEOUT = -1000;
// bring_up with register_only: the machine is registered and was not started. A result of its
// own, so that no failure (a VBoxManage that cannot be started gives ERR_FOPEN) passes for it.
constexpr int VBOX_BRING_UP_REGISTERED_ONLY = -1001;
// One VBoxManage attempt that did not end by itself: the tool was ended by a signal, or it ran
// past its bound and was killed. The wrapper's own codes: they never come from VirtualBox (whose
// codes are 0x8xxxxxxx) and lie outside the error table (-100 to -235).
constexpr int VBM_E_TOOL_SIGNALLED = -1101;
constexpr int VBM_E_TOOL_TIMED_OUT = -1102;
// The attempt was not made, or was killed while it ran, because the client's quit or abort is to
// be carried out now (or the deadline of carrying it out has passed): it says nothing about the
// machine.
constexpr int VBM_E_GIVEN_UP = -1103;

// Bounds of one VBoxManage attempt, in seconds: the slow commands (snapshots, start, power-off and
// save, registration, media work, unregistering with media) get the longer one.
constexpr double VBM_BOUND_SECONDS = 60;
constexpr double VBM_SLOW_BOUND_SECONDS = 1200;

// The most of one command's output that one log entry (an error report in stderr.txt, an entry of
// vbox_trace.txt) carries.
constexpr size_t VBM_LOGGED_OUTPUT_LIMIT = 16384;

// One argument of a VBoxManage command. `quoted` only changes the printable command line
// (the argument is enclosed in double quotes there); the program always receives the text as
// one argument, whatever characters it holds.
struct VBM_ARG {
    std::string text;
    bool quoted = false;
};
using VBM_ARGS = std::vector<VBM_ARG>;

// "VBoxManage -q " followed by the arguments separated by blanks, quoted ones in double quotes.
std::string vbm_printable_command(const VBM_ARGS& args);

// The bound of one attempt of the command, VBM_BOUND_SECONDS or VBM_SLOW_BOUND_SECONDS.
double vbm_time_bound(const VBM_ARGS& args);

// A failed command's answer as one log line: VirtualBox's error message and the code of its
// Details line ("Cannot unregister the machine 'x' while it is locked, code
// VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"), or what became of the tool itself (it hung, a
// signal ended it, it could not be started). No line feed; the message is cut at 400 bytes.
std::string vbm_answer_line(const VBM_ARGS& args, int result, const std::string& output);

// `text` as one log entry carries it: whole when it fits `limit`, otherwise its first `limit`
// bytes followed by "\n[... N bytes left out]\n".
std::string vbm_bounded_text(const std::string& text, size_t limit = VBM_LOGGED_OUTPUT_LIMIT);

// The result of one attempt's output: the first "(0x" value that has the top bit set (a
// VirtualBox result code; VirtualBox 5 and later print a failing VM's exit code, such as
// "exit code 1 (0x1)", before it), else the first "(0x" value, else 0; "RPC_S_SERVER_UNAVAILABLE"
// anywhere makes it 0x800706BA.
int vbm_parse_result(const std::string& output);

// Time stamp of a "Guest Log:" line of VBox.log (hours:minutes:seconds.fraction).
struct VM_LOG_TIME {
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    int fraction = 0;
};

struct VBOX_MACHINE {
    std::string vbox_user_home;
    std::string vbox_version;
    std::unique_ptr<FloppyIO> floppy;
    std::string vm_log;  // tail of VBox.log as the last refresh_state read it
    VM_LOG_TIME last_guest_log_time;
    std::string machine_name;
    // Names bring_up also looks for, in order, when no machine of machine_name lies in the slot:
    // the name a client job takes when machine_name belongs to a machine outside its slot, or
    // the name an earlier version gave the machine. A name of this list is queried only when its
    // settings file is in the slot or every name before it is taken outside the slot.
    std::vector<std::string> other_machine_names;
    std::string vm_description;
    std::string vm_target;  // name or UUID that per-machine commands address
    std::string cpu_count;
    std::string vm_disk_controller_type = "ide";
    std::string vm_disk_controller_model = "PIIX4";
    std::string os_name;
    std::string memory_size_mb;
    std::string disk_image_file;
    std::string floppy_image_file;
    double job_duration = 0;
    double peak_cpu_time = 0;
    double minimum_checkpoint_interval = 600;
    std::string fraction_done_filename;
    // The job's files that bring_up copies into "shared" once an earlier run's machine is off.
    std::vector<std::string> copy_to_shared;
    // Where VirtualBox's service log ended when this run began (detect_virtualbox), and which
    // file it was: the slot keeps only what was written after it. -1: unknown (from the start).
    long long service_log_start = -1;
    unsigned long long service_log_dev = 0;
    unsigned long long service_log_ino = 0;
    bool suspended = false;
    bool network_suspended = false;
    bool online = false;
    bool saving = false;
    bool restoring = false;
    bool crashed = false;
    bool enable_oska_dataformat = false;
    bool enable_shared_directory = false;
    bool enable_floppyio = false;
    bool enable_remotedesktop = false;
    bool enable_network = false;
    bool register_only = false;
    // Run by hand without a client: the slot is the person's own folder, so the tear-down
    // closes the disk image without deleting it.
    bool standalone = false;
    int pf_host_port = 0;
    int pf_guest_port = 0;
    int remote_desktop_port = 0;
    bool headless = true;
    int vm_pid = 0;
    // The snapshot that the wrapper's state file names as its checkpoint's; empty when the state
    // names none (a file of an older version): the current snapshot is the checkpoint's then.
    std::string checkpoint_snapshot;
    // Set by bring_up when it created the machine anew in this run (not when it reused or
    // registered one): such a machine has no snapshot to restore.
    bool created_this_run = false;
    // VMState of the last poll; empty when the last poll reported none, "(not registered)" when
    // it found no such machine. Before any poll the machine is taken to be at rest
    // ("poweroff").
    std::string vm_state = "poweroff";
    // The bound the last VBoxManage attempt ran with (vbm_time_bound, or less under the
    // CALL_LIMITS of a client's request; 0 when it was not started).
    double last_attempt_bound = 0;

    VBOX_MACHINE();
    ~VBOX_MACHINE();
    VBOX_MACHINE(const VBOX_MACHINE&) = delete;
    VBOX_MACHINE& operator=(const VBOX_MACHINE&) = delete;

    // --- Command runner (vbm_runner.cc) ---

    // Runs one command with up to six attempts: the two codes 0x80BB0007 and 0x80080005 are
    // retried after 1, 2, 4, 8 and 16 s; other failures (VBM_E_TOOL_SIGNALLED among them) only
    // with retry_all, after 1 s each; VBM_E_TOOL_TIMED_OUT is never tried again. Each attempt is
    // bounded by vbm_time_bound; one killed at its bound is logged at once, whatever
    // report_errors says.
    // `command` receives the printable command line, `output` the last attempt's output (with
    // the notes when the error report was printed). With trace, every attempt is appended to
    // vbox_replay.txt and vbox_trace.txt. With report_errors, a failing final result prints the
    // error report naming `item`.
    int vbm_command(const VBM_ARGS& args, std::string& command, std::string& output,
                    const std::string& item, bool report_errors, bool retry_all, bool trace);
    // One attempt: runs VBoxManage -q with the arguments, output = stdout and stderr as one text.
    // ERR_FOPEN when the tool cannot be started, VBM_E_TOOL_TIMED_OUT when it ran past its bound
    // and was killed, VBM_E_TOOL_SIGNALLED when a signal ended it.
    int vbm_popen(const VBM_ARGS& args, std::string& output);
    void append_replay_line(const std::string& command);
    void append_trace_entry(const std::string& command, const std::string& output, int result);

    // Settles vbox_user_home and VBOX_USER_HOME, then reads vbox_version from "--version".
    // Returns the version command's result.
    int detect_virtualbox();
    // False with a one-line reason in message when VirtualBox does not answer the host query
    // normally or its kernel driver is missing.
    bool check_host_ready(std::string& message);
    // vbox_version (its first three dotted numbers) is strictly newer than the given version.
    bool vbox_version_after(int major, int minor, int release) const;
    bool has_vrdp_extension_pack();
    static bool is_session_locked_error(int result);
    // Failure signatures in vm_log.
    bool log_shows_guest_out_of_memory() const;
    bool log_shows_host_out_of_memory() const;
    bool log_shows_hwvirt_unsupported() const;
    bool log_shows_hwvirt_in_use() const;
    bool log_shows_hwvirt_disabled() const;

    // --- Provisioning (vbox_provision.cc) ---

    // Registers, reuses or creates the machine, powers off a running one, restores the snapshot
    // when asked, and starts it. 0 when started; -1000, ERR_PROCESS_NOT_EXITED, ERR_FOPEN
    // (register_only), ERR_INVALID_PARAM, ERR_FWRITE, ERR_TIMEOUT, ERR_SOCKET, ERR_BIND or a
    // VirtualBox result otherwise.
    int bring_up(bool restore_snapshot);
    // 0 = registered (or an unexpected answer, reported); ERR_NOT_FOUND; ERR_TIMEOUT; other.
    // A failure other than "not found" or a timeout is tried again after 1 s, six tries in all
    // (the two codes the runner retries itself, and a run past its bound, are not tried again
    // here).
    int query_registration();
    // The same, with the machine-readable description the last try printed in `output`.
    int query_registration(std::string& output);
    // Empty when the machine-readable description shows every part that the job's machine gets
    // from its creation and that the job needs (the disk on "Hard Disk Controller" 0-0, the
    // floppy on "Floppy Controller" 0-0 when the floppy is on, a NAT adapter 1, the forwarding
    // rule when one is asked for, the shared folder when sharing is on); otherwise what is
    // missing. A machine whose creation was cut short lacks at least one of them.
    std::string missing_machine_parts(const std::string& description) const;
    bool settings_file_exists();
    bool disk_image_registered();
    int register_machine();
    int create_machine();
    // Removes vm_target, its snapshots, bandwidth group, controllers and media from VirtualBox.
    // The machine and the media are tried again like a creation step; what is still there after
    // that is logged ("WARNING: Could not remove ..."). Always 0: the callers go on either way.
    int unregister_machine(bool delete_media);
    // Removes a leftover machine that still holds the disk image (or only closes the image).
    int unregister_stale_machine();
    // power_off, then unregister_machine(true) and 5 s of sleep. ERR_EXEC, with nothing removed,
    // when the machine could not be powered off; otherwise 0.
    int tear_down();
    // Removes the job's own machine that an earlier run left unfinished, as a leftover machine
    // is removed (powered off first if it holds its session; the images closed, not deleted).
    // 0, or ERR_PROCESS_NOT_EXITED when it would not power off (nothing is removed then).
    int remove_unfinished_machine(const std::string& missing);
    // Settles machine_name among machine_name and other_machine_names (the first one whose
    // machine lies in the slot, else the first one not taken outside it). 0 with `description`
    // when that machine is registered, ERR_NOT_FOUND when it is to be created; other results as
    // query_registration's, VBOX_BRING_UP_QUERY_TIMEOUT when every name is taken outside.
    int find_own_machine(std::string& description);
    // True when the machine-readable description's settings file (CfgFile) lies in the slot.
    bool settings_in_slot(const std::string& description);
    // A reused machine that maps "shared" while it is not a real directory of the slot (or maps
    // another path under that name) loses the mapping. 0, or the removal's result.
    int drop_unsafe_shared_folder(const std::string& description);
    // Copies each copy_to_shared file into "shared", opened once as a directory without
    // following a link; each destination is created relative to it, never through a link, and
    // an existing one is left as it is.
    void copy_files_to_shared();
    int pick_forwarding_port();
    int pick_remote_desktop_port();
    // out = the working directory (the slot); false (out empty) when it cannot be read or does
    // not fit 4096 bytes.
    bool slot_directory(std::string& out);

    // --- Lifecycle and state (vbox_lifecycle.cc) ---

    // Starts the machine and waits for its process id. With retry_start (a machine that has a
    // checkpoint to lose), a failing start is tried again as the creation steps are.
    int start_machine(bool retry_start = false);
    int find_vm_pid();
    void refresh_state(bool report_change);
    // The machine may still have its VM process: its last poll showed a state other than one at
    // rest (poweroff, saved, aborted, aborted-saved, teleported) or no state at all, or the VM
    // process still exists.
    bool holds_session() const;
    // Polls the machine; when it holds its session, powers it off and waits (up to 300 s) until
    // it no longer does. A power-off command that fails is sent again with the runner's back-off
    // (not after one that ran past its bound) while the machine still holds its session. 0 when
    // the last poll shows the machine without its session, else ERR_EXEC.
    int power_off();
    int pause_machine();
    int resume_machine();
    // Pause, snapshot checkpoint_snapshot_name(elapsed_seconds), resume. 0 when the snapshot was
    // taken (the machine is then resumed; a failed resume is left to the loop), else the snapshot
    // command's result with the machine left paused. Older snapshots stay: the caller first
    // stores the state that names the new one, then removes them (delete_stale_snapshots).
    int take_checkpoint(double elapsed_seconds);
    // Restores the checkpoint's snapshot: "restorecurrent" when checkpoint_snapshot is empty or
    // is the current snapshot, else "restore" by its name (a newer snapshot, taken by a run that
    // was stopped before it stored its state, is then left as a stale one). 0 or the restore
    // command's result.
    int restore_checkpoint();
    // Deletes every snapshot but the current one (none kept with include_current) and, when `keep`
    // is not empty, those of that name. 0 or the first failing command's result.
    int delete_stale_snapshots(bool include_current, const std::string& keep = "");
    // 0, or ERR_NOT_FOUND when the source is missing (out unchanged). With tail: the last
    // 8192 bytes at most, starting at a line when more than 7999 bytes were read.
    int read_trace_log(std::string& out, bool tail);
    int read_machine_log(std::string& out, bool tail);
    int read_service_log(std::string& out, bool tail);
    void echo_guest_log();
    void dump_diagnostics(bool include_logs);
    // Non-blocking wait for vm_pid: out = its raw status word, 0 when none. Always 0.
    int vm_exit_status(int& out);
    // 0 when the text went to the floppy mailbox, 1 when the mailbox is off or missing.
    int send_floppy(const std::string& text);

    // --- Throttling and accounting (vbox_throttle.cc) ---

    int set_cpu_cap(int percent);
    int set_bandwidth_limit(int kilobytes);
    int set_cable_connected(bool enabled);
    // Nice 10 / 0 for every thread of the VM process (its virtual CPUs run in threads of their
    // own).
    void lower_priority();
    void restore_priority();
    double vm_cpu_time();
    int read_bytes_received(double& out);
    int read_bytes_sent(double& out);

  private:
    int vbm_attempt(const VBM_ARGS& args, std::string& output, SPAWN_OUTCOME& outcome);
    int read_bytes_counter(const char* pattern, const char* item, double& out);
    void set_vm_priority(int nice_value);
    int configure_hardware_acceleration();
    int run_removal(const VBM_ARGS& args, const char* item, const std::string& medium,
                    std::string& output);
};

// The state that refresh_state(true) last reported, one for the whole process ("poweroff" at
// start). The reset exists for tests that check the state-change lines.
void vbox_reset_reported_state();

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Lifecycle of a created machine: start, state polling, power-off, pause and resume, snapshots,
// VirtualBox's logs and the guest-log echo, the VM process's exit status, the floppy hand-over.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "floppyio/floppyio.h"
#include "support/clock.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/proc.h"
#include "vbox/vbm_spawn.h"
#include "vbox/vbox_log.h"
#include "vbox/vbox_machine.h"

namespace {

constexpr size_t LOG_TAIL_BYTES = 8192;
constexpr size_t LOG_TAIL_TRIM_ABOVE = 7999;
// The most of VirtualBox's service log that the slot's copy holds.
constexpr size_t SERVICE_LOG_KEPT = 65536;
constexpr int START_TRIES = 45;         // more than this many one-second tries: timeout
constexpr double POWER_OFF_WAIT = 300;  // seconds
// A power-off command that fails is sent again after these waits (the runner's back-off), as
// long as the machine still holds its session.
constexpr int POWER_OFF_ATTEMPTS = 6;
constexpr double POWER_OFF_BACKOFF[POWER_OFF_ATTEMPTS - 1] = {1, 2, 4, 8, 16};
constexpr int RESTORE_ATTEMPTS = 6;

std::string last_reported_state = "poweroff";

// vm_state after a poll that found no such machine.
const char NOT_REGISTERED[] = "(not registered)";

bool contains(const std::string& text, const char* what) {
    return text.find(what) != std::string::npos;
}

VBM_ARG q(const std::string& text) {
    return {text, true};
}

// One row of the state table: the VirtualBox states and the flags they set.
struct STATE_ROW {
    std::initializer_list<const char*> names;
    bool online, suspended, saving, restoring, crashed;
};

const STATE_ROW STATE_TABLE[] = {
    {{"running"}, true, false, false, false, false},
    {{"paused"}, true, true, false, false, false},
    {{"starting", "stopping"}, true, false, false, false, false},
    {{"saving"}, true, false, true, false, false},
    {{"restoring"}, true, false, false, true, false},
    {{"livesnapshotting", "deletingsnapshotlive", "deletingsnapshotlivepaused"},
     true,
     false,
     false,
     false,
     false},
    // VirtualBox 7 reports a machine that died holding a saved state as "aborted-saved".
    {{"aborted", "aborted-saved", "gurumeditation"}, false, false, false, false, true},
};
const STATE_ROW OFFLINE_ROW = {{}, false, false, false, false, false};

// The whole seconds of an elapsed time, cut toward zero. A value that is not a number counts 0 and
// one beyond the range of long long is held at its end (a plain cast of either is undefined).
long long whole_seconds(double seconds) {
    if (!std::isfinite(seconds))
        return 0;
    if (seconds >= 9.2e18)
        return LLONG_MAX;
    if (seconds <= -9.2e18)
        return LLONG_MIN;
    return static_cast<long long>(seconds);
}

// The leading decimal number of `text` as a process id, or 0 when it is none or not a valid id
// (a negative or zero id would address a process group or every process).
int leading_pid(const std::string& text) {
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p < '0' || *p > '9')
        return 0;
    errno = 0;
    char* end = nullptr;
    long value = strtol(p, &end, 10);
    if (errno == ERANGE || value <= 0 || value > INT_MAX)
        return 0;
    return static_cast<int>(value);
}

// The process exists and has not ended: a zombie that its parent has not reaped yet runs no
// machine any more.
bool vm_process_running(int pid) {
    if (!process_exists(pid))
        return false;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE* f = fopen(path, "re");
    if (f == nullptr)
        return errno != ENOENT;
    char buffer[512];
    size_t n = fread(buffer, 1, sizeof(buffer) - 1, f);
    fclose(f);
    buffer[n] = '\0';
    const char* close = strrchr(buffer, ')');
    if (close == nullptr || close[1] != ' ')
        return true;
    return close[2] != 'Z' && close[2] != 'X';
}

const STATE_ROW& state_row(const std::string& state) {
    for (const STATE_ROW& row : STATE_TABLE) {
        for (const char* name : row.names) {
            if (state == name)
                return row;
        }
    }
    return OFFLINE_ROW;
}

// The value of the VMState="..." line, or false when there is none.
bool find_vm_state(const std::string& output, std::string& state) {
    const char key[] = "VMState=\"";
    for (size_t pos = output.find(key); pos != std::string::npos; pos = output.find(key, pos + 1)) {
        if (pos != 0 && output[pos - 1] != '\n')
            continue;
        size_t start = pos + strlen(key);
        size_t end = output.find('"', start);
        state = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        return true;
    }
    return false;
}

bool later(const VM_LOG_TIME& a, const VM_LOG_TIME& b) {
    if (a.hours != b.hours)
        return a.hours > b.hours;
    if (a.minutes != b.minutes)
        return a.minutes > b.minutes;
    if (a.seconds != b.seconds)
        return a.seconds > b.seconds;
    return a.fraction > b.fraction;
}

// A descriptor of the regular file at `path` (its fstat in `st`), never through a symbolic link
// and never blocking on a FIFO planted there; -1 when there is none.
int open_regular(const char* path, int flags, mode_t mode, struct stat& st) {
    return open_regular_file(path, flags | O_NOFOLLOW, mode, &st);
}

// What the last copy of a log left in the slot, so that a log that has only grown since is
// brought up to date by writing what is new at the copy's end, instead of the whole log again
// (VirtualBox's log of a machine that runs for days grows to megabytes).
struct COPY_MARK {
    std::string copy;  // the copy's path
    dev_t source_dev = 0;
    ino_t source_ino = 0;
    dev_t copy_dev = 0;
    ino_t copy_ino = 0;
    off_t size = 0;            // the copy's size: the source's first `size` bytes
    struct timespec ctime {};  // the copy's status-change time after the copy
    std::string end;           // the last END_BYTES of what was copied
};
constexpr size_t END_BYTES = 256;

std::vector<COPY_MARK> copy_marks;  // main thread only

COPY_MARK& copy_mark(const std::string& copy) {
    for (COPY_MARK& mark : copy_marks) {
        if (mark.copy == copy)
            return mark;
    }
    copy_marks.push_back(COPY_MARK());
    copy_marks.back().copy = copy;
    return copy_marks.back();
}

// The mark still describes both files: the same source, only grown, and the copy as this program
// left it (same file, size and status-change time; any write, truncation, chmod or chown by
// anybody else changes the status-change time).
bool mark_holds(const COPY_MARK& mark, const struct stat& from, const struct stat& to) {
    return mark.size > 0 && mark.source_dev == from.st_dev && mark.source_ino == from.st_ino &&
           mark.copy_dev == to.st_dev && mark.copy_ino == to.st_ino && mark.size == to.st_size &&
           mark.ctime.tv_sec == to.st_ctim.tv_sec && mark.ctime.tv_nsec == to.st_ctim.tv_nsec &&
           from.st_size >= mark.size;
}

void keep_end(std::string& end, const char* data, size_t n) {
    if (n >= END_BYTES) {
        end.assign(data + n - END_BYTES, END_BYTES);
        return;
    }
    end.append(data, n);
    if (end.size() > END_BYTES)
        end.erase(0, end.size() - END_BYTES);
}

// Writes all of `data` at `at`; false on a short write (a full disk).
bool write_all(int out, const char* data, size_t n, off_t at) {
    size_t done = 0;
    while (done < n) {
        ssize_t m = pwrite(out, data + done, n - done, at + static_cast<off_t>(done));
        if (m < 0 && errno == EINTR)
            continue;
        if (m <= 0)
            return false;
        done += static_cast<size_t>(m);
    }
    return true;
}

// Copies the source from `at` to its end into the copy at the same offset; the bytes the copy
// holds afterwards (a failed read or write cuts it short, as a failed write leaves it).
off_t copy_from(int in, int out, off_t at, std::string& end) {
    char buffer[65536];
    for (;;) {
        ssize_t n = pread(in, buffer, sizeof(buffer), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (!write_all(out, buffer, static_cast<size_t>(n), at))
            break;
        keep_end(end, buffer, static_cast<size_t>(n));
        at += n;
    }
    return at;
}

// The copy's last END_BYTES (the mark's `end`) are still the source's bytes there.
bool source_end_unchanged(int in, const COPY_MARK& mark) {
    char buffer[END_BYTES];
    size_t want = mark.end.size();
    off_t at = mark.size - static_cast<off_t>(want);
    ssize_t n;
    do {
        n = pread(in, buffer, want, at);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(want) && memcmp(buffer, mark.end.data(), want) == 0;
}

// Copies `in` (the source, `from` its fstat) over the open copy `out` at `copy` (`to` its fstat),
// in place: when the source has only grown since the last copy, what is new is written at the
// copy's end; otherwise the copy is truncated and written anew. Then the copy takes the source's
// owner, group and permission bits where they differ. Returns the bytes the copy holds, or -1 when
// it could not be truncated (and was left as it was).
off_t copy_into(const std::string& copy, int in, const struct stat& from, int out,
                const struct stat& to) {
    COPY_MARK& mark = copy_mark(copy);
    off_t size;
    if (mark_holds(mark, from, to) && source_end_unchanged(in, mark)) {
        size = copy_from(in, out, mark.size, mark.end);
    } else {
        mark.size = 0;
        if (ftruncate(out, 0) != 0)
            return -1;
        mark.end.clear();
        size = copy_from(in, out, 0, mark.end);
    }
    // Owner first: a change of owner may clear set-id bits, which the mode then sets again.
    bool owner_differs = to.st_uid != from.st_uid || to.st_gid != from.st_gid;
    if (owner_differs)
        (void)!fchown(out, from.st_uid, from.st_gid);
    if (owner_differs || (to.st_mode & 07777) != (from.st_mode & 07777))
        (void)!fchmod(out, from.st_mode & 07777);
    struct stat after;
    if (fstat(out, &after) == 0 && after.st_size == size) {
        mark.source_dev = from.st_dev;
        mark.source_ino = from.st_ino;
        mark.copy_dev = after.st_dev;
        mark.copy_ino = after.st_ino;
        mark.size = size;
        mark.ctime = after.st_ctim;
    } else {
        mark.size = 0;  // the next copy is a whole one
    }
    return size;
}

// Reads the open file (`size` bytes long) into `out`: with limit, its last `limit` bytes at most
// in one positioned read; otherwise all of it. Every NUL byte is dropped: a log cut short by a
// power loss holds runs of NULs, and the newest lines come after them.
bool read_back(int fd, off_t size, size_t limit, std::string& out) {
    std::string text;
    if (limit != 0) {
        size_t want = size > static_cast<off_t>(limit) ? limit : static_cast<size_t>(size);
        text.resize(want);
        ssize_t n;
        do {
            n = pread(fd, &text[0], want, size - static_cast<off_t>(want));
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return false;
        text.resize(static_cast<size_t>(n));
    } else {
        char buffer[65536];
        off_t at = 0;
        for (;;) {
            ssize_t n = pread(fd, buffer, sizeof(buffer), at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0)
                break;
            text.append(buffer, static_cast<size_t>(n));
            at += n;
        }
    }
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    out.swap(text);
    return true;
}

bool write_whole(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads `source` as the log readers do: copied first over `copy` in the slot when they differ
// (same contents, owner, group and mode as a fresh copy would have), then the copy is read. The
// copy is opened once, never through a symbolic link: a link planted in the slot is neither
// written through nor read.
int read_log(const std::string& source, const std::string& copy, std::string& out, bool tail) {
    int fd = -1;
    struct stat st;
    if (copy != source) {
        int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0 && !kesta_file_exists(source.c_str()))
            return ERR_NOT_FOUND;
        struct stat from;
        if (in >= 0 && fstat(in, &from) == 0) {
            fd = open_regular(copy.c_str(), O_RDWR | O_CREAT, 0666, st);
            if (fd >= 0) {
                off_t written = copy_into(copy, in, from, fd, st);
                if (written >= 0)
                    st.st_size = written;
            }
        }
        if (in >= 0)
            close(in);
        // A copy that cannot be written (read-only, or the source unreadable) is read as it is.
        if (fd < 0)
            fd = open_regular(copy.c_str(), O_RDONLY, 0, st);
    } else {
        if (!kesta_file_exists(source.c_str()))
            return ERR_NOT_FOUND;
        fd = open_regular(copy.c_str(), O_RDONLY, 0, st);
    }
    // A failed read keeps the caller's text as it was (also untrimmed: trimming it again on every
    // failed poll would eat it line by line).
    if (fd < 0)
        return 0;
    std::string text;
    bool read = read_back(fd, st.st_size, tail ? LOG_TAIL_BYTES : 0, text);
    close(fd);
    if (!read)
        return 0;
    if (tail && text.size() > LOG_TAIL_TRIM_ABOVE) {
        size_t nl = text.find('\n');
        text = nl == std::string::npos ? std::string() : text.substr(nl + 1);
    }
    out.swap(text);
    return 0;
}

// The name on a line of a snapshot listing ("   Name: kesta_600 (UUID: ...) *"), or empty.
std::string snapshot_line_name(const std::string& line) {
    size_t start = line.find("Name: ");
    if (start == std::string::npos)
        return "";
    start += strlen("Name: ");
    size_t end = line.rfind(" (UUID: ");
    if (end == std::string::npos || end < start)
        return "";
    return line.substr(start, end - start);
}

// The name of the snapshot that a listing marks current (" *" at its line's end), or empty.
std::string current_snapshot_name(const std::string& list) {
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find('\n', start);
        std::string line =
            list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, " *") == 0)
            return snapshot_line_name(line);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return "";
}

}  // namespace

std::string checkpoint_snapshot_name(double elapsed_seconds) {
    return "kesta_" + std::to_string(whole_seconds(elapsed_seconds));
}

void vbox_reset_reported_state() {
    last_reported_state = "poweroff";
}

int VBOX_MACHINE::start_machine(bool retry_start) {
    VBOX_LOG("%s Starting VM.\n");
    VBM_ARGS args{{"startvm"}, q(vm_target)};
    if (headless) {
        args.push_back({"--type"});
        args.push_back({"headless"});
    }
    std::string command, output;
    int r = vbm_command(args, command, output, "start VM", true, retry_start, true);
    if (r == 0) {
        int tries = 0;
        for (;;) {
            if (!limited_sleep(1)) {
                // A quit or abort: the caller stops the machine that may have started.
                r = VBM_E_GIVEN_UP;
                break;
            }
            ++tries;
            (void)find_vm_pid();
            if (vm_pid)
                break;
            if (tries > START_TRIES) {
                r = ERR_TIMEOUT;
                break;
            }
        }
        if (r == ERR_TIMEOUT) {
            // The process id serves only the priority and the client's process list: a machine
            // that runs without one in its log is supervised without it, never left running
            // behind a job that ended.
            refresh_state(false);
            if (online) {
                VBOX_LOG(
                    "%s NOTE: The VM runs, but its process ID is not in its log; it is "
                    "supervised without it.\n");
                return 0;
            }
        }
    }
    if (r == 0) {
        VBOX_LOG("%s Successfully started VM. (PID = '%d')\n", vm_pid);
    } else if (r != VBM_E_GIVEN_UP) {
        VBOX_LOG("%s VM failed to start.\n");
    }
    return r;
}

int VBOX_MACHINE::find_vm_pid() {
    std::string text;
    int r = read_machine_log(text, false);
    if (r)
        return r;
    size_t pos = text.find("Process ID: ");
    if (pos == std::string::npos)
        return ERR_NOT_FOUND;
    pos += strlen("Process ID: ");
    size_t end = text.find('\n', pos);
    std::string value = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (value.empty())
        return ERR_NOT_FOUND;
    int pid = leading_pid(value);
    if (!pid)
        return ERR_NOT_FOUND;
    vm_pid = pid;
    return 0;
}

void VBOX_MACHINE::refresh_state(bool report_change) {
    if (vm_pid && !process_exists(vm_pid)) {
        VBOX_LOG("%s Status Report: virtualbox/vboxheadless is no longer running.\n");
    }
    std::string command, output, state;
    int r = vbm_command({{"showvminfo"}, q(vm_target), {"--machinereadable"}}, command, output,
                        "VM state", false, false, false);
    if (r == 0 && find_vm_state(output, state)) {
        vm_state = state;
        const STATE_ROW& row = state_row(state);
        online = row.online;
        suspended = row.suspended;
        saving = row.saving;
        restoring = row.restoring;
        crashed = row.crashed;
        if (&row == &OFFLINE_ROW && report_change) {
            VBOX_LOG("%s VM is no longer is a running state. It is in '%s'.\n",
                     vbm_bounded_text(state).c_str());
        }
        if (report_change && state != last_reported_state) {
            VBOX_LOG("%s VM state change detected. (old = '%s', new = '%s')\n",
                     vbm_bounded_text(last_reported_state).c_str(),
                     vbm_bounded_text(state).c_str());
            last_reported_state = state;
        }
    } else {
        // A machine that VirtualBox does not know has no VM process of its; any other failure
        // leaves the state unknown.
        vm_state = contains(output, "VBOX_E_OBJECT_NOT_FOUND") ? NOT_REGISTERED : "";
    }
    (void)read_machine_log(vm_log, true);
    echo_guest_log();
}

bool VBOX_MACHINE::holds_session() const {
    if (online)
        return true;
    // States at rest have no VM process; every other one (gurumeditation, VirtualBox's transient
    // states, a state this program does not know) and an unknown state may have one.
    static const char* const AT_REST[] = {"poweroff",      "saved",      "aborted",
                                          "aborted-saved", "teleported", NOT_REGISTERED};
    bool at_rest = false;
    for (const char* s : AT_REST)
        at_rest = at_rest || vm_state == s;
    if (!at_rest)
        return true;
    return vm_pid != 0 && vm_process_running(vm_pid);
}

int VBOX_MACHINE::power_off() {
    VBOX_LOG("%s Powering off VM.\n");
    // The decision is taken on a fresh poll: the flags of an earlier one (before a start, or
    // before the machine was stopped or started from outside) may no longer be true.
    refresh_state(false);
    if (!holds_session())
        return 0;
    bool off = false;
    for (int attempt = 0;; ++attempt) {
        std::string command, output;
        int r = vbm_command({{"controlvm"}, q(vm_target), {"poweroff"}}, command, output,
                            "poweroff VM", true, false, true);
        if (r == 0) {
            // On the monotonic clock: a step of the wall clock neither ends the wait at once nor
            // stretches it. A client's request that is being carried out cuts it to its deadline.
            double deadline = monotonic_seconds() + POWER_OFF_WAIT;
            do {
                refresh_state(false);
                off = !holds_session() && !saving;
                if (off || !limited_sleep(1))
                    break;
            } while (monotonic_seconds() <= deadline);
            break;  // accepted, and waited for: trying again would not stop it sooner
        }
        // A command that failed, hung or died says nothing about the machine: ask it. (One that
        // stopped by itself meanwhile answers "not currently running".)
        refresh_state(false);
        off = !holds_session();
        // A command killed at its bound is not sent again at the same bound, nor one that cannot
        // be started at all.
        if (off || r == VBM_E_TOOL_TIMED_OUT || r == ERR_FOPEN || r == VBM_E_GIVEN_UP ||
            attempt + 1 >= POWER_OFF_ATTEMPTS || !limited_sleep(POWER_OFF_BACKOFF[attempt])) {
            break;
        }
    }
    if (!off) {
        VBOX_LOG("%s VM did not power off when requested.\n");
        return ERR_EXEC;
    }
    VBOX_LOG("%s Successfully powered off VM.\n");
    return 0;
}

int VBOX_MACHINE::pause_machine() {
    restore_priority();
    std::string command, output;
    int r = vbm_command({{"controlvm"}, q(vm_target), {"pause"}}, command, output, "pause VM", true,
                        true, true);
    if (r)
        return r;
    suspended = true;
    return 0;
}

int VBOX_MACHINE::resume_machine() {
    lower_priority();
    std::string command, output;
    int r = vbm_command({{"controlvm"}, q(vm_target), {"resume"}}, command, output, "resume VM",
                        true, true, true);
    if (r)
        return r;
    suspended = false;
    return 0;
}

int VBOX_MACHINE::take_checkpoint(double elapsed_seconds) {
    VBOX_LOG("%s Creating new snapshot for VM.\n");
    (void)pause_machine();
    std::string command, output;
    int r = vbm_command(
        {{"snapshot"}, q(vm_target), {"take"}, {checkpoint_snapshot_name(elapsed_seconds)}},
        command, output, "create new snapshot", true, true, true);
    if (r)
        return r;
    (void)resume_machine();
    refresh_state(false);
    // "Checkpoint completed." is the wrapper's to say, once it has stored the state that names
    // this snapshot; the older snapshots go after that (delete_stale_snapshots).
    return 0;
}

int VBOX_MACHINE::restore_checkpoint() {
    VBOX_LOG("%s Restore from previously saved snapshot.\n");
    std::string command, output;
    bool by_name = false;
    if (!checkpoint_snapshot.empty()) {
        // A run stopped between its snapshot and its state file leaves a current snapshot newer
        // than the state: the one the state names is restored, so that the guest and the job's
        // times belong together. (A listing that fails: by name too, which is right either way.)
        std::string list;
        int r = vbm_command({{"snapshot"}, q(vm_target), {"list"}}, command, list,
                            "enumerate snapshot(s)", false, false, true);
        std::string current = r == 0 ? current_snapshot_name(list) : std::string();
        by_name = current != checkpoint_snapshot;
        if (by_name && !current.empty()) {
            std::string named = vbm_bounded_text(checkpoint_snapshot);
            VBOX_LOG(
                "%s NOTE: The checkpoint state names snapshot '%s', not the current one ('%s'); "
                "restoring '%s'.\n",
                named.c_str(), vbm_bounded_text(current).c_str(), named.c_str());
        }
    }
    // Tried again as the creation steps are (six attempts, 1 s apart): one transient error must
    // not cost the checkpoint. Not after the answers that another attempt cannot change: no such
    // snapshot, VirtualBox's service dying under the restore, a run past its bound.
    int r = 0;
    for (int attempt = 1;; ++attempt) {
        r = by_name ? vbm_command({{"snapshot"}, q(vm_target), {"restore"}, q(checkpoint_snapshot)},
                                  command, output, "restore snapshot", true, false, true)
                    : vbm_command({{"snapshot"}, q(vm_target), {"restorecurrent"}}, command, output,
                                  "restore current snapshot", true, false, true);
        if (r == 0 || r == VBOX_E_OBJECT_NOT_FOUND || r == VBOX_E_RPC_SERVER_UNAVAILABLE ||
            r == VBM_E_TOOL_TIMED_OUT || r == VBM_E_GIVEN_UP || attempt >= RESTORE_ATTEMPTS ||
            !limited_sleep(1)) {
            break;
        }
    }
    if (r == 0)
        VBOX_LOG("%s Restore completed.\n");
    return r;
}

int VBOX_MACHINE::delete_stale_snapshots(bool include_current, const std::string& keep) {
    std::string command, output;
    int r = vbm_command({{"snapshot"}, q(vm_target), {"list"}}, command, output,
                        "enumerate snapshot(s)", !include_current, false, true);
    if (r)
        return r;
    std::string list = " \n" + output;
    // Lines are the texts between consecutive line feeds, examined from the last one up.
    size_t end = list.rfind('\n');
    while (end != std::string::npos && end > 0) {
        size_t start = list.rfind('\n', end - 1);
        if (start == std::string::npos)
            break;
        std::string line = list.substr(start + 1, end - start - 1);
        end = start;
        if (contains(line, "does not have any snapshots"))
            return 0;
        if (!include_current && contains(line, "*"))
            continue;
        size_t pos = line.find("(UUID: ");
        if (pos == std::string::npos)
            continue;
        if (!keep.empty() && snapshot_line_name(line) == keep)
            continue;
        pos += strlen("(UUID: ");
        size_t close = line.find(')', pos);
        std::string uuid =
            line.substr(pos, close == std::string::npos ? std::string::npos : close - pos);
        VBOX_LOG("%s Deleting stale snapshot.\n");
        std::string ignored;
        r = vbm_command({{"snapshot"}, q(vm_target), {"delete"}, q(uuid)}, command, ignored,
                        "delete stale snapshot", !include_current, false, true);
        if (r)
            return r;
    }
    return 0;
}

int VBOX_MACHINE::read_trace_log(std::string& out, bool tail) {
    std::string slot;
    slot_directory(slot);
    std::string path = slot + "/vbox_trace.txt";
    // The runner's own log: a link or a FIFO put in its place is not read (it would put a file
    // from outside the slot into the diagnostics, or block).
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return ERR_NOT_FOUND;
    return read_log(path, path, out, tail);
}

int VBOX_MACHINE::read_machine_log(std::string& out, bool tail) {
    std::string slot;
    slot_directory(slot);
    return read_log(machine_name + "/Logs/VBox.log", slot + "/VBox.log", out, tail);
}

int VBOX_MACHINE::read_service_log(std::string& out, bool tail) {
    std::string slot;
    slot_directory(slot);
    const std::string source = vbox_user_home + "/VBoxSVC.log";
    const std::string copy = slot + "/VBoxSVC.log";
    // The service log is the whole VirtualBox of the user, every other job's commands and
    // machines in it: the slot keeps only what was written since this run began, at most the
    // last SERVICE_LOG_KEPT bytes of it, from a line's start.
    int in = open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0 && !kesta_file_exists(source.c_str()))
        return ERR_NOT_FOUND;
    struct stat from;
    if (in >= 0 && fstat(in, &from) == 0 && S_ISREG(from.st_mode)) {
        off_t start = service_log_start < 0 ? 0 : static_cast<off_t>(service_log_start);
        bool same_file = service_log_ino == 0 ||
                         (from.st_dev == service_log_dev && from.st_ino == service_log_ino);
        if (!same_file || from.st_size < start)
            start = 0;  // a new log (the service started again), all of it written since
        off_t first = from.st_size - start > static_cast<off_t>(SERVICE_LOG_KEPT)
                          ? from.st_size - static_cast<off_t>(SERVICE_LOG_KEPT)
                          : start;
        std::string text;
        if (first < from.st_size &&
            read_back(in, from.st_size, static_cast<size_t>(from.st_size - first), text) &&
            first > start) {
            size_t nl = text.find('\n');
            text = nl == std::string::npos ? std::string() : text.substr(nl + 1);
        }
        struct stat st;
        int fd = open_regular(copy.c_str(), O_WRONLY | O_CREAT, 0644, st);
        if (fd >= 0) {
            if (ftruncate(fd, 0) == 0)
                (void)write_whole(fd, text);
            close(fd);
        }
    }
    if (in >= 0)
        close(in);
    return read_log(copy, copy, out, tail);
}

void VBOX_MACHINE::echo_guest_log() {
    size_t start = 0;
    for (size_t end = vm_log.find('\n'); end != std::string::npos;
         start = end + 1, end = vm_log.find('\n', start)) {
        std::string line = vm_log.substr(start, end - start);
        size_t guest = line.find("Guest Log:");
        if (guest == std::string::npos)
            continue;
        VM_LOG_TIME t;
        if (sscanf(line.c_str(), "%d:%d:%d.%d", &t.hours, &t.minutes, &t.seconds, &t.fraction) !=
            4) {
            continue;
        }
        if (!later(t, last_guest_log_time))
            continue;
        last_guest_log_time = t;
        std::string text = line.substr(guest);
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        VBOX_LOG("%s %s\n", text.c_str());
    }
}

void VBOX_MACHINE::dump_diagnostics(bool include_logs) {
    std::string service, machine, trace;
    (void)read_service_log(service, true);
    // After a tear-down the machine folder, and its log with it, is gone; the slot keeps the copy
    // that the last poll made.
    if (read_machine_log(machine, true) == ERR_NOT_FOUND) {
        std::string slot;
        slot_directory(slot);
        (void)read_log(slot + "/VBox.log", slot + "/VBox.log", machine, true);
    }
    (void)read_trace_log(trace, true);
    int status = 0;
    (void)vm_exit_status(status);
    if (include_logs) {
        vbox_emit(
            "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n    VM Trace "
            "Log:\n\n%s",
            service.c_str(), machine.c_str(), trace.c_str());
    }
    if (status)
        vbox_emit("\n    VM Exit Code: %d (0x%x)\n\n", status, status);
}

int VBOX_MACHINE::vm_exit_status(int& out) {
    out = 0;
    if (vm_pid <= 0)
        return 0;
    int status = 0;
    if (waitpid(vm_pid, &status, WNOHANG) > 0)
        out = status;
    return 0;
}

int VBOX_MACHINE::send_floppy(const std::string& text) {
    if (!enable_floppyio || !floppy)
        return 1;
    (void)floppy->put_text(text);
    return 0;
}

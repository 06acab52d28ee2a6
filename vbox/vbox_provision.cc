// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Provisioning: reuse, registration or creation of the job's machine in the slot directory, the
// hardware-acceleration decision, removal from VirtualBox, and the choice of loopback ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "floppyio/floppyio.h"
#include "runtime/kesta_api.h"
#include "support/clock.h"
#include "support/errors.h"
#include "support/files.h"
#include "vbox/vbm_spawn.h"
#include "vbox/vbox_log.h"
#include "vbox/vbox_machine.h"

namespace {

// Finds, registers, creates, starts and removes the job's virtual machine by running VBoxManage
// commands and reading their printed answers. bring_up is the way in: find_own_machine settles the
// name, an unfinished machine is replaced, a running one is powered off, and then files are
// copied, the checkpoint restored and the machine started. tear_down powers the machine off and
// unregisters it. The steps share machine_name, which the registration query looks up, and
// vm_target, which per-machine commands address and which must be set before them. Paths are built
// from the current working directory, the slot, so it has to stay the same throughout.
bool contains(const std::string& text, const char* what) {
    return text.find(what) != std::string::npos;
}

// Marks an argument for double quotes in the printable command line, used here for names, paths
// and other values that may hold blanks.
VBM_ARG q(const std::string& text) {
    return {text, true};
}

// True when the machine-readable description has the line name="<name>".
bool has_name_line(const std::string& output, const std::string& name) {
    // The closing quote is part of the search text, so looking for "job" does not match a machine
    // named "job2". A hit in the middle of a line, such as the tail of a longer key, is passed
    // over and the search goes on one character later.
    std::string line = "name=\"" + name + "\"";
    for (size_t pos = output.find(line); pos != std::string::npos;
         pos = output.find(line, pos + 1)) {
        if (pos == 0 || output[pos - 1] == '\n')
            return true;
    }
    return false;
}

// The text after the first "(UUID: " up to the next ")", or empty.
std::string first_uuid(const std::string& output) {
    // In "job (UUID: 12ab)" the result is "12ab". Without a closing bracket everything up to the
    // end of the output is returned.
    size_t pos = output.find("(UUID: ");
    if (pos == std::string::npos)
        return "";
    pos += strlen("(UUID: ");
    size_t end = output.find(')', pos);
    return output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

constexpr int REGISTRATION_QUERY_TRIES = 6;  // as many as the runner's retry_all makes
constexpr int REMOVAL_TRIES = 6;             // the same for the machine and its media

// The keys and values of a machine-readable description, in order: key="value" or key=value,
// the key itself quoted when it holds blanks ("Hard Disk Controller-0-0"="...").
using MR_VALUES = std::vector<std::pair<std::string, std::string>>;

// Splits the text into lines and each line into key and value. Lines of another form are skipped,
// duplicates are kept, and the order is that of the output, which value_of relies on when a key
// occurs twice.
MR_VALUES machine_readable_values(const std::string& text) {
    MR_VALUES values;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        // Moved on before the line is parsed, so that the `continue` statements below cannot loop
        // on the same line. On a last line without a line feed this lands past the end and stops
        // the loop.
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t eq;
        std::string key;
        // A quoted key may itself contain '=', so the separator is the character right after its
        // closing quote. For "Floppy Controller-0-0"="/s/f.img" the key is Floppy Controller-0-0
        // and the value /s/f.img.
        if (!line.empty() && line[0] == '"') {
            size_t close = line.find('"', 1);
            if (close == std::string::npos || close + 1 >= line.size() || line[close + 1] != '=')
                continue;
            key = line.substr(1, close - 1);
            eq = close + 1;
        } else {
            eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            key = line.substr(0, eq);
        }
        std::string value = line.substr(eq + 1);
        // One pair of enclosing quotes is taken off and quotes inside the value stay. The size
        // test keeps a value that is a single quote character from being treated as a pair.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        values.emplace_back(key, value);
    }
    return values;
}

// The first entry of that key wins. A missing key and an empty value both give "", so callers
// cannot tell them apart.
std::string value_of(const MR_VALUES& values, const std::string& key) {
    for (const auto& kv : values) {
        if (kv.first == key)
            return kv.second;
    }
    return "";
}

// A medium is attached at the slot: VirtualBox shows "none" for a free slot and "emptydrive"
// for a drive without a medium.
bool has_medium(const MR_VALUES& values, const std::string& slot) {
    // A slot that the description does not mention gives "" and counts as having no medium, which
    // is what a machine without that controller shows.
    std::string v = value_of(values, slot);
    return !v.empty() && v != "none" && v != "emptydrive";
}

// Matches keys by prefix because VirtualBox numbers them, as in Forwarding(0) and Forwarding(1). A
// key or value shorter than its prefix simply compares unequal.
bool any_value_starts(const MR_VALUES& values, const std::string& key_prefix,
                      const std::string& value_prefix) {
    for (const auto& kv : values) {
        if (kv.first.compare(0, key_prefix.size(), key_prefix) == 0 &&
            kv.second.compare(0, value_prefix.size(), value_prefix) == 0) {
            return true;
        }
    }
    return false;
}

// Like any_value_starts for the key, but the value must match in full: a folder named "shared2"
// does not pass for "shared".
bool any_value_is(const MR_VALUES& values, const std::string& key_prefix,
                  const std::string& value) {
    for (const auto& kv : values) {
        if (kv.first.compare(0, key_prefix.size(), key_prefix) == 0 && kv.second == value)
            return true;
    }
    return false;
}

// The client version, as (major, minor, release), is at least 7.2.16.
bool client_at_least_7_2_16(const APP_INIT_DATA& aid) {
    // Compares part by part and lets the first part that differs decide: 7.2.15 is too old, 7.10.0
    // passes on its minor number although its release is below 16, and 8.0.0 passes on its major
    // number.
    if (aid.major_version != 7)
        return aid.major_version > 7;
    if (aid.minor_version != 2)
        return aid.minor_version > 2;
    return aid.release >= 16;
}

// Binds `sock` to 127.0.0.1:port.
bool bind_loopback(int sock, int port) {
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

// Gives the port in host byte order, or 0 when the socket cannot be asked. The socket must still
// be open and already bound.
int bound_port(int sock) {
    sockaddr_in addr;
    socklen_t len = sizeof(addr);
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

// What became of one file. copy_files_to_shared writes a log line for COPIED, LINK and FAILED;
// PRESENT is passed over in silence, since a file left from an earlier run is normal.
enum class SHARED_COPY { COPIED, PRESENT, LINK, FAILED };

// Looks at the name itself and not at what it points to. copy_into_shared uses it after a failed
// open to tell a link from other causes, so it decides which outcome is reported and opens
// nothing.
bool is_link_at(int dir, const char* name) {
    struct stat st;
    return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// write may take fewer bytes than asked, so the rest is sent again from where it stopped. A signal
// before anything was written just repeats the call, and a result of 0 counts as failure so that
// the loop cannot spin without progress.
bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies the slot's file `name` to `name` below the open directory `shared`. Every directory on
// the way and the destination itself are reached relative to the one before, never through a
// link; the destination is created (exclusively) and gets the source's owner and mode through
// its descriptor. One that is there already is left alone.
SHARED_COPY copy_into_shared(int shared, const std::string& name) {
    // A duplicate descriptor, because the walk closes `dir` at each step down while the caller
    // needs `shared` open for the next file.
    int dir = fcntl(shared, F_DUPFD_CLOEXEC, 0);
    if (dir < 0)
        return SHARED_COPY::FAILED;
    size_t start = 0;
    for (size_t slash; (slash = name.find('/', start)) != std::string::npos; start = slash + 1) {
        std::string part = name.substr(start, slash - start);
        if (part.empty() || part == ".")
            continue;
        // The next directory is opened before the current one is closed, since openat needs the
        // current one as its base. O_NOFOLLOW together with O_DIRECTORY makes the open fail on a
        // link as well as on a plain file.
        int next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            bool link = is_link_at(dir, part.c_str());
            close(dir);
            return link ? SHARED_COPY::LINK : SHARED_COPY::FAILED;
        }
        close(dir);
        dir = next;
    }
    // What follows the last slash; it is empty for a name that ends in a slash.
    std::string leaf = name.substr(start);
    struct stat st;
    SHARED_COPY result = SHARED_COPY::FAILED;
    int in = -1, out = -1;
    if (leaf.empty() || leaf == ".") {
        // No name to copy into: the copy fails.
    } else if (fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // The destination is looked at before the source is opened, so a file that is already
        // there is reported as PRESENT even when its source has gone.
        result = S_ISLNK(st.st_mode) ? SHARED_COPY::LINK : SHARED_COPY::PRESENT;
    } else if ((in = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0 ||
               fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Reached when the source cannot be opened or is not a regular file. O_NONBLOCK keeps the
        // open from hanging on a named pipe until the type has been checked. From here on `st`
        // describes the source, whose owner and mode the copy takes over.
        result = SHARED_COPY::FAILED;
    } else if ((out = openat(dir, leaf.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)) < 0) {
        // Something appeared under this name after the check above. O_CREAT with O_EXCL refuses
        // it, links included, instead of writing into it. Other errors keep the FAILED that
        // `result` started with.
        if (errno == EEXIST)
            result = is_link_at(dir, leaf.c_str()) ? SHARED_COPY::LINK : SHARED_COPY::PRESENT;
    } else {
        bool ok = true;
        char buffer[65536];
        for (;;) {
            ssize_t n = read(in, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                ok = false;
            if (n <= 0)
                break;
            if (!write_all(out, buffer, static_cast<size_t>(n))) {
                ok = false;
                break;
            }
        }
        // Owner first: a change of owner may clear set-id bits, which the mode then sets again.
        (void)!fchown(out, st.st_uid, st.st_gid);
        (void)!fchmod(out, st.st_mode & 07777);
        // Some file systems report a failed write only at close, so its result counts too. `out`
        // is then set to -1, which keeps the clean-up below from closing the same descriptor
        // number twice.
        if (close(out) != 0)
            ok = false;
        out = -1;
        // A partial copy has to go: the next run would find it, take it for PRESENT and leave the
        // guest with a truncated file.
        if (!ok)
            (void)unlinkat(dir, leaf.c_str(), 0);
        result = ok ? SHARED_COPY::COPIED : SHARED_COPY::FAILED;
    }
    if (out >= 0)
        close(out);
    if (in >= 0)
        close(in);
    close(dir);
    return result;
}

}  // namespace

// The names are relative to the slot and are used both as source and as path below "shared". A
// file that cannot be copied is logged and the rest still get their turn; the caller learns
// nothing of it, so a failed copy does not stop the start.
void VBOX_MACHINE::copy_files_to_shared() {
    if (!enable_shared_directory || copy_to_shared.empty())
        return;
    // Opened once: a link put in place of "shared" (or of anything below it) is never followed.
    int shared = open("shared", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    for (const std::string& name : copy_to_shared) {
        SHARED_COPY done = shared < 0 ? SHARED_COPY::FAILED : copy_into_shared(shared, name);
        if (shared < 0) {
            VBOX_LOG(
                "%s refused to copy '%s' to the shared directory: 'shared' is not a directory in "
                "the slot.\n",
                name.c_str());
        } else if (done == SHARED_COPY::COPIED) {
            VBOX_LOG("%s successfully copied '%s' to the shared directory.\n", name.c_str());
        } else if (done == SHARED_COPY::LINK) {
            VBOX_LOG(
                "%s refused to copy '%s' to the shared directory: the destination is a symbolic "
                "link.\n",
                name.c_str());
        } else if (done == SHARED_COPY::FAILED) {
            VBOX_LOG("%s failed to copy '%s' to the shared directory.\n", name.c_str());
        }
    }
    if (shared >= 0)
        close(shared);
}

// Tries the names in order, writing each into machine_name because the methods called here read it
// from there. With names A, B and C, where A lies in another folder and B is unknown, B becomes
// the free name and C is then queried only if its settings file is in the slot. If C is not ours
// either, the result is ERR_NOT_FOUND with machine_name set to B. On ERR_NOT_FOUND `description`
// holds the answer of the last query and describes no machine to use.
int VBOX_MACHINE::find_own_machine(std::string& description) {
    std::vector<std::string> names{machine_name};
    names.insert(names.end(), other_machine_names.begin(), other_machine_names.end());
    std::string free_name;
    for (size_t i = 0; i < names.size(); ++i) {
        machine_name = names[i];
        bool file_in_slot = settings_file_exists();
        // Once a free name is known, a later name matters only if the slot holds a machine under
        // it. The first name is queried in any case.
        if (i > 0 && !file_in_slot && !free_name.empty())
            continue;
        int r = query_registration(description);
        // The settings file is in the slot but VirtualBox does not know the machine: it is
        // registered, and the second query fills `description`, which bring_up needs to judge
        // whether the machine is complete.
        if (r == ERR_NOT_FOUND && file_in_slot) {
            r = register_machine();
            if (r)
                return r;
            // The settings file may hold a machine whose creation an earlier run did not finish.
            r = query_registration(description);
        }
        if (r == ERR_NOT_FOUND) {
            if (free_name.empty())
                free_name = machine_name;
            continue;
        }
        // Any other failure ends the search at once, with machine_name left at the name that was
        // being queried. Going on to the next name could create a second machine beside one that
        // merely could not be read.
        if (r != 0)
            return r;
        // An answer without the machine's name line is an unexpected one, already reported.
        if (!has_name_line(description, machine_name) || settings_in_slot(description))
            return 0;
        // The name is taken by a machine whose settings file is not in the slot. It does not
        // become the free name, because createvm would collide with it.
        std::string cfg = value_of(machine_readable_values(description), "CfgFile");
        VBOX_LOG(
            "%s NOTE: The VM '%s' registered in VirtualBox belongs to another folder (%s); it is "
            "left alone.\n",
            machine_name.c_str(), cfg.empty() ? "no settings file shown" : cfg.c_str());
    }
    // No name was free and none was ours. The first name is put back, and bring_up passes the same
    // code on without creating or removing anything.
    if (free_name.empty()) {
        machine_name = names.front();
        VBOX_LOG("%s ERROR: Every name this job's VM may take belongs to a VM outside the slot.\n");
        return VBOX_BRING_UP_QUERY_TIMEOUT;
    }
    machine_name = free_name;
    if (machine_name != names.front()) {
        VBOX_LOG("%s NOTE: The VM of this job is named '%s' instead of '%s'.\n",
                 machine_name.c_str(), names.front().c_str());
    }
    return ERR_NOT_FOUND;
}

// Two tests: first the plain text of the path, then the resolved folder. When the working
// directory cannot be read the answer is false, so the machine counts as belonging elsewhere.
bool VBOX_MACHINE::settings_in_slot(const std::string& description) {
    std::string slot;
    if (!slot_directory(slot))
        return false;
    std::string cfg = value_of(machine_readable_values(description), "CfgFile");
    // The slash at the end keeps slot /slots/1 from claiming /slots/10/job/job.vbox. The root
    // directory already ends in one, and "//" would match no ordinary path.
    std::string inside = slot == "/" ? slot : slot + "/";
    // A path that starts inside the slot may still leave it through "/../", so such a path is not
    // accepted as text and goes on to be resolved.
    if (cfg.compare(0, inside.size(), inside) == 0 && cfg.find("/../") == std::string::npos)
        return true;
    // The same folder reached by another path (a link on the way to the slot).
    size_t cut = cfg.rfind('/');
    // Without a slash there is no folder to resolve, and a file directly below "/" would leave an
    // empty folder name.
    if (cut == std::string::npos || cut == 0)
        return false;
    char real[4096];
    // The folder is resolved and not the file. If /link leads to /data/slot, then
    // /link/job/job.vbox gives /data/slot/job, which starts with "/data/slot/". A folder that does
    // not exist cannot be resolved and counts as outside.
    if (!realpath(cfg.substr(0, cut).c_str(), real))
        return false;
    return std::string(real).compare(0, inside.size(), inside) == 0;
}

// bring_up calls this for a machine that it did not create in this run, after power_off and before
// files are copied. vm_target must be set by then, because the removal addresses it.
int VBOX_MACHINE::drop_unsafe_shared_folder(const std::string& description) {
    std::string slot;
    slot_directory(slot);
    MR_VALUES values = machine_readable_values(description);
    struct stat st;
    // lstat and not stat: a link named "shared" that leads to a directory must not count as a real
    // folder.
    bool real_folder = lstat("shared", &st) == 0 && S_ISDIR(st.st_mode);
    const std::string name_key = "SharedFolderNameMachineMapping";
    for (const auto& kv : values) {
        if (kv.first.compare(0, name_key.size(), name_key) != 0 || kv.second != "shared")
            continue;
        // Name and path of a mapping are tied by the number at the end of their keys: the path for
        // SharedFolderNameMachineMapping1 is under SharedFolderPathMachineMapping1. A missing path
        // gives "" and so leads to removal.
        std::string path =
            value_of(values, "SharedFolderPathMachineMapping" + kv.first.substr(name_key.size()));
        if (real_folder && path == slot + "/shared")
            return 0;
        VBOX_LOG(
            "%s NOTE: The VM shares '%s', which is not a directory of the slot: the shared folder "
            "is removed before the start.\n",
            path.c_str());
        std::string command, output;
        return vbm_command({{"sharedfolder"}, {"remove"}, q(vm_target), {"--name"}, q("shared")},
                           command, output, "remove shared dir", true, true, true);
    }
    return 0;
}

// The order matters. The name is settled first, then an incomplete machine is replaced, and an
// existing one is stopped before its shared folder, files and snapshot are touched. A failing step
// ends the method with its own code or with the code chosen for that step, and the machine is then
// not started.
int VBOX_MACHINE::bring_up(bool restore_snapshot) {
    std::string description;
    int r = find_own_machine(description);
    // Not even the registration can be learned: nothing is created, nothing removed. A
    // VBoxManage that hung or crashed keeps its own code, which the wrapper knows.
    if (r == VBM_E_TOOL_SIGNALLED || r == VBM_E_TOOL_TIMED_OUT || r == VBM_E_GIVEN_UP)
        return r;
    // The remaining failures are folded into one code that tells the wrapper that the environment
    // needs cleaning.
    if (r != 0 && r != ERR_NOT_FOUND)
        return VBOX_BRING_UP_QUERY_TIMEOUT;
    // A result of 0 can also come with an answer that does not show the machine's name. Such an
    // answer is not checked for missing parts: every part would seem to be missing and a good
    // machine would be removed.
    if (r == 0 && has_name_line(description, machine_name)) {
        std::string missing = missing_machine_parts(description);
        if (!missing.empty()) {
            if (remove_unfinished_machine(missing) != 0)
                return ERR_PROCESS_NOT_EXITED;
            // Sends the run into the creation branch below, just as if no machine had been found.
            r = ERR_NOT_FOUND;
        }
    }
    if (r == ERR_NOT_FOUND) {
        // VirtualBox may still know the disk image from a leftover machine. That has to be cleared
        // first, so that the new machine can attach the image.
        if (disk_image_registered()) {
            r = unregister_stale_machine();
            if (r)
                return r;
        }
        r = create_machine();
        // Set before the result is looked at. It also keeps the steps below from using
        // `description`, which does not describe the new machine, and from restoring a snapshot
        // that it does not have.
        created_this_run = true;  // a new machine has no snapshot of the job
        if (r)
            return r;
    }
    if (register_only) {
        // Nothing is started or powered off in this mode; the copy never follows a link.
        copy_files_to_shared();
        return VBOX_BRING_UP_REGISTERED_ONLY;
    }
    // find_own_machine queries by machine_name, so a machine that was already registered has not
    // set vm_target on the way here. The poll, the power-off and the commands after them depend on
    // it.
    vm_target = machine_name;
    // holds_session judges by the last poll, and before any poll the state reads "poweroff".
    // Without this one a machine still running from an earlier run would be taken for stopped.
    refresh_state(false);
    if (holds_session() && power_off() != 0)
        return ERR_PROCESS_NOT_EXITED;
    // The guest of an earlier run is off: nothing writes into "shared" from now until the start.
    if (!created_this_run && (r = drop_unsafe_shared_folder(description)) != 0)
        return r;
    copy_files_to_shared();
    // Comes after the power-off and just before the start, so the guest resumes from the
    // checkpoint and not from whatever the earlier run left on the disk.
    if (restore_snapshot && !created_this_run) {
        r = restore_checkpoint();
        if (r)
            return r;
    }
    // A machine with a checkpoint to continue from gets its start retried; a fresh one reports its
    // first failure.
    return start_machine(restore_snapshot);
}

int VBOX_MACHINE::query_registration() {
    std::string description;
    return query_registration(description);
}

// Up to six tries with a second between them, so at most five such waits. The loop ends early on
// an answer that settles the question or when limited_sleep returns false, and the last result is
// then judged below.
int VBOX_MACHINE::query_registration(std::string& output) {
    std::string command;
    int r;
    for (int tries = 1;; ++tries) {
        // The runner is told neither to report errors nor to retry all of them: "not found" is an
        // ordinary answer here, and the loop does its own retrying.
        r = vbm_command({{"showvminfo"}, q(machine_name), {"--machinereadable"}}, command, output,
                        "registration detection", false, false, true);
        if (r == 0 || r == ERR_TIMEOUT || contains(output, "VBOX_E_OBJECT_NOT_FOUND"))
            break;
        // The runner has already retried these two with its growing delay; a query that ran
        // past its bound is not waited out five times more.
        if (r == VBOX_E_SESSION_LOCKED || r == VBOX_E_SERVICE_UNREACHABLE ||
            r == VBM_E_TOOL_TIMED_OUT || r == VBM_E_GIVEN_UP) {
            break;
        }
        if (tries >= REGISTRATION_QUERY_TRIES || !limited_sleep(1))
            break;
    }
    if (r == ERR_TIMEOUT || r == VBM_E_GIVEN_UP)
        return r;
    // The text decides and not the number, so "not found" is recognised whatever result code came
    // with it.
    if (contains(output, "VBOX_E_OBJECT_NOT_FOUND"))
        return ERR_NOT_FOUND;
    if (r == 0 && has_name_line(output, machine_name))
        return 0;
    // Also reached with result 0 when the name line is missing: the answer is logged and 0 is
    // returned. Callers that need the description therefore test has_name_line themselves.
    VBOX_LOG("%s Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s\n", r,
             command.c_str(), vbm_bounded_text(output).c_str());
    return r;
}

// Checks the description against the options of this run. The parts are joined for the log, for
// example: no disk on "Hard Disk Controller" 0-0, no NAT network adapter. An empty text means that
// the machine is kept. The controller names, the rule name and the folder name must stay the same
// as in create_machine, or each later run would remove a good machine and build it again.
std::string VBOX_MACHINE::missing_machine_parts(const std::string& description) const {
    MR_VALUES values = machine_readable_values(description);
    std::string missing;
    auto lacks = [&](const std::string& what) { missing += (missing.empty() ? "" : ", ") + what; };
    if (!has_medium(values, "Hard Disk Controller-0-0"))
        lacks("no disk on \"Hard Disk Controller\" 0-0");
    if (enable_floppyio && !has_medium(values, "Floppy Controller-0-0"))
        lacks("no floppy on \"Floppy Controller\" 0-0");
    // create_machine gives the machine a NAT adapter even when the job uses no network, so this is
    // asked for without looking at enable_network.
    if (value_of(values, "nic1") != "nat")
        lacks("no NAT network adapter");
    if (enable_network && pf_guest_port != 0 &&
        !any_value_starts(values, "Forwarding(", "corvane,"))
        lacks("no port forwarding rule");
    // Creation shares only a real directory "shared" of the slot.
    struct stat st;
    // Without a real "shared" directory create_machine leaves the folder out and still succeeds.
    // Asking for it then would remove and recreate the machine on each run.
    if (enable_shared_directory && lstat("shared", &st) == 0 && S_ISDIR(st.st_mode) &&
        !any_value_is(values, "SharedFolderNameMachineMapping", "shared")) {
        lacks("no shared folder");
    }
    return missing;
}

// VirtualBox puts the settings file at <slot>/<name>/<name>.vbox because create_machine passes the
// slot as base folder. register_machine builds the same path, so the two have to agree.
bool VBOX_MACHINE::settings_file_exists() {
    std::string slot;
    slot_directory(slot);
    std::string path = slot + "/" + machine_name + "/" + machine_name + ".vbox";
    return kesta_file_exists(path.c_str());
}

// Asks without an error report, since an unknown image is the normal case for a new job. A command
// that fails for whatever reason counts as not registered, and bring_up then goes straight to
// creation.
bool VBOX_MACHINE::disk_image_registered() {
    std::string slot, command, output;
    slot_directory(slot);
    int r = vbm_command({{"showhdinfo"}, q(slot + "/" + disk_image_file)}, command, output,
                        "hdd registration", false, false, true);
    if (r)
        return false;
    // A zero result alone is not enough: an answer that carries one of these error texts also
    // means that the image is not properly registered.
    return !contains(output, "VBOX_E_FILE_ERROR") && !contains(output, "VBOX_E_OBJECT_NOT_FOUND") &&
           !contains(output, "does not match the value");
}

// Needs the settings file that settings_file_exists has found. It sets vm_target as well, and a
// failure is retried by the runner and then reported.
int VBOX_MACHINE::register_machine() {
    APP_INIT_DATA aid;
    kesta_get_init_data(aid);
    std::string slot, command, output;
    slot_directory(slot);
    vm_target = machine_name;
    VBOX_LOG("%s Register VM. (%s, slot#%d) \n", vm_target.c_str(), aid.slot);
    return vbm_command({{"registervm"}, q(slot + "/" + vm_target + "/" + vm_target + ".vbox")},
                       command, output, "register", true, true, true);
}

// Gathers reasons to do without hardware acceleration, then acts on them once. Several may apply
// and each is logged. For example, a CPU with "svm", client 7.2.15 and one virtual CPU give
// `disable`: a guest without "_64" in os_name then gets --hwvirtex off, while a 64-bit one ends in
// ERR_INVALID_PARAM, which also ends create_machine.
int VBOX_MACHINE::configure_hardware_acceleration() {
    APP_INIT_DATA aid;
    kesta_get_init_data(aid);
    std::string features = aid.host_info.p_features;
    bool disable = false;
    if (!contains(features, "vmx") && !contains(features, "svm")) {
        VBOX_LOG(
            "%s Hardware acceleration CPU extensions not detected. Disabling VirtualBox "
            "hardware acceleration support.\n");
        disable = true;
    }
    if (contains(features, "hypervisor")) {
        VBOX_LOG(
            "%s Running under Hypervisor. Disabling VirtualBox hardware acceleration "
            "support.\n");
        disable = true;
    }
    // Clients from 7.2.16 on are asked whether acceleration failed before. With older ones a
    // machine of one CPU is taken as the fallback configuration, and one with more CPUs keeps
    // acceleration.
    if (client_at_least_7_2_16(aid)) {
        if (aid.vm_extensions_disabled) {
            VBOX_LOG(
                "%s Hardware acceleration failed with previous execution. Disabling "
                "VirtualBox hardware acceleration support.\n");
            disable = true;
        }
    } else if (cpu_count == "1") {
        // Both lines of this message share one prefix, so they show the same time and go out in a
        // single write.
        std::string p = vbox_log_prefix();
        vbox_emit(
            "%s Legacy fallback configuration detected. Disabling VirtualBox hardware "
            "acceleration support.\n%s NOTE: Upgrading to KESTA 7.2.16 or better may "
            "re-enable hardware acceleration.\n",
            p.c_str(), p.c_str());
        disable = true;
    }
    // A 32-bit guest can run without acceleration, so there it is switched off; with no reason to
    // disable it, the machine's setting is left untouched.
    if (!contains(os_name, "_64")) {
        if (!disable)
            return 0;
        VBOX_LOG("%s Disabling hardware acceleration support for virtualization.\n");
        std::string command, output;
        return vbm_command({{"modifyvm"}, q(vm_target), {"--hwvirtex"}, {"off"}}, command, output,
                           "VT-x/AMD-V support", true, true, true);
    }
    if (disable) {
        VBOX_LOG(
            "%s ERROR: Invalid configuration.  VM type requires acceleration but the "
            "current configuration cannot support it.\n");
        return ERR_INVALID_PARAM;
    }
    return 0;
}

// Creates and registers the machine first, then sets it up command by command under its name. A
// failing required step returns at once and leaves the half-built machine registered; bring_up
// compares such a machine with the job's options in missing_machine_parts on a later run. A new
// part that the job cannot do without needs a test there too.
int VBOX_MACHINE::create_machine() {
    APP_INIT_DATA aid;
    kesta_get_init_data(aid);
    std::string slot, command, output;
    slot_directory(slot);
    vm_target = machine_name;
    VBOX_LOG("%s Create VM. (%s, slot#%d) \n", vm_target.c_str(), aid.slot);

    // A step that must succeed (reported, retried) and one whose failure is ignored.
    auto run = [&](const VBM_ARGS& args, const char* item) {
        // `command` and `output` are shared by all steps, so they hold the texts of the latest
        // one.
        return vbm_command(args, command, output, item, true, true, true);
    };
    auto run_ignored = [&](const VBM_ARGS& args, const char* item) {
        (void)vbm_command(args, command, output, item, false, false, true);
    };
    const VBM_ARG target = q(vm_target);
    int r = run({{"createvm"},
                 {"--name"},
                 target,
                 {"--basefolder"},
                 q(slot),
                 {"--ostype"},
                 q(os_name),
                 {"--register"}},
                "create");
    if (r)
        return r;
    // The description is not needed to run the job, so its failure is ignored.
    run_ignored({{"modifyvm"}, target, {"--description"}, q(vm_description)}, "modifydescription");

    VBOX_LOG("%s Setting CPU Count for VM. (%s)\n", cpu_count.c_str());
    if ((r = run({{"modifyvm"}, target, {"--cpus"}, {cpu_count}}, "modifycpu")))
        return r;
    VBOX_LOG("%s Setting Memory Size for VM. (%sMB)\n", memory_size_mb.c_str());
    if ((r = run({{"modifyvm"}, target, {"--memory"}, {memory_size_mb}}, "modifymem")))
        return r;
    VBOX_LOG("%s Setting Chipset Options for VM.\n");
    if ((r = run({{"modifyvm"}, target, {"--acpi"}, {"on"}, {"--ioapic"}, {"on"}},
                 "modifychipset"))) {
        return r;
    }
    VBOX_LOG("%s Setting Boot Options for VM.\n");
    if ((r = run({{"modifyvm"},
                  target,
                  {"--boot1"},
                  {"disk"},
                  {"--boot2"},
                  {"none"},
                  {"--boot3"},
                  {"none"},
                  {"--boot4"},
                  {"none"}},
                 "modifyboot"))) {
        return r;
    }
    VBOX_LOG("%s Setting Network Configuration for VM.\n");
    // The adapter is created with its cable unplugged. It is connected further down if the job has
    // networking; otherwise the guest sees an adapter without a link.
    if ((r = run({{"modifyvm"},
                  target,
                  {"--nic1"},
                  {"nat"},
                  {"--natdnsproxy1"},
                  {"on"},
                  {"--cableconnected1"},
                  {"off"}},
                 "modifynetwork"))) {
        return r;
    }
    VBOX_LOG("%s Disabling USB Support for VM.\n");
    // From here to drag and drop, devices the job does not use are switched off. Failures are
    // ignored because the machine works with them too.
    run_ignored({{"modifyvm"}, target, {"--usb"}, {"off"}}, "modifyusb");
    VBOX_LOG("%s Disabling COM Port Support for VM.\n");
    run_ignored({{"modifyvm"}, target, {"--uart1"}, {"off"}, {"--uart2"}, {"off"}}, "modifycom");
    VBOX_LOG("%s Disabling LPT Port Support for VM.\n");
    run_ignored({{"modifyvm"}, target, {"--lpt1"}, {"off"}, {"--lpt2"}, {"off"}}, "modifylpt");
    VBOX_LOG("%s Disabling Audio Support for VM.\n");
    run_ignored({{"modifyvm"}, target, {"--audio"}, {"none"}}, "modifyaudio");
    VBOX_LOG("%s Disabling Clipboard Support for VM.\n");
    run_ignored({{"modifyvm"}, target, {"--clipboard"}, {"disabled"}}, "modifyclipboard");
    VBOX_LOG("%s Disabling Drag and Drop Support for VM.\n");
    run_ignored({{"modifyvm"}, target, {"--draganddrop"}, {"disabled"}}, "modifydragdrop");

    // Done before any storage is attached, so a configuration that cannot run is given up before
    // the job's disk is tied to the machine.
    if ((r = configure_hardware_acceleration()))
        return r;

    VBOX_LOG("%s Adding storage controller to VM.\n");
    // The controller's name is used again when the disk is attached, when the machine is checked
    // for missing parts and when it is removed.
    VBM_ARGS controller{{"storagectl"},    target,
                        {"--name"},        q("Hard Disk Controller"),
                        {"--add"},         q(vm_disk_controller_type),
                        {"--controller"},  q(vm_disk_controller_model),
                        {"--hostiocache"}, {"off"}};
    // One port is enough for the single disk. The option applies to SATA controllers, so the other
    // types do not get it.
    if (vm_disk_controller_type == "sata" || vm_disk_controller_type == "SATA") {
        controller.push_back({"--sataportcount"});
        controller.push_back({"1"});
    }
    if ((r = run(controller, "add storage controller (fixed disk)")))
        return r;
    if (enable_floppyio) {
        if ((r = run({{"storagectl"},
                      target,
                      {"--name"},
                      q("Floppy Controller"),
                      {"--add"},
                      {"floppy"}},
                     "add storage controller (floppy)"))) {
            return r;
        }
    }
    VBOX_LOG("%s Adding virtual disk drive to VM. (%s)\n", disk_image_file.c_str());
    // Port 0 and device 0 make the disk appear as "Hard Disk Controller-0-0" in the description,
    // the key that missing_machine_parts looks for.
    if ((r = run({{"storageattach"},
                  target,
                  {"--storagectl"},
                  q("Hard Disk Controller"),
                  {"--port"},
                  {"0"},
                  {"--device"},
                  {"0"},
                  {"--type"},
                  {"hdd"},
                  {"--setuuid"},
                  q(""),
                  {"--medium"},
                  q(slot + "/" + disk_image_file)},
                 "storage attach (fixed disk)"))) {
        return r;
    }
    // Strictly newer, so 4.2.0 itself gets no bandwidth group and 4.2.1 does. unregister_machine
    // makes the same test before it removes the group; change both together.
    if (vbox_version_after(4, 2, 0)) {
        VBOX_LOG("%s Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n");
        if ((r = run({{"bandwidthctl"},
                      target,
                      {"add"},
                      q(vm_target + "_net"),
                      {"--type"},
                      {"network"},
                      {"--limit"},
                      {"1024G"}},
                     "network throttle group (add)"))) {
            return r;
        }
        // The group limits nothing until the adapter is a member of it.
        if ((r = run({{"modifyvm"}, target, {"--nicbandwidthgroup1"}, q(vm_target + "_net")},
                     "network throttle group (attach)"))) {
            return r;
        }
    }
    if (enable_floppyio) {
        // The image has to be ready before VirtualBox is told to attach it. The object stays in
        // `floppy` afterwards for the exchange with the guest.
        floppy.reset(new FloppyIO(floppy_image_file.c_str(), 0));
        if (!floppy->is_ready()) {
            std::string p = vbox_log_prefix();
            vbox_emit(
                "%s Creating virtual floppy image failed.\n%s Error Code '%d' Error Message "
                "'%s'\n",
                p.c_str(), p.c_str(), floppy->error_code, floppy->error_text.c_str());
            return ERR_FWRITE;
        }
        VBOX_LOG("%s Adding virtual floppy disk drive to VM.\n");
        if ((r = run({{"storageattach"},
                      target,
                      {"--storagectl"},
                      q("Floppy Controller"),
                      {"--port"},
                      {"0"},
                      {"--device"},
                      {"0"},
                      {"--medium"},
                      q(slot + "/" + floppy_image_file)},
                     "storage attach (floppy disk)"))) {
            return r;
        }
    }
    if (enable_network) {
        (void)set_cable_connected(true);
        if (pf_guest_port) {
            // A host port that is already set is kept; otherwise a free one is picked and stored
            // in pf_host_port.
            if (!pf_host_port && (r = pick_forwarding_port()))
                return r;
            VBOX_LOG("%s Enabling VM firewall rules.\n");
            char rule[128];
            snprintf(rule, sizeof(rule), "corvane,tcp,127.0.0.1,%d,,%d", pf_host_port,
                     pf_guest_port);
            if ((r = run({{"modifyvm"}, target, {"--natpf1"}, q(rule)},
                         "add updated port forwarding rule"))) {
                return r;
            }
        }
    }
    if (enable_remotedesktop) {
        VBOX_LOG("%s Enabling remote desktop for VM.\n");
        if (!has_vrdp_extension_pack()) {
            // A host without the extension pack can still run the job, so this is logged and not
            // treated as a failure.
            VBOX_LOG("%s Required extension pack not installed, remote desktop not enabled.\n");
        } else {
            if ((r = pick_remote_desktop_port()))
                return r;
            if ((r = run({{"modifyvm"},
                          target,
                          {"--vrde"},
                          {"on"},
                          {"--vrdeextpack"},
                          {"default"},
                          {"--vrdeauthlibrary"},
                          {"default"},
                          {"--vrdeauthtype"},
                          {"null"},
                          {"--vrdeport"},
                          {std::to_string(remote_desktop_port)},
                          {"--vrdeaddress"},
                          {"127.0.0.1"}},
                         "remote desktop"))) {
                return r;
            }
        }
    }
    if (enable_shared_directory) {
        // Only a real directory of the slot is given to the guest: a link put in its place would
        // give the guest a folder outside the slot.
        if (!is_dir((slot + "/shared").c_str())) {
            VBOX_LOG("%s Shared directory not enabled: 'shared' is not a directory in the slot.\n");
            // Counts as success. Sharing is the last step, so returning here skips nothing else; a
            // step added later has to come before this block.
            return 0;
        }
        VBOX_LOG("%s Enabling shared directory for VM.\n");
        return run({{"sharedfolder"},
                    {"add"},
                    target,
                    {"--name"},
                    q("shared"),
                    {"--hostpath"},
                    q(slot + "/shared")},
                   "enable shared dir");
    }
    return 0;
}

// Returns 0 when the thing was removed or is already gone, otherwise the last result, with its
// text in `output` for the caller's warning. `medium` is the image's path, or empty when a machine
// is removed. At most six tries are made, a second apart.
int VBOX_MACHINE::run_removal(const VBM_ARGS& args, const char* item, const std::string& medium,
                              std::string& output) {
    std::string command;
    int r = 0;
    for (int tries = 1;; ++tries) {
        // Runs without the error report because unregister_machine logs one short line for what
        // finally stays behind.
        r = vbm_command(args, command, output, item, false, false, true);
        if (r == 0)
            return 0;
        // Nothing left to remove: VirtualBox knows no such machine or medium, or the image
        // file is not there (VirtualBox then cannot even open it).
        if (r == VBOX_E_OBJECT_NOT_FOUND || contains(output, "VBOX_E_OBJECT_NOT_FOUND") ||
            (!medium.empty() && r == VBOX_E_FILE_ERROR && !kesta_file_exists(medium.c_str()))) {
            return 0;
        }
        // The runner has already retried these two with its growing delay; a run past its
        // bound is not waited out again.
        if (r == VBOX_E_SESSION_LOCKED || r == VBOX_E_SERVICE_UNREACHABLE ||
            r == VBM_E_TOOL_TIMED_OUT || r == VBM_E_GIVEN_UP || tries >= REMOVAL_TRIES ||
            !limited_sleep(1)) {
            return r;
        }
    }
}

// Takes the machine apart from the inside out: snapshots, bandwidth group, controllers, the
// machine itself, then the images. The images come last because VirtualBox will not close a medium
// that is still attached to a machine. Expects vm_target to be set and the machine to be stopped.
int VBOX_MACHINE::unregister_machine(bool delete_media) {
    std::string slot, command, output;
    slot_directory(slot);
    auto run_ignored = [&](const VBM_ARGS& args, const char* item) {
        (void)vbm_command(args, command, output, item, false, false, true);
    };
    // The machine and its media: tried again like a creation step; what stays behind in the
    // volunteer's VirtualBox is logged with VirtualBox's answer, one line each.
    auto remove = [&](const VBM_ARGS& args, const char* item, const std::string& medium,
                      const char* what, const std::string& name) {
        std::string answer;
        int r = run_removal(args, item, medium, answer);
        if (r) {
            VBOX_LOG("%s WARNING: Could not remove %s '%s' from VirtualBox: %s\n", what,
                     name.c_str(), vbm_answer_line(args, r, answer).c_str());
        }
    };
    const VBM_ARG target = q(vm_target);
    VBOX_LOG("%s Deregistering VM.\n");
    (void)delete_stale_snapshots(true);
    if (vbox_version_after(4, 2, 0)) {
        VBOX_LOG("%s Removing network bandwidth throttle group from VM.\n");
        // VirtualBox refuses to remove a group that an adapter is a member of
        // (VBOX_E_OBJECT_IN_USE): the adapter leaves it first, which the stopped machine allows.
        run_ignored({{"modifyvm"}, target, {"--nicbandwidthgroup1"}, {"none"}},
                    "network throttle group (detach)");
        run_ignored({{"bandwidthctl"}, target, {"remove"}, q(vm_target + "_net")},
                    "network throttle group (remove)");
    }
    VBOX_LOG("%s Removing storage controller(s) from VM.\n");
    // Removing the controller detaches the disk. This has to precede unregistervm --delete, which
    // also deletes hard disk images still attached to the machine, and callers that pass
    // delete_media as false want to keep the image.
    run_ignored({{"storagectl"}, target, {"--name"}, q("Hard Disk Controller"), {"--remove"}},
                "deregister storage controller (fixed disk)");
    if (enable_floppyio) {
        run_ignored({{"storagectl"}, target, {"--name"}, q("Floppy Controller"), {"--remove"}},
                    "deregister storage controller (floppy disk)");
    }
    VBOX_LOG("%s Removing VM from VirtualBox.\n");
    // No medium path is given, so a file error is not taken to mean that the machine is gone.
    remove({{"unregistervm"}, target, {"--delete"}}, "delete VM", "", "the VM", vm_target);
    VBOX_LOG("%s Removing virtual disk drive from VirtualBox.\n");
    const std::string disk_path = slot + "/" + disk_image_file;
    VBM_ARGS disk{{"closemedium"}, {"disk"}, q(disk_path)};
    // Without --delete the image is just forgotten by VirtualBox and its file stays in the slot.
    if (delete_media)
        disk.push_back({"--delete"});
    remove(disk, "remove virtual disk", disk_path, "the virtual disk", disk_path);
    if (enable_floppyio) {
        VBOX_LOG("%s Removing virtual floppy disk from VirtualBox.\n");
        const std::string floppy_path = slot + "/" + floppy_image_file;
        VBM_ARGS fd{{"closemedium"}, {"floppy"}, q(floppy_path)};
        if (delete_media)
            fd.push_back({"--delete"});
        remove(fd, "remove virtual floppy disk", floppy_path, "the virtual floppy disk",
               floppy_path);
    }
    return 0;
}

// bring_up calls this once disk_image_registered has said that VirtualBox knows the image. Here a
// failing query is reported and ends the start, because the image could not be freed for the new
// machine.
int VBOX_MACHINE::unregister_stale_machine() {
    std::string slot, command, output;
    slot_directory(slot);
    int r = vbm_command({{"showhdinfo"}, q(slot + "/" + disk_image_file)}, command, output,
                        "get HDD info", true, true, true);
    if (r)
        return r;
    // The answer names no machine that uses the image, so there is none to remove and closing the
    // images is enough. Failures are ignored; if an image is still in the way, create_machine
    // fails at its attach step and reports it.
    if (!contains(output, "(UUID: ")) {
        std::string ignored;
        (void)vbm_command({{"closemedium"}, {"disk"}, q(slot + "/" + disk_image_file)}, command,
                          ignored, "remove virtual disk", false, false, true);
        if (enable_floppyio) {
            (void)vbm_command({{"closemedium"}, {"floppy"}, q(slot + "/" + floppy_image_file)},
                              command, ignored, "remove virtual floppy disk", false, false, true);
        }
        return 0;
    }
    // The machine is addressed by its UUID, since the leftover one may have a name other than
    // machine_name.
    vm_target = first_uuid(output);
    // The machine that holds the slot's disk is removed only when it lies in the slot.
    std::string description;
    r = vbm_command({{"showvminfo"}, q(vm_target), {"--machinereadable"}}, command, description,
                    "registration detection", false, false, true);
    if (r == 0 && contains(description, "CfgFile=") && !settings_in_slot(description)) {
        std::string cfg = value_of(machine_readable_values(description), "CfgFile");
        VBOX_LOG(
            "%s NOTE: The VM '%s' that holds the disk image belongs to another folder (%s); it "
            "is left alone.\n",
            vm_target.c_str(), cfg.c_str());
        // Later steps must not address the other folder's machine, so the target is set back to
        // the job's own name.
        vm_target = machine_name;
        return 0;
    }
    // The images are closed and not deleted, because the machine about to be created attaches the
    // same disk file.
    return unregister_machine(false);
}

// Called when a registered machine lacks parts; `missing` goes into the log line. The job's disk
// file is kept for the new machine.
int VBOX_MACHINE::remove_unfinished_machine(const std::string& missing) {
    VBOX_LOG(
        "%s NOTE: An earlier run did not finish creating the VM (%s); it is removed and created "
        "anew.\n",
        missing.c_str());
    vm_target = machine_name;
    // The state must be fresh, because the test below relies on the last poll.
    refresh_state(false);
    // One that an earlier version started anyway must stop first.
    if (holds_session() && power_off() != 0)
        return ERR_PROCESS_NOT_EXITED;
    (void)unregister_machine(false);
    vm_target = machine_name;
    return 0;
}

int VBOX_MACHINE::tear_down() {
    // A machine that still runs cannot be removed (every step fails on its session lock), and
    // the job must not be reported over while it runs on.
    if (power_off() != 0)
        return ERR_EXEC;
    // In standalone mode the slot is a folder of the person who started corvane by hand, and
    // its disk image may be their only copy: it is closed, not deleted.
    (void)unregister_machine(!standalone);
    (void)limited_sleep(5);
    return 0;
}

// Tries the port in pf_host_port first and falls back to one chosen by the kernel. If 8080 is set
// but taken, the second bind with port 0 may give 49200, which is then stored. With pf_host_port
// at 0 the first bind already asks for any free port.
int VBOX_MACHINE::pick_forwarding_port() {
    int sock;
    int r = make_tcp_socket(sock, AF_INET);
    if (r)
        return r;
    if (!bind_loopback(sock, pf_host_port)) {
        close_socket(sock);
        // The retry starts with a new socket, as the old one was closed after its failed bind.
        r = make_tcp_socket(sock, AF_INET);
        if (r)
            return r;
        if (!bind_loopback(sock, 0)) {
            close_socket(sock);
            return ERR_BIND;
        }
    }
    // Read while the socket is open, then the socket is closed so that VirtualBox can listen on
    // the port itself.
    pf_host_port = bound_port(sock);
    close_socket(sock);
    return 0;
}

// Like pick_forwarding_port but without a preferred port: each call replaces remote_desktop_port
// with one the kernel chooses. On failure the old value stays.
int VBOX_MACHINE::pick_remote_desktop_port() {
    int sock;
    int r = make_tcp_socket(sock, AF_INET);
    if (r)
        return r;
    if (!bind_loopback(sock, 0)) {
        close_socket(sock);
        return ERR_BIND;
    }
    remote_desktop_port = bound_port(sock);
    close_socket(sock);
    return 0;
}

bool VBOX_MACHINE::slot_directory(std::string& out) {
    // A path buffer (not a 256-byte name buffer): a deep slot directory must not turn every
    // path of the machine into one below "/".
    char buffer[4096];
    // Cleared first, so a failing getcwd leaves an empty text and not the caller's old one.
    // Callers that ignore the result would then build paths that start at "/".
    out.clear();
    if (getcwd(buffer, sizeof(buffer)))
        out = buffer;
    return !out.empty();
}

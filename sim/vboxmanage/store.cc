// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "sim/vboxmanage/store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "sim/vboxmanage/util.h"

namespace vboxsim {

// Keeps the simulator's state as text records and finds things in it. StateDir::load reads the
// registry, follows each machine record to its settings file, and ends sessions whose machine or
// process is gone; save writes both back. A caller that changes state holds the lock from before
// load until after save, or it could overwrite another process's changes. The lookups return
// pointers into the Registry's vectors, which adding or removing elements can invalidate. Writers
// and readers here share field positions, so a record's two sides must change together.
std::string MachineConfig::get(const std::string& key, const std::string& fallback) const {
    for (const auto& kv : settings) {
        if (kv.first == key)
            return kv.second;
    }
    return fallback;
}

// Replaces the value in place and appends only new keys, so the order stays stable and setting an
// equal value leaves the settings text unchanged, which lets save skip the file.
void MachineConfig::set(const std::string& key, const std::string& value) {
    for (auto& kv : settings) {
        if (kv.first == key) {
            kv.second = value;
            return;
        }
    }
    settings.emplace_back(key, value);
}

// Names match exactly, including case. The pointer is good only until the controllers vector
// changes.
Controller* MachineConfig::controller(const std::string& name) {
    for (Controller& c : controllers) {
        if (c.name == name)
            return &c;
    }
    return nullptr;
}

BandwidthGroup* MachineConfig::group(const std::string& name) {
    for (BandwidthGroup& g : groups) {
        if (g.name == name)
            return &g;
    }
    return nullptr;
}

std::string Machine::folder() const {
    return dir_name(settings_file);
}
std::string Machine::log_dir() const {
    return folder() + "/Logs";
}

// UUIDs are tried over all snapshots before any name, so a snapshot named like another's UUID
// cannot hide that one. Among equal names the first in the list wins.
Snapshot* Machine::snapshot(const std::string& name_or_uuid) {
    for (Snapshot& s : snapshots) {
        if (s.uuid == name_or_uuid)
            return &s;
    }
    for (Snapshot& s : snapshots) {
        if (s.name == name_or_uuid)
            return &s;
    }
    return nullptr;
}

Machine* Registry::machine(const std::string& name_or_uuid) {
    std::string key = name_or_uuid;
    // A UUID in braces has 36 + 2 = 38 characters; the braces are cut off before comparing.
    if (key.size() == 38 && key.front() == '{')
        key = key.substr(1, 36);
    for (Machine& m : machines) {
        // Only the searched key is lowered, so stored UUIDs have to be lower case to be found. The
        // name search below uses the argument as given, with braces and case.
        if (m.uuid == lower(key))
            return &m;
    }
    for (Machine& m : machines) {
        if (m.name == name_or_uuid)
            return &m;
    }
    return nullptr;
}

Machine* Registry::machine_by_settings(const std::string& settings_file) {
    for (Machine& m : machines) {
        if (m.settings_file == settings_file)
            return &m;
    }
    return nullptr;
}

Medium* Registry::medium_by_uuid(const std::string& uuid) {
    // Accepts the same forms as machine(): with or without braces, in any case.
    std::string key = uuid;
    if (key.size() == 38 && key.front() == '{')
        key = key.substr(1, 36);
    for (Medium& m : media) {
        if (m.uuid == lower(key))
            return &m;
    }
    return nullptr;
}

Medium* Registry::medium_by_location(const std::string& location) {
    for (Medium& m : media) {
        if (m.location == location)
            return &m;
    }
    return nullptr;
}

Session* Registry::session(const std::string& machine_uuid) {
    for (Session& s : sessions) {
        if (s.machine == machine_uuid)
            return &s;
    }
    return nullptr;
}

void Registry::remove_session(const std::string& machine_uuid) {
    for (size_t i = 0; i < sessions.size(); ++i) {
        if (sessions[i].machine == machine_uuid) {
            // The erase moves later sessions down, so pointers from session() to this or a later
            // one no longer hold. Returning at once also avoids going on with a shifted index.
            sessions.erase(sessions.begin() + static_cast<long>(i));
            return;
        }
    }
}

std::string Registry::state_of(const Machine& m) {
    Session* s = session(m.uuid);
    // A failed session only carries the start error for startvm; the machine itself never ran, so
    // its state at rest is shown.
    if (s && s->state != "failed")
        return s->state;
    return m.state;
}

// Collects one entry per machine that holds the medium, in its current settings, in snapshots, or
// both. The entries point into this registry and must not outlive a change to it. An empty UUID
// would match empty drives, whose medium is empty too.
std::vector<Registry::Use> Registry::users_of(const std::string& medium_uuid) const {
    std::vector<Use> uses;
    for (const Machine& m : machines) {
        Use use{&m, false, {}};
        for (const Attachment& a : m.config.attachments) {
            if (a.medium == medium_uuid)
                use.current = true;
        }
        for (const Snapshot& s : m.snapshots) {
            for (const Attachment& a : s.config.attachments) {
                if (a.medium == medium_uuid) {
                    use.snapshots.push_back(&s);
                    // One hit is enough: a snapshot with the medium attached twice is still listed
                    // once.
                    break;
                }
            }
        }
        if (use.current || !use.snapshots.empty())
            uses.push_back(use);
    }
    return uses;
}

namespace {

// Seventeen significant digits bring a double back exactly: 0.1 is written as 0.10000000000000001
// and read as the same value. Without that, times would drift on each load and save, and unchanged
// machines would look changed.
std::string num(double v) {
    return format("%.17g", v);
}
double to_double(const std::string& s) {
    return strtod(s.c_str(), nullptr);
}
// Empty or non-numeric text gives 0, which is what a field missing from a short record becomes.
int to_int(const std::string& s) {
    return static_cast<int>(strtol(s.c_str(), nullptr, 10));
}
std::string flag(bool b) {
    return b ? "1" : "0";
}

// Writes the records that config_record reads, in the same field order. The prefix is "" for the
// machine's own settings and "snapshot." for a snapshot's, which is how the reader tells them
// apart.
void config_to_text(const MachineConfig& c, const std::string& prefix, std::string& out) {
    for (const auto& kv : c.settings)
        out += format_record({prefix + "set", kv.first, kv.second});
    for (const Controller& k : c.controllers) {
        out +=
            format_record({prefix + "controller", k.name, k.bus, k.type,
                           std::to_string(k.port_count), flag(k.host_io_cache), flag(k.bootable)});
    }
    for (const Attachment& a : c.attachments) {
        out += format_record({prefix + "attachment", a.controller, std::to_string(a.port),
                              std::to_string(a.device), a.type, a.medium, a.medium_location,
                              a.medium_fingerprint});
    }
    for (const BandwidthGroup& g : c.groups) {
        out += format_record({prefix + "bandwidthgroup", g.name, g.type, std::to_string(g.limit)});
    }
    for (const SharedFolder& f : c.folders) {
        out += format_record(
            {prefix + "sharedfolder", f.name, f.host_path, flag(f.read_only), flag(f.auto_mount)});
    }
    for (const std::string& r : c.natpf1)
        out += format_record({prefix + "natpf1", r});
}

// Reads one config record (without its prefix); false when the kind is not a config kind.
bool config_record(MachineConfig& c, const std::string& kind, std::vector<std::string> f) {
    // Field 0 is the kind, and the longest record, attachment, uses fields 1 to 7. Padding makes
    // missing fields empty, so they read as "", 0 or false instead of running past the end.
    f.resize(8);
    if (kind == "set") {
        c.settings.emplace_back(f[1], f[2]);
    } else if (kind == "controller") {
        Controller k;
        k.name = f[1];
        k.bus = f[2];
        k.type = f[3];
        k.port_count = to_int(f[4]);
        k.host_io_cache = f[5] == "1";
        k.bootable = f[6] == "1";
        c.controllers.push_back(k);
    } else if (kind == "attachment") {
        Attachment a;
        a.controller = f[1];
        a.port = to_int(f[2]);
        a.device = to_int(f[3]);
        a.type = f[4];
        a.medium = f[5];
        a.medium_location = f[6];
        a.medium_fingerprint = f[7];
        c.attachments.push_back(a);
    } else if (kind == "bandwidthgroup") {
        c.groups.push_back({f[1], f[2], strtoll(f[3].c_str(), nullptr, 10)});
    } else if (kind == "sharedfolder") {
        c.folders.push_back({f[1], f[2], f[3] == "1", f[4] == "1"});
    } else if (kind == "natpf1") {
        c.natpf1.push_back(f[1]);
    } else {
        return false;
    }
    return true;
}

}  // namespace

// The text must depend on nothing but the machine's contents, because save compares it with
// loaded_text. The path of the settings file is not in it; load takes that from the registry.
std::string machine_to_text(const Machine& m) {
    std::string out = "# Machine settings of the simulated VirtualBox (one record a line)\n";
    out += format_record({"machine", m.uuid, m.name, m.ostype});
    out += format_record({"state", m.state, num(m.state_time), num(m.saved_guest_seconds)});
    out += format_record({"current_snapshot", m.current_snapshot});
    config_to_text(m.config, "", out);
    for (const Snapshot& s : m.snapshots) {
        // The snapshot record has to come before its settings: the reader gives each "snapshot."
        // record to the snapshot it read last.
        out += format_record({"snapshot", s.uuid, s.name, s.parent, num(s.time), flag(s.online),
                              num(s.guest_seconds), s.description});
        config_to_text(s.config, "snapshot.", out);
    }
    return out;
}

// Rebuilds m from scratch. It fails on an unknown kind, on snapshot settings before any snapshot,
// and when no machine record with a UUID was found; m may then be partly filled, so callers must
// check the result.
bool machine_from_text(const std::string& text, Machine& m) {
    m = Machine();
    bool have_machine = false;
    for (std::vector<std::string>& f : parse_records(text)) {
        if (f[0].empty() || f[0][0] == '#')
            continue;
        // g is a padded copy for the fields read here; f goes on to config_record, which pads its
        // own copy.
        std::vector<std::string> g = f;
        g.resize(8);
        const std::string& kind = f[0];
        if (kind == "machine") {
            m.uuid = g[1];
            m.name = g[2];
            m.ostype = g[3];
            have_machine = !m.uuid.empty();
        } else if (kind == "state") {
            m.state = g[1].empty() ? "poweroff" : g[1];
            m.state_time = to_double(g[2]);
            m.saved_guest_seconds = to_double(g[3]);
        } else if (kind == "current_snapshot") {
            m.current_snapshot = g[1];
        } else if (kind == "snapshot") {
            Snapshot s;
            s.uuid = g[1];
            s.name = g[2];
            s.parent = g[3];
            s.time = to_double(g[4]);
            s.online = g[5] == "1";
            s.guest_seconds = to_double(g[6]);
            s.description = g[7];
            m.snapshots.push_back(s);
        } else if (starts_with(kind, "snapshot.")) {
            if (m.snapshots.empty())
                return false;
            // "snapshot." has nine characters, so "snapshot.controller" is handed on as
            // "controller".
            if (!config_record(m.snapshots.back().config, kind.substr(9), f))
                return false;
        } else if (!config_record(m.config, kind, f)) {
            return false;
        }
    }
    return have_machine;
}

std::string vbox_user_home() {
    const char* home = getenv("VBOX_USER_HOME");
    // A variable that is set but empty counts as unset, here and for HOME, where /tmp takes its
    // place.
    if (home && *home)
        return absolute_path(home);
    const char* h = getenv("HOME");
    return absolute_path(std::string(h && *h ? h : "/tmp") + "/.VirtualBox");
}

StateDir::StateDir(std::string home) : home_(std::move(home)) {}

StateDir::~StateDir() {
    unlock();
}

// The lock is an flock on the descriptor kept in lock_fd_. Calling it again on the same object
// returns at once, without counting, so a single unlock releases it. A second StateDir on the same
// home opens its own descriptor and waits for the first, even within one process.
bool StateDir::lock(bool create) {
    if (lock_fd_ >= 0)
        return true;
    // With create false neither the directory nor the lock file is made, so a process that
    // outlives its home does not bring it back.
    if (create ? !make_directories(home_ + "/vboxsim") : !is_directory(home_ + "/vboxsim"))
        return false;
    // O_CLOEXEC keeps the descriptor, and with it the lock, from passing to programs started by
    // exec.
    lock_fd_ =
        open((home_ + "/vboxsim/lock").c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (lock_fd_ < 0)
        return false;
    // A signal may interrupt the wait, which is then resumed. On other errors the descriptor is
    // closed and reset, so that a later call does not take the lock for held.
    while (flock(lock_fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(lock_fd_);
            lock_fd_ = -1;
            return false;
        }
    }
    return true;
}

void StateDir::unlock() {
    if (lock_fd_ < 0)
        return;
    // The explicit LOCK_UN frees the lock even if a forked child still has a copy of the
    // descriptor; close alone would wait for the last copy.
    flock(lock_fd_, LOCK_UN);
    close(lock_fd_);
    lock_fd_ = -1;
}

// Starts from an empty registry. A missing or unreadable registry file also returns false, so the
// result says whether to save, not whether anything was read.
bool StateDir::load(Registry& reg) {
    reg = Registry();
    std::string text;
    if (!read_file(registry_path(), text))
        return false;
    bool cleaned = false;
    for (std::vector<std::string>& f : parse_records(text)) {
        // A session record uses fields 0 to 12; padding lets shorter records be read with empty
        // fields.
        f.resize(14);
        if (f[0] == "machine") {
            Machine m;
            std::string mtext;
            // The UUID in the settings file must equal the registry's, so a file replaced by
            // another machine's is not taken for this one.
            if (!read_file(f[2], mtext) || !machine_from_text(mtext, m) || m.uuid != f[1]) {
                cleaned = true;  // settings file gone or broken: the machine is dropped
                continue;
            }
            m.settings_file = f[2];
            // Keeps the text exactly as it is on disk, so that save can see whether the machine
            // was changed.
            m.loaded_text = mtext;
            reg.machines.push_back(m);
        } else if (f[0] == "medium") {
            reg.media.push_back({f[1], f[2], f[3], f[4]});
        } else if (f[0] == "session") {
            Session s;
            s.machine = f[1];
            s.state = f[2];
            s.type = f[3];
            s.pid = to_int(f[4]);
            s.pid_start = strtoull(f[5].c_str(), nullptr, 10);
            s.started = to_double(f[6]);
            s.guest_seconds = to_double(f[7]);
            s.rx_bytes = to_double(f[8]);
            s.tx_bytes = to_double(f[9]);
            s.stop_at = to_double(f[10]);
            s.stop_state = f[11];
            s.error = f[12];
            reg.sessions.push_back(s);
        } else if (f[0] == "fault") {
            // The counters are kept in the registry because each VBoxManage run is a process of
            // its own and would otherwise start counting from zero.
            reg.fault_counts[f[1]] = strtoll(f[2].c_str(), nullptr, 10);
        }
    }
    // Sessions of machines that are gone, and VM processes that vanished.
    for (size_t i = 0; i < reg.sessions.size();) {
        Session& s = reg.sessions[i];
        Machine* m = reg.machine(s.machine);
        bool dead = false;
        if (!m) {
            dead = true;
        } else if (s.state == "failed") {  // NOLINT(bugprone-branch-clone): same bound, other cause
            dead = wall_now() - s.started > 60;  // startvm takes the error away
        } else if (s.pid != 0) {
            dead = !process_alive(s.pid, s.pid_start);
        } else {
            // With pid 0 there is no process to check, so age decides: a session started at 1000
            // still counts at 1060 and is dropped after that.
            dead = wall_now() - s.started > 60;  // a VM process that never came up
        }
        if (dead) {
            // A failed start leaves the machine's state at rest alone; a vanished or never started
            // VM process makes it aborted. This must come before the erase, after which s no
            // longer refers to this session.
            if (m && s.state != "failed") {
                m->state = "aborted";
                m->state_time = wall_now();
            }
            reg.sessions.erase(reg.sessions.begin() + static_cast<long>(i));
            cleaned = true;
        } else {
            ++i;
        }
    }
    return cleaned;
}

// Settings files go first, then the registry that points to them. A settings file that cannot be
// written makes the result false but does not stop the rest.
bool StateDir::save(Registry& reg) {
    std::string out = "# Registry of the simulated VirtualBox (one record a line)\n";
    bool ok = true;
    for (Machine& m : reg.machines) {
        out += format_record({"machine", m.uuid, m.settings_file});
        std::string text = machine_to_text(m);
        // A machine folder that was removed stays removed: writing the settings into a new one
        // would keep the machine, and its VM process, alive after its owner deleted it.
        if (text != m.loaded_text) {
            if (write_file_atomic(m.settings_file, text)) {
                // Updated only after a successful write, so a failed one is tried again at the
                // next save and a successful one is not repeated.
                m.loaded_text = text;
            } else {
                ok = false;
            }
        }
    }
    for (const Medium& md : reg.media) {
        out += format_record({"medium", md.uuid, md.kind, md.location, md.fingerprint});
    }
    for (const Session& s : reg.sessions) {
        out += format_record({"session", s.machine, s.state, s.type, std::to_string(s.pid),
                              std::to_string(s.pid_start), num(s.started), num(s.guest_seconds),
                              num(s.rx_bytes), num(s.tx_bytes), num(s.stop_at), s.stop_state,
                              s.error});
    }
    for (const auto& kv : reg.fault_counts) {
        out += format_record({"fault", kv.first, std::to_string(kv.second)});
    }
    // The write stands before ok in the condition so that the registry is written even when a
    // settings file failed; the other way round, sessions and counters would be lost.
    return write_file_atomic(registry_path(), out) && ok;
}

}  // namespace vboxsim

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The simulated VirtualBox's state: registered machines with their settings and snapshots, media,
// VM sessions and fault counters, kept under VBOX_USER_HOME. Every VBoxManage invocation and every
// VM-process tick takes the state lock, loads, changes and saves; files are replaced atomically.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vboxsim {

struct Controller {
    std::string name;
    std::string bus;   // ide, sata, scsi, floppy, sas, usb, pcie, virtio
    std::string type;  // PIIX4, IntelAhci, I82078, ...
    int port_count = 2;
    bool host_io_cache = true;
    bool bootable = true;
};

struct Attachment {
    std::string controller;
    int port = 0;
    int device = 0;
    std::string type;             // hdd, fdd, dvddrive
    std::string medium;           // medium UUID, empty for an empty drive
    std::string medium_location;  // kept so that registervm can register the medium again
    std::string medium_fingerprint;
};

struct BandwidthGroup {
    std::string name;
    std::string type;     // disk, network
    long long limit = 0;  // bytes per second
};

struct SharedFolder {
    std::string name;
    std::string host_path;
    bool read_only = false;
    bool auto_mount = false;
};

// Everything that modifyvm, storagectl, storageattach, bandwidthctl and sharedfolder change, and
// that a snapshot keeps.
struct MachineConfig {
    std::vector<std::pair<std::string, std::string>> settings;  // modifyvm keys, in order
    std::vector<Controller> controllers;
    std::vector<Attachment> attachments;
    std::vector<BandwidthGroup> groups;
    std::vector<SharedFolder> folders;
    std::vector<std::string> natpf1;  // "name,proto,hostip,hostport,guestip,guestport"

    std::string get(const std::string& key, const std::string& fallback = "") const;
    void set(const std::string& key, const std::string& value);
    Controller* controller(const std::string& name);
    BandwidthGroup* group(const std::string& name);
};

struct Snapshot {
    std::string uuid;
    std::string name;
    std::string description;
    std::string parent;   // UUID, empty for the first
    double time = 0;      // wall clock when taken
    bool online = false;  // taken of a running or paused machine (holds a saved state)
    double guest_seconds = 0;
    MachineConfig config;
};

struct Machine {
    std::string uuid;
    std::string name;
    std::string settings_file;  // absolute
    std::string ostype;
    MachineConfig config;
    std::vector<Snapshot> snapshots;
    std::string current_snapshot;    // UUID or empty
    std::string state = "poweroff";  // state at rest: poweroff, saved, aborted, aborted-saved
    double state_time = 0;
    double saved_guest_seconds = 0;  // guest run time held by the saved state
    std::string loaded_text;         // settings file as loaded (to skip unchanged writes)

    std::string folder() const;   // directory of the settings file
    std::string log_dir() const;  // folder/Logs
    Snapshot* snapshot(const std::string& name_or_uuid);
};

struct Medium {
    std::string uuid;
    std::string kind;  // hdd, floppy, dvd
    std::string location;
    std::string fingerprint;
};

// A VM process and its machine: exists from startvm until the VM process ends.
struct Session {
    std::string machine;  // UUID
    std::string state;    // starting, running, paused, stopping, gurumeditation, failed
    std::string type;     // headless, gui, sdl, separate
    int pid = 0;
    unsigned long long pid_start = 0;
    double started = 0;  // wall clock of startvm
    double guest_seconds = 0;
    double rx_bytes = 0;
    double tx_bytes = 0;
    double stop_at = 0;      // wall clock when a stopping machine is off
    std::string stop_state;  // state at rest after stopping: poweroff or saved
    std::string error;       // start failure text for startvm (state failed)
};

struct Registry {
    std::vector<Machine> machines;
    std::vector<Medium> media;
    std::vector<Session> sessions;
    std::map<std::string, long long> fault_counts;

    Machine* machine(const std::string& name_or_uuid);
    Machine* machine_by_settings(const std::string& settings_file);
    Medium* medium_by_uuid(const std::string& uuid);
    Medium* medium_by_location(const std::string& location);
    Session* session(const std::string& machine_uuid);
    void remove_session(const std::string& machine_uuid);
    // The machine's state as showvminfo shows it (the session's, else the state at rest).
    std::string state_of(const Machine& m);
    // Machines that use a medium: their names and UUIDs and the snapshots that hold it.
    struct Use {
        const Machine* machine;
        bool current;
        std::vector<const Snapshot*> snapshots;
    };
    std::vector<Use> users_of(const std::string& medium_uuid) const;
};

// The state directory: lock, load and save.
class StateDir {
  public:
    explicit StateDir(std::string home);
    ~StateDir();
    const std::string& home() const { return home_; }
    std::string registry_path() const { return home_ + "/vboxsim/registry.txt"; }

    // Takes the lock (blocking), creating the state directory first when `create`. False when
    // that is impossible (with create false: also when the state directory is gone).
    bool lock(bool create = true);
    void unlock();
    // Reads the registry and every machine's settings file. Machines whose settings file is gone
    // are dropped. Sessions whose VM process has vanished end (the machine becomes aborted).
    // Returns true when something had to be cleaned up (the caller should save).
    bool load(Registry& reg);
    // Writes the registry and every changed settings file (never into a machine folder that is
    // gone: such a write fails and the machine drops out at the next load).
    bool save(Registry& reg);

  private:
    std::string home_;
    int lock_fd_ = -1;
};

// Settings-file text of a machine, and the machine read back from such a text.
std::string machine_to_text(const Machine& m);
bool machine_from_text(const std::string& text, Machine& m);

// VBOX_USER_HOME, else $HOME/.VirtualBox.
std::string vbox_user_home();

}  // namespace vboxsim

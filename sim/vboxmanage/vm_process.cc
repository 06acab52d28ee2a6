// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The simulated VM process (VBoxHeadless): started detached by startvm, it writes the machine's
// VBox.log, follows the session state that controlvm sets, counts guest run time and network
// bytes, burns its share of a CPU, reads the floppy mailbox as the guest does, and carries out the
// scenario's guest behaviour and faults. Its main thread does all of that and takes the state lock
// once per tick; beside it, as in VirtualBox, each virtual CPU has a thread of its own (named
// EMT, EMT-1, ...), which here only idles. The nice values of all threads are logged whenever
// one changes, so that a caller's priority changes can be seen in VBox.log.
#include "sim/vboxmanage/vm_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "sim/vboxmanage/commands.h"
#include "sim/vboxmanage/scenario.h"
#include "sim/vboxmanage/store.h"
#include "sim/vboxmanage/util.h"

namespace vboxsim {

namespace {

// The mailbox image as bytes: the area the guest reads is 0 to 14334, the area it writes is 14335
// to 28669, and the two flag bytes follow at 28670 and 28671. Whoever shares the image must use
// the same numbers.
constexpr long kFloppySize = 28672;
constexpr long kFloppyArea = 14335;
constexpr long kGuestInputOffset = 0;
constexpr long kGuestOutputOffset = 14335;
constexpr long kGuestInputFlag = 28670;
constexpr long kGuestOutputFlag = 28671;
static_assert(kGuestOutputOffset + kFloppyArea == kGuestInputFlag, "areas end at the flags");
static_assert(kGuestOutputFlag + 1 == kFloppySize, "the flags are the last two bytes");

// Counts the CPU time of all threads of the process together; the vCPU threads sleep, so nearly
// all of it comes from the main thread.
double process_cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Spins until the process has used `seconds` of CPU time. The second limit is wall time: a process
// that gets little CPU gives up after three times as long, so burn_cpu(0.1) takes about 0.3 s at
// most and the tick loop is not held up for good.
void burn_cpu(double seconds) {
    if (seconds <= 0)
        return;
    double cpu0 = process_cpu_seconds();
    double wall0 = monotonic_now();
    // volatile keeps the compiler from dropping a loop whose result is not used.
    volatile unsigned long x = 0;
    while (process_cpu_seconds() - cpu0 < seconds && monotonic_now() - wall0 < 3 * seconds) {
        // A batch of additions between clock readings, so that the time goes into user code more
        // than into reading the clocks.
        for (int i = 0; i < 10000; ++i)
            x = x + static_cast<unsigned long>(i);
    }
}

void* idle_vcpu(void*) {
    for (;;)
        sleep(60);
    return nullptr;
}

// One idle thread per virtual CPU, named as VirtualBox names its EMT threads.
void start_vcpu_threads(int count) {
    // Nobody joins these threads, hence the detached state; they end with the process. A thread
    // that cannot be created is left out without an error, and the logged list of nice values is
    // then shorter.
    for (int i = 0; i < count; ++i) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        // The threads just sleep, so a small stack is enough: 64 of them reserve 4 MiB in total.
        pthread_attr_setstacksize(&attr, static_cast<size_t>(64) * 1024);
        pthread_t thread;
        if (pthread_create(&thread, &attr, idle_vcpu, nullptr) == 0) {
            std::string name = i == 0 ? "EMT" : format("EMT-%d", i);
            pthread_setname_np(thread, name.c_str());
        }
        pthread_attr_destroy(&attr);
    }
}

// The nice value of every thread of this process, by thread id (the main thread first).
std::string thread_nice_values() {
    std::vector<long> tids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            char* end = nullptr;
            long tid = strtol(e->d_name, &end, 10);
            // Drops "." and "..", where strtol consumes no digits and leaves `end` at the start of
            // the name.
            if (end != e->d_name && *end == '\0' && tid > 0)
                tids.push_back(tid);
        }
        closedir(dir);
    }
    std::sort(tids.begin(), tids.end());
    std::string text;
    for (long tid : tids) {
        // A nice value of -1 is valid and looks the same as getpriority's error return, so errno
        // must be cleared first and decides alone. A thread that ended after the directory was
        // read is skipped here.
        errno = 0;
        // On Linux the nice value belongs to the thread, and PRIO_PROCESS accepts a thread id.
        int nice_value = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        if (errno != 0)
            continue;
        text += (text.empty() ? "" : " ") + std::to_string(nice_value);
    }
    return text;
}

// Runs one machine from start to end. The methods that take a Machine and a Session work on
// entries of reg_ and are called with the state lock held; those references hold until the next
// load or until end_session removes the session.
class VmProcess {
  public:
    explicit VmProcess(std::string uuid) : dir_(vbox_user_home()), uuid_(std::move(uuid)) {}
    int run();

  private:
    void log(const std::string& text);
    void log_header(const Machine& m, const Session& s);
    // Start-up checks; "" when the machine can start, else the error startvm prints.
    std::string start_problem(Machine& m);
    // Ends the session with the machine in `state` at rest, saves and unlocks.
    void end_session(Machine& m, Session& s, const std::string& state, const std::string& why);
    // Advances the guest by `dt` seconds of real time and returns in `burn` the CPU seconds to use
    // up once the lock is released; `burn` is left untouched when the guest does not run.
    void tick(Machine& m, Session& s, double dt, double& burn);
    void fire(const TimedEvent& ev, Machine& m, Session& s, bool& ended);
    void read_floppy(Machine& m);
    void write_progress(Machine& m, double guest_seconds);
    std::string state_word(const std::string& s);
    // The first boot device of the machine's boot order that holds a medium, or "".
    std::string boot_device(const Machine& m);

    StateDir dir_;
    Registry reg_;
    Scenario sc_;
    std::string uuid_;
    std::string log_path_;
    std::string settings_file_;
    // Start of this process on the monotonic clock. Log stamps, the restore delay and the safety
    // lifetime all count from here, not from guest time.
    double t0_ = monotonic_now();
    // Guest run time at which this session begins: 0 for a cold start, the saved value for a
    // restored machine.
    double initial_guest_ = 0;
    // One flag for each entry of sc_.events, by the same index; run() sizes it before the first
    // tick.
    std::vector<bool> fired_;
    // The session state last written to the log; tick() compares against it to notice what another
    // process has changed.
    std::string last_state_ = "starting";
    // Starts at -1 so that guest second 0 is reported too.
    long last_progress_second_ = -1;
    bool halted_ = false;  // the BIOS found nothing to boot: the guest never runs
    std::string last_nice_;
};

// Puts the same stamp before each line of `text` and appends them in one call. "a\nb" gives two
// stamped lines, an empty text gives one stamped empty line, and a trailing newline adds a further
// empty one.
void VmProcess::log(const std::string& text) {
    std::string out;
    std::string stamp = log_stamp(monotonic_now() - t0_);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        out += stamp + " " + text.substr(pos, nl - pos) + "\n";
        pos = nl + 1;
    }
    append_file(log_path_, out);
}

// Translates session states into the words used in VBox.log. Any state not listed, such as
// "starting" or "restoring", reads as OFF.
std::string VmProcess::state_word(const std::string& s) {
    if (s == "running")
        return "RUNNING";
    if (s == "paused")
        return "SUSPENDED";
    if (s == "stopping")
        return "POWERING_OFF";
    if (s == "gurumeditation")
        return "GURU_MEDITATION";
    return "OFF";
}

// Whether the BIOS can read a boot sector from the image at `path`: the file has something in
// it and can be read. VirtualBox runs as an ordinary user, never as root, so the permission
// bits are judged as for that user even when the stand-in runs as root: an image whose mode
// denies its reader (owner, group or others, whichever applies) cannot be booted.
bool image_bootable(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return false;
    // Exactly one permission class counts, as in the kernel's own check: an owner is judged by the
    // owner bits even if others may read. An image of mode 0044 owned by this user is therefore
    // not bootable.
    mode_t need = S_IROTH;
    if (st.st_uid == geteuid()) {
        need = S_IRUSR;
    } else if (st.st_gid == getegid()) {
        need = S_IRGRP;
    } else {
        gid_t groups[256];
        // If getgroups fails it returns -1, the loop does not run, and the bits for others decide.
        int n = getgroups(256, groups);
        for (int i = 0; i < n; ++i) {
            if (groups[i] == st.st_gid)
                need = S_IRGRP;
        }
    }
    if ((st.st_mode & need) == 0)
        return false;
    // The mode bits do not settle everything, so the image is also opened and read. One byte is
    // enough to pass; the content is not checked for a boot signature.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char sector[512];
    ssize_t n = pread(fd, sector, sizeof(sector), 0);
    close(fd);
    return n > 0;
}

std::string VmProcess::boot_device(const Machine& m) {
    // VirtualBox's default boot order; "none" ends nothing, the next slot is still tried.
    const char* const defaults[] = {"floppy", "dvd", "disk", "none"};
    // Goes through boot1 to boot4 in order, and the first slot with a readable image wins. With
    // the defaults and an empty DVD drive, slot 1 is passed over, slot 2 finds no medium and slot
    // 3 returns "disk".
    for (int i = 0; i < 4; ++i) {
        std::string device = m.config.get(format("boot%d", i + 1), defaults[i]);
        // Device names other than "disk" and "dvd" map to an empty type, which matches no
        // attachment, so a floppy is never reported as bootable.
        const char* type = device == "disk" ? "hdd" : device == "dvd" ? "dvddrive" : "";
        for (const Attachment& a : m.config.attachments) {
            if (*type == 0 || a.type != type || a.medium.empty())
                continue;
            // The registry's location for the medium comes first; the path kept in the attachment
            // is used when the medium is not registered.
            const Medium* md = reg_.medium_by_uuid(a.medium);
            if (image_bootable(md ? md->location : a.medium_location))
                return device;
        }
    }
    return "";
}

void VmProcess::log_header(const Machine& m, const Session& s) {
    struct utsname u;
    uname(&u);
    std::string version = version_number(sc_);
    // The title line goes straight to the file, without a stamp, and is the first line after the
    // old logs have been moved away. Everything below it passes through log().
    append_file(log_path_, "VirtualBox VM " + version + " r" + version_revision(sc_) +
                               " linux.amd64 (simulated) release log\n");
    log("Log opened " + iso_time(wall_now()) + "Z");
    log("Build Type: release");
    log(std::string("OS Product: ") + u.sysname);
    log(std::string("OS Release: ") + u.release);
    log(std::string("OS Version: ") + u.version);
    log("Executable: " + executable_dir() + "/VBoxHeadless");
    if (!sc_.no_pid_line)
        log(format("Process ID: %d", static_cast<int>(getpid())));
    log("Package type: LINUX_64BITS_GENERIC");
    log("Installed Extension Packs:");
    log(sc_.extpack == "none" ? "  None installed!"
                              : "  Oracle VM VirtualBox Extension Pack (Version: " + version +
                                    " r" + version_revision(sc_) + "; VRDE Module: VBoxVRDP)");
    log("Session type: " + s.type);
    log("VM: Name: " + m.name);
    log("VM: UUID: " + m.uuid);
    log("Guest OS type: '" + m.ostype + "'");
    log("RAM size: " + m.config.get("memory", "128") + "MB");
    log("CPU count: " + m.config.get("cpus", "1"));
    log("CPU execution cap: " + m.config.get("cpuexecutioncap", "100") + "%");
}

// Checks the driver, then the media, then the scenario's forced failure, and the first problem
// found is the one reported. It writes the log lines and builds the error text, but leaves the
// session alone: run() stores the result there.
std::string VmProcess::start_problem(Machine& m) {
    std::string name = m.name;
    if (sc_.driver_missing) {
        log("SUP: failed to open the support driver (VERR_VM_DRIVER_NOT_INSTALLED)");
        return error_text(NS_ERROR_FAILURE_CODE,
                          "The virtual machine '" + name +
                              "' has terminated unexpectedly during startup with exit code 1 "
                              "(0x1).  More details may be available in '" +
                              log_path_ + "'",
                          "MachineWrap", "IMachine", "", "", false);
    }
    for (const Attachment& a : m.config.attachments) {
        if (a.medium.empty())
            continue;
        Medium* md = reg_.medium_by_uuid(a.medium);
        std::string loc = md ? md->location : a.medium_location;
        // A medium missing from the registry is a failure even if its file exists; the
        // attachment's path then serves just to name it in the message.
        if (!md || !is_regular_file(loc)) {
            log("VD: error VERR_FILE_NOT_FOUND opening image file '" + loc +
                "' (VERR_FILE_NOT_FOUND)");
            std::string text = "Could not open the medium '" + loc;
            text += "'.\nVBoxManage: error: VD: error VERR_FILE_NOT_FOUND opening image file '";
            text += loc + "' (VERR_FILE_NOT_FOUND)";
            return error_text(NS_ERROR_FAILURE_CODE, text, "ConsoleWrap", "IConsole", "", "",
                              false);
        }
    }
    if (sc_.start_fail) {
        const std::string& sig = sc_.start_signature;
        // Pairs a status code with the text shown for it.
        struct Known {
            const char* sig;
            const char* text;
        };
        static const Known kKnown[] = {
            {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VT-x is disabled in the BIOS."},
            {"VERR_VMX_MSR_VMXON_DISABLED", "VT-x is disabled in the BIOS for all CPU modes"},
            {"VERR_VMX_MSR_SMX_VMXON_DISABLED", "VT-x is disabled in the BIOS for SMX mode"},
            {"VERR_SVM_DISABLED", "AMD-V is disabled in the BIOS (or by the host OS)"},
            {"VERR_VMX_NO_VMX", "VT-x is not available"},
            {"VERR_SVM_NO_SVM", "AMD-V is not available"},
            {"VERR_VMX_IN_VMX_ROOT_MODE", "VT-x is being used by another hypervisor"},
            {"VERR_SVM_IN_USE", "AMD-V is being used by another hypervisor"},
            {"VERR_EM_NO_MEMORY",
             "Unable to allocate and lock memory. The virtual machine will be paused. Please close "
             "applications to free up memory or close the VM"},
            {"VERR_NO_MEMORY", "Failed to allocate memory"},
        };
        // Kept for a signature that is not in the table; the signature itself is still appended. A
        // known one such as VERR_VMX_NO_VMX gives "VT-x is not available (VERR_VMX_NO_VMX)".
        std::string text = "Simulated start failure";
        for (const Known& k : kKnown) {
            if (sig == k.sig)
                text = k.text;
        }
        log("HM: HMR3Init: Falling back on IEM: " + text);
        log("VMSetError: " + text + " (" + sig + ")");
        log(format("Changing the VM state from 'CREATING' to 'OFF'"));
        return error_text(NS_ERROR_FAILURE_CODE, text + " (" + sig + ")", "ConsoleWrap", "IConsole",
                          "", "", false);
    }
    return "";
}

void VmProcess::end_session(Machine& m, Session& s, const std::string& state,
                            const std::string& why) {
    if (!why.empty())
        log(why);
    // The old state and the guest time must be read before remove_session() takes the session out
    // of the registry. Callers must not use `s` afterwards, nor save or unlock again, since both
    // are done here.
    log("Changing the VM state from '" + state_word(s.state) + "' to 'OFF'");
    m.state = state;
    m.state_time = wall_now();
    // Guest time survives only in the two saved states, from which run() resumes it; any other end
    // makes the next start count from 0.
    m.saved_guest_seconds = (state == "saved" || state == "aborted-saved") ? s.guest_seconds : 0;
    reg_.remove_session(uuid_);
    dir_.save(reg_);
    dir_.unlock();
}

// Writes the finished fraction of the job, at most once per whole guest second, into the folder
// shared under the name "shared". With a progress_total of 200, second 50 gives 0.250000, and from
// second 200 on it stays at 1.000000.
void VmProcess::write_progress(Machine& m, double guest_seconds) {
    if (sc_.progress_file.empty())
        return;
    long second = static_cast<long>(guest_seconds);
    if (second == last_progress_second_)
        return;
    last_progress_second_ = second;
    for (const SharedFolder& f : m.config.folders) {
        if (f.name != "shared")
            continue;
        double fraction = std::min(1.0, static_cast<double>(second) / sc_.progress_total);
        write_file_atomic(f.host_path + "/" + sc_.progress_file, format("%.6f\n", fraction));
    }
}

// One step of the mailbox exchange for each floppy: when the input flag is 1, take the message,
// clear the flag, store the text, and send the scenario's reply if there is one. An image that
// cannot be opened is passed over until the next tick.
void VmProcess::read_floppy(Machine& m) {
    for (const Attachment& a : m.config.attachments) {
        if (a.type != "fdd" || a.medium.empty())
            continue;
        Medium* md = reg_.medium_by_uuid(a.medium);
        std::string path = md ? md->location : a.medium_location;
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            continue;
        unsigned char flag = 0;
        // A file shorter than the full layout is not treated as a mailbox; a flag other than 1
        // means that no message is waiting.
        if (file_size(path) >= kFloppySize && pread(fd, &flag, 1, kGuestInputFlag) == 1 &&
            flag == 1) {
            std::string area(static_cast<size_t>(kFloppyArea), '\0');
            ssize_t n = pread(fd, &area[0], area.size(), kGuestInputOffset);
            if (n == kFloppyArea) {
                // The text ends at the first zero byte. Without one, find returns npos and substr
                // takes the whole area; an area of zeros is a valid, empty message.
                size_t nul = area.find('\0');
                std::string text = area.substr(0, nul);
                unsigned char zero = 0;
                // The flag is cleared after the area has been read, because the sender may then
                // overwrite it. If clearing fails, the message is not processed now and is found
                // again at the next tick.
                if (pwrite(fd, &zero, 1, kGuestInputFlag) == 1) {
                    log(format(
                        "VMMDev: Guest Log: vboxsim: floppy: received %zu bytes (fnv1a64 %016llx)",
                        text.size(), static_cast<unsigned long long>(fnv1a64(text))));
                    write_file_atomic(m.log_dir() + "/floppy-received.txt", text, 0600);
                    if (sc_.floppy_reply_set) {
                        // The buffer starts as zeros and takes at most 14334 bytes of the reply,
                        // so it ends in a zero byte and a shorter reply overwrites what an earlier
                        // one left. Both lengths given to replace are equal, which keeps the size
                        // at 14335.
                        std::string reply(static_cast<size_t>(kFloppyArea), '\0');
                        reply.replace(
                            0,
                            std::min(sc_.floppy_reply.size(), static_cast<size_t>(kFloppyArea - 1)),
                            sc_.floppy_reply.substr(0, static_cast<size_t>(kFloppyArea - 1)));
                        unsigned char one = 1;
                        // The data goes before the flag: a reader that sees the flag set must find
                        // the whole reply in place.
                        if (pwrite(fd, reply.data(), reply.size(), kGuestOutputOffset) ==
                                kFloppyArea &&
                            pwrite(fd, &one, 1, kGuestOutputFlag) == 1) {
                            log("VMMDev: Guest Log: vboxsim: floppy: reply sent");
                        }
                    }
                }
            }
        }
        close(fd);
    }
}

// Carries out one scenario event under the state lock. Some kinds do not return: they end the
// process here, after the registry has been saved.
void VmProcess::fire(const TimedEvent& ev, Machine& m, Session& s, bool& ended) {
    switch (ev.kind) {
        case TimedEvent::LOG:
            log(ev.text);
            break;
        case TimedEvent::GUEST_LOG:
            log("VMMDev: Guest Log: " + ev.text);
            break;
        case TimedEvent::GUEST_OOM:
            log("VMMDev: Guest Log: vboxsim: Out of memory: Killed process (job); "
                "EXIT_OUT_OF_MEMORY");
            break;
        case TimedEvent::CRASH:
            // A guru meditation leaves the process and its session in place; tick() just stops
            // advancing the guest. last_state_ is set here so that the change is not logged a
            // second time.
            if (ev.text == "gurumeditation") {
                log("!!\n!! VCPU0: Guru Meditation -2701 (VERR_PATM_IPE_ASSERT_FAILED)\n!!");
                log("Changing the VM state from 'RUNNING' to 'GURU_MEDITATION'");
                s.state = "gurumeditation";
                last_state_ = s.state;
            } else {
                // For other crashes the event's text is the state in which the machine is left.
                end_session(m, s, ev.text, "vboxsim: the VM process crashed (simulated)");
                ended = true;
                // end_session has already saved and unlocked, so the process can stop at once
                // without returning through tick() and run().
                _exit(1);
            }
            break;
        case TimedEvent::KILL: {
            // As the host's out-of-memory killer or a person's kill -9 ends it: nothing more is
            // logged or saved; VirtualBox finds the machine "aborted". The kills are counted in
            // the state directory, so that a restored machine is not killed again and again.
            long long& used = reg_.fault_counts[sc_.path + ":vm kill " + format("%g", ev.at)];
            if (used >= atoll(ev.text.c_str()))
                break;
            ++used;
            // The count must reach the disk before the signal, as nothing can run after SIGKILL.
            dir_.save(reg_);
            kill(getpid(), SIGKILL);
            break;
        }
        case TimedEvent::SAVE:
            // As `controlvm savestate` from the VM window or a host's shutdown script.
            log("Saving the state of the VM (requested from outside)");
            end_session(m, s, "saved", "");
            ended = true;
            _exit(0);
    }
}

void VmProcess::tick(Machine& m, Session& s, double dt, double& burn) {
    // Logs changes made by other processes, such as a pause by controlvm, before the early return
    // below, so that leaving the running state is logged as well.
    if (s.state != last_state_) {
        log("Changing the VM state from '" + state_word(last_state_) + "' to '" +
            state_word(s.state) + "'");
        last_state_ = s.state;
    }
    // A paused, stopping or halted machine gains no guest time or network bytes, fires no events
    // and burns no CPU.
    if (s.state != "running" || halted_)
        return;
    // After a stall of 7 s the guest gains 1 s, and the byte counters below use the same limit.
    s.guest_seconds += std::min(dt, 1.0);  // a stalled process does not leap ahead
    double cur = s.guest_seconds;
    const MachineConfig& c = m.config;
    if (c.get("cableconnected1", "on") == "on" && c.get("nic1", "nat") != "none") {
        double rx = sc_.net_rx, tx = sc_.net_tx;
        std::string group = c.get("nicbandwidthgroup1");
        for (const BandwidthGroup& g : c.groups) {
            // A positive limit of the card's own network group caps each direction separately: a
            // rate of 5000 with a limit of 1000 counts as 1000. A limit of 0 caps nothing.
            if (g.name == group && g.type == "network" && g.limit > 0) {
                rx = std::min(rx, static_cast<double>(g.limit));
                tx = std::min(tx, static_cast<double>(g.limit));
            }
        }
        s.rx_bytes += rx * std::min(dt, 1.0);
        s.tx_bytes += tx * std::min(dt, 1.0);
    }
    bool ended = false;
    // Events fire in list order once guest time reaches them, and several may fire in one tick.
    // The flag keeps each from firing again in this process.
    for (size_t i = 0; i < sc_.events.size() && !ended; ++i) {
        if (fired_[i] || sc_.events[i].at > cur)
            continue;
        fired_[i] = true;
        fire(sc_.events[i], m, s, ended);
    }
    // An event may just have stopped the guest, which then must not report progress or answer the
    // mailbox.
    if (s.state != "running")
        return;
    write_progress(m, cur);
    read_floppy(m);
    double cap = strtod(c.get("cpuexecutioncap", "100").c_str(), nullptr);
    // The cap is held between 1 and 100, so unreadable text, which strtod turns into 0, counts as
    // 1. With dt 0.5, cpu_percent 80 and a cap of 50 this gives 0.5 * 0.8 * 0.5 = 0.2 s.
    burn = dt * sc_.cpu_percent / 100.0 * std::max(1.0, std::min(100.0, cap)) / 100.0;
}

// Claims the session, starts the machine under one unbroken hold of the lock, then loops once per
// tick until something ends the session. Returns 1 if the start failed and 0 after that.
int VmProcess::run() {
    sc_ = load_scenario_from_env();
    std::string home = dir_.home();
    if (!dir_.lock(false))
        return 1;
    dir_.load(reg_);
    Machine* m = reg_.machine(uuid_);
    Session* s = reg_.session(uuid_);
    // Only a session that is still starting and has no process yet may be claimed, so a second
    // process for the same machine stops here.
    if (!m || !s || s->state != "starting" || s->pid != 0)
        return 1;
    s->pid = static_cast<int>(getpid());
    // Process ids are reused; together with the start time, the id identifies this very process.
    s->pid_start = process_start_time(s->pid);
    settings_file_ = m->settings_file;
    make_directories(m->log_dir());
    log_path_ = m->log_dir() + "/VBox.log";
    // Renames from the oldest to the newest: .2 to .3, .1 to .2, then the log itself to .1. The
    // other order would overwrite logs not yet moved. The previous .3 is lost, and a rename of a
    // missing file simply fails.
    for (int i = 2; i >= 0; --i) {
        std::string from = log_path_ + (i ? format(".%d", i) : "");
        rename(from.c_str(), (log_path_ + format(".%d", i + 1)).c_str());
    }
    log_header(*m, *s);
    std::string problem = start_problem(*m);
    if (!problem.empty()) {
        // The failed session stays in the registry to carry the error text; the machine's own
        // state is not changed.
        s->state = "failed";
        s->error = problem;
        dir_.save(reg_);
        dir_.unlock();
        return 1;
    }
    long long vcpus = 1;
    // A count that does not parse or lies outside 1 to 64 falls back to one CPU.
    if (!parse_int(m->config.get("cpus", "1"), vcpus) || vcpus < 1 || vcpus > 64)
        vcpus = 1;
    start_vcpu_threads(static_cast<int>(vcpus));
    // Must be read before m->state is set to "poweroff" below.
    bool restored = m->state == "saved" || m->state == "aborted-saved";
    initial_guest_ = restored ? m->saved_guest_seconds : 0;
    s->guest_seconds = initial_guest_;
    fired_.assign(sc_.events.size(), false);
    for (size_t i = 0; i < sc_.events.size(); ++i) {
        // Events the guest had already passed when it was saved do not repeat: restored at 120 s,
        // those at 60 and 120 count as fired and one at 180 is still due. A cold start marks none,
        // so an event at 0 fires in the first tick.
        fired_[i] = initial_guest_ > 0 && sc_.events[i].at <= initial_guest_;
    }
    log("Changing the VM state from 'CREATING' to 'CREATED'");
    // A saved state of a machine that had nothing to boot is still halted when restored.
    halted_ = boot_device(*m).empty();
    if (restored) {
        log("Changing the VM state from 'CREATED' to 'LOADING'");
        log(format("SSM: Restoring saved state (guest run time %.3f s)", initial_guest_));
        log("Changing the VM state from 'LOADING' to 'RESUMING'");
        log("Changing the VM state from 'RESUMING' to 'RUNNING'");
    } else {
        log("Changing the VM state from 'CREATED' to 'POWERING_ON'");
        log("Changing the VM state from 'POWERING_ON' to 'RUNNING'");
        log("VMMDev: Guest Log: BIOS: VirtualBox " + version_number(sc_));
        std::string device = boot_device(*m);
        if (device == "disk") {
            log("VMMDev: Guest Log: BIOS: Booting from Hard Disk...");
        } else if (device == "dvd") {
            log("VMMDev: Guest Log: BIOS: Booting from CD-ROM...");
        } else {
            // A floppy is tried too, but the mailbox floppy holds no boot sector.
            log("VMMDev: Guest Log: BIOS: Boot from Hard Disk 0 failed");
            log("VMMDev: Guest Log: BIOS: No bootable medium found! System halted.");
        }
    }
    // The saved state is used up once the machine runs, so its time is cleared and the machine no
    // longer counts as saved.
    m->state = "poweroff";
    m->saved_guest_seconds = 0;
    s->state = restored && sc_.restore_delay > 0 ? "restoring" : "running";
    last_state_ = s->state;
    dir_.save(reg_);
    dir_.unlock();

    double last = monotonic_now();
    for (;;) {
        double burn = 0;
        double now = monotonic_now();
        // The time since the previous pass, including its burning and sleeping; close to 0 in the
        // first one.
        double dt = now - last;
        last = now;
        std::string nice = thread_nice_values();
        if (nice != last_nice_) {
            log("vboxsim: nice values of the threads (main, EMT...): " + nice);
            last_nice_ = nice;
        }
        // If the state directory or the machine's settings file has been removed, the process ends
        // without touching the registry.
        if (!is_directory(home + "/vboxsim") || !is_regular_file(settings_file_))
            return 0;
        if (!dir_.lock(false))
            return 0;
        // Other commands change the registry between ticks, so it is read afresh and both pointers
        // are looked up again; those from the last pass must not be used.
        dir_.load(reg_);
        m = reg_.machine(uuid_);
        s = reg_.session(uuid_);
        // A session that is gone or carries another pid is no longer ours, so nothing is saved
        // over it.
        if (!m || !s || s->pid != static_cast<int>(getpid())) {
            dir_.unlock();
            if (m)
                log("vboxsim: the session was taken away; the VM process ends");
            return 0;
        }
        // Counts real time since the process started, paused time included, and comes before the
        // tick so that no state of the guest can outlast it.
        if (now - t0_ >= sc_.lifetime) {
            end_session(*m, *s, "poweroff", "vboxsim: safety lifetime reached, powering off");
            return 0;
        }
        if (s->state == "restoring" && now - t0_ >= sc_.restore_delay)
            s->state = "running";
        // A requested stop stays pending until stop_at; an empty stop_state means a plain
        // power-off.
        if (s->state == "stopping" && wall_now() >= s->stop_at) {
            end_session(
                *m, *s, s->stop_state.empty() ? "poweroff" : s->stop_state,
                s->stop_state == "saved" ? "Saving the state of the VM" : "Powering off the VM");
            return 0;
        }
        tick(*m, *s, dt, burn);
        // A guest_runtime of 0 or less means that the guest never powers itself off. Time from
        // before a save counts: with 600 s set and a restore at 400 s, 200 s remain.
        if (s->state == "running" && sc_.guest_runtime > 0 &&
            s->guest_seconds >= sc_.guest_runtime) {
            log("VMMDev: Guest Log: vboxsim: the job is done, the guest powers off");
            end_session(*m, *s, "poweroff", "ACPI: guest requested power off");
            return 0;
        }
        dir_.save(reg_);
        // The lock is given up before burning and sleeping, so that other commands can work on the
        // state for most of the tick.
        dir_.unlock();
        // The time spent burning is taken off the pause: with a tick of 1 s and 0.3 s burned,
        // about 0.7 s of sleep remain.
        double t = monotonic_now();
        burn_cpu(burn);
        // However long the step, the safety lifetime is kept.
        sleep_seconds(
            std::min(sc_.tick - (monotonic_now() - t), sc_.lifetime - (monotonic_now() - t0_)));
    }
}

}  // namespace

// Takes the machine's UUID from --startvm or -s and returns run()'s result as the exit code. If
// the option is repeated the last one wins, one without a value counts as absent, and other
// arguments are ignored.
int vboxheadless_main(int argc, char** argv) {
    std::string uuid;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--startvm" || std::string(argv[i]) == "-s")
            uuid = argv[i + 1];
    }
    if (uuid.empty()) {
        fprintf(stderr, "VBoxHeadless: error: --startvm <uuid> is required\n");
        return 1;
    }
    VmProcess vm(uuid);
    return vm.run();
}

}  // namespace vboxsim

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// --version and list: what VirtualBox says about itself and the host.
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "sim/vboxmanage/commands.h"
#include "sim/vboxmanage/util.h"

namespace vboxsim {

// Answers the version and list commands with text put together from three sources: the scenario,
// the registry, and the real host through /proc, uname and sysconf. cmd_list picks a helper by
// subcommand, and each helper builds its text and hands it to out. The scenario's version text is
// printed whole by cmd_version, but cut into number and revision for the logo and the extension
// pack list. The number is the leading run of digits and dots on the last line, so "7.1.4r100"
// gives "7.1.4", and "0.0.0" stands in when there is none.
std::string version_number(const Scenario& sc) {
    std::string v;
    // The last line of the version text holds the version (a warning block may come first).
    std::string text = sc.version;
    // Line ends at the tail go first; otherwise the last line found below would be empty.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    size_t nl = text.find_last_of('\n');
    if (nl != std::string::npos)
        text = text.substr(nl + 1);
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.')
            break;
        v += c;
    }
    return v.empty() ? "0.0.0" : v;
}

// Takes the digits after the last 'r' of the whole text, so "7.1.4r100" gives "100" and a line end
// after them is left out. Without an 'r', or without a digit right after it, the result is "0".
std::string version_revision(const Scenario& sc) {
    size_t r = sc.version.find_last_of('r');
    std::string rev;
    if (r != std::string::npos) {
        for (size_t i = r + 1;
             i < sc.version.size() && std::isdigit(static_cast<unsigned char>(sc.version[i]));
             ++i) {
            rev += sc.version[i];
        }
    }
    return rev.empty() ? "0" : rev;
}

std::string logo_text(const Scenario& sc) {
    return "Oracle VM VirtualBox Command Line Management Interface Version " + version_number(sc) +
           "\n(C) 2005-2024 Oracle Corporation\nAll rights reserved.\n\n";
}

std::string driver_warning_text() {
    struct utsname u;
    std::string release = uname(&u) == 0 ? u.release : "unknown";
    return "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
           "         available for the current kernel (" +
           release +
           ") or it failed to\n"
           "         load. Please recompile the kernel module and install it by\n\n"
           "           sudo /sbin/vboxconfig\n\n"
           "         You will not be able to start VMs until this problem is fixed.\n";
}

// Prints the version text unshortened, including any warning block before the version, and adds a
// line end only if the text lacks one.
int cmd_version(Ctx& ctx) {
    std::string text = ctx.sc.version;
    if (text.empty() || text.back() != '\n')
        text += '\n';
    out(text);
    return kOk;
}

namespace {

// The key includes its colon, so the number follows directly after blanks, which strtoll skips.
// The file counts in kB, so 2048000 becomes 2000 MB. An unreadable file or a missing key gives 0.
long long meminfo_mb(const char* key) {
    std::string text;
    if (!read_file("/proc/meminfo", text))
        return 0;
    size_t p = text.find(key);
    if (p == std::string::npos)
        return 0;
    return strtoll(text.c_str() + p + strlen(key), nullptr, 10) / 1024;
}

std::string cpu_description() {
    std::string text;
    if (read_file("/proc/cpuinfo", text)) {
        size_t p = text.find("model name");
        if (p != std::string::npos) {
            size_t colon = text.find(':', p);
            size_t end = text.find('\n', p);
            // The value starts two characters after the colon, past the blank. An empty value
            // would put that start beyond the end of the line and make the unsigned length wrap
            // round, so this case falls through to the fixed name.
            if (colon != std::string::npos && end != std::string::npos && colon + 2 <= end) {
                return text.substr(colon + 2, end - colon - 2);
            }
        }
    }
    return "Simulated CPU";
}

int list_hostinfo(Ctx& ctx) {
    // An empty answer still counts as success, so a caller sees exit code kOk with no output.
    if (ctx.sc.hostinfo_empty)
        return kOk;
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure; at least one processor is then reported, and the loop below
    // prints at least one entry.
    if (n < 1)
        n = 1;
    struct utsname u;
    std::string os_version = uname(&u) == 0 ? std::string(u.release) + " " + u.version : "";
    std::string desc = cpu_description();
    std::string t = "Host Information:\n\nHost time: " + iso_time(wall_now()) + "Z\n";
    t += format("Processor online count: %ld\nProcessor count: %ld\n", n, n);
    t += format("Processor online core count: %ld\nProcessor core count: %ld\n", n, n);
    t += "Processor supports HW virtualization: yes\nProcessor supports PAE: yes\n"
         "Processor supports long mode: yes\nProcessor supports nested paging: yes\n"
         "Processor supports unrestricted guest: yes\n"
         "Processor supports nested HW virtualization: yes\n";
    // Every processor gets the same description, taken from the first "model name" entry; with n =
    // 4 the entries run from #0 to #3.
    for (long i = 0; i < n; ++i) {
        t += format("Processor#%ld speed: 2400 MHz\nProcessor#%ld description: %s\n", i, i,
                    desc.c_str());
    }
    t += format("Memory size: %lld MByte\nMemory available: %lld MByte\n", meminfo_mb("MemTotal:"),
                meminfo_mb("MemAvailable:"));
    t += "Operating system: Linux\nOperating system version: " + os_version + "\n";
    out(t);
    return kOk;
}

int list_extpacks(Ctx& ctx) {
    std::string kind = ctx.sc.extpack;
    std::string version = version_number(ctx.sc);
    // The default layout follows the scenario's version: 7.2 and later get the new one, earlier
    // versions the old. Major and minor are compared as numbers, so "7.10.0" counts as newer than
    // 7.2, which a text comparison would get wrong. atoi stops at the dot, so "7.1.4" gives 7 and
    // 1 and therefore "old".
    if (kind == "default") {
        int major = atoi(version.c_str());
        int minor = 0;
        size_t dot = version.find('.');
        if (dot != std::string::npos)
            minor = atoi(version.c_str() + dot + 1);
        kind = (major > 7 || (major == 7 && minor >= 2)) ? "new" : "old";
    }
    // Only "none" and "old" are tested by name; any other value, not just "new", ends in the last
    // branch. The two layouts differ in pack name, column width and trailing blanks, so they are
    // kept as separate texts.
    if (kind == "none") {
        out("Extension Packs: 0\n");
    } else if (kind == "old") {
        out("Extension Packs: 1\n"
            "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"
            "Version:      " +
            version +
            "\n"
            "Revision:     " +
            version_revision(ctx.sc) +
            "\n"
            "Edition:      \n"
            "Description:  USB 2.0 and USB 3.0 Host Controller, Host Webcam, VirtualBox RDP, "
            "PXE ROM, Disk Encryption, NVMe.\n"
            "VRDE Module:  VBoxVRDP\n"
            "Usable:       true \n"
            "Why unusable: \n");
    } else {
        out("Extension Packs: 1\n"
            "Pack no. 0:   Oracle VirtualBox Extension Pack\n"
            "Version:        " +
            version +
            "\n"
            "Revision:       " +
            version_revision(ctx.sc) +
            "\n"
            "Edition:\n"
            "Description:    Oracle Cloud Infrastructure integration, VirtualBox RDP, PXE ROM, "
            "Disk Encryption, full VM encryption.\n"
            "VRDE Module:    VBoxVRDP\n"
            "Crypto Module:  VBoxPuelCrypto\n"
            "Usable:         true\n"
            "Why unusable:\n");
    }
    return kOk;
}

// One routine serves hard disks, floppies and DVDs, with parent, type and capacity lines for "hdd"
// alone. The state is worked out at each call from whether the file exists, so a registered medium
// whose file has been deleted shows as "inaccessible". If no medium matches, the text is empty and
// the call still succeeds.
int list_media(Ctx& ctx, const std::string& kind) {
    std::string t;
    for (const Medium& m : ctx.reg.media) {
        if (m.kind != kind)
            continue;
        t += "UUID:           " + m.uuid + "\n";
        if (kind == "hdd")
            t += "Parent UUID:    base\n";
        t += std::string("State:          ") +
             (path_exists(m.location) ? "created" : "inaccessible") + "\n";
        if (kind == "hdd")
            t += "Type:           normal (base)\n";
        t += "Location:       " + m.location + "\n";
        if (kind == "hdd") {
            long long size = file_size(m.location);
            t += "Storage format: VDI\n";
            // A negative size, as for a file that can't be measured, is shown as 0. The division
            // rounds down, so 1.5 MB is listed as 1.
            t += format("Capacity:       %lld MBytes\n", size < 0 ? 0 : size / (1024LL * 1024));
            t += "Encryption:     disabled\n";
        }
        t += "\n";
    }
    out(t);
    return kOk;
}

}  // namespace

int cmd_list(Ctx& ctx) {
    Parsed p;
    int rc = parse_options(
        ctx, 1, {{"--long", Arg::Flag}, {"-l", Arg::Flag}, {"--sorted", Arg::Flag}}, 1, p);
    // A result other than kOk from option parsing is passed on unchanged as the command's own.
    if (rc != kOk)
        return rc;
    // This must come before positional[0] is read, which would be out of bounds on an empty list.
    if (p.positional.empty())
        return syntax_error(ctx, "Missing subcommand for 'list' command.");
    const std::string& what = p.positional[0];
    if (what == "hostinfo")
        return list_hostinfo(ctx);
    if (what == "extpacks")
        return list_extpacks(ctx);
    if (what == "hdds")
        return list_media(ctx, "hdd");
    if (what == "floppies")
        return list_media(ctx, "floppy");
    if (what == "dvds")
        return list_media(ctx, "dvd");
    if (what == "vms" || what == "runningvms") {
        std::string t;
        for (const Machine& m : ctx.reg.machines) {
            // Both subcommands share the line format; "runningvms" merely leaves out machines
            // without a session.
            if (what == "runningvms" && !has_session(ctx, m))
                continue;
            t += "\"" + m.name + "\" {" + m.uuid + "}\n";
        }
        out(t);
        return kOk;
    }
    return syntax_error(ctx, "Unknown subcommand '" + what + "'.");
}

}  // namespace vboxsim

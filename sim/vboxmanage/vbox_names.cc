// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "sim/vboxmanage/vbox_names.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace vboxsim {

// Holds VirtualBox's accepted names and limits in constant tables and answers lookups against
// them. Each table is a function-local static, built on first use and kept until exit, so the
// pointers that lookups return stay valid and must not be freed. Guest types, buses and controller
// models match without regard to case and come back in the table's spelling, while modifyvm
// options must match exactly. A number option passes two stages: its text is read as a 32-bit
// value, then that value is checked against the option's range.
const std::vector<const char*>& vbox_os_types() {
    static const std::vector<const char*> kOsTypes = {
        "Other",
        "Other_64",
        "DOS",
        "Netware",
        "L4",
        "QNX",
        "JRockitVE",
        "VBoxBS_64",
        "Windows31",
        "Windows95",
        "Windows98",
        "WindowsMe",
        "WindowsNT3x",
        "WindowsNT4",
        "Windows2000",
        "WindowsXP",
        "WindowsXP_64",
        "Windows2003",
        "Windows2003_64",
        "WindowsVista",
        "WindowsVista_64",
        "Windows2008",
        "Windows2008_64",
        "Windows7",
        "Windows7_64",
        "Windows8",
        "Windows8_64",
        "Windows81",
        "Windows81_64",
        "Windows2012_64",
        "Windows10",
        "Windows10_64",
        "Windows2016_64",
        "Windows2019_64",
        "Windows2022_64",
        "Windows11_64",
        "WindowsNT",
        "WindowsNT_64",
        "Linux22",
        "Linux24",
        "Linux24_64",
        "Linux26",
        "Linux26_64",
        "Linux",
        "Linux_64",
        "ArchLinux",
        "ArchLinux_64",
        "Debian",
        "Debian_64",
        "Debian31",
        "Debian4",
        "Debian4_64",
        "Debian5",
        "Debian5_64",
        "Debian6",
        "Debian6_64",
        "Debian7",
        "Debian7_64",
        "Debian8",
        "Debian8_64",
        "Debian9",
        "Debian9_64",
        "Debian10",
        "Debian10_64",
        "Debian11",
        "Debian11_64",
        "Debian12",
        "Debian12_64",
        "Fedora",
        "Fedora_64",
        "Gentoo",
        "Gentoo_64",
        "Mandriva",
        "Mandriva_64",
        "OpenMandriva_Lx",
        "OpenMandriva_Lx_64",
        "PCLinuxOS",
        "PCLinuxOS_64",
        "Oracle",
        "Oracle_64",
        "Oracle7_64",
        "Oracle8_64",
        "Oracle9_64",
        "OpenSUSE",
        "OpenSUSE_64",
        "OpenSUSE_Leap_64",
        "OpenSUSE_Tumbleweed",
        "OpenSUSE_Tumbleweed_64",
        "SUSE_LE",
        "SUSE_LE_64",
        "RedHat",
        "RedHat_64",
        "RedHat3",
        "RedHat3_64",
        "RedHat4",
        "RedHat4_64",
        "RedHat5",
        "RedHat5_64",
        "RedHat6",
        "RedHat6_64",
        "RedHat7_64",
        "RedHat8_64",
        "RedHat9_64",
        "Turbolinux",
        "Turbolinux_64",
        "Ubuntu",
        "Ubuntu_64",
        "Ubuntu10_LTS",
        "Ubuntu10_LTS_64",
        "Ubuntu12_LTS",
        "Ubuntu12_LTS_64",
        "Ubuntu14_LTS",
        "Ubuntu14_LTS_64",
        "Ubuntu16_LTS",
        "Ubuntu16_LTS_64",
        "Ubuntu18_LTS_64",
        "Ubuntu20_LTS_64",
        "Ubuntu22_LTS_64",
        "Ubuntu24_LTS_64",
        "Lubuntu",
        "Lubuntu_64",
        "Xubuntu",
        "Xubuntu_64",
        "Xandros",
        "Xandros_64",
        "Solaris",
        "Solaris_64",
        "OpenSolaris",
        "OpenSolaris_64",
        "Solaris11_64",
        "FreeBSD",
        "FreeBSD_64",
        "OpenBSD",
        "OpenBSD_64",
        "NetBSD",
        "NetBSD_64",
        "OS2Warp3",
        "OS2Warp4",
        "OS2Warp45",
        "OS2eCS",
        "OS2",
        "OS21x",
        "MacOS",
        "MacOS_64",
        "MacOS106",
        "MacOS106_64",
        "MacOS107_64",
        "MacOS108_64",
        "MacOS109_64",
        "MacOS1010_64",
        "MacOS1011_64",
        "MacOS1012_64",
        "MacOS1013_64",
    };
    return kOsTypes;
}

const std::vector<Bus>& buses() {
    // Columns follow Bus: name, models, ports, devices, max_ports. The first model is the default,
    // so order inside the braces matters. For instance, ide has 2 ports with 2 devices each and a
    // fixed port count, while sata may go up to 30 ports.
    static const std::vector<Bus> kBuses = {
        {"ide", {"PIIX4", "PIIX3", "ICH6"}, 2, 2, 0},
        {"sata", {"IntelAhci"}, 30, 1, 30},
        {"scsi", {"LsiLogic", "BusLogic"}, 16, 1, 0},
        {"floppy", {"I82078"}, 1, 2, 0},
        {"sas", {"LsiLogicSas"}, 8, 1, 255},
        {"usb", {"USB"}, 8, 1, 0},
        {"pcie", {"NVMe"}, 1, 1, 255},
        {"virtio", {"VirtioSCSI"}, 1, 1, 255},
    };
    return kBuses;
}

// Compares whole names, so "ubuntu_64" gives "Ubuntu_64" but "Ubuntu_6" gives nullptr. Use the
// returned spelling, not the caller's, wherever the name is stored or shown.
const char* os_type_id(const std::string& name) {
    for (const char* t : vbox_os_types()) {
        if (strcasecmp(t, name.c_str()) == 0)
            return t;
    }
    return nullptr;
}

// The result points into the table of buses() and can be passed on to bus_controller once checked
// for nullptr.
const Bus* find_bus(const std::string& name) {
    for (const Bus& b : buses()) {
        if (strcasecmp(b.name, name.c_str()) == 0)
            return &b;
    }
    return nullptr;
}

// Searches only the models of the given bus: "lsilogic" gives "LsiLogic" on scsi but nullptr on
// sata.
const char* bus_controller(const Bus& bus, const std::string& model) {
    for (const char* t : bus.types) {
        if (strcasecmp(t, model.c_str()) == 0)
            return t;
    }
    return nullptr;
}

int option_number_base(const std::string& text) {
    // Needs at least one character after the prefix. A bare "0x" therefore falls through to base
    // 10, where read_option_number refuses the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return 16;
    // The second character decides: "017" is octal 15, while "09" and "0" are decimal. "018" is
    // also taken as octal, and then refused because 8 is no octal digit.
    if (text.size() > 1 && text[0] == '0' && text[1] >= '0' && text[1] <= '7')
        return 8;
    return 10;
}

bool read_option_number(const std::string& text, unsigned long long& value) {
    int base = option_number_base(text);
    // Skips the prefix that chose the base, so that the loop below sees digits only.
    size_t start = base == 16 ? 2 : base == 8 ? 1 : 0;
    // Only an empty text gets here, since the hexadecimal and octal bases are chosen only when
    // something follows the prefix.
    if (start >= text.size())
        return false;
    // Every character is checked before converting because strtoull alone would accept leading
    // spaces, a sign or trailing text. "-1" and "12 " are both refused here.
    for (size_t i = start; i < text.size(); i++) {
        char c = text[i];
        bool digit = base == 16  ? isxdigit(static_cast<unsigned char>(c)) != 0
                     : base == 8 ? (c >= '0' && c <= '7')
                                 : (c >= '0' && c <= '9');
        if (!digit)
            return false;
    }
    errno = 0;
    unsigned long long v = strtoull(text.c_str() + start, nullptr, base);
    // errno catches numbers too large for 64 bits, the comparison those too large for 32:
    // "4294967295" passes, "4294967296" does not. value is left untouched on every failure.
    if (errno != 0 || v > 0xFFFFFFFFULL)
        return false;
    value = v;
    return true;
}

const std::vector<ValueRange>& modifyvm_ranges() {
    // Both bounds are inclusive. The unit begins with its own space because range_refusal appends
    // it directly after a number or bracket.
    static const std::vector<ValueRange> kRanges = {
        {"--cpus", "Invalid virtual CPU count", "", 1, 64, "COMSETTER(CPUCount)(ValueUnion.u32)"},
        {"--memory", "Invalid RAM size", " MB", 4, 2097152,
         "COMSETTER(MemorySize)(ValueUnion.u32)"},
        {"--vram", "Invalid VRAM size", " MB", 0, 256, "COMSETTER(VRAMSize)(ValueUnion.u32)"},
        {"--cpuexecutioncap", "Invalid CPU execution cap value", "", 1, 100,
         "COMSETTER(CPUExecutionCap)(ValueUnion.u32)"},
    };
    return kRanges;
}

// The option must be spelled exactly as in the table, dashes included. nullptr means that no range
// is recorded here, not that the option is invalid.
const ValueRange* modifyvm_range(const std::string& option) {
    for (const ValueRange& r : modifyvm_ranges()) {
        if (option == r.option)
            return &r;
    }
    return nullptr;
}

std::string range_refusal(const ValueRange& range, unsigned long long value) {
    // An empty string means accepted, so callers test the result for emptiness. At the edges of
    // --cpus, 1 and 64 pass while 0 and 65 are refused.
    if (value >= range.min && value <= range.max)
        return "";
    // The unit appears twice, after the value and after the range: 300 for --vram gives "Invalid
    // VRAM size: 300 MB (must be in range [0, 256] MB)". With an empty unit, both places close up
    // without a stray space.
    return std::string(range.label) + ": " + std::to_string(value) + range.unit +
           " (must be in range [" + std::to_string(range.min) + ", " + std::to_string(range.max) +
           "]" + range.unit + ")";
}

}  // namespace vboxsim

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// createvm, registervm, unregistervm, modifyvm, showvminfo.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "sim/vboxmanage/commands.h"
#include "sim/vboxmanage/util.h"
#include "sim/vboxmanage/vbox_names.h"

namespace vboxsim {

namespace {

// Carries out the machine-level commands on the registry in ctx.reg: making a machine and its
// settings file, adding or removing one, changing settings and printing them. Commands that change
// the registry run their argument and conflict checks first and set ctx.dirty once the change is
// made, so a refused command leaves the registry as it was. Settings are strings under keys in
// MachineConfig; modifyvm stores them in one canonical spelling, and the two showvminfo printers
// read them back by the same keys. Failures are printed where they are found, and their status is
// handed straight back to the caller.
bool known_ostype(const std::string& t, std::string& canonical) {
    const char* id = os_type_id(t);
    // An unknown type leaves canonical untouched, so a caller must look at the result before using
    // it.
    if (id != nullptr)
        canonical = id;
    return id != nullptr;
}

// Takes the first six hex digits of a fresh UUID, in upper case and without dashes, and puts them
// after a fixed six-digit prefix. A UUID that begins 3fa85f64 gives 0800273FA85F, twelve digits
// with no separators.
std::string random_mac() {
    std::string u = new_uuid();
    std::string hex;
    for (char c : u) {
        // The cast to unsigned char is needed because toupper has undefined behaviour for a
        // negative char value.
        if (c != '-')
            hex += static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return "080027" + hex.substr(0, 6);
}

// Shared form for settings refused by the machine object; context is the text of the API call
// shown in the error. It returns the status from fail, so apply_modify can return the call
// directly.
int invalid_argument(const std::string& message, const char* context) {
    return fail(E_INVALIDARG_CODE, message, "MachineWrap", "IMachine", context,
                "VBoxManageModifyVM.cpp");
}

// Accepts either word in any letter case but hands back lower case, so "ON" is stored as "on". The
// printers compare with "on" exactly, which makes this normalising necessary. For any other word
// out keeps its old value.
bool on_off(const std::string& v, std::string& out) {
    if (iequals(v, "on")) {
        out = "on";
    } else if (iequals(v, "off")) {
        out = "off";
    } else {
        return false;
    }
    return true;
}

// Matches without regard to case and returns the spelling from the list, not the user's: "82540em"
// is stored as "82540EM". On a miss out is not written.
bool one_of(const std::string& v, std::initializer_list<const char*> values, std::string& out) {
    for (const char* x : values) {
        if (iequals(v, x)) {
            out = x;
            return true;
        }
    }
    return false;
}

// modifyvm options that take "on" or "off".
const char* const kOnOffOptions[] = {"--acpi",
                                     "--ioapic",
                                     "--natdnsproxy1",
                                     "--natdnshostresolver1",
                                     "--cableconnected1",
                                     "--usb",
                                     "--usbehci",
                                     "--usbxhci",
                                     "--vrde",
                                     "--hwvirtex",
                                     "--pae",
                                     "--longmode",
                                     "--nestedpaging",
                                     "--largepages",
                                     "--vtxvpid",
                                     "--vtxux",
                                     "--hpet",
                                     "--rtcuseutc",
                                     "--accelerate3d",
                                     "--audio-enabled",
                                     "--nested-hw-virt",
                                     "--x2apic",
                                     "--apic"};

// Applies one modifyvm option to the machine copy; kOk or the failure's status (printed).
int apply_modify(Ctx& ctx, Machine& m, const std::string& opt, const std::string& value) {
    MachineConfig& c = m.config;
    std::string v;
    // Prints the refusal for the option at hand and yields its status, so a branch can end with a
    // plain return of this call. It captures opt and value by reference and is used only within
    // this function.
    auto bad_arg = [&]() {
        return fail(E_INVALIDARG_CODE, "Invalid " + opt + " argument '" + value + "'", "VBoxManage",
                    "ICommandLine", "", "VBoxManageModifyVM.cpp");
    };

    // The on/off options are settled here, before the long chain, so they need no branch of their
    // own. The setting's key is the option without its two dashes: "--cableconnected1" becomes
    // "cableconnected1".
    for (const char* k : kOnOffOptions) {
        if (opt == k) {
            if (!on_off(value, v))
                return bad_arg();
            c.set(opt.substr(2), v);
            return kOk;
        }
    }
    unsigned long long n = 0;
    if (opt == "--description") {
        c.set("description", value);
    } else if (opt == "--name") {
        // createvm uses the name both as a folder and as a file name, so a slash is refused there
        // and here alike.
        if (value.empty() || contains(value, "/"))
            return invalid_argument("Invalid machine name '" + value + "'",
                                    "COMSETTER(Name)(name.raw())");
        Machine* other = ctx.reg.machine(value);
        // The lookup goes to the live registry, not to the copy being edited. Comparing UUIDs lets
        // a machine be given the name it already has, while a name held by another machine is
        // refused.
        if (other && other->uuid != m.uuid) {
            return fail(VBOX_E_OBJECT_IN_USE, "A machine named '" + value + "' already exists",
                        "MachineWrap", "IMachine", "COMSETTER(Name)(name.raw())",
                        "VBoxManageModifyVM.cpp");
        }
        // Only the name changes; settings_file keeps its path, so the folder and file on disk
        // still carry the earlier name.
        m.name = value;
    } else if (opt == "--ostype") {
        if (!known_ostype(value, v)) {
            return invalid_argument("Guest OS type '" + value + "' is invalid",
                                    "COMSETTER(OSTypeId)(bstr.raw())");
        }
        m.ostype = v;
    } else if (const ValueRange* range = modifyvm_range(opt)) {
        // This branch is taken just for options that have a ValueRange. The number is read first
        // and then tested against that range; an empty refusal text means it is acceptable,
        // otherwise the text becomes the error message.
        read_option_number(value, n);
        std::string refusal = range_refusal(*range, n);
        if (!refusal.empty())
            return invalid_argument(refusal, range->context);
        // The number is written back in decimal, so the stored text does not depend on how the
        // user spelled it.
        c.set(opt.substr(2), std::to_string(n));
    } else if (starts_with(opt, "--boot") && opt.size() == 7 && opt[6] >= '1' && opt[6] <= '4') {
        // The length and digit tests above admit exactly --boot1 to --boot4, seven characters
        // each. Dropping the dashes gives boot1 to boot4, the keys that default_settings fills and
        // machine_readable reads.
        if (!one_of(value, {"none", "floppy", "dvd", "disk", "net"}, v))
            return bad_arg();
        c.set(opt.substr(2), v);
    } else if (opt == "--nic1") {
        if (!one_of(
                value,
                {"none", "null", "nat", "bridged", "intnet", "hostonly", "generic", "natnetwork"},
                v))
            return bad_arg();
        c.set("nic1", v);
    } else if (opt == "--nictype1") {
        if (!one_of(value, {"Am79C970A", "Am79C973", "82540EM", "82543GC", "82545EM", "virtio"}, v))
            return bad_arg();
        c.set("nictype1", v);
    } else if (opt == "--nicspeed1") {
        // Any kilobit rate is taken as it is (0: the adapter's own speed).
        read_option_number(value, n);
        c.set("nicspeed1", std::to_string(n));
    } else if (opt == "--macaddress1") {
        // The word "auto", in any letter case, draws a new address each time it is given; other
        // text is stored as it stands.
        c.set("macaddress1", iequals(value, "auto") ? random_mac() : value);
    } else if (opt == "--nicbandwidthgroup1") {
        // Detaching from a group is stored as an empty string, which machine_readable treats as no
        // group and leaves out of its output.
        if (iequals(value, "none")) {
            c.set("nicbandwidthgroup1", "");
        } else {
            BandwidthGroup* g = c.group(value);
            // The group must already exist in this machine's configuration and be of type
            // "network". A group of another type is reported in the same way as a missing one.
            if (!g || g->type != "network") {
                return fail(VBOX_E_OBJECT_NOT_FOUND,
                            "Could not find a bandwidth group named '" + value + "'",
                            "BandwidthControlWrap", "IBandwidthControl",
                            "GetBandwidthGroup(bstr.raw(), bwGroup.asOutParam())",
                            "VBoxManageModifyVM.cpp");
            }
            c.set("nicbandwidthgroup1", value);
        }
    } else if (opt == "--uart1" || opt == "--uart2" || opt == "--lpt1" || opt == "--lpt2") {
        if (iequals(value, "off")) {
            c.set(opt.substr(2), "off");
        } else {
            // Apart from "off", a port takes two numbers separated by a space, the I/O base and
            // the interrupt. Interrupts above 15 are refused.
            size_t sp = value.find(' ');
            unsigned long long io = 0, irq = 0;
            if (!parse_uint(value.substr(0, sp), io) || !parse_uint(value.substr(sp + 1), irq) ||
                irq > 15)
                return bad_arg();
            // The pair is stored as one string, the base in hex with at least three digits and the
            // interrupt in decimal: "1016 4" becomes "0x3f8,4".
            c.set(opt.substr(2), format("0x%03llx,%llu", io, irq));
        }
    } else if (opt == "--audio" || opt == "--audio-driver") {
        if (!one_of(value,
                    {"none", "null", "default", "oss", "alsa", "pulse", "coreaudio", "dsound"}, v))
            return bad_arg();
        c.set("audio", v);
    } else if (opt == "--clipboard" || opt == "--clipboard-mode") {
        if (!one_of(value, {"disabled", "hosttoguest", "guesttohost", "bidirectional"}, v))
            return bad_arg();
        c.set("clipboard", v);
    } else if (opt == "--draganddrop" || opt == "--drag-and-drop") {
        if (!one_of(value, {"disabled", "hosttoguest", "guesttohost", "bidirectional"}, v))
            return bad_arg();
        c.set("draganddrop", v);
    } else if (opt == "--natpf1") {
        // The value has two forms: "delete " followed by a rule name, or a complete new rule. The
        // 7 is the length of that prefix including its space, so "delete ssh" looks for the rule
        // named ssh.
        if (starts_with(value, "delete ")) {
            std::string name = value.substr(7);
            for (size_t i = 0; i < c.natpf1.size(); ++i) {
                // A rule's name is its text up to the first comma. Returning right after the erase
                // matters, since the erase shifts the later rules and the index would no longer
                // fit them.
                if (c.natpf1[i].substr(0, c.natpf1[i].find(',')) == name) {
                    c.natpf1.erase(c.natpf1.begin() + static_cast<long>(i));
                    return kOk;
                }
            }
            return invalid_argument("A NAT rule of this name does not exist",
                                    "RemoveRedirect(Bstr(ValueUnion.psz).raw())");
        }
        // Splits the rule at its commas and keeps empty fields, since both addresses may be left
        // out. "ssh,tcp,,2222,,22" gives six fields: name, protocol, host address, host port,
        // guest address and guest port.
        std::vector<std::string> f;
        size_t pos = 0;
        for (;;) {
            size_t comma = value.find(',', pos);
            f.push_back(
                value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
            if (comma == std::string::npos)
                break;
            pos = comma + 1;
        }
        unsigned long long hp = 0, gp = 0;
        // A rule needs exactly six fields, a name, tcp or udp in any case, and two ports that
        // parse and do not exceed 65535. The address fields 2 and 4 are not examined. A bad rule
        // counts as a syntax error, unlike a clash with an existing rule.
        if (f.size() != 6 || f[0].empty() || !(iequals(f[1], "tcp") || iequals(f[1], "udp")) ||
            !parse_uint(f[3], hp) || !parse_uint(f[5], gp) || hp > 65535 || gp > 65535) {
            return syntax_error(ctx, "Invalid NAT rule '" + value + "'");
        }
        // Stored rules are kept as whole strings, so each one is split again to compare it with
        // the new rule.
        for (const std::string& r : c.natpf1) {
            std::vector<std::string> g;
            size_t q = 0;
            for (int k = 0; k < 6; ++k) {
                size_t comma = r.find(',', q);
                g.push_back(
                    r.substr(q, comma == std::string::npos ? std::string::npos : comma - q));
                // When the commas run out, q moves to the end of the string and later rounds add
                // empty fields. g therefore has six entries whatever the rule's text, and the
                // indexes used below stay in bounds.
                q = comma == std::string::npos ? r.size() : comma + 1;
            }
            if (g[0] == f[0])
                return invalid_argument("A NAT rule of this name already exists",
                                        "AddRedirect(...)");
            // Two rules clash when protocol, host address and host port all agree. With
            // "ssh,tcp,,2222,,22" present, "web,tcp,,2222,,80" is refused, while
            // "web,udp,,2222,,80" is accepted because the protocol differs.
            if (g[3] == f[3] && g[2] == f[2] && iequals(g[1], f[1]))
                return invalid_argument(
                    "A NAT rule for this host port and this host IP already exists",
                    "AddRedirect(...)");
        }
        c.natpf1.push_back(value);
    } else if (opt == "--vrdeport") {
        c.set("vrdeport", value);
    } else if (opt == "--vrdeaddress") {
        c.set("vrdeaddress", value);
    } else if (opt == "--vrdeauthtype") {
        if (!one_of(value, {"null", "external", "guest"}, v))
            return bad_arg();
        c.set("vrdeauthtype", v);
    } else if (opt == "--vrdeextpack") {
        c.set("vrdeextpack", value);
    } else if (opt == "--vrdeauthlibrary") {
        c.set("vrdeauthlibrary", value);
    } else {
        return syntax_error(ctx, "Unknown option: " + opt);
    }
    return kOk;
}

// Tells parse_options which options exist and what kind of argument each takes. A new option needs
// an entry here and handling in apply_modify; for an on/off option a line in kOnOffOptions serves
// both, as both walk that table.
std::vector<OptDef> modifyvm_options() {
    std::vector<OptDef> d = {
        {"--description", Arg::Text},    {"--name", Arg::Text},
        {"--ostype", Arg::Text},         {"--cpus", Arg::U32},
        {"--memory", Arg::U32},          {"--vram", Arg::U32},
        {"--cpuexecutioncap", Arg::U32}, {"--boot1", Arg::Text},
        {"--boot2", Arg::Text},          {"--boot3", Arg::Text},
        {"--boot4", Arg::Text},          {"--nic1", Arg::Text},
        {"--nictype1", Arg::Text},       {"--nicspeed1", Arg::U32},
        {"--macaddress1", Arg::Text},    {"--nicbandwidthgroup1", Arg::Text},
        {"--uart1", Arg::TextOrPair},    {"--uart2", Arg::TextOrPair},
        {"--lpt1", Arg::TextOrPair},     {"--lpt2", Arg::TextOrPair},
        {"--audio", Arg::Text},          {"--audio-driver", Arg::Text},
        {"--clipboard", Arg::Text},      {"--clipboard-mode", Arg::Text},
        {"--draganddrop", Arg::Text},    {"--drag-and-drop", Arg::Text},
        {"--natpf1", Arg::Text},         {"--vrdeport", Arg::Text},
        {"--vrdeaddress", Arg::Text},    {"--vrdeauthtype", Arg::Text},
        {"--vrdeextpack", Arg::Text},    {"--vrdeauthlibrary", Arg::Text},
    };
    for (const char* k : kOnOffOptions) {
        d.push_back({k, Arg::Text});
    }
    return d;
}

}  // namespace

// Fills a new configuration with its starting values, all held as strings. Many of them appear
// again as fallbacks in machine_readable and human_readable for configurations that lack the key,
// so a changed default should be changed there too. The MAC address is missing here because it
// must differ between machines; createvm sets it.
void default_settings(MachineConfig& c) {
    const std::pair<const char*, const char*> kDefaults[] = {
        {"memory", "128"},
        {"vram", "8"},
        {"cpus", "1"},
        {"cpuexecutioncap", "100"},
        {"pae", "on"},
        {"longmode", "on"},
        {"hpet", "off"},
        {"boot1", "floppy"},
        {"boot2", "dvd"},
        {"boot3", "disk"},
        {"boot4", "none"},
        {"acpi", "on"},
        {"ioapic", "on"},
        {"rtcuseutc", "off"},
        {"hwvirtex", "on"},
        {"nestedpaging", "on"},
        {"largepages", "on"},
        {"vtxvpid", "on"},
        {"vtxux", "on"},
        {"nic1", "nat"},
        {"nictype1", "82540EM"},
        {"nicspeed1", "0"},
        {"cableconnected1", "on"},
        {"natdnsproxy1", "off"},
        {"uart1", "off"},
        {"uart2", "off"},
        {"lpt1", "off"},
        {"lpt2", "off"},
        {"audio", "default"},
        {"clipboard", "disabled"},
        {"draganddrop", "disabled"},
        {"vrde", "off"},
        {"usb", "off"},
    };
    for (const auto& kv : kDefaults)
        c.set(kv.first, kv.second);
}

// Works in stages: options, name and type, UUID and paths, conflict checks, settings file, and
// last the registry. The file is written with or without --register; that flag decides only
// whether the machine also enters ctx.reg.
int cmd_createvm(Ctx& ctx) {
    Parsed p;
    int rc = parse_options(ctx, 1,
                           {{"--name", Arg::Text},
                            {"--basefolder", Arg::Text},
                            {"--ostype", Arg::Text},
                            {"--register", Arg::Flag},
                            {"--uuid", Arg::Text},
                            {"--groups", Arg::Text},
                            {"--default", Arg::Flag},
                            {"--platform-architecture", Arg::Text}},
                           0, p);
    if (rc != kOk)
        return rc;
    std::string name, base, ostype = "Other", uuid;
    bool reg = false;
    // The options are walked in the order given, so the last one wins when an option is repeated.
    for (const auto& o : p.opts) {
        if (o.first == "--name")
            name = o.second;
        if (o.first == "--basefolder")
            base = o.second;
        if (o.first == "--ostype")
            ostype = o.second;
        if (o.first == "--register")
            reg = true;
        if (o.first == "--uuid")
            uuid = o.second;
    }
    if (name.empty())
        return syntax_error(ctx, "Parameter --name is required");
    // The name becomes two parts of the settings path, and a slash in it would add a directory
    // level.
    if (contains(name, "/")) {
        return fail(E_INVALIDARG_CODE, "Invalid machine name '" + name + "'", "VirtualBoxWrap",
                    "IVirtualBox", "CreateMachine(...)", "VBoxManageMisc.cpp");
    }
    // An empty type is no type: VirtualBox makes the machine of type Other. An unknown one is
    // looked up in vain.
    std::string canonical;
    if (ostype.empty()) {
        canonical = "Other";
    } else if (!known_ostype(ostype, canonical)) {
        return fail(VBOX_E_OBJECT_NOT_FOUND, "Guest OS type '" + ostype + "' is invalid",
                    "VirtualBoxWrap", "IVirtualBox", "CreateMachine(...)", "VBoxManageMisc.cpp");
    }
    if (!uuid.empty()) {
        if (!looks_like_uuid(uuid))
            return syntax_error(ctx, "Invalid UUID format " + uuid);
        // A UUID may come in braces; the 36 characters after the opening brace are the UUID with
        // its dashes. Lower case is applied next because UUIDs are compared as plain strings
        // elsewhere, for example when unregistervm searches for the entry to erase.
        if (uuid.front() == '{')
            uuid = uuid.substr(1, 36);
        uuid = lower(uuid);
    } else {
        uuid = new_uuid();
    }
    // Without --basefolder the machine goes below the home directory, or below /tmp when HOME is
    // not set.
    if (base.empty()) {
        const char* home = getenv("HOME");
        base = std::string(home ? home : "/tmp") + "/VirtualBox VMs";
    }
    Machine m;
    m.uuid = uuid;
    m.name = name;
    m.ostype = canonical;
    // The machine gets a folder of its own, named after it: base /vms and name web give
    // /vms/web/web.vbox.
    m.settings_file = absolute_path(base) + "/" + name + "/" + name + ".vbox";
    m.state_time = wall_now();
    default_settings(m.config);
    m.config.set("macaddress1", random_mac());
    // Tested whether or not the machine is to be registered, and before anything is written, so
    // the settings of another machine are not overwritten.
    if (path_exists(m.settings_file)) {
        return fail(VBOX_E_FILE_ERROR,
                    "Machine settings file '" + m.settings_file + "' already exists", "MachineWrap",
                    "IMachine", "CreateMachine(bstrSettingsFile.raw(), Bstr(name).raw(), ...)",
                    "VBoxManageMisc.cpp");
    }
    // Both the UUID and the name must be unused in the registry. Checking this ahead of the write
    // means that a refused registration leaves no folder or file behind. A machine that is not
    // registered skips the test and meets it later in registervm.
    if (reg) {
        if (ctx.reg.machine(uuid)) {
            return fail(VBOX_E_OBJECT_IN_USE,
                        "Cannot register the machine '" + name + "' because a machine with UUID {" +
                            uuid + "} already exists",
                        "VirtualBoxWrap", "IVirtualBox", "RegisterMachine(machine)",
                        "VBoxManageMisc.cpp");
        }
        if (ctx.reg.machine(name)) {
            return fail(VBOX_E_OBJECT_IN_USE,
                        "Cannot register the machine '" + name +
                            "' because a machine with the same name already exists",
                        "VirtualBoxWrap", "IVirtualBox", "RegisterMachine(machine)",
                        "VBoxManageMisc.cpp");
        }
    }
    // The folder has to exist before the file can be written into it; the short-circuit skips the
    // write when the folder could not be made. Either failure gives the same error, and the
    // registry has not been touched yet.
    if (!make_directories(m.folder()) || !write_file_atomic(m.settings_file, machine_to_text(m))) {
        return fail(VBOX_E_FILE_ERROR,
                    "Could not create the directory '" + m.folder() + "' (VERR_ACCESS_DENIED)",
                    "MachineWrap", "IMachine", "SaveSettings()", "VBoxManageMisc.cpp");
    }
    // Keeps the text that matches the file on disk, as registervm does with the text it read. It
    // must be set before the push, because the registry receives a copy of m.
    m.loaded_text = machine_to_text(m);
    if (reg) {
        ctx.reg.machines.push_back(m);
        ctx.dirty = true;
    }
    out("Virtual machine '" + name + "' is created" + (reg ? " and registered" : "") +
        ".\nUUID: " + uuid + "\nSettings file: '" + m.settings_file + "'\n");
    return kOk;
}

// Reads a settings file and adds its machine to the registry. The file has to be readable and
// valid, and its UUID and name unused, before any medium or machine is added, so that a refusal
// leaves no stray media behind.
int cmd_registervm(Ctx& ctx) {
    Parsed p;
    int rc = parse_options(ctx, 1, {{"--password", Arg::Text}}, 1, p);
    if (rc != kOk)
        return rc;
    if (p.positional.empty())
        return syntax_error(ctx, "Incorrect number of parameters");
    const std::string& path = p.positional[0];
    // The path is tested as the user typed it; after absolute_path a relative one could no longer
    // be told apart.
    if (path.empty() || path[0] != '/') {
        return fail(E_INVALIDARG_CODE, "The given path '" + path + "' is not fully qualified",
                    "VirtualBoxWrap", "IVirtualBox",
                    "OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())",
                    "VBoxManageMisc.cpp");
    }
    std::string file = absolute_path(path);
    std::string text;
    Machine m;
    if (!read_file(file, text)) {
        return fail(VBOX_E_FILE_ERROR,
                    "Runtime error opening '" + file + "' for reading: -102 (File not found.).",
                    "MachineWrap", "IMachine",
                    "OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())",
                    "VBoxManageMisc.cpp");
    }
    if (!machine_from_text(text, m)) {
        return fail(VBOX_E_XML_ERROR, "Error in " + file + " -- the settings file is not valid",
                    "MachineWrap", "IMachine",
                    "OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())",
                    "VBoxManageMisc.cpp");
    }
    // The location comes from the path given, not from the file's contents, so a settings file
    // that was moved is registered where it now lies.
    m.settings_file = file;
    m.loaded_text = text;
    if (ctx.reg.machine(m.uuid)) {
        return fail(VBOX_E_OBJECT_IN_USE,
                    "Cannot register the machine '" + m.name + "' because a machine with UUID {" +
                        m.uuid + "} already exists",
                    "VirtualBoxWrap", "IVirtualBox", "RegisterMachine(machine)",
                    "VBoxManageMisc.cpp");
    }
    if (ctx.reg.machine(m.name)) {
        return fail(VBOX_E_OBJECT_IN_USE,
                    "Cannot register the machine '" + m.name +
                        "' because a machine with the same name already exists",
                    "VirtualBoxWrap", "IVirtualBox", "RegisterMachine(machine)",
                    "VBoxManageMisc.cpp");
    }
    // The machine's media come back into the media registry.
    auto add_media = [&](const MachineConfig& c) {
        for (const Attachment& a : c.attachments) {
            // Empty drives have no medium to add. The lookup also sees media added earlier in this
            // same pass, so a disk attached both in the current configuration and in a snapshot is
            // registered once.
            if (a.medium.empty() || ctx.reg.medium_by_uuid(a.medium))
                continue;
            // Attachment types are mapped to registry kinds: "hdd" stays, "fdd" becomes "floppy",
            // and everything else counts as "dvd". Location and fingerprint come from the
            // attachment record itself.
            std::string kind = a.type == "hdd" ? "hdd" : a.type == "fdd" ? "floppy" : "dvd";
            ctx.reg.media.push_back({a.medium, kind, a.medium_location, a.medium_fingerprint});
        }
    };
    add_media(m.config);
    // Snapshots carry their own attachments, which may name disks that the current configuration
    // no longer uses.
    for (const Snapshot& s : m.snapshots)
        add_media(s.config);
    // A newly registered machine is not running, whatever its file says. The states saved,
    // aborted-saved and aborted are kept, and any other, such as running, becomes poweroff.
    if (m.state != "saved" && m.state != "aborted-saved")
        m.state = m.state == "aborted" ? "aborted" : "poweroff";
    ctx.reg.machines.push_back(m);
    ctx.dirty = true;
    return kOk;
}

// Takes a machine out of the registry and, with a delete option, removes its files too. The
// machine is looked up before the options are parsed, so an unknown name is reported ahead of a
// bad option.
int cmd_unregistervm(Ctx& ctx) {
    if (ctx.args.size() < 2)
        return syntax_error(ctx, "VM name or UUID required");
    Machine* m = ctx.reg.machine(ctx.args[1]);
    if (!m)
        return machine_not_found(ctx.args[1]);
    Parsed p;
    int rc = parse_options(ctx, 2, {{"--delete", Arg::Flag}, {"--delete-all", Arg::Flag}}, 0, p);
    if (rc != kOk)
        return rc;
    // The parser knows only the two delete options here, so any parsed option means that files go.
    // --delete-all widens the choice of media and includes what --delete does.
    bool del = !p.opts.empty();
    bool del_all = false;
    for (const auto& o : p.opts)
        del_all = del_all || o.first == "--delete-all";
    if (has_session(ctx, *m)) {
        return fail(
            VBOX_E_INVALID_OBJECT_STATE,
            "Cannot unregister the machine '" + m->name + "' while it is locked", "MachineWrap",
            "IMachine",
            "Unregister(CleanupMode_DetachAllReturnHardDisksOnly, ComSafeArrayAsOutParam(aMedia))",
            "VBoxManageMisc.cpp");
    }
    // The erase below shifts or destroys the element m points to, so the data needed for the later
    // clean-up is copied first and m is not used after that.
    Machine gone = *m;
    std::string uuid = m->uuid;
    for (size_t i = 0; i < ctx.reg.machines.size(); ++i) {
        if (ctx.reg.machines[i].uuid == uuid) {
            ctx.reg.machines.erase(ctx.reg.machines.begin() + static_cast<long>(i));
            break;
        }
    }
    ctx.reg.remove_session(uuid);
    ctx.dirty = true;
    if (del) {
        // Hard disks (and with --delete-all every medium) used by this machine only go too.
        std::vector<std::string> media;
        // The list may hold the same medium twice, for instance from the configuration and a
        // snapshot. That does no harm: once the first round has removed it, the second finds no
        // registry entry.
        auto collect = [&](const MachineConfig& c) {
            for (const Attachment& a : c.attachments) {
                if (!a.medium.empty() && (a.type == "hdd" || del_all))
                    media.push_back(a.medium);
            }
        };
        collect(gone.config);
        for (const Snapshot& s : gone.snapshots)
            collect(s.config);
        for (const std::string& id : media) {
            // This has to come after the machine was erased from the registry, or the machine
            // itself would count as a user and its disks would stay. A medium still used by
            // another machine is left alone.
            if (!ctx.reg.users_of(id).empty())
                continue;
            for (size_t i = 0; i < ctx.reg.media.size(); ++i) {
                if (ctx.reg.media[i].uuid == id) {
                    // The file is removed first because its path is read from the entry erased
                    // next. The break then ends the scan before the shifted index could be used.
                    unlink(ctx.reg.media[i].location.c_str());
                    ctx.reg.media.erase(ctx.reg.media.begin() + static_cast<long>(i));
                    break;
                }
            }
        }
        unlink(gone.settings_file.c_str());
        unlink((gone.settings_file + "-prev").c_str());
        remove_tree(gone.log_dir());
        remove_tree(gone.folder() + "/Snapshots");
        // rmdir removes only an empty directory, so it comes after the settings, logs and
        // snapshots are gone. A folder that still holds something else, such as a medium kept for
        // another machine, stays.
        rmdir(gone.folder().c_str());
        print_progress();
    }
    return kOk;
}

// Refuses an unknown or locked machine before looking at the options, then applies them to a copy
// and writes that back only when all have succeeded.
int cmd_modifyvm(Ctx& ctx) {
    if (ctx.args.size() < 2)
        return syntax_error(ctx, "Not enough parameters");
    Machine* m = ctx.reg.machine(ctx.args[1]);
    if (!m)
        return machine_not_found(ctx.args[1]);
    if (has_session(ctx, *m))
        return session_locked(*m, "VBoxManageModifyVM.cpp");
    Parsed p;
    int rc = parse_options(ctx, 2, modifyvm_options(), 0, p);
    if (rc != kOk)
        return rc;
    // Options act on the copy one after another, so a later one sees the effect of an earlier one.
    // "--natpf1 'delete ssh'" followed by a new rule named ssh replaces the rule in one call,
    // while the reverse order fails on the duplicate name.
    Machine copy = *m;
    for (const auto& o : p.opts) {
        rc = apply_modify(ctx, copy, o.first, o.second);
        if (rc != kOk)
            return rc;  // nothing is saved: VirtualBox discards the session's changes
    }
    *m = copy;
    ctx.dirty = true;
    return kOk;
}

namespace {

// Puts a value in double quotes, with a backslash before quotes and backslashes. A line break is
// written as a backslash and the letter n, so a description of several lines still fills one
// output line.
std::string mr_quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// Makes one key="value" line. Numeric settings such as memory and cpus are written without it
// because their values appear unquoted.
std::string mr(const std::string& key, const std::string& value) {
    return key + "=" + mr_quote(value) + "\n";
}

std::string human_state(const std::string& s) {
    if (s == "poweroff")
        return "powered off";
    if (s == "gurumeditation")
        return "guru meditation";
    if (s == "aborted-saved")
        return "aborted-saved";
    return s;
}

// Walks the snapshots depth first, each parent ahead of its children, by scanning the whole list
// for entries whose parent matches. Keys grow by one number per level: the root is SnapshotName,
// its second child SnapshotName-2, and that child's first child SnapshotName-2-1.
void snapshot_tree_mr(const Machine& m, const std::string& parent, const std::string& suffix,
                      std::string& t) {
    int i = 0;
    for (const Snapshot& s : m.snapshots) {
        if (s.parent != parent)
            continue;
        ++i;
        // The root keeps the bare suffix; numbering starts with its children. The counter goes up
        // only for matching entries, so siblings are numbered from 1 in list order.
        std::string sfx = parent.empty() ? suffix : suffix + format("-%d", i);
        t += mr("SnapshotName" + sfx, s.name);
        t += mr("SnapshotUUID" + sfx, s.uuid);
        if (!s.description.empty())
            t += mr("SnapshotDescription" + sfx, s.description);
        snapshot_tree_mr(m, s.uuid, sfx, t);
    }
}

// The same parent-first walk as snapshot_tree_mr, but with depth shown by indentation: three
// spaces for a root, six for its children. A star marks the current snapshot, and description text
// is printed without indentation.
void snapshot_tree_human(const Machine& m, const std::string& parent, int depth, std::string& t) {
    for (const Snapshot& s : m.snapshots) {
        if (s.parent != parent)
            continue;
        std::string indent(static_cast<size_t>(3 * (depth + 1)), ' ');
        t += indent + "Name: " + s.name + " (UUID: " + s.uuid + ")" +
             (s.uuid == m.current_snapshot ? " *" : "") + "\n";
        t += indent + "Description:\n";
        if (!s.description.empty())
            t += s.description + "\n";
        snapshot_tree_human(m, s.uuid, depth + 1, t);
    }
}

// Builds the key and value listing for programs as one string. The second argument of get is the
// value printed when a configuration lacks the key, so keys a script expects are still present.
std::string machine_readable(Ctx& ctx, const Machine& m) {
    const MachineConfig& c = m.config;
    // Null when the machine has no session. This decides several lines below: the time of the last
    // state change, the session name and the VRDE port.
    Session* s = ctx.reg.session(m.uuid);
    std::string state = ctx.reg.state_of(m);
    std::string t;
    t += mr("name", m.name);
    t += mr("groups", "/");
    t += mr("ostype", m.ostype);
    t += mr("UUID", m.uuid);
    t += mr("CfgFile", m.settings_file);
    t += mr("SnapFldr", m.folder() + "/Snapshots");
    t += mr("LogFldr", m.log_dir());
    t += mr("hardwareuuid", m.uuid);
    if (!c.get("description").empty())
        t += mr("description", c.get("description"));
    t += "memory=" + c.get("memory", "128") + "\n";
    t += mr("pagefusion", "off");
    t += "vram=" + c.get("vram", "8") + "\n";
    t += "cpuexecutioncap=" + c.get("cpuexecutioncap", "100") + "\n";
    t += mr("hpet", c.get("hpet", "off"));
    t += mr("chipset", "piix3");
    t += mr("firmware", "BIOS");
    t += "cpus=" + c.get("cpus", "1") + "\n";
    t += mr("pae", c.get("pae", "on"));
    t += mr("longmode", c.get("longmode", "on"));
    for (int i = 1; i <= 4; ++i)
        t += mr(format("boot%d", i), c.get(format("boot%d", i), "none"));
    t += mr("acpi", c.get("acpi", "on"));
    t += mr("ioapic", c.get("ioapic", "on"));
    t += mr("hwvirtex", c.get("hwvirtex", "on"));
    t += mr("nestedpaging", c.get("nestedpaging", "on"));
    t += mr("VMState", state);
    // With a session the state dates from the start of that session, otherwise from the time
    // stored with the machine.
    t += mr("VMStateChangeTime", iso_time(s ? s->started : m.state_time));
    if (state == "saved" || state == "aborted-saved") {
        t += mr("VMStateFile", m.folder() + "/Snapshots/" + m.uuid + ".sav");
    }
    for (size_t i = 0; i < c.controllers.size(); ++i) {
        const Controller& k = c.controllers[i];
        t += mr(format("storagecontrollername%zu", i), k.name);
        t += mr(format("storagecontrollertype%zu", i), k.type);
        t += mr(format("storagecontrollerinstance%zu", i), "0");
        t += mr(format("storagecontrollermaxportcount%zu", i), std::to_string(k.port_count));
        t += mr(format("storagecontrollerportcount%zu", i), std::to_string(k.port_count));
        t += mr(format("storagecontrollerbootable%zu", i), k.bootable ? "on" : "off");
    }
    // Every port and device of each controller, as VirtualBox lists them: "none" where nothing
    // is attached, "emptydrive" for a drive without a medium.
    for (const Controller& k : c.controllers) {
        for (int port = 0; port < k.port_count; ++port) {
            for (int device = 0; device < devices_per_port(k.bus); ++device) {
                // Slots are named by controller, port and device, so port 1, device 0 of a
                // controller called SATA is SATA-1-0.
                std::string slot = format("%s-%d-%d", k.name.c_str(), port, device);
                const Attachment* a = nullptr;
                for (const Attachment& x : c.attachments) {
                    if (x.controller == k.name && x.port == port && x.device == device)
                        a = &x;
                }
                if (a == nullptr) {
                    t += "\"" + slot + "\"=\"none\"\n";
                    continue;
                }
                Medium* md = a->medium.empty() ? nullptr : ctx.reg.medium_by_uuid(a->medium);
                // Three outcomes: a registered medium shows its registry location, a drive without
                // a medium shows "emptydrive", and a medium the registry does not know shows the
                // location stored in the attachment. Only the first also gets an ImageUUID line.
                t += "\"" + slot + "\"=" +
                     mr_quote(md                  ? md->location
                              : a->medium.empty() ? "emptydrive"
                                                  : a->medium_location) +
                     "\n";
                if (md)
                    t += "\"" + format("%s-ImageUUID-%d-%d", k.name.c_str(), port, device) +
                         "\"=" + mr_quote(md->uuid) + "\n";
            }
        }
    }
    std::string nic = c.get("nic1", "nat");
    if (nic == "nat")
        t += mr("natnet1", "nat");
    t += mr("macaddress1", c.get("macaddress1"));
    t += mr("cableconnected1", c.get("cableconnected1", "on"));
    t += mr("nic1", nic);
    t += mr("nictype1", c.get("nictype1", "82540EM"));
    t += mr("nicspeed1", c.get("nicspeed1", "0"));
    if (!c.get("nicbandwidthgroup1").empty())
        t += mr("nicbandwidthgroup1", c.get("nicbandwidthgroup1"));
    for (size_t i = 0; i < c.natpf1.size(); ++i)
        t += format("Forwarding(%zu)=", i) + mr_quote(c.natpf1[i]) + "\n";
    // Only the first network adapter can be configured here, so adapters 2 to 8 are listed as
    // "none".
    for (int i = 2; i <= 8; ++i)
        t += mr(format("nic%d", i), "none");
    t += mr("uart1", c.get("uart1", "off"));
    t += mr("uart2", c.get("uart2", "off"));
    t += mr("lpt1", c.get("lpt1", "off"));
    t += mr("lpt2", c.get("lpt2", "off"));
    t += mr("audio", c.get("audio", "default"));
    t += mr("clipboard", c.get("clipboard", "disabled"));
    t += mr("draganddrop", c.get("draganddrop", "disabled"));
    if (s)
        t += mr("SessionName", s->type == "headless" ? "headless" : "GUI/Qt");
    t += mr("vrde", c.get("vrde", "off"));
    if (c.get("vrde") == "on") {
        // vrdeport is the port in use, and is -1 without a session; vrdeports below is the
        // configured setting and is printed either way.
        t += "vrdeport=" + std::string(s ? c.get("vrdeport", "3389") : "-1") + "\n";
        t += mr("vrdeports", c.get("vrdeport", "3389"));
        t += mr("vrdeaddress", c.get("vrdeaddress", "0.0.0.0"));
        t += mr("vrdeauthtype", c.get("vrdeauthtype", "null"));
        t += mr("vrdeauthlibrary", c.get("vrdeauthlibrary", "default"));
        t += mr("vrdeextpack", c.get("vrdeextpack", "default"));
    }
    t += mr("usb", c.get("usb", "off"));
    for (size_t i = 0; i < c.folders.size(); ++i) {
        // Shared folders are numbered from 1, whereas controllers, forwarding rules and bandwidth
        // groups start at 0.
        t += mr(format("SharedFolderNameMachineMapping%zu", i + 1), c.folders[i].name);
        t += mr(format("SharedFolderPathMachineMapping%zu", i + 1), c.folders[i].host_path);
    }
    for (size_t i = 0; i < c.groups.size(); ++i) {
        t += mr(format("BandwidthGroup%zu", i), c.groups[i].name + "," + c.groups[i].type + "," +
                                                    std::to_string(c.groups[i].limit));
    }
    t += "GuestMemoryBalloon=0\n";
    snapshot_tree_mr(m, "", "", t);
    // Finds the current snapshot by UUID. A machine without one gets neither of the two lines.
    for (const Snapshot& sn : m.snapshots) {
        if (sn.uuid != m.current_snapshot)
            continue;
        t += mr("CurrentSnapshotName", sn.name);
        t += mr("CurrentSnapshotUUID", sn.uuid);
    }
    return t;
}

// Builds the listing for people from the same configuration and state as machine_readable, but
// with fewer settings and with attached devices only, not every free slot.
std::string human_readable(Ctx& ctx, const Machine& m) {
    const MachineConfig& c = m.config;
    std::string state = ctx.reg.state_of(m);
    Session* s = ctx.reg.session(m.uuid);
    std::string t;
    auto line = [&](const char* key, const std::string& value) {
        // Pads the key to 29 columns so that the values line up; a longer key would be printed
        // whole and push its value to the right.
        t += format("%-29s%s\n", key, value.c_str());
    };
    line("Name:", m.name);
    line("Groups:", "/");
    line("Guest OS:", m.ostype);
    line("UUID:", m.uuid);
    line("Config file:", m.settings_file);
    line("Snapshot folder:", m.folder() + "/Snapshots");
    line("Log folder:", m.log_dir());
    line("Memory size", c.get("memory", "128") + "MB");
    line("CPU exec cap:", c.get("cpuexecutioncap", "100") + "%");
    line("Number of CPUs:", c.get("cpus", "1"));
    line("State:", human_state(state) + " (since " + iso_time(s ? s->started : m.state_time) + ")");
    for (size_t i = 0; i < c.controllers.size(); ++i) {
        t += format("Storage Controller Name (%zu):            %s\n", i,
                    c.controllers[i].name.c_str());
        t += format("Storage Controller Type (%zu):            %s\n", i,
                    c.controllers[i].type.c_str());
    }
    for (const Attachment& a : c.attachments) {
        Medium* md = a.medium.empty() ? nullptr : ctx.reg.medium_by_uuid(a.medium);
        t += format("%s (%d, %d): ", a.controller.c_str(), a.port, a.device) +
             (md ? md->location + " (UUID: " + md->uuid + ")" : std::string("Empty")) + "\n";
    }
    line("NIC 1:", c.get("nic1") == "none"
                       ? std::string("disabled")
                       : "MAC: " + c.get("macaddress1") + ", Attachment: NAT, Cable connected: " +
                             c.get("cableconnected1", "on"));
    line("VRDE:", c.get("vrde") == "on" ? "enabled (Address " + c.get("vrdeaddress", "0.0.0.0") +
                                              ", Ports " + c.get("vrdeport", "3389") + ")"
                                        : "disabled");
    if (c.folders.empty()) {
        t += "\nShared folders:<none>\n";
    } else {
        t += "\nShared folders:\n\n";
        for (const SharedFolder& f : c.folders)
            t += "Name: '" + f.name + "', Host path: '" + f.host_path +
                 "' (machine mapping), writable\n";
    }
    if (!m.snapshots.empty()) {
        t += "\nSnapshots:\n\n";
        // An empty parent selects the root snapshots, and depth 0 gives them the first indentation
        // step.
        snapshot_tree_human(m, "", 0, t);
    }
    return t;
}

}  // namespace

// Prints a machine's settings in one of two forms, or a log file instead. Options are parsed
// before the machine is looked up, so here a bad option is reported ahead of an unknown name.
int cmd_showvminfo(Ctx& ctx) {
    if (ctx.args.size() < 2)
        return syntax_error(ctx, "VM name or UUID required");
    Parsed p;
    int rc = parse_options(
        ctx, 2, {{"--machinereadable", Arg::Flag}, {"--details", Arg::Flag}, {"--log", Arg::U32}},
        0, p);
    if (rc != kOk)
        return rc;
    Machine* m = ctx.reg.machine(ctx.args[1]);
    if (!m)
        return machine_not_found(ctx.args[1]);
    bool machine_readable_form = false;
    for (const auto& o : p.opts) {
        if (o.first == "--machinereadable")
            machine_readable_form = true;
        // A log request ends the command at once, so no settings are printed with it, even if
        // --machinereadable was given as well.
        if (o.first == "--log") {
            // Log 0 is VBox.log itself, and other numbers become a suffix: 2 reads VBox.log.2.
            std::string path = m->log_dir() + "/VBox.log" + (o.second == "0" ? "" : "." + o.second);
            std::string text;
            if (!read_file(path, text)) {
                return fail(VBOX_E_IPRT_ERROR, "Could not open log file '" + path + "'",
                            "MachineWrap", "IMachine",
                            "ReadLog(uLogIdx, uOffset, _1M, ComSafeArrayAsOutParam(aLogData))",
                            "VBoxManageInfo.cpp");
            }
            out(text);
            return kOk;
        }
    }
    out(machine_readable_form ? machine_readable(ctx, *m) : human_readable(ctx, *m));
    return kOk;
}

}  // namespace vboxsim

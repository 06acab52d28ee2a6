// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// storagectl, storageattach, showhdinfo/showmediuminfo, closemedium: controllers and media.
#include <unistd.h>

#include "sim/vboxmanage/commands.h"
#include "sim/vboxmanage/util.h"
#include "sim/vboxmanage/vbox_names.h"

namespace vboxsim {

// Edits the storage side of the registry: controllers and attachments in a machine's
// configuration, and the shared list of media. Handlers parse options, check them against the bus
// table and the current records, then change the records and set ctx.dirty. The two that alter a
// machine refuse while it has a session. find_medium turns the user's text into a registered
// medium or a temporary description of a file, and storageattach is where such a file becomes
// registered. Attachments name their controller and refer to their medium by UUID, so changes to
// either must keep these references valid.
int devices_per_port(const std::string& bus) {
    const Bus* b = find_bus(bus);
    return b ? b->devices : 1;
}

namespace {

std::string registry_file(Ctx& ctx) {
    return ctx.dir.home() + "/VirtualBox.xml";
}

// Call text passed to fail as context for the errors of find_medium; it is only printed, not
// executed.
const char* kOpenContext =
    "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, fForceNewUuidOnOpen, "
    "pMedium.asOutParam())";

// Turns the internal kind into the words used in messages. Anything other than "hdd" and "floppy"
// is called a DVD image.
std::string kind_word(const std::string& kind) {
    return kind == "hdd" ? "hard disk" : kind == "floppy" ? "floppy image" : "DVD image";
}

// Finds a medium by UUID or path. On success `found` points at the registered medium, or is null
// with `temp` describing an existing file that is not registered. Prints the error otherwise.
int find_medium(Ctx& ctx, const std::string& target, const std::string& kind, Medium*& found,
                Medium& temp) {
    // Cleared first, and again on a fingerprint mismatch, so found is null after every error.
    found = nullptr;
    // Text that looks like a UUID is never tried as a path; an unknown UUID is an error straight
    // away.
    if (looks_like_uuid(target)) {
        found = ctx.reg.medium_by_uuid(target);
        if (found)
            return kOk;
        // The UUID may be given in braces. Taking the 36 characters after the opening brace leaves
        // the bare UUID, so the message shows one pair of braces and not two.
        std::string id = target.front() == '{' ? target.substr(1, 36) : target;
        return fail(VBOX_E_OBJECT_NOT_FOUND,
                    "Could not find an open " + kind_word(kind) + " with UUID {" + id + "}",
                    "VirtualBoxWrap", "IVirtualBox", kOpenContext, "VBoxManageDisk.cpp");
    }
    // Media are registered under absolute paths, so a relative name has to be converted before the
    // lookup.
    std::string location = absolute_path(target);
    found = ctx.reg.medium_by_location(location);
    if (found) {
        // Only hard disks carry their UUID in the image; floppy images are raw.
        if (found->kind == "hdd" && path_exists(location)) {
            // A changed fingerprint means that the file is no longer the one registered. The check
            // is skipped when no fingerprint was stored or the file is missing; a registered disk
            // whose file has gone is thus still found, and showmediuminfo can report it as
            // inaccessible.
            std::string fp = file_fingerprint(location);
            if (!found->fingerprint.empty() && fp != found->fingerprint) {
                std::string now_uuid = uuid_from_text(fp);
                // The message still needs the registered UUID, but the caller must see null, so
                // the pointer moves to a second variable first.
                Medium* reg = found;
                found = nullptr;
                return fail(NS_ERROR_FAILURE_CODE,
                            "UUID {" + now_uuid + "} of the medium '" + location +
                                "' does not match the value {" + reg->uuid +
                                "} stored in the media registry ('" + registry_file(ctx) + "')",
                            "MediumWrap", "IMedium", kOpenContext, "VBoxManageDisk.cpp");
            }
        }
        return kOk;
    }
    if (!is_regular_file(location)) {
        return fail(VBOX_E_FILE_ERROR,
                    "Could not find file for the medium '" + location + "' (VERR_FILE_NOT_FOUND)",
                    "MediumWrap", "IMedium", kOpenContext, "VBoxManageDisk.cpp");
    }
    temp.kind = kind;
    temp.location = location;
    temp.fingerprint = file_fingerprint(location);
    // The path is part of the input, so two files with equal content at different places do not
    // share the same source text. storageattach replaces this value before registering the file.
    temp.uuid = uuid_from_text(temp.fingerprint + location);
    return kOk;
}

// A value that parse_options already checked as an unsigned 32-bit number.
long long number_value(const std::string& s) {
    // The result is widened to a signed type so that callers can use -1 for an option that was not
    // given.
    unsigned long long v = 0;
    read_option_number(s, v);
    return static_cast<long long>(v);
}

// Translates the command-line word into the internal kind. An unknown word gives an empty string,
// which callers report as a syntax error.
std::string kind_of_word(const std::string& w) {
    if (w == "disk")
        return "hdd";
    if (w == "dvd")
        return "dvd";
    if (w == "floppy")
        return "floppy";
    return "";
}

}  // namespace

// Adds, changes or removes a controller. Adding and changing work on the copy k, which is stored
// only at the end, so a failed check leaves the configuration as it was.
int cmd_storagectl(Ctx& ctx) {
    if (ctx.args.size() < 2)
        return syntax_error(ctx, "Too few parameters");
    Machine* m = ctx.reg.machine(ctx.args[1]);
    if (!m)
        return machine_not_found(ctx.args[1]);
    Parsed p;
    int rc = parse_options(ctx, 2,
                           {{"--name", Arg::Text},
                            {"--add", Arg::Text},
                            {"--controller", Arg::Text},
                            {"--portcount", Arg::U32},
                            {"--sataportcount", Arg::U32},
                            {"--hostiocache", Arg::Text},
                            {"--bootable", Arg::Text},
                            {"--rename", Arg::Text},
                            {"--remove", Arg::Flag}},
                           0, p);
    if (rc != kOk)
        return rc;
    std::string name, add, type, rename, hostio, bootable;
    // -1 means that no port count was given, which keeps an explicit 0 distinguishable so that it
    // can be rejected.
    long long ports = -1;
    bool remove = false;
    for (const auto& o : p.opts) {
        if (o.first == "--name")
            name = o.second;
        if (o.first == "--add")
            add = o.second;
        if (o.first == "--controller")
            type = o.second;
        if (o.first == "--portcount" || o.first == "--sataportcount")
            ports = number_value(o.second);
        if (o.first == "--hostiocache")
            hostio = o.second;
        if (o.first == "--bootable")
            bootable = o.second;
        if (o.first == "--rename")
            rename = o.second;
        if (o.first == "--remove")
            remove = true;
    }
    if (name.empty())
        return syntax_error(ctx, "Storage controller name not specified");
    if (has_session(ctx, *m))
        return session_locked(*m, "VBoxManageStorageController.cpp");
    const char* file = "VBoxManageStorageController.cpp";
    MachineConfig& c = m->config;
    // Removal is handled first and ignores the other settings given with it.
    if (remove) {
        if (!c.controller(name)) {
            return fail(
                VBOX_E_OBJECT_NOT_FOUND, "Could not find a storage controller named '" + name + "'",
                "SessionMachine", "IMachine", "RemoveStorageController(Bstr(pszCtl).raw())", file);
        }
        for (size_t i = 0; i < c.controllers.size(); ++i) {
            if (c.controllers[i].name == name)
                c.controllers.erase(c.controllers.begin() + static_cast<long>(i));
        }
        // Several attachments can belong to the controller, so the list is walked backwards: an
        // erase shifts only entries already checked. Going forwards with matches at 0 and 1,
        // erasing 0 would move the second match to 0 and skip it. The form of the loop test also
        // stops at 0 without wrapping the unsigned index.
        for (size_t i = c.attachments.size(); i-- > 0;) {
            if (c.attachments[i].controller == name)
                c.attachments.erase(c.attachments.begin() + static_cast<long>(i));
        }
        ctx.dirty = true;
        return kOk;
    }
    Controller k;
    // Points into the controller list, or is null. Nothing may be added to or removed from that
    // list until the result is stored at the end.
    Controller* existing = c.controller(name);
    if (!add.empty()) {
        const Bus* bus = find_bus(add);
        if (!bus)
            return fail(E_INVALIDARG_CODE, "Invalid --add argument '" + add + "'", "VBoxManage",
                        "ICommandLine", "", file);
        if (existing) {
            return fail(VBOX_E_OBJECT_IN_USE,
                        "Storage controller named '" + name + "' already exists", "SessionMachine",
                        "IMachine",
                        "AddStorageController(Bstr(pszCtl).raw(), StorageBus_" +
                            std::string(bus->name) + ", ctl.asOutParam())",
                        file);
        }
        // A new controller starts with the first type in the bus entry and its default port count;
        // the options below may then override both.
        k.name = name;
        k.bus = bus->name;
        k.type = bus->types[0];
        k.port_count = bus->ports;
    } else if (existing) {
        // Without --add the existing settings are the starting point, so options that are not
        // given keep their values.
        k = *existing;
    } else {
        return fail(VBOX_E_OBJECT_NOT_FOUND,
                    "Couldn't find the controller with the name: '" + name + "'", "SessionMachine",
                    "IMachine", "GetStorageControllerByName(Bstr(pszCtl).raw(), ctl.asOutParam())",
                    file);
    }
    const Bus* bus = find_bus(k.bus);
    if (!type.empty()) {
        // The model is searched only among those of this bus, so a type that belongs to another
        // bus is rejected. The table's own spelling is stored, not the user's.
        const char* model = bus_controller(*bus, type);
        if (model != nullptr)
            k.type = model;
        if (model == nullptr)
            return fail(E_INVALIDARG_CODE, "Invalid --type argument '" + type + "'", "VBoxManage",
                        "ICommandLine", "", file);
    }
    if (ports >= 0) {
        // A max_ports of 0 marks a bus whose port count cannot be set. Otherwise both ends are
        // allowed: with a maximum of 8, the values 1 to 8 pass.
        if (bus->max_ports == 0 || ports < 1 || ports > bus->max_ports) {
            return fail(E_INVALIDARG_CODE,
                        format("Invalid port count %lld for controller '%s'", ports, name.c_str()),
                        "StorageControllerWrap", "IStorageController",
                        "COMSETTER(PortCount)(portcount)", file);
        }
        k.port_count = static_cast<int>(ports);
    }
    // An empty value means that the option was not given and leaves the setting alone. The
    // comparison ignores case, so "On" is accepted here.
    auto onoff = [&](const std::string& v, bool& out, const char* opt) {
        if (v.empty())
            return kOk;
        if (iequals(v, "on")) {
            out = true;
        } else if (iequals(v, "off")) {
            out = false;
        } else {
            return fail(E_INVALIDARG_CODE, std::string("Invalid ") + opt + " argument '" + v + "'",
                        "VBoxManage", "ICommandLine", "", file);
        }
        return kOk;
    };
    if (onoff(hostio, k.host_io_cache, "--hostiocache") != kOk)
        return kFailure;
    if (onoff(bootable, k.bootable, "--bootable") != kOk)
        return kFailure;
    // Comes after the other checks because it changes attachments directly and not through the
    // copy. Attachments name their controller, so they must be renamed along with it or they would
    // lose it. Renaming to a name in use, including the controller's own, is refused.
    if (!rename.empty()) {
        if (c.controller(rename))
            return fail(VBOX_E_OBJECT_IN_USE,
                        "Storage controller named '" + rename + "' already exists",
                        "SessionMachine", "IMachine", "SetStorageControllerName(...)", file);
        for (Attachment& a : c.attachments) {
            if (a.controller == k.name)
                a.controller = rename;
        }
        k.name = rename;
    }
    if (existing) {
        *existing = k;
    } else {
        c.controllers.push_back(k);
    }
    ctx.dirty = true;
    return kOk;
}

// Attaches, replaces or detaches the device in one slot, which is identified by controller name,
// port and device number together.
int cmd_storageattach(Ctx& ctx) {
    if (ctx.args.size() < 2)
        return syntax_error(ctx, "Too few parameters");
    Machine* m = ctx.reg.machine(ctx.args[1]);
    if (!m)
        return machine_not_found(ctx.args[1]);
    Parsed p;
    int rc = parse_options(ctx, 2,
                           {{"--storagectl", Arg::Text},
                            {"--port", Arg::U32},
                            {"--device", Arg::U32},
                            {"--type", Arg::Text},
                            {"--medium", Arg::Text},
                            {"--setuuid", Arg::Text},
                            {"--mtype", Arg::Text},
                            {"--nonrotational", Arg::Text},
                            {"--discard", Arg::Text},
                            {"--hotpluggable", Arg::Text},
                            {"--comment", Arg::Text},
                            {"--passthrough", Arg::Text},
                            {"--tempeject", Arg::Text},
                            {"--forceunmount", Arg::Flag}},
                           0, p);
    if (rc != kOk)
        return rc;
    std::string ctl, type, medium;
    // The flags separate a missing option from one with an empty or zero value: port 0 is valid,
    // and an empty --setuuid asks for a new UUID.
    bool have_medium = false, have_setuuid = false, have_port = false, have_device = false;
    std::string setuuid;
    long long port = 0, device = 0;
    for (const auto& o : p.opts) {
        if (o.first == "--storagectl")
            ctl = o.second;
        if (o.first == "--port") {
            port = number_value(o.second);
            have_port = true;
        }
        if (o.first == "--device") {
            device = number_value(o.second);
            have_device = true;
        }
        if (o.first == "--type")
            type = o.second;
        if (o.first == "--medium") {
            medium = o.second;
            have_medium = true;
        }
        if (o.first == "--setuuid") {
            setuuid = o.second;
            have_setuuid = true;
        }
    }
    const char* file = "VBoxManageStorageController.cpp";
    if (ctl.empty())
        return syntax_error(ctx, "Storage controller name not specified");
    if (!have_port || !have_device)
        return syntax_error(ctx, "Port and device number not specified");
    if (has_session(ctx, *m))
        return session_locked(*m, file);
    MachineConfig& c = m->config;
    Controller* k = c.controller(ctl);
    if (!k) {
        return fail(VBOX_E_OBJECT_NOT_FOUND, "Could not find a controller named '" + ctl + "'",
                    "SessionMachine", "IMachine",
                    "GetStorageControllerByName(Bstr(pszCtl).raw(), storageCtl.asOutParam())",
                    file);
    }
    const Bus* bus = find_bus(k->bus);
    // Numbers start at 0, so a controller with 2 ports accepts 0 and 1.
    if (port < 0 || port >= k->port_count || device < 0 || device >= bus->devices) {
        return fail(E_INVALIDARG_CODE,
                    format("The port and/or device parameter are out of range: port=%lld (must be "
                           "in range [0, %d]), device=%lld (must be in range [0, %d])",
                           port, k->port_count - 1, device, bus->devices - 1),
                    "SessionMachine", "IMachine", "AttachDevice(...)", file);
    }
    // Stays null when the slot is free. It points into the attachment list and is valid only until
    // that list changes.
    Attachment* slot = nullptr;
    for (Attachment& a : c.attachments) {
        if (a.controller == ctl && a.port == port && a.device == device)
            slot = &a;
    }
    // An explicit type wins, then a floppy controller implies "fdd", then an occupied slot passes
    // on its present type. If none applies the type stays empty, which is accepted only for
    // detaching.
    if (!type.empty()) {
        std::string t = lower(type);
        if (t != "hdd" && t != "fdd" && t != "dvddrive") {
            return fail(E_INVALIDARG_CODE, "Invalid --type argument '" + type + "'", "VBoxManage",
                        "ICommandLine", "", file);
        }
        type = t;
    } else if (k->bus == "floppy") {
        type = "fdd";
    } else if (slot) {
        type = slot->type;
    }
    if (!have_medium)
        return syntax_error(ctx, "Missing --medium argument");
    // Detaching is handled before the type checks because it needs no type.
    if (iequals(medium, "none")) {
        if (!slot) {
            return fail(VBOX_E_OBJECT_NOT_FOUND,
                        format("No storage device attached to device slot %lld on port %lld of "
                               "controller '%s'",
                               device, port, ctl.c_str()),
                        "SessionMachine", "IMachine",
                        "DetachDevice(Bstr(pszCtl).raw(), port, device)", file);
        }
        for (size_t i = 0; i < c.attachments.size(); ++i) {
            // The entry is matched by its address. After the erase the index moves on, so the
            // entry that slides into the freed place is not removed as well.
            if (&c.attachments[i] == slot)
                c.attachments.erase(c.attachments.begin() + static_cast<long>(i));
        }
        ctx.dirty = true;
        return kOk;
    }
    if (type.empty())
        return syntax_error(ctx, "Argument --type must be specified");
    // The test works both ways: a floppy controller takes only "fdd", and "fdd" fits only a floppy
    // controller.
    if ((k->bus == "floppy") != (type == "fdd")) {
        return fail(
            E_INVALIDARG_CODE,
            "The device type '" + type + "' is not supported by the controller '" + ctl + "'",
            "SessionMachine", "IMachine", "AttachDevice(...)", file);
    }
    Attachment a;
    a.controller = ctl;
    a.port = static_cast<int>(port);
    a.device = static_cast<int>(device);
    a.type = type;
    // An empty drive leaves the medium fields unset. A hard disk cannot be empty, so with that
    // type the word "emptydrive" is looked up like any other medium.
    if (!(iequals(medium, "emptydrive") && type != "hdd")) {
        std::string kind = type == "hdd" ? "hdd" : type == "fdd" ? "floppy" : "dvd";
        Medium* found = nullptr;
        Medium temp;
        rc = find_medium(ctx, medium, kind, found, temp);
        if (rc != kOk)
            return rc;
        // The lookup does not compare kinds, so a path registered as a DVD but requested as a hard
        // disk is caught here.
        if (found && found->kind != kind) {
            return fail(E_INVALIDARG_CODE,
                        "The medium '" + found->location + "' is not a " + kind_word(kind),
                        "SessionMachine", "IMachine", "AttachDevice(...)", file);
        }
        if (!found) {
            // The temporary UUID gives way to the requested or a new one. The format is checked
            // before the medium is added, so a malformed value is not registered on this path.
            temp.uuid = have_setuuid && !setuuid.empty() ? lower(setuuid) : new_uuid();
            if (have_setuuid && !setuuid.empty() && !looks_like_uuid(setuuid))
                return syntax_error(ctx, "Invalid UUID '" + setuuid + "'");
            ctx.reg.media.push_back(temp);
            // The pointer is taken after the insertion, so it refers to the stored entry and not
            // to temp.
            found = &ctx.reg.media.back();
        } else if (have_setuuid && ctx.reg.users_of(found->uuid).empty()) {
            // The UUID of a registered medium is changed only while nothing uses it, because
            // attachments refer to it by that UUID. For a medium in use, --setuuid is passed over
            // without an error.
            found->uuid = setuuid.empty() ? new_uuid() : lower(setuuid);
        }
        if (kind == "hdd") {
            // A hard disk may belong to the current state of one machine only. Uses by the same
            // machine, or by nothing but snapshots of another, are let through; DVDs and floppies
            // are not checked and can be shared.
            for (const Registry::Use& u : ctx.reg.users_of(found->uuid)) {
                if (u.current && u.machine->uuid != m->uuid) {
                    return fail(VBOX_E_OBJECT_IN_USE,
                                "Cannot attach medium '" + found->location + "' {" + found->uuid +
                                    "}: medium is already associated with the current state of "
                                    "machine uuid {" +
                                    u.machine->uuid + "}!",
                                "SessionMachine", "IMachine", "AttachDevice(...)", file);
                }
            }
        }
        a.medium = found->uuid;
        a.medium_location = found->location;
        a.medium_fingerprint = found->fingerprint;
    }
    if (slot) {
        *slot = a;
    } else {
        c.attachments.push_back(a);
    }
    ctx.dirty = true;
    return kOk;
}

// Describes a medium without changing the registry; a file that is not registered is described
// from the temporary record.
int cmd_showmediuminfo(Ctx& ctx) {
    Parsed p;
    int rc = parse_options(ctx, 1, {}, 2, p);
    if (rc != kOk)
        return rc;
    std::string kind = "hdd";
    // With two arguments the first is the kind. It is removed so that the medium is at position 0
    // in both forms; with one argument the kind is taken to be a hard disk.
    if (p.positional.size() == 2) {
        kind = kind_of_word(p.positional[0]);
        if (kind.empty())
            return syntax_error(ctx, "Invalid parameter '" + p.positional[0] + "'");
        p.positional.erase(p.positional.begin());
    }
    if (p.positional.empty())
        return syntax_error(ctx, "Medium name or UUID required");
    Medium* found = nullptr;
    Medium temp;
    rc = find_medium(ctx, p.positional[0], kind, found, temp);
    if (rc != kOk)
        return rc;
    const Medium& md = found ? *found : temp;
    // A negative size means that the file could not be read. This is reported in the text as
    // "inaccessible", and the command still succeeds.
    long long size = file_size(md.location);
    std::string t = "UUID:           " + md.uuid + "\n";
    if (md.kind == "hdd")
        t += "Parent UUID:    base\n";
    t += std::string("State:          ") + (size >= 0 ? "created" : "inaccessible") + "\n";
    if (size < 0)
        t += "Access Error:   Could not open the medium '" + md.location +
             "'.\nVD: error VERR_FILE_NOT_FOUND opening image file '" + md.location +
             "' (VERR_FILE_NOT_FOUND)\n";
    if (md.kind == "hdd")
        t += "Type:           normal (base)\n";
    t += "Location:       " + md.location + "\n";
    if (md.kind == "hdd") {
        t += "Storage format: VDI\nFormat variant: dynamic default\n";
        // Rounds up to whole megabytes: 1 byte gives 1, and 1048577 bytes give 2. Capacity and
        // size on disk both come from the file size.
        t += format("Capacity:       %lld MBytes\n", size < 0 ? 0 : (size + 1048575) / 1048576);
        t += format("Size on disk:   %lld MBytes\n", size < 0 ? 0 : (size + 1048575) / 1048576);
        t += "Encryption:     disabled\n";
    } else {
        t += format("Size:           %lld bytes\n", size < 0 ? 0 : size);
    }
    // A medium that is not registered cannot be attached anywhere, so its temporary UUID is not
    // searched for.
    std::vector<Registry::Use> uses =
        found ? ctx.reg.users_of(md.uuid) : std::vector<Registry::Use>();
    for (size_t i = 0; i < uses.size(); ++i) {
        std::string line = uses[i].machine->name + " (UUID: " + uses[i].machine->uuid + ")";
        // Snapshots that use the medium are listed in brackets after their machine, separated by
        // commas.
        if (!uses[i].snapshots.empty()) {
            line += " [";
            for (size_t j = 0; j < uses[i].snapshots.size(); ++j) {
                line += (j ? ", " : "") + uses[i].snapshots[j]->name +
                        " (UUID: " + uses[i].snapshots[j]->uuid + ")";
            }
            line += "]";
        }
        // Only the first machine gets the label; later lines are padded to the same column.
        t += (i == 0 ? "In use by VMs:  " : "                ") + line + "\n";
    }
    out(t);
    return kOk;
}

// Takes a medium out of the registry and, with --delete, removes its file too. An unregistered
// file is accepted as well; without --delete nothing changes for it and the command succeeds.
int cmd_closemedium(Ctx& ctx) {
    Parsed p;
    int rc = parse_options(ctx, 1, {{"--delete", Arg::Flag}}, 2, p);
    if (rc != kOk)
        return rc;
    std::string kind = "hdd";
    if (p.positional.size() == 2) {
        kind = kind_of_word(p.positional[0]);
        if (kind.empty())
            return syntax_error(ctx, "Invalid parameter '" + p.positional[0] + "'");
        p.positional.erase(p.positional.begin());
    }
    if (p.positional.empty())
        return syntax_error(ctx, "Medium name or UUID required");
    // --delete is the only option accepted, so any parsed option means that it was given.
    bool del = !p.opts.empty();
    Medium* found = nullptr;
    Medium temp;
    rc = find_medium(ctx, p.positional[0], kind, found, temp);
    if (rc != kOk)
        return rc;
    if (found) {
        // Any use blocks closing, including one by a snapshot alone, because the snapshot's
        // attachment would refer to a medium that is no longer registered.
        std::vector<Registry::Use> uses = ctx.reg.users_of(found->uuid);
        if (!uses.empty()) {
            return fail(VBOX_E_OBJECT_IN_USE,
                        format("Medium '%s' cannot be closed because it is still attached to %zu "
                               "virtual machines",
                               found->location.c_str(), uses.size()),
                        "MediumWrap", "IMedium", "Close()", "VBoxManageDisk.cpp");
        }
    }
    // The path is copied because found no longer refers to this medium once its entry is erased.
    std::string location = found ? found->location : temp.location;
    if (found) {
        for (size_t i = 0; i < ctx.reg.media.size(); ++i) {
            if (&ctx.reg.media[i] == found)
                ctx.reg.media.erase(ctx.reg.media.begin() + static_cast<long>(i));
        }
        ctx.dirty = true;
    }
    if (del) {
        // A failed unlink counts as an error only if the file is still there, so a file that was
        // already missing is accepted.
        if (unlink(location.c_str()) != 0 && path_exists(location)) {
            return fail(
                VBOX_E_FILE_ERROR,
                "Could not delete the medium storage unit '" + location + "' (VERR_ACCESS_DENIED)",
                "MediumWrap", "IMedium", "DeleteStorage(pProgress.asOutParam())",
                "VBoxManageDisk.cpp");
        }
        print_progress();
    }
    return kOk;
}

}  // namespace vboxsim

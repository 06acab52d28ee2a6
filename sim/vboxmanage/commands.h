// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The VBoxManage commands of the simulated VirtualBox. vboxmanage_main dispatches to one handler
// per command with the state lock held and the registry loaded; a handler prints its answer to
// standard output, its errors to standard error, and returns the exit status.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim/vboxmanage/errors.h"
#include "sim/vboxmanage/scenario.h"
#include "sim/vboxmanage/store.h"

namespace vboxsim {

struct Ctx {
    explicit Ctx(const std::string& home) : dir(home) {}
    StateDir dir;
    Registry reg;
    Scenario sc;
    std::vector<std::string> args;  // the command and its arguments, global options removed
    bool dirty = false;             // the registry must be saved

    // Saves (when dirty) and lets the lock go; relock takes it again and reloads.
    void release();
    bool relock();
};

// The scenario's faults of the process for this call (process_faults.cc): dies of a signal
// there, hangs, or leaves a background child holding the output. False when the call must end
// with kFailure (its state directory went away while it hung).
bool apply_process_faults(Ctx& ctx);

// Exit statuses.
constexpr int kOk = 0;
constexpr int kFailure = 1;
constexpr int kSyntax = 2;

void out(const std::string& text);  // standard output
void err(const std::string& text);  // standard error

// Prints the error and returns kFailure.
int fail(uint32_t code, const std::string& message, const char* component, const char* interface,
         const std::string& context, const char* file);
// A syntax error: VirtualBox's text, then (unless "syntax-errors real") the E_INVALIDARG details.
int syntax_error(Ctx& ctx, const std::string& message);
int machine_not_found(const std::string& name);
// "The machine 'x' is already locked for a session (or being unlocked)", 0x80BB0007.
int session_locked(const Machine& m, const char* file);
// True while a VM process holds the machine's session.
bool has_session(Ctx& ctx, const Machine& m);
void print_progress();  // "0%...10%...100%"

// Option parsing in the manner of VirtualBox's RTGetOpt.
enum class Arg { Flag, Text, U32, I32, TextOrPair };
struct OptDef {
    const char* name;
    Arg kind;
};
struct Parsed {
    std::vector<std::pair<std::string, std::string>> opts;  // in order; Flag options get ""
    std::vector<std::string> positional;
};
// Parses args[start..]; positional arguments are allowed up to max_positional. Returns kOk or
// the syntax error's status (already printed).
int parse_options(Ctx& ctx, size_t start, const std::vector<OptDef>& defs, size_t max_positional,
                  Parsed& p);

// Host and installation.
int cmd_version(Ctx& ctx);
int cmd_list(Ctx& ctx);
std::string logo_text(const Scenario& sc);
std::string driver_warning_text();
// The version as "7.0.20" and the revision "163906" from the scenario's version text.
std::string version_number(const Scenario& sc);
std::string version_revision(const Scenario& sc);

// Machines.
int cmd_createvm(Ctx& ctx);
int cmd_registervm(Ctx& ctx);
int cmd_unregistervm(Ctx& ctx);
int cmd_modifyvm(Ctx& ctx);
int cmd_showvminfo(Ctx& ctx);
// Default settings of a new machine.
void default_settings(MachineConfig& c);

// Storage and media.
int cmd_storagectl(Ctx& ctx);
int cmd_storageattach(Ctx& ctx);
int cmd_showmediuminfo(Ctx& ctx);
int cmd_closemedium(Ctx& ctx);
// Devices on each port of a controller of the bus ("ide" has two, "floppy" two, most one).
int devices_per_port(const std::string& bus);

// Running machines.
int cmd_startvm(Ctx& ctx);
int cmd_controlvm(Ctx& ctx);
int cmd_snapshot(Ctx& ctx);
int cmd_debugvm(Ctx& ctx);
int cmd_bandwidthctl(Ctx& ctx);
int cmd_sharedfolder(Ctx& ctx);

// The whole program: argv as main gets it.
int vboxmanage_main(int argc, char** argv);

}  // namespace vboxsim

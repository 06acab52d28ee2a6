// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The pieces of the wrapper's start-up that come before the machine is touched: the command
// line, the random checkpoint offset, the version gate, the machine and image names, the
// virtual CPU count and the shared directory. run_corvane (corvane.h) strings them together.
// Main thread.
#pragma once

#include <string>
#include <vector>

struct APP_INIT_DATA;
struct VBOX_MACHINE;

// Settings from the command line.
struct WRAPPER_OPTIONS {
    double trickle_interval = 0;       // --trickle: seconds between trickle-ups; on when positive
    double requested_cpus = 0;         // --nthreads: virtual CPUs asked for; 0 = not given
    int image_number = 0;              // --vmimage: numbered disk image; 0 = not given
    bool register_only = false;        // --register_only
    bool show_help = false;            // --help (or -h): print the usage and touch nothing
    bool show_version = false;         // --version: print the version and touch nothing
    std::vector<std::string> ignored;  // the arguments it does not know, in their order
};

// What --help prints on standard output.
extern const char* const USAGE_TEXT;

// Reads argv[1..argc-1]. Value options take the next argument, or what follows "=" in
// "--trickle=S", converted like atof / atoi (its leading number, 0 when there is none); a value
// option with no argument after it is ignored. Options may repeat (the last wins); anything else
// is ignored (a newer client may pass options this corvane does not know) and listed in
// `ignored`. The client never passes --help, -h or --version; they are for people trying the
// program by hand.
void parse_command_line(int argc, const char* const* argv, WRAPPER_OPTIONS& options);

// The one line that names the ignored arguments to a person who runs corvane by hand
// ("corvane: ignoring unrecognized argument '--x' ..."); "" when there are none.
std::string ignored_arguments_line(const std::vector<std::string>& ignored);

// Seeds srand: with the modification time of "vm_image.vdi" times the current time (32-bit,
// wrapping) when the file is there, else with the current time.
void seed_random_generator();

// The checkpoint offset (0..599 whole seconds) that a value of rand() gives.
int checkpoint_offset_from(int random_value);

// The VirtualBox versions the wrapper refuses to run on: texts containing "4.2.6", "4.2.18" or
// "4.3.0" anywhere.
bool vbox_version_refused(const std::string& version);

// The most virtual CPUs VirtualBox gives a machine (`modifyvm --cpus` accepts 1..64).
constexpr int VBOX_MAX_CPUS = 64;

// Virtual CPUs asked for: the ceiling of requested_cpus (or, when it is 0, of ncpus) when either
// is above 1, else 1. A count that is not a number or below 1 (a negative --nthreads) gives 1,
// one beyond the int range the largest int.
int wanted_cpu_count(double ncpus, double requested_cpus);

// The virtual CPU count the machine is given, as text: wanted_cpu_count held to
// 1..VBOX_MAX_CPUS (a host that reports more CPUs than VirtualBox allows gets the most it does).
std::string virtual_cpu_count(double ncpus, double requested_cpus);

// `value` truncated towards 0 into an int: values beyond the int range give INT_MIN or INT_MAX,
// NaN gives 0 (a plain cast would be undefined for all of them).
int truncate_to_int(double value);

// Fills machine_name, other_machine_names, vm_description, disk_image_file and
// floppy_image_file. Without a client the machine is "kesta_standalone_" and 16 hexadecimal
// digits of the MD5 of the slot's path (one per folder), and bring_up also finds the
// "kesta_standalone" an earlier version left in the slot. With one it is "kesta_" and 16
// hexadecimal digits of the MD5 of the result name; when that name is taken by a machine outside
// the slot, the job's machine is that name, "_" and 8 digits of the MD5 of the slot's path.
// `slot` empty: the working directory.
void set_machine_names(VBOX_MACHINE& vm, const APP_INIT_DATA& aid, bool standalone,
                       int image_number, const std::string& slot = std::string());

// A copy_to_shared name that stays inside the slot directory: not absolute and no ".."
// component.
bool shared_name_is_safe(const std::string& name);

// With enable_shared_directory: makes the slot's "shared" directory when missing and lists each
// file whose name stays in the slot in vm.copy_to_shared (bring_up copies them once an earlier
// run's machine is off). Every failure is logged; none stops the start-up.
void prepare_shared_directory(VBOX_MACHINE& vm, const std::vector<std::string>& names);

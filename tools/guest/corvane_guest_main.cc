// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// corvane-guest: the guest's half of the floppy mailbox and of the progress file, a static
// program for the guest image.
//
//   corvane-guest read [--device PATH] [NAME]
//   corvane-guest progress --file PATH FRACTION
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/cli.h"
#include "tools/guest/guest_tool.h"

namespace {

// Turns the command line into one call of read_command or progress_command and their outcome into
// an exit status. main splits the arguments, lets --help and --version win over the checks that
// follow, then picks the command by the first operand and refuses an option that belongs to the
// other command. Both commands get the whole argument list, so operands[0] is still the command
// word and their own operand sits at index 1. Text that was asked for goes to stdout, complaints
// go to stderr.
const CLI_TOOL TOOL{"corvane-guest"};

const char* const HELP =
    "Usage: corvane-guest read [--device PATH] [NAME]\n"
    "       corvane-guest progress --file PATH FRACTION\n"
    "The guest's half of what corvane shares with the guest of a job.\n"
    "\n"
    "read      prints the text corvane put into the floppy mailbox (the init data or\n"
    "          the variable lines) as it stands, or with NAME the value of the\n"
    "          variable line NAME=VALUE, followed by a newline\n"
    "progress  replaces the progress file PATH with FRACTION (a decimal number from\n"
    "          0 to 1) through a temporary file in its folder and a rename\n"
    "\n"
    "  --device PATH  the floppy device or an image file (default /dev/fd0)\n"
    "  --file PATH    the job's progress file, in the shared folder\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "Exit status: 0 done, 1 nothing to read or write failed, 64 usage error.\n"
    "See corvane-guest(1).\n";

int read_command(const std::string& device, const CLI_ARGS& args) {
    // The command word counts as an operand, so "read NAME" has size 2 and a third operand is one
    // too many.
    if (args.operands.size() > 2)
        return TOOL.usage_error("read takes at most one NAME");
    std::string name;
    if (args.operands.size() == 2) {
        name = args.operands[1];
        // Checked before the device is touched: a name holding "=" or a newline could match no
        // line, so it is a usage error and not a failed lookup with status 1.
        if (!is_variable_name(name))
            return TOOL.usage_error("NAME must be a variable name, not '" + name + "'");
    }
    std::string text, error;
    switch (read_mailbox(device.c_str(), text, error)) {
        case MAILBOX_READ::FAILED:
            fprintf(stderr, "corvane-guest: %s\n", error.c_str());
            return 1;
        case MAILBOX_READ::NOT_POSTED:
            fprintf(stderr, "corvane-guest: %s: corvane has put no text into the mailbox yet\n",
                    device.c_str());
            return 1;
        case MAILBOX_READ::TEXT:
            break;
    }
    // An empty name can only mean that no NAME was given, since is_variable_name refuses an empty
    // one. An empty posted text also comes here and prints nothing, with no complaint.
    if (name.empty()) {
        // Written by length and without an added newline, so the output has the same bytes as the
        // text. The value of a single variable below does get a newline.
        fwrite(text.data(), 1, text.size(), stdout);
        return TOOL.finish(0);
    }
    std::string value;
    if (!find_variable(text, name, value)) {
        fprintf(stderr, "corvane-guest: %s: no variable line %s= in the mailbox\n", device.c_str(),
                name.c_str());
        return 1;
    }
    fwrite(value.data(), 1, value.size(), stdout);
    fputc('\n', stdout);
    return TOOL.finish(0);
}

int progress_command(const std::string& file, const CLI_ARGS& args) {
    if (file.empty())
        return TOOL.usage_error("progress needs --file PATH");
    if (args.operands.size() < 2)
        return TOOL.usage_error("missing FRACTION");
    if (args.operands.size() > 2)
        return TOOL.usage_error("progress takes one FRACTION");
    double fraction = 0;
    if (!parse_fraction(args.operands[1], fraction))
        return TOOL.usage_error("FRACTION must be a number from 0 to 1, not '" + args.operands[1] +
                                "'");
    WRITE_STEP step = WRITE_STEP::NONE;
    int err = write_progress(file, fraction, &step);
    if (err != 0) {
        // What is neither CREATE nor RENAME is worded as a write failure, which also covers a
        // failed flush or close of the temporary file.
        const char* what = step == WRITE_STEP::CREATE   ? "cannot create the temporary file"
                           : step == WRITE_STEP::RENAME ? "cannot rename the temporary file"
                                                        : "cannot write the temporary file";
        // progress_temp_name builds the name from the path and the process id, so this second call
        // names the same file that write_progress used.
        fprintf(stderr, "corvane-guest: %s: %s %s: %s\n", file.c_str(), what,
                progress_temp_name(file).c_str(), strerror(err));
        return 1;
    }
    return TOOL.finish(0);
}

}  // namespace

int main(int argc, char** argv) {
    CLI_ARGS args;
    if (!cli_split(TOOL, argc, argv, {}, {"--device", "--file"}, args))
        return EXIT_USAGE;
    std::string device, file;
    bool device_given = false, file_given = false;
    // Runs before the operands are looked at, so "corvane-guest --help" works without a command.
    // For a repeated --device or --file the last one counts.
    for (const auto& option : args.options) {
        const std::string& name = option.first;
        if (name == "--help" || name == "-h")
            return TOOL.help(HELP);
        if (name == "--version")
            return TOOL.version();
        if (name == "--device") {
            device = option.second;
            // The flag tells "--device=" with an empty value, which is an error, from no --device
            // at all, which selects the default device.
            device_given = true;
        } else {
            file = option.second;
            file_given = true;
        }
    }
    if (args.operands.empty())
        return TOOL.usage_error("missing COMMAND (read or progress)");
    const std::string& command = args.operands[0];
    if (command == "read") {
        if (file_given)
            return TOOL.usage_error("--file goes with progress");
        if (device_given && device.empty())
            return TOOL.usage_error("--device needs a PATH");
        return read_command(device_given ? device : GUEST_FLOPPY_DEVICE, args);
    }
    if (command == "progress") {
        if (device_given)
            return TOOL.usage_error("--device goes with read");
        return progress_command(file, args);
    }
    return TOOL.usage_error("unknown command '" + command + "' (read or progress)");
}

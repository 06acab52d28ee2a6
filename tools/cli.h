// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The command-line conventions of the admin tools and the stand-ins on PATH, in one place:
//   --help and -h print the help on standard output and exit 0;
//   --version prints "NAME VERSION" (the project's version) and exits 0;
//   a wrong option prints "NAME: unrecognized option 'X'" and "Try 'NAME --help' for more
//   information." on standard error and exits with EXIT_USAGE, as does every other usage error
//   (a missing value or operand, options that exclude each other);
//   "--" ends the options; a value option takes "--name=VALUE" or "--name VALUE";
//   an error writing standard output is reported and the status is then at least 1.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

// The exit status of every usage error (EX_USAGE of sysexits.h), the same in every tool.
constexpr int EXIT_USAGE = 64;

struct CLI_TOOL {
    const char* name;  // as the user types it, for the messages

    // "NAME: TEXT" and the "Try" line on standard error; returns EXIT_USAGE.
    int usage_error(const std::string& text) const;
    // "NAME: unrecognized option 'OPTION'" and the "Try" line; returns EXIT_USAGE.
    int unrecognized(const std::string& option) const;
    // `text` (the help) on standard output; returns finish(0).
    int help(const char* text) const;
    // "NAME VERSION" on standard output; returns finish(0).
    int version() const;
    // Flushes standard output and returns `status`; when output could not be written, says so
    // ("NAME: write error: REASON") and returns `status`, or 1 when `status` is 0.
    int finish(int status) const;
};

// A command line split by the conventions: the options in their order (name with its leading
// dashes, and the value of a value option) and the operands.
struct CLI_ARGS {
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> operands;
};

// Splits argv[1..argc-1]. `flags` are the options without a value (--help, -h and --version are
// always known), `valued` those with one. Options and operands may come in any order until
// "--"; a lone "-" is an operand. Returns false after a usage error message (an unknown option,
// a value given to a flag, a value option without its value); the status is then EXIT_USAGE.
bool cli_split(const CLI_TOOL& tool, int argc, const char* const* argv,
               const std::set<std::string>& flags, const std::set<std::string>& valued,
               CLI_ARGS& args);

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// corvane-triage: sorts many corvane logs (stderr.txt) by how each job ended.
//
//   corvane-triage [--csv | --json] [--] PATH...
// PATH: a stderr.txt (or any log file, compressed or not), a folder searched recursively for
// stderr.txt files, or a tar archive of them (compressed or not).
#include <cstdio>
#include <string>
#include <vector>

#include "tools/cli.h"
#include "tools/triage.h"

namespace {

const CLI_TOOL TOOL{"corvane-triage"};

const char* const HELP =
    "Usage: corvane-triage [--csv | --json] [--] PATH...\n"
    "Sorts corvane logs (the stderr.txt of jobs) by how each job ended. PATH is a log\n"
    "file, a folder searched for stderr.txt files, or a tar archive of them (each\n"
    "compressed or not: gzip, bzip2, xz, zstd, ...).\n"
    "\n"
    "  --csv        one row per class: count, class, detail, code, signature, example\n"
    "  --json       the classes and one entry per file, as one JSON object\n"
    "  -h, --help   print this help and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "Exit status: 0 every PATH read, 1 a PATH could not be read (an archive is read\n"
    "whole or not at all), 64 usage error.\n"
    "See corvane-triage(1).\n";

}  // namespace

int main(int argc, char** argv) {
    CLI_ARGS args;
    if (!cli_split(TOOL, argc, argv, {"--csv", "--json"}, {}, args))
        return EXIT_USAGE;
    std::string format = "text";
    for (const auto& option : args.options) {
        const std::string& name = option.first;
        if (name == "--help" || name == "-h")
            return TOOL.help(HELP);
        if (name == "--version")
            return TOOL.version();
        std::string wanted = name == "--csv" ? "csv" : "json";
        if (format != "text" && format != wanted)
            return TOOL.usage_error("--csv and --json exclude each other");
        format = wanted;
    }
    if (args.operands.empty())
        return TOOL.usage_error("missing PATH");
    std::vector<TRIAGE_ENTRY> entries;
    int status = 0;
    for (const std::string& path : args.operands) {
        std::string error;
        if (!triage_path(path, entries, error)) {
            fprintf(stderr, "corvane-triage: %s\n", error.c_str());
            status = 1;
        }
    }
    fputs(triage_table(entries, format).c_str(), stdout);
    return TOOL.finish(status);
}

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// corvane-check: checks a job description before it is shipped, or shows the VBoxManage
// commands corvane would send for it.
//
//   corvane-check [--json] [--strict] [--] JOBFILE
//   corvane-check --commands [--json] [--host KEY=VALUE,...] [--] JOBFILE
#include <cstdio>
#include <cstring>
#include <string>

#include "support/errors.h"
#include "tools/cli.h"
#include "tools/job_check.h"

namespace {

// Runs one of two modes over a single job file: a check with its report, or the list of commands
// for a bring-up on a described host. main splits the options, then settles conflicts and the
// operand count, and only then has the file read. Once a mode has run, its exit status passes
// through TOOL.finish, so output that could not be written does not end in status 0.
const CLI_TOOL TOOL{"corvane-check"};

const char* const HELP =
    "Usage: corvane-check [--json] [--strict] [--] JOBFILE\n"
    "       corvane-check --commands [--json] [--host KEY=VALUE,...] [--] JOBFILE\n"
    "Checks a job description (vbox_job.xml) with corvane's own reader before it\n"
    "is shipped, or prints the VBoxManage commands corvane sends to bring its\n"
    "machine up.\n"
    "\n"
    "  --json                print one JSON object instead of lines\n"
    "  --strict              exit with 2 when there are warnings\n"
    "  --commands            print the VBoxManage commands of the bring-up\n"
    "  --host KEY=VALUE,...  the host of --commands; keys: version,\n"
    "                        features (a+b+c), extpack (yes/no), slot (a path),\n"
    "                        slotnum, client (M.m.r), cpus,\n"
    "                        extensions_disabled (yes/no), result, window\n"
    "                        (yes/no), sandbox (yes/no), nthreads, vmimage,\n"
    "                        held_ports (p+q)\n"
    "  -h, --help            print this help and exit\n"
    "  --version             print the version and exit\n"
    "\n"
    "Exit status: 0 clean (warnings and notes allowed), 1 errors (with --commands:\n"
    "the bring-up stops), 2 warnings with --strict, 64 usage error.\n"
    "See corvane-check(1).\n";

}  // namespace

int main(int argc, char** argv) {
    CLI_ARGS args;
    if (!cli_split(TOOL, argc, argv, {"--json", "--strict", "--commands"}, {"--host"}, args))
        return EXIT_USAGE;
    bool json = false, strict = false, commands = false, host_given = false;
    std::string host_text;
    // --help and --version act as soon as they are met, ahead of the exclusion checks: "--strict
    // --commands --help" prints the help. The whole line has been split by then, so an unknown
    // option is still an error beside them.
    for (const auto& [option, value] : args.options) {
        if (option == "--help" || option == "-h")
            return TOOL.help(HELP);
        if (option == "--version")
            return TOOL.version();
        json = json || option == "--json";
        strict = strict || option == "--strict";
        commands = commands || option == "--commands";
        // A later --host replaces the earlier text and is not merged with it: "--host cpus=2
        // --host nthreads=1" leaves "nthreads=1". The separate flag tells an empty value from an
        // option not given.
        if (option == "--host") {
            host_text = value;
            host_given = true;
        }
    }
    if (strict && commands)
        return TOOL.usage_error("--strict and --commands exclude each other");
    if (host_given && !commands)
        return TOOL.usage_error("--host goes with --commands");
    if (args.operands.empty())
        return TOOL.usage_error("missing JOBFILE");
    if (args.operands.size() > 1)
        return TOOL.usage_error("one JOBFILE only, not '" + args.operands[1] + "' too");
    const std::string& file = args.operands[0];
    if (!commands) {
        CHECK_REPORT report = check_job_file(file);
        fputs((json ? report_json(report) : report_text(report)).c_str(), stdout);
        return TOOL.finish(check_exit_status(report, strict));
    }
    HOST_SPEC host;
    std::string error;
    if (!parse_host_spec(host_text, host, error))
        return TOOL.usage_error("--host: " + error);
    std::vector<std::vector<std::string>> list;
    std::string log, ending;
    int retval = job_commands(file, host, list, log, &ending);
    // The JSON object carries the result, ending and log in every case; the text form prints the
    // last two only when the result is not 0.
    if (json) {
        std::string out = "{\"result\":" + std::to_string(retval) +
                          ",\"ending\":" + json_string(ending) + ",\"commands\":[";
        for (size_t i = 0; i < list.size(); i++) {
            // The comma goes before every element but the first, so the commands {a, b} and {c}
            // become [["a","b"],["c"]].
            out += i ? ",[" : "[";
            for (size_t j = 0; j < list[i].size(); j++)
                out += (j ? "," : "") + json_string(list[i][j]);
            out += "]";
        }
        out += "],\"log\":" + json_string(log) + "}\n";
        fputs(out.c_str(), stdout);
    } else {
        for (const std::vector<std::string>& command : list)
            printf("%s\n", shell_line(command).c_str());
        if (retval != 0) {
            // The size test must come first, as it makes index 2 valid. When the list is empty or
            // its last command has "--version" as third word, no "stops here" line is printed, but
            // the ending and log still are.
            bool started_bring_up =
                !list.empty() && list.back().size() > 2 && list.back()[2] != "--version";
            // Results below -65535 are shown as their 32-bit pattern: -2147467259 prints as
            // 0x80004005. Smaller negative numbers, -65535 included, print in decimal with their
            // error text.
            if (started_bring_up && retval < -0xFFFF) {
                printf("# the bring-up stops here with 0x%08x\n", static_cast<unsigned>(retval));
            } else if (started_bring_up) {
                printf("# the bring-up stops here with %d (%s)\n", retval,
                       kesta_error_text(retval));
            }
            if (!ending.empty())
                printf("# %s\n", ending.c_str());
            printf("# corvane's log:\n");
            fputs(log.c_str(), stdout);
        }
    }
    // Any failure becomes 1, since an exit status keeps only the low 8 bits and a result such as
    // -256 would otherwise read as 0.
    return TOOL.finish(retval == 0 ? 0 : 1);
}

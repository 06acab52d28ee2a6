// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "tools/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "corvane_version.h"

// Gives the tools one way to split a command line and to report usage errors, help, the version
// and failed output. cli_split prints its errors through the tool's own methods but returns only
// false, so the caller must return EXIT_USAGE itself. Help and version end in finish, so a failed
// write changes their exit status.
int CLI_TOOL::usage_error(const std::string& text) const {
    fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", name, text.c_str(), name);
    return EXIT_USAGE;
}

int CLI_TOOL::unrecognized(const std::string& option) const {
    return usage_error("unrecognized option '" + option + "'");
}

int CLI_TOOL::help(const char* text) const {
    fputs(text, stdout);
    return finish(0);
}

int CLI_TOOL::version() const {
    printf("%s %s\n", name, CORVANE_VERSION);
    return finish(0);
}

int CLI_TOOL::finish(int status) const {
    // Cleared so that a nonzero value afterwards comes from this flush. When only an earlier write
    // failed, ferror still finds it, but no reason is printed.
    errno = 0;
    bool failed = fflush(stdout) != 0;
    int error = errno;
    failed = failed || ferror(stdout);
    if (!failed)
        return status;
    if (error != 0)
        fprintf(stderr, "%s: write error: %s\n", name, strerror(error));
    else
        fprintf(stderr, "%s: write error\n", name);
    return status != 0 ? status : 1;
}

bool cli_split(const CLI_TOOL& tool, int argc, const char* const* argv,
               const std::set<std::string>& flags, const std::set<std::string>& valued,
               CLI_ARGS& args) {
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (options_end || arg.size() < 2 || arg[0] != '-') {
            args.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        std::string name = arg, value;
        size_t eq = arg.find('=');
        // Only long options split, at the first "=": "--host=a=b" gives the value "a=b", while
        // "-x=1" is looked up whole.
        bool has_value = arg.compare(0, 2, "--") == 0 && eq != std::string::npos;
        if (has_value) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        bool is_flag =
            flags.count(name) > 0 || name == "--help" || name == "-h" || name == "--version";
        if (is_flag) {
            if (has_value) {
                tool.usage_error("option '" + name + "' doesn't allow an argument");
                return false;
            }
        } else if (valued.count(name) > 0) {
            if (!has_value) {
                if (i + 1 >= argc) {
                    tool.usage_error("option '" + name + "' requires an argument");
                    return false;
                }
                // The next word is taken whatever it looks like: "--host --json" gives --host the
                // value "--json".
                value = argv[++i];
            }
        } else {
            tool.unrecognized(arg);
            return false;
        }
        args.options.emplace_back(name, value);
    }
    return true;
}

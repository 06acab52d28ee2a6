// corvane-check: checks a job description before it is shipped, or shows the VBoxManage
// commands corvane would send for it.
//
//   corvane-check [--json] [--strict] JOBFILE
//   corvane-check --commands [--json] JOBFILE [--host HOSTSPEC]
#include <cstdio>
#include <cstring>
#include <string>

#include "support/errors.h"
#include "tools/job_check.h"

namespace {

int usage() {
    fprintf(stderr,
            "usage: corvane-check [--json] [--strict] JOBFILE\n"
            "       corvane-check --commands [--json] JOBFILE [--host key=value,...]\n"
            "host keys: version, features (a+b+c), extpack (yes/no), slot (absolute path),\n"
            "           slotnum, client (M.m.r), cpus, extensions_disabled (yes/no), result\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false, strict = false, commands = false;
    std::string file, host_text;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--json") {
            json = true;
        } else if (arg == "--strict") {
            strict = true;
        } else if (arg == "--commands") {
            commands = true;
        } else if (arg == "--host" && i + 1 < argc) {
            host_text = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else if (!arg.empty() && arg[0] != '-' && file.empty()) {
            file = arg;
        } else {
            return usage();
        }
    }
    if (file.empty() || (!host_text.empty() && !commands))
        return usage();
    if (!commands) {
        CHECK_REPORT report = check_job_file(file);
        fputs((json ? report_json(report) : report_text(report)).c_str(), stdout);
        return check_exit_status(report, strict);
    }
    HOST_SPEC host;
    std::string error;
    if (!parse_host_spec(host_text, host, error)) {
        fprintf(stderr, "corvane-check: --host: %s\n", error.c_str());
        return 64;
    }
    std::vector<std::vector<std::string>> list;
    std::string log;
    int retval = job_commands(file, host, list, log);
    if (json) {
        std::string out = "{\"result\":" + std::to_string(retval) + ",\"commands\":[";
        for (size_t i = 0; i < list.size(); i++) {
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
            printf("# the bring-up stops here with %d (%s); corvane's log:\n", retval,
                   kesta_error_text(retval));
            fputs(log.c_str(), stdout);
        }
    }
    return retval == 0 ? 0 : 1;
}

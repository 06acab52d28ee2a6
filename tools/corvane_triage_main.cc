// corvane-triage: sorts many corvane logs (stderr.txt) by how each job ended.
//
//   corvane-triage [--csv | --json] PATH...
// PATH: a stderr.txt (or any log file), a folder searched recursively for stderr.txt files, or
// an uncompressed tar archive of them.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/triage.h"

int main(int argc, char** argv) {
    std::string format = "text";
    std::vector<std::string> paths;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--csv") {
            format = "csv";
        } else if (arg == "--json") {
            format = "json";
        } else if (arg == "--help" || arg == "-h") {
            printf("usage: corvane-triage [--csv | --json] PATH...\n");
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            fprintf(stderr, "usage: corvane-triage [--csv | --json] PATH...\n");
            return 64;
        } else {
            paths.push_back(arg);
        }
    }
    if (paths.empty()) {
        fprintf(stderr, "usage: corvane-triage [--csv | --json] PATH...\n");
        return 64;
    }
    std::vector<TRIAGE_ENTRY> entries;
    int status = 0;
    for (const std::string& path : paths) {
        std::string error;
        if (!triage_path(path, entries, error)) {
            fprintf(stderr, "corvane-triage: %s\n", error.c_str());
            status = 1;
        }
    }
    fputs(triage_table(entries, format).c_str(), stdout);
    return status;
}

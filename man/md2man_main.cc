// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// md2man: writes the man page made from a Markdown reference page.
//   md2man INPUT.md OUTPUT.1 DATE SOURCE MANUAL [FROM=TO...]
// Each FROM=TO replaces the text FROM by TO before the page is made (md2man.h).
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "man/md2man.h"

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: md2man INPUT.md OUTPUT.1 DATE SOURCE MANUAL [FROM=TO...]\n");
        return 2;
    }
    MAN_PAGE_INFO info{argv[3], argv[4], argv[5], {}};
    for (int i = 6; i < argc; i++) {
        std::string pair = argv[i];
        size_t eq = pair.find('=');
        if (eq == std::string::npos || eq == 0) {
            fprintf(stderr, "md2man: not FROM=TO: %s\n", argv[i]);
            return 2;
        }
        info.map.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    }
    std::ifstream in(argv[1]);
    if (!in) {
        fprintf(stderr, "md2man: cannot read %s\n", argv[1]);
        return 1;
    }
    std::stringstream markdown;
    markdown << in.rdbuf();
    std::string error;
    std::string page = markdown_to_man(markdown.str(), info, error);
    if (!error.empty()) {
        fprintf(stderr, "md2man: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << page;
    out.close();
    if (!out) {
        fprintf(stderr, "md2man: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}

// md2man: writes the man page made from a Markdown reference page.
//   md2man INPUT.md OUTPUT.1 DATE SOURCE MANUAL
#include <cstdio>
#include <fstream>
#include <sstream>

#include "man/md2man.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: md2man INPUT.md OUTPUT.1 DATE SOURCE MANUAL\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        fprintf(stderr, "md2man: cannot read %s\n", argv[1]);
        return 1;
    }
    std::stringstream markdown;
    markdown << in.rdbuf();
    std::string error;
    std::string page = markdown_to_man(markdown.str(), {argv[3], argv[4], argv[5]}, error);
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

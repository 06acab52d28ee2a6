// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Shared by the guest tool's tests.
#pragma once

#include <dirent.h>

#include <set>
#include <string>

// The names in `folder` ("." and ".." left out); none when it cannot be read.
inline std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> out;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                out.insert(n);
        }
        closedir(d);
    }
    return out;
}

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Fuzzes the parser of /proc/<pid>/stat texts (command names may hold anything).
#include <cstdint>
#include <string>

#include "support/proc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    PROCINFO p;
    (void)parse_proc_stat(text.c_str(), p);
    return 0;
}

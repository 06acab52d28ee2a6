// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Fuzzes the resolution of a logical file name through a soft-link file: the input (after its
// first byte) is the content of the file, resolved into a heap buffer of exactly the size that
// the first byte chooses, so that any write past it is caught. The result must be terminated
// within the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_util.h"
#include "runtime/app_init_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    fuzz::PrivateDir in_dir;
    // Sizes 1 to 64, and the wrapper's own 1024 and 4096.
    int len = data[0] < 250 ? 1 + data[0] % 64 : (data[0] < 253 ? 1024 : 4096);
    fuzz::write_file("linked", data + 1, size - 1);
    char* physical = static_cast<char*>(malloc(len));
    if (kesta_resolve_filename("linked", physical, len) != 0)
        abort();
    if (strnlen(physical, len) == static_cast<size_t>(len))
        abort();
    free(physical);
    return 0;
}

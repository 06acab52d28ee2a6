// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Helpers shared by the fuzz targets: a private working directory (many readers take their files
// from the slot directory, which is the working directory), whole-file writes, and the switch for
// the value checks that hold once the readers refuse non-finite and out-of-range numbers.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

// While it lives, a private temporary directory (made once per process) is the working
// directory; the one before is restored afterwards, so that libFuzzer's relative corpus paths
// keep working between runs.
class PrivateDir {
  public:
    PrivateDir() {
        static std::string dir = [] {
            char name[] = "/tmp/corvane-fuzz-XXXXXX";
            if (!mkdtemp(name))
                abort();
            return std::string(name);
        }();
        saved_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (saved_ < 0 || chdir(dir.c_str()) != 0)
            abort();
    }
    ~PrivateDir() {
        if (fchdir(saved_) != 0)
            abort();
        close(saved_);
    }
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;

  private:
    int saved_ = -1;
};

inline void write_file(const char* name, const void* data, size_t size) {
    FILE* f = fopen(name, "wb");
    if (!f)
        abort();
    if (size && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);
}

// CORVANE_FUZZ_STRICT=1 in the environment turns on the checks that every number a reader stores
// is finite and within its range (for the readers that refuse such values); without it these
// checks only count.
inline bool strict() {
    static const bool on = [] {
        const char* v = getenv("CORVANE_FUZZ_STRICT");
        return v && *v && *v != '0';
    }();
    return on;
}

// A value that must hold once the readers refuse bad numbers: aborts in strict mode.
inline void expect_value(bool ok) {
    if (!ok && strict())
        abort();
}

inline bool finite_in(double v, double lo, double hi) {
    return std::isfinite(v) && v >= lo && v <= hi;
}

}  // namespace fuzz

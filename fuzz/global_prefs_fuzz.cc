// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Fuzzes the computing-preferences parse as the init-data reader drives it: the input is the
// content of a global_preferences element read through a FILE, once with the empty host venue
// and once with a named one, and the parsed record is checked against its clamps.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "records/global_prefs.h"
#include "support/errors.h"
#include "support/xml.h"

namespace {

void check(const GLOBAL_PREFS& p) {
    // Values the wrapper turns into integers must be finite and within their clamps.
    if (!(p.cpu_usage_limit > 0 && p.cpu_usage_limit <= 100))
        abort();
    if (!is_finite_number(p.max_bytes_sec_down) || p.max_bytes_sec_down < 0)
        abort();
    if (!is_finite_number(p.max_bytes_sec_up) || p.max_bytes_sec_up < 0)
        abort();
    if (!is_finite_number(p.daily_xfer_limit_mb) || p.daily_xfer_limit_mb < 0)
        abort();
    if (p.max_ncpus_pct < 0 || p.max_ncpus_pct > 100)
        abort();
    if (p.max_cpus < 0 || p.daily_xfer_period_days < 0)
        abort();
    if (strnlen(p.source_project, sizeof(p.source_project)) == sizeof(p.source_project))
        abort();
    if (strnlen(p.source_scheduler, sizeof(p.source_scheduler)) == sizeof(p.source_scheduler)) {
        abort();
    }
}

void parse_once(const uint8_t* data, size_t size, const char* venue) {
    std::string copy(reinterpret_cast<const char*>(data), size);
    FILE* f = fmemopen(&copy[0], copy.size(), "r");
    if (!f)
        return;
    MIO_STREAM stream;
    stream.attach_file(f);
    XML_READER xp(&stream);
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    bool found_venue = false;
    int result = prefs.parse(xp, venue, found_venue, mask);
    if (result != 0 && result != ERR_XML_PARSE)
        abort();
    check(prefs);
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    parse_once(data, size, "");
    parse_once(data, size, "home");
    return 0;
}

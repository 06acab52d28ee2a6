// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Init data documents of any shape: the reader must end with 0 or an error, never crash, hang or
// leave a text field unterminated; copies of what it read must own their preferences text.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz/fuzz_util.h"
#include "runtime/app_init_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f)
        return 0;
    APP_INIT_DATA aid;
    int retval = parse_init_data_file(f, aid);
    fclose(f);
    if (retval > 0)
        __builtin_trap();
    const char* texts[] = {aid.app_name,  aid.user_name,   aid.team_name,   aid.project_dir,
                           aid.kesta_dir, aid.wu_name,     aid.result_name, aid.authenticator,
                           aid.symstore,  aid.acct_mgr_url};
    for (const char* t : texts) {
        if (strnlen(t, 256) == 256)
            __builtin_trap();
    }
    if (strnlen(aid.gpu_type, 64) == 64)
        __builtin_trap();
    // Numbers that the wrapper turns into integers or durations (strict mode, fuzz_util.h).
    for (double v : {aid.ncpus, aid.checkpoint_period, aid.starting_elapsed_time, aid.wu_cpu_time,
                     aid.fraction_done_start, aid.fraction_done_end, aid.user_total_credit,
                     aid.host_total_credit, aid.rsc_fpops_est, aid.computation_deadline}) {
        fuzz::expect_value(fuzz::finite_in(v, -1e300, 1e300));
    }
    APP_INIT_DATA copy(aid);
    copy = aid;
    if ((copy.project_preferences == nullptr) != (aid.project_preferences == nullptr)) {
        __builtin_trap();
    }
    return 0;
}

// Init data documents of any shape: the reader must end with 0 or an error, never crash, hang or
// leave a text field unterminated; copies of what it read must own their preferences text.
#include <cstdint>
#include <cstdio>
#include <cstring>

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
    APP_INIT_DATA copy(aid);
    copy = aid;
    if ((copy.project_preferences == nullptr) != (aid.project_preferences == nullptr)) {
        __builtin_trap();
    }
    return 0;
}

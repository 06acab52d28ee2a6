// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "tools/result_codes.h"

#include <climits>
#include <cstdio>

#include "support/errors.h"
#include "vbox/vbox_machine.h"

namespace {

// Turns a numeric result code into the text an admin reads. result_code_text first asks
// own_code_name, which searches a constant table pairing each listed code with its own spelling; a
// code without a row is written in hexadecimal or decimal by its range. Nothing here changes after
// start-up, so the functions can be called in any order.
struct CODE_NAME {
    int code;
    // Points to a string literal, so the name lives as long as the program and nobody frees it.
    const char* name;
};

// The # operator takes the argument as it is spelt, so a name in the table cannot drift from its
// constant: OWN(ERR_FOPEN) gives the value of ERR_FOPEN and "ERR_FOPEN".
#define OWN(code) \
    { code, #code }

// corvane's own result codes: those of support/errors.h and the VirtualBox control's
// (vbox/vbox_machine.h). The tools' test reads both headers and checks that each negative
// constant there has its row, so that a code added there is named here too.
const CODE_NAME own_codes[] = {
    OWN(ERR_SELECT),
    OWN(ERR_MALLOC),
    OWN(ERR_READ),
    OWN(ERR_WRITE),
    OWN(ERR_FREAD),
    OWN(ERR_FWRITE),
    OWN(ERR_IO),
    OWN(ERR_CONNECT),
    OWN(ERR_FOPEN),
    OWN(ERR_RENAME),
    OWN(ERR_UNLINK),
    OWN(ERR_OPENDIR),
    OWN(ERR_XML_PARSE),
    OWN(ERR_RESOLVE_HOSTNAME),
    OWN(ERR_DOWNLOAD_TIMEOUT),
    OWN(ERR_UPLOAD_TIMEOUT),
    OWN(ERR_NULL),
    OWN(ERR_NEG),
    OWN(ERR_BUFFER_OVERFLOW),
    OWN(ERR_MD5_FAILED),
    OWN(ERR_RSA_FAILED),
    OWN(ERR_OPEN),
    OWN(ERR_DUP),
    OWN(ERR_NO_SIGNATURE),
    OWN(ERR_THREAD),
    OWN(ERR_SIGNAL_CAUGHT),
    OWN(ERR_BAD_FORMAT),
    OWN(ERR_UPLOAD_TRANSIENT),
    OWN(ERR_UPLOAD_PERMANENT),
    OWN(ERR_PREFS_NO_WORK),
    OWN(ERR_ALREADY_ATTACHED),
    OWN(ERR_FILE_TOO_BIG),
    OWN(ERR_GETRUSAGE),
    OWN(ERR_BENCHMARK_FAILED),
    OWN(ERR_BAD_HEX_FORMAT),
    OWN(ERR_DB_NO_ROWS),
    OWN(ERR_DB_NOT_UNIQUE),
    OWN(ERR_DB_CANT_CONNECT),
    OWN(ERR_FGETS),
    OWN(ERR_SCANF),
    OWN(ERR_READDIR),
    OWN(ERR_SHMGET),
    OWN(ERR_SHMCTL),
    OWN(ERR_SHMAT),
    OWN(ERR_FORK),
    OWN(ERR_EXEC),
    OWN(ERR_PROCESS_NOT_EXITED),
    OWN(ERR_NOT_IMPLEMENTED),
    OWN(ERR_GETHOSTNAME),
    OWN(ERR_NETOPEN),
    OWN(ERR_SOCKET),
    OWN(ERR_FCNTL),
    OWN(ERR_AUTHENTICATION),
    OWN(ERR_SCHED_SHMEM_BAD),
    OWN(ERR_ASYNC_SELECT),
    OWN(ERR_BAD_RESULT_STATE),
    OWN(ERR_DB_CANT_INIT),
    OWN(ERR_REDUNDANT_STATE),
    OWN(ERR_NOT_FOUND),
    OWN(ERR_NO_EXIT_STATUS),
    OWN(ERR_FILE_MISSING),
    OWN(ERR_SEMGET),
    OWN(ERR_SEMCTL),
    OWN(ERR_SEMOP),
    OWN(ERR_FTOK),
    OWN(ERR_SOCKS_UNKNOWN_FAILURE),
    OWN(ERR_SOCKS_REQUEST_FAILED),
    OWN(ERR_SOCKS_BAD_USER_PASS),
    OWN(ERR_SOCKS_UNKNOWN_SERVER_VERSION),
    OWN(ERR_SOCKS_UNSUPPORTED),
    OWN(ERR_SOCKS_CANT_REACH_HOST),
    OWN(ERR_SOCKS_CONN_REFUSED),
    OWN(ERR_TIMER_INIT),
    OWN(ERR_INVALID_PARAM),
    OWN(ERR_SIGNAL_OP),
    OWN(ERR_BIND),
    OWN(ERR_LISTEN),
    OWN(ERR_TIMEOUT),
    OWN(ERR_PROJECT_DOWN),
    OWN(ERR_HTTP_TRANSIENT),
    OWN(ERR_RESULT_START),
    OWN(ERR_RESULT_DOWNLOAD),
    OWN(ERR_RESULT_UPLOAD),
    OWN(ERR_INVALID_URL),
    OWN(ERR_BAD_MAJOR_VERSION),
    OWN(ERR_NO_OPTION),
    OWN(ERR_MKDIR),
    OWN(ERR_INVALID_EVENT),
    OWN(ERR_ALREADY_RUNNING),
    OWN(ERR_NO_APP_VERSION),
    OWN(ERR_USER_ALREADY_DID_WU),
    OWN(ERR_ABORTED_VIA_GUI),
    OWN(ERR_INSUFFICIENT_RESOURCE),
    OWN(ERR_RETRY),
    OWN(ERR_WRONG_SIZE),
    OWN(ERR_USER_PERMISSION),
    OWN(ERR_SHMEM_NAME),
    OWN(ERR_NO_NETWORK_CONNECTION),
    OWN(ERR_IN_PROGRESS),
    OWN(ERR_BAD_EMAIL_ADDR),
    OWN(ERR_BAD_PASSWORD),
    OWN(ERR_ACCOUNT_CREATION_DISABLED),
    OWN(ERR_MASTER_START),
    OWN(ERR_MASTER_DOWNLOAD),
    OWN(ERR_MASTER_PARSE),
    OWN(ERR_ACCOUNT_KEY),
    OWN(ERR_ACCOUNT_FILE_WRITE),
    OWN(ERR_FFLUSH),
    OWN(ERR_FSYNC),
    OWN(ERR_TRUNCATE),
    OWN(ERR_GETGRNAM),
    OWN(ERR_CHOWN),
    OWN(ERR_HTTP_PERMANENT),
    OWN(ERR_BAD_FILENAME),
    OWN(ERR_TOO_MANY_EXITS),
    OWN(ERR_RMDIR),
    OWN(ERR_SYMLINK),
    OWN(ERR_DB_CONN_LOST),
    OWN(ERR_ENCRYPTION),
    OWN(ERR_ABORTED_ON_EXIT),
    OWN(ERR_PROC_PARSE),
    OWN(VBOX_BRING_UP_QUERY_TIMEOUT),
    OWN(VBOX_BRING_UP_REGISTERED_ONLY),
    OWN(VBM_E_TOOL_SIGNALLED),
    OWN(VBM_E_TOOL_TIMED_OUT),
    OWN(VBM_E_GIVEN_UP),
};

#undef OWN

}  // namespace

// Takes a long long because codes may come from numbers in a log. A value too wide for an int is
// compared as it stands, not cut down to one that happens to match a row.
const char* own_code_name(long long code) {
    // The first matching row wins, so if two constants shared a value, the earlier one would give
    // the name.
    for (const CODE_NAME& row : own_codes) {
        if (row.code == code)
            return row.name;
    }
    // Null means that the code has no row; callers must test for it before using the name as a
    // string.
    return nullptr;
}

std::string result_code_text(long long code) {
    // The name is tried before the ranges, so a listed code is printed by name whatever its size.
    if (const char* name = own_code_name(code))
        return name;
    // VirtualBox's (COM) result codes have the top bit set, so that the log shows them as
    // negative numbers: they are read as VirtualBox writes them, in hexadecimal.
    if (code >= INT32_MIN && code <= -0x10000) {
        // "0x", eight digits and the final null take 11 bytes, so the text is never cut.
        char text[16];
        // The cast wraps modulo 2 to the 32nd, which brings back the unsigned form: -2135228409
        // becomes 2159738887, printed as 0x80BB0007. At the ends of the range, INT32_MIN gives
        // 0x80000000 and -65536 gives 0xFFFF0000.
        snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(code));
        return text;
    }
    // Takes what is left: negative numbers from -65535 up, zero, positive numbers, and those below
    // INT32_MIN. A VirtualBox code passed in its positive form, such as 2159738887, therefore
    // comes out in decimal.
    return std::to_string(code);
}

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "support/errors.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Turns error codes into messages, copies and appends strings within a given buffer size, and
// opens and closes TCP sockets. Message lookup walks a constant table of code and text pairs and
// formats a generic text when no row matches. The string functions return the length the full
// result would have had, so a caller detects a cut by comparing that with the size. Apart from the
// static buffer for generic messages, the functions keep no state between calls.
struct ErrorText {
    int code;
    const char* text;
};

// Searched from the top by code, so the order of rows carries no meaning and the first match would
// win if a code appeared twice. A code added to the header without a row here still works, but
// shows as the generic text with its number. The test compares these texts literally, so a changed
// message needs the same change there.
constexpr ErrorText kErrorTexts[] = {
    {KESTA_SUCCESS, "Success"},
    {ERR_SELECT, "select() failed"},
    {ERR_MALLOC, "malloc() failed"},
    {ERR_READ, "read() failed"},
    {ERR_WRITE, "write() failed"},
    {ERR_FREAD, "fread() failed"},
    {ERR_FWRITE, "fwrite() failed"},
    {ERR_IO, "system I/O error"},
    {ERR_CONNECT, "connect() failed"},
    {ERR_FOPEN, "fopen() failed"},
    {ERR_RENAME, "rename() failed"},
    {ERR_UNLINK, "unlink() failed"},
    {ERR_OPENDIR, "opendir() failed"},
    {ERR_XML_PARSE, "unexpected XML tag or syntax"},
    {ERR_RESOLVE_HOSTNAME, "can't resolve hostname"},
    {ERR_DOWNLOAD_TIMEOUT, "file download timed out"},
    {ERR_UPLOAD_TIMEOUT, "file upload timed out"},
    {ERR_NULL, "unexpected null pointer"},
    {ERR_NEG, "unexpected negative value"},
    {ERR_BUFFER_OVERFLOW, "buffer overflow"},
    {ERR_MD5_FAILED, "md5 checksum failed for file"},
    {ERR_RSA_FAILED, "RSA key check failed for file"},
    {ERR_OPEN, "open() failed"},
    {ERR_DUP, "dup() failed"},
    {ERR_NO_SIGNATURE, "no signature"},
    {ERR_THREAD, "thread failure"},
    {ERR_SIGNAL_CAUGHT, "caught signal"},
    {ERR_BAD_FORMAT, "bad file format"},
    {ERR_UPLOAD_TRANSIENT, "transient upload error"},
    {ERR_UPLOAD_PERMANENT, "permanent upload error"},
    {ERR_PREFS_NO_WORK, "user preferences say can't start work"},
    {ERR_ALREADY_ATTACHED, "already attached to project"},
    {ERR_FILE_TOO_BIG, "file size too big"},
    {ERR_GETRUSAGE, "getrusage() failed"},
    {ERR_BENCHMARK_FAILED, "benchmark failed"},
    {ERR_BAD_HEX_FORMAT, "hex format key data bad"},
    {ERR_DB_NO_ROWS, "no database rows found in lookup/enumerate"},
    {ERR_DB_NOT_UNIQUE, "database lookup not unique"},
    {ERR_DB_CANT_CONNECT, "can't connect to database"},
    {ERR_FGETS, "gets()/fgets() failedj"},
    {ERR_SCANF, "scanf()/fscanf() failed"},
    {ERR_READDIR, "readdir() failed"},
    {ERR_SHMGET, "shmget() failed"},
    {ERR_SHMCTL, "shmctl() failed"},
    {ERR_SHMAT, "shmat() failed"},
    {ERR_FORK, "fork() failed"},
    {ERR_EXEC, "exec() failed"},
    {ERR_PROCESS_NOT_EXITED, "process didn't exit"},
    {ERR_NOT_IMPLEMENTED, "system call not implemented"},
    {ERR_GETHOSTNAME, "gethostname() failed"},
    {ERR_NETOPEN, "netopen() failed"},
    {ERR_SOCKET, "socket() failed"},
    {ERR_FCNTL, "fcntl() failed"},
    {ERR_AUTHENTICATION, "authentication error"},
    {ERR_SCHED_SHMEM_BAD, "scheduler shared memory contents bad"},
    {ERR_ASYNC_SELECT, "async select() failed"},
    {ERR_BAD_RESULT_STATE, "bad result state"},
    {ERR_DB_CANT_INIT, "can't init database"},
    {ERR_REDUNDANT_STATE, "state files have redundant entries"},
    {ERR_NOT_FOUND, "not found"},
    {ERR_NO_EXIT_STATUS, "no exit status in scheduler request"},
    {ERR_FILE_MISSING, "file missing"},
    {ERR_SEMGET, "semget() failed"},
    {ERR_SEMCTL, "semctl() failed"},
    {ERR_SEMOP, "semop() failed"},
    {ERR_FTOK, "ftok() failed"},
    {ERR_SOCKS_UNKNOWN_FAILURE, "SOCKS: unknown error"},
    {ERR_SOCKS_REQUEST_FAILED, "SOCKS: request failed"},
    {ERR_SOCKS_BAD_USER_PASS, "SOCKS: bad user password"},
    {ERR_SOCKS_UNKNOWN_SERVER_VERSION, "SOCKS: unknown server version"},
    {ERR_SOCKS_UNSUPPORTED, "SOCKS: unsupported"},
    {ERR_SOCKS_CANT_REACH_HOST, "SOCKS: can't reach host"},
    {ERR_SOCKS_CONN_REFUSED, "SOCKS: connection refused"},
    {ERR_TIMER_INIT, "timer init"},
    {ERR_INVALID_PARAM, "invalid parameter"},
    {ERR_SIGNAL_OP, "signal op"},
    {ERR_BIND, "bind() failed"},
    {ERR_LISTEN, "listen() failed"},
    {ERR_TIMEOUT, "timeout"},
    {ERR_PROJECT_DOWN, "project down"},
    {ERR_HTTP_TRANSIENT, "transient HTTP error"},
    {ERR_RESULT_START, "result start failed"},
    {ERR_RESULT_DOWNLOAD, "result download failed"},
    {ERR_RESULT_UPLOAD, "result upload failed"},
    {ERR_INVALID_URL, "invalid URL"},
    {ERR_BAD_MAJOR_VERSION, "bad major version"},
    {ERR_NO_OPTION, "no option"},
    {ERR_MKDIR, "mkdir() failed"},
    {ERR_INVALID_EVENT, "invalid event"},
    {ERR_ALREADY_RUNNING, "already running"},
    {ERR_NO_APP_VERSION, "no app version"},
    {ERR_USER_ALREADY_DID_WU, "user already did result for this workunit"},
    {ERR_ABORTED_VIA_GUI, "result aborted via GUI"},
    {ERR_INSUFFICIENT_RESOURCE, "insufficient resources"},
    {ERR_RETRY, "retry"},
    {ERR_WRONG_SIZE, "wrong size"},
    {ERR_USER_PERMISSION, "user permission"},
    {ERR_SHMEM_NAME, "can't get shared mem segment name"},
    {ERR_NO_NETWORK_CONNECTION, "no available network connection"},
    {ERR_IN_PROGRESS, "operation in progress"},
    {ERR_BAD_EMAIL_ADDR, "bad email address"},
    {ERR_BAD_PASSWORD, "bad password"},
    {ERR_ACCOUNT_CREATION_DISABLED, "account creation disabled"},
    {ERR_MASTER_START, "Couldn't start master page download"},
    {ERR_MASTER_DOWNLOAD, "Couldn't download master page"},
    {ERR_MASTER_PARSE, "Couldn't parse master page"},
    {ERR_ACCOUNT_KEY, "Invalid account key"},
    {ERR_ACCOUNT_FILE_WRITE, "Couldn't write account file"},
    {ERR_FFLUSH, "fflush() failed"},
    {ERR_FSYNC, "fsync() failed"},
    {ERR_TRUNCATE, "truncate() failed"},
    {ERR_GETGRNAM, "getgrnam() failed"},
    {ERR_CHOWN, "chown() failed"},
    {ERR_HTTP_PERMANENT, "permanent HTTP error"},
    {ERR_BAD_FILENAME, "file name is empty or has '..'"},
    {ERR_TOO_MANY_EXITS, "application exited too many times"},
    {ERR_RMDIR, "rmdir() failed"},
    {ERR_SYMLINK, "symlink() failed"},
    {ERR_DB_CONN_LOST, "DB connection lost during enumeration"},
    {ERR_ENCRYPTION, "encryption error"},
    {ERR_ABORTED_ON_EXIT, "job was aborted on client exit"},
    {ERR_PROC_PARSE, "a /proc entry was not parsed correctly"},
    {HTTP_STATUS_NOT_FOUND, "HTTP file not found"},
    {HTTP_STATUS_PROXY_AUTH_REQ, "HTTP proxy authentication failure"},
    {HTTP_STATUS_RANGE_REQUEST_ERROR, "HTTP range request error"},
    {HTTP_STATUS_INTERNAL_SERVER_ERROR, "HTTP internal server error"},
    {HTTP_STATUS_NOT_IMPLEMENTED, "HTTP not implemented"},
    {HTTP_STATUS_BAD_GATEWAY, "HTTP bad gateway"},
    {HTTP_STATUS_SERVICE_UNAVAILABLE, "HTTP service unavailable"},
    {HTTP_STATUS_GATEWAY_TIMEOUT, "HTTP gateway timeout"},
};

}  // namespace

// Rows return pointers to string literals, which stay valid for the life of the program. The
// generic text lives in a buffer that is reused, so copy it before asking about another code.
const char* kesta_error_text(int code) {
    for (const ErrorText& e : kErrorTexts) {
        if (e.code == code)
            return e.text;
    }
    static char buf[128];
    // The longest result, "Error -2147483648", takes 17 characters and a terminator, well within
    // the buffer.
    snprintf(buf, sizeof(buf), "Error %d", code);
    return buf;
}

// The whole source is measured first, so src must be terminated even when little or none of it is
// copied. With size 8 and "0123456789", n is 10 and k is 7: dst becomes "0123456" and the result
// is 10, which is not less than 8 and so tells of the cut.
unsigned copy_bounded(char* dst, const char* src, unsigned size) {
    size_t n = strlen(src);
    // A size of 0 leaves dst untouched. Without this check size - 1 would wrap to the largest
    // unsigned value, and the copy would no longer be bounded.
    if (size != 0) {
        size_t k = n < size - 1 ? n : size - 1;
        // memmove rather than memcpy allows src and dst to overlap. The terminator goes in
        // afterwards, at index k, which is at most size - 1.
        memmove(dst, src, k);
        dst[k] = 0;
    }
    return static_cast<unsigned>(n);
}

// Here size is the whole capacity of dst, not the space left in it. Appending "fghij" to "abcde"
// with size 8 gives d = 5 and room = 2, so dst becomes "abcdefg" and the result is 10.
unsigned append_bounded(char* dst, const char* src, unsigned size) {
    size_t n = strlen(src);
    // Nothing of dst may be read at size 0, so its length cannot be counted and the result is the
    // source length alone.
    if (size == 0)
        return static_cast<unsigned>(n);
    // The search for the terminator stops at size, so a dst that lacks one is not read past its
    // end.
    size_t d = strnlen(dst, size);
    // No terminator within size bytes means there is no end to append at. dst stays as it is, and
    // the result, size + n, is at least size and so still reports a cut.
    if (d >= size)
        return static_cast<unsigned>(d + n);
    // The subtraction cannot wrap, because d is below size here. A full buffer gives room 0:
    // nothing is copied and the terminator is written again in the same place.
    size_t room = size - d - 1;
    size_t k = n < room ? n : room;
    memmove(dst + d, src, k);
    dst[d + k] = 0;
    return static_cast<unsigned>(d + n);
}

// Zeros of either sign and subnormal numbers count as finite.
bool is_finite_number(double x) {
    return std::isfinite(x);
}

// On success the caller owns the descriptor and has to close it, for example with close_socket. On
// failure sock is overwritten too, with the -1 that socket() returned.
int make_tcp_socket(int& sock, int family) {
    sock = socket(family, SOCK_STREAM, 0);
    if (sock < 0) {
        // perror reads errno, so it has to come before any other call that could change it.
        perror("socket");
        return ERR_SOCKET;
    }
    (void)fcntl(sock, F_SETFD, FD_CLOEXEC);
    return 0;
}

// Failure shows as -1 with errno set, not as one of the ERR_ codes.
int close_socket(int sock) {
    return close(sock);
}

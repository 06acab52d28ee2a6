// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "support/errors.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>

namespace {

// Pins down the numbers and messages of the error codes, the cutting and return values of the
// bounded string functions, the finite-number check and the socket helpers. The message tests work
// from a table of literal values, then probe the codes around and between them for the generic
// text. The string tests reuse one buffer from step to step, so the order of their calls matters:
// an append starts from what the previous one left. The socket tests use real descriptors and
// compare the captured error output.
TEST(ErrorText, EveryCodeOfTheTable) {
    // Each row states the number twice, once through the constant and once as a literal, so
    // renumbering a constant in the header fails here even though the lookup would still find its
    // message.
    struct Row {
        int constant;
        int code;
        const char* text;
    } rows[] = {
        {KESTA_SUCCESS, 0, "Success"},
        {ERR_SELECT, -100, "select() failed"},
        {ERR_MALLOC, -101, "malloc() failed"},
        {ERR_READ, -102, "read() failed"},
        {ERR_WRITE, -103, "write() failed"},
        {ERR_FREAD, -104, "fread() failed"},
        {ERR_FWRITE, -105, "fwrite() failed"},
        {ERR_IO, -106, "system I/O error"},
        {ERR_CONNECT, -107, "connect() failed"},
        {ERR_FOPEN, -108, "fopen() failed"},
        {ERR_RENAME, -109, "rename() failed"},
        {ERR_UNLINK, -110, "unlink() failed"},
        {ERR_OPENDIR, -111, "opendir() failed"},
        {ERR_XML_PARSE, -112, "unexpected XML tag or syntax"},
        {ERR_RESOLVE_HOSTNAME, -113, "can't resolve hostname"},
        {ERR_DOWNLOAD_TIMEOUT, -114, "file download timed out"},
        {ERR_UPLOAD_TIMEOUT, -115, "file upload timed out"},
        {ERR_NULL, -116, "unexpected null pointer"},
        {ERR_NEG, -117, "unexpected negative value"},
        {ERR_BUFFER_OVERFLOW, -118, "buffer overflow"},
        {ERR_MD5_FAILED, -119, "md5 checksum failed for file"},
        {ERR_RSA_FAILED, -120, "RSA key check failed for file"},
        {ERR_OPEN, -121, "open() failed"},
        {ERR_DUP, -122, "dup() failed"},
        {ERR_NO_SIGNATURE, -123, "no signature"},
        {ERR_THREAD, -124, "thread failure"},
        {ERR_SIGNAL_CAUGHT, -125, "caught signal"},
        {ERR_BAD_FORMAT, -126, "bad file format"},
        {ERR_UPLOAD_TRANSIENT, -127, "transient upload error"},
        {ERR_UPLOAD_PERMANENT, -128, "permanent upload error"},
        {ERR_PREFS_NO_WORK, -129, "user preferences say can't start work"},
        {ERR_ALREADY_ATTACHED, -130, "already attached to project"},
        {ERR_FILE_TOO_BIG, -131, "file size too big"},
        {ERR_GETRUSAGE, -132, "getrusage() failed"},
        {ERR_BENCHMARK_FAILED, -133, "benchmark failed"},
        {ERR_BAD_HEX_FORMAT, -134, "hex format key data bad"},
        {ERR_DB_NO_ROWS, -136, "no database rows found in lookup/enumerate"},
        {ERR_DB_NOT_UNIQUE, -137, "database lookup not unique"},
        {ERR_DB_CANT_CONNECT, -138, "can't connect to database"},
        {ERR_FGETS, -139, "gets()/fgets() failedj"},
        {ERR_SCANF, -140, "scanf()/fscanf() failed"},
        {ERR_READDIR, -143, "readdir() failed"},
        {ERR_SHMGET, -144, "shmget() failed"},
        {ERR_SHMCTL, -145, "shmctl() failed"},
        {ERR_SHMAT, -146, "shmat() failed"},
        {ERR_FORK, -147, "fork() failed"},
        {ERR_EXEC, -148, "exec() failed"},
        {ERR_PROCESS_NOT_EXITED, -149, "process didn't exit"},
        {ERR_NOT_IMPLEMENTED, -150, "system call not implemented"},
        {ERR_GETHOSTNAME, -151, "gethostname() failed"},
        {ERR_NETOPEN, -152, "netopen() failed"},
        {ERR_SOCKET, -153, "socket() failed"},
        {ERR_FCNTL, -154, "fcntl() failed"},
        {ERR_AUTHENTICATION, -155, "authentication error"},
        {ERR_SCHED_SHMEM_BAD, -156, "scheduler shared memory contents bad"},
        {ERR_ASYNC_SELECT, -157, "async select() failed"},
        {ERR_BAD_RESULT_STATE, -158, "bad result state"},
        {ERR_DB_CANT_INIT, -159, "can't init database"},
        {ERR_REDUNDANT_STATE, -160, "state files have redundant entries"},
        {ERR_NOT_FOUND, -161, "not found"},
        {ERR_NO_EXIT_STATUS, -162, "no exit status in scheduler request"},
        {ERR_FILE_MISSING, -163, "file missing"},
        {ERR_SEMGET, -165, "semget() failed"},
        {ERR_SEMCTL, -166, "semctl() failed"},
        {ERR_SEMOP, -167, "semop() failed"},
        {ERR_FTOK, -168, "ftok() failed"},
        {ERR_SOCKS_UNKNOWN_FAILURE, -169, "SOCKS: unknown error"},
        {ERR_SOCKS_REQUEST_FAILED, -170, "SOCKS: request failed"},
        {ERR_SOCKS_BAD_USER_PASS, -171, "SOCKS: bad user password"},
        {ERR_SOCKS_UNKNOWN_SERVER_VERSION, -172, "SOCKS: unknown server version"},
        {ERR_SOCKS_UNSUPPORTED, -173, "SOCKS: unsupported"},
        {ERR_SOCKS_CANT_REACH_HOST, -174, "SOCKS: can't reach host"},
        {ERR_SOCKS_CONN_REFUSED, -175, "SOCKS: connection refused"},
        {ERR_TIMER_INIT, -176, "timer init"},
        {ERR_INVALID_PARAM, -178, "invalid parameter"},
        {ERR_SIGNAL_OP, -179, "signal op"},
        {ERR_BIND, -180, "bind() failed"},
        {ERR_LISTEN, -181, "listen() failed"},
        {ERR_TIMEOUT, -182, "timeout"},
        {ERR_PROJECT_DOWN, -183, "project down"},
        {ERR_HTTP_TRANSIENT, -184, "transient HTTP error"},
        {ERR_RESULT_START, -185, "result start failed"},
        {ERR_RESULT_DOWNLOAD, -186, "result download failed"},
        {ERR_RESULT_UPLOAD, -187, "result upload failed"},
        {ERR_INVALID_URL, -189, "invalid URL"},
        {ERR_BAD_MAJOR_VERSION, -190, "bad major version"},
        {ERR_NO_OPTION, -191, "no option"},
        {ERR_MKDIR, -192, "mkdir() failed"},
        {ERR_INVALID_EVENT, -193, "invalid event"},
        {ERR_ALREADY_RUNNING, -194, "already running"},
        {ERR_NO_APP_VERSION, -195, "no app version"},
        {ERR_USER_ALREADY_DID_WU, -196, "user already did result for this workunit"},
        {ERR_ABORTED_VIA_GUI, -197, "result aborted via GUI"},
        {ERR_INSUFFICIENT_RESOURCE, -198, "insufficient resources"},
        {ERR_RETRY, -199, "retry"},
        {ERR_WRONG_SIZE, -200, "wrong size"},
        {ERR_USER_PERMISSION, -201, "user permission"},
        {ERR_SHMEM_NAME, -202, "can't get shared mem segment name"},
        {ERR_NO_NETWORK_CONNECTION, -203, "no available network connection"},
        {ERR_IN_PROGRESS, -204, "operation in progress"},
        {ERR_BAD_EMAIL_ADDR, -205, "bad email address"},
        {ERR_BAD_PASSWORD, -206, "bad password"},
        {ERR_ACCOUNT_CREATION_DISABLED, -208, "account creation disabled"},
        {ERR_MASTER_START, -209, "Couldn't start master page download"},
        {ERR_MASTER_DOWNLOAD, -210, "Couldn't download master page"},
        {ERR_MASTER_PARSE, -211, "Couldn't parse master page"},
        {ERR_ACCOUNT_KEY, -212, "Invalid account key"},
        {ERR_ACCOUNT_FILE_WRITE, -213, "Couldn't write account file"},
        {ERR_FFLUSH, -216, "fflush() failed"},
        {ERR_FSYNC, -217, "fsync() failed"},
        {ERR_TRUNCATE, -218, "truncate() failed"},
        {ERR_GETGRNAM, -222, "getgrnam() failed"},
        {ERR_CHOWN, -223, "chown() failed"},
        {ERR_HTTP_PERMANENT, -224, "permanent HTTP error"},
        {ERR_BAD_FILENAME, -225, "file name is empty or has '..'"},
        {ERR_TOO_MANY_EXITS, -226, "application exited too many times"},
        {ERR_RMDIR, -227, "rmdir() failed"},
        {ERR_SYMLINK, -229, "symlink() failed"},
        {ERR_DB_CONN_LOST, -230, "DB connection lost during enumeration"},
        {ERR_ENCRYPTION, -231, "encryption error"},
        {ERR_ABORTED_ON_EXIT, -232, "job was aborted on client exit"},
        {ERR_PROC_PARSE, -235, "a /proc entry was not parsed correctly"},
        {HTTP_STATUS_NOT_FOUND, 404, "HTTP file not found"},
        {HTTP_STATUS_PROXY_AUTH_REQ, 407, "HTTP proxy authentication failure"},
        {HTTP_STATUS_RANGE_REQUEST_ERROR, 416, "HTTP range request error"},
        {HTTP_STATUS_INTERNAL_SERVER_ERROR, 500, "HTTP internal server error"},
        {HTTP_STATUS_NOT_IMPLEMENTED, 501, "HTTP not implemented"},
        {HTTP_STATUS_BAD_GATEWAY, 502, "HTTP bad gateway"},
        {HTTP_STATUS_SERVICE_UNAVAILABLE, 503, "HTTP service unavailable"},
        {HTTP_STATUS_GATEWAY_TIMEOUT, 504, "HTTP gateway timeout"},
    };
    // Collects the codes that have a message, so that the second loop can tell them from the gaps.
    std::set<int> known;
    for (const Row& r : rows) {
        EXPECT_EQ(r.constant, r.code) << r.text;
        // Looked up by the literal number rather than the constant, which ties the message to the
        // value itself.
        EXPECT_STREQ(kesta_error_text(r.code), r.text) << r.code;
        known.insert(r.code);
    }
    // Every other code in and around the range gets the generic text.
    for (int code = -240; code <= 510; code++) {
        // The range runs a little past both ends, -235 and 504, and also crosses the unused
        // numbers between the negative codes and the HTTP statuses.
        if (known.count(code))
            continue;
        // The text is copied into a std::string at once, since the next unknown code overwrites
        // the buffer behind the pointer.
        EXPECT_EQ(std::string(kesta_error_text(code)), "Error " + std::to_string(code));
    }
}

TEST(ErrorText, CodesWithoutMessage) {
    // These are the numbers skipped between -100 and -235. Giving one of them a constant and a
    // message means moving it from this list to the table above.
    for (int code : {-135, -141, -142, -164, -177, -188, -207, -214, -215, -219, -220, -221, -228,
                     -233, -234}) {
        EXPECT_EQ(std::string(kesta_error_text(code)), "Error " + std::to_string(code));
    }
    EXPECT_STREQ(kesta_error_text(1), "Error 1");
    // A value with the top bit set comes out negative when converted to int: 0x80BB0007 is
    // 2159738887, and less 4294967296 that is -2135228409. It checks that large codes are printed
    // whole and signed.
    EXPECT_STREQ(kesta_error_text(static_cast<int>(0x80BB0007)), "Error -2135228409");
}

TEST(CopyBounded, CutsAndReturnsTheSourceLength) {
    char dst[8];
    // The buffer is filled with a visible character so that a missing terminator could not pass
    // unnoticed as a leftover zero byte.
    memset(dst, 'X', sizeof(dst));
    // Ten characters into eight bytes: seven are kept, the eighth byte is the terminator, and the
    // result still counts all ten.
    EXPECT_EQ(copy_bounded(dst, "0123456789", 8), 10u);
    EXPECT_STREQ(dst, "0123456");
    // The shorter text must end at its own terminator, although the characters of the previous
    // copy are still behind it.
    EXPECT_EQ(copy_bounded(dst, "abc", 8), 3u);
    EXPECT_STREQ(dst, "abc");
    // The largest text that fits: seven characters and the terminator fill the buffer exactly, and
    // a result of 7, below the size, means nothing was cut.
    EXPECT_EQ(copy_bounded(dst, "0123456", 8), 7u);
    EXPECT_STREQ(dst, "0123456");
    memset(dst, 'X', sizeof(dst));
    // With size 0 not even a terminator may be written, so the filler has to survive in the first
    // byte.
    EXPECT_EQ(copy_bounded(dst, "abc", 0), 3u);
    EXPECT_EQ(dst[0], 'X');
    // With size 1 there is room for the terminator alone, which leaves an empty string.
    EXPECT_EQ(copy_bounded(dst, "abc", 1), 3u);
    EXPECT_STREQ(dst, "");
}

TEST(AppendBounded, CutsAndReturnsTheSumOfLengths) {
    char dst[8] = "abc";
    // Everything fits: 3 + 2 characters, and the result equals the new length.
    EXPECT_EQ(append_bounded(dst, "de", 8), 5u);
    EXPECT_STREQ(dst, "abcde");
    // Five characters are in place, so two of the five new ones fit before the terminator. The
    // result is the uncut length, 5 + 5.
    EXPECT_EQ(append_bounded(dst, "fghij", 8), 10u);
    EXPECT_STREQ(dst, "abcdefg");
    char full[8] = "abc";
    // The size passed is smaller than the real array, so "abc" and its terminator already fill it.
    // Nothing is added, but the result still counts both lengths.
    EXPECT_EQ(append_bounded(full, "xyz", 4), 6u);
    EXPECT_STREQ(full, "abc");
    // At size 0 the existing text is not counted: the result is 3, not 6.
    EXPECT_EQ(append_bounded(full, "xyz", 0), 3u);
    EXPECT_STREQ(full, "abc");
}

TEST(IsFiniteNumber, InfinitiesAndNan) {
    EXPECT_TRUE(is_finite_number(1.5));
    // Negative zero is included because its sign bit is set although it is an ordinary finite
    // value.
    EXPECT_TRUE(is_finite_number(-0.0));
    EXPECT_FALSE(is_finite_number(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(is_finite_number(-std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(is_finite_number(std::nan("")));
}

TEST(TcpSocket, MadeCloseOnExecAndClosed) {
    int sock = -1;
    // ASSERT stops the test here on failure, so the checks below never work on an invalid
    // descriptor.
    ASSERT_EQ(make_tcp_socket(sock, AF_INET), 0);
    ASSERT_GE(sock, 0);
    EXPECT_TRUE(fcntl(sock, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(close_socket(sock), 0);
    // Asking for the flags of a closed descriptor fails, which shows that close_socket really
    // released it. This relies on no other thread opening a descriptor in between, as the number
    // could be reused.
    EXPECT_EQ(fcntl(sock, F_GETFD), -1);
}

TEST(TcpSocket, FailureIsReportedThroughPerror) {
    // Starts at 0, a valid descriptor number, so the later check for -1 proves that the failed
    // call overwrote it.
    int sock = 0;
    testing::internal::CaptureStderr();
    // 12345 is not an address family the system knows, so socket() fails without needing any
    // special setup.
    EXPECT_EQ(make_tcp_socket(sock, 12345), ERR_SOCKET);
    // The capture ends before the remaining checks, so their own failure messages cannot mix with
    // the text under test.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sock, -1);
    // perror writes its argument, a colon and a space, the system's message and a newline.
    // Building the expected text with strerror avoids fixing the wording of one C library.
    EXPECT_EQ(err, std::string("socket: ") + strerror(EAFNOSUPPORT) + "\n");
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "runtime/diagnostics.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "support/errors.h"

// Set by the linker: the program's own ELF header (where it was loaded) and the end of its code.
extern "C" const char __ehdr_start[];  // NOLINT(bugprone-reserved-identifier): the linker's
extern "C" const char etext[];

const KESTA_SIGNAL_TEXT kesta_signal_texts[] = {
    {SIGHUP, "SIGHUP: terminal line hangup\n"},
    {SIGINT, "SIGINT: interrupt program\n"},
    {SIGILL, "SIGILL: illegal instruction\n"},
    {SIGABRT, "SIGABRT: abort called\n"},
    {SIGBUS, "SIGBUS: bus error\n"},
    {SIGSEGV, "SIGSEGV: segmentation violation\n"},
    {SIGPIPE, "SIGPIPE: write on a pipe with no reader\n"},
    {SIGSYS, "SIGSYS: system call given invalid argument\n"},
};

const size_t kesta_signal_text_count = sizeof(kesta_signal_texts) / sizeof(kesta_signal_texts[0]);

namespace {

bool initialised = false;  // main thread only
char stderr_file_name[4096];
std::atomic<int> fatal_exit_status{193};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

constexpr int MAX_FRAMES = 64;

// The program's own code, when backtrace_symbols cannot name it (a static program): its frames
// are then written as offsets from the load address. Set before the handlers are installed.
uintptr_t own_start = 0;
uintptr_t own_end = 0;
const char* own_name = "";

void write_all(int fd, const char* s, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        s += w;
        n -= static_cast<size_t>(w);
    }
}

void write_text(int fd, const char* s) {
    write_all(fd, s, strlen(s));
}

// Decimal text of n into buf (at least 12 bytes), without stdio.
const char* format_int(int n, char* buf) {
    char tmp[12];
    int len = 0;
    unsigned u = n < 0 ? 0u - static_cast<unsigned>(n) : static_cast<unsigned>(n);
    do {
        tmp[len++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    int i = 0;
    if (n < 0)
        buf[i++] = '-';
    while (len > 0)
        buf[i++] = tmp[--len];
    buf[i] = 0;
    return buf;
}

// Hexadecimal text of v, with "0x", into buf (at least 19 bytes), without stdio.
const char* format_hex(uintptr_t v, char* buf) {
    char tmp[16];
    int len = 0;
    do {
        tmp[len++] = "0123456789abcdef"[v % 16];
        v /= 16;
    } while (v != 0);
    int i = 0;
    buf[i++] = '0';
    buf[i++] = 'x';
    while (len > 0)
        buf[i++] = tmp[--len];
    buf[i] = 0;
    return buf;
}

// One frame of the stack trace on its own line: "NAME(+0xOFFSET) [0xADDRESS]" for the program's
// own code when its frames are written by offset (the form backtrace_symbols gives a program it
// cannot name a function of), else what backtrace_symbols writes.
void write_frame(int fd, void* frame) {
    auto at = reinterpret_cast<uintptr_t>(frame);
    if (own_start == 0 || at < own_start || at >= own_end) {
        backtrace_symbols_fd(&frame, 1, fd);
        return;
    }
    char hex[20];
    write_text(fd, own_name);
    write_text(fd, "(+");
    write_text(fd, format_hex(at - own_start, hex));
    write_text(fd, ") [");
    write_text(fd, format_hex(at, hex));
    write_text(fd, "]\n");
}

const int caught_signals[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE};

struct STOP_SIGNAL_NAME {
    int signo;
    const char* name;
};
const STOP_SIGNAL_NAME stop_signals[] = {
    {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}};

std::atomic<int> first_stop_signal{0};

// Installs `handler` for `signo` unless the signal is ignored; keeps the action's mask and flags
// when `keep` is set, else blocks `mask` during the handler and restarts interrupted calls.
void install_handler(int signo, void (*handler)(int), bool keep, const sigset_t* mask) {
    struct sigaction sa;
    if (sigaction(signo, nullptr, &sa) != 0)
        return;
    if (!(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN)
        return;
    if (!keep) {
        sa.sa_mask = *mask;
        sa.sa_flags = SA_RESTART;
    }
    sa.sa_flags &= ~SA_SIGINFO;
    sa.sa_handler = handler;
    sigaction(signo, &sa, nullptr);
}

}  // namespace

const char* const kesta_second_stop_format = "%s received again: exiting at once with status %d\n";

int kesta_init_diagnostics() {
    if (initialised)
        return ERR_INVALID_PARAM;
    initialised = true;
    snprintf(stderr_file_name, sizeof(stderr_file_name), "%s.txt", "stderr");
    // freopen closes stderr when the open fails; try the file first so that stderr stays where
    // it was on failure.
    int fd = open(stderr_file_name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return ERR_FOPEN;
    close(fd);
    if (!freopen(stderr_file_name, "a", stderr))
        return ERR_FOPEN;
    setbuf(stderr, nullptr);

    // The first backtrace() loads the unwinder; do it now, not in a signal handler.
    void* frames[2];
    (void)backtrace(frames, 2);
    // A static program cannot look itself up: its frames would be bare addresses, which the
    // random load address makes differ from run to run.
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&kesta_catch_signal), &self) == 0 || !self.dli_fname ||
        !*self.dli_fname)
        kesta_name_own_frames(__ehdr_start, etext, program_invocation_name);

    for (int signo : caught_signals)
        install_handler(signo, kesta_catch_signal, true, nullptr);
    // The stop signals block one another, so that a second one never interrupts the first's
    // handler half-way.
    sigset_t stop_mask;
    sigemptyset(&stop_mask);
    for (const STOP_SIGNAL_NAME& s : stop_signals)
        sigaddset(&stop_mask, s.signo);
    for (const STOP_SIGNAL_NAME& s : stop_signals)
        install_handler(s.signo, kesta_stop_signal_handler, false, &stop_mask);
    return 0;
}

bool kesta_diagnostics_initialised() {
    return initialised;
}

int kesta_finish_diagnostics() {
    initialised = false;
    return 0;
}

void kesta_name_own_frames(const void* start, const void* end, const char* name) {
    own_name = name ? name : "";
    own_end = reinterpret_cast<uintptr_t>(end);
    own_start = reinterpret_cast<uintptr_t>(start);
}

void kesta_set_exit_status(int status) {
    fatal_exit_status.store(status);
}

extern "C" void kesta_catch_signal(int signo) {
    int saved_errno = errno;
    const int fd = STDERR_FILENO;  // freopen keeps stderr on descriptor 2
    const char* text = nullptr;
    for (const KESTA_SIGNAL_TEXT& st : kesta_signal_texts) {
        if (st.signo == signo)
            text = st.text;
    }
    if (text) {
        write_text(fd, text);
    } else {
        char num[12];
        write_text(fd, "unknown signal ");
        write_text(fd, format_int(signo, num));
        write_text(fd, "\n");
    }
    if (signo == SIGHUP || signo == SIGPIPE) {
        errno = saved_errno;
        return;
    }

    void* frames[MAX_FRAMES];
    int n = backtrace(frames, MAX_FRAMES);
    char num[12];
    write_text(fd, "Stack trace (");
    write_text(fd, format_int(n, num));
    write_text(fd, " frames):\n");
    for (int i = 0; i < n; i++)
        write_frame(fd, frames[i]);
    write_text(fd, "\nExiting...\n");
    _exit(fatal_exit_status.load());
}

int kesta_stop_signal() {
    return first_stop_signal.load();
}

extern "C" void kesta_stop_signal_handler(int signo) {
    int saved_errno = errno;
    int none = 0;
    if (first_stop_signal.compare_exchange_strong(none, signo)) {
        if (signo == SIGHUP)
            kesta_catch_signal(SIGHUP);  // its line, once; returns
        errno = saved_errno;
        return;
    }
    const char* name = "stop signal";
    for (const STOP_SIGNAL_NAME& s : stop_signals) {
        if (s.signo == signo)
            name = s.name;
    }
    // The line in one write, formatted without stdio.
    char line[128];
    char num[12];
    size_t n = 0;
    auto add = [&](const char* piece) {
        while (*piece && n + 1 < sizeof(line))
            line[n++] = *piece++;
    };
    for (const char* p = kesta_second_stop_format; *p; p++) {
        if (p[0] == '%' && p[1] == 's') {
            add(name);
            p++;
        } else if (p[0] == '%' && p[1] == 'd') {
            add(format_int(kesta_second_stop_status(signo), num));
            p++;
        } else if (n + 1 < sizeof(line)) {
            line[n++] = *p;
        }
    }
    write_all(STDERR_FILENO, line, n);
    _exit(kesta_second_stop_status(signo));
}

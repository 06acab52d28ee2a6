// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The timer thread: every 0.1 s it takes the client's heartbeat and control messages, and a stop
// signal from the system, and turns them into kesta_status flags; once a second it runs the
// checkpoint countdown, the client-alive check and delivers waiting trickle-up notices and
// announcements. The SIGALRM handler on the main thread samples the process's CPU usage.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/diagnostics.h"
#include "runtime/runtime_state.h"
#include "support/clock.h"
#include "support/xml.h"

namespace {

constexpr double TICK_SECONDS = 0.1;
constexpr int TICKS_PER_SECOND = 10;
constexpr int TICKS_PER_PROCESS_CHECK = 100;
constexpr int HEARTBEAT_TIMEOUT_TICKS = 300;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented code needs far more stack than the thread's own work.
constexpr size_t TIMER_STACK_SIZE = 1 << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t TIMER_STACK_SIZE = 1 << 20;
#else
constexpr size_t TIMER_STACK_SIZE = 32768;
#endif
#else
constexpr size_t TIMER_STACK_SIZE = 32768;
#endif

pthread_t main_thread;
pthread_t timer_thread;

// The value of the suspend_network element of a heartbeat message: an empty element (with or
// without a blank before the slash) means true; a start tag followed by an integer means that
// integer is not 0; an integer that does not parse, or no element, means false.
int parse_suspend_network(const char* msg) {
    bool value = false;
    return find_bool_value(msg, "suspend_network", value) && value ? 1 : 0;
}

void handle_heartbeat(SHMEM_CHANNELS* area) {
    char msg[1024];
    if (!area->heartbeat.take_msg(msg))
        return;
    if (strstr(msg, "<heartbeat/>")) {
        kesta_rt.heartbeat_deadline = kesta_rt.tick_count + HEARTBEAT_TIMEOUT_TICKS;
    }
    // One store of the message's value (0 without the element), so that the application never
    // sees a passing 0; a change wakes it.
    int suspend_network = parse_suspend_network(msg);
    if (kesta_status.suspend_network.exchange(suspend_network) != suspend_network)
        kesta_rt.request_wake.post();
}

void handle_control(SHMEM_CHANNELS* area) {
    char msg[1024];
    if (!area->control.take_msg(msg))
        return;
    {
        std::lock_guard<std::mutex> g(kesta_rt.status_mutex);
        if (strstr(msg, "<suspend/>"))
            kesta_status.suspended = 1;
        if (strstr(msg, "<resume/>"))
            kesta_status.suspended = 0;
        if (strstr(msg, "<quit/>") || kesta_status.quit_requested)
            kesta_status.quit_requested = 1;
        if (strstr(msg, "<abort/>") || kesta_status.abort_requested)
            kesta_status.abort_requested = 1;
        if (strstr(msg, "<reread_app_info/>"))
            kesta_status.reread_app_info = 1;
    }
    // The application carries the request out now rather than at its next step.
    kesta_rt.request_wake.post();
}

// A stop from the system (recorded by the signal handler, which can do no more) becomes a quit,
// as "<quit/>" does; the application is woken to carry it out. Once.
void take_stop_signal() {
    int signo = kesta_stop_signal();
    if (signo == 0 || kesta_status.stop_signal != 0)
        return;
    {
        std::lock_guard<std::mutex> g(kesta_rt.status_mutex);
        // stop_signal first: whoever sees the quit also sees why.
        kesta_status.stop_signal = signo;
        kesta_status.quit_requested = 1;
    }
    kesta_rt.request_wake.post();
}

void post_announcements(SHMEM_CHANNELS* area) {
    char msg[1024];
    std::lock_guard<std::mutex> g(kesta_rt.announce_mutex);
    if (kesta_rt.web_graphics_url_pending && !area->announce.has_msg()) {
        snprintf(msg, sizeof(msg), "<web_graphics_url>%s</web_graphics_url>",
                 kesta_rt.web_graphics_url);
        area->announce.post_msg(msg);
        kesta_rt.web_graphics_url_pending = false;
    }
    if (kesta_rt.remote_desktop_addr_pending && !area->announce.has_msg()) {
        snprintf(msg, sizeof(msg), "<remote_desktop_addr>%s</remote_desktop_addr>",
                 kesta_rt.remote_desktop_addr);
        area->announce.post_msg(msg);
        kesta_rt.remote_desktop_addr_pending = false;
    }
}

void* timer_thread_body(void*) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    for (;;) {
        kesta_sleep(TICK_SECONDS);
        if (kesta_rt.timer_stopped)
            continue;
        if (kesta_rt.finishing) {
            kesta_rt.timer_stopped = true;
            continue;
        }
        timer_handler();
    }
    return nullptr;
}

}  // namespace

int start_timer_thread() {
    char buf[256];
    main_thread = pthread_self();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, TIMER_STACK_SIZE);
    // The thread starts with SIGALRM blocked (it inherits this mask), so the interval timer's
    // signal can never reach it, not even before its own pthread_sigmask.
    sigset_t alarm_only, old_mask;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, &old_mask);
    int retval = pthread_create(&timer_thread, &attr, timer_thread_body, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    pthread_attr_destroy(&attr);
    if (retval) {
        fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d",
                kesta_msg_prefix(buf, sizeof(buf)), retval);
        return retval;
    }
    return 0;
}

void timer_handler() {
    char buf[256];
    int tick = ++kesta_rt.tick_count;
    take_stop_signal();
    SHMEM_CHANNELS* area = kesta_rt.area;
    if (area) {
        if (kesta_rt.options.watch_client)
            handle_heartbeat(area);
        if (kesta_rt.options.handle_control_msgs)
            handle_control(area);
    }
    if (tick % TICKS_PER_SECOND != 0)
        return;

    if (!kesta_rt.checkpoint_due) {
        if (--kesta_rt.checkpoint_countdown <= 0)
            kesta_rt.checkpoint_due = true;
    }
    if (kesta_rt.critical_depth == 0 && kesta_rt.options.watch_client && client_dead_check()) {
        fprintf(stderr, "%s timer handler: client dead, exiting\n",
                kesta_msg_prefix(buf, sizeof(buf)));
        kesta_status.client_dead = 1;
    }
    if (!area)
        return;
    if (kesta_rt.options.send_trickle_ups && !kesta_rt.standalone && kesta_rt.trickle_up_pending) {
        if (area->trickle_up.post_msg("<have_new_trickle_up/>\n")) {
            kesta_rt.trickle_up_pending = false;
        }
    }
    post_announcements(area);
}

bool client_dead_check() {
    char buf[256];
    int tick = kesta_rt.tick_count;
    int pid = kesta_rt.client_pid;
    if (pid == 0) {
        if (tick > kesta_rt.heartbeat_deadline) {
            fprintf(stderr, "%s No heartbeat from client for 30 sec - exiting\n",
                    kesta_msg_prefix(buf, sizeof(buf)));
            return true;
        }
        return false;
    }
    if (tick % TICKS_PER_PROCESS_CHECK != 0)
        return false;
    if (kill(pid, 0) != 0 && errno == ESRCH) {
        fprintf(stderr, "%s KESTA client no longer exists - exiting\n",
                kesta_msg_prefix(buf, sizeof(buf)));
        return true;
    }
    return false;
}

void alarm_signal_handler(int) {
    int saved_errno = errno;
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
        int64_t usec = (static_cast<int64_t>(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) * 1000000 +
                       ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
        kesta_rt.cpu_sample_usec.store(usec, std::memory_order_relaxed);
    }
    errno = saved_errno;
}

double cpu_sample_seconds() {
    return kesta_rt.cpu_sample_usec.load() / 1e6;
}

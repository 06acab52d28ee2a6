// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "runtime/kesta_api.h"

#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/diagnostics.h"
#include "runtime/runtime_state.h"
#include "runtime/shmem.h"
#include "support/clock.h"
#include "support/errors.h"
#include "support/files.h"

// Brings the runtime up, passes the application's reports on to the client and ends the process.
// Start-up order matters: diagnostics first so that later messages reach the log, then the slot
// lock, the init data, the shared area whose key the init data holds, and last the timer thread
// and the interval timer. Trickle-ups and announcements leave flags in kesta_rt for the timer
// thread, while status messages are posted straight into the shared area. Requests come back as
// flags in kesta_status, and the exits here end in kesta_exit, which frees the slot.
KESTA_STATUS kesta_status;
KESTA_RUNTIME kesta_rt;

namespace {

constexpr const char* LOCKFILE = "kesta_lockfile";
constexpr const char* INIT_DATA_FILE = "init_data.xml";
constexpr const char* MMAP_FILE = "kesta_mmap_file";
constexpr const char* FINISH_FILE = "kesta_finish_called";
constexpr const char* FINISH_FILE_TEMP = "kesta_finish_called.tmp";
constexpr const char* TEMPORARY_EXIT_FILE = "kesta_temporary_exit";
constexpr const char* TEMPORARY_EXIT_FILE_TEMP = "kesta_temporary_exit.tmp";
constexpr int LOCK_RETRY_WAIT = 35;
constexpr int DEFAULT_CHECKPOINT_PERIOD = 300;
// Counted in timer ticks of 0.1 s, so 300 ticks are 30 s without a heartbeat.
constexpr int HEARTBEAT_TIMEOUT_TICKS = 300;

// Slot lock with one retry after a wait. A process that cannot take it writes nothing into the
// slot (the files there are another run's): one line in the log, and it exits with status 0.
void take_slot_lock() {
    char buf[256];
    int retval = kesta_rt.slot_lock.lock(LOCKFILE);
    if (retval == 0)
        return;
    fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n",
            kesta_msg_prefix(buf, sizeof(buf)), retval, LOCK_RETRY_WAIT);
    // A holder that ends within this wait frees the lock, and the second attempt then takes it as
    // if nothing had happened.
    kesta_sleep(LOCK_RETRY_WAIT);
    retval = kesta_rt.slot_lock.lock(LOCKFILE);
    if (retval == 0)
        return;
    if (retval == ERR_FCNTL) {
        fprintf(stderr,
                "%s Can't acquire lockfile (%d) - exiting: another process holds this slot; none "
                "of its files are touched\n",
                kesta_msg_prefix(buf, sizeof(buf)), retval);
    } else {
        fprintf(stderr,
                "%s Can't acquire lockfile (%d) - exiting: %s is not a regular file of the slot; "
                "none of the slot's files are touched\n",
                kesta_msg_prefix(buf, sizeof(buf)), retval, LOCKFILE);
    }
    // Does not return, so the init steps after the lock are not run. kesta_exit unlocks only when
    // slot_lock.locked is set, which leaves the holder's lock file in place.
    kesta_exit(0);
}

// Writes one of the client's end files durably; 0, or ERR_FOPEN (cannot be made), ERR_FWRITE
// (cannot be written or flushed: a full disk) or ERR_RENAME (cannot be put in place), logged.
int write_end_file(const char* name, const char* temp_name, const std::string& text) {
    WRITE_STEP step = WRITE_STEP::NONE;
    // err carries the system's error number for the log, while step tells which stage failed and
    // so picks the code returned below. A failed flush counts as WRITE and gives ERR_FWRITE.
    int err = replace_file_durably(name, temp_name, text, &step);
    if (err == 0)
        return 0;
    char buf[256];
    fprintf(stderr, "%s Can't write %s: %s\n", kesta_msg_prefix(buf, sizeof(buf)), name,
            strerror(err));
    return step == WRITE_STEP::CREATE  ? ERR_FOPEN
           : step == WRITE_STEP::WRITE ? ERR_FWRITE
                                       : ERR_RENAME;
}

// Needs the init data parsed first, because a shm_key of -1 selects the mapped file and another
// value the shared memory segment. A failure is not passed up: area and standalone keep their
// values and start-up goes on.
void attach_area() {
    char buf[256];
    void* p = nullptr;
    int retval = kesta_rt.aid.shm_key != -1 ? attach_shmem(kesta_rt.aid.shm_key, &p)
                                            : attach_shmem_mmap(MMAP_FILE, &p);
    if (retval) {
        fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
                kesta_msg_prefix(buf, sizeof(buf)), -1);
        return;
    }
    // Both fields are set before the timer thread is started, so the thread finds the link
    // settled.
    kesta_rt.area = static_cast<SHMEM_CHANNELS*>(p);
    kesta_rt.standalone = false;
}

int start_interval_timer() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = alarm_signal_handler;
    sigemptyset(&sa.sa_mask);
    // The signal arrives ten times a second. With SA_RESTART, blocking calls such as read resume
    // after the handler instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    // The handler must be in place before the timer is armed, because the default action of
    // SIGALRM ends the process.
    int retval = sigaction(SIGALRM, &sa, nullptr);
    if (retval) {
        perror("kesta start_timer_thread() sigaction");
        return retval;
    }
    struct itimerval value;
    value.it_value.tv_sec = 0;
    value.it_value.tv_usec = 100000;
    // A zero interval would make the timer fire once; the copy makes it repeat every 100000
    // microseconds.
    value.it_interval = value.it_value;
    retval = setitimer(ITIMER_REAL, &value, nullptr);
    if (retval) {
        perror("kesta start_timer_thread() setitimer");
        return retval;
    }
    return 0;
}

}  // namespace

int effective_checkpoint_period() {
    double period = kesta_rt.aid.checkpoint_period;
    // The range is checked before the cast because converting NaN or a value too large for int is
    // undefined. 60.9 becomes 60, while 0.5 is cut to 0, and 1e300 is replaced by 0, so both end
    // as 300.
    int seconds =
        is_finite_number(period) && period < 1e9 && period > -1e9 ? static_cast<int>(period) : 0;
    return seconds > 0 ? seconds : DEFAULT_CHECKPOINT_PERIOD;
}

int kesta_init_options(KESTA_OPTIONS& options) {
    // The runtime works on its own copy, so clearing watch_client further down does not change the
    // caller's record.
    kesta_rt.options = options;
    if (!kesta_diagnostics_initialised()) {
        int retval = kesta_init_diagnostics();
        if (retval)
            return retval;
    }
    kesta_status.client_dead = 0;
    kesta_status.suspended = 0;
    kesta_status.quit_requested = 0;
    kesta_status.abort_requested = 0;

    if (kesta_rt.options.slot_owner)
        take_slot_lock();

    if (kesta_parse_init_data_file() == 0)
        attach_area();

    // CPU times start from the init data's wu_cpu_time, the same base that
    // kesta_checkpoint_completed adds to the process's own sample.
    kesta_rt.current_cpu_time = kesta_rt.aid.wu_cpu_time;
    kesta_rt.checkpoint_cpu_time = kesta_rt.aid.wu_cpu_time;
    kesta_rt.checkpoint_countdown = effective_checkpoint_period();

    // Without a link no heartbeat can arrive, so the watch is switched off before the timer thread
    // could act on it.
    if (kesta_rt.standalone)
        kesta_rt.options.watch_client = 0;
    // The deadline is relative to the current tick, so a runtime at tick 50 has until tick 350 for
    // its first heartbeat.
    kesta_rt.heartbeat_deadline = kesta_rt.tick_count + HEARTBEAT_TIMEOUT_TICKS;

    int retval = start_timer_thread();
    if (retval)
        return retval;
    return start_interval_timer();
}

int kesta_parse_init_data_file() {
    char buf[256];
    kesta_rt.aid.free_project_preferences();
    kesta_rt.aid.clear();
    // This default lasts only when the file is missing. Parsing a file without a checkpoint period
    // leaves 0, which effective_checkpoint_period turns into 300.
    kesta_rt.aid.checkpoint_period = DEFAULT_CHECKPOINT_PERIOD;
    FILE* f = kesta_file_exists(INIT_DATA_FILE) ? kesta_fopen(INIT_DATA_FILE, "r") : nullptr;
    if (!f) {
        fprintf(stderr, "%s Can't open init data file - running in standalone mode\n",
                kesta_msg_prefix(buf, sizeof(buf)));
        return ERR_FOPEN;
    }
    int retval = parse_init_data_file(f, kesta_rt.aid);
    fclose(f);
    // Copied before the result is checked, so after a parse error client_pid still follows the
    // record. A missing file returns earlier and leaves the old value.
    kesta_rt.client_pid = kesta_rt.aid.client_pid;
    if (retval) {
        fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n",
                kesta_msg_prefix(buf, sizeof(buf)));
        return retval;
    }
    return 0;
}

int kesta_get_init_data(APP_INIT_DATA& aid) {
    aid = kesta_rt.aid;
    return 0;
}

bool kesta_is_standalone() {
    return kesta_rt.standalone;
}

bool kesta_holds_slot_lock() {
    return kesta_rt.options.slot_owner && kesta_rt.slot_lock.locked;
}

bool kesta_wait_for_request(double seconds) {
    return kesta_wait(seconds, kesta_rt.request_wake);
}

bool kesta_time_to_checkpoint() {
    if (!kesta_rt.checkpoint_due)
        return false;
    // checkpoint_due stays set until the checkpoint is completed, so a second call before that
    // nests: the depth goes to 2 and two completions are needed to leave.
    kesta_rt.critical_depth++;
    return true;
}

int kesta_checkpoint_completed() {
    // The sample covers this process alone; with 2.5 s sampled and a wu_cpu_time of 100 the
    // recorded time is 102.5.
    double cpu = cpu_sample_seconds() + kesta_rt.aid.wu_cpu_time;
    kesta_rt.current_cpu_time = cpu;
    kesta_rt.checkpoint_cpu_time = cpu;
    kesta_rt.checkpoint_countdown = effective_checkpoint_period();
    int depth = kesta_rt.critical_depth;
    // A completion without a matching begin leaves the depth at 0 instead of going negative, and
    // still acts on a pending request below.
    if (depth > 0)
        kesta_rt.critical_depth = --depth;
    if (depth == 0) {
        // Quit is tested before abort, so with both pending the process ends with status 0 and not
        // 194.
        if (kesta_status.quit_requested)
            kesta_exit(0);
        if (kesta_status.abort_requested)
            kesta_exit(194);
    }
    kesta_rt.checkpoint_due = false;
    return 0;
}

int kesta_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    return kesta_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction_done, 0, 0, 0);
}

int kesta_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received) {
    if (kesta_rt.standalone || !kesta_rt.area)
        return 0;
    char msg[1024];
    char line[256];
    snprintf(msg, sizeof(msg),
             "<current_cpu_time>%e</current_cpu_time>\n"
             "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
             "<fraction_done>%e</fraction_done>\n",
             cpu_time, checkpoint_cpu_time, fraction_done);
    // Zero means nothing to report, and the line is left out rather than sent as 0.
    if (other_pid) {
        snprintf(line, sizeof(line), "<other_pid>%d</other_pid>\n", other_pid);
        append_bounded(msg, line, sizeof(msg));
    }
    if (bytes_sent) {
        snprintf(line, sizeof(line), "<bytes_sent>%f</bytes_sent>\n", bytes_sent);
        append_bounded(msg, line, sizeof(msg));
    }
    if (bytes_received) {
        snprintf(line, sizeof(line), "<bytes_received>%f</bytes_received>\n", bytes_received);
        append_bounded(msg, line, sizeof(msg));
    }
    return kesta_rt.area->status.post_msg(msg) ? 0 : ERR_WRITE;
}

int kesta_send_trickle_up(const char* variety, const char* text) {
    if (!kesta_rt.options.send_trickle_ups)
        return ERR_NO_OPTION;
    FILE* f = kesta_fopen("trickle_up.xml", "wb");
    if (!f)
        return ERR_FOPEN;
    fprintf(f, "<variety>%s</variety>\n", variety ? variety : "");
    // Written as one item, so the result is 1 for a complete write and 0 otherwise. An empty or
    // null text also gives 0 and ends as ERR_WRITE, with the variety line already in the file.
    size_t n = text ? fwrite(text, strlen(text), 1, f) : 0;
    // Buffered data may reach the disk only here, so a full disk can show up as a failed close.
    int close_result = fclose(f);
    if (n != 1 || close_result != 0)
        return ERR_WRITE;
    // Set after the close, so the timer thread does not announce a file that is still being
    // written.
    kesta_rt.trickle_up_pending = true;
    return 0;
}

void kesta_web_graphics_url(const char* url) {
    if (kesta_rt.standalone || !url)
        return;
    // The text and its pending flag change under one lock, so the timer thread cannot post a
    // half-copied string.
    std::lock_guard<std::mutex> g(kesta_rt.announce_mutex);
    copy_bounded(kesta_rt.web_graphics_url, url, sizeof(kesta_rt.web_graphics_url));
    kesta_rt.web_graphics_url_pending = true;
}

void kesta_remote_desktop_addr(const char* address) {
    if (kesta_rt.standalone || !address)
        return;
    std::lock_guard<std::mutex> g(kesta_rt.announce_mutex);
    copy_bounded(kesta_rt.remote_desktop_addr, address, sizeof(kesta_rt.remote_desktop_addr));
    kesta_rt.remote_desktop_addr_pending = true;
}

void kesta_finish(int status) {
    char buf[256];
    fprintf(stderr, "%s called kesta_finish(%d)\n", kesta_msg_prefix(buf, sizeof(buf)), status);
    // Raised before the wait, which gives the timer thread two seconds to stop before the end file
    // is written.
    kesta_rt.finishing = true;
    kesta_sleep(2.0);
    kesta_rt.timer_stopped = true;
    if (kesta_rt.options.slot_owner && status == 0) {
        // Without the marker a status of 0 would not be the truth: the job ends with the error.
        int retval = write_end_file(FINISH_FILE, FINISH_FILE_TEMP, "");
        if (retval != 0) {
            fprintf(stderr,
                    "%s Without %s the job cannot be reported as a success: exiting with %d "
                    "instead of 0\n",
                    kesta_msg_prefix(buf, sizeof(buf)), FINISH_FILE, retval);
            // The parent process sees just the low eight bits of this code.
            status = retval;
        }
    }
    kesta_exit(status);
}

int kesta_temporary_exit(int delay, const char* reason, bool is_notice) {
    std::string text = std::to_string(delay) + "\n";
    if (reason) {
        // The notice line depends on a reason: a delay of 60 with a null reason gives just "60",
        // even when is_notice is true.
        text += reason;
        text += "\n";
        if (is_notice)
            text += "notice\n";
    }
    int retval = write_end_file(TEMPORARY_EXIT_FILE, TEMPORARY_EXIT_FILE_TEMP, text);
    if (retval != 0)
        return retval;
    kesta_exit(0);
}

void kesta_exit(int status) {
    // No more ticks while the process's state is torn down.
    kesta_rt.timer_stopped = true;
    if (kesta_rt.options.slot_owner && kesta_rt.slot_lock.locked) {
        kesta_rt.slot_lock.unlock(LOCKFILE);
    }
    kesta_finish_diagnostics();
    fflush(nullptr);
    kesta_set_exit_status(status);
    exit(status);
}

char* kesta_msg_prefix(char* buffer, int size) {
    if (!buffer || size <= 0)
        return buffer;
    char text[256];
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        copy_bounded(buffer, "time() failed", static_cast<unsigned>(size));
        return buffer;
    }
    struct tm tm_buf;
    // The reentrant form fills a local struct, so threads logging at the same time do not share
    // one static buffer.
    if (!localtime_r(&now, &tm_buf)) {
        copy_bounded(buffer, "localtime() failed", static_cast<unsigned>(size));
        return buffer;
    }
    if (strftime(text, sizeof(text) - 1, "%H:%M:%S", &tm_buf) == 0) {
        copy_bounded(buffer, "strftime() failed", static_cast<unsigned>(size));
        return buffer;
    }
    // A cut prefix is no error: snprintf then returns the full length it wanted, which is not
    // negative. A size of 6 keeps five characters, such as "12:34".
    if (snprintf(buffer, static_cast<size_t>(size), "%s (%d):", text, static_cast<int>(getpid())) <
        0) {
        copy_bounded(buffer, "sprintf() failed", static_cast<unsigned>(size));
    }
    return buffer;
}

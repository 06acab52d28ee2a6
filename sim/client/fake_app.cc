// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// sim_fake_app: a tiny job application for the simulated client's tests. It does what a job
// linked with the runtime does towards the client, in the simplest way: reads init_data.xml,
// attaches the shared area, holds kesta_lockfile, takes control and heartbeat messages, posts
// status, trickle-up notices and announcements, and ends through kesta_finish_called or
// kesta_temporary_exit. Everything it receives is written to "fake_app.log" in the slot (one
// line per item, texts escaped as in the client's event log).
//
//   sim_fake_app [--run-for S] [--status-period S] [--finish-status N]
//                [--temp-exit DELAY[:REASON[:notice]]] [--temp-exit-runs N]
//                [--trickle S:VARIETY:TEXT] [--announce-web URL] [--announce-rdp ADDR]
//                [--other-pid N] [--bytes-sent X] [--bytes-received Y] [--ignore-control]
//                [--dead-after S] [--no-lock] [--log-env NAME]

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/client/sim_init_data.h"
#include "sim/client/sim_log.h"
#include "sim/client/sim_shmem.h"
#include "support/clock.h"

namespace {

// A single loop wakes every 20 ms, adds up the time spent unsuspended as its work, and lets that
// counter decide when to write the trickle file and when to end. The options are parsed once; main
// then counts the run, takes the lock and reads the init data before the loop starts, so the run
// number and the shared area stay fixed for the process. The helpers share the log, the start time
// and the lock descriptor. Without an area the messaging steps are skipped. Once the lock is held,
// endings go through leave, which gives it up and logs the status.
struct FAKE_OPTIONS {
    double run_for = 1;
    double status_period = 0.2;
    int finish_status = 0;
    std::string temp_exit;  // "DELAY[:REASON[:notice]]"
    int temp_exit_runs = 1;
    // Negative means no trickle. Otherwise this is an amount of work in seconds, so time spent
    // suspended does not bring it nearer.
    double trickle_at = -1;
    std::string trickle_variety, trickle_text;
    std::string announce_web, announce_rdp;
    int other_pid = 0;
    double bytes_sent = 0, bytes_received = 0;
    bool ignore_control = false;
    // Used just when the init data gives no client_pid; with a pid the main loop probes the
    // process instead.
    double dead_after = 5;
    bool lock = true;
    std::vector<std::string> log_env;
};

FILE* fake_log = nullptr;
double t0 = 0;
// Stays -1 with --no-lock, which tells leave that this process has no lock file to delete.
int lock_fd = -1;

// Does nothing while the log is not open. The flush after each line keeps what was logged even if
// the client kills the process a moment later.
void log_line(const std::string& what, const std::string& text = "") {
    if (!fake_log) {
        return;
    }
    fprintf(fake_log, "%.3f\t%s%s%s\n", wall_seconds() - t0, what.c_str(), text.empty() ? "" : "\t",
            sim_log_escape(text).c_str());
    fflush(fake_log);
}

// A file that can't be opened reads as an empty string. count_run relies on this for the first
// run, and main for a slot without init data.
std::string read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The lock file's name is removed while the lock is still held, and closing the descriptor then
// releases it.
[[noreturn]] void leave(int status) {
    if (lock_fd >= 0) {
        unlink("kesta_lockfile");
        close(lock_fd);
    }
    log_line("exit", std::to_string(status));
    exit(status);
}

void take_lock() {
    lock_fd = open("kesta_lockfile", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // F_SETLK does not wait: a lock held by another process fails at once, and the job then asks
    // for a new start 600 seconds later.
    if (lock_fd < 0 || fcntl(lock_fd, F_SETLK, &fl) != 0) {
        log_line("lock_failed", strerror(errno));
        FILE* f = fopen("kesta_temporary_exit", "w");
        if (f) {
            fprintf(f, "600\nWaiting to acquire lock\n");
            fclose(f);
        }
        // Ends without leave, because leave would delete kesta_lockfile, which here belongs to the
        // process that holds the lock.
        exit(0);
    }
}

// The count lives in a file in the slot, so it carries over from one process to the next. A
// missing file counts as 0, which makes the first run number 1.
int count_run() {
    int runs = atoi(read_all("fake_app_runs").c_str()) + 1;
    FILE* f = fopen("fake_app_runs", "w");
    if (f) {
        fprintf(f, "%d\n", runs);
        fclose(f);
    }
    return runs;
}

void temporary_exit(const std::string& spec) {
    std::string delay = spec, reason, notice;
    size_t c = spec.find(':');
    if (c != std::string::npos) {
        delay = spec.substr(0, c);
        reason = spec.substr(c + 1);
        size_t c2 = reason.find(':');
        if (c2 != std::string::npos) {
            notice = reason.substr(c2 + 1);
            reason.resize(c2);
        }
    }
    FILE* f = fopen("kesta_temporary_exit", "w");
    if (f) {
        fprintf(f, "%d\n", atoi(delay.c_str()));
        if (c != std::string::npos) {
            fprintf(f, "%s\n", reason.c_str());
            if (notice == "notice") {
                fprintf(f, "notice\n");
            }
        }
        fclose(f);
    }
    leave(0);
}

FAKE_OPTIONS parse(int argc, char** argv) {
    FAKE_OPTIONS o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Moves the loop's own index on, so the value is not read again as an option.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "sim_fake_app: %s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--run-for") {
            o.run_for = atof(next().c_str());
        } else if (a == "--status-period") {
            o.status_period = atof(next().c_str());
        } else if (a == "--finish-status") {
            o.finish_status = atoi(next().c_str());
        } else if (a == "--temp-exit") {
            o.temp_exit = next();
        } else if (a == "--temp-exit-runs") {
            o.temp_exit_runs = atoi(next().c_str());
        } else if (a == "--trickle") {
            std::string v = next();
            // Just the first two colons separate, so the text may hold more of them: "2:stats:a:b"
            // gives c1 = 1 and c2 = 7, hence time 2, variety "stats" and text "a:b".
            size_t c1 = v.find(':'), c2 = v.find(':', c1 + 1);
            o.trickle_at = atof(v.substr(0, c1).c_str());
            o.trickle_variety = v.substr(c1 + 1, c2 - c1 - 1);
            o.trickle_text = c2 == std::string::npos ? "" : v.substr(c2 + 1);
        } else if (a == "--announce-web") {
            o.announce_web = next();
        } else if (a == "--announce-rdp") {
            o.announce_rdp = next();
        } else if (a == "--other-pid") {
            o.other_pid = atoi(next().c_str());
        } else if (a == "--bytes-sent") {
            o.bytes_sent = atof(next().c_str());
        } else if (a == "--bytes-received") {
            o.bytes_received = atof(next().c_str());
        } else if (a == "--ignore-control") {
            o.ignore_control = true;
        } else if (a == "--dead-after") {
            o.dead_after = atof(next().c_str());
        } else if (a == "--log-env") {
            o.log_env.push_back(next());
        } else if (a == "--no-lock") {
            o.lock = false;
        } else {
            fprintf(stderr, "sim_fake_app: unknown option %s\n", a.c_str());
            exit(2);
        }
    }
    return o;
}

// The three progress elements are written each time, the other three just when not zero. n tracks
// the length so far, so each addition starts where the last one ended.
std::string status_text(double cpu, double fraction, const FAKE_OPTIONS& o) {
    char buf[1024];
    int n = snprintf(buf, sizeof(buf),
                     "<current_cpu_time>%e</current_cpu_time>\n"
                     "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
                     "<fraction_done>%e</fraction_done>\n",
                     cpu, 0.0, fraction);
    if (o.other_pid) {
        n += snprintf(buf + n, sizeof(buf) - n, "<other_pid>%d</other_pid>\n", o.other_pid);
    }
    if (o.bytes_sent) {
        n += snprintf(buf + n, sizeof(buf) - n, "<bytes_sent>%f</bytes_sent>\n", o.bytes_sent);
    }
    if (o.bytes_received) {
        snprintf(buf + n, sizeof(buf) - n, "<bytes_received>%f</bytes_received>\n",
                 o.bytes_received);
    }
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    FAKE_OPTIONS o = parse(argc, argv);
    t0 = wall_seconds();
    // Append mode keeps the lines of earlier runs in the same slot.
    fake_log = fopen("fake_app.log", "ae");
    int run = count_run();
    fprintf(stderr, "sim_fake_app: run %d\n", run);
    if (o.lock) {
        take_lock();
    }
    std::string init = read_all("init_data.xml");
    std::string key_text, pid_text;
    int key = sim_get_element(init, "shm_key", false, key_text) ? atoi(key_text.c_str()) : 0;
    int client_pid =
        sim_get_element(init, "client_pid", false, pid_text) ? atoi(pid_text.c_str()) : 0;
    SIM_AREA area;
    // An empty err means the area is attached. With an error the job still runs, with shm null as
    // the sign to leave the messaging out.
    std::string err = init.empty() ? "no init data" : area.attach(".", key);
    log_line("start", "run=" + std::to_string(run) + " shm_key=" + std::to_string(key) +
                          " client_pid=" + std::to_string(client_pid) +
                          (err.empty() ? "" : " standalone: " + err));
    SIM_SHMEM* shm = err.empty() ? area.area() : nullptr;
    for (const std::string& name : o.log_env) {
        const char* v = getenv(name.c_str());
        log_line("env", name + (v ? "=" + std::string(v) : " unset"));
    }

    bool suspended = false;
    bool trickle_pending = false, trickle_done = false;
    bool web_pending = !o.announce_web.empty(), rdp_pending = !o.announce_rdp.empty();
    double work = 0, last = wall_seconds(), next_status = last, last_heartbeat = last;
    double next_pid_check = last;
    const double tick = 0.02;
    for (;;) {
        kesta_sleep(tick);
        double now = wall_seconds();
        // Time is added for the state that held since the last tick. last moves on even while
        // suspended, so after a 10 second suspension the work resumes where it stopped instead of
        // jumping by 10.
        if (!suspended) {
            work += now - last;
        }
        last = now;
        std::string msg;
        if (shm && sim_take(shm->heartbeat, msg)) {
            log_line("heartbeat", msg);
            if (msg.find("<heartbeat/>") != std::string::npos) {
                last_heartbeat = now;
            }
        }
        // One message can carry several elements, tested in the order below: suspend together with
        // resume leaves the job running, and quit wins over abort.
        if (shm && !o.ignore_control && sim_take(shm->control, msg)) {
            log_line("control", msg);
            if (msg.find("<suspend/>") != std::string::npos) {
                suspended = true;
            }
            if (msg.find("<resume/>") != std::string::npos) {
                suspended = false;
            }
            if (msg.find("<reread_app_info/>") != std::string::npos) {
                std::string v = "(none)";
                sim_get_element(read_all("init_data.xml"), "cpu_usage_limit", true, v);
                log_line("reread", "cpu_usage_limit=" + v);
            }
            if (msg.find("<quit/>") != std::string::npos) {
                leave(0);
            }
            if (msg.find("<abort/>") != std::string::npos) {
                leave(194);
            }
        }
        if (shm && client_pid > 0 && now >= next_pid_check) {
            next_pid_check = now + 0.2;
            // Signal 0 delivers nothing and just tests that the process exists. ESRCH is checked
            // because a failure such as EPERM still means that it is there.
            if (kill(client_pid, 0) != 0 && errno == ESRCH) {
                log_line("client_dead", "pid");
                leave(0);
            }
        }
        if (shm && client_pid == 0 && now - last_heartbeat > o.dead_after) {
            log_line("client_dead", "heartbeat");
            leave(0);
        }
        if (shm && now >= next_status) {
            next_status = now + o.status_period;
            double fraction = o.run_for > 0 ? std::min(work / o.run_for, 1.0) : 1.0;
            // A status that finds the channel full is dropped, not kept, since the next one
            // carries newer figures.
            if (!sim_post(shm->status, status_text(work, fraction, o))) {
                log_line("status_dropped");
            }
        }
        if (o.trickle_at >= 0 && !trickle_done && work >= o.trickle_at) {
            trickle_done = true;
            FILE* f = fopen("trickle_up.xml", "wb");
            if (f) {
                fprintf(f, "<variety>%s</variety>\n%s", o.trickle_variety.c_str(),
                        o.trickle_text.c_str());
                fclose(f);
                trickle_pending = true;
            }
        }
        // The file is complete before its notice is posted. If the channel is full the flag stays
        // set and the post is tried again at the next tick.
        if (shm && trickle_pending && sim_post(shm->trickle_up, "<have_new_trickle_up/>\n")) {
            trickle_pending = false;
        }
        // Both announcements use the same channel, so at most one goes out per tick and the other
        // waits until the client has emptied it.
        if (shm && web_pending && !sim_is_full(shm->announce)) {
            sim_post(shm->announce, "<web_graphics_url>" + o.announce_web + "</web_graphics_url>");
            web_pending = false;
        } else if (shm && rdp_pending && !sim_is_full(shm->announce)) {
            sim_post(shm->announce,
                     "<remote_desktop_addr>" + o.announce_rdp + "</remote_desktop_addr>");
            rdp_pending = false;
        }
        if (work >= o.run_for && !trickle_pending) {
            // Comes before the finish status: with temp_exit_runs at 1, run 1 ends in a temporary
            // exit and run 2 reaches the normal ending below.
            if (!o.temp_exit.empty() && run <= o.temp_exit_runs) {
                temporary_exit(o.temp_exit);
            }
            // A status other than 0 leaves no finish file, so the client sees a plain exit with
            // that code.
            if (o.finish_status == 0) {
                FILE* f = fopen("kesta_finish_called", "w");
                if (f) {
                    fclose(f);
                }
            }
            leave(o.finish_status);
        }
    }
}

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// A small application on the client runtime for the runtime-against-client tests. It initialises
// the runtime and then carries out the steps of its command line one after another, writing one
// line per observation to standard output (flushed at once), which the test reads:
//
//   runtime_app [--opts SWTC] [--fake-clock] STEP...
//
// --opts picks the option flags (S slot_owner, W watch_client, T send_trickle_ups,
// C handle_control_msgs; default all). --fake-clock installs a virtual clock before
// kesta_init_options, so that every wait returns at once (meant for runs that end during the
// initialisation, such as the slot-lock wait; the timer thread would spin on it). Steps:
//   report CPU CKPT FRAC                    kesta_report_app_status -> "report RESULT"
//   report_aux CPU CKPT FRAC PID SENT RECV  kesta_report_app_status_aux -> "report RESULT"
//   trickle VARIETY TEXT                    kesta_send_trickle_up -> "trickle RESULT"
//   webgfx URL / rdp ADDRESS                the two announcements -> "announced"
//   wait FLAG / wait_clear FLAG             until the kesta_status flag is set / clear (60 s at
//                                           most) -> "FLAG" / "cleared FLAG" ("timeout FLAG",
//                                           exit 2)
//   checkpoint                              until kesta_time_to_checkpoint -> "in_checkpoint";
//                                           until quit or abort is requested -> "completing";
//                                           kesta_checkpoint_completed -> "completed"
//   standalone                              -> "standalone 0|1"
//   init_data                               -> "slot N wu_name NAME"
//   sleep S                                 kesta_sleep
//   request S                               kesta_wait_for_request -> "woken suspended=N
//                                           suspend_network=N" or "not woken"
//   finish STATUS                           "finishing", kesta_finish
//   temp_exit DELAY REASON notice|plain     kesta_temporary_exit -> "temp_exit RESULT" (when it
//                                           returns)
//   segv                                    a real segmentation fault
//   sigpipe                                 a write on a pipe without reader -> "survived"
// Leaving the steps without a finish exits with status 3.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/kesta_api.h"
#include "support/clock.h"
#include "support/fake_clock.h"

namespace {

void say(const std::string& line) {
    printf("%s\n", line.c_str());
    fflush(stdout);
}

std::atomic<int>* flag(const std::string& name) {
    if (name == "client_dead")
        return &kesta_status.client_dead;
    if (name == "suspended")
        return &kesta_status.suspended;
    if (name == "quit_requested")
        return &kesta_status.quit_requested;
    if (name == "reread_app_info")
        return &kesta_status.reread_app_info;
    if (name == "abort_requested")
        return &kesta_status.abort_requested;
    if (name == "suspend_network")
        return &kesta_status.suspend_network;
    say("unknown flag " + name);
    exit(4);
}

// Polls `done` every 0.05 s for at most 60 s.
template <typename F>
bool wait_for(F done) {
    double deadline = wall_seconds() + 60;
    while (!done()) {
        if (wall_seconds() > deadline)
            return false;
        kesta_sleep(0.05);
    }
    return true;
}

const char* arg(int argc, char** argv, int& i) {
    if (i + 1 >= argc) {
        say("missing argument");
        exit(4);
    }
    return argv[++i];
}

}  // namespace

int main(int argc, char** argv) {
    KESTA_OPTIONS options;
    memset(&options, 0, sizeof(options));
    std::string opts = "SWTC";
    std::unique_ptr<FakeClock> clock;
    int i = 1;
    for (; i < argc; i++) {
        if (strcmp(argv[i], "--opts") == 0 && i + 1 < argc) {
            opts = argv[++i];
        } else if (strcmp(argv[i], "--fake-clock") == 0) {
            clock = std::make_unique<FakeClock>();
        } else {
            break;
        }
    }
    options.slot_owner = opts.find('S') != std::string::npos;
    options.watch_client = opts.find('W') != std::string::npos;
    options.send_trickle_ups = opts.find('T') != std::string::npos;
    options.handle_control_msgs = opts.find('C') != std::string::npos;
    say("init " + std::to_string(kesta_init_options(options)));

    for (; i < argc; i++) {
        std::string step = argv[i];
        if (step == "report") {
            double cpu = atof(arg(argc, argv, i)), ckpt = atof(arg(argc, argv, i));
            double frac = atof(arg(argc, argv, i));
            say("report " + std::to_string(kesta_report_app_status(cpu, ckpt, frac)));
        } else if (step == "report_aux") {
            double cpu = atof(arg(argc, argv, i)), ckpt = atof(arg(argc, argv, i));
            double frac = atof(arg(argc, argv, i));
            int pid = atoi(arg(argc, argv, i));
            double sent = atof(arg(argc, argv, i)), recv = atof(arg(argc, argv, i));
            say("report " +
                std::to_string(kesta_report_app_status_aux(cpu, ckpt, frac, pid, sent, recv)));
        } else if (step == "trickle") {
            const char* variety = arg(argc, argv, i);
            const char* text = arg(argc, argv, i);
            say("trickle " + std::to_string(kesta_send_trickle_up(variety, text)));
        } else if (step == "webgfx") {
            kesta_web_graphics_url(arg(argc, argv, i));
            say("announced");
        } else if (step == "rdp") {
            kesta_remote_desktop_addr(arg(argc, argv, i));
            say("announced");
        } else if (step == "wait" || step == "wait_clear") {
            std::string name = arg(argc, argv, i);
            std::atomic<int>* f = flag(name);
            bool want = step == "wait";
            if (!wait_for([&] { return (*f != 0) == want; })) {
                say("timeout " + name);
                exit(2);
            }
            say(want ? name : "cleared " + name);
        } else if (step == "checkpoint") {
            if (!wait_for([] { return kesta_time_to_checkpoint(); })) {
                say("timeout checkpoint");
                exit(2);
            }
            say("in_checkpoint");
            if (!wait_for(
                    [] { return kesta_status.quit_requested || kesta_status.abort_requested; })) {
                say("timeout request");
                exit(2);
            }
            say("completing");
            kesta_checkpoint_completed();
            say("completed");
        } else if (step == "standalone") {
            say(std::string("standalone ") + (kesta_is_standalone() ? "1" : "0"));
        } else if (step == "init_data") {
            APP_INIT_DATA aid;
            kesta_get_init_data(aid);
            say("slot " + std::to_string(aid.slot) + " wu_name " + aid.wu_name);
        } else if (step == "sleep") {
            kesta_sleep(atof(arg(argc, argv, i)));
        } else if (step == "request") {
            if (kesta_wait_for_request(atof(arg(argc, argv, i)))) {
                say("woken suspended=" + std::to_string(kesta_status.suspended.load()) +
                    " suspend_network=" + std::to_string(kesta_status.suspend_network.load()));
            } else {
                say("not woken");
            }
        } else if (step == "finish") {
            int status = atoi(arg(argc, argv, i));
            say("finishing");
            kesta_finish(status);
        } else if (step == "temp_exit") {
            int delay = atoi(arg(argc, argv, i));
            const char* reason = arg(argc, argv, i);
            bool notice = strcmp(arg(argc, argv, i), "notice") == 0;
            say("temp_exit " + std::to_string(kesta_temporary_exit(delay, reason, notice)));
        } else if (step == "segv") {
            void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<volatile int*>(page) = 1;
        } else if (step == "sigpipe") {
            int fds[2];
            if (pipe(fds) != 0)
                exit(4);
            close(fds[0]);
            ssize_t n = write(fds[1], "x", 1);
            say(n < 0 ? "survived" : "wrote");
        } else {
            say("unknown step " + step);
            exit(4);
        }
    }
    return 3;
}

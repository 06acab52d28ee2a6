// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The runtime's process-wide private state, shared by the application's main thread (runtime
// calls, the SIGALRM handler) and the timer thread, and the timer thread's operations. Every
// field that both sides touch is atomic; the announcement texts are guarded by their own mutex.
// Included by the runtime's sources and its tests only.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "runtime/channels.h"
#include "runtime/kesta_api.h"
#include "support/clock.h"
#include "support/files.h"

struct KESTA_RUNTIME {
    KESTA_OPTIONS options{};         // copied at initialisation, before the thread starts
    APP_INIT_DATA aid;               // main thread only
    std::atomic<int> client_pid{0};  // aid.client_pid, for the timer thread
    FILE_LOCK slot_lock;             // main thread only
    SHMEM_CHANNELS* area = nullptr;  // set before the thread starts; null: standalone
    std::atomic<bool> standalone{true};

    std::atomic<int> tick_count{0};
    std::atomic<int> heartbeat_deadline{0};
    std::atomic<int> critical_depth{0};  // written by the main thread only
    std::atomic<int> checkpoint_countdown{0};
    std::atomic<bool> checkpoint_due{false};
    std::atomic<int64_t> cpu_sample_usec{0};  // user + system, written by the SIGALRM handler
    double current_cpu_time = 0;              // main thread only
    double checkpoint_cpu_time = 0;           // main thread only

    std::atomic<bool> trickle_up_pending{false};
    std::mutex announce_mutex;  // guards the two texts and their pending flags
    char web_graphics_url[256] = {};
    bool web_graphics_url_pending = false;
    char remote_desktop_addr[256] = {};
    bool remote_desktop_addr_pending = false;

    std::atomic<bool> finishing{false};
    std::atomic<bool> timer_stopped{false};
    std::mutex status_mutex;  // held while a control message is applied
    // Posted by the timer thread when it has applied a control message or the network
    // suspension of a heartbeat changed; the application waits on it in kesta_wait_for_request.
    // Never destroyed: the timer thread, which is never joined, may post while exit() runs the
    // static destructors.
    WAKE_SIGNAL& request_wake = *new WAKE_SIGNAL;
};

static_assert(std::atomic<int64_t>::is_always_lock_free, "written in a signal handler");

extern KESTA_RUNTIME kesta_rt;

// The checkpoint period of the init data, truncated; 300 when 0 or less.
int effective_checkpoint_period();

// Creates the timer thread (stack 32768 bytes): 0, or the error number of pthread_create().
int start_timer_thread();
// One tick of the timer thread.
void timer_handler();
// The client is to be considered dead (message written to stderr when true).
bool client_dead_check();
// SIGALRM: takes the process's CPU-usage sample.
void alarm_signal_handler(int signo);
// The latest CPU sample in seconds.
double cpu_sample_seconds();

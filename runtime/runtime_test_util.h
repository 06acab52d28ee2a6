// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Helpers for the runtime's unit tests: a temporary slot directory, file reading and writing,
// the log-line prefix replaced by a fixed word, and a reset of the runtime's process-wide state.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/runtime_state.h"

// Gives tests a controlled start and comparable output. The runtime's state is the process-wide
// kesta_rt and kesta_status, so whatever one test leaves behind reaches the next unless
// reset_runtime runs in between. After the reset, run_ticks plays the timer thread's part on the
// calling thread, and strip_prefixes turns the captured log into text that can be compared
// exactly. SlotDir is independent of that state: it owns one directory, not copyable because its
// destructor deletes the tree.
class SlotDir {
  public:
    SlotDir() {
        char tmpl[] = "/tmp/runtime_test.XXXXXX";
        if (mkdtemp(tmpl))
            dir_ = tmpl;
    }
    ~SlotDir() {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "cannot remove %s\n", dir_.c_str());
    }
    SlotDir(const SlotDir&) = delete;
    SlotDir& operator=(const SlotDir&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void write(const std::string& name, const std::string& text) const {
        FILE* f = fopen(path(name).c_str(), "wb");
        // A fatal assertion returns from this function only, so the calling test goes on after a
        // failed open, with the failure recorded.
        ASSERT_NE(f, nullptr) << name;
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    std::string read(const std::string& name) const {
        std::string s;
        FILE* f = fopen(path(name).c_str(), "rb");
        if (!f)
            return "<missing>";
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            s.append(buf, n);
        fclose(f);
        return s;
    }
    bool exists(const std::string& name) const { return access(path(name).c_str(), F_OK) == 0; }

  private:
    std::string dir_;
};

// Length of a "12:34:56 (4242):" prefix at `p`, or 0.
inline size_t prefix_length(const char* p) {
    // A 'd' stands for one digit and other characters for themselves. For "12:34:56 (4242):" the
    // shape covers 10 characters, the digits take i to 14, and ")" and ":" make the result 16. A
    // terminating zero matches nothing, so the scan stops there.
    const char* shape = "dd:dd:dd (";
    size_t i = 0;
    for (; shape[i]; i++) {
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(p[i])) : p[i] != shape[i])
            return 0;
    }
    size_t digits = i;
    while (isdigit(static_cast<unsigned char>(p[i])))
        i++;
    if (i == digits || p[i] != ')' || p[i + 1] != ':')
        return 0;
    return i + 2;
}

// "12:34:56 (4242): text" -> "PREFIX: text" wherever such a prefix appears.
inline std::string strip_prefixes(const std::string& log) {
    std::string out;
    for (size_t i = 0; i < log.size();) {
        size_t n = prefix_length(log.c_str() + i);
        if (n) {
            out += "PREFIX:";
            // The blank after the colon is not part of the prefix and is copied by the next pass.
            i += n;
        } else {
            out += log[i++];
        }
    }
    return out;
}

// The runtime as before kesta_init_options, with `area` attached (null: standalone).
inline void reset_runtime(SHMEM_CHANNELS* area = nullptr, KESTA_OPTIONS options = {}) {
    kesta_rt.options = options;
    kesta_rt.aid.free_project_preferences();
    kesta_rt.aid.clear();
    kesta_rt.client_pid = 0;
    kesta_rt.area = area;
    kesta_rt.standalone = area == nullptr;
    kesta_rt.tick_count = 0;
    // In ticks, so 30 seconds from tick 0; the checkpoint countdown of 300 below is in seconds,
    // one step every ten ticks.
    kesta_rt.heartbeat_deadline = 300;
    kesta_rt.critical_depth = 0;
    kesta_rt.checkpoint_countdown = 300;
    kesta_rt.checkpoint_due = false;
    kesta_rt.cpu_sample_usec = 0;
    kesta_rt.current_cpu_time = 0;
    kesta_rt.checkpoint_cpu_time = 0;
    kesta_rt.trickle_up_pending = false;
    kesta_rt.web_graphics_url[0] = 0;
    kesta_rt.web_graphics_url_pending = false;
    kesta_rt.remote_desktop_addr[0] = 0;
    kesta_rt.remote_desktop_addr_pending = false;
    kesta_rt.finishing = false;
    kesta_rt.timer_stopped = false;
    (void)kesta_rt.request_wake.take();
    kesta_status.client_dead = 0;
    kesta_status.suspended = 0;
    kesta_status.quit_requested = 0;
    kesta_status.reread_app_info = 0;
    kesta_status.abort_requested = 0;
    kesta_status.suspend_network = 0;
    kesta_status.stop_signal = 0;
}

// Runs timer_handler `n` times.
inline void run_ticks(int n) {
    // No sleeping between ticks: 600 of them cover a simulated minute at once.
    for (int i = 0; i < n; i++)
        timer_handler();
}

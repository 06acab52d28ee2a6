// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// A virtual clock for tests: installs itself behind wall_seconds, monotonic_seconds and
// kesta_sleep while it lives. Sleeping advances the virtual time at once and records the request,
// so a test can check a schedule of waits without waiting. The wall clock and the monotonic clock
// move together, except that step_wall moves the wall clock alone (as a person or NTP setting
// the time does). Thread-safe.
#pragma once

#include <mutex>
#include <vector>

#include "support/clock.h"

class FakeClock : public Clock {
  public:
    explicit FakeClock(double start = 1.7e9) : now_(start), monotonic_(start) { set_clock(this); }
    ~FakeClock() override { set_clock(nullptr); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    double now() override {
        std::lock_guard<std::mutex> g(mu_);
        return now_;
    }
    double monotonic() override {
        std::lock_guard<std::mutex> g(mu_);
        return monotonic_;
    }
    void sleep(double seconds) override {
        std::lock_guard<std::mutex> g(mu_);
        sleeps_.push_back(seconds);
        if (seconds > 0) {
            now_ += seconds;
            monotonic_ += seconds;
        }
    }
    // Time passes (a stall, a slow command); a negative value moves the wall clock back alone.
    void advance(double seconds) {
        std::lock_guard<std::mutex> g(mu_);
        now_ += seconds;
        if (seconds > 0)
            monotonic_ += seconds;
    }
    // The wall clock is set forward or back; no time passes.
    void step_wall(double seconds) {
        std::lock_guard<std::mutex> g(mu_);
        now_ += seconds;
    }
    std::vector<double> sleeps() {
        std::lock_guard<std::mutex> g(mu_);
        return sleeps_;
    }
    void clear_sleeps() {
        std::lock_guard<std::mutex> g(mu_);
        sleeps_.clear();
    }

  private:
    std::mutex mu_;
    double now_;
    double monotonic_;
    std::vector<double> sleeps_;
};

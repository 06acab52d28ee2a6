// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// A virtual clock for tests: installs itself behind wall_seconds and kesta_sleep while it lives.
// Sleeping advances the virtual time at once and records the request, so a test can check a
// schedule of waits without waiting. Thread-safe.
#pragma once

#include <mutex>
#include <vector>

#include "support/clock.h"

class FakeClock : public Clock {
  public:
    explicit FakeClock(double start = 1.7e9) : now_(start) { set_clock(this); }
    ~FakeClock() override { set_clock(nullptr); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    double now() override {
        std::lock_guard<std::mutex> g(mu_);
        return now_;
    }
    void sleep(double seconds) override {
        std::lock_guard<std::mutex> g(mu_);
        sleeps_.push_back(seconds);
        if (seconds > 0)
            now_ += seconds;
    }
    void advance(double seconds) {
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
    std::vector<double> sleeps_;
};

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "support/clock.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>

namespace {

std::atomic<Clock*> installed_clock{nullptr};

double real_now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

double real_monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void real_sleep(double seconds) {
    // The target is kept on the monotonic clock: against the wall clock, a step back of an hour
    // while asleep would make this sleep an hour longer.
    double target = real_monotonic() + seconds - 0.01;
    double remaining = seconds;
    while (remaining > 0) {
        if (remaining >= 1) {
            // A day at a time, so a huge request never overflows the conversion.
            sleep(remaining > 86400 ? 86400u : static_cast<unsigned>(remaining));
        } else {
            usleep(static_cast<useconds_t>(std::fmod(remaining * 1e6, 1e6)));
        }
        remaining = target - real_monotonic();
    }
}

}  // namespace

double wall_seconds() {
    Clock* c = installed_clock.load(std::memory_order_acquire);
    return c ? c->now() : real_now();
}

double monotonic_seconds() {
    Clock* c = installed_clock.load(std::memory_order_acquire);
    return c ? c->monotonic() : real_monotonic();
}

void kesta_sleep(double seconds) {
    Clock* c = installed_clock.load(std::memory_order_acquire);
    if (c) {
        c->sleep(seconds);
        return;
    }
    real_sleep(seconds);
}

void set_clock(Clock* clock) {
    installed_clock.store(clock, std::memory_order_release);
}

void WAKE_SIGNAL::post() {
    {
        std::lock_guard<std::mutex> g(mu_);
        posted_ = true;
    }
    cv_.notify_one();
}

bool WAKE_SIGNAL::take() {
    std::lock_guard<std::mutex> g(mu_);
    bool was = posted_;
    posted_ = false;
    return was;
}

bool kesta_wait(double seconds, WAKE_SIGNAL& wake) {
    Clock* c = installed_clock.load(std::memory_order_acquire);
    if (c)
        return c->wait(seconds, wake);
    // A day at most, so a huge request never overflows the conversion.
    if (seconds > 86400)
        seconds = 86400;
    std::unique_lock<std::mutex> lock(wake.mu_);
    if (seconds > 0 && !wake.posted_) {
        auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
        wake.cv_.wait_until(lock, until, [&] { return wake.posted_; });
    }
    bool woken = wake.posted_;
    wake.posted_ = false;
    return woken;
}

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Wall-clock time, a clock that does not jump, and sleeping: the one place where the program
// reads the clock and waits. Every subsystem calls wall_seconds, monotonic_seconds and
// kesta_sleep; a test replaces them with a virtual clock through set_clock
// (support/fake_clock.h has one) so that deadlines, back-offs and measured durations run without
// sleeping them out. Thread-safe; the installed clock must outlive its use.
#pragma once

#include <condition_variable>
#include <mutex>

// Seconds since the epoch (gettimeofday seconds + microseconds / 1e6), or the virtual clock.
double wall_seconds();

// Seconds on a clock that only moves forward, at the pace of time (CLOCK_MONOTONIC), from an
// arbitrary origin: a step of the wall clock (by hand, by NTP) does not move it, and on Linux it
// stands still while the host is suspended. For measuring how long something lasted.
double monotonic_seconds();

// Sleeps about `seconds` (returns about 10 ms early, never much later), resuming after signal
// interruptions; measured on the monotonic clock, so a step of the wall clock neither lengthens
// nor shortens it. A request of 0 or less returns at once.
void kesta_sleep(double seconds);

// A wake-up call that one thread posts for another waiting in kesta_wait. Thread-safe.
class WAKE_SIGNAL {
  public:
    void post();
    // True, and cleared, when posted since the last take.
    bool take();

  private:
    friend bool kesta_wait(double seconds, WAKE_SIGNAL& wake);
    std::mutex mu_;
    std::condition_variable cv_;
    bool posted_ = false;
};

// Waits `seconds` (the whole time, not 10 ms less as kesta_sleep), or less when `wake` is posted
// meanwhile (a post since the last take ends it at once); true when a post ended it (taken).
// Signals that interrupt the wait resume it; one wake-up at the end. A wait of 0 or less only
// takes a post.
bool kesta_wait(double seconds, WAKE_SIGNAL& wake);

// The clock behind wall_seconds, monotonic_seconds, kesta_sleep and kesta_wait.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual double now() = 0;
    // A virtual clock whose wall time never jumps may use it for both.
    virtual double monotonic() { return now(); }
    virtual void sleep(double seconds) = 0;
    // A virtual clock sleeps the whole time unless a post came before.
    virtual bool wait(double seconds, WAKE_SIGNAL& wake) {
        if (wake.take())
            return true;
        sleep(seconds);
        return wake.take();
    }
};

// Installs `clock` (nullptr: the real clock again). Meant for tests; the program never calls it.
void set_clock(Clock* clock);

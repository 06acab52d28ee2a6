// Wall-clock time and sleeping: the one place where the program reads the clock and waits.
// Every subsystem calls wall_seconds and kesta_sleep; a test replaces both with a virtual clock
// through set_clock (support/fake_clock.h has one) so that deadlines and back-offs run without
// sleeping them out. Thread-safe; the installed clock must outlive its use.
#pragma once

// Seconds since the epoch (gettimeofday seconds + microseconds / 1e6), or the virtual clock.
double wall_seconds();

// Sleeps about `seconds` (returns about 10 ms early, never much later), resuming after signal
// interruptions. A request of 0 or less returns at once.
void kesta_sleep(double seconds);

// The clock behind wall_seconds and kesta_sleep.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual double now() = 0;
    virtual void sleep(double seconds) = 0;
};

// Installs `clock` (nullptr: the real clock again). Meant for tests; the program never calls it.
void set_clock(Clock* clock);

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "support/clock.h"

#include <signal.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_clock.h"

namespace {

// Checks the clock functions on the real clock, where elapsed time is compared with a separate
// gettimeofday reading, and on a FakeClock, where exact times and recorded sleeps are compared.
// The real-clock tests of long sleeps and waits run under a repeating SIGALRM, so they also cover
// resuming after interruptions. The installed clock is shared by the whole process, so a FakeClock
// must be gone before a test that needs real time.
double real_now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

// SIGALRM every 0.1 s while it lives, with a handler that does nothing and no SA_RESTART, so
// every sleep is cut short as under the runtime's interval timer.
class AlarmEveryTenthSecond {
  public:
    AlarmEveryTenthSecond() {
        struct sigaction sa = {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &old_action_);
        struct itimerval it = {{0, 100000}, {0, 100000}};
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    ~AlarmEveryTenthSecond() {
        struct itimerval it = {};
        // The timer is disarmed before the old action returns: a SIGALRM arriving under the
        // default action would end the process.
        setitimer(ITIMER_REAL, &it, nullptr);
        sigaction(SIGALRM, &old_action_, nullptr);
    }

  private:
    struct sigaction old_action_;
};

TEST(KestaSleep, ResumesAfterSignalsUntilTheTimeHasPassed) {
    AlarmEveryTenthSecond alarms;
    for (double seconds : {0.25, 1.05}) {
        double start = real_now();
        kesta_sleep(seconds);
        // The margin is the 10 ms by which kesta_sleep may return early, plus 1 ms for measuring:
        // 0.25 must last at least 0.239 s.
        EXPECT_GE(real_now() - start, seconds - 0.011) << seconds;
    }
}

TEST(KestaSleep, NothingToSleep) {
    kesta_sleep(0);
    kesta_sleep(-3);
}

TEST(WallSeconds, RealClock) {
    double before = real_now();
    double now = wall_seconds();
    EXPECT_GE(now, before);
    EXPECT_LT(now, before + 60);
}

TEST(MonotonicSeconds, RealClockMovesForwardAtThePaceOfTime) {
    double before = monotonic_seconds();
    double wall_before = real_now();
    kesta_sleep(0.2);
    double passed = monotonic_seconds() - before;
    EXPECT_GE(passed, 0.19 - 0.011);
    EXPECT_LT(passed, (real_now() - wall_before) + 0.05);
}

TEST(FakeClock, ReplacesTheClockWhileItLives) {
    {
        FakeClock clock(1000);
        EXPECT_EQ(wall_seconds(), 1000);
        kesta_sleep(2.5);
        kesta_sleep(0);
        clock.advance(1);
        EXPECT_EQ(wall_seconds(), 1003.5);
        EXPECT_EQ(clock.sleeps(), (std::vector<double>{2.5, 0}));
        clock.clear_sleeps();
        EXPECT_TRUE(clock.sleeps().empty());
    }
    // With the FakeClock gone, real time is back, far above the virtual 1003.5.
    EXPECT_GT(wall_seconds(), real_now() - 60);
}

TEST(FakeClock, WallStepsLeaveTheMonotonicClockAlone) {
    FakeClock clock(1000);
    EXPECT_EQ(monotonic_seconds(), 1000);
    kesta_sleep(2);
    clock.advance(3);
    EXPECT_EQ(monotonic_seconds(), 1005);
    clock.step_wall(3600);
    clock.step_wall(-7200);
    clock.advance(-5);  // the wall clock set back while nothing happened
    // The steps add up to -3600 and the negative advance takes 5 more, giving -2600, while the
    // monotonic clock stays at 1005.
    EXPECT_EQ(wall_seconds(), 1000 + 5 - 3600 - 5);
    EXPECT_EQ(monotonic_seconds(), 1005);
}

}  // namespace

TEST(KestaWait, WaitsTheWholeTimeThroughSignalsUnlessPosted) {
    AlarmEveryTenthSecond alarms;
    WAKE_SIGNAL wake;
    double start = real_now();
    EXPECT_FALSE(kesta_wait(0.25, wake));
    EXPECT_GE(real_now() - start, 0.25);
    // A post from another thread ends a long wait; one made before the call ends it at once.
    std::thread poster([&] { wake.post(); });
    // The post may land before or during the wait; both must return true.
    EXPECT_TRUE(kesta_wait(3600, wake));
    poster.join();
    wake.post();
    EXPECT_TRUE(kesta_wait(3600, wake));
    EXPECT_FALSE(kesta_wait(0, wake));  // taken
    EXPECT_FALSE(wake.take());
}

TEST(KestaWait, OnTheFakeClock) {
    FakeClock clock(1000);
    WAKE_SIGNAL wake;
    EXPECT_FALSE(kesta_wait(1, wake));
    wake.post();
    EXPECT_TRUE(kesta_wait(1, wake));
    // One second passed, not two: the second wait found the post and slept nothing.
    EXPECT_EQ(wall_seconds(), 1001);
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{1}));
}

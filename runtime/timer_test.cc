// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/diagnostics.h"
#include "runtime/runtime_state.h"
#include "runtime/runtime_test_util.h"

namespace {

// Plays both the client and the timer thread: a test puts messages into area_, advances time with
// ticks(), then checks the status flags, the wake signal, the outgoing channels and stderr.
// Everything runs on the test's own thread, so a tick has finished before the next check. Messages
// and stop signals are handled on every tick, but the countdown, the client check and outgoing
// posts only on every tenth, which explains pairs such as 9 ticks and then 1. SetUp restarts the
// count at 0, so tick numbers can be worked out by adding up the calls.
class TimerTick : public testing::Test {
  protected:
    void SetUp() override {
        // Zeroed flags mean empty channels; this also drops messages left over when a test calls
        // SetUp again.
        memset(&area_, 0, sizeof(area_));
        KESTA_OPTIONS options{};
        options.slot_owner = 1;
        options.watch_client = 1;
        options.send_trickle_ups = 1;
        options.handle_control_msgs = 1;
        reset_runtime(&area_, options);
    }
    // Detaches area_ from kesta_rt before the fixture holding it is destroyed.
    void TearDown() override { reset_runtime(); }
    // Runs n ticks and returns what they wrote to stderr, prefixes replaced.
    std::string ticks(int n) {
        testing::internal::CaptureStderr();
        run_ticks(n);
        return strip_prefixes(testing::internal::GetCapturedStderr());
    }
    std::string take(MSG_CHANNEL& ch) {
        char buf[1024];
        // Taking a message also empties the channel, which lets the timer code post the next one.
        return ch.take_msg(buf) ? buf : "<empty>";
    }
    SHMEM_CHANNELS area_;
};

TEST_F(TimerTick, NoHeartbeatForThirtySecondsMeansClientDead) {
    // The deadline is tick 300 and must be exceeded. The check at tick 300 therefore passes, and
    // the next one comes at tick 310.
    EXPECT_EQ(ticks(309), "");
    EXPECT_EQ(kesta_status.client_dead, 0);
    EXPECT_EQ(ticks(1),
              "PREFIX: No heartbeat from client for 30 sec - exiting\n"
              "PREFIX: timer handler: client dead, exiting\n");
    EXPECT_EQ(kesta_status.client_dead, 1);
}

TEST_F(TimerTick, HeartbeatMovesTheDeadline) {
    ticks(250);
    ASSERT_TRUE(area_.heartbeat.post_msg("<heartbeat/>"));
    ticks(1);  // tick 251: deadline 551
    EXPECT_FALSE(area_.heartbeat.has_msg());
    // Without the heartbeat, the check at tick 310 would have written its message here.
    EXPECT_EQ(ticks(308), "");  // up to tick 559; the next whole second after 551 is 560
    EXPECT_EQ(kesta_status.client_dead, 0);
    ticks(1);
    EXPECT_EQ(kesta_status.client_dead, 1);
}

TEST_F(TimerTick, EndedClientProcessIsFoundWithinTenSeconds) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    // The child must be reaped: kill() with signal 0 still succeeds on a zombie, and only ESRCH
    // counts as gone.
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    kesta_rt.client_pid = pid;
    // With a process id set, the process is probed only at multiples of 100 ticks.
    EXPECT_EQ(ticks(99), "");
    EXPECT_EQ(ticks(1),
              "PREFIX: KESTA client no longer exists - exiting\n"
              "PREFIX: timer handler: client dead, exiting\n");
    EXPECT_EQ(kesta_status.client_dead, 1);
}

TEST_F(TimerTick, LiveClientProcessIsNotDeadWithoutHeartbeats) {
    kesta_rt.client_pid = getpid();
    // Far past the heartbeat deadline of 300, which is not consulted while client_pid is set; the
    // process is probed ten times instead.
    EXPECT_EQ(ticks(1000), "");
    EXPECT_EQ(kesta_status.client_dead, 0);
}

TEST_F(TimerTick, NoClientCheckInsideACriticalSectionOrWithoutWatchClient) {
    kesta_rt.critical_depth = 1;
    // Ticks 310 to 400 are past the deadline, yet critical_depth keeps the check from running.
    EXPECT_EQ(ticks(400), "");
    EXPECT_EQ(kesta_status.client_dead, 0);
    kesta_rt.critical_depth = 0;
    // The count stands at 400, so with the option still on the next whole second would report a
    // dead client.
    kesta_rt.options.watch_client = 0;
    ASSERT_TRUE(area_.heartbeat.post_msg("<heartbeat/>"));
    EXPECT_EQ(ticks(400), "");
    EXPECT_EQ(kesta_status.client_dead, 0);
    EXPECT_TRUE(area_.heartbeat.has_msg());  // not read
}

// Suspend is tested before resume in the handler, so a message holding both ends up resumed
// whichever comes first in the text. Quit and abort stay set through later messages. Tags must
// match exactly, including case and blanks.
TEST_F(TimerTick, ControlItemsSetTheStatusFlags) {
    struct {
        std::vector<const char*> messages;
        int suspended, quit, abort, reread;
    } rows[] = {
        {{"<suspend/>"}, 1, 0, 0, 0},
        {{"<suspend/>", "<resume/>"}, 0, 0, 0, 0},
        {{"<suspend/><resume/>"}, 0, 0, 0, 0},
        {{"<resume/><suspend/>"}, 0, 0, 0, 0},
        {{"<quit/><abort/>"}, 0, 1, 1, 0},
        {{"<quit/>", "<resume/>"}, 0, 1, 0, 0},
        {{"junk <reread_app_info/> more <suspend/>"}, 1, 0, 0, 1},
        {{"<QUIT/>", "<abort />"}, 0, 0, 0, 0},
    };
    for (auto& row : rows) {
        // Starts each row from cleared flags, since quit, abort and reread would otherwise carry
        // over.
        SetUp();
        for (const char* msg : row.messages) {
            ASSERT_TRUE(area_.control.post_msg(msg));
            // A channel holds one message at a time, so each needs its own tick before the next
            // can be posted.
            ticks(1);
            EXPECT_FALSE(area_.control.has_msg());
        }
        std::string label = row.messages[0];
        EXPECT_EQ(kesta_status.suspended, row.suspended) << label;
        EXPECT_EQ(kesta_status.quit_requested, row.quit) << label;
        EXPECT_EQ(kesta_status.abort_requested, row.abort) << label;
        EXPECT_EQ(kesta_status.reread_app_info, row.reread) << label;
    }
}

TEST_F(TimerTick, ControlChannelIsNotReadWithoutTheOption) {
    kesta_rt.options.handle_control_msgs = 0;
    ASSERT_TRUE(area_.control.post_msg("<quit/>"));
    // Control messages are read on every tick, so even one tick would have emptied the channel
    // with the option on.
    ticks(5);
    EXPECT_TRUE(area_.control.has_msg());
    EXPECT_EQ(kesta_status.quit_requested, 0);
}

// The rows share one state on purpose: each message replaces the value left by the one before, so
// a message without the element turns a 1 into 0. The element counts even when the message has no
// heartbeat tag, and any non-zero integer is stored as 1.
TEST_F(TimerTick, SuspendNetworkFromEachHeartbeat) {
    struct {
        const char* msg;
        int expected;
    } rows[] = {
        {"<heartbeat/><suspend_network/>", 1},
        {"<heartbeat/>", 0},
        {"<heartbeat/><suspend_network />", 1},
        {"<suspend_network>1</suspend_network>", 1},
        {"<suspend_network>7</suspend_network><heartbeat/>", 1},
        {"<suspend_network>0</suspend_network>", 0},
        {"<suspend_network>1</suspend_network>", 1},
        {"<suspend_network>yes</suspend_network>", 0},
        {"<suspend_network>1</suspend_network>", 1},
        {"<other/>", 0},
        {"<heartbeat/><suspend_network>0x10</suspend_network>", 1},  // read with base 0
        {"<suspend_network> 2 </suspend_network>", 1},
    };
    for (auto& row : rows) {
        ASSERT_TRUE(area_.heartbeat.post_msg(row.msg));
        ticks(1);
        EXPECT_EQ(kesta_status.suspend_network, row.expected) << row.msg;
    }
}

// Row order matters, as suspend_network carries over: the first message with the element changes 0
// to 1 and wakes, its repeat changes nothing, and the plain heartbeat changes it back to 0 and
// wakes again. A control message wakes the application whether or not a flag changed.
TEST_F(TimerTick, ControlMessagesAndNetworkChangesWakeTheApplication) {
    struct {
        MSG_CHANNEL* channel;
        const char* msg;  // nullptr: a tick without a message
        bool wakes;
    } rows[] = {
        {nullptr, nullptr, false},
        {&area_.control, "<suspend/>", true},
        {&area_.control, "<resume/>", true},
        {&area_.control, "<reread_app_info/>", true},
        {&area_.heartbeat, "<heartbeat/>", false},
        {&area_.heartbeat, "<heartbeat/><suspend_network/>", true},
        {&area_.heartbeat, "<heartbeat/><suspend_network/>", false},
        {&area_.heartbeat, "<heartbeat/>", true},
    };
    for (auto& row : rows) {
        if (row.msg) {
            ASSERT_TRUE(row.channel->post_msg(row.msg));
        }
        ticks(1);
        // take() also clears the signal, so a wake is not counted again in the next row.
        EXPECT_EQ(kesta_rt.request_wake.take(), row.wakes) << (row.msg ? row.msg : "no message");
    }
    // The application's wait ends at once on a request that came before it.
    ASSERT_TRUE(area_.control.post_msg("<quit/>"));
    ticks(1);
    EXPECT_TRUE(kesta_wait_for_request(3600));
    // The one post was used up by the wait above, so nothing is left to report.
    EXPECT_FALSE(kesta_wait_for_request(0));
}

// A stop signal becomes a quit at the next tick, with its number, and wakes the application
// once; without a client as well, since it comes from the system.
TEST_F(TimerTick, StopSignalBecomesAQuitAndWakesTheApplication) {
    SlotDir slot;  // for the child's stderr.txt
    for (bool standalone : {false, true}) {
        SCOPED_TRACE(standalone ? "standalone" : "with a client");
        // Runs in a child process, so the recorded signal and the installed handlers do not reach
        // the second round or later tests. The flags are still 0 right after raise(), because the
        // handler only records the number and the tick converts it. During the 20 further ticks
        // the stop_signal already set prevents a second wake. Exit status 4 means the directory
        // change failed, 3 that a check did.
        EXPECT_EXIT(
            {
                if (chdir(slot.dir().c_str()) != 0)
                    _exit(4);
                kesta_init_diagnostics();
                if (standalone)
                    reset_runtime(nullptr, kesta_rt.options);
                raise(SIGTERM);
                bool before = kesta_status.quit_requested == 0 && kesta_status.stop_signal == 0;
                run_ticks(1);
                bool taken = kesta_status.quit_requested == 1 &&
                             kesta_status.stop_signal == SIGTERM && kesta_rt.request_wake.take();
                run_ticks(20);
                bool once = !kesta_rt.request_wake.take();
                _exit(before && taken && once ? 0 : 3);
            },
            testing::ExitedWithCode(0), "");
    }
}

TEST_F(TimerTick, CheckpointDueWhenTheCountdownRunsOut) {
    kesta_rt.checkpoint_countdown = 60;
    kesta_status.suspended = 1;  // the countdown runs on while suspended
    // The countdown drops once per ten ticks, so 59 steps leave it at 1 and tick 600 brings it to
    // 0. The missing heartbeat sets client_dead on the way, which does not stop the countdown.
    ticks(599);
    EXPECT_FALSE(kesta_rt.checkpoint_due);
    ticks(1);
    EXPECT_TRUE(kesta_rt.checkpoint_due);
    ticks(100);
    EXPECT_TRUE(kesta_rt.checkpoint_due);
    // Once the checkpoint is due the countdown stands still, so it does not go below 0.
    EXPECT_EQ(kesta_rt.checkpoint_countdown, 0);
}

TEST_F(TimerTick, TrickleUpNoticeWaitsWhileTheChannelIsFull) {
    ASSERT_TRUE(area_.trickle_up.post_msg("old"));
    kesta_rt.trickle_up_pending = true;
    // Posting is tried at ticks 10 and 20 and refused both times; the pending flag is cleared only
    // after a successful post.
    ticks(20);
    EXPECT_EQ(take(area_.trickle_up), "old");
    EXPECT_TRUE(kesta_rt.trickle_up_pending);
    // Ticks 21 to 29 contain no whole second, so the emptied channel is not filled before tick 30.
    ticks(9);
    EXPECT_FALSE(area_.trickle_up.has_msg());
    ticks(1);
    EXPECT_EQ(take(area_.trickle_up), "<have_new_trickle_up/>\n");
    EXPECT_FALSE(kesta_rt.trickle_up_pending);
    ticks(10);
    EXPECT_FALSE(area_.trickle_up.has_msg());  // posted once
}

TEST_F(TimerTick, AnnouncementsGoOutOnePerTickWebGraphicsFirst) {
    // Set first but sent second: the graphics URL is looked at first, and once posted it fills the
    // channel, so the address has to wait for a later whole second.
    kesta_remote_desktop_addr("localhost:5901");
    kesta_web_graphics_url("http://localhost:8080");
    ticks(10);
    EXPECT_EQ(take(area_.announce), "<web_graphics_url>http://localhost:8080</web_graphics_url>");
    ticks(9);
    EXPECT_FALSE(area_.announce.has_msg());
    ticks(1);
    EXPECT_EQ(take(area_.announce), "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
    // Each pending flag was cleared when its text was posted, so nothing is repeated.
    ticks(10);
    EXPECT_FALSE(area_.announce.has_msg());
}

TEST_F(TimerTick, AnnouncementWaitsForAnEmptyChannelAndTheLatestTextWins) {
    ASSERT_TRUE(area_.announce.post_msg("held"));
    kesta_web_graphics_url("http://first");
    ticks(10);
    kesta_web_graphics_url("http://second");
    ticks(10);
    EXPECT_EQ(take(area_.announce), "held");
    ticks(10);
    EXPECT_EQ(take(area_.announce), "<web_graphics_url>http://second</web_graphics_url>");
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "runtime/kesta_api.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "runtime/diagnostics.h"
#include "runtime/runtime_state.h"
#include "runtime/runtime_test_util.h"
#include "support/errors.h"
#include "support/fake_clock.h"
#include "support/faulty_disk.h"
#include "support/files.h"

namespace {

// Works in its own slot directory (the runtime's files are relative to the current one).
class Runtime : public testing::Test {
  protected:
    // Each test starts in the slot directory with the four options on and an empty area attached.
    // No timer thread is started here; tests drive the ticks by hand with run_ticks or start the
    // runtime in a child process.
    void SetUp() override {
        ASSERT_NE(getcwd(old_cwd_, sizeof(old_cwd_)), nullptr);
        ASSERT_EQ(chdir(slot_.dir().c_str()), 0);
        // Zero bytes mean channels with no message pending, so the first post into each one is
        // accepted.
        memset(&area_, 0, sizeof(area_));
        options_ = KESTA_OPTIONS{};
        options_.slot_owner = 1;
        options_.watch_client = 1;
        options_.send_trickle_ups = 1;
        options_.handle_control_msgs = 1;
        reset_runtime(&area_, options_);
    }
    // The runtime lets go of area_ first, since that member dies with the fixture while kesta_rt
    // lives on. The old directory is restored while slot_ still exists.
    void TearDown() override {
        reset_runtime();
        ASSERT_EQ(chdir(old_cwd_), 0);
    }
    // Plays the client's side: taking a message also empties the channel, so the next post
    // succeeds. The "<empty>" text makes a missing message readable in a failed comparison.
    std::string take(MSG_CHANNEL& ch) {
        char buf[1024];
        return ch.take_msg(buf) ? buf : "<empty>";
    }
    // Time and process id differ from run to run, so each message prefix is replaced by the fixed
    // word PREFIX before the comparison.
    std::string stderr_log() { return strip_prefixes(slot_.read("stderr.txt")); }
    // Adds the outer element that the parser looks for as its start tag. The body brings its own
    // line ends.
    void write_init_data(const std::string& body) {
        slot_.write("init_data.xml", "<app_init_data>\n" + body + "</app_init_data>\n");
    }

    SlotDir slot_;
    char old_cwd_[4096];
    // Ordinary memory in place of the shared area, which lets a test read what was posted and post
    // control messages itself.
    SHMEM_CHANNELS area_;
    KESTA_OPTIONS options_;
};

using RuntimeDeathTest = Runtime;

TEST_F(Runtime, StatusMessageLines) {
    ASSERT_EQ(kesta_report_app_status(12.5, 10, 0.25), 0);
    EXPECT_EQ(take(area_.status),
              "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
              "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
              "<fraction_done>2.500000e-01</fraction_done>\n");
    // With the three optional values non-zero their lines follow in a fixed order. The first
    // message was taken above, otherwise this post would be refused.
    ASSERT_EQ(kesta_report_app_status_aux(1, 0, 0.5, 4321, 1000, 2048.5), 0);
    EXPECT_EQ(take(area_.status),
              "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>5.000000e-01</fraction_done>\n"
              "<other_pid>4321</other_pid>\n"
              "<bytes_sent>1000.000000</bytes_sent>\n"
              "<bytes_received>2048.500000</bytes_received>\n");
    // Optional lines are independent of each other: a process id and a sent count of 0 vanish
    // while the received count stays.
    ASSERT_EQ(kesta_report_app_status_aux(1, 0, 0.5, 0, 0, 7), 0);
    EXPECT_EQ(take(area_.status),
              "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>5.000000e-01</fraction_done>\n"
              "<bytes_received>7.000000</bytes_received>\n");
}

TEST_F(Runtime, FullStatusChannelGivesErrWriteAndKeepsTheOldMessage) {
    ASSERT_EQ(kesta_report_app_status(1, 0, 0.1), 0);
    // The channel holds one message, so the second post fails, and the fraction read below is
    // still 0.1, not 0.2.
    EXPECT_EQ(kesta_report_app_status(2, 0, 0.2), ERR_WRITE);
    EXPECT_NE(take(area_.status).find("<fraction_done>1.000000e-01</fraction_done>"),
              std::string::npos);
}

TEST_F(Runtime, StandaloneSendsNothing) {
    // A null area puts the runtime back into standalone mode, replacing the link made by SetUp.
    reset_runtime(nullptr, options_);
    EXPECT_EQ(kesta_report_app_status(1, 0, 0.1), 0);
    kesta_web_graphics_url("http://x");
    // The call returns before it touches the flag, so nothing is left over that a later link could
    // send.
    EXPECT_FALSE(kesta_rt.web_graphics_url_pending);
    EXPECT_TRUE(kesta_is_standalone());
}

TEST_F(Runtime, TrickleUpFileAndNotice) {
    ASSERT_EQ(kesta_send_trickle_up("cpu_time", "<cpu_time>12.000000</cpu_time>"), 0);
    EXPECT_EQ(slot_.read("trickle_up.xml"),
              "<variety>cpu_time</variety>\n<cpu_time>12.000000</cpu_time>");
    EXPECT_TRUE(kesta_rt.trickle_up_pending);
    // The call itself just raises the flag. Ten ticks are one second of the timer thread's work,
    // enough for it to post the notice.
    run_ticks(10);
    EXPECT_EQ(take(area_.trickle_up), "<have_new_trickle_up/>\n");
    // A newer one replaces the file.
    ASSERT_EQ(kesta_send_trickle_up("v2", "x"), 0);
    // The shorter second text would leave a tail of the first one behind if the file were not
    // truncated on opening.
    EXPECT_EQ(slot_.read("trickle_up.xml"), "<variety>v2</variety>\nx");
}

TEST_F(Runtime, TrickleUpErrors) {
    // An empty text fails after the file has been created, which is why the file has to be removed
    // before the directory is made below. The client is told nothing, as the flag stays down.
    EXPECT_EQ(kesta_send_trickle_up("v", ""), ERR_WRITE);
    EXPECT_FALSE(kesta_rt.trickle_up_pending);
    kesta_rt.options.send_trickle_ups = 0;
    EXPECT_EQ(kesta_send_trickle_up("v", "t"), ERR_NO_OPTION);
    kesta_rt.options.send_trickle_ups = 1;
    ASSERT_EQ(unlink("trickle_up.xml"), 0);
    // A directory of that name cannot be opened for writing, whatever rights the user running the
    // test has.
    ASSERT_EQ(mkdir("trickle_up.xml", 0755), 0);
    EXPECT_EQ(kesta_send_trickle_up("v", "t"), ERR_FOPEN);
}

TEST_F(Runtime, MsgPrefixShapeAndCut) {
    char buf[64];
    kesta_msg_prefix(buf, sizeof(buf));
    EXPECT_EQ(prefix_length(buf), strlen(buf)) << buf;
    // The first eight characters are the time as HH:MM:SS and change from run to run; the rest is
    // fixed for this process.
    EXPECT_EQ(std::string(buf).substr(8), " (" + std::to_string(getpid()) + "):");
    char small[6];
    kesta_msg_prefix(small, sizeof(small));
    // Six bytes hold five characters and the terminating null.
    EXPECT_EQ(strlen(small), 5u);
}

TEST_F(Runtime, EffectiveCheckpointPeriod) {
    struct {
        double period;
        // The rows cover the cut to whole seconds (60.9 to 60), values that end at zero or below
        // (0.5, 0, -5), and values that must not reach the integer cast (NAN, 1e300). The last two
        // groups give the default of 300.
        int expected;
    } rows[] = {{60, 60}, {60.9, 60}, {0.5, 300}, {0, 300}, {-5, 300}, {NAN, 300}, {1e300, 300}};
    for (auto& row : rows) {
        kesta_rt.aid.checkpoint_period = row.period;
        EXPECT_EQ(effective_checkpoint_period(), row.expected) << row.period;
    }
}

TEST_F(Runtime, ParseInitDataFileFallsBackTo300OnlyWithoutTheFile) {
    // These calls run in the test process itself, without the diagnostics set up, so the messages
    // are captured from stderr instead of read from stderr.txt.
    testing::internal::CaptureStderr();
    EXPECT_EQ(kesta_parse_init_data_file(), ERR_FOPEN);
    EXPECT_EQ(kesta_rt.aid.checkpoint_period, 300);
    write_init_data("<slot>2</slot>\n");
    EXPECT_EQ(kesta_parse_init_data_file(), 0);
    // Parsing a file that lacks the element overwrites the default with 0, yet the effective
    // period on the next line is still 300.
    EXPECT_EQ(kesta_rt.aid.checkpoint_period, 0);
    EXPECT_EQ(effective_checkpoint_period(), 300);
    slot_.write("init_data.xml", "<wrong/>");
    EXPECT_EQ(kesta_parse_init_data_file(), ERR_XML_PARSE);
    EXPECT_EQ(strip_prefixes(testing::internal::GetCapturedStderr()),
              "PREFIX: Can't open init data file - running in standalone mode\n"
              "no start tag in app init data\n"
              "PREFIX: Can't parse init data file - running in standalone mode\n");
}

// An odd element among the volunteer's preferences no longer cuts the job off from its client:
// the runtime's init data keeps the checkpoint period, the CPU limit and the shared-area key.
TEST_F(Runtime, OneOddPreferenceKeepsTheInitData) {
    for (const char* odd :
         {"<run_on_batteries></run_on_batteries>", "<max_bytes_sec_up>5</max_bytes_sec_upp>"}) {
        SCOPED_TRACE(odd);
        // The odd element comes first, so the values checked below are found only if parsing gets
        // past it. One row has an empty element, the other a closing tag that does not match.
        write_init_data(std::string("<global_preferences>") + odd +
                        "<cpu_usage_limit>50</cpu_usage_limit></global_preferences>\n"
                        "<checkpoint_period>60</checkpoint_period>\n<shm_key>-1</shm_key>\n");
        testing::internal::CaptureStderr();
        EXPECT_EQ(kesta_parse_init_data_file(), 0);
        // The odd element is passed over without a log line.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(kesta_rt.aid.checkpoint_period, 60);
        EXPECT_EQ(kesta_rt.aid.global_preferences.cpu_usage_limit, 50);
        EXPECT_EQ(kesta_rt.aid.shm_key, -1);
    }
}

TEST_F(Runtime, GetInitDataCopiesTheRuntimeRecord) {
    write_init_data("<slot>7</slot>\n<client_pid>55</client_pid>\n");
    ASSERT_EQ(kesta_parse_init_data_file(), 0);
    // The runtime keeps the client's process id in a field of its own, separate from the copied
    // record.
    EXPECT_EQ(kesta_rt.client_pid, 55);
    APP_INIT_DATA aid;
    EXPECT_EQ(kesta_get_init_data(aid), 0);
    EXPECT_EQ(aid.slot, 7);
}

TEST_F(Runtime, CheckpointCompletedRestartsTheCountdownAndRecordsCpuTime) {
    kesta_rt.aid.checkpoint_period = 60;
    kesta_rt.aid.wu_cpu_time = 100;
    // 2500000 microseconds are 2.5 s of this process's own CPU time; added to the 100 s above they
    // give the 102.5 expected below.
    kesta_rt.cpu_sample_usec = 2500000;
    EXPECT_FALSE(kesta_time_to_checkpoint());
    // One second is left, and the ten ticks that follow use it up, so the checkpoint falls due.
    kesta_rt.checkpoint_countdown = 1;
    run_ticks(10);
    ASSERT_TRUE(kesta_time_to_checkpoint());
    EXPECT_EQ(kesta_rt.critical_depth, 1);
    EXPECT_EQ(kesta_checkpoint_completed(), 0);
    EXPECT_EQ(kesta_rt.critical_depth, 0);
    EXPECT_FALSE(kesta_rt.checkpoint_due);
    EXPECT_EQ(kesta_rt.checkpoint_countdown, 60);
    EXPECT_EQ(kesta_rt.current_cpu_time, 102.5);
    EXPECT_EQ(kesta_rt.checkpoint_cpu_time, 102.5);
    EXPECT_EQ(kesta_checkpoint_completed(), 0);  // depth stays at 0
    EXPECT_EQ(kesta_rt.critical_depth, 0);
    // The second completion restarted the countdown at 60 s, which is 600 ticks. After 590 one
    // second is still left, and ten more ticks make the checkpoint due.
    run_ticks(590);
    EXPECT_FALSE(kesta_time_to_checkpoint());
    run_ticks(10);
    EXPECT_TRUE(kesta_time_to_checkpoint());
}

TEST_F(RuntimeDeathTest, QuitOrAbortDuringACheckpointEndsTheProcess) {
    struct {
        const char* msg;
        // The third row puts both requests into one message and expects 0, because quit is tested
        // before abort.
        int status;
    } rows[] = {{"<quit/>", 0}, {"<abort/>", 194}, {"<quit/><abort/>", 0}};
    for (auto& row : rows) {
        // The death test's child does the exiting, so flags raised by the tick stay set in this
        // process and would carry over into the next row.
        reset_runtime(&area_, options_);
        kesta_rt.checkpoint_due = true;
        ASSERT_TRUE(kesta_time_to_checkpoint());
        ASSERT_TRUE(area_.control.post_msg(row.msg));
        // One tick is enough for the control message to become a flag in kesta_status.
        run_ticks(1);
        EXPECT_EXIT(kesta_checkpoint_completed(), testing::ExitedWithCode(row.status), "")
            << row.msg;
        // Marks the control channel empty, so the next row's post is accepted whatever the state
        // of this one.
        area_.control.pending = 0;
    }
}

TEST_F(Runtime, NestedCriticalSectionExitsOnlyAtTheOutermost) {
    kesta_rt.checkpoint_due = true;
    ASSERT_TRUE(kesta_time_to_checkpoint());
    ASSERT_TRUE(kesta_time_to_checkpoint());
    // Set directly, without a message. The first completion brings the depth from 2 to 1 and must
    // return; an exit here would end the whole test program.
    kesta_status.quit_requested = 1;
    EXPECT_EQ(kesta_checkpoint_completed(), 0);
    EXPECT_EQ(kesta_rt.critical_depth, 1);
    // Taken back because kesta_status is global and outlives this test.
    kesta_status.quit_requested = 0;
}

// A virtual clock that also notes each sleep of a second or more in a file (the test reads it
// from the child; the timer thread's 0.1 s ticks are left out).
class NotingClock : public FakeClock {
  public:
    void sleep(double seconds) override {
        FakeClock::sleep(seconds);
        if (seconds < 1)
            return;
        // Opened for appending and closed at once, so the sleeps are kept in order and are on file
        // even if the child exits right after.
        FILE* f = fopen("sleeps.txt", "a");
        if (f) {
            fprintf(f, "%g\n", seconds);
            fclose(f);
        }
    }
};

TEST_F(RuntimeDeathTest, StandaloneWithoutInitData) {
    // The block runs in a child process, so its checks can be reported only through the exit
    // status, 3 when one fails. The virtual clock spares the real two seconds of kesta_finish.
    EXPECT_EXIT(
        {
            FakeClock clock;
            reset_runtime(nullptr, options_);
            int retval = kesta_init_options(options_);
            bool ok = retval == 0 && kesta_is_standalone() &&
                      kesta_report_app_status(1, 0, 0.5) == 0 && !kesta_rt.area;
            kesta_finish(ok ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_TRUE(slot_.exists("kesta_finish_called"));
    // The lock was taken even though the runtime is standalone, and the exit removes its file
    // again.
    EXPECT_FALSE(slot_.exists("kesta_lockfile"));
    EXPECT_EQ(stderr_log(),
              "PREFIX: Can't open init data file - running in standalone mode\n"
              "PREFIX: called kesta_finish(0)\n");
}

TEST_F(RuntimeDeathTest, FinishWithAnErrorLeavesNoMarker) {
    EXPECT_EXIT(
        {
            NotingClock clock;
            reset_runtime(nullptr, options_);
            kesta_init_options(options_);
            kesta_finish(1);
        },
        testing::ExitedWithCode(1), "");
    // A single entry shows that the lock was free at the first attempt, since a retry would have
    // added a line with 35.
    EXPECT_EQ(slot_.read("sleeps.txt"), "2\n");  // the timer thread's time to stop
    EXPECT_FALSE(slot_.exists("kesta_finish_called"));
    EXPECT_FALSE(slot_.exists("kesta_lockfile"));
}

TEST_F(RuntimeDeathTest, InitWithMappedAreaAndShortCheckpointPeriod) {
    write_init_data(
        "<shm_key>-1</shm_key>\n<checkpoint_period>0.5</checkpoint_period>\n"
        "<wu_cpu_time>8</wu_cpu_time>\n");
    // A zero-filled file gives a mapped area with empty channels. With a shm_key of -1 the runtime
    // attaches this file.
    slot_.write("kesta_mmap_file", std::string(8192, '\0'));
    // The clock is the real one here and the timer thread is running, so the countdown may already
    // have dropped from 300 to 299. The period of 0.5 in the file is below one second and falls
    // back to the default.
    EXPECT_EXIT(
        {
            reset_runtime(nullptr, options_);
            int retval = kesta_init_options(options_);
            bool ok = retval == 0 && !kesta_is_standalone() && kesta_rt.area &&
                      kesta_rt.checkpoint_countdown >= 299 && kesta_rt.current_cpu_time == 8 &&
                      kesta_rt.slot_lock.locked;
            kesta_exit(ok ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
    // Ending through kesta_exit rather than kesta_finish adds no line, so an empty log means that
    // start-up had nothing to report.
    EXPECT_EQ(stderr_log(), "");
}

TEST_F(RuntimeDeathTest, MissingAreaMeansStandalone) {
    // The key selects the mapped file, and no such file exists in this slot.
    write_init_data("<shm_key>-1</shm_key>\n");
    EXPECT_EXIT(
        {
            reset_runtime(nullptr, options_);
            int retval = kesta_init_options(options_);
            bool ok = retval == 0 && kesta_is_standalone() && kesta_rt.options.watch_client == 0;
            kesta_exit(ok ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(stderr_log(), "PREFIX: Can't set up shared mem: -1. Will run in standalone mode.\n");
}

TEST_F(RuntimeDeathTest, TemporaryExitWritesDelayReasonAndNotice) {
    EXPECT_EXIT(kesta_temporary_exit(86400, "VM job unmanageable, restarting later.", true),
                testing::ExitedWithCode(0), "");
    EXPECT_EQ(slot_.read("kesta_temporary_exit"),
              "86400\nVM job unmanageable, restarting later.\nnotice\n");
    // Without a reason the notice flag has no effect. The file of the first call is replaced
    // whole, so none of its longer text remains.
    EXPECT_EXIT(kesta_temporary_exit(60, nullptr, true), testing::ExitedWithCode(0), "");
    EXPECT_EQ(slot_.read("kesta_temporary_exit"), "60\n");
}

// The client finds the whole file or none: a step that fails (on a full disk the write, or only
// the flush or the close of delayed writes) is logged and returned, and the process goes on, so
// that the wrapper can end the job otherwise.
TEST_F(RuntimeDeathTest, TemporaryExitThatCannotBeWrittenReturnsItsError) {
    struct Row {
        FaultyDisk::STEP failing;
        int err;
        int result;
    };
    // Failures of the write, the flush and the close share ERR_FWRITE; creating and renaming have
    // codes of their own. The error number varies so that the log is seen to carry the real cause.
    const Row rows[] = {
        {FaultyDisk::CREATE, ENOSPC, ERR_FOPEN},  {FaultyDisk::WRITE, ENOSPC, ERR_FWRITE},
        {FaultyDisk::FSYNC, ENOSPC, ERR_FWRITE},  {FaultyDisk::CLOSE, EIO, ERR_FWRITE},
        {FaultyDisk::RENAME, EACCES, ERR_RENAME},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.failing);
        // Each row compares the full log, so lines of the row before must be gone.
        unlink("stderr.txt");
        // Diagnostics are set up before the disk turns faulty, so the log file itself can be made.
        // The call has to return here; its result leaves the child through _exit, which skips the
        // destructors and exit handlers.
        EXPECT_EXIT(
            {
                kesta_init_diagnostics();
                FaultyDisk disk(row.failing, row.err);
                int retval =
                    kesta_temporary_exit(86400, "VM job unmanageable, restarting later.", false);
                _exit(retval == row.result ? 0 : 3);
            },
            testing::ExitedWithCode(0), "");
        EXPECT_FALSE(slot_.exists("kesta_temporary_exit"));
        // A failed step also removes the temporary file, so the slot is left without a trace of
        // the attempt.
        EXPECT_FALSE(slot_.exists("kesta_temporary_exit.tmp"));
        EXPECT_EQ(stderr_log(), std::string("PREFIX: Can't write kesta_temporary_exit: ") +
                                    strerror(row.err) + "\n");
    }
    // A directory where the file belongs: it cannot be put in place.
    ASSERT_EQ(mkdir("kesta_temporary_exit", 0755), 0);
    // Called in the test process itself, which goes on only because the error is returned. A file
    // cannot be renamed over a directory, so the last step fails.
    EXPECT_EQ(kesta_temporary_exit(600, "r", false), ERR_RENAME);
    EXPECT_FALSE(slot_.exists("kesta_temporary_exit.tmp"));
}

// Exit status 0 without "kesta_finish_called" would tell the client a falsehood: the job ends
// with the error instead.
TEST_F(RuntimeDeathTest, FinishWhoseMarkerCannotBeWrittenEndsWithTheError) {
    struct Row {
        FaultyDisk::STEP failing;
        int status;
    };
    // One row for each code that write_end_file can return.
    for (const Row& row : {Row{FaultyDisk::CREATE, ERR_FOPEN}, Row{FaultyDisk::FSYNC, ERR_FWRITE},
                           Row{FaultyDisk::RENAME, ERR_RENAME}}) {
        SCOPED_TRACE(row.failing);
        unlink("stderr.txt");
        // The disk turns faulty only after start-up, so the end file alone is hit. The expected
        // status is masked because a parent sees just the low eight bits of an exit code.
        EXPECT_EXIT(
            {
                FakeClock clock;
                reset_runtime(nullptr, options_);
                kesta_init_options(options_);
                FaultyDisk disk(row.failing);
                kesta_finish(0);
            },
            testing::ExitedWithCode(row.status & 0xff), "");
        EXPECT_FALSE(slot_.exists("kesta_finish_called"));
        EXPECT_FALSE(slot_.exists("kesta_finish_called.tmp"));
        // The error path still goes through kesta_exit, so the slot is released for the next run.
        EXPECT_FALSE(slot_.exists("kesta_lockfile"));
        EXPECT_EQ(stderr_log(),
                  "PREFIX: Can't open init data file - running in standalone mode\n"
                  "PREFIX: called kesta_finish(0)\n"
                  "PREFIX: Can't write kesta_finish_called: No space left on device\n"
                  "PREFIX: Without kesta_finish_called the job cannot be reported as a success: "
                  "exiting with " +
                      std::to_string(row.status) + " instead of 0\n");
    }
}

// The slot is the other process's: after one wait, one line and exit(0); no file of the slot is
// written, and kesta_init_options does not return (the steps after it never run).
TEST_F(RuntimeDeathTest, LockedSlotWaitsThenLeavesItUntouched) {
    FILE_LOCK other;  // this process holds the lock; the death-test child is another one
    // Taken before the child is started, so both of the child's attempts meet a held lock.
    ASSERT_EQ(other.lock("kesta_lockfile"), 0);
    EXPECT_EXIT(
        {
            NotingClock clock;
            reset_runtime(nullptr, options_);
            kesta_init_options(options_);
            kesta_finish(0);  // would write kesta_finish_called
        },
        testing::ExitedWithCode(0), "");
    // One wait and nothing more: an entry of 2 would mean that kesta_finish had been reached.
    EXPECT_EQ(slot_.read("sleeps.txt"), "35\n");
    EXPECT_EQ(stderr_log(), "PREFIX: Can't acquire lockfile (" + std::to_string(ERR_FCNTL) +
                                ") - waiting 35s\n"
                                "PREFIX: Can't acquire lockfile (" +
                                std::to_string(ERR_FCNTL) +
                                ") - exiting: another process holds this slot; none of its files "
                                "are touched\n");
    EXPECT_FALSE(slot_.exists("kesta_temporary_exit"));
    EXPECT_FALSE(slot_.exists("kesta_finish_called"));
    // The child ends without holding the lock and therefore does not unlock, which would remove
    // the file.
    EXPECT_TRUE(slot_.exists("kesta_lockfile"));  // still the other process's
}

// A lock file that is not a regular file (a link or a FIFO planted there) is no lock either.
TEST_F(RuntimeDeathTest, LockFileThatIsNoRegularFileLeavesTheSlotUntouched) {
    // Nobody holds a lock here, so the refusal comes from the kind of file alone and the wait
    // cannot help.
    ASSERT_EQ(mkfifo("kesta_lockfile", 0644), 0);
    EXPECT_EXIT(
        {
            FakeClock clock;
            reset_runtime(nullptr, options_);
            kesta_init_options(options_);
            kesta_finish(0);
        },
        testing::ExitedWithCode(0), "");
    // Searches for the final message only, because the log also holds the line about the wait.
    EXPECT_NE(stderr_log().find("PREFIX: Can't acquire lockfile (" + std::to_string(ERR_OPEN) +
                                ") - exiting: kesta_lockfile is not a regular file of the slot; "
                                "none of the slot's files are touched\n"),
              std::string::npos)
        << stderr_log();
    EXPECT_FALSE(slot_.exists("kesta_temporary_exit"));
    EXPECT_FALSE(slot_.exists("kesta_finish_called"));
    struct stat st;
    // lstat looks at the entry itself without following a link, so this shows that the FIFO was
    // not replaced by a lock file.
    ASSERT_EQ(lstat("kesta_lockfile", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Runs a hook at every sleep.
class HookClock : public FakeClock {
  public:
    explicit HookClock(std::function<void()> hook) : hook_(std::move(hook)) {}
    // The hook runs after the virtual time has moved on and before the sleeper continues, so the
    // code after the sleep sees what the hook changed.
    void sleep(double seconds) override {
        FakeClock::sleep(seconds);
        hook_();
    }

  private:
    std::function<void()> hook_;
};

TEST_F(RuntimeDeathTest, LockReleasedDuringTheWaitIsTaken) {
    // The child forks a holder and reads one byte from the pipe, which arrives once the holder has
    // the lock. The first attempt is therefore sure to fail, and the hook ends the holder during
    // the 35 s wait, so the second attempt succeeds.
    EXPECT_EXIT(
        {
            int pfd[2];
            if (pipe(pfd) != 0)
                _exit(4);
            pid_t holder = fork();
            if (holder == 0) {
                FILE_LOCK lock;
                // Having sent the byte, the holder sleeps with the lock until it is killed.
                if (lock.lock("kesta_lockfile") == 0 && write(pfd[1], "x", 1) == 1)
                    pause();
                _exit(0);
            }
            char c;
            if (read(pfd[0], &c, 1) != 1)
                _exit(5);
            HookClock clock([holder] {
                // SIGKILL gives the holder no chance to clean up, so the system releases the lock
                // while the file stays behind. Waiting for the process makes sure that this has
                // happened before the second attempt.
                kill(holder, SIGKILL);
                waitpid(holder, nullptr, 0);
            });
            reset_runtime(nullptr, options_);
            int retval = kesta_init_options(options_);
            kesta_exit(retval == 0 && kesta_rt.slot_lock.locked ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_FALSE(slot_.exists("kesta_temporary_exit"));
    EXPECT_FALSE(slot_.exists("kesta_lockfile"));  // released and deleted at the exit
    // The log has the waiting line but no exiting line, and start-up then goes on to the init data
    // as usual.
    EXPECT_EQ(stderr_log(), "PREFIX: Can't acquire lockfile (" + std::to_string(ERR_FCNTL) +
                                ") - waiting 35s\n"
                                "PREFIX: Can't open init data file - running in standalone mode\n");
}

}  // namespace

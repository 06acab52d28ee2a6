// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "floppyio/floppyio.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "support/fake_clock.h"

namespace {

namespace fs = std::filesystem;

// A virtual clock whose sleeps also give the peer a turn.
class PeerClock : public FakeClock {
  public:
    std::function<void(int)> on_sleep;  // called with the number of sleeps so far
    void sleep(double seconds) override {
        // The base call comes first, so the count passed on already includes this sleep.
        FakeClock::sleep(seconds);
        if (on_sleep)
            on_sleep(static_cast<int>(sleeps().size()));
    }
};

class FloppyIOTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the X characters in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/floppyio_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        image = dir + "/floppy.img";
    }
    void TearDown() override { fs::remove_all(dir); }

    // Reads through a separate stream, so it sees what a FloppyIO has flushed to the file, not
    // what is still in its buffer.
    std::string read_image() {
        std::ifstream f(image, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // Rewrites the same file in place, so a FloppyIO that already has it open reads the new bytes.
    void write_image(const std::string& bytes) {
        std::ofstream f(image, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), bytes.size());
    }
    static std::string zeros(size_t n) { return std::string(n, '\0'); }

    std::string dir;
    std::string image;
};

TEST_F(FloppyIOTest, FreshImageIsAllZeros) {
    write_image(std::string(40000, 'x'));  // an older, longer file is truncated
    FloppyIO host(image.c_str(), 0);
    EXPECT_TRUE(host.is_ready());
    EXPECT_EQ(host.error_code, 0);
    EXPECT_EQ(host.error_text, "");
    EXPECT_EQ(read_image(), zeros(28672));
}

TEST_F(FloppyIOTest, ViewsSwapAreasAndControlBytes) {
    FloppyIO host(image.c_str(), 0);
    // The guest joins the host's image: without F_NOCREATE its open would truncate the file, and
    // without F_NOZERO it would wipe it.
    FloppyIO guest(image.c_str(), F_GUEST | F_NOCREATE | F_NOZERO);
    struct Row {
        const FloppyIO& io;
        int input_offset, output_offset, input_control, output_control;
    } rows[] = {{host, 14335, 0, 28671, 28670}, {guest, 0, 14335, 28670, 28671}};
    for (const Row& r : rows) {
        SCOPED_TRACE(&r.io == &host ? "host" : "guest");
        EXPECT_EQ(r.io.input_offset, r.input_offset);
        EXPECT_EQ(r.io.output_offset, r.output_offset);
        EXPECT_EQ(r.io.input_control_offset, r.input_control);
        EXPECT_EQ(r.io.output_control_offset, r.output_control);
        EXPECT_EQ(r.io.input_size, 14335);
        EXPECT_EQ(r.io.output_size, 14335);
        EXPECT_EQ(r.io.image_size, 28672);
        EXPECT_EQ(r.io.sync_timeout, 5);
        EXPECT_FALSE(r.io.wait_for_peer);
        EXPECT_FALSE(r.io.throw_errors);
    }
}

// Neither side uses F_WAITSYNC, because both run in one thread and a waiting put_text would block
// before the peer's take_text could run.
TEST_F(FloppyIOTest, HostAndGuestExchangeTextOverOneImage) {
    FloppyIO host(image.c_str(), 0);
    FloppyIO guest(image.c_str(), F_GUEST | F_NOCREATE | F_NOZERO);

    ASSERT_EQ(host.put_text("init data"), 9);
    std::string bytes = read_image();
    // The explicit length 10 keeps the closing zero byte in the expected string; a plain literal
    // would stop before it.
    EXPECT_EQ(bytes.substr(0, 10), std::string("init data\0", 10));
    EXPECT_EQ(bytes[28670], 1);
    EXPECT_EQ(bytes[28671], 0);

    std::string text;
    ASSERT_EQ(guest.take_text(text), 9);
    EXPECT_EQ(text, "init data");
    EXPECT_EQ(read_image()[28670], 0);

    ASSERT_EQ(guest.put_text("reply"), 5);
    bytes = read_image();
    EXPECT_EQ(bytes.substr(14335, 6), std::string("reply\0", 6));
    EXPECT_EQ(bytes[28671], 1);
    ASSERT_EQ(host.take_text(text), 5);
    EXPECT_EQ(text, "reply");
    EXPECT_EQ(read_image()[28671], 0);
    EXPECT_TRUE(host.is_ready());
    EXPECT_TRUE(guest.is_ready());
}

// The rows sit around the limit of 14334: that length still fits with one zero byte behind it,
// while 14335 loses its last byte.
TEST_F(FloppyIOTest, TextIsCutToTheAreaLessOneByte) {
    struct Row {
        size_t length;
        int placed;
    } rows[] = {{0, 0}, {1, 1}, {14333, 14333}, {14334, 14334}, {14335, 14334}, {20000, 14334}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.length);
        // A new host for each row truncates and zeroes the image, so no row sees bytes of the one
        // before.
        FloppyIO host(image.c_str(), 0);
        std::string text;
        // The repeating alphabet makes shifted or misplaced bytes show up, which a single repeated
        // letter would hide.
        for (size_t i = 0; i < r.length; ++i)
            text += static_cast<char>('a' + i % 26);
        ASSERT_EQ(host.put_text(text), r.placed);
        std::string bytes = read_image();
        ASSERT_EQ(bytes.size(), 28672u);
        std::string area = text.substr(0, r.placed) + zeros(14335 - r.placed);
        EXPECT_EQ(bytes.substr(0, 14335), area);
        // The guest's area starts right behind the host's, so a write even one byte too long would
        // show here.
        EXPECT_EQ(bytes.substr(14335, 14335), zeros(14335));
        EXPECT_EQ(bytes[28670], 1);
    }
}

// put_text cannot produce this image, since it leaves at least one zero byte in its area; the
// bytes are written by hand to reach the case where take_text finds no end mark.
TEST_F(FloppyIOTest, AreaWithoutZeroByteGivesTheWholeArea) {
    FloppyIO host(image.c_str(), 0);
    // Host area, guest area and the two control bytes: 14335 + 14335 + 2 = 28672.
    std::string bytes = zeros(14335) + std::string(14335, 'g') + zeros(2);
    bytes[28671] = 1;
    write_image(bytes);
    std::string text;
    ASSERT_EQ(host.take_text(text), 14335);
    EXPECT_EQ(text, std::string(14335, 'g'));
}

// Content survives when neither the open nor the zeroing touches it, which takes both flags.
// F_NOZERO alone still truncates at open and leaves a file of length 0.
TEST_F(FloppyIOTest, NoCreateKeepsContentOnlyWithNoZero) {
    std::string old = std::string(28672, 'k');
    struct Row {
        int flags;
        bool kept;
    } rows[] = {{F_NOCREATE | F_NOZERO, true}, {F_NOCREATE, false}, {F_NOZERO, false}, {0, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.flags);
        // Written anew for each row, because three of the four flag sets destroy the content.
        write_image(old);
        FloppyIO io(image.c_str(), r.flags);
        EXPECT_TRUE(io.is_ready());
        std::string bytes = read_image();
        if (r.kept) {
            EXPECT_EQ(bytes, old);
        } else if (r.flags & F_NOZERO) {
            EXPECT_EQ(bytes, "");  // truncated, not zeroed
        } else {
            EXPECT_EQ(bytes, zeros(28672));
        }
    }
}

TEST_F(FloppyIOTest, NoCreateOnMissingImageCreatesAZeroedOne) {
    // F_NOZERO is given on purpose: the constructor drops it when it has to create the file,
    // otherwise the image would be empty here.
    FloppyIO io(image.c_str(), F_NOCREATE | F_NOZERO);
    EXPECT_TRUE(io.is_ready());
    EXPECT_EQ(read_image(), zeros(28672));
}

// Without F_THROW the constructor returns normally after a failed open, so the object exists and
// must report its state through is_ready, error_code and error_text.
TEST_F(FloppyIOTest, ImageThatCannotBeCreatedIsNotReady) {
    std::string missing_dir = dir + "/no/such/dir/floppy.img";
    struct Row {
        std::string path;
        int flags;
        std::string text;
    } rows[] = {
        {missing_dir, 0, "Error while creating floppy I/O file!"},
        {dir, 0, "Error while creating floppy I/O file!"},  // a directory
        {missing_dir, F_NOCREATE,
         "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE "
         "was specified!"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        FloppyIO io(r.path.c_str(), r.flags);
        EXPECT_FALSE(io.is_ready());
        EXPECT_EQ(io.error_code, FIO_CREATE_FAILED);
        EXPECT_EQ(io.error_text, r.text);
        // The call stops at the readiness check and adds its own text in front of the creation
        // error, so both remain readable.
        EXPECT_EQ(io.put_text("x"), FIO_NOT_READY);
        EXPECT_EQ(io.error_text, "Stream is not ready! (" + r.text + ")");
    }
}

TEST_F(FloppyIOTest, CreationFailureThrowsWhenAsked) {
    std::string path = dir + "/missing/floppy.img";
    try {
        FloppyIO io(path.c_str(), F_THROW);
        // Reached when the constructor returns instead of throwing.
        FAIL() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(e.error_code, -3);
        EXPECT_EQ(e.message, "Error while creating floppy I/O file!");
        // The text keeps its exclamation mark and the suffix starts with a full stop, hence the
        // "!." in the middle.
        EXPECT_STREQ(e.what(), "Error while creating floppy I/O file!. Error code = -3");
    }
    try {
        FloppyIO io(path.c_str(), F_THROW | F_NOCREATE);
        FAIL() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(e.error_code, -3);
        EXPECT_STREQ(e.what(),
                     "Error while creating floppy I/O file, because it wasn't found even though "
                     "F_NOCREATE was specified!. Error code = -3");
    }
}

// The first open fails on the missing file. The stream's exception mask is set after the opens, so
// that failure does not raise and the creating open gets its turn.
TEST_F(FloppyIOTest, ThrowingObjectCreatesMissingImageWithNoCreate) {
    FloppyIO io(image.c_str(), F_THROW | F_NOCREATE);
    EXPECT_TRUE(io.is_ready());
    EXPECT_TRUE(io.throw_errors);
    EXPECT_EQ(read_image(), zeros(28672));
}

TEST_F(FloppyIOTest, PutTextTimesOutWhenThePeerNeverTakes) {
    FakeClock clock(1000.5);
    FloppyIO host(image.c_str(), F_WAITSYNC);
    EXPECT_TRUE(host.wait_for_peer);
    EXPECT_EQ(host.put_text("hello"), FIO_SYNC_TIMEOUT);
    EXPECT_EQ(host.error_code, -2);
    EXPECT_EQ(host.error_text, "Timed-out while waiting for sync!");
    // Starting at 1000.5 the deadline is 1005, and the loop ends when the clock shows 1006.0, so
    // 5.5 seconds pass: above the 5 asked for and below the limit of 6.
    double waited = clock.now() - 1000.5;
    EXPECT_GT(waited, 5.0);
    EXPECT_LE(waited, 6.0);
    for (double s : clock.sleeps())
        EXPECT_EQ(s, 0.25);
    EXPECT_EQ(read_image()[28670], 1);  // the text stays offered

    // A timeout is kept like other errors: the stream itself is still good, but error_code is not
    // 0, so the next calls return at once without polling.
    EXPECT_FALSE(host.is_ready());
    EXPECT_EQ(host.put_text("again"), FIO_NOT_READY);
    EXPECT_EQ(host.error_text, "Stream is not ready! (Timed-out while waiting for sync!)");
    std::string text;
    EXPECT_EQ(host.take_text(text), FIO_NOT_READY);
    EXPECT_EQ(host.error_text,
              "Stream is not ready! (Stream is not ready! (Timed-out while waiting for sync!))");
}

TEST_F(FloppyIOTest, DeadlineCountsWholeSeconds) {
    struct Row {
        double start;
        // From 1000.0 the polls run up to 1005.75, which is 24 at 0.25 s steps; from 1000.75 they
        // end at the same moment after 21. Each is followed by one sleep.
        int sleeps;  // polls that see no answer before the deadline passes
    } rows[] = {{1000.0, 24}, {1000.75, 21}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.start);
        FakeClock clock(r.start);
        FloppyIO host(image.c_str(), 0);
        // Without F_WAITSYNC this returns with the control byte at 1, so the wait for 0 below has
        // nobody to answer it.
        ASSERT_EQ(host.put_text("x"), 1);
        EXPECT_EQ(host.wait_for_control_byte(28670, 0, 5), FIO_SYNC_TIMEOUT);
        EXPECT_EQ(static_cast<int>(clock.sleeps().size()), r.sleeps);
    }
}

// The guest runs inside the host's own sleep, which stands for a second process without threads.
// Polls one to three see 1, the guest takes the text during the third sleep, and the fourth poll
// sees 0, so three sleeps are counted.
TEST_F(FloppyIOTest, PutTextReturnsOnceThePeerHasTaken) {
    PeerClock clock;
    FloppyIO host(image.c_str(), F_WAITSYNC);
    FloppyIO guest(image.c_str(), F_GUEST | F_NOCREATE | F_NOZERO);
    std::string taken;
    clock.on_sleep = [&](int n) {
        if (n == 3) {
            ASSERT_EQ(guest.take_text(taken), 4);
        }
    };
    EXPECT_EQ(host.put_text("data"), 4);
    EXPECT_EQ(taken, "data");
    EXPECT_EQ(clock.sleeps().size(), 3u);
    EXPECT_TRUE(host.is_ready());
}

TEST_F(FloppyIOTest, TakeTextWaitsForTheGuestsText) {
    PeerClock clock;
    FloppyIO host(image.c_str(), F_WAITSYNC);
    // Without F_WAITSYNC the guest's put_text does not wait, so calling it from the sleep callback
    // starts no nested polling.
    FloppyIO guest(image.c_str(), F_GUEST | F_NOCREATE | F_NOZERO);
    clock.on_sleep = [&](int n) {
        if (n == 2) {
            ASSERT_EQ(guest.put_text("progress 50"), 11);
        }
    };
    std::string text;
    EXPECT_EQ(host.take_text(text), 11);
    EXPECT_EQ(text, "progress 50");
    EXPECT_EQ(read_image()[28671], 0);
}

// The guest answers after 100 sleeps, 25 virtual seconds, well beyond the default of 5, to show
// that 0 switches the deadline off instead of expiring at once.
TEST_F(FloppyIOTest, ZeroTimeoutWaitsWithoutLimit) {
    PeerClock clock;
    FloppyIO host(image.c_str(), 0);
    FloppyIO guest(image.c_str(), F_GUEST | F_NOCREATE | F_NOZERO);
    ASSERT_EQ(host.put_text("x"), 1);
    clock.on_sleep = [&](int n) {
        std::string t;
        if (n == 100) {
            ASSERT_EQ(guest.take_text(t), 1);
        }
    };
    EXPECT_EQ(host.wait_for_control_byte(28670, 0, 0), 0);
    EXPECT_EQ(clock.sleeps().size(), 100u);
}

TEST_F(FloppyIOTest, TimeoutThrowsWhenAsked) {
    FakeClock clock;
    FloppyIO host(image.c_str(), F_WAITSYNC | F_THROW);
    try {
        host.put_text("x");
        FAIL() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(e.error_code, FIO_SYNC_TIMEOUT);
        EXPECT_EQ(e.message, "Timed-out while waiting for sync!");
        EXPECT_STREQ(e.what(), "Timed-out while waiting for sync!. Error code = -2");
    }
    // record_error stores the code before it throws, so the object still tells what happened after
    // the exception is caught.
    EXPECT_EQ(host.error_code, FIO_SYNC_TIMEOUT);
    // The refused call raises too, this time with FIO_NOT_READY from the readiness check.
    EXPECT_THROW(host.put_text("y"), FloppyIOException);
    EXPECT_EQ(host.error_text, "Stream is not ready! (Timed-out while waiting for sync!)");
}

// Both rows fail at the end of the file but in different places: the first while reading the area
// at 14335, the second while polling the control byte at 28671. The second fails on the pass after
// its first sleep, long before the timeout.
TEST_F(FloppyIOTest, ShortImageReportsABadStream) {
    FakeClock clock;
    struct Row {
        int flags;
        int result;
        std::string text;
    } rows[] = {
        {F_NOCREATE | F_NOZERO, FIO_STREAM_BAD,
         "I/O Stream reported no-good state while receiving!"},
        {F_NOCREATE | F_NOZERO | F_WAITSYNC, FIO_STREAM_BAD,
         "I/O Stream reported no-good state while waiting for sync!"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.flags);
        write_image(std::string(100, 'a'));
        FloppyIO host(image.c_str(), r.flags);
        // Opening does not check the length, so a 100-byte image counts as ready until something
        // is read from it.
        ASSERT_TRUE(host.is_ready());
        std::string text = "unchanged";
        EXPECT_EQ(host.take_text(text), r.result);
        EXPECT_EQ(host.error_text, r.text);
        // take_text assigns its argument as the last step, so an error leaves the caller's string
        // alone.
        EXPECT_EQ(text, "unchanged");
    }
}

TEST_F(FloppyIOTest, FailedWritesReportABadStream) {
    // /dev/full opens for reading and writing, but every write fails.
    FloppyIO zeroing("/dev/full", 0);
    EXPECT_FALSE(zeroing.is_ready());
    EXPECT_EQ(zeroing.error_code, FIO_STREAM_BAD);
    EXPECT_EQ(zeroing.error_text, "I/O Stream reported no-good state while sending!");

    // F_NOZERO skips the write in the constructor, so the failure first appears in put_text.
    FloppyIO sending("/dev/full", F_NOZERO);
    ASSERT_TRUE(sending.is_ready());
    EXPECT_EQ(sending.put_text("text"), FIO_STREAM_BAD);
    EXPECT_EQ(sending.error_text, "I/O Stream reported no-good state while sending!");
}

TEST(FloppyIOExceptionTest, WhatAppendsTheCode) {
    struct Row {
        int code;
        const char* text;
        const char* what;
    } rows[] = {
        {FIO_STREAM_BAD, "I/O Stream reported no-good state while sending!",
         "I/O Stream reported no-good state while sending!. Error code = -1"},
        {FIO_NOT_READY, "Stream is not ready!", "Stream is not ready!. Error code = -4"},
        {0, "", ". Error code = 0"},
    };
    for (const Row& r : rows) {
        FloppyIOException e(r.code, r.text);
        // Called through the base type, as a handler for std::exception would do, to check that
        // what is overridden.
        const std::exception& base = e;
        EXPECT_STREQ(base.what(), r.what);
    }
}

}  // namespace

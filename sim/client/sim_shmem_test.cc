// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "sim/client/sim_shmem.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "sim/client/sim_log.h"

namespace {

// The tests run both ends of the shared area in one process, giving each SIM_AREA its own mapping
// of the same memory. A new temporary directory for each test means that no message is left over
// from an earlier one. Some tests go through sim_post and sim_take, while file_bytes reads the
// mapped file as plain bytes to check the layout independently of the struct. TearDown must unlink
// the file before rmdir, which removes only empty directories. The final test needs no area and
// covers the log's escaping.
class SimShmemTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = testing::TempDir() + "/sim_shmem_XXXXXX";
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        unlink((dir_ + "/" + SIM_MMAP_FILE).c_str());
        rmdir(dir_.c_str());
    }
    std::string file_bytes() {
        std::ifstream in(dir_ + "/" + SIM_MMAP_FILE, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string dir_;
};

// Each channel gets its own name as its message, so a channel at the wrong offset shows up as a
// wrong name in the file. For index 3 the flag is expected at byte 3072 and the text "announce"
// from byte 3073.
TEST_F(SimShmemTest, ChannelsSitAtTheirOffsetsInTheMappedFile) {
    SIM_AREA area;
    ASSERT_EQ(area.create_mmap(dir_), "");
    EXPECT_EQ(area.key(), -1);
    for (int i = 0; i < SIM_CHANNEL_COUNT; i++) {
        ASSERT_TRUE(sim_post(sim_channel(*area.area(), i), sim_channel_name(i)));
    }
    std::string bytes = file_bytes();
    ASSERT_EQ(bytes.size(), 8192u);
    const char* names[] = {"control",   "spare_1", "spare_2",    "announce",
                           "heartbeat", "status",  "trickle_up", "trickle_down"};
    for (int i = 0; i < SIM_CHANNEL_COUNT; i++) {
        EXPECT_EQ(sim_channel_index(names[i]), i);
        EXPECT_EQ(bytes[static_cast<size_t>(i) * 1024], 1) << names[i];
        EXPECT_EQ(std::string(&bytes[i * 1024 + 1]), names[i]);
    }
    area.zero();
    EXPECT_EQ(file_bytes(), std::string(8192, '\0'));
}

TEST_F(SimShmemTest, FullChannelRefusesUntilTaken) {
    SIM_AREA area;
    ASSERT_EQ(area.create_mmap(dir_), "");
    SIM_CHANNEL& ch = area.area()->control;
    std::string got;
    EXPECT_FALSE(sim_take(ch, got));
    EXPECT_TRUE(sim_post(ch, "<suspend/>"));
    EXPECT_TRUE(sim_is_full(ch));
    EXPECT_FALSE(sim_post(ch, "<resume/>"));
    EXPECT_TRUE(sim_take(ch, got));
    EXPECT_EQ(got, "<suspend/>");
    EXPECT_FALSE(sim_is_full(ch));
    EXPECT_FALSE(sim_take(ch, got));
    EXPECT_TRUE(sim_post(ch, "<resume/>"));
}

// The 'y' at index 1021 is the last character that fits, so a cut one character too early would
// lose it and fail the comparison.
TEST_F(SimShmemTest, LongTextArrivesAsItsFirst1022Characters) {
    SIM_AREA area;
    ASSERT_EQ(area.create_mmap(dir_), "");
    std::string text(1500, 'x');
    text[1021] = 'y';
    ASSERT_TRUE(sim_post(area.area()->status, text));
    std::string got;
    ASSERT_TRUE(sim_take(area.area()->status, got));
    EXPECT_EQ(got, text.substr(0, 1022));
}

// A message posted through one mapping is taken through the other, and the cleared flag must then
// be visible to the sender.
TEST_F(SimShmemTest, SecondMappingSeesTheSameArea) {
    SIM_AREA client, app;
    ASSERT_EQ(client.create_mmap(dir_), "");
    ASSERT_EQ(app.attach(dir_, -1), "");
    ASSERT_TRUE(sim_post(client.area()->heartbeat, "<heartbeat/>"));
    std::string got;
    ASSERT_TRUE(sim_take(app.area()->heartbeat, got));
    EXPECT_EQ(got, "<heartbeat/>");
    EXPECT_FALSE(sim_is_full(client.area()->heartbeat));
}

TEST_F(SimShmemTest, SysvSegmentIsSharedAndRemoved) {
    int key;
    {
        // The inner block ends the life of both areas before the final check, because a segment
        // marked for removal exists until its last attachment is gone.
        SIM_AREA client;
        ASSERT_EQ(client.create_sysv(0), "");
        key = client.key();
        EXPECT_GT(key, 0);
        EXPECT_TRUE(client.is_sysv());
        SIM_AREA app;
        ASSERT_EQ(app.attach(dir_, key), "");
        ASSERT_TRUE(sim_post(app.area()->status, "<fraction_done>0.5</fraction_done>"));
        std::string got;
        ASSERT_TRUE(sim_take(client.area()->status, got));
        EXPECT_EQ(got, "<fraction_done>0.5</fraction_done>");
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(shmget(key, 0, 0), IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.shm_segsz, 8192u);
        client.remove_sysv();
    }
    // A lookup without IPC_CREAT can't make a new segment, so ENOENT shows that the key is really
    // gone.
    errno = 0;
    EXPECT_EQ(shmget(key, 0, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(SimShmemTest, AttachingWhatIsMissingFails) {
    SIM_AREA app;
    EXPECT_NE(app.attach(dir_, -1), "");
    EXPECT_EQ(app.area(), nullptr);
}

// Tabs separate the fields of a log line, so an unescaped tab in the text would split it in two. A
// word without "=" still counts as a field, and a missing field reads as empty.
TEST(SimLog, EscapedValuesRoundTrip) {
    std::string text = "a\tb\nc\\d\re";
    EXPECT_EQ(sim_log_escape(text), "a\\tb\\nc\\\\d\\re");
    EXPECT_EQ(sim_log_unescape(sim_log_escape(text)), text);
    SIM_EVENT e = sim_log_parse_line(
        "t=1.000\trun=2\tev=take\tchan=status\ttext=" + sim_log_escape(text) + "\tflag");
    EXPECT_EQ(sim_field(e, "t"), "1.000");
    EXPECT_EQ(sim_field(e, "run"), "2");
    EXPECT_EQ(sim_field(e, "ev"), "take");
    EXPECT_EQ(sim_field(e, "text"), text);
    EXPECT_EQ(e.count("flag"), 1u);
    EXPECT_EQ(sim_field(e, "missing"), "");
}

}  // namespace

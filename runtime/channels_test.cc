// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "runtime/channels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Plays both writer and reader of a mailbox in one thread: a post fills the single slot, a take
// empties it, and a text that is too long or has no terminator is cut at 1022 characters. The last
// test posts through the channels of the shared area and reads its raw bytes to check where flag
// and text land.
TEST(MsgChannel, PostThenTakeHandsOverOnce) {
    MSG_CHANNEL ch;
    memset(&ch, 0, sizeof(ch));
    char buf[1024];
    EXPECT_FALSE(ch.take_msg(buf));
    EXPECT_TRUE(ch.post_msg("<suspend/>"));
    EXPECT_EQ(ch.pending, 1);
    EXPECT_TRUE(ch.has_msg());
    EXPECT_FALSE(ch.post_msg("<resume/>"));  // full: nothing changes
    EXPECT_STREQ(ch.text, "<suspend/>");
    EXPECT_TRUE(ch.take_msg(buf));
    EXPECT_STREQ(buf, "<suspend/>");
    EXPECT_EQ(ch.pending, 0);
    EXPECT_FALSE(ch.take_msg(buf));
}

TEST(MsgChannel, LongTextArrivesAsItsFirst1022Characters) {
    MSG_CHANNEL ch;
    memset(&ch, 0, sizeof(ch));
    std::string text(1500, 'x');
    // Changing letters make a shifted or reordered copy show up, which a run of one character
    // would hide.
    for (size_t i = 0; i < text.size(); i++)
        text[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(ch.post_msg(text.c_str()));
    char buf[1024];
    ASSERT_TRUE(ch.take_msg(buf));
    EXPECT_EQ(std::string(buf), text.substr(0, 1022));
}

TEST(MsgChannel, TextWithoutTerminatorFromTheOtherSideIsBounded) {
    MSG_CHANNEL ch;
    // Leaves no NUL in text, so strnlen stops at its limit of 1022 and take_msg puts the
    // terminator at buf[1022].
    memset(&ch, 'y', sizeof(ch));
    ch.pending = 1;
    char buf[1100];
    memset(buf, 'z', sizeof(buf));
    ASSERT_TRUE(ch.take_msg(buf));
    EXPECT_EQ(strlen(buf), 1022u);
    // An untouched byte here shows that take_msg stays within the 1023 bytes its caller must
    // provide.
    EXPECT_EQ(buf[1023], 'z');
}

TEST(ShmemChannels, LayoutMatchesTheClient) {
    SHMEM_CHANNELS area;
    memset(&area, 0, sizeof(area));
    const char* base = reinterpret_cast<const char*>(&area);
    struct {
        MSG_CHANNEL* ch;
        long offset;
    } rows[] = {{&area.control, 0},       {&area.spare_1, 1024},     {&area.spare_2, 2048},
                {&area.announce, 3072},   {&area.heartbeat, 4096},   {&area.status, 5120},
                {&area.trickle_up, 6144}, {&area.trickle_down, 7168}};
    for (auto& row : rows) {
        ASSERT_TRUE(row.ch->post_msg("m"));
        EXPECT_EQ(base[row.offset], 1) << row.offset;
        EXPECT_EQ(base[row.offset + 1], 'm') << row.offset;
        EXPECT_EQ(base[row.offset + 2], 0) << row.offset;
    }
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "support/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Compares MD5 digests with fixed expected values: short texts, runs of one letter around the
// block size, and raw bytes. The first two tests go through this helper, which passes pointer and
// size so that NUL bytes count as data. The last one calls md5_block directly to check its return
// value and how far it writes.
std::string md5_of(const std::string& s) {
    return md5_string(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
}

TEST(Md5, Rfc1321TestSuite) {
    struct Row {
        const char* text;
        const char* digest;
    } rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(md5_of(r.text), r.digest) << '"' << r.text << '"';
}

// Lengths around the padding boundaries (one or two final blocks), and bytes of every value.
TEST(Md5, PaddingBoundariesAndBinaryData) {
    // Padding adds at least one byte and an 8-byte length to fill 64-byte blocks: 55 + 9 = 64 fits
    // one block, 56 + 9 = 65 needs a second.
    struct Row {
        size_t length;
        const char* digest;
    } rows[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"}, {56, "3b0c8ac703f828b04c6c197006d17218"},
        {63, "b06521f39153d618550606be297466d5"}, {64, "014842d480b571495a4a0363793f7367"},
        {65, "c743a45e0d2e6a95cb859adae0248435"}, {1000, "cabe45dcc9ae5b66ba86600cca6b8ba8"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(md5_of(std::string(r.length, 'a')), r.digest) << r.length;
    // The explicit count of 4 keeps the leading NUL; without it the string would be empty.
    EXPECT_EQ(md5_of(std::string("\x00\x01\x02\xff", 4)), "0416dab819887333af831f8c765ac2ae");
}

TEST(Md5, BlockWritesThirtyTwoDigitsAndANul) {
    char out[40];
    memset(out, 'X', sizeof(out));
    EXPECT_EQ(md5_block(reinterpret_cast<const unsigned char*>("abc"), 3, out), 0);
    EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
    // The digits and the NUL fill out[0] to out[32], so index 33 must keep its fill.
    EXPECT_EQ(out[33], 'X');
}

}  // namespace

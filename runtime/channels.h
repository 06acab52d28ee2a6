// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The 8192-byte area shared with the KESTA client: eight one-slot mailboxes of 1024 bytes, each
// carrying short XML-like texts in one direction. Each channel has one writing and one reading
// process (and within the application one thread); the pending byte is the hand-over, accessed
// atomically (acquire / release) so that the text is complete before the other side sees it.
#pragma once

#include <cstddef>

struct MSG_CHANNEL {
    char pending;     // 0: empty; 1: holds a message the reader has not taken
    char text[1023];  // NUL-terminated, at most 1022 characters

    // When empty: copies `msg` (cut to 1022 characters), then sets pending; true. When a
    // message is still waiting: false, nothing changes.
    bool post_msg(const char* msg);
    // When a message waits: copies it into `buf` (at least 1023 bytes, always terminated, even
    // when the other side left no terminator), then clears pending; true. Otherwise false.
    bool take_msg(char* buf);
    // A message waits (pending set).
    bool has_msg() const;
};

struct SHMEM_CHANNELS {
    MSG_CHANNEL control;       // client to application: suspend, resume, quit, abort, reread
    MSG_CHANNEL spare_1;       // never touched by the runtime
    MSG_CHANNEL spare_2;       // never touched by the runtime
    MSG_CHANNEL announce;      // application to client: web graphics URL, remote desktop address
    MSG_CHANNEL heartbeat;     // client to application: heartbeat, network suspension
    MSG_CHANNEL status;        // application to client: CPU times, fraction done, network use
    MSG_CHANNEL trickle_up;    // application to client: a trickle-up file is ready
    MSG_CHANNEL trickle_down;  // client to application: not read by this runtime
};

constexpr int MSG_CHANNEL_SIZE = 1024;
constexpr int MSG_CHANNEL_TEXT_SIZE = 1023;
constexpr int SHMEM_CHANNELS_SIZE = 8192;

static_assert(sizeof(MSG_CHANNEL) == 1024, "a channel is 1024 bytes");
static_assert(offsetof(MSG_CHANNEL, pending) == 0, "the flag is byte 0");
static_assert(offsetof(MSG_CHANNEL, text) == 1, "the text follows the flag byte");
static_assert(sizeof(SHMEM_CHANNELS) == 8192, "the area is 8192 bytes");
static_assert(offsetof(SHMEM_CHANNELS, control) == 0, "control at 0");
static_assert(offsetof(SHMEM_CHANNELS, spare_1) == 1024, "spare_1 at 1024");
static_assert(offsetof(SHMEM_CHANNELS, spare_2) == 2048, "spare_2 at 2048");
static_assert(offsetof(SHMEM_CHANNELS, announce) == 3072, "announce at 3072");
static_assert(offsetof(SHMEM_CHANNELS, heartbeat) == 4096, "heartbeat at 4096");
static_assert(offsetof(SHMEM_CHANNELS, status) == 5120, "status at 5120");
static_assert(offsetof(SHMEM_CHANNELS, trickle_up) == 6144, "trickle_up at 6144");
static_assert(offsetof(SHMEM_CHANNELS, trickle_down) == 7168, "trickle_down at 7168");

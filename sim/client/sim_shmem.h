// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The client's side of the shared area: eight one-slot mailboxes of 1024 bytes in an 8192-byte
// area, created by the client before it starts the application, either as the file
// "kesta_mmap_file" in the slot directory or as a System V segment. Used by the simulated client
// and the fake application of its tests; single-threaded per process.
#pragma once

#include <cstddef>
#include <string>

// One mailbox: byte 0 is the pending flag (1: holds a message the reader has not taken), the
// rest a NUL-terminated text of at most 1022 characters.
struct SIM_CHANNEL {
    char pending;
    char text[1023];
};

struct SIM_SHMEM {
    SIM_CHANNEL control;       // client to application
    SIM_CHANNEL spare_1;       // unused
    SIM_CHANNEL spare_2;       // unused
    SIM_CHANNEL announce;      // application to client
    SIM_CHANNEL heartbeat;     // client to application
    SIM_CHANNEL status;        // application to client
    SIM_CHANNEL trickle_up;    // application to client
    SIM_CHANNEL trickle_down;  // client to application
};

static_assert(sizeof(SIM_CHANNEL) == 1024, "a channel is 1024 bytes");
static_assert(offsetof(SIM_CHANNEL, text) == 1, "the text follows the flag byte");
static_assert(sizeof(SIM_SHMEM) == 8192, "the area is 8192 bytes");
static_assert(offsetof(SIM_SHMEM, control) == 0, "control at 0");
static_assert(offsetof(SIM_SHMEM, spare_1) == 1024, "spare_1 at 1024");
static_assert(offsetof(SIM_SHMEM, spare_2) == 2048, "spare_2 at 2048");
static_assert(offsetof(SIM_SHMEM, announce) == 3072, "announce at 3072");
static_assert(offsetof(SIM_SHMEM, heartbeat) == 4096, "heartbeat at 4096");
static_assert(offsetof(SIM_SHMEM, status) == 5120, "status at 5120");
static_assert(offsetof(SIM_SHMEM, trickle_up) == 6144, "trickle_up at 6144");
static_assert(offsetof(SIM_SHMEM, trickle_down) == 7168, "trickle_down at 7168");

constexpr int SIM_CHANNEL_COUNT = 8;
constexpr const char* SIM_MMAP_FILE = "kesta_mmap_file";

// Channel names in area order ("control", "spare_1", ... "trickle_down").
const char* sim_channel_name(int index);
// Index of a channel name, or -1.
int sim_channel_index(const std::string& name);
SIM_CHANNEL& sim_channel(SIM_SHMEM& area, int index);

// Posts `text` (cut to 1022 characters) when the channel is empty: the text is written before
// the flag is set. False, and nothing changes, while the channel holds a message.
bool sim_post(SIM_CHANNEL& ch, const std::string& text);
// Takes the waiting message into `text`: the text is copied before the flag is cleared. False
// when the channel is empty.
bool sim_take(SIM_CHANNEL& ch, std::string& text);
bool sim_is_full(const SIM_CHANNEL& ch);

// An area the client created. The destructor unmaps / detaches it; it removes nothing.
class SIM_AREA {
  public:
    SIM_AREA() = default;
    ~SIM_AREA();
    SIM_AREA(const SIM_AREA&) = delete;
    SIM_AREA& operator=(const SIM_AREA&) = delete;

    // Creates (or reuses) `dir`/kesta_mmap_file, sized to 8192 bytes, and maps it. "" or an
    // error text.
    std::string create_mmap(const std::string& dir);
    // Creates a System V segment of 8192 bytes, mode 0600. key > 0: that key (an existing
    // segment of that key is reused); otherwise the first free key from a value derived from the
    // process id. "" or an error text.
    std::string create_sysv(int key);
    // Attaches what exists (the application's side): `dir`/kesta_mmap_file for key -1, else the
    // segment of `key`. "" or an error text.
    std::string attach(const std::string& dir, int key);
    // Marks the System V segment for removal (it goes when the last process detaches).
    void remove_sysv();
    // All bytes zero: every channel empty.
    void zero();

    SIM_SHMEM* area() const { return area_; }
    int key() const { return key_; }
    bool is_sysv() const { return shmid_ >= 0; }

  private:
    SIM_SHMEM* area_ = nullptr;
    size_t mapped_ = 0;  // length of an mmap mapping; 0 for a segment
    int shmid_ = -1;
    int key_ = -1;
};

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "runtime/shmem.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/channels.h"
#include "runtime/runtime_test_util.h"
#include "support/errors.h"

namespace {

// A System V key with no segment, starting from a value derived from the process id.
int free_key(int salt) {
    // Sixteen keys per process id keep test processes running side by side from starting at the
    // same key. Only ENOENT proves a key free; a lookup refused for another reason, such as
    // permissions, moves on to the next key.
    for (int key = 0x5a000000 + getpid() * 16 + salt;; key++) {
        if (shmget(key, 0, 0) < 0 && errno == ENOENT)
            return key;
    }
}

// Owns a segment for the length of a test. IPC_EXCL makes creation fail when the key is already
// taken, so the destructor can only remove a segment created here.
class SysvSegment {
  public:
    SysvSegment(int key, size_t size) { id_ = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600); }
    ~SysvSegment() {
        if (id_ >= 0)
            shmctl(id_, IPC_RMID, nullptr);
    }
    bool ok() const { return id_ >= 0; }

  private:
    int id_;
};

TEST(AttachShmem, MissingSegmentGivesShmgetAndTheSystemText) {
    int key = free_key(1);
    void* p = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(attach_shmem(key, &p), ERR_SHMGET);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string("shmget in attach_shmem: ") + strerror(ENOENT) + "\n");
    // On failure attach_shmem leaves *pp as it was, unlike the mmap variant, which sets it to
    // null.
    EXPECT_EQ(p, nullptr);
}

// 8192 is the smallest size accepted, as the check refuses only smaller ones. Posting a message
// shows that the mapping can be written.
TEST(AttachShmem, SegmentOf8192BytesIsAttachedReadWrite) {
    int key = free_key(2);
    SysvSegment seg(key, 8192);
    ASSERT_TRUE(seg.ok());
    void* p = nullptr;
    ASSERT_EQ(attach_shmem(key, &p), 0);
    ASSERT_NE(p, nullptr);
    auto* area = static_cast<SHMEM_CHANNELS*>(p);
    EXPECT_TRUE(area->trickle_down.post_msg("x"));
    // A removed System V segment lives on until its last detach, so this lets the destructor of
    // seg really free it.
    shmdt(p);
}

TEST(AttachShmem, SegmentTooSmallForTheChannelsIsRefused) {
    int key = free_key(3);
    SysvSegment seg(key, 100);
    ASSERT_TRUE(seg.ok());
    void* p = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(attach_shmem(key, &p), ERR_SHMGET);
    // Ends the capture and drops the text; only the result matters here.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(p, nullptr);
}

TEST(AttachShmemMmap, MissingEmptyOrShortFileGivesShmgetAndNull) {
    SlotDir slot;
    slot.write("empty", "");
    slot.write("short", std::string(100, '\0'));
    for (const char* name : {"missing", "empty", "short"}) {
        // Starts non-null so that the check below proves the function itself stored null.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(attach_shmem_mmap(slot.path(name).c_str(), &p), ERR_SHMGET) << name;
        EXPECT_EQ(p, nullptr) << name;
    }
}

TEST(AttachShmemMmap, WritesAreSeenByAnotherProcessMappingTheFile) {
    SlotDir slot;
    slot.write("kesta_mmap_file", std::string(8192, '\0'));
    void* p = nullptr;
    ASSERT_EQ(attach_shmem_mmap(slot.path("kesta_mmap_file").c_str(), &p), 0);
    auto* area = static_cast<SHMEM_CHANNELS*>(p);
    pid_t pid = fork();
    if (pid == 0) {
        void* q = nullptr;
        // The child maps the file afresh instead of using the mapping inherited through fork, so
        // the message has to travel through the file.
        if (attach_shmem_mmap(slot.path("kesta_mmap_file").c_str(), &q) != 0)
            _exit(2);
        bool ok = static_cast<SHMEM_CHANNELS*>(q)->trickle_down.post_msg("from the child");
        // _exit skips the exit handlers and stdio buffers copied from the parent. Status 2 means
        // the mapping failed, 3 that the channel refused the message.
        _exit(ok ? 0 : 3);
    }
    int status = 0;
    // Waiting first guarantees that the child has finished posting before the channel is read.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    char buf[1024];
    ASSERT_TRUE(area->trickle_down.take_msg(buf));
    EXPECT_STREQ(buf, "from the child");
    // Offset 7168 is 7 * 1024, the start of the last 1024 bytes of the file.
    EXPECT_EQ(slot.read("kesta_mmap_file")[7168], 0);  // the flag cleared in the file too
}

}  // namespace

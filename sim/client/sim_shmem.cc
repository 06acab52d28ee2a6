// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "sim/client/sim_shmem.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Messages pass between two processes through one-slot channels, with the pending flag deciding
// whose turn it is: a sender writes only while it is clear, a reader reads only while it is set.
// SIM_AREA supplies the memory, either a mapped file or a System V segment, and must be created or
// attached before a channel is used. This table has to keep the order of the members of SIM_SHMEM,
// because a name's position here is also its channel's index in the area.
const char* const channel_names[SIM_CHANNEL_COUNT] = {
    "control",   "spare_1", "spare_2",    "announce",
    "heartbeat", "status",  "trickle_up", "trickle_down",
};

// Reads errno, so it must run before any cleanup call that could overwrite the value.
std::string errno_text(const std::string& what) {
    return what + ": " + strerror(errno);
}

}  // namespace

const char* sim_channel_name(int index) {
    return index >= 0 && index < SIM_CHANNEL_COUNT ? channel_names[index] : "?";
}

int sim_channel_index(const std::string& name) {
    for (int i = 0; i < SIM_CHANNEL_COUNT; i++) {
        if (name == channel_names[i]) {
            return i;
        }
    }
    return -1;
}

// Treats the area as an array of equal channels: index 5 lands at byte 5 * 1024 = 5120, which is
// status. The index is not checked, so it must be 0 to 7.
SIM_CHANNEL& sim_channel(SIM_SHMEM& area, int index) {
    return reinterpret_cast<SIM_CHANNEL*>(&area)[index];
}

bool sim_is_full(const SIM_CHANNEL& ch) {
    return __atomic_load_n(&ch.pending, __ATOMIC_ACQUIRE);
}

bool sim_post(SIM_CHANNEL& ch, const std::string& text) {
    if (sim_is_full(ch)) {
        return false;
    }
    // One byte is kept for the terminator: a text of 1500 characters is cut to 1022 and the NUL
    // goes into text[1022].
    size_t n = std::min(text.size(), sizeof(ch.text) - 1);
    memcpy(ch.text, text.data(), n);
    ch.text[n] = 0;
    // The release store pairs with the acquire load in sim_is_full, so a reader that sees the flag
    // also sees the whole text.
    __atomic_store_n(&ch.pending, 1, __ATOMIC_RELEASE);
    return true;
}

bool sim_take(SIM_CHANNEL& ch, std::string& text) {
    if (!sim_is_full(ch)) {
        return false;
    }
    // The bounded length keeps the read inside the channel even if the other process left no NUL.
    text.assign(ch.text, strnlen(ch.text, sizeof(ch.text)));
    __atomic_store_n(&ch.pending, 0, __ATOMIC_RELEASE);
    return true;
}

SIM_AREA::~SIM_AREA() {
    // A nonzero mapped_ tells a file mapping from a segment; each needs its own call to let go.
    if (area_ && mapped_) {
        munmap(area_, mapped_);
    } else if (area_) {
        shmdt(area_);
    }
}

std::string SIM_AREA::create_mmap(const std::string& dir) {
    std::string path = dir + "/" + SIM_MMAP_FILE;
    // Without O_TRUNC an existing file keeps its bytes, so old messages remain until zero() is
    // called.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno_text("can't create " + path);
    }
    if (ftruncate(fd, sizeof(SIM_SHMEM)) != 0) {
        std::string e = errno_text("can't size " + path);
        close(fd);
        return e;
    }
    void* p = mmap(nullptr, sizeof(SIM_SHMEM), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        return errno_text("can't map " + path);
    }
    area_ = static_cast<SIM_SHMEM*>(p);
    mapped_ = sizeof(SIM_SHMEM);
    key_ = -1;
    return "";
}

std::string SIM_AREA::create_sysv(int key) {
    int id = -1;
    if (key > 0) {
        id = shmget(key, sizeof(SIM_SHMEM), IPC_CREAT | 0600);
    } else {
        // Process 5 starts at 0x4b530000 + 20, and neighbouring process ids start four keys apart.
        key = 0x4b530000 + ((getpid() & 0x3fff) << 2);
        for (int tries = 0; tries < 1000; tries++, key++) {
            // IPC_EXCL makes a key in use fail with EEXIST, which moves on to the next key; any
            // other error ends the search.
            id = shmget(key, sizeof(SIM_SHMEM), IPC_CREAT | IPC_EXCL | 0600);
            if (id >= 0 || errno != EEXIST) {
                break;
            }
        }
    }
    if (id < 0) {
        return errno_text("can't create shared-memory segment " + std::to_string(key));
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        std::string e = errno_text("can't attach shared-memory segment " + std::to_string(key));
        shmctl(id, IPC_RMID, nullptr);
        return e;
    }
    area_ = static_cast<SIM_SHMEM*>(p);
    shmid_ = id;
    key_ = key;
    return "";
}

std::string SIM_AREA::attach(const std::string& dir, int key) {
    if (key == -1) {
        std::string path = dir + "/" + SIM_MMAP_FILE;
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            return errno_text("can't open " + path);
        }
        struct stat st;
        // Touching mapped pages beyond the end of the file would raise SIGBUS, so a short file is
        // refused.
        if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(SIM_SHMEM))) {
            close(fd);
            return "mapping file too small: " + path;
        }
        void* p = mmap(nullptr, st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (p == MAP_FAILED) {
            return errno_text("can't map " + path);
        }
        area_ = static_cast<SIM_SHMEM*>(p);
        mapped_ = st.st_size;
        return "";
    }
    int id = shmget(key, 0, 0);
    if (id < 0) {
        return errno_text("no shared-memory segment " + std::to_string(key));
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        return errno_text("can't attach shared-memory segment " + std::to_string(key));
    }
    // shmid_ stays -1 here, so remove_sysv() does nothing on the attaching side and only the
    // creator removes the segment.
    area_ = static_cast<SIM_SHMEM*>(p);
    key_ = key;
    return "";
}

void SIM_AREA::remove_sysv() {
    if (shmid_ >= 0) {
        shmctl(shmid_, IPC_RMID, nullptr);
        shmid_ = -1;
    }
}

void SIM_AREA::zero() {
    if (area_) {
        memset(static_cast<void*>(area_), 0, sizeof(SIM_SHMEM));
    }
}

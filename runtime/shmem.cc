// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "runtime/shmem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "runtime/channels.h"
#include "support/errors.h"

int attach_shmem(int key, void** pp) {
    int id = shmget(key, 0, 0);
    if (id < 0) {
        perror("shmget in attach_shmem");
        return ERR_SHMGET;
    }
    // A segment too small for the channels would fault on the first access beyond its end.
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_segsz < static_cast<size_t>(SHMEM_CHANNELS_SIZE)) {
        fprintf(stderr, "shmget in attach_shmem: segment smaller than %d bytes\n",
                SHMEM_CHANNELS_SIZE);
        return ERR_SHMGET;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        perror("shmat");
        return ERR_SHMAT;
    }
    *pp = p;
    return 0;
}

int attach_shmem_mmap(const char* path, void** pp) {
    *pp = nullptr;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return ERR_SHMGET;
    struct stat sb;
    if (fstat(fd, &sb) != 0 || sb.st_size < SHMEM_CHANNELS_SIZE) {
        // Empty, or too small for the channels (an access beyond its end would fault).
        close(fd);
        return ERR_SHMGET;
    }
    void* p = mmap(nullptr, sb.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED)
        return ERR_SHMGET;
    *pp = p;
    return 0;
}

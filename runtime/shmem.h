// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Attaching the shared area that the KESTA client created before it started the application:
// a System V segment named by a key, or a memory-mapped file in the slot directory. The
// functions keep no state; the runtime attaches once at start-up and never detaches. Main thread.
#pragma once

// Attaches the existing segment of `key` read-write: 0 and *pp = its address; ERR_SHMGET
// (perror "shmget in attach_shmem"; also for a segment smaller than 8192 bytes) or ERR_SHMAT
// (perror "shmat") otherwise.
[[nodiscard]] int attach_shmem(int key, void** pp);

// Maps the whole file `path` read-write and shared: 0 and *pp = the mapping. *pp is null and
// the result ERR_SHMGET for a missing, unreadable or empty file, a file smaller than the
// 8192-byte area, or a failed mapping.
[[nodiscard]] int attach_shmem_mmap(const char* path, void** pp);

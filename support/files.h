// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// File utilities shared by the wrapper, the VM control code and the runtime, and FILE_LOCK, the
// advisory lock on a lock file. Results are the shared error codes or bools; nothing throws or
// logs. Opening and deleting are retried for a while (a virus scanner or the hypervisor may touch
// the slot at the same time); all waits go through kesta_sleep.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

// The last path kesta_delete_file failed to delete (for a debugger or crash report).
extern "C" char kesta_failed_file[4096];

bool kesta_file_exists(const char* path);
bool is_dir(const char* path);
bool is_symlink(const char* path);
// Opens `path` with `flags` (plus O_NONBLOCK and O_CLOEXEC, so that a FIFO planted there never
// blocks the open) and keeps the descriptor only when it is a regular file; add O_NOFOLLOW to
// refuse a symbolic link too. The descriptor, or -1 (errno set; EINVAL for a file that is not
// regular). With `st`, the file's fstat lands there.
int open_regular_file(const char* path, int flags, unsigned mode = 0, struct stat* st = nullptr);
// 0 and the size from stat(), or ERR_NOT_FOUND.
[[nodiscard]] int file_size(const char* path, double& size);
// fopen with close-on-exec and retries on EINTR; null for a missing file in a read mode.
FILE* kesta_fopen(const char* path, const char* mode);
// 0, ERR_FOPEN or ERR_FWRITE; the destination takes the source's owner, group and mode.
int kesta_copy(const char* src, const char* dst);
// 0 when `path` is (or becomes, mode 0771) a directory, else ERR_MKDIR.
int kesta_mkdir(const char* path);
// 0 (also when missing) or ERR_UNLINK after retrying for 5 s.
int kesta_delete_file(const char* path);
// Reads the whole file, or its first / last `limit` bytes (limit 0: all), into a new buffer the
// caller frees. 0, the error of file_size, ERR_FOPEN or ERR_MALLOC.
[[nodiscard]] int read_file_malloc(const char* path, char*& buf, size_t limit = 0,
                                   bool tail = false);
[[nodiscard]] int read_file_string(const char* path, std::string& s, size_t limit = 0,
                                   bool tail = false);

// Writes `text` as the whole new content of `name`: into `temp_name` (created or emptied, only
// as a regular file, never through a symbolic link), flushed to disk, closed, then renamed over
// `name`, so that `name` holds either its old content (or stays missing) or all of the new one,
// also after a full disk or a crash. Returns 0, or the errno of the step that failed, whose kind
// lands in `failed_step` when given; the temporary file is then removed.
enum class WRITE_STEP { NONE, CREATE, WRITE, RENAME };  // WRITE: write, fsync or close
int replace_file_durably(const char* name, const char* temp_name, const std::string& text,
                         WRITE_STEP* failed_step = nullptr);

// The file-system calls behind replace_file_durably. Tests install one that fails a step as a
// full disk would (support/faulty_disk.h); the program never does. Thread-safe to install; the
// installed one must outlive its use.
class FILE_SYSTEM {
  public:
    virtual ~FILE_SYSTEM() = default;
    // open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644)
    virtual int create(const char* path);
    virtual ssize_t write(int fd, const void* data, size_t size);
    virtual int fsync(int fd);
    virtual int close(int fd);
    virtual int rename(const char* from, const char* to);
};
// nullptr: the real calls again.
void set_file_system(FILE_SYSTEM* fs);

class FILE_LOCK {
  public:
    int fd = -1;
    bool locked = false;

    FILE_LOCK() = default;
    ~FILE_LOCK();
    FILE_LOCK(const FILE_LOCK&) = delete;
    FILE_LOCK& operator=(const FILE_LOCK&) = delete;

    // Write lock on the whole file without waiting: 0, ERR_OPEN or ERR_FCNTL (fd kept open).
    int lock(const char* path);
    // Closes the descriptor and deletes the lock file; always 0.
    int unlock(const char* path);
};

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/clock.h"
#include "support/errors.h"

// Implements small POSIX file operations that report through error codes, a replacement of a file
// by write and rename, and an advisory lock. The durable writer's real create step and the lock
// both open through open_regular_file, which turns away anything but a regular file. The writer
// takes its steps from an installable FILE_SYSTEM, held in one atomic pointer for the whole
// process; only the removal of a failed temporary file bypasses it. A FILE_LOCK has to keep its
// descriptor open for as long as the lock is to last, since closing it gives the lock up.
char kesta_failed_file[4096] = {0};

namespace {

constexpr int kFopenRetries = 5;
constexpr double kDeleteDeadline = 5;
constexpr size_t kCopyChunk = 65536;

// From 0 to 1, both ends included, so a wait built on it may also be zero.
double random_fraction() {
    return static_cast<double>(rand()) / RAND_MAX;
}

FILE* close_on_exec(FILE* f) {
    if (f)
        (void)fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
    return f;
}

}  // namespace

// stat follows links: a dangling link counts as missing, a link to a directory as existing.
bool kesta_file_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// lstat looks at the entry itself, so a link to a directory is not a directory here. kesta_mkdir
// then goes on to mkdir, which refuses the link because the name is taken.
bool is_dir(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_symlink(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

int file_size(const char* path, double& size) {
    struct stat st;
    if (stat(path, &st) != 0)
        return ERR_NOT_FOUND;
    size = static_cast<double>(st.st_size);
    return 0;
}

FILE* kesta_fopen(const char* path, const char* mode) {
    if (strchr(mode, 'r') && !kesta_file_exists(path))
        return nullptr;
    FILE* f = fopen(path, mode);
    if (f)
        return close_on_exec(f);
    for (int i = 0; i < kFopenRetries; i++) {
        // The sleep may change errno, so the reason is saved first and put back for the caller.
        // Only EINTR leads to another try; any other error returns after this one wait of at most
        // a second.
        int err = errno;
        kesta_sleep(random_fraction());
        if (err != EINTR) {
            errno = err;
            return nullptr;
        }
        f = fopen(path, mode);
        if (f)
            return close_on_exec(f);
    }
    return nullptr;
}

int kesta_copy(const char* src, const char* dst) {
    FILE* in = kesta_fopen(src, "r");
    if (!in)
        return ERR_FOPEN;
    FILE* out = kesta_fopen(dst, "w");
    if (!out) {
        fclose(in);
        return ERR_FOPEN;
    }
    int retval = 0;
    char* buf = static_cast<char*>(malloc(kCopyChunk));
    if (!buf) {
        retval = ERR_MALLOC;
    } else {
        // A file of 200000 bytes takes three full chunks and one of 3392; the next fread returns 0
        // and ends the loop.
        for (;;) {
            size_t n = fread(buf, 1, kCopyChunk, in);
            if (n == 0)
                break;
            if (fwrite(buf, 1, n, out) < n) {
                retval = ERR_FWRITE;
                break;
            }
        }
        free(buf);
    }
    fclose(in);
    // The last buffered bytes are written here; a full disk shows only now.
    if (fclose(out) != 0 && retval == 0)
        retval = ERR_FWRITE;
    // Changing the owner can clear the set-user-ID and set-group-ID bits, so chown has to come
    // before chmod.
    struct stat st;
    if (lstat(src, &st) == 0) {
        (void)!chown(dst, st.st_uid, st.st_gid);
        (void)!chmod(dst, st.st_mode & 07777);
    }
    return retval;
}

int kesta_mkdir(const char* path) {
    if (is_dir(path))
        return 0;
    // mkdir then chmod gives exactly rwxrwx--x without touching the process-wide umask, which
    // other threads may be creating files under.
    if (mkdir(path, 0771) != 0)
        return ERR_MKDIR;
    (void)chmod(path, 0771);
    return 0;
}

int kesta_delete_file(const char* path) {
    if (!kesta_file_exists(path))
        return 0;
    if (unlink(path) == 0 || errno == ENOENT)
        return 0;
    // The deadline is on the monotonic clock: a step of the wall clock neither ends the retries
    // at once nor stretches them.
    double start = monotonic_seconds();
    // The deadline is checked only after a failed try. With waits of 1.5 s the tries fall at 1.5,
    // 3, 4.5 and 6 s, and the last one gives up.
    for (;;) {
        kesta_sleep(2 * random_fraction());
        // Gone in the meantime (removed by someone else) counts as deleted.
        if (unlink(path) == 0 || errno == ENOENT)
            return 0;
        if (monotonic_seconds() >= start + kDeleteDeadline)
            break;
    }
    copy_bounded(kesta_failed_file, path, sizeof(kesta_failed_file));
    return ERR_UNLINK;
}

int read_file_malloc(const char* path, char*& buf, size_t limit, bool tail) {
    double dsize;
    int retval = file_size(path, dsize);
    if (retval)
        return retval;
    FILE* f = fopen(path, "rbe");
    if (!f)
        return ERR_FOPEN;
    size_t size = static_cast<size_t>(dsize);
    // With 1000 bytes, a limit of 100 and `tail`, reading starts at offset 900. A limit at or
    // above the size reads the whole file.
    if (limit && size > limit) {
        if (tail)
            fseeko(f, static_cast<off_t>(size - limit), SEEK_SET);
        size = limit;
    }
    char* p = static_cast<char*>(malloc(size + 1));
    if (!p) {
        fclose(f);
        return ERR_MALLOC;
    }
    // The file may have become shorter since its size was taken, so the terminator goes after the
    // bytes really read; the extra byte allocated leaves room for it.
    size_t n = fread(p, 1, size, f);
    p[n] = 0;
    fclose(f);
    buf = p;
    return 0;
}

int read_file_string(const char* path, std::string& s, size_t limit, bool tail) {
    s.clear();
    char* buf = nullptr;
    int retval = read_file_malloc(path, buf, limit, tail);
    if (retval)
        return retval;
    // Assigning from a C string stops at the first zero byte, so such a file arrives cut short.
    s = buf;
    free(buf);
    return 0;
}

// The type is checked on the open descriptor, so the path cannot come to name something else
// between check and use.
int open_regular_file(const char* path, int flags, unsigned mode, struct stat* st) {
    int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0)
        return -1;
    struct stat own;
    struct stat& info = st != nullptr ? *st : own;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        int err = S_ISREG(info.st_mode) ? errno : EINVAL;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

namespace {

FILE_SYSTEM real_file_system;
std::atomic<FILE_SYSTEM*> installed_file_system{nullptr};

FILE_SYSTEM& file_system() {
    // Pairs with the release store in set_file_system: a thread that sees the pointer also sees
    // the object as it was built before being installed.
    FILE_SYSTEM* fs = installed_file_system.load(std::memory_order_acquire);
    return fs != nullptr ? *fs : real_file_system;
}

}  // namespace

int FILE_SYSTEM::create(const char* path) {
    return open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
}

// The leading :: is needed here and in the methods below; without it the name would find the
// member itself and recurse without end.
ssize_t FILE_SYSTEM::write(int fd, const void* data, size_t size) {
    return ::write(fd, data, size);
}

int FILE_SYSTEM::fsync(int fd) {
    return ::fsync(fd);
}

int FILE_SYSTEM::close(int fd) {
    return ::close(fd);
}

int FILE_SYSTEM::rename(const char* from, const char* to) {
    return ::rename(from, to);
}

void set_file_system(FILE_SYSTEM* fs) {
    installed_file_system.store(fs, std::memory_order_release);
}

int replace_file_durably(const char* name, const char* temp_name, const std::string& text,
                         WRITE_STEP* failed_step) {
    // Looked up once, so one replacement uses the same FILE_SYSTEM from create to rename.
    FILE_SYSTEM& fs = file_system();
    WRITE_STEP step = WRITE_STEP::CREATE;
    int err = 0;
    errno = 0;
    int fd = fs.create(temp_name);
    if (fd < 0) {
        err = errno != 0 ? errno : EIO;
    } else {
        step = WRITE_STEP::WRITE;
        size_t done = 0;
        // A short write moves `done` on and the rest is tried again; EINTR leaves `err` at 0 and
        // repeats the same piece. An empty text skips the loop but is still flushed, closed and
        // renamed.
        while (err == 0 && done < text.size()) {
            ssize_t n = fs.write(fd, text.data() + done, text.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n == 0) {
                err = ENOSPC;  // no progress: as full as a disk gets
            } else if (errno != EINTR) {
                err = errno;
            }
        }
        if (err == 0 && fs.fsync(fd) != 0)
            err = errno;
        // The descriptor is gone after close whatever it answers; its error still counts.
        if (fs.close(fd) != 0 && err == 0)
            err = errno;
        if (err == 0) {
            step = WRITE_STEP::RENAME;
            if (fs.rename(temp_name, name) != 0)
                err = errno;
        }
        // Reached only after create succeeded, so a temporary name that could not be opened is
        // left alone.
        if (err != 0)
            unlink(temp_name);
    }
    if (failed_step != nullptr)
        *failed_step = err != 0 ? step : WRITE_STEP::NONE;
    return err;
}

FILE_LOCK::~FILE_LOCK() {
    if (fd >= 0)
        close(fd);
}

int FILE_LOCK::lock(const char* path) {
    if (fd < 0) {
        // Never through a symbolic link (it would lead out of the slot) and never blocking (a
        // FIFO planted in its place): only a regular file is the lock file.
        fd = open_regular_file(path, O_WRONLY | O_CREAT | O_NOFOLLOW, 0664);
        if (fd < 0)
            return ERR_OPEN;
    }
    // A start of 0 with length 0 covers the file to its end, however far it grows. The lock
    // belongs to the process, so a second call by the holder succeeds. On failure the descriptor
    // stays open and the next call tries again on it without using `path`.
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (fcntl(fd, F_SETLK, &fl) == -1)
        return ERR_FCNTL;
    locked = true;
    return 0;
}

int FILE_LOCK::unlock(const char* path) {
    if (fd >= 0)
        close(fd);
    fd = -1;
    (void)kesta_delete_file(path);
    locked = false;
    return 0;
}

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "support/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "support/errors.h"
#include "support/fake_clock.h"
#include "support/faulty_disk.h"

namespace {

// Exercises the file helpers, the durable replacement and the lock on real files, in a temporary
// directory made for each test and removed after it. Tests that reach a retry wait first install a
// virtual clock, whose list of sleeps shows how often and how long the code waited. Failures of a
// durable write come from FaultyDisk, or from the kernel itself. File-size limits and a lock held
// by someone else need a second process, so those tests fork a child that answers through its exit
// status or a pipe.
class Files : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the X characters in place, so this must be a writable array, and dir_
        // can be set only afterwards.
        char tmpl[] = "/tmp/files_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const char* name) { return dir_ + "/" + name; }
    // Writes by length, so zero bytes in `text` reach the file. A failed ASSERT here leaves only
    // this helper, not the calling test.
    void write(const std::string& p, const std::string& text) {
        FILE* f = fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    std::string read(const std::string& p) {
        std::string s;
        FILE* f = fopen(p.c_str(), "r");
        // ASSERT needs a function returning void, so a failed open is only noted here and the code
        // below has to allow for a null `f`.
        EXPECT_NE(f, nullptr);
        // An int keeps EOF apart from a byte of value 255.
        int c;
        while (f && (c = fgetc(f)) != EOF)
            s += static_cast<char>(c);
        if (f)
            fclose(f);
        return s;
    }
    std::string dir_;
};

// A virtual clock that runs a hook at every sleep (to change the world between retries).
class HookClock : public FakeClock {
  public:
    std::function<void()> on_sleep;
    void sleep(double seconds) override {
        // The base call takes and releases the clock's mutex before the hook runs, so a hook may
        // itself use the clock without deadlock.
        FakeClock::sleep(seconds);
        if (on_sleep)
            on_sleep();
    }
};

TEST_F(Files, KindsOfEntries) {
    write(path("file"), "x");
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink(path("dir").c_str(), path("dirlink").c_str()), 0);
    ASSERT_EQ(symlink(path("missing").c_str(), path("dangling").c_str()), 0);
    // The existence check follows links while the other two look at the entry itself: "dirlink"
    // exists but is a link and no directory, and "dangling" is a link that does not exist.
    struct Row {
        const char* name;
        bool exists, dir, link;
    } rows[] = {
        {"file", true, false, false},     {"dir", true, true, false},
        {"dirlink", true, false, true},   {"dangling", false, false, true},
        {"missing", false, false, false},
    };
    for (const Row& r : rows) {
        std::string p = path(r.name);
        EXPECT_EQ(kesta_file_exists(p.c_str()), r.exists) << r.name;
        EXPECT_EQ(is_dir(p.c_str()), r.dir) << r.name;
        EXPECT_EQ(is_symlink(p.c_str()), r.link) << r.name;
    }
}

TEST_F(Files, FileSize) {
    write(path("f"), std::string(1234, 'a'));
    // No file has this size, so the 1234 below must have been stored by the call.
    double size = -1;
    EXPECT_EQ(file_size(path("f").c_str(), size), 0);
    EXPECT_EQ(size, 1234);
    EXPECT_EQ(file_size(path("missing").c_str(), size), ERR_NOT_FOUND);
}

TEST_F(Files, FopenOfAMissingFileInAReadModeDoesNotWait) {
    FakeClock clock;
    EXPECT_EQ(kesta_fopen(path("missing").c_str(), "r"), nullptr);
    // "r+" also contains an r, so it returns at the existence check too, before the loop that
    // sleeps.
    EXPECT_EQ(kesta_fopen(path("missing").c_str(), "r+"), nullptr);
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(Files, FopenFailingWithoutEintrReturnsAfterOneRandomWait) {
    FakeClock clock;
    // Mode "w" skips the existence check, so it is fopen that fails, for want of the parent
    // directory. The error is not EINTR, which ends the loop after its first wait with errno
    // restored.
    EXPECT_EQ(kesta_fopen(path("no/such/dir").c_str(), "w"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(clock.sleeps().size(), 1u);
    EXPECT_GE(clock.sleeps()[0], 0.0);
    EXPECT_LE(clock.sleeps()[0], 1.0);
}

TEST_F(Files, FopenMarksTheDescriptorCloseOnExec) {
    FILE* f = kesta_fopen(path("new").c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    fclose(f);
    f = kesta_fopen(path("new").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    fclose(f);
}

TEST_F(Files, DeleteFile) {
    FakeClock clock;
    EXPECT_EQ(kesta_delete_file(path("missing").c_str()), 0);
    write(path("f"), "x");
    EXPECT_EQ(kesta_delete_file(path("f").c_str()), 0);
    EXPECT_FALSE(kesta_file_exists(path("f").c_str()));
    // A missing file returns at once and a plain one goes at the first unlink, so neither call
    // gets as far as the retry loop.
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(Files, DeleteFileGivesUpAfterFiveSecondsAndRecordsThePath) {
    FakeClock clock;
    // Emptied first, so the path found below must come from this call.
    kesta_failed_file[0] = 0;
    std::string p = path("dir");  // unlink() of a directory fails, even for root
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
    // The retries measure monotonic time, but sleeping on the virtual clock moves both clocks
    // alike, so the wall clock can measure them here.
    double start = wall_seconds();
    EXPECT_EQ(kesta_delete_file(p.c_str()), ERR_UNLINK);
    EXPECT_STREQ(kesta_failed_file, p.c_str());
    double slept = 0;
    for (double s : clock.sleeps()) {
        EXPECT_GE(s, 0.0);
        EXPECT_LE(s, 2.0);
        slept += s;
    }
    EXPECT_GE(wall_seconds() - start, 5.0);
    EXPECT_GE(slept, 5.0);
    // The last wait began before the deadline.
    EXPECT_LT(slept - clock.sleeps().back(), 5.0);
    kesta_failed_file[0] = 0;
}

TEST_F(Files, DeleteFileSucceedsOnARetry) {
    HookClock clock;
    std::string p = path("busy");
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
    // The first unlink meets a directory and fails. The hook then swaps it for a file during the
    // first wait, so the next unlink succeeds after exactly one sleep. The directory has to go
    // first, or the name could not be opened for writing.
    clock.on_sleep = [&] {
        rmdir(p.c_str());
        write(p, "now a file");
    };
    EXPECT_EQ(kesta_delete_file(p.c_str()), 0);
    EXPECT_FALSE(kesta_file_exists(p.c_str()));
    EXPECT_EQ(clock.sleeps().size(), 1u);
}

TEST_F(Files, DeleteFileRemovedMeanwhileByAnotherCounts) {
    HookClock clock;
    std::string p = path("busy");
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
    // The retry finds nothing under the name, and ENOENT counts as success.
    clock.on_sleep = [&] { rmdir(p.c_str()); };
    EXPECT_EQ(kesta_delete_file(p.c_str()), 0);
    EXPECT_EQ(clock.sleeps().size(), 1u);
}

TEST_F(Files, MkdirCreatesRwxRwxX) {
    // Under this mask mkdir alone would turn 0771 into 0751, so the full mode shows that the chmod
    // took place. The mask belongs to the whole process and is put back at once.
    mode_t old = umask(022);
    EXPECT_EQ(kesta_mkdir(path("shared").c_str()), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path("shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0771u);
    EXPECT_EQ(kesta_mkdir(path("shared").c_str()), 0);
    // Only the last component is created; a missing parent is an error.
    EXPECT_EQ(kesta_mkdir(path("no/such").c_str()), ERR_MKDIR);
}

TEST_F(Files, MkdirOfALinkToADirectoryFails) {
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink(path("dir").c_str(), path("link").c_str()), 0);
    // The link is no directory to is_dir, and mkdir then fails because the name exists.
    EXPECT_EQ(kesta_mkdir(path("link").c_str()), ERR_MKDIR);
}

TEST_F(Files, ReadFileHeadTailAndAll) {
    // The pattern repeats every 26 bytes, so offset 900 holds a 'Q' and offset 0 an 'A': head and
    // tail cannot be mistaken for each other.
    std::string text;
    for (int i = 0; i < 1000; i++)
        text += static_cast<char>('A' + i % 26);
    write(path("f"), text);
    struct Row {
        size_t limit;
        bool tail;
        std::string expect;
    } rows[] = {
        {100, true, text.substr(900)},
        {100, false, text.substr(0, 100)},
        {0, false, text},
        {0, true, text},
        {5000, true, text},
    };
    for (const Row& r : rows) {
        // Old content shows that the string is replaced, not appended to; for the missing file
        // below it shows that the string is emptied on failure.
        std::string s = "old";
        EXPECT_EQ(read_file_string(path("f").c_str(), s, r.limit, r.tail), 0);
        EXPECT_EQ(s, r.expect) << r.limit << " " << r.tail;
    }
    std::string s = "old";
    EXPECT_EQ(read_file_string(path("missing").c_str(), s), ERR_NOT_FOUND);
    EXPECT_EQ(s, "");
}

TEST_F(Files, ReadFileMallocTerminatesTheBuffer) {
    write(path("f"), std::string("ab\0cd", 5));
    char* buf = nullptr;
    ASSERT_EQ(read_file_malloc(path("f").c_str(), buf), 0);
    // Six bytes are compared for a file of five: the last is the added terminator. The string
    // version below stops at the zero byte inside and keeps two.
    EXPECT_EQ(memcmp(buf, "ab\0cd\0", 6), 0);
    free(buf);
    std::string s;
    ASSERT_EQ(read_file_string(path("f").c_str(), s), 0);
    EXPECT_EQ(s, "ab");
}

TEST_F(Files, CopyTakesContentOwnerAndMode) {
    // The size takes four rounds of the copy loop. As 7 and 256 share no factor, the bytes run
    // through all 256 values, zero included.
    std::string text;
    for (int i = 0; i < 200000; i++)
        text += static_cast<char>(i * 7);
    write(path("src"), text);
    ASSERT_EQ(chmod(path("src").c_str(), 0640), 0);
    write(path("dst"), "older and other content");
    // Opening an existing file for writing keeps its mode, so the 0640 checked below can come only
    // from the copy.
    ASSERT_EQ(chmod(path("dst").c_str(), 0606), 0);
    // Giving a file to another user normally takes root, so the owner is checked only then.
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(path("src").c_str(), 4321, 4322), 0);
    }

    EXPECT_EQ(kesta_copy(path("src").c_str(), path("dst").c_str()), 0);
    EXPECT_TRUE(read(path("dst")) == text);
    struct stat st;
    ASSERT_EQ(stat(path("dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }
}

TEST_F(Files, CopyOpenFailures) {
    FakeClock clock;
    write(path("src"), "x");
    EXPECT_EQ(kesta_copy(path("missing").c_str(), path("dst").c_str()), ERR_FOPEN);
    // The source opens but the destination's directory is missing. kesta_fopen waits once before
    // giving up, which the virtual clock absorbs.
    EXPECT_EQ(kesta_copy(path("src").c_str(), path("no/dst").c_str()), ERR_FOPEN);
}

// Copies under a file-size limit in a child (the limit stays out of this process): a write
// that fails, at once or only when the last buffer is flushed, is reported.
TEST_F(Files, CopyReportsAFailedWrite) {
    // The large size already fails in fwrite, as a chunk goes far past the limit of 1000 bytes.
    // The small one can sit in the stdio buffer, so the failure shows only in fclose.
    for (size_t size : {200000, 3000}) {
        write(path("src"), std::string(size, 'w'));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // By default this signal kills the process; ignored, it lets the write fail with EFBIG
            // instead.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {1000, 1000};
            setrlimit(RLIMIT_FSIZE, &rl);
            // _exit ends the child without running the test framework's clean-up a second time;
            // the parent reads the outcome from the status.
            _exit(kesta_copy(path("src").c_str(), path("dst").c_str()) == ERR_FWRITE ? 0 : 1);
        }
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << size;
    }
}

TEST_F(Files, ReplaceDurablyWritesFlushesAndRenames) {
    std::string name = path("end"), temp = path("end.tmp");
    FaultyDisk disk(FaultyDisk::NONE);
    // Starts at a value that success does not give, so the NONE below must have been stored.
    WRITE_STEP step = WRITE_STEP::RENAME;
    ASSERT_EQ(replace_file_durably(name.c_str(), temp.c_str(), "600\nlater\n", &step), 0);
    EXPECT_EQ(step, WRITE_STEP::NONE);
    EXPECT_EQ(read(name), "600\nlater\n");
    EXPECT_NE(access(temp.c_str(), F_OK), 0);
    EXPECT_EQ(disk.calls(), (std::vector<std::string>{"create " + temp, "write", "fsync", "close",
                                                      "rename " + temp + " " + name}));
    // An empty text is a file of its own too.
    ASSERT_EQ(replace_file_durably(name.c_str(), temp.c_str(), ""), 0);
    // The ten bytes written before are gone, although an empty text never enters the write loop.
    EXPECT_EQ(read(name), "");
}

// Each step that fails (a full disk fails the write, or only the flush or the close of delayed
// writes) leaves the old file as it was and no temporary file, and says which step it was.
TEST_F(Files, ReplaceDurablyThatFailsLeavesTheOldFile) {
    struct Row {
        FaultyDisk::STEP failing;
        int err;
        WRITE_STEP step;
    };
    // A failed flush or close is reported as WRITE, since both mean that the content may not have
    // reached the disk.
    const Row rows[] = {
        {FaultyDisk::CREATE, ENOSPC, WRITE_STEP::CREATE},
        {FaultyDisk::WRITE, ENOSPC, WRITE_STEP::WRITE},
        {FaultyDisk::FSYNC, EIO, WRITE_STEP::WRITE},
        {FaultyDisk::CLOSE, ENOSPC, WRITE_STEP::WRITE},
        {FaultyDisk::RENAME, EXDEV, WRITE_STEP::RENAME},
    };
    std::string name = path("end"), temp = path("end.tmp");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.failing);
        write(name, "old\n");
        // Lives for one round: its destructor brings back the real calls before the next row
        // installs its own. The helpers write and read use stdio and do not pass through it.
        FaultyDisk disk(row.failing, row.err);
        WRITE_STEP step = WRITE_STEP::NONE;
        EXPECT_EQ(replace_file_durably(name.c_str(), temp.c_str(), "86400\n", &step), row.err);
        EXPECT_EQ(step, row.step);
        EXPECT_EQ(read(name), "old\n");
        EXPECT_NE(access(temp.c_str(), F_OK), 0);
    }
}

// Without any stand-in: a write that the kernel refuses (a file-size limit, EFBIG, as a full disk
// refuses with ENOSPC) and a directory where the file belongs.
TEST_F(Files, ReplaceDurablyMeetsRealFailures) {
    std::string name = path("end"), temp = path("end.tmp");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        // Of the six bytes the kernel takes two. The loop offers the other four, and that write
        // fails with EFBIG, so the temporary file is removed with part of the text in it.
        struct rlimit rl = {2, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &rl);
        WRITE_STEP step = WRITE_STEP::NONE;
        int err = replace_file_durably(name.c_str(), temp.c_str(), "86400\n", &step);
        // `name` did not exist before, so it has to be missing still.
        _exit(err == EFBIG && step == WRITE_STEP::WRITE && access(name.c_str(), F_OK) != 0 &&
                      access(temp.c_str(), F_OK) != 0
                  ? 0
                  : 1);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // A file cannot be renamed over a directory, so every step up to the rename succeeds and the
    // finished temporary file is then removed.
    ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
    WRITE_STEP step = WRITE_STEP::NONE;
    EXPECT_EQ(replace_file_durably(name.c_str(), temp.c_str(), "86400\n", &step), EISDIR);
    EXPECT_EQ(step, WRITE_STEP::RENAME);
    EXPECT_NE(access(temp.c_str(), F_OK), 0);
    // The failed rename above left this name free. O_NOFOLLOW makes the open fail with ELOOP, and
    // the target of the link is not created.
    ASSERT_EQ(symlink(path("elsewhere").c_str(), temp.c_str()), 0);
    EXPECT_EQ(replace_file_durably(path("other").c_str(), temp.c_str(), "x", &step), ELOOP);
    EXPECT_EQ(step, WRITE_STEP::CREATE);
    EXPECT_NE(access(path("elsewhere").c_str(), F_OK), 0);
}

TEST_F(Files, LockHeldByAnotherProcess) {
    std::string p = path("kesta_lockfile");
    // A process never conflicts with its own record locks, so the holder has to be a child. One
    // pipe brings its answer back, the other tells it when to end.
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FILE_LOCK held;
        char c = held.lock(p.c_str()) == 0 ? 'L' : 'F';
        (void)!::write(to_parent[1], &c, 1);
        (void)!::read(to_child[0], &c, 1);  // hold until told to end
        _exit(0);
    }
    char c = 0;
    // Blocks until the child has tried the lock, so the attempt below cannot come too early. The
    // :: is needed because the fixture has its own read and write.
    ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');

    FILE_LOCK lock;
    EXPECT_EQ(lock.fd, -1);
    EXPECT_FALSE(lock.locked);
    EXPECT_EQ(lock.lock(p.c_str()), ERR_FCNTL);
    EXPECT_FALSE(lock.locked);
    int kept = lock.fd;
    EXPECT_GE(kept, 0);

    // The byte lets the child leave, and its exit releases the lock. waitpid makes sure of that
    // before the next attempt.
    ASSERT_EQ(::write(to_child[1], "q", 1), 1);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(lock.lock(p.c_str()), 0);
    EXPECT_TRUE(lock.locked);
    // The descriptor kept from the failed attempt is used again, not opened anew.
    EXPECT_EQ(lock.fd, kept);
    EXPECT_TRUE(fcntl(kept, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(lock.lock(p.c_str()), 0);  // a second lock by the holder succeeds

    EXPECT_EQ(lock.unlock(p.c_str()), 0);
    EXPECT_EQ(lock.fd, -1);
    EXPECT_FALSE(lock.locked);
    EXPECT_FALSE(kesta_file_exists(p.c_str()));
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]})
        close(fd);
}

TEST_F(Files, LockOpenFailureAndDestructorClose) {
    FILE_LOCK bad;
    EXPECT_EQ(bad.lock(path("no/such/lock").c_str()), ERR_OPEN);
    EXPECT_EQ(bad.fd, -1);

    // Only the number is kept, to ask after the scope whether the descriptor is still open.
    int fd;
    {
        FILE_LOCK lock;
        ASSERT_EQ(lock.lock(path("lock").c_str()), 0);
        fd = lock.fd;
        struct stat st;
        ASSERT_EQ(stat(path("lock").c_str(), &st), 0);
    }
    // Nothing has been opened since, so the number is free and fcntl fails. The file itself stays:
    // unlock deletes it, the destructor only closes.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_TRUE(kesta_file_exists(path("lock").c_str()));
}

// Something planted in the lock file's place is neither followed nor waited on.
TEST_F(Files, LockFileIsNeverALinkOrAFifo) {
    std::string outside = path("outside"), existing = path("existing");
    write(existing, "keep");
    // Links are refused by O_NOFOLLOW whether or not their target exists. The FIFO has no reader,
    // so opening it for writing without blocking fails at once instead of hanging the test.
    struct Row {
        const char* name;
        std::function<int(const char*)> plant;
    } rows[] = {
        {"link to a missing file", [&](const char* p) { return symlink(outside.c_str(), p); }},
        {"link to a file", [&](const char* p) { return symlink(existing.c_str(), p); }},
        {"fifo", [](const char* p) { return mkfifo(p, 0600); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string p = path(row.name);
        ASSERT_EQ(row.plant(p.c_str()), 0);
        FILE_LOCK lock;
        EXPECT_EQ(lock.lock(p.c_str()), ERR_OPEN);
        EXPECT_EQ(lock.fd, -1);
        EXPECT_FALSE(lock.locked);
    }
    // A link that was followed would have created this file.
    EXPECT_FALSE(kesta_file_exists(outside.c_str()));
    EXPECT_EQ(read(existing), "keep");
}

}  // namespace

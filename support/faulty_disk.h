// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// A disk for tests on which one step of replace_file_durably fails, as it does on a full disk
// (write, fsync or close with ENOSPC) or in a slot where the file cannot be made or put in place:
// installs itself behind replace_file_durably while it lives. The other steps are the real calls,
// so the files a test finds are those a real failure leaves. Thread-safe.
#pragma once

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "support/files.h"

class FaultyDisk : public FILE_SYSTEM {
  public:
    enum STEP { NONE, CREATE, WRITE, FSYNC, CLOSE, RENAME };  // NONE: only note the calls

    explicit FaultyDisk(STEP failing, int err = ENOSPC) : failing_(failing), err_(err) {
        set_file_system(this);
    }
    ~FaultyDisk() override { set_file_system(nullptr); }
    FaultyDisk(const FaultyDisk&) = delete;
    FaultyDisk& operator=(const FaultyDisk&) = delete;

    int create(const char* path) override {
        note(std::string("create ") + path);
        return failing_ == CREATE ? fail() : FILE_SYSTEM::create(path);
    }
    ssize_t write(int fd, const void* data, size_t size) override {
        note("write");
        return failing_ == WRITE ? fail() : FILE_SYSTEM::write(fd, data, size);
    }
    int fsync(int fd) override {
        note("fsync");
        return failing_ == FSYNC ? fail() : FILE_SYSTEM::fsync(fd);
    }
    int close(int fd) override {
        note("close");
        // The descriptor is released even when close reports an error, as the kernel does.
        int retval = FILE_SYSTEM::close(fd);
        return failing_ == CLOSE ? fail() : retval;
    }
    int rename(const char* from, const char* to) override {
        note(std::string("rename ") + from + " " + to);
        return failing_ == RENAME ? fail() : FILE_SYSTEM::rename(from, to);
    }

    // The calls in order ("create NAME", "write", "fsync", "close", "rename FROM TO").
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> g(mu_);
        return calls_;
    }

  private:
    int fail() {
        errno = err_;
        return -1;
    }
    void note(const std::string& call) {
        std::lock_guard<std::mutex> g(mu_);
        calls_.push_back(call);
    }

    STEP failing_;
    int err_;
    std::mutex mu_;
    std::vector<std::string> calls_;
};

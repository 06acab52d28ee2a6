// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Helpers for the wrapper's tests: a fresh temporary slot directory as the working directory,
// and capture of what the code under test writes to stderr.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Makes a temporary directory the working directory for one test.
class SlotDir {
  public:
    SlotDir() {
        char tmpl[] = "/tmp/corvane_wrapper_XXXXXX";
        char* made = mkdtemp(tmpl);
        EXPECT_NE(made, nullptr);
        path_ = made ? made : "/tmp";
        char* cwd = getcwd(nullptr, 0);
        old_cwd_ = cwd ? cwd : "/";
        free(cwd);
        EXPECT_EQ(chdir(path_.c_str()), 0);
    }
    ~SlotDir() {
        if (chdir(old_cwd_.c_str()) != 0)
            perror("chdir");
        std::string command = "rm -rf '" + path_ + "'";
        if (system(command.c_str()) != 0)
            perror("rm");
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::string old_cwd_;
};

inline void write_file(const std::string& name, const std::string& content) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool file_exists(const std::string& name) {
    return access(name.c_str(), F_OK) == 0;
}

// Sends stderr into a temporary file while it lives; lines() gives what was written, each with
// the log-line prefix ("YYYY-MM-DD HH:MM:SS (pid): ") taken off when it has one.
class StderrCapture {
  public:
    StderrCapture() {
        fflush(stderr);
        file_ = tmpfile();
        saved_ = dup(2);
        dup2(fileno(file_), 2);
    }
    ~StderrCapture() {
        restore();
        if (file_ != nullptr)
            fclose(file_);
    }
    std::string text() {
        restore();
        std::string out;
        rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), file_)) > 0)
            out.append(buf, n);
        return out;
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(text());
        std::string line;
        while (std::getline(in, line))
            out.push_back(strip_prefix(line));
        return out;
    }
    // "2026-12-22 01:40:07 (4242): text" -> "text"; a line of the prefix alone -> "".
    static std::string strip_prefix(const std::string& line) {
        if (line.size() < 21 || line[4] != '-' || line[10] != ' ' || line[20] != '(')
            return line;
        size_t end = line.find("):", 20);
        if (end == std::string::npos)
            return line;
        if (end + 2 == line.size())
            return "";
        return line[end + 2] == ' ' ? line.substr(end + 3) : line;
    }

  private:
    void restore() {
        if (saved_ < 0)
            return;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    FILE* file_ = nullptr;
    int saved_ = -1;
};

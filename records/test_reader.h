// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Test helper: an XML_READER over an in-memory document, for the record tests of this folder.
#pragma once

#include <cstdio>
#include <string>

#include "support/xml.h"

class TestReader {
  public:
    explicit TestReader(const std::string& text) : file_(tmpfile()), xp_(&stream_) {
        fwrite(text.data(), 1, text.size(), file_);
        rewind(file_);
        stream_.attach_file(file_);
    }
    ~TestReader() { fclose(file_); }
    TestReader(const TestReader&) = delete;
    TestReader& operator=(const TestReader&) = delete;

    XML_READER& xp() { return xp_; }
    // Reads the element's start tag, as the caller of a record parse has done.
    bool start(const char* tag) { return !xp_.next_token() && xp_.token_is(tag); }
    // The token that follows, or "<end>" at the end of the input.
    std::string next() { return xp_.next_token() ? "<end>" : std::string(xp_.token); }

  private:
    FILE* file_;
    MIO_STREAM stream_;
    XML_READER xp_;
};

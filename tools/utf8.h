// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Text from logs and file names made fit for the tools' CSV and JSON output: valid UTF-8
// whatever bytes came in.
#pragma once

#include <string>

// `text` with every ill-formed part (a byte that begins no sequence, a sequence cut short, an
// overlong form, a surrogate, a code point above U+10FFFF) replaced by U+FFFD, one for each
// maximal ill-formed part as Unicode recommends; well-formed text comes back unchanged.
std::string valid_utf8(const std::string& text);

// The first `limit` bytes of `text` at most, cut before a multi-byte sequence rather than
// inside one.
std::string utf8_prefix(const std::string& text, size_t limit);

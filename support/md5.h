// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// MD5 digests (RFC 1321) of memory blocks as 32 lowercase hexadecimal digits.
#pragma once

#include <string>

// out: 33 bytes; always 0.
int md5_block(const unsigned char* data, int length, char* out);
std::string md5_string(const unsigned char* data, int length);

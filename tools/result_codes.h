// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Result codes as the admin tools print them: corvane's own by name, VirtualBox's in hexadecimal.
#pragma once

#include <string>

// The name of one of corvane's own result codes ("ERR_FOPEN", "VBM_E_TOOL_TIMED_OUT"), or null.
const char* own_code_name(long long code);

// `code` as a text: corvane's own code by its name, a VirtualBox result code (0x80000000 and up,
// which the log shows as a negative number) in hexadecimal as VirtualBox writes it
// ("0x80BB0007"), any other number in decimal.
std::string result_code_text(long long code);

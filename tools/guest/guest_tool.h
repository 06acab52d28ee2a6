// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The guest's half of what corvane shares with the guest, for the corvane-guest program that an
// image builder puts into the guest image: reading the text that corvane put into the floppy
// mailbox (the guest view of the layout of floppyio/floppyio.h), and writing the job's progress
// file so that corvane's reader never meets half a number.
#pragma once

#include <string>

#include "support/files.h"

// The guest's floppy device, where the mailbox image is attached.
constexpr const char* GUEST_FLOPPY_DEVICE = "/dev/fd0";

// What read_mailbox found.
enum class MAILBOX_READ {
    TEXT,        // `text` holds the text (possibly empty: corvane posted an empty text)
    NOT_POSTED,  // the host-to-guest area is empty and its control byte was never raised
    FAILED,      // the device or file could not be read, or is too short; `error` says why
};

// Reads the host-to-guest area of the mailbox image or device at `path` (read-only: the control
// byte is left as it is, so that reading again gives the same text) up to its first zero byte.
// On a block device the guest's cached copy is dropped first, so that a text the host put there
// after an earlier read is seen.
MAILBOX_READ read_mailbox(const char* path, std::string& text, std::string& error);

// The value of the first variable line "NAME=VALUE" of `text` (the name is everything before the
// line's first "="; the value runs to the end of the line, without its newline). False when no
// line has that name.
bool find_variable(const std::string& text, const std::string& name, std::string& value);

// A variable name that find_variable can match: not empty, no "=", no newline, no zero byte.
bool is_variable_name(const std::string& name);

// Reads a progress fraction: a decimal number (digits, ".", an exponent, a sign) that is the
// whole of `text`, finite and from 0 to 1. False for anything else ("0,5", " 0.5", "nan",
// "0x1p-1", "1.5", "-0.1", "").
bool parse_fraction(const std::string& text, double& fraction);

// The progress file's content for `fraction`: the shortest decimal form that reads back as the
// same double ("%.15g" to "%.17g"), -0 as 0, and a newline; at most 25 bytes, so that all of it
// lies within the last 32 bytes that corvane reads.
std::string fraction_line(double fraction);

// The temporary name for `path` in the same folder: ".BASENAME.corvane-guest.PID".
std::string progress_temp_name(const std::string& path);

// Replaces the file `path` with fraction_line(fraction) through a temporary file in the same
// folder, flushed to disk and renamed over it (replace_file_durably). 0, or the errno of the step
// that failed (in `failed_step`); the file is then as it was and no temporary file is left.
int write_progress(const std::string& path, double fraction, WRITE_STEP* failed_step = nullptr);

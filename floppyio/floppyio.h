// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// FloppyIO: a 28672-byte file used as a floppy disk image that carries text between the host and
// the guest of a virtual machine. Each side writes one data area and raises its control byte; the
// peer reads the area and lowers the byte. The wrapper (host side, flags 0) owns one object in
// its machine record and uses it from the main thread only. Errors are returned as negative codes
// and chained in error_text; with F_THROW they are raised as FloppyIOException instead.
#pragma once

#include <exception>
#include <fstream>
#include <string>

// Image layout, in bytes from the start of the file.
constexpr int FLOPPY_IMAGE_SIZE = 28672;
constexpr int FLOPPY_AREA_SIZE = FLOPPY_IMAGE_SIZE / 2 - 1;  // 14335
constexpr int FLOPPY_MAX_TEXT = FLOPPY_AREA_SIZE - 1;        // 14334
constexpr int FLOPPY_HOST_TO_GUEST_OFFSET = 0;
constexpr int FLOPPY_GUEST_TO_HOST_OFFSET = FLOPPY_AREA_SIZE;        // 14335
constexpr int FLOPPY_HOST_TO_GUEST_CONTROL = FLOPPY_IMAGE_SIZE - 2;  // 28670
constexpr int FLOPPY_GUEST_TO_HOST_CONTROL = FLOPPY_IMAGE_SIZE - 1;  // 28671

static_assert(FLOPPY_AREA_SIZE == 14335, "floppy area size");
static_assert(FLOPPY_GUEST_TO_HOST_OFFSET == 14335, "guest-to-host area offset");
static_assert(FLOPPY_GUEST_TO_HOST_OFFSET + FLOPPY_AREA_SIZE == FLOPPY_HOST_TO_GUEST_CONTROL,
              "the two areas are followed by the control bytes");
static_assert(FLOPPY_HOST_TO_GUEST_CONTROL == 28670, "host-to-guest control byte");
static_assert(FLOPPY_GUEST_TO_HOST_CONTROL == 28671, "guest-to-host control byte");
static_assert(FLOPPY_GUEST_TO_HOST_CONTROL + 1 == FLOPPY_IMAGE_SIZE, "control bytes end the image");

// Constructor flags.
constexpr int F_NOZERO = 1;    // do not zero the image after opening it
constexpr int F_NOCREATE = 2;  // open an existing image; create (and zero) it only when missing
constexpr int F_WAITSYNC = 4;  // put_text waits for the peer to take, take_text for text
constexpr int F_THROW = 8;     // raise FloppyIOException (and stream failures) instead of codes
constexpr int F_GUEST = 16;    // guest view: areas and control bytes swapped

// Error codes.
constexpr int FIO_STREAM_BAD = -1;
constexpr int FIO_SYNC_TIMEOUT = -2;
constexpr int FIO_CREATE_FAILED = -3;
constexpr int FIO_NOT_READY = -4;

class FloppyIOException : public std::exception {
  public:
    int error_code;
    std::string message;  // the text of this one error

    FloppyIOException(int code, const std::string& text);
    ~FloppyIOException() override;
    // message + ". Error code = " + the code in decimal; valid while the exception exists.
    const char* what() const noexcept override;

  private:
    std::string what_text_;
};

class FloppyIO {
  public:
    int input_offset;
    int input_size;
    int output_offset;
    int output_size;
    int input_control_offset;
    int output_control_offset;
    bool wait_for_peer;
    int sync_timeout;  // seconds
    int error_code;
    std::string error_text;  // newest error first: "new (older (oldest))"
    bool throw_errors;
    std::fstream* image_stream;
    int image_size;

    // Opens (or creates) the image `filename`. Never fails by return: a failure leaves is_ready
    // false with FIO_CREATE_FAILED (raised with F_THROW).
    FloppyIO(const char* filename, int flags = 0);
    virtual ~FloppyIO();
    FloppyIO(const FloppyIO&) = delete;
    FloppyIO& operator=(const FloppyIO&) = delete;

    // No error recorded so far and the stream is good.
    bool is_ready() const;
    // Places `text` (cut to 14334 bytes) in the output area and raises the output control byte;
    // with F_WAITSYNC waits up to sync_timeout seconds for the peer to lower it. The number of
    // bytes placed, or a negative FIO_ code.
    int put_text(const std::string& text);
    // Takes the text of the input area and lowers the input control byte; with F_WAITSYNC first
    // waits up to sync_timeout seconds for text. The text's length, or a negative FIO_ code.
    int take_text(std::string& text);
    // Writes zeros over the whole image (FIO_NOT_READY recorded when not ready, FIO_STREAM_BAD
    // when the write fails).
    void clear_image();
    // Polls the byte at `offset` every 0.25 s until it equals `value`: 0, FIO_SYNC_TIMEOUT after
    // `timeout` whole seconds (0: no limit) or FIO_STREAM_BAD.
    int wait_for_control_byte(int offset, char value, int timeout);
    // Sets error_code, puts `text` in front of the chain and returns `code` (raises it with
    // F_THROW).
    int record_error(int code, const std::string& text);
};

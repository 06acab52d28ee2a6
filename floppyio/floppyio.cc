// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "floppyio/floppyio.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "support/clock.h"

// Carries text between two sides through fixed places in one shared image file. The constructor
// picks which area and control byte are this side's output and input, opens the file and may zero
// it. put_text writes its area before raising the control byte, and take_text reads its area
// before lowering it, so that byte hands the area over. With F_WAITSYNC both poll it in
// wait_for_control_byte. Errors recorded through record_error stay in error_code, which nothing
// here resets, so is_ready then refuses later transfers.
FloppyIOException::FloppyIOException(int code, const std::string& text)
    : error_code(code),
      message(text),
      what_text_(text + ". Error code = " + std::to_string(code)) {}

FloppyIOException::~FloppyIOException() = default;

const char* FloppyIOException::what() const noexcept {
    return what_text_.c_str();
}

namespace {

const char TEXT_SENDING[] = "I/O Stream reported no-good state while sending!";
const char TEXT_RECEIVING[] = "I/O Stream reported no-good state while receiving!";
const char TEXT_WAITING[] = "I/O Stream reported no-good state while waiting for sync!";
const char TEXT_TIMEOUT[] = "Timed-out while waiting for sync!";
const char TEXT_CREATE[] = "Error while creating floppy I/O file!";
const char TEXT_CREATE_NOCREATE[] =
    "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE was "
    "specified!";
const char TEXT_NOT_READY[] = "Stream is not ready!";

const double POLL_INTERVAL = 0.25;

}  // namespace

FloppyIO::FloppyIO(const char* filename, int flags)
    : input_offset(FLOPPY_GUEST_TO_HOST_OFFSET),
      input_size(FLOPPY_AREA_SIZE),
      output_offset(FLOPPY_HOST_TO_GUEST_OFFSET),
      output_size(FLOPPY_AREA_SIZE),
      input_control_offset(FLOPPY_GUEST_TO_HOST_CONTROL),
      output_control_offset(FLOPPY_HOST_TO_GUEST_CONTROL),
      wait_for_peer((flags & F_WAITSYNC) != 0),
      sync_timeout(5),
      error_code(0),
      throw_errors((flags & F_THROW) != 0),
      image_stream(new std::fstream()),
      image_size(FLOPPY_IMAGE_SIZE) {
    // The initialisers hold the host's view. The guest writes where the host reads, so areas and
    // control bytes must be swapped together.
    if (flags & F_GUEST) {
        input_offset = FLOPPY_HOST_TO_GUEST_OFFSET;
        output_offset = FLOPPY_GUEST_TO_HOST_OFFSET;
        input_control_offset = FLOPPY_HOST_TO_GUEST_CONTROL;
        output_control_offset = FLOPPY_GUEST_TO_HOST_CONTROL;
    }
    // The object does not exist for the caller when construction throws: release the stream.
    try {
        std::ios::openmode mode = std::ios::in | std::ios::out | std::ios::binary;
        if (!(flags & F_NOCREATE))
            mode |= std::ios::trunc;
        if (filename)
            image_stream->open(filename, mode);
        if (flags & F_NOCREATE) {
            if (!image_stream->is_open()) {
                image_stream->clear();
                if (filename)
                    image_stream->open(filename, mode | std::ios::trunc);
                if (!image_stream->is_open()) {
                    record_error(FIO_CREATE_FAILED, TEXT_CREATE_NOCREATE);
                    return;
                }
                // Changes the local copy that the F_NOZERO test below reads; otherwise the new
                // file would stay empty instead of getting its 28672 bytes.
                flags &= ~F_NOZERO;  // a new image is always zeroed
            }
        } else if (!image_stream->is_open()) {
            record_error(FIO_CREATE_FAILED, TEXT_CREATE);
            return;
        }
        // Raising on a failed open would make the F_NOCREATE fallback unreachable, so the
        // stream raises its own failures only once the image is open.
        if (throw_errors)
            image_stream->exceptions(std::ios::failbit | std::ios::badbit);
        if (!(flags & F_NOZERO))
            clear_image();
    } catch (...) {
        delete image_stream;
        image_stream = nullptr;
        throw;
    }
}

FloppyIO::~FloppyIO() {
    if (image_stream) {
        image_stream->exceptions(std::ios::goodbit);  // never raise from a destructor
        image_stream->close();
        delete image_stream;
    }
}

bool FloppyIO::is_ready() const {
    return error_code == 0 && image_stream && image_stream->good();
}

void FloppyIO::clear_image() {
    if (!is_ready()) {
        record_error(FIO_NOT_READY, TEXT_NOT_READY);
        return;
    }
    std::string zeros(image_size, '\0');
    image_stream->seekp(0);
    image_stream->write(zeros.data(), image_size);
    image_stream->flush();
    // Otherwise a full disk would leave the object unusable with no error recorded.
    if (!image_stream->good())
        record_error(FIO_STREAM_BAD, TEXT_SENDING);
}

int FloppyIO::put_text(const std::string& text) {
    std::string area(output_size, '\0');
    if (!is_ready())
        return record_error(FIO_NOT_READY, TEXT_NOT_READY);
    // One byte is held back so that a zero ends the text even when it is cut: 20000 bytes become
    // 14334, and area[14334] stays zero.
    size_t count = std::min(text.size(), static_cast<size_t>(output_size - 1));
    memcpy(&area[0], text.data(), count);
    if (!image_stream->good())
        return record_error(FIO_STREAM_BAD, TEXT_SENDING);
    image_stream->seekp(output_offset);
    // The full 14335 bytes go out, so a shorter text leaves nothing of a longer earlier one behind
    // it.
    image_stream->write(area.data(), output_size);
    if (!image_stream->good())
        return record_error(FIO_STREAM_BAD, TEXT_SENDING);
    image_stream->seekp(output_control_offset);
    image_stream->put(1);
    image_stream->flush();
    // The peer only sees the text once the control byte is on disk.
    if (!image_stream->good())
        return record_error(FIO_STREAM_BAD, TEXT_SENDING);
    if (wait_for_peer) {
        // A timeout gives -2 although the text and its raised control byte are already in the
        // file, where the peer can still take them.
        int retval = wait_for_control_byte(output_control_offset, 0, sync_timeout);
        if (retval < 0)
            return retval;
    }
    return static_cast<int>(count);
}

int FloppyIO::take_text(std::string& text) {
    if (!is_ready())
        return record_error(FIO_NOT_READY, TEXT_NOT_READY);
    // Without F_WAITSYNC the control byte is not looked at: a zeroed area gives an empty text and
    // 0.
    if (wait_for_peer) {
        int retval = wait_for_control_byte(input_control_offset, 1, sync_timeout);
        if (retval < 0)
            return retval;
    }
    if (!image_stream->good())
        return record_error(FIO_STREAM_BAD, TEXT_RECEIVING);
    std::string area(input_size, '\0');
    image_stream->seekg(input_offset);
    image_stream->read(&area[0], input_size);
    // A short image (an existing file opened with F_NOCREATE) yields no text of its own.
    if (!image_stream->good())
        return record_error(FIO_STREAM_BAD, TEXT_RECEIVING);
    // Lowered after the read, since a waiting peer may write its next text once it sees 0. A file
    // stream also needs a seek between a read and a write.
    image_stream->seekp(input_control_offset);
    image_stream->put(0);
    image_stream->flush();
    if (!image_stream->good())
        return record_error(FIO_STREAM_BAD, TEXT_RECEIVING);
    // An area with no zero byte is kept whole, so the result can be 14335, one more than put_text
    // places.
    size_t end = area.find('\0');
    if (end != std::string::npos)
        area.resize(end);
    text = area;
    return static_cast<int>(text.size());
}

int FloppyIO::wait_for_control_byte(int offset, char value, int timeout) {
    // Whole seconds of the monotonic clock, which a step of the wall clock does not move.
    double deadline = floor(monotonic_seconds()) + timeout;
    // Comparing whole seconds allows more than timeout and up to timeout + 1 seconds: from 1000.5
    // with timeout 5 the deadline is 1005, so 1005.75 still polls and 1006.0 ends the loop.
    while (timeout == 0 || floor(monotonic_seconds()) <= deadline) {
        if (!image_stream || !image_stream->good()) {
            return record_error(FIO_STREAM_BAD, TEXT_WAITING);
        }
        // get moves the position on, so each poll seeks back. Reading past the end puts the stream
        // in a failed state, which the next pass reports after one sleep, or which the stream
        // raises at once with F_THROW.
        image_stream->seekg(offset);
        int c = image_stream->get();
        if (c != std::char_traits<char>::eof() && static_cast<char>(c) == value)
            return 0;
        kesta_sleep(POLL_INTERVAL);
    }
    return record_error(FIO_SYNC_TIMEOUT, TEXT_TIMEOUT);
}

// The members are updated before the throw, so a caller that catches can still read the whole
// chain; the exception carries just the newest text.
int FloppyIO::record_error(int code, const std::string& text) {
    error_code = code;
    if (error_text.empty()) {
        error_text = text;
    } else {
        error_text = text + " (" + error_text + ")";
    }
    if (throw_errors)
        throw FloppyIOException(code, text);
    return code;
}

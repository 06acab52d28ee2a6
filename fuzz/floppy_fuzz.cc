// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Fuzzes the floppy image reader: the input is an image file of any size and content that the
// guest may have left, opened without truncating or zeroing it and read from the host's and the
// guest's side; then a text is sent and taken back through the same image. Texts never exceed an
// area, and every operation ends with a count or an FIO_ code.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "floppyio/floppyio.h"
#include "fuzz/fuzz_util.h"

namespace {

void read_side(int flags) {
    FloppyIO f("image.img", F_NOCREATE | F_NOZERO | flags);
    std::string text;
    int n = f.take_text(text);
    if (n > FLOPPY_AREA_SIZE || (n >= 0 && static_cast<size_t>(n) != text.size()))
        abort();
    if (n < 0 && n != FIO_STREAM_BAD && n != FIO_NOT_READY)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::PrivateDir in_dir;
    fuzz::write_file("image.img", data, size);
    read_side(0);
    read_side(F_GUEST);

    // A text from the host side, taken on the guest side of the image the input left.
    std::string sent(reinterpret_cast<const char*>(data), size);
    FloppyIO host("image.img", F_NOCREATE | F_NOZERO);
    int put = host.put_text(sent);
    if (put > FLOPPY_MAX_TEXT)
        abort();
    if (put >= 0) {
        FloppyIO guest("image.img", F_NOCREATE | F_NOZERO | F_GUEST);
        std::string got;
        int n = guest.take_text(got);
        if (n > FLOPPY_AREA_SIZE)
            abort();
        // What arrives is the sent text up to its first NUL byte (the area's terminator).
        if (n >= 0 && got != sent.substr(0, sent.find('\0')).substr(0, FLOPPY_MAX_TEXT))
            abort();
    }
    return 0;
}

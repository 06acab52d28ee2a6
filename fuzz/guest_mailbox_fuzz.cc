// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Fuzzes corvane-guest's readers: the input is a floppy image of any size and content, read as
// the guest reads it; on an image of the mailbox's size the text must be what the guest view of
// the mailbox class takes from it. The text's variable lines are looked up, and the input's
// first bytes are read as a progress fraction, whose written line must read back as the same
// number within corvane's 32-byte tail.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "floppyio/floppyio.h"
#include "fuzz/fuzz_util.h"
#include "tools/guest/guest_tool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::PrivateDir in_dir;
    fuzz::write_file("image.img", data, size);
    std::string text, error;
    MAILBOX_READ got = read_mailbox("image.img", text, error);
    if (size < static_cast<size_t>(FLOPPY_IMAGE_SIZE)) {
        if (got != MAILBOX_READ::FAILED || !text.empty() || error.empty())
            abort();
    } else {
        if (got == MAILBOX_READ::FAILED)
            abort();
        if (got == MAILBOX_READ::NOT_POSTED && (!text.empty() || data[FLOPPY_IMAGE_SIZE - 2] != 0))
            abort();
        FloppyIO guest("image.img", F_NOCREATE | F_NOZERO | F_GUEST);
        std::string taken;
        if (guest.take_text(taken) < 0 || taken != text)
            abort();
    }
    // The first line's name (up to its "="), and a fixed one.
    std::string name = text.substr(0, text.find_first_of("=\n"));
    for (const std::string& n : {name, std::string("KESTA_USERID")}) {
        std::string value;
        if (!is_variable_name(n) || !find_variable(text, n, value))
            continue;
        if (value.find('\n') != std::string::npos ||
            text.find(n + "=" + value) == std::string::npos)
            abort();
    }
    double fraction = -1;
    std::string operand(reinterpret_cast<const char*>(data), size < 40 ? size : 40);
    if (parse_fraction(operand, fraction)) {
        std::string line = fraction_line(fraction);
        if (!(fraction >= 0 && fraction <= 1) || line.size() > 25 ||
            strtod(line.c_str(), nullptr) != fraction)
            abort();
    }
    return 0;
}

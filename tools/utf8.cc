// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "tools/utf8.h"

namespace {

// At text[at]: the length of a well-formed sequence (`ok`), or of the maximal ill-formed part
// there (the longest beginning of a well-formed sequence, at least one byte).
size_t sequence_at(const std::string& text, size_t at, bool& ok) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char b = byte(at);
    ok = true;
    if (b < 0x80)
        return 1;
    size_t need;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        need = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 3;
        if (b == 0xE0)
            low = 0xA0;  // no overlong form
        if (b == 0xED)
            high = 0x9F;  // no surrogate
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 4;
        if (b == 0xF0)
            low = 0x90;  // no overlong form
        if (b == 0xF4)
            high = 0x8F;  // nothing above U+10FFFF
    } else {
        ok = false;  // a continuation byte, C0, C1 or F5 to FF
        return 1;
    }
    for (size_t k = 1; k < need; k++) {
        unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
        if (at + k >= text.size() || byte(at + k) < lo || byte(at + k) > hi) {
            ok = false;
            return k;
        }
    }
    return need;
}

}  // namespace

std::string valid_utf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        bool ok = false;
        size_t n = sequence_at(text, at, ok);
        if (ok)
            out.append(text, at, n);
        else
            out += "\xEF\xBF\xBD";
        at += n;
    }
    return out;
}

std::string utf8_prefix(const std::string& text, size_t limit) {
    if (text.size() <= limit)
        return text;
    size_t end = limit;
    // Back to the first byte of the sequence that the limit cuts, unless it ends right there.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        end--;
    return text.substr(0, end);
}

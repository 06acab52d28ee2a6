// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Match helpers shared by the record parsers of this folder (not used elsewhere).
#pragma once

#include "support/errors.h"
#include "support/xml.h"

// match_text into a fixed-size field that keeps its previous value unless the element was read
// and converted: a failed match may leave partial, unterminated bytes in the buffer it read into.
inline bool match_text_field(XML_READER& xp, const char* name, char* field, int size) {
    char value[4096];
    if (size > static_cast<int>(sizeof(value)))
        size = sizeof(value);
    if (!xp.match_text(name, value, size))
        return false;
    copy_bounded(field, value, size);
    return true;
}

template <int N>
inline bool match_text_field(XML_READER& xp, const char* name, char (&field)[N]) {
    return match_text_field(xp, name, field, N);
}

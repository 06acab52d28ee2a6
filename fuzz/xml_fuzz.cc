// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Fuzzes the XML reader and the text searches: the input is read as a document through a FILE,
// as the program's document readers do, and searched as a NUL-terminated text, with small
// destination buffers allocated to their exact size so that any write past them is caught.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/xml.h"

namespace {

// A heap buffer of exactly `len` bytes (at least 1 so that malloc gives a distinct block).
struct Exact {
    explicit Exact(int len) : len(len), p(static_cast<char*>(malloc(len > 0 ? len : 1))) {}
    ~Exact() { free(p); }
    int len;
    char* p;
};

void read_document(const uint8_t* data, size_t size) {
    std::string copy(reinterpret_cast<const char*>(data), size);
    FILE* f = fmemopen(&copy[0], copy.size(), "r");
    if (!f)
        return;
    MIO_STREAM stream;
    stream.attach_file(f);
    XML_READER reader(&stream);
    (void)reader.expect_root("job");
    int op = size ? data[0] : 0;
    // Half the inputs are read by whole elements, as the init data is.
    reader.whole_elements = op & 0x80;
    for (int i = 0; i < 2000; i++) {
        Exact attr(1 + (op + i) % 24);
        if (reader.next_token(attr.p, attr.len))
            break;
        if (!reader.token_is_tag)
            continue;
        // The element name the match operations test: the token without a trailing '/'.
        std::string name = reader.token;
        if (!name.empty() && name.back() == '/')
            name.pop_back();
        int x;
        unsigned long long u;
        double d;
        bool b;
        std::string s;
        switch ((op + i) % 10) {
            case 0:
                (void)reader.match_int(name.c_str(), x);
                break;
            case 1:
                (void)reader.match_ulonglong(name.c_str(), u);
                break;
            case 2:
                (void)reader.match_double(name.c_str(), d);
                break;
            case 3:
                (void)reader.match_bool(name.c_str(), b);
                break;
            case 4: {
                Exact buf(1 + i % 40);
                (void)reader.match_text(name.c_str(), buf.p, buf.len);
                break;
            }
            case 5:
                (void)reader.match_string(name.c_str(), s);
                break;
            case 6:
                if (reader.whole_elements)
                    (void)reader.finish_element(name.c_str());
                else
                    reader.skip_element(reader.token, false, "fuzz");
                break;
            case 7: {
                Exact dest(1 + i % 7);
                find_attr_value(attr.p, "a", dest.p, dest.len);
                break;
            }
            case 8: {
                Exact buf(1 + i % 12);
                bool is_tag;
                Exact a2(1 + i % 5);
                (void)reader.read_item(buf.p, buf.len, is_tag, a2.p, a2.len);
                break;
            }
            default:
                (void)reader.token_is("job");
                break;
        }
    }
    fclose(f);

    copy.assign(reinterpret_cast<const char*>(data), size);
    f = fmemopen(&copy[0], copy.size(), "r");
    if (!f)
        return;
    char* out = nullptr;
    if (copy_element_from_file(f, "p", &out) == 0)
        free(out);
    fclose(f);
}

void search_text(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* buf = text.c_str();

    std::string work = text;
    trim_whitespace(&work[0]);
    work = text;
    unescape_xml_text(&work[0]);

    for (int len = 1; len <= 8; len++) {
        Exact dest(len);
        (void)find_text_value(buf, "<a>", dest.p, dest.len);
        (void)find_text_value(buf, "<", dest.p, dest.len);
        find_attr_value(buf, "a", dest.p, dest.len);
        find_attr_value(buf, "", dest.p, dest.len);
    }
    std::string s;
    (void)find_string_value(buf, "<a>", s);
    bool b;
    (void)find_bool_value(buf, "a", b);
    (void)find_bool_value(buf, "suspend_network", b);

    char* grown = nullptr;
    // Twice on purpose: the second append grows what the first made.
    if (append_realloc(grown, buf) == 0 &&
        append_realloc(grown, buf) == 0)  // NOLINT(misc-redundant-expression)
        free(grown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    read_document(data, size);
    search_text(data, size);
    return 0;
}

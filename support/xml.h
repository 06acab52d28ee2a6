// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The one pull reader with which every XML document is read (the job description, init data and
// the records nested in it), and the text searches used on small texts held in memory (soft-link
// files, channel messages, attribute texts, raw preference XML). Single-threaded per reader;
// nothing here is global. The reader reports through bool results only.
#pragma once

#include <cstdio>
#include <string>

// Item kinds returned by the low-level readers.
enum {
    ITEM_COMMENT = 1,
    ITEM_END = 2,
    ITEM_CDATA = 3,
    ITEM_TAG = 4,
    ITEM_TEXT = 5,
    ITEM_OVERFLOW = 6,
};

// Character source and formatted sink over a FILE it does not own.
// It counts lines, so that a reader can say where in the document it is.
struct MIO_STREAM {
    FILE* file = nullptr;
    int line = 1;  // the line of the next character: 1 + the line feeds taken so far

    void attach_file(FILE* f) {
        file = f;
        line = 1;
    }
    int printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    int next_char() {
        int c = fgetc(file);
        if (c == '\n')
            line++;
        return c;
    }
    int put_back_char(int c) {
        if (c == '\n')
            line--;
        return ungetc(c, file);
    }
    char* read_line(char* buf, int len) {
        char* got = fgets(buf, len, file);
        if (got) {
            for (const char* p = got; *p; p++)
                line += *p == '\n';
        }
        return got;
    }
};

struct XML_READER {
    char token[4096];
    bool token_is_tag;
    MIO_STREAM* stream;
    // Whole elements (set by the readers of the init data and its records): a match operation
    // that has recognised its element but cannot read its value (not a number, too long, no
    // content where a number or flag is wanted, child elements, a wrong end tag) still consumes
    // the element to its end, so that the caller's next read gives what follows the element and
    // no skip is needed. An end tag that closes no element open inside it (a misspelt end tag)
    // closes the innermost open one, so the rest of the document is never consumed; when the
    // input ends inside the element, it stays at its end. Off: a failed match leaves the rest of
    // the element unread (the value text, or also the end tag, consumed).
    bool whole_elements = false;

    explicit XML_READER(MIO_STREAM* s) : token{}, token_is_tag(false), stream(s) {}

    // Reads the next item into `token`; true means stop (end of input or overflow).
    bool next_token(char* attr_buf = nullptr, int attr_len = 0);
    // Low-level read into a caller's buffer, without the 246-character cut.
    bool read_item(char* buf, int len, bool& is_tag, char* attr_buf, int attr_len);
    bool token_is(const char* name);
    // `token` is the start tag or the empty-element tag of element `name` ("name" or "name/").
    bool token_names(const char* name);
    // First tag of a document (one XML declaration passed over) equals `name`.
    bool expect_root(const char* name);

    // Match operations: true when `token` is element `name` and its value was read and converted.
    bool match_int(const char* name, int& x);
    bool match_ulonglong(const char* name, unsigned long long& x);
    bool match_double(const char* name, double& x);
    bool match_bool(const char* name, bool& b);
    bool match_text(const char* name, char* buf, int len);
    bool match_string(const char* name, std::string& s);

    // Consumes the rest of element `name`, whose start tag was just read, by the rule of
    // whole_elements (a misspelt end tag closes the innermost open element). True when the
    // element was closed; false when the input ended first (it then stays at its end).
    bool finish_element(const char* name);

    // Consumes the rest of element `tag` (nesting followed to a bounded depth).
    void skip_element(const char* tag, bool verbose, const char* where);
};

// Sets whole_elements on a reader for as long as it lives; the reader's setting before is put
// back afterwards.
class WHOLE_ELEMENTS {
  public:
    explicit WHOLE_ELEMENTS(XML_READER& xp) : xp_(xp), saved_(xp.whole_elements) {
        xp.whole_elements = true;
    }
    ~WHOLE_ELEMENTS() { xp_.whole_elements = saved_; }
    WHOLE_ELEMENTS(const WHOLE_ELEMENTS&) = delete;
    WHOLE_ELEMENTS& operator=(const WHOLE_ELEMENTS&) = delete;

  private:
    XML_READER& xp_;
    bool saved_;
};

void trim_whitespace(char* s);
void unescape_xml_text(char* s);
bool find_text_value(const char* buf, const char* start_tag, char* dest, int len);
bool find_string_value(const char* buf, const char* start_tag, std::string& s);
bool find_bool_value(const char* buf, const char* name, bool& b);
void find_attr_value(const char* buf, const char* name, char* dest, int len);
// The rest of element `tag` from `f` as a new heap text the caller frees; 0 or ERR_XML_PARSE /
// ERR_MALLOC.
[[nodiscard]] int copy_element_from_file(FILE* f, const char* tag, char** out);
// Grows heap `text` and appends `add`: 0, or ERR_MALLOC (text is then null).
[[nodiscard]] int append_realloc(char*& text, const char* add);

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
struct MIO_STREAM {
    FILE* file = nullptr;

    void attach_file(FILE* f) { file = f; }
    int printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    int next_char() { return fgetc(file); }
    int put_back_char(int c) { return ungetc(c, file); }
    char* read_line(char* buf, int len) { return fgets(buf, len, file); }
};

struct XML_READER {
    char token[4096];
    bool token_is_tag;
    MIO_STREAM* stream;

    explicit XML_READER(MIO_STREAM* s) : token{}, token_is_tag(false), stream(s) {}

    // Reads the next item into `token`; true means stop (end of input or overflow).
    bool next_token(char* attr_buf = nullptr, int attr_len = 0);
    // Low-level read into a caller's buffer, without the 246-character cut.
    bool read_item(char* buf, int len, bool& is_tag, char* attr_buf, int attr_len);
    bool token_is(const char* name);
    // First tag of a document (one XML declaration passed over) equals `name`.
    bool expect_root(const char* name);

    // Match operations: true when `token` is element `name` and its value was read and converted.
    bool match_int(const char* name, int& x);
    bool match_ulonglong(const char* name, unsigned long long& x);
    bool match_double(const char* name, double& x);
    bool match_bool(const char* name, bool& b);
    bool match_text(const char* name, char* buf, int len);
    bool match_string(const char* name, std::string& s);

    // Consumes the rest of element `tag` (nesting followed to a bounded depth).
    void skip_element(const char* tag, bool verbose, const char* where);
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

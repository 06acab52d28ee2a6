// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "support/xml.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/errors.h"

namespace {

// Nesting levels that skip_element follows; a deeper document is consumed to its end.
constexpr int kSkipDepthLimit = 64;
constexpr int kTokenCut = 246;
constexpr int kValueLen = 256;
constexpr int kStringValueLen = 262144;
constexpr int kCommentWindow = 32;
constexpr int kCommentShift = 16;

bool is_blank(int c) {
    return c >= 0 && c < 128 && isspace(c);
}

// The next character, or EOF at the end of the file or at a NUL byte.
int get_char(MIO_STREAM* s) {
    int c = s->next_char();
    return c == 0 ? EOF : c;
}

bool is_end_tag_of(const char* tag, const char* name) {
    return tag[0] == '/' && strcmp(tag + 1, name) == 0;
}

bool is_empty_tag_of(const char* tag, const char* name) {
    size_t n = strlen(name);
    return strncmp(tag, name, n) == 0 && tag[n] == '/' && tag[n + 1] == 0;
}

// The rest of a comment after "<!--".
int scan_comment(MIO_STREAM* s) {
    char window[256];
    size_t n = 0;
    window[0] = 0;
    for (;;) {
        int c = get_char(s);
        if (c == EOF)
            return ITEM_END;
        window[n++] = static_cast<char>(c);
        window[n] = 0;
        if (strstr(window, "-->"))
            return ITEM_COMMENT;
        if (n > kCommentWindow) {
            memmove(window, window + kCommentShift, n - kCommentShift + 1);
            n -= kCommentShift;
        }
    }
}

// The rest of a CDATA section after "<![CDATA[", stored from the start of `buf` (room bytes).
// The section always ends at its "]]>", also when its content does not fit: it is then cut
// (ITEM_OVERFLOW) and reading goes on after it.
int scan_cdata(MIO_STREAM* s, char* buf, int room) {
    int n = 0;
    bool cut = false;
    char last[3] = {0, 0, 0};  // the three characters read last
    for (;;) {
        int c = get_char(s);
        if (c == EOF) {
            buf[n] = 0;
            return ITEM_END;
        }
        if (n < room - 1)
            buf[n++] = static_cast<char>(c);
        else
            cut = true;
        last[0] = last[1];
        last[1] = last[2];
        last[2] = static_cast<char>(c);
        if (c == '>' && last[0] == ']' && last[1] == ']') {
            if (cut) {
                buf[n] = 0;
                return ITEM_OVERFLOW;
            }
            // Checked after every '>', so the first "]]>" can only end at the text's end.
            buf[n - 3] = 0;
            return ITEM_CDATA;
        }
    }
}

// A tag body after '<': the name into buf (len bytes), attributes into attr_buf when given.
int scan_tag(MIO_STREAM* s, char* buf, int len, char* attr_buf, int attr_len) {
    if (attr_len < 1)
        attr_buf = nullptr;
    char first[8];
    int nread = 0;
    int name_len = 0, room = len;
    int attr_n = 0, attr_room = attr_len;
    bool blank_seen = false;
    // The name and the attributes stay NUL-terminated whatever the result, so that a caller
    // that looks at its buffer after a stop never reads past what was stored.
    auto terminate = [&](int kind) {
        buf[name_len] = 0;
        if (attr_buf)
            attr_buf[attr_n] = 0;
        return kind;
    };
    for (;;) {
        int c = get_char(s);
        if (c == EOF)
            return terminate(ITEM_END);
        if (c == '>')
            return terminate(ITEM_TAG);
        // Only the first eight characters are counted, and the attribute room stops at 1, so
        // a tag of any length leaves the counters in range.
        if (nread < 8)
            first[nread++] = static_cast<char>(c);
        else
            nread = 9;
        if (is_blank(c)) {
            if (blank_seen && attr_buf && attr_room > 1) {
                attr_room--;
                attr_buf[attr_n++] = static_cast<char>(c);
            }
            blank_seen = true;
        } else if (c == '/' || !blank_seen) {
            if (--room < 1)
                return terminate(ITEM_OVERFLOW);
            buf[name_len++] = static_cast<char>(c);
        } else if (attr_buf && attr_room > 1) {
            attr_room--;
            attr_buf[attr_n++] = static_cast<char>(c);
        }
        if (nread == 3 && memcmp(first, "!--", 3) == 0)
            return scan_comment(s) == ITEM_END ? terminate(ITEM_END) : ITEM_COMMENT;
        if (nread == 8 && memcmp(first, "![CDATA[", 8) == 0 && name_len == 8) {
            return scan_cdata(s, buf, room);
        }
    }
}

// A text run into buf (room bytes); the '<' that ends it is put back.
int scan_text(MIO_STREAM* s, char* buf, int room) {
    int n = 0;
    for (;;) {
        int c = get_char(s);
        if (c == EOF) {
            buf[n] = 0;
            return ITEM_END;
        }
        if (c == '<') {
            s->put_back_char(c);
            buf[n] = 0;
            return ITEM_TEXT;
        }
        if (--room <= 0) {
            buf[n] = 0;
            return ITEM_OVERFLOW;
        }
        buf[n++] = static_cast<char>(c);
    }
}

// One item, comments passed over; the item kind.
int scan_item(MIO_STREAM* s, char* buf, int len, char* attr_buf, int attr_len) {
    if (len < 2)
        return ITEM_OVERFLOW;
    for (;;) {
        int c;
        do {
            c = get_char(s);
        } while (is_blank(c));
        if (c == EOF)
            return ITEM_END;
        if (c == '<') {
            int kind = scan_tag(s, buf, len, attr_buf, attr_len);
            if (kind == ITEM_COMMENT)
                continue;
            if (kind == ITEM_TAG || kind == ITEM_CDATA)
                trim_whitespace(buf);
            return kind;
        }
        buf[0] = static_cast<char>(c);
        int kind = scan_text(s, buf + 1, len - 1);
        if (kind == ITEM_TEXT)
            trim_whitespace(buf);
        return kind;
    }
}

// Consumes the input to its real end (past NUL bytes too).
void drain(MIO_STREAM* s) {
    while (s->next_char() != EOF) {
    }
}

// Skips the rest of element `tag`; true when the input ended (the end of the file or a NUL
// byte), which ends every enclosing level too, so that nothing after a NUL is read.
bool skip_nested(MIO_STREAM* s, const char* tag, int depth) {
    if (strchr(tag, '/'))
        return false;
    if (depth > kSkipDepthLimit) {
        drain(s);
        return true;
    }
    char buf[kValueLen];
    for (;;) {
        int c = get_char(s);
        if (c == EOF)
            return true;
        if (c != '<')
            continue;
        int kind = scan_tag(s, buf, sizeof(buf), nullptr, 0);
        if (kind == ITEM_END)
            return true;
        if (kind != ITEM_TAG)
            continue;  // comment, CDATA, overflowing name
        trim_whitespace(buf);
        if (is_end_tag_of(buf, tag))
            return false;
        if (skip_nested(s, buf, depth + 1))
            return true;
    }
}

}  // namespace

int MIO_STREAM::printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(file, fmt, ap);
    va_end(ap);
    return n;
}

bool XML_READER::read_item(char* buf, int len, bool& is_tag, char* attr_buf, int attr_len) {
    int kind = scan_item(stream, buf, len, attr_buf, attr_len);
    switch (kind) {
        case ITEM_TAG:
            is_tag = true;
            return false;
        case ITEM_TEXT:
        case ITEM_CDATA:
            is_tag = false;
            return false;
        default:
            return true;
    }
}

bool XML_READER::next_token(char* attr_buf, int attr_len) {
    if (read_item(token, sizeof(token), token_is_tag, attr_buf, attr_len))
        return true;
    if (strlen(token) > static_cast<size_t>(kTokenCut))
        token[kTokenCut] = 0;
    return false;
}

bool XML_READER::token_is(const char* name) {
    return strcmp(token, name) == 0;
}

bool XML_READER::token_names(const char* name) {
    return token_is(name) || is_empty_tag_of(token, name);
}

bool XML_READER::expect_root(const char* name) {
    char buf[kValueLen];
    if (read_item(buf, sizeof(buf), token_is_tag, nullptr, 0) || !token_is_tag)
        return false;
    if (strstr(buf, "?xml")) {
        if (read_item(buf, sizeof(buf), token_is_tag, nullptr, 0) || !token_is_tag)
            return false;
    }
    return strcmp(buf, name) == 0;
}

namespace {

// Consumes the rest of element `name` for a match in whole-element mode, after its start tag and
// `child` (a start tag just read inside it, or null). Open elements are kept by name: an end tag
// closes the innermost open element of its name and every element inside that one; an end tag
// of no open element closes the innermost. Done when `name` is closed or the input ends.
bool finish_element_at(MIO_STREAM* s, const char* name, const char* child) {
    std::vector<std::string> open{name};
    if (child)
        open.push_back(child);
    int unnamed = 0;  // levels beyond kSkipDepthLimit, counted without their names
    char buf[kValueLen];
    for (;;) {
        int c = get_char(s);
        if (c == EOF) {
            drain(s);
            return false;
        }
        if (c != '<')
            continue;
        int kind = scan_tag(s, buf, sizeof(buf), nullptr, 0);
        if (kind == ITEM_END) {
            drain(s);
            return false;
        }
        if (kind != ITEM_TAG)
            continue;  // comment, CDATA, overflowing name (its rest is passed over as text)
        trim_whitespace(buf);
        size_t n = strlen(buf);
        if (buf[0] != '/') {
            if (n > 0 && buf[n - 1] == '/')
                continue;  // empty-element tag
            if (open.size() < static_cast<size_t>(kSkipDepthLimit))
                open.push_back(buf);
            else if (unnamed < INT_MAX)
                unnamed++;
            continue;
        }
        if (unnamed > 0) {
            unnamed--;
            continue;
        }
        size_t close = open.size() - 1;
        for (size_t i = open.size(); i-- > 0;) {
            if (open[i] == buf + 1) {
                close = i;
                break;
            }
        }
        open.resize(close);
        if (open.empty())
            return true;
    }
}

// In whole-element mode, after a failed match of element `name` whose last item read was of
// `kind` with text `buf`: consumes the rest of the element.
void after_failed_item(XML_READER& r, const char* name, int kind, const char* buf) {
    if (!r.whole_elements)
        return;
    if (kind == ITEM_END) {
        drain(r.stream);
        return;
    }
    if (kind == ITEM_TAG) {
        if (buf[0] == '/')
            return;  // an end tag, of this element or misspelt: the element is closed
        size_t n = strlen(buf);
        bool empty_tag = n > 0 && buf[n - 1] == '/';
        (void)finish_element_at(r.stream, name, empty_tag ? nullptr : buf);
        return;
    }
    (void)finish_element_at(r.stream, name, nullptr);  // text, CDATA or an overflowing item
}

// After a value that did not convert: the rest of the element, in whole-element mode.
void after_failed_value(XML_READER& r, const char* name) {
    if (r.whole_elements)
        (void)finish_element_at(r.stream, name, nullptr);
}

// After the value: the next item must be the end tag of `name`.
bool read_end_tag(XML_READER& r, const char* name) {
    char buf[kValueLen];
    int kind = scan_item(r.stream, buf, sizeof(buf), nullptr, 0);
    if (kind == ITEM_TAG) {
        r.token_is_tag = true;
        if (is_end_tag_of(buf, name))
            return true;
    } else if (kind == ITEM_TEXT || kind == ITEM_CDATA) {
        r.token_is_tag = false;
    }
    after_failed_item(r, name, kind, buf);
    return false;
}

// Reads the value item of element `name` into buf. Returns 1 for a text value, 0 for an empty
// element (start tag directly followed by its end tag), -1 for anything else (after which, in
// whole-element mode, the rest of the element has been consumed).
int read_value(XML_READER& r, const char* name, char* buf, int len, bool* cdata = nullptr) {
    int kind = scan_item(r.stream, buf, len, nullptr, 0);
    if (kind == ITEM_TAG) {
        r.token_is_tag = true;
        if (is_end_tag_of(buf, name))
            return 0;
        after_failed_item(r, name, kind, buf);
        return -1;
    }
    if (kind != ITEM_TEXT && kind != ITEM_CDATA) {
        after_failed_item(r, name, kind, buf);
        return -1;
    }
    r.token_is_tag = false;
    if (cdata)
        *cdata = kind == ITEM_CDATA;
    return 1;
}

}  // namespace

namespace {

// The numeric members: element `name` whose whole trimmed text `convert` accepts (errno stays 0,
// the conversion reaches the end, the value fits T), followed by its end tag; an element
// without content gives 0. `x` is written only on success.
template <typename T, typename CONVERT>
bool match_number(XML_READER& r, const char* name, T& x, CONVERT convert) {
    if (!r.token_is(name))
        return false;
    char buf[kValueLen];
    int v = read_value(r, name, buf, sizeof(buf));
    if (v < 0)
        return false;
    if (v == 0) {
        x = 0;
        return true;
    }
    T val;
    if (!convert(buf, val)) {
        after_failed_value(r, name);
        return false;
    }
    if (!read_end_tag(r, name))
        return false;
    x = val;
    return true;
}

}  // namespace

bool XML_READER::match_int(const char* name, int& x) {
    return match_number(*this, name, x, [](const char* text, int& out) {
        char* end;
        errno = 0;
        long val = strtol(text, &end, 0);
        // A value that does not fit an int is refused like one that overflows strtol.
        if (errno || *end || val < INT_MIN || val > INT_MAX)
            return false;
        out = static_cast<int>(val);
        return true;
    });
}

bool XML_READER::match_ulonglong(const char* name, unsigned long long& x) {
    return match_number(*this, name, x, [](const char* text, unsigned long long& out) {
        char* end;
        errno = 0;
        out = strtoull(text, &end, 0);
        return !errno && !*end;
    });
}

bool XML_READER::match_double(const char* name, double& x) {
    return match_number(*this, name, x, [](const char* text, double& out) {
        char* end;
        errno = 0;
        out = strtod(text, &end);
        return !errno && !*end;
    });
}

bool XML_READER::match_bool(const char* name, bool& b) {
    if (is_empty_tag_of(token, name)) {
        b = true;
        return true;
    }
    if (!token_is(name))
        return false;
    char buf[kValueLen];
    if (read_value(*this, name, buf, sizeof(buf)) != 1)
        return false;
    char* end;
    long val = strtol(buf, &end, 0);
    if (*end) {
        after_failed_value(*this, name);
        return false;
    }
    if (!read_end_tag(*this, name))
        return false;
    b = val != 0;
    return true;
}

bool XML_READER::match_text(const char* name, char* buf, int len) {
    if (is_empty_tag_of(token, name)) {
        if (len > 0)
            buf[0] = 0;
        return true;
    }
    if (!token_is(name))
        return false;
    bool cdata = false;
    int v = read_value(*this, name, buf, len, &cdata);
    if (v < 0)
        return false;
    if (v == 0) {
        buf[0] = 0;
        return true;
    }
    if (!cdata)
        unescape_xml_text(buf);
    return read_end_tag(*this, name);
}

bool XML_READER::match_string(const char* name, std::string& s) {
    if (is_empty_tag_of(token, name)) {
        s.clear();
        return true;
    }
    if (!token_is(name))
        return false;
    char* buf = static_cast<char*>(malloc(kStringValueLen));
    if (!buf)
        return false;
    bool ok = false;
    bool cdata = false;
    int v = read_value(*this, name, buf, kStringValueLen, &cdata);
    if (v == 0) {
        s.clear();
        ok = true;
    } else if (v == 1) {
        if (!cdata)
            unescape_xml_text(buf);
        if (read_end_tag(*this, name)) {
            s = buf;
            ok = true;
        }
    }
    free(buf);
    return ok;
}

bool XML_READER::finish_element(const char* name) {
    return finish_element_at(stream, name, nullptr);
}

void XML_READER::skip_element(const char* tag, bool verbose, const char* where) {
    if (verbose) {
        fprintf(stderr, "Unrecognized XML tag '<%s>' in %s; skipping\n", tag, where ? where : "");
    }
    (void)skip_nested(stream, tag, 1);
}

void trim_whitespace(char* s) {
    char* p = s;
    while (is_blank(static_cast<unsigned char>(*p)))
        p++;
    if (p != s)
        memmove(s, p, strlen(p) + 1);
    size_t n = strlen(s);
    while (n > 0 && is_blank(static_cast<unsigned char>(s[n - 1])))
        s[--n] = 0;
}

void unescape_xml_text(char* s) {
    static const struct {
        const char* entity;
        char c;
    } kEntities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'},
    };
    char* in = s;
    char* out = s;
    while (*in) {
        if (*in != '&') {
            *out++ = *in++;
            continue;
        }
        bool done = false;
        for (const auto& e : kEntities) {
            size_t n = strlen(e.entity);
            if (strncmp(in, e.entity, n) == 0) {
                *out++ = e.c;
                in += n;
                done = true;
                break;
            }
        }
        if (done)
            continue;
        if (in[1] == '#') {
            char* end;
            long v = strtol(in + 2, &end, 10);
            if (end != in + 2) {
                *out++ = static_cast<char>(static_cast<unsigned long>(v) & 0xff);
                char* semi = strchr(in + 2, ';');
                in = semi ? semi + 1 : end;
                continue;
            }
        }
        *out++ = *in++;
    }
    *out = 0;
}

bool find_text_value(const char* buf, const char* start_tag, char* dest, int len) {
    const char* p = strstr(buf, start_tag);
    if (!p)
        return false;
    p = strchr(p, '>');
    if (!p)
        return false;
    p++;
    const char* q = strchr(p, '<');
    if (!q || len < 1)
        return false;
    size_t n = static_cast<size_t>(q - p);
    if (n > static_cast<size_t>(len - 1))
        n = len - 1;
    memcpy(dest, p, n);
    dest[n] = 0;
    trim_whitespace(dest);
    unescape_xml_text(dest);
    return true;
}

bool find_string_value(const char* buf, const char* start_tag, std::string& s) {
    char value[1024];
    if (!find_text_value(buf, start_tag, value, sizeof(value)))
        return false;
    s = value;
    return true;
}

bool find_bool_value(const char* buf, const char* name, bool& b) {
    if (!strstr(buf, name))
        return false;
    std::string tag = std::string("<") + name;
    if (strstr(buf, (tag + "/>").c_str()) || strstr(buf, (tag + " />").c_str())) {
        b = true;
        return true;
    }
    const char* p = strstr(buf, (tag + ">").c_str());
    if (!p)
        return false;
    errno = 0;
    long v = strtol(p + tag.size() + 1, nullptr, 0);
    if (errno)
        return false;
    b = v != 0;
    return true;
}

void find_attr_value(const char* buf, const char* name, char* dest, int len) {
    if (len < 1)
        return;
    dest[0] = 0;
    const char* p = strstr(buf, name);
    if (!p)
        return;
    p = strchr(p, '"');
    if (!p)
        return;
    p++;
    const char* q = strchr(p, '"');
    if (!q)
        return;
    size_t size = static_cast<size_t>(q - p) + 1;
    if (size > static_cast<size_t>(len))
        size = len;
    copy_bounded(dest, p, static_cast<unsigned>(size));
}

namespace {

// A heap text that grows geometrically and knows its length, so that an element of many lines
// is copied in linear time (appending each line with append_realloc would rescan and reallocate
// the whole text every time). Owns the text until release().
class GrowingText {
  public:
    ~GrowingText() { free(text_); }
    // 0, or ERR_MALLOC (the text is then gone).
    int append(const char* add) {
        size_t n = strlen(add);
        if (len_ + n + 1 > cap_) {
            size_t cap = cap_ ? cap_ : 256;
            while (cap < len_ + n + 1)
                cap *= 2;
            char* p = static_cast<char*>(realloc(text_, cap));
            if (!p) {
                free(text_);
                text_ = nullptr;
                len_ = cap_ = 0;
                return ERR_MALLOC;
            }
            text_ = p;
            cap_ = cap;
        }
        memcpy(text_ + len_, add, n + 1);
        len_ += n;
        return 0;
    }
    char* release() {
        char* t = text_;
        text_ = nullptr;
        len_ = cap_ = 0;
        return t;
    }

  private:
    char* text_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
};

}  // namespace

int copy_element_from_file(FILE* f, const char* tag, char** out) {
    std::string start = std::string("<") + tag + ">\n";
    std::string end_tag = std::string("</") + tag + ">";
    GrowingText text;
    int retval = text.append(start.c_str());
    if (retval)
        return retval;
    char line[256];
    for (;;) {
        if (!fgets(line, sizeof(line), f))
            return ERR_XML_PARSE;
        if (strstr(line, end_tag.c_str())) {
            retval = text.append((end_tag + "\n").c_str());
            if (retval)
                return retval;
            *out = text.release();
            return 0;
        }
        retval = text.append(line);
        if (retval)
            return retval;
    }
}

int append_realloc(char*& text, const char* add) {
    size_t old = text ? strlen(text) : 0;
    char* p = static_cast<char*>(realloc(text, old + strlen(add) + 1));
    if (!p) {
        free(text);
        text = nullptr;
        return ERR_MALLOC;
    }
    memcpy(p + old, add, strlen(add) + 1);
    text = p;
    return 0;
}

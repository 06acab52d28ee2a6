// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "support/xml.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/errors.h"

namespace {

// A reader over an in-memory document.
class Doc {
  public:
    // The object keeps its own copy of the text, because the stream from fmemopen reads out of
    // that memory for as long as it is open. reader_ is built with the address of stream_, so the
    // members work together only at the place where they were constructed.
    explicit Doc(const std::string& text) : text_(text) {
        // fmemopen refuses a size of 0.
        file_ = text_.empty() ? fopen("/dev/null", "r") : fmemopen(&text_[0], text_.size(), "r");
        stream_.attach_file(file_);
    }
    // Closing happens in the destructor body, before text_ is destroyed, so the stream never
    // outlives the memory it reads.
    ~Doc() { fclose(file_); }
    XML_READER& reader() { return reader_; }
    FILE* file() { return file_; }
    // Reads the next token and expects it to be `tok` (a tag when is_tag).
    void expect_next(const char* tok, bool is_tag) {
        // A fatal assertion in a helper returns from the helper only. When the reader stops early
        // the two checks below are skipped, but the calling test runs on.
        ASSERT_FALSE(reader_.next_token()) << "at " << tok;
        EXPECT_STREQ(reader_.token, tok);
        EXPECT_EQ(reader_.token_is_tag, is_tag) << tok;
    }
    // What remains unread.
    std::string rest() {
        std::string s;
        int c;
        // Reads the FILE directly instead of through next_token, so the result is the raw text,
        // NUL bytes included, from exactly where the reader stopped. A character given back with
        // ungetc comes out first. The line count of stream_ does not follow.
        while ((c = fgetc(file_)) != EOF)
            s += static_cast<char>(c);
        return s;
    }

  private:
    std::string text_;
    FILE* file_;
    MIO_STREAM stream_;
    XML_READER reader_{&stream_};
};

TEST(XmlReader, EmptyElementTagsGiveNameFollowedBySlash) {
    // Attributes, a blank or a tab before the slash make no difference: the slash is joined to the
    // name, and the attributes are dropped because no buffer is passed for them.
    for (const char* text : {"<flag/>", "<flag />", "<flag attr=\"1\"/>", "<flag\tattr='x' />"}) {
        Doc d(text);
        d.expect_next("flag/", true);
        bool b = false;
        EXPECT_TRUE(d.reader().match_bool("flag", b)) << text;
        EXPECT_TRUE(b) << text;
        char buf[16] = "junk";
        // The document holds nothing after the tag, so both matches must succeed from the token
        // alone. An empty element counts as true for a flag and as empty text for a string.
        EXPECT_TRUE(d.reader().match_text("flag", buf, sizeof(buf))) << text;
        EXPECT_STREQ(buf, "");
    }
}

TEST(XmlReader, TokensOfTagsTextsAndEndTags) {
    // The text token loses its outer blanks and line feeds but keeps the bare & and > inside it.
    // White space standing alone, as after the declaration and at the end, gives no token.
    Doc d("<?xml version=\"1.0\"?>\n<root>\n  some text & more > here  <a/></root>\n");
    d.expect_next("?xml", true);
    d.expect_next("root", true);
    d.expect_next("some text & more > here", false);
    d.expect_next("a/", true);
    d.expect_next("/root", true);
    EXPECT_TRUE(d.reader().next_token());
}

TEST(XmlReader, AttributesGoToTheAttributeBuffer) {
    Doc d("<port host=\"a b\"  number=\"5\">");
    char attr[64];
    ASSERT_FALSE(d.reader().next_token(attr, sizeof(attr)));
    EXPECT_STREQ(d.reader().token, "port");
    // The attribute text is handed over raw, with both blanks between the attributes and with the
    // quotes, which find_attr_value needs to find where a value ends.
    EXPECT_STREQ(attr, "host=\"a b\"  number=\"5\"");
    char value[16];
    find_attr_value(attr, "number", value, sizeof(value));
    EXPECT_STREQ(value, "5");
}

TEST(XmlReader, AttributeTextIsCutToItsBuffer) {
    Doc d("<t abcdefghij=\"1\"><u>");
    char attr[6];
    memset(attr, 'X', sizeof(attr));
    // The array has six bytes but only five are offered, so attr[5] shows whether anything is
    // written past the given length. Five bytes hold four characters and the terminator, hence
    // "abcd"; the rest of the tag is still consumed and the next token is u.
    ASSERT_FALSE(d.reader().next_token(attr, 5));
    EXPECT_STREQ(attr, "abcd");
    EXPECT_EQ(attr[5], 'X');
    d.expect_next("u", true);
}

TEST(XmlReader, LongTokensAreCutAndOverlongTextsStop) {
    std::string name(300, 'n');
    Doc d("<" + name + ">");
    // A tag name of 300 characters is shortened to 246 and is not an error. Names that differ only
    // after that point therefore give the same token.
    d.expect_next(std::string(246, 'n').c_str(), true);

    Doc t(std::string(5000, 'x') + "<a>");
    EXPECT_TRUE(t.reader().next_token());

    // There are two limits. A text of 4095 characters plus its terminator just fills the 4096
    // bytes of token, so it is read and then cut to 246. One character more does not fit and stops
    // the reader.
    Doc fits(std::string(4095, 'x') + "<a>");
    ASSERT_FALSE(fits.reader().next_token());
    EXPECT_EQ(strlen(fits.reader().token), 246u);
    Doc over(std::string(4096, 'x') + "<a>");
    EXPECT_TRUE(over.reader().next_token());
}

// After a stop the buffer read into still holds a terminated text, so a caller that shows it
// never reads past what was stored.
TEST(XmlReader, BuffersStayTerminatedAfterOverflowOrEnd) {
    for (const std::string& text :
         {std::string(5000, 'x') + "<a>", "<" + std::string(5000, 'n') + ">", std::string("<nn"),
          std::string(300, 't'), std::string("<![CDATA[ never closed"),
          std::string("<!-- never closed")}) {
        Doc d(text);
        // Filling the buffer with a non-zero byte first means that a terminator found afterwards
        // must have been written by the read itself.
        memset(d.reader().token, 'z', sizeof(d.reader().token));
        EXPECT_TRUE(d.reader().next_token()) << text.substr(0, 20);
        EXPECT_LT(strnlen(d.reader().token, sizeof(d.reader().token)), sizeof(d.reader().token))
            << text.substr(0, 20);
    }
    Doc m("<v>0123456789abcdef</v>");
    m.expect_next("v", true);
    char buf[8];
    memset(buf, 'z', sizeof(buf));
    EXPECT_FALSE(m.reader().match_text("v", buf, sizeof(buf)));
    EXPECT_LT(strnlen(buf, sizeof(buf)), sizeof(buf));
}

TEST(XmlReader, CommentsAreInvisible) {
    // A > inside a comment does not end it, and neither do runs of dashes without a > directly
    // after two of them. The comment with no content is accepted too.
    Doc d("<!-- first --><a><!-- a > b --> x <!----><!-- - -- --- --></a>");
    d.expect_next("a", true);
    d.expect_next("x", false);
    d.expect_next("/a", true);
    Doc open("<a><!-- never closed");
    open.expect_next("a", true);
    EXPECT_TRUE(open.reader().next_token());
}

TEST(XmlReader, EndOfInputInsideAnItemStops) {
    // A text counts as a token only once the < after it has been seen, so "text without end" is a
    // stop and its characters are not delivered. The CDATA case lacks only the final > of its end
    // mark.
    for (const char* text : {"", "   \n", "<a", "<![CDATA[ x ]]", "text without end"}) {
        Doc d(text);
        EXPECT_TRUE(d.reader().next_token()) << text;
    }
    // The explicit length is needed because a string built from the literal alone would end at the
    // NUL. The reader takes that byte as the end of input, so x is not delivered and <b> is not
    // reached.
    std::string with_nul("<a>x\0<b>", 8);
    Doc d(with_nul);
    d.expect_next("a", true);
    EXPECT_TRUE(d.reader().next_token());
}

TEST(XmlReader, ExpectRoot) {
    struct Row {
        const char* text;
        bool ok;
    } rows[] = {
        {"<job>", true},
        {"<?xml version=\"1.0\"?>\n<!-- c --> <job attr=\"x\">", true},
        {"<?xml version=\"1.0\"?><?xml again?><job>", false},
        {"text<job>", false},
        {"<other>", false},
        {"<job/>", false},
        {"", false},
    };
    for (const Row& r : rows) {
        Doc d(r.text);
        // expect_root must leave token as it was, whether it succeeds or fails, so a mark is put
        // there first and checked after the call.
        strcpy(d.reader().token, "before");
        EXPECT_EQ(d.reader().expect_root("job"), r.ok) << r.text;
        EXPECT_STREQ(d.reader().token, "before");
    }
}

TEST(XmlReader, MatchIntFamily) {
    // Numbers follow the C prefixes: 010 is octal and gives 8, 0x1F gives 31. 0080 fails because
    // the leading zero selects octal and 8 is no octal digit, which leaves text unread. An element
    // without content counts as 0.
    struct Row {
        const char* text;
        bool ok;
        int value;
    } rows[] = {
        {"<n>42</n>", true, 42},       {"<n> -7 </n>", true, -7}, {"<n>010</n>", true, 8},
        {"<n>0x1F</n>", true, 31},     {"<n>0080</n>", false, 0}, {"<n></n>", true, 0},
        {"<n>12abc</n>", false, 0},    {"<n>1</m>", false, 0},    {"<n>99999999999</n>", false, 0},
        {"<n><m>1</m></n>", false, 0}, {"<n>1", false, 0},
    };
    for (const Row& r : rows) {
        Doc d(r.text);
        d.expect_next("n", true);
        // The start value matches no row, so it shows that a failed match does not write its
        // output.
        int x = 12345;
        EXPECT_EQ(d.reader().match_int("n", x), r.ok) << r.text;
        EXPECT_EQ(x, r.ok ? r.value : 12345) << r.text;
        // Asking for another name fails after either outcome. In the row with a child <m> this
        // also shows that the child's tag has not become the reader's token.
        EXPECT_FALSE(d.reader().match_int("m", x));
    }
}

TEST(XmlReader, MatchAfterSuccessStandsAfterTheElement) {
    Doc d("<n>5</n><m>x</m>");
    d.expect_next("n", true);
    int x;
    ASSERT_TRUE(d.reader().match_int("n", x));
    // After a success token still names the element, although the input already stands behind its
    // end tag. Only the next read replaces it.
    EXPECT_STREQ(d.reader().token, "n");
    EXPECT_TRUE(d.reader().token_is_tag);
    d.expect_next("m", true);
}

// With whole_elements off, the value text is consumed and the end tag is not, so a caller has to
// deal with /n itself before it reaches the next element.
TEST(XmlReader, FailedConversionLeavesTheEndTagAhead) {
    Doc d("<n>12abc</n>");
    d.expect_next("n", true);
    int x;
    EXPECT_FALSE(d.reader().match_int("n", x));
    d.expect_next("/n", true);
}

TEST(XmlReader, MatchUlonglongAndDouble) {
    // The first value is 2^64 - 1, the largest an unsigned long long of 64 bits holds. 1e999 lies
    // beyond the range of a double and 1.5x has text left after the number, so both fail.
    Doc d("<u>18446744073709551615</u><d>2.5e3</d><e></e><f>1e999</f><g>1.5x</g>");
    unsigned long long u = 0;
    d.expect_next("u", true);
    EXPECT_TRUE(d.reader().match_ulonglong("u", u));
    EXPECT_EQ(u, 18446744073709551615ull);
    double x = -1;
    d.expect_next("d", true);
    EXPECT_TRUE(d.reader().match_double("d", x));
    EXPECT_EQ(x, 2500.0);
    d.expect_next("e", true);
    EXPECT_TRUE(d.reader().match_double("e", x));
    EXPECT_EQ(x, 0.0);
    d.expect_next("f", true);
    EXPECT_FALSE(d.reader().match_double("f", x));
    d.expect_next("/f", true);
    d.expect_next("g", true);
    EXPECT_FALSE(d.reader().match_double("g", x));
    // Still the 0 that the empty element e gave; neither failed match after it has touched x.
    EXPECT_EQ(x, 0.0);
}

// The unsigned and double members share the int member's rules: whole text, errno, end tag, an
// element without content gives 0, and the output is written only on success.
TEST(XmlReader, MatchUlonglongAndDoubleFailuresLeaveTheOutput) {
    // In the failing rows the value is 7, the number u starts with. 18446744073709551616 is one
    // more than fits, and "12 3" fails because text remains after the 12.
    struct Row {
        const char* text;
        bool ok;
        unsigned long long value;
    } rows[] = {
        {"<u>0x10</u>", true, 16},
        {"<u></u>", true, 0},
        {"<u>18446744073709551616</u>", false, 7},
        {"<u>12 3</u>", false, 7},
        {"<u>5</v>", false, 7},
        {"<u>5", false, 7},
    };
    for (const Row& r : rows) {
        Doc d(r.text);
        d.expect_next("u", true);
        unsigned long long u = 7;
        EXPECT_EQ(d.reader().match_ulonglong("u", u), r.ok) << r.text;
        EXPECT_EQ(u, r.value) << r.text;
    }
    for (const char* text : {"<d>1e999</d>", "<d>2.5</e>", "<d>nan x</d>", "<d><x/></d>"}) {
        Doc d(text);
        d.expect_next("d", true);
        double x = 7;
        EXPECT_FALSE(d.reader().match_double("d", x)) << text;
        EXPECT_EQ(x, 7) << text;
    }
}

TEST(XmlReader, MatchBool) {
    // The token column is needed because <b/> is read as "b/". Unlike match_int, match_bool
    // refuses an element without content. Any number other than 0 is true, so 0x10, which is 16,
    // gives true, while the word true is not a number and fails.
    struct Row {
        const char* text;
        const char* token;
        bool ok;
        bool value;
    } rows[] = {
        {"<b>1</b>", "b", true, true},      {"<b>0</b>", "b", true, false},
        {"<b>0x10</b>", "b", true, true},   {"<b></b>", "b", false, false},
        {"<b>true</b>", "b", false, false}, {"<b/>", "b/", true, true},
    };
    for (const Row& r : rows) {
        Doc d(r.text);
        d.expect_next(r.token, true);
        // Starting from the opposite of the expected value makes a match that reports success
        // without writing b fail the check.
        bool b = !r.value;
        EXPECT_EQ(d.reader().match_bool("b", b), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(b, r.value) << r.text;
        }
    }
}

TEST(XmlReader, MatchTextTrimsThenUnescapes) {
    // The order shows in "&#32;x": trimming comes first, so the blank made by the reference
    // survives. CDATA content is trimmed but not unescaped, so "x&amp;y" stays as written.
    struct Row {
        const char* text;
        bool ok;
        const char* value;
    } rows[] = {
        {"<a>  hello world  </a>", true, "hello world"},
        {"<a>&#32;x</a>", true, " x"},
        {"<a>&lt;b&gt;</a>", true, "<b>"},
        {"<a><![CDATA[ x&amp;y ]]></a>", true, "x&amp;y"},
        {"<a><![CDATA[<b>]]></a>", true, "<b>"},
        {"<a></a>", true, ""},
        {"<a>x</b>", false, nullptr},
        {"<a>0123456789012345678901234567890123456789</a>", false, nullptr},
    };
    for (const Row& r : rows) {
        Doc d(r.text);
        d.expect_next("a", true);
        char buf[32];
        EXPECT_EQ(d.reader().match_text("a", buf, sizeof(buf)), r.ok) << r.text;
        if (r.ok) {
            EXPECT_STREQ(buf, r.value) << r.text;
        }

        Doc d2(r.text);
        d2.expect_next("a", true);
        std::string s = "unchanged";
        bool ok = d2.reader().match_string("a", s);
        // match_string is checked for the good rows only, because the last row is too long just
        // for match_text: its 40 characters do not fit buf[32], while a string has no such limit.
        if (r.ok) {
            EXPECT_TRUE(ok) << r.text;
            EXPECT_EQ(s, r.value) << r.text;
        }
    }
}

TEST(XmlReader, MatchStringTakesLongValues) {
    std::string value(100000, 'v');
    Doc d("<s>" + value + "</s>");
    d.expect_next("s", true);
    std::string s;
    EXPECT_TRUE(d.reader().match_string("s", s));
    EXPECT_EQ(s, value);

    // The wrong end tag shows up only after all 100000 characters have been read, so s may be
    // assigned no earlier than after the end tag has been compared.
    Doc bad("<s>" + value + "</t>");
    bad.expect_next("s", true);
    s = "unchanged";
    EXPECT_FALSE(bad.reader().match_string("s", s));
    EXPECT_EQ(s, "unchanged");
}

TEST(XmlReader, CdataTooLongForTheBufferEndsAtItsEnd) {
    Doc d("<a><![CDATA[0123456789]]></a><b>");
    d.expect_next("a", true);
    // Ten characters and a terminator take 11 bytes, yet 12 are not enough: a CDATA section needs
    // more room than its content. The failed read still passes over the rest of the section, so
    // the input stands before </a> and not inside it.
    char buf[12];
    EXPECT_FALSE(d.reader().match_text("a", buf, sizeof(buf)));
    EXPECT_EQ(d.rest(), "</a><b>");

    // A section longer than a token stops next_token, which now stands after the section.
    Doc t("<![CDATA[" + std::string(5000, 'c') + "]]><b>");
    // The stop here means overflow and not end of input. Reading may go on, as the next token
    // shows.
    EXPECT_TRUE(t.reader().next_token());
    t.expect_next("b", true);
}

// With whole_elements, a recognised element whose value cannot be read is consumed to its end,
// whatever went wrong, and the next read gives what follows it; the output stays as it was.
TEST(XmlReader, WholeElementsEndAFailedMatchAfterTheElement) {
    enum Op { INT, DOUBLE, BOOL, TEXT, STRING };
    // Longer than the 256-byte buffer given to match_text below, so both the plain and the CDATA
    // rows overflow it.
    const std::string long_text(300, 'x');
    // The rows follow how end tags pair up. In <n><x>1</n> the end tag names the outer element and
    // closes x with it. In <n><x>1</y></n> the unknown y closes x, and </n> then closes n. In the
    // row ending </x></n> nothing is open inside n, so </x> closes n itself and /n is what comes
    // next.
    struct Row {
        const char* name;
        std::string doc;
        Op op;
        const char* next;  // the token after the failed match
    } rows[] = {
        {"not a number", "<n>12abc</n><m/>", INT, "m/"},
        {"number out of range", "<n>99999999999</n><m/>", INT, "m/"},
        {"double overflow", "<n>1e999</n><m/>", DOUBLE, "m/"},
        {"misspelt end tag", "<n>50</nn><m/>", INT, "m/"},
        {"flag without content", "<n></n><m/>", BOOL, "m/"},
        {"flag not a number", "<n>true</n><m/>", BOOL, "m/"},
        {"text too long", "<n>" + long_text + "</n><m/>", TEXT, "m/"},
        {"text too long, misspelt end", "<n>" + long_text + "</x></n><m/>", TEXT, "/n"},
        {"cdata too long", "<n><![CDATA[" + long_text + "]]></n><m/>", TEXT, "m/"},
        {"text then wrong end tag", "<n>abc</wrong><m/>", TEXT, "m/"},
        {"string then wrong end tag", "<n>abc</wrong><m/>", STRING, "m/"},
        {"child element", "<n><x>1</x></n><m/>", INT, "m/"},
        {"unclosed child", "<n><x>1</n><m/>", DOUBLE, "m/"},
        {"child with misspelt end", "<n><x>1</y></n><m/>", INT, "m/"},
        {"nested of the same name", "<n><n><n/></n>x</n><m/>", INT, "m/"},
        {"empty child then text", "<n><x/>5</n><m/>", INT, "m/"},
        {"text then a child", "<n>5<x>6</x></n><m/>", INT, "m/"},
        {"overlong child name", "<n><" + std::string(300, 'q') + ">1</n><m/>", INT, "m/"},
        {"input ends in the value", "<n>5", INT, "<end>"},
        {"input ends in a child", "<n><x>5</x>", INT, "<end>"},
        {"NUL byte ends the input", std::string("<n>5\0</n><m/>", 12), INT, "<end>"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Doc d(r.doc);
        d.reader().whole_elements = true;
        d.expect_next("n", true);
        int i = 7;
        double x = 7;
        bool b = false;
        char text[256] = "kept";
        std::string str = "kept";
        switch (r.op) {
            case INT:
                EXPECT_FALSE(d.reader().match_int("n", i));
                break;
            case DOUBLE:
                EXPECT_FALSE(d.reader().match_double("n", x));
                break;
            case BOOL:
                EXPECT_FALSE(d.reader().match_bool("n", b));
                break;
            case TEXT:
                EXPECT_FALSE(d.reader().match_text("n", text, sizeof(text)));
                break;
            case STRING:
                EXPECT_FALSE(d.reader().match_string("n", str));
                break;
        }
        EXPECT_EQ(i, 7);
        EXPECT_EQ(x, 7);
        EXPECT_FALSE(b);
        EXPECT_EQ(str, "kept");
        // A stop is turned into "<end>", which cannot be mistaken for a tag, since tag tokens
        // carry no angle brackets.
        std::string next = d.reader().next_token() ? "<end>" : d.reader().token;
        EXPECT_EQ(next, r.next);
    }
}

TEST(XmlReader, WholeElementsLeaveGoodValuesAlone) {
    Doc d("<n>5</n><b></b><t>a&amp;b</t><m>x</m>");
    d.reader().whole_elements = true;
    d.expect_next("n", true);
    int n = 0;
    EXPECT_TRUE(d.reader().match_int("n", n));
    EXPECT_EQ(n, 5);
    d.expect_next("b", true);
    int empty = 3;
    EXPECT_TRUE(d.reader().match_int("b", empty));
    EXPECT_EQ(empty, 0);
    d.expect_next("t", true);
    // The raw text a&amp;b has 7 characters and fills the 8 bytes exactly with its terminator,
    // although the unescaped result needs only 4.
    char text[8];
    EXPECT_TRUE(d.reader().match_text("t", text, sizeof(text)));
    EXPECT_STREQ(text, "a&b");
    d.expect_next("m", true);
    EXPECT_TRUE(d.reader().token_names("m"));
    // Names are compared whole, so a token is not matched by a longer name that begins with it.
    EXPECT_FALSE(d.reader().token_names("mm"));
}

TEST(XmlReader, FinishElement) {
    // The element outer counts as already open. </b> closes c and b together, and </wrong>, which
    // names nothing open, closes the innermost element left, outer itself. The second document
    // ends while outer is still open, which gives false.
    Doc d("junk <a>x</a><b><c></b> more</wrong><next/>");
    EXPECT_TRUE(d.reader().finish_element("outer"));
    d.expect_next("next/", true);
    Doc open("<a>x</a>");
    EXPECT_FALSE(open.reader().finish_element("outer"));
}

TEST(XmlReader, SkipElement) {
    // End tags are treated differently from finish_element: in <a></b></a> the stray </b> is
    // passed over and the skip goes on to </a>. An </a> inside a comment or a CDATA section does
    // not count. Without an end tag the whole input is consumed.
    struct Row {
        const char* text;
        const char* rest;
    } rows[] = {
        {"<a><a>x</a><b/></a>tail", "tail"},
        {"<a><!-- </a> --><![CDATA[</a>]]>y</a>tail", "tail"},
        {"<a></b></a>tail", "tail"},
        {"<a><b>never closed", ""},
    };
    for (const Row& r : rows) {
        Doc d(r.text);
        d.expect_next("a", true);
        d.reader().skip_element("a", false, "test");
        EXPECT_EQ(d.rest(), r.rest) << r.text;
    }
}

// A NUL byte ends the input for every level of the skip: nothing after it is read.
TEST(XmlReader, SkipElementStopsAtANulByte) {
    std::string text("<a><b>x\0</b></a><c/>", 20);
    Doc d(text);
    d.expect_next("a", true);
    d.reader().skip_element("a", false, "test");
    // The NUL itself is consumed and what follows it is left in the file. rest() can still read it
    // because it goes by the FILE and not by the reader.
    EXPECT_EQ(d.rest(), "</b></a><c/>");

    std::string in_tag("<a><b\0></a>", 11);
    Doc t(in_tag);
    t.expect_next("a", true);
    t.reader().skip_element("a", false, "test");
    EXPECT_EQ(t.rest(), "></a>");
}

TEST(XmlReader, SkipElementOfAnEndOrEmptyTagReadsNothing) {
    // Neither kind of tag has content to skip, so the call must not read at all; otherwise it
    // would swallow the element that follows.
    for (const char* tag : {"/a", "a/"}) {
        Doc d("<x>rest");
        d.reader().skip_element(tag, false, "test");
        EXPECT_EQ(d.rest(), "<x>rest");
    }
}

TEST(XmlReader, SkipElementVerboseMessage) {
    Doc d("<odd>1</odd>");
    d.expect_next("odd", true);
    testing::internal::CaptureStderr();
    d.reader().skip_element("odd", true, "vbox_job.xml");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unrecognized XML tag '<odd>' in vbox_job.xml; skipping\n");
}

TEST(XmlReader, SkipElementFollowsNestingUpTo64Levels) {
    // Builds the given number of nested elements followed by "tail", so that what is left after a
    // skip tells whether the matching end tag was found.
    auto nested = [](int levels) {
        std::string s;
        for (int i = 0; i < levels; i++)
            s += "<e>";
        for (int i = 0; i < levels; i++)
            s += "</e>";
        return s + "tail";
    };
    {
        Doc d(nested(64));
        d.expect_next("e", true);
        d.reader().skip_element("e", false, "test");
        EXPECT_EQ(d.rest(), "tail");
    }
    {
        // One level past the bound the skip no longer pairs tags: it consumes everything up to the
        // end of the input, and "tail" is lost with it.
        Doc d(nested(65));
        d.expect_next("e", true);
        d.reader().skip_element("e", false, "test");
        EXPECT_EQ(d.rest(), "");
    }
    {
        // Deep enough to overflow the stack if followed level by level.
        Doc d(nested(1000000));
        d.expect_next("e", true);
        d.reader().skip_element("e", false, "test");
        EXPECT_EQ(d.rest(), "");
        // After giving up, the reader is at the end of the input, so a caller's read loop ends
        // here and does not go on in the middle of the nesting.
        EXPECT_TRUE(d.reader().next_token());
    }
}

TEST(TextOps, TrimWhitespace) {
    // Only the ends are trimmed. The byte A0 is kept, alone or after C2: it can be the last byte
    // of a UTF-8 character, and removing it would break that character.
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"  a b \t\r\n", "a b"},
        {"", ""},
        {" \n ", ""},
        {"x", "x"},
        {"\xc2\xa0x\xa0", "\xc2\xa0x\xa0"},
    };
    for (const Row& r : rows) {
        char buf[32];
        snprintf(buf, sizeof(buf), "%s", r.in);
        trim_whitespace(buf);
        EXPECT_STREQ(buf, r.out) << r.in;
    }
}

TEST(TextOps, UnescapeXmlText) {
    // One pass only, so &amp;amp; becomes &amp; and not &. A number is reduced to one byte: 321 -
    // 256 = 65, which is A. Everything between the digits and the semicolon is dropped, and a
    // missing semicolon is tolerated after a number. Hexadecimal references and unknown names stay
    // as written.
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"&lt;b&gt; &amp;amp; &#65;", "<b> &amp; A"},
        {"&quotation", "&quotation"},
        {"&quot;&apos;", "\"'"},
        {"&#321;x", "Ax"},
        {"&#65 skipped; y", "A y"},
        {"&#66", "B"},
        {"&#x41;", "&#x41;"},
        {"a & b &", "a & b &"},
    };
    for (const Row& r : rows) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%s", r.in);
        unescape_xml_text(buf);
        EXPECT_STREQ(buf, r.out) << r.in;
    }
}

TEST(TextOps, FindTextValue) {
    char dest[32];
    EXPECT_TRUE(find_text_value("x <soft_link> a&amp;b </soft_link>", "<soft_link>", dest, 32));
    EXPECT_STREQ(dest, "a&b");
    // The cut comes before the trimming. A length of 6 takes five characters, "  012", and
    // removing the two leading blanks leaves "012".
    EXPECT_TRUE(find_text_value("<v>  0123456789</v>", "<v>", dest, 6));
    EXPECT_STREQ(dest, "012");
    strcpy(dest, "untouched");
    // A missing end or start tag is a failure that leaves dest alone, so a caller can put a
    // default there first.
    EXPECT_FALSE(find_text_value("<v>no end", "<v>", dest, 32));
    EXPECT_FALSE(find_text_value("<w>1</w>", "<v>", dest, 32));
    EXPECT_FALSE(find_text_value("<v", "<v", dest, 32));
    EXPECT_STREQ(dest, "untouched");

    std::string s = "old";
    std::string long_value = "<v>" + std::string(2000, 'z') + "</v>";
    EXPECT_TRUE(find_string_value(long_value.c_str(), "<v>", s));
    // find_string_value also has a limit: of the 2000 characters it keeps the first 1023 and still
    // reports success.
    EXPECT_EQ(s, std::string(1023, 'z'));
}

TEST(TextOps, FindBoolValue) {
    // The name must stand in a tag, so the bare word is not found. The last number is too large to
    // convert and counts as a failure, not as true.
    struct Row {
        const char* buf;
        bool ok;
        bool value;
    } rows[] = {
        {"<suspend_network/>", true, true},
        {"<suspend_network />", true, true},
        {"<suspend_network>1</suspend_network>", true, true},
        {"<suspend_network>0</suspend_network>", true, false},
        {"<other/>", false, false},
        {"suspend_network", false, false},
        {"<suspend_network>99999999999999999999999</suspend_network>", false, false},
    };
    for (const Row& r : rows) {
        bool b = !r.value;
        EXPECT_EQ(find_bool_value(r.buf, "suspend_network", b), r.ok) << r.buf;
        if (r.ok) {
            EXPECT_EQ(b, r.value) << r.buf;
        }
    }
}

TEST(TextOps, FindAttrValue) {
    char dest[8];
    find_attr_value("name=\"home\"", "name", dest, sizeof(dest));
    EXPECT_STREQ(dest, "home");
    // find_attr_value returns nothing, so an empty dest is the only sign of failure. The "home"
    // left by the call before must be cleared when the quotes are missing or not closed.
    find_attr_value("name=home", "name", dest, sizeof(dest));
    EXPECT_STREQ(dest, "");
    find_attr_value("name=\"unclosed", "name", dest, sizeof(dest));
    EXPECT_STREQ(dest, "");
    find_attr_value("a=\"1\" name=\"0123456789\"", "name", dest, 4);
    EXPECT_STREQ(dest, "012");
}

class CopyElement : public testing::Test {
  protected:
    // The stream reads from text_, so the FILE has to be closed before the next call replaces the
    // text.
    FILE* open_text(const std::string& text) {
        text_ = text;
        return fmemopen(&text_[0], text_.size(), "r");
    }
    std::string text_;
};

TEST_F(CopyElement, CopiesUpToTheEndLine) {
    FILE* f = open_text("  <a>1</a>\n</project_preferences>\n<next/>\n");
    char* out = nullptr;
    ASSERT_EQ(copy_element_from_file(f, "project_preferences", &out), 0);
    // The file is taken to stand just after the start tag, which is why the tag is written anew at
    // the front. Copying ends with the line of the end tag, so <next/> is left out.
    EXPECT_STREQ(out, "<project_preferences>\n  <a>1</a>\n</project_preferences>\n");
    free(out);
    fclose(f);
}

TEST_F(CopyElement, LongLinesArriveInPieces) {
    std::string line(600, 'q');
    FILE* f = open_text(line + "\n</p>\n");
    char* out = nullptr;
    ASSERT_EQ(copy_element_from_file(f, "p", &out), 0);
    // However the long line is split while it is read, no line feed may be added where the pieces
    // join.
    EXPECT_EQ(std::string(out), "<p>\n" + line + "\n</p>\n");
    free(out);
    fclose(f);
}

// Many lines: each is appended once, in order (an element of several megabytes, which a copy
// that rescans the whole text for every line would take minutes over).
TEST_F(CopyElement, LargeElementIsCopiedWhole) {
    std::string line(200, 'L');
    line += '\n';
    std::string body;
    // The number in front makes each line different, so a lost, repeated or misplaced line shows
    // up in the comparison. The body comes to about 8.2 million bytes.
    for (int i = 0; i < 40000; i++)
        body += std::to_string(i) + line;
    FILE* f = open_text(body + "</big>\n");
    char* out = nullptr;
    ASSERT_EQ(copy_element_from_file(f, "big", &out), 0);
    EXPECT_EQ(std::string(out), "<big>\n" + body + "</big>\n");
    free(out);
    fclose(f);
}

TEST_F(CopyElement, MissingEndIsAParseError) {
    FILE* f = open_text("  <a>1</a>\n");
    char* out = nullptr;
    EXPECT_EQ(copy_element_from_file(f, "project_preferences", &out), ERR_XML_PARSE);
    // After a parse error there is nothing for the caller to free.
    EXPECT_EQ(out, nullptr);
    fclose(f);
}

TEST(TextOps, AppendRealloc) {
    char* text = nullptr;
    // Starting from null is allowed. The text may move when it grows, which is why the pointer is
    // passed by reference and must be read again after each call.
    ASSERT_EQ(append_realloc(text, "ab"), 0);
    ASSERT_EQ(append_realloc(text, ""), 0);
    ASSERT_EQ(append_realloc(text, "cd"), 0);
    EXPECT_STREQ(text, "abcd");
    free(text);
}

TEST(MioStream, PrintfWritesToTheFile) {
    char buf[64] = {0};
    FILE* f = fmemopen(buf, sizeof(buf), "w");
    MIO_STREAM s;
    EXPECT_EQ(s.file, nullptr);
    s.attach_file(f);
    // The result is the number of characters written: 3 for <n>, 1 for the digit, 4 for </n> and 1
    // for the line feed.
    EXPECT_EQ(s.printf("<%s>%d</%s>\n", "n", 5, "n"), 9);
    // Output to a FILE is buffered, so buf is sure to hold the text only after the close.
    // MIO_STREAM does not own the file and leaves closing it to the caller.
    fclose(f);
    EXPECT_STREQ(buf, "<n>5</n>\n");
}

}  // namespace

// Turns the Markdown of a reference page (docs/corvane.md) into a man page in roff (man macros,
// tables for tbl), so that the page and the reference have one source. Knows the Markdown the
// reference uses: a "# name(section): summary" title, "##"/"###" headings, paragraphs, indented
// code blocks, pipe tables, "-" and "1." lists, `code`, **bold** and [text](link). The first
// code block before the first heading becomes SYNOPSIS, the paragraphs there DESCRIPTION.
#pragma once

#include <string>

struct MAN_PAGE_INFO {
    std::string date;    // .TH date, for example 2026-12-24
    std::string source;  // .TH source, for example "corvane 7.3.26085"
    std::string manual;  // .TH manual, for example "KESTA"
};

// The page in roff; "" and `error` set when the text has no "# name(section): summary" title.
std::string markdown_to_man(const std::string& markdown, const MAN_PAGE_INFO& info,
                            std::string& error);

// A text of the page in roff: roff's special characters escaped, inline Markdown turned into
// font changes (`code` bold, **bold** bold) and links into their text. With `breaks` (narrow
// table cells), code may also break after ">", "/" and ",".
std::string roff_inline(const std::string& s, bool breaks = false);

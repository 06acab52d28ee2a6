// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Turns the Markdown of a reference page (docs/corvane.md, docs/corvane-check.md, ...) into a man
// page in roff (man macros, tables for tbl), so that the page and the reference have one source.
// Knows the Markdown the references use: a "# name(section): summary" title, "##"/"###"
// headings, paragraphs, indented code blocks, pipe tables, "-" and "1." lists, `code`, **bold**
// and [text](link). The first code block before the first heading becomes SYNOPSIS, the
// paragraphs there DESCRIPTION (or a "## Description" heading begins it).
//
// What differs between the tree and the installed page: `map` replaces texts (a path in the
// tree, "docs/sim-client.md", by the installed page or file, "kesta_client_sim(1)"); lines
// between "<!-- man" and "-->" are the page's alone, those between "<!-- not-man -->" and
// "<!-- /not-man -->" the Markdown's alone, and other comments are left out.
//
// The page reads as man pages should: no paragraph macro where one is implied, no input line
// longer than 80 bytes, and tables laid out for an 80-column terminal.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct MAN_PAGE_INFO {
    std::string date;    // .TH date, for example 2026-12-24
    std::string source;  // .TH source, for example "corvane 7.3.26085"
    std::string manual;  // .TH manual, for example "KESTA"
    std::vector<std::pair<std::string, std::string>> map;  // texts replaced, in this order
};

// The page in roff; "" and `error` set when the text has no "# name(section): summary" title.
std::string markdown_to_man(const std::string& markdown, const MAN_PAGE_INFO& info,
                            std::string& error);

// A text of the page in roff: roff's special characters escaped, inline Markdown turned into
// font changes (`code` bold, **bold** bold) and links into their text. With `breaks` (narrow
// table cells), code may also break after ">", "/" and ",".
std::string roff_inline(const std::string& s, bool breaks = false);

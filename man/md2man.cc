// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "man/md2man.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool blank(const std::string& s) {
    return trim(s).empty();
}

// A line of roff text must not begin with a control character.
std::string guard_line(const std::string& s) {
    if (!s.empty() && (s[0] == '.' || s[0] == '\''))
        return "\\&" + s;
    return s;
}

// Input lines of at most 80 bytes, as man page checkers want them: `text` (one filled line of
// roff) broken at single blanks. A word that ends a line and ends like a sentence (".", "!" or
// "?", maybe before a closing mark) gets a "\&", so that roff adds no sentence space where the
// one-line text had none; every line is guarded.
constexpr size_t MAX_INPUT_LINE = 80;

// Whether roff takes the end of this input line for the end of a sentence: ".", "!" or "?",
// then maybe closing marks and font changes ("\fP"), which roff looks through.
bool ends_like_a_sentence(const std::string& line) {
    size_t end = line.size();
    for (;;) {
        while (end > 0 && strchr(")]\"'*", line[end - 1]) != nullptr)
            --end;
        if (end >= 3 && line[end - 3] == '\\' && line[end - 2] == 'f')
            end -= 3;
        else
            break;
    }
    return end > 0 && (line[end - 1] == '.' || line[end - 1] == '!' || line[end - 1] == '?');
}

std::string fill(const std::string& text) {
    std::string out, line;
    size_t i = 0;
    while (i < text.size()) {
        size_t room = MAX_INPUT_LINE - 4;  // for a guard and a "\&"
        if (text.size() - i <= room) {
            line = text.substr(i);
            i = text.size();
        } else {
            // The last single blank within the room, else the first one after it.
            size_t at = std::string::npos;
            for (size_t k = i + 1; k < text.size() - 1; ++k) {
                bool single = text[k] == ' ' && text[k - 1] != ' ' && text[k + 1] != ' ';
                if (!single)
                    continue;
                if (k - i <= room || at == std::string::npos)
                    at = k;
                if (k - i > room)
                    break;
            }
            if (at == std::string::npos) {
                line = text.substr(i);
                i = text.size();
            } else {
                line = text.substr(i, at - i);
                i = at + 1;
                if (ends_like_a_sentence(line))
                    line += "\\&";
            }
        }
        out += (out.empty() ? "" : "\n") + guard_line(line);
    }
    return out;
}

// A UTF-8 sequence at s[i] as groff's \[uXXXX], so that the page needs no input encoding; `i`
// moves to its last byte. A byte that does not start a sequence is passed on.
std::string roff_unicode(const std::string& s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra == 0 || i + static_cast<size_t>(extra) >= s.size())
        return std::string(1, s[i]);
    unsigned code = c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k)
        code = (code << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<size_t>(extra);
    char buf[16];
    snprintf(buf, sizeof(buf), "\\[u%04X]", code);
    return buf;
}

// Where a long code text in a table cell may break: after ">", "/" and ",", before a character
// that is not a blank.
bool break_after(const std::string& s, size_t i, bool breaks) {
    if (!breaks || i + 1 >= s.size() || s[i + 1] == ' ')
        return false;
    return s[i] == '>' || s[i] == '/' || s[i] == ',';
}

// Literal text: backslashes and hyphens escaped (a "\-" is a plain ASCII minus on every device),
// with `breaks` break points for narrow table cells.
std::string roff_literal(const std::string& s, bool breaks = false) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else if (static_cast<unsigned char>(c) >= 0x80)
            out += roff_unicode(s, i);
        else
            out += c;
        if (break_after(s, i, breaks))
            out += "\\:";
    }
    return out;
}

bool word_start(const std::string& s, size_t i) {
    return i == 0 || s[i - 1] == ' ' || s[i - 1] == '(' || s[i - 1] == '[' || s[i - 1] == '"';
}

// Markdown markup removed, for headings and widths.
std::string plain_text(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '`' || (c == '*' && i + 1 < s.size() && s[i + 1] == '*'))
            continue;
        if (c == '*' && i > 0 && s[i - 1] == '*')
            continue;
        if (c == '[') {
            size_t close = s.find("](", i);
            size_t end = close == std::string::npos ? close : s.find(')', close);
            if (end != std::string::npos) {
                out += plain_text(s.substr(i + 1, close - i - 1));
                i = end;
                continue;
            }
        }
        out += c;
    }
    return out;
}

bool is_list_item(const std::string& line, std::string& marker, std::string& text) {
    std::string t = trim(line);
    if (!line.empty() && line[0] == ' ')
        return false;
    if (starts_with(t, "- ") || starts_with(t, "* ")) {
        marker = "\\(bu";
        text = trim(t.substr(2));
        return true;
    }
    size_t digits = 0;
    while (digits < t.size() && isdigit(static_cast<unsigned char>(t[digits])))
        ++digits;
    if (digits > 0 && digits + 1 < t.size() && t[digits] == '.' && t[digits + 1] == ' ') {
        marker = t.substr(0, digits + 1);
        text = trim(t.substr(digits + 2));
        return true;
    }
    return false;
}

bool is_code(const std::string& line) {
    return starts_with(line, "    ") && !blank(line);
}

bool begins_block(const std::string& line) {
    std::string marker, text;
    return starts_with(line, "#") || starts_with(line, "|") || is_list_item(line, marker, text);
}

// The cells of a table row: split at "|" outside code spans, "\|" kept as "|".
Lines table_cells(const std::string& row) {
    std::string t = trim(row);
    if (starts_with(t, "|"))
        t.erase(0, 1);
    if (!t.empty() && t.back() == '|' && (t.size() < 2 || t[t.size() - 2] != '\\'))
        t.pop_back();
    Lines cells;
    std::string cell;
    bool in_code = false;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c == '\\' && i + 1 < t.size() && t[i + 1] == '|') {
            cell += '|';
            ++i;
            continue;
        }
        if (c == '`')
            in_code = !in_code;
        if (c == '|' && !in_code) {
            cells.push_back(trim(cell));
            cell.clear();
            continue;
        }
        cell += c == '\t' ? ' ' : c;
    }
    cells.push_back(trim(cell));
    return cells;
}

bool is_separator_row(const Lines& cells) {
    for (const std::string& c : cells)
        if (c.find_first_not_of("-: ") != std::string::npos || c.find('-') == std::string::npos)
            return false;
    return !cells.empty();
}

class PAGE {
  public:
    // Table layout in ens: the room of an 80-column terminal after the page's indent and the
    // box, the space a column takes besides its text, the least width of a wrapping column.
    // A table whose narrowest wrapping column would be below MIN_COLUMN becomes a list.
    static constexpr size_t ROOM = 72, RULES = 3, MIN_WRAP = 12, MIN_COLUMN = 24;

    std::ostringstream out;
    // Right after a heading or a paragraph break: a block needs no .PP of its own.
    bool fresh = false;

    // A paragraph break unless one is already there.
    void paragraph_break() {
        if (!fresh)
            out << ".PP\n";
        fresh = false;
    }
    void section(const std::string& title) {
        std::string upper;
        for (char c : plain_text(title))
            upper += static_cast<char>(toupper(static_cast<unsigned char>(c)));
        out << ".SH \"" << roff_literal(upper) << "\"\n";
        fresh = true;
    }
    void subsection(const std::string& title) {
        out << ".SS \"" << roff_literal(plain_text(title)) << "\"\n";
        fresh = true;
    }
    void paragraph(const Lines& lines) {
        std::string text;
        for (const std::string& l : lines)
            text += (text.empty() ? "" : " ") + trim(l);
        paragraph_break();
        out << fill(roff_inline(text)) << "\n";
    }
    // A code block: as it is, no fill; indented, except the synopsis.
    void code(const Lines& lines, bool indent) {
        paragraph_break();
        out << (indent ? ".RS 2\n" : "") << ".nf\n";
        for (const std::string& l : lines)
            out << guard_line(roff_literal(l)) << "\n";
        out << ".fi\n" << (indent ? ".RE\n" : "");
    }
    void list_item(const std::string& marker, const std::string& text) {
        out << ".IP " << marker << " " << (marker == "\\(bu" ? 2 : 4) << "\n"
            << fill(roff_inline(text)) << "\n";
        fresh = false;
    }
    // A pipe table. For tbl, boxed, header in bold, laid out for an 80-column terminal: when the
    // table is wider, the columns with long texts wrap (text blocks) and share the room left by
    // the others in proportion to their total text, none narrower than its longest word. A
    // table that does not fit so, or only with a narrow column, becomes a tagged list: the first
    // cell of a row is the tag, the others follow as "header: text" lines.
    static std::vector<size_t> layout(const std::vector<Lines>& rows, size_t ncols, size_t& width,
                                      size_t& narrowest) {
        // Per column: the longest cell, the longest word, the length of all its cells.
        std::vector<size_t> longest(ncols, 0), word(ncols, 0), sum(ncols, 0);
        for (size_t r = 0; r < rows.size(); ++r)
            for (size_t c = 0; c < rows[r].size(); ++c) {
                std::string text = plain_text(rows[r][c]);
                longest[c] = std::max(longest[c], text.size());
                if (r > 0)
                    sum[c] += text.size();
                size_t run = 0;
                for (size_t i = 0; i < text.size(); ++i) {
                    run = text[i] == ' ' ? 0 : run + 1;
                    word[c] = std::max(word[c], run);
                    if (break_after(text, i, true))
                        run = 0;
                }
            }
        std::vector<size_t> wrap(ncols, 0);  // 0: on one line
        width = 0;
        narrowest = ROOM;
        for (size_t w : longest)
            width += w + RULES;
        if (width <= ROOM)
            return wrap;
        std::vector<bool> wraps(ncols), pinned(ncols, false);
        for (size_t c = 0; c < ncols; ++c)
            wraps[c] = longest[c] > std::max(MIN_WRAP, word[c]);
        // A wrapping column whose share is below its longest word takes that width; the others
        // share the rest.
        for (bool again = true; again;) {
            again = false;
            size_t fixed = 0, weights = 0;
            for (size_t c = 0; c < ncols; ++c) {
                if (!wraps[c])
                    fixed += longest[c] + RULES;
                else if (pinned[c])
                    fixed += wrap[c] + RULES;
                else
                    weights += sum[c];
            }
            size_t room = ROOM > fixed ? ROOM - fixed : 0;
            for (size_t c = 0; c < ncols; ++c) {
                if (!wraps[c] || pinned[c])
                    continue;
                size_t share = weights ? sum[c] * room / weights : room;
                share = share > RULES ? share - RULES : 0;
                size_t least = std::max(MIN_WRAP, word[c]);
                wrap[c] = std::max(least, share);
                if (share < least) {
                    pinned[c] = true;
                    again = true;
                }
            }
        }
        width = 0;
        for (size_t c = 0; c < ncols; ++c) {
            width += (wraps[c] ? wrap[c] : longest[c]) + RULES;
            if (wraps[c])
                narrowest = std::min(narrowest, wrap[c]);
        }
        return wrap;
    }

    void table(const std::vector<Lines>& rows) {
        size_t ncols = 0;
        for (const Lines& r : rows)
            ncols = std::max(ncols, r.size());
        size_t width = 0, narrowest = 0;
        std::vector<size_t> wrap = layout(rows, ncols, width, narrowest);
        if (width > ROOM || narrowest < MIN_COLUMN) {
            tagged_list(rows);
            return;
        }
        paragraph_break();
        out << ".TS\nallbox;\n";
        for (size_t c = 0; c < ncols; ++c)
            out << (c ? " " : "") << "lb";
        out << "\n";
        for (size_t c = 0; c < ncols; ++c) {
            out << (c ? " " : "") << "l";
            if (wrap[c])
                out << "w(" << wrap[c] << "n)";
        }
        out << ".\n";
        for (size_t r = 0; r < rows.size(); ++r) {
            for (size_t c = 0; c < ncols; ++c) {
                std::string cell =
                    c < rows[r].size() ? guard_line(roff_inline(rows[r][c], wrap[c] > 0)) : "";
                if (c)
                    out << "\t";
                if (wrap[c])
                    out << "T{\n" << fill(roff_inline(rows[r][c], true)) << "\nT}";
                else
                    out << (cell.empty() ? "\\&" : cell);
            }
            out << "\n";
        }
        out << ".TE\n.sp\n";
    }

    void tagged_list(const std::vector<Lines>& rows) {
        const Lines& header = rows[0];
        for (size_t r = 1; r < rows.size(); ++r) {
            out << ".TP\n" << fill(roff_inline(rows[r][0])) << "\n";
            bool first = true;
            for (size_t c = 1; c < rows[r].size(); ++c) {
                if (rows[r][c].empty())
                    continue;
                if (!first)
                    out << ".br\n";
                first = false;
                // (With one column besides the tag, the text needs no name.)
                std::string name = c < header.size() ? roff_inline(header[c]) : "";
                std::string label = header.size() > 2 ? "\\fI" + name + "\\fP: " : "";
                out << fill(label + roff_inline(rows[r][c], true)) << "\n";
            }
        }
        fresh = false;
    }
};

std::string th_arg(const std::string& s) {
    std::string out = "\"";
    for (char c : s)
        out += c == '"' ? '\'' : c;
    return out + "\"";
}

}  // namespace

std::string roff_inline(const std::string& s, bool breaks) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '`') {
            size_t end = s.find('`', i + 1);
            if (end != std::string::npos) {
                out += "\\fB" + roff_literal(s.substr(i + 1, end - i - 1), breaks) + "\\fP";
                i = end;
                continue;
            }
        }
        if (c == '*' && i + 1 < s.size() && s[i + 1] == '*') {
            size_t end = s.find("**", i + 2);
            if (end != std::string::npos) {
                out += "\\fB" + roff_inline(s.substr(i + 2, end - i - 2), breaks) + "\\fP";
                i = end + 1;
                continue;
            }
        }
        if (c == '[') {
            size_t close = s.find("](", i);
            size_t end = close == std::string::npos ? close : s.find(')', close);
            if (end != std::string::npos) {
                out += roff_inline(s.substr(i + 1, close - i - 1), breaks);
                i = end;
                continue;
            }
        }
        if (c == '\\') {
            if (i + 1 < s.size() && ispunct(static_cast<unsigned char>(s[i + 1])) &&
                s[i + 1] != '\\') {
                out += roff_inline(std::string(1, s[i + 1]));
                ++i;
            } else {
                out += "\\e";
            }
            continue;
        }
        // A word with a hyphen inside (corvane-admin, a path) is not broken there.
        if ((i == 0 || s[i - 1] == ' ') && c != ' ') {
            size_t end = s.find(' ', i);
            size_t hyphen = s.find('-', i + 1);
            if (hyphen < end && hyphen != std::string::npos && s[hyphen - 1] != '-')
                out += "\\%";
        }
        // A hyphen that begins a word (an option) is a minus sign, so that it can be searched
        // and copied; one inside a word stays a hyphen.
        if (c == '-' && (word_start(s, i) || (i > 0 && s[i - 1] == '-'))) {
            out += "\\-";
            continue;
        }
        if (static_cast<unsigned char>(c) >= 0x80) {
            out += roff_unicode(s, i);
            continue;
        }
        out += c;
    }
    return out;
}

std::string markdown_to_man(const std::string& markdown, const MAN_PAGE_INFO& info,
                            std::string& error) {
    std::string text = markdown;
    for (const auto& [from, to] : info.map) {
        for (size_t at = from.empty() ? std::string::npos : text.find(from);
             at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }
    // Comments: "<!-- man" up to "-->" is the page's alone, "<!-- not-man -->" up to
    // "<!-- /not-man -->" the Markdown's alone; any other comment is left out. Each is a block
    // of its own, as in Markdown: what it leaves out becomes a blank line.
    Lines lines;
    std::istringstream in(text);
    enum { TEXT, MAN_ONLY, NOT_MAN, COMMENT } state = TEXT;
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        std::string t = trim(l);
        bool closes = t.size() >= 3 && t.compare(t.size() - 3, 3, "-->") == 0;
        if (state == MAN_ONLY && t != "-->") {
            lines.push_back(l);
            continue;
        }
        bool kept = false;
        if (state == MAN_ONLY)
            state = TEXT;
        else if (state == NOT_MAN)
            state = t == "<!-- /not-man -->" ? TEXT : NOT_MAN;
        else if (state == COMMENT ||
                 (t != "<!-- man" && t != "<!-- not-man -->" && starts_with(t, "<!--")))
            state = closes ? TEXT : COMMENT;  // in a comment, or one begins
        else if (t == "<!-- man")
            state = MAN_ONLY;
        else if (t == "<!-- not-man -->")
            state = NOT_MAN;
        else
            kept = true;
        lines.push_back(kept ? l : "");
    }
    size_t i = 0;
    while (i < lines.size() && blank(lines[i]))
        ++i;
    // "# name(section): summary"
    std::string title = i < lines.size() ? lines[i] : "";
    size_t open = title.find('('), close = title.find("):");
    if (!starts_with(title, "# ") || open == std::string::npos || close == std::string::npos ||
        close < open) {
        error = "no \"# name(section): summary\" title";
        return "";
    }
    std::string name = trim(title.substr(2, open - 2));
    std::string sec = title.substr(open + 1, close - open - 1);
    std::string summary = trim(title.substr(close + 2));
    ++i;

    PAGE page;
    std::string upper_name;
    for (char c : name)
        upper_name += static_cast<char>(toupper(static_cast<unsigned char>(c)));
    page.out << "'\\\" t\n"
             << ".\\\" Made from the Markdown reference page by md2man; edit that, not this.\n"
             << ".TH " << th_arg(upper_name) << " " << th_arg(sec) << " " << th_arg(info.date)
             << " " << th_arg(info.source) << " " << th_arg(info.manual) << "\n"
             << ".\\\" Ragged right and no hyphenation: most words here are names to type.\n"
             << ".nh\n.ad l\n"
             << ".SH NAME\n"
             << roff_literal(name) << " \\- " << roff_inline(summary) << "\n";

    // Before the first heading: SYNOPSIS from the first code block, DESCRIPTION for the rest.
    enum { PREAMBLE, SYNOPSIS, DESCRIPTION, BODY } where = PREAMBLE;
    while (i < lines.size()) {
        const std::string& line = lines[i];
        std::string marker, text;
        if (blank(line)) {
            ++i;
        } else if (starts_with(line, "## ") || starts_with(line, "### ")) {
            bool sub = starts_with(line, "### ");
            std::string heading = trim(line.substr(sub ? 4 : 3));
            if (sub)
                page.subsection(heading);
            else
                page.section(heading);
            where = BODY;
            ++i;
        } else {
            bool code = is_code(line);
            if (where == PREAMBLE && code) {
                page.out << ".SH SYNOPSIS\n";
                page.fresh = true;
                where = SYNOPSIS;
            } else if (where == PREAMBLE || where == SYNOPSIS) {
                page.out << ".SH DESCRIPTION\n";
                page.fresh = true;
                where = DESCRIPTION;
            }
            if (code) {
                Lines block;
                while (i < lines.size() && (is_code(lines[i]) || blank(lines[i]))) {
                    block.push_back(blank(lines[i]) ? "" : lines[i].substr(4));
                    ++i;
                }
                while (!block.empty() && block.back().empty())
                    block.pop_back();
                page.code(block, where != SYNOPSIS);
            } else if (starts_with(line, "|")) {
                std::vector<Lines> rows;
                for (; i < lines.size() && starts_with(trim(lines[i]), "|"); ++i) {
                    Lines cells = table_cells(lines[i]);
                    if (!(rows.size() == 1 && is_separator_row(cells)))
                        rows.push_back(cells);
                }
                page.table(rows);
            } else if (is_list_item(line, marker, text)) {
                for (++i; i < lines.size() && !blank(lines[i]) && !begins_block(lines[i]); ++i)
                    text += " " + trim(lines[i]);
                page.list_item(marker, text);
            } else {
                Lines para{line};
                for (++i; i < lines.size() && !blank(lines[i]) && !begins_block(lines[i]); ++i)
                    para.push_back(lines[i]);
                page.paragraph(para);
            }
        }
    }
    return page.out.str();
}

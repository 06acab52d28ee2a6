// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// md2man: the roff made from each kind of Markdown block and inline markup the reference uses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "man/md2man.h"

namespace {

// Header values shared by these tests. The map is empty, so no text is replaced unless a test
// passes a copy of its own to page().
const MAN_PAGE_INFO INFO{"2026-12-24", "corvane 7.3.26085", "KESTA", {}};

// Puts a valid title line before the body, since markdown_to_man returns an empty page without
// one. The error check does not stop the test, so a refused page also fails the has() checks that
// follow.
std::string page(const std::string& body, const MAN_PAGE_INFO& info = INFO) {
    std::string error;
    std::string roff = markdown_to_man("# corvane(1): the job wrapper\n" + body, info, error);
    EXPECT_EQ(error, "");
    return roff;
}

// The newline that ends the text adds no empty last line, but empty lines in between are kept.
std::vector<std::string> lines_of(const std::string& roff) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < roff.size();) {
        size_t end = roff.find('\n', at);
        // Without a further newline, end is npos and the count is huge; substr cuts it off at the
        // end of the text.
        lines.push_back(roff.substr(at, end - at));
        at = end == std::string::npos ? roff.size() : end + 1;
    }
    return lines;
}

// Matches anywhere in the page, so the expected parts carry their own "\n" where a line must begin
// or end.
bool has(const std::string& roff, const std::string& part) {
    return roff.find(part) != std::string::npos;
}

TEST(Md2Man, TitleSynopsisAndDescriptionComeFromWhatPrecedesTheFirstHeading) {
    std::string roff =
        page("\n    corvane [--trickle S]\n\nStarts a job.\n\n## Options\n\nNone.\n");
    // rfind from position 0 can match only at the very start.
    EXPECT_EQ(roff.rfind("'\\\" t\n", 0), 0u) << "tbl is asked for on the first line";
    EXPECT_TRUE(
        has(roff, ".TH \"CORVANE\" \"1\" \"2026-12-24\" \"corvane 7.3.26085\" \"KESTA\"\n"));
    EXPECT_TRUE(has(roff, ".SH NAME\ncorvane \\- the job wrapper\n"));
    // The synopsis is the one code block without .RS and .RE, and the heading just before it makes
    // a .PP needless.
    EXPECT_TRUE(has(roff, ".SH SYNOPSIS\n.nf\ncorvane [\\-\\-trickle S]\n.fi\n"));
    EXPECT_TRUE(has(roff, ".SH DESCRIPTION\nStarts a job.\n"));
    EXPECT_TRUE(has(roff, ".SH \"OPTIONS\"\nNone.\n"));
}

TEST(Md2Man, APageWithoutANameAndSectionTitleIsRefused) {
    // In turn: no line at all, no "# " in front, and no parenthesised section.
    for (const char* markdown : {"", "corvane\n", "# corvane: no section\n"}) {
        std::string error;
        EXPECT_EQ(markdown_to_man(markdown, INFO, error), "") << markdown;
        EXPECT_NE(error, "") << markdown;
    }
}

TEST(Md2Man, InlineMarkupBecomesFontsAndEscapes) {
    // The UTF-8 cases can be worked by hand: E2 80 94 gives the bits 2, 00 and 14, so 0x2014, and
    // C3 A9 gives 3 and 29, so 0x00E9. In "--register_only" the second hyphen follows another
    // hyphen, so the word gets two "\-" and no "\%".
    struct {
        const char* markdown;
        const char* roff;
    } cases[] = {
        {"`--trickle S`", "\\fB\\-\\-trickle S\\fP"},
        {"**exit** 197", "\\fBexit\\fP 197"},
        {"see [the reference](docs/corvane.md)", "see the reference"},
        {"a --register_only run", "a \\-\\-register_only run"},
        // (A word with a hyphen inside is not broken at it.)
        {"remote-desktop port, 0-599 s", "\\%remote-desktop port, \\%0-599 s"},
        {"(corvane-admin)", "\\%(corvane-admin)"},
        {"`\"%f\\n\"` and C:\\dir", "\\fB\"%f\\en\"\\fP and C:\\edir"},
        {"a \\| b", "a | b"},
        {"an `unclosed code span", "an `unclosed code span"},
        {"ends \xE2\x80\x94 here, `caf\xC3\xA9`", "ends \\[u2014] here, \\fBcaf\\[u00E9]\\fP"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(roff_inline(c.markdown), c.roff) << c.markdown;
}

TEST(Md2Man, LinesThatWouldBeRoffRequestsAreGuarded) {
    std::string roff = page("## A\n\n.profile and 'quoted' begin these\n\n    .hidden\n    'x\n");
    EXPECT_TRUE(has(roff, "\n\\&.profile and 'quoted' begin these\n"));
    // Dropping the four blanks of indent moves the dot and the quote to the start of the line,
    // where roff would read a request.
    EXPECT_TRUE(has(roff, "\n\\&.hidden\n\\&'x\n"));
}

TEST(Md2Man, CodeBlocksKeepTheirLinesAndBlankLines) {
    std::string roff = page("## A\n\n    cmake -S . \\\n        -B build\n\n    ctest\n\nAfter.\n");
    // Only four blanks are dropped, so the deeper second line keeps four. The blank line inside
    // the block stays, the one after it does not.
    EXPECT_TRUE(has(roff, ".RS 2\n.nf\ncmake \\-S . \\e\n    \\-B build\n\nctest\n.fi\n.RE\n"));
    EXPECT_TRUE(has(roff, ".PP\nAfter.\n"));
}

TEST(Md2Man, ListItemsTakeTheirContinuationLines) {
    std::string roff = page(
        "## A\n\n- SIGPIPE: noted\n  in the log.\n- SIGHUP: default.\n\n"
        "1. first\n2. second\n");
    EXPECT_TRUE(
        has(roff, ".IP \\(bu 2\nSIGPIPE: noted in the log.\n.IP \\(bu 2\nSIGHUP: default.\n"));
    EXPECT_TRUE(has(roff, ".IP 1. 4\nfirst\n.IP 2. 4\nsecond\n"));
}

TEST(Md2Man, ANarrowTableIsABoxedTblTable) {
    std::string roff = page(
        "## A\n\n| variable | use |\n|---|---|\n| `PATH` | where `VBoxManage` is |\n"
        "| `HOME` | a\\|b |\n");
    // Widths are counted without markup: 8 for "variable" and 19 for the longest use, each plus 3,
    // make 33 of 72, so no column wraps.
    EXPECT_TRUE(has(roff,
                    ".TS\nallbox;\nlb lb\nl l.\nvariable\tuse\n"
                    "\\fBPATH\\fP\twhere \\fBVBoxManage\\fP is\n\\fBHOME\\fP\ta|b\n.TE\n"));
}

TEST(Md2Man, ALongColumnWrapsInATextBlockOfTheRoomLeft) {
    std::string long_text = "words";
    for (int i = 0; i < 24; ++i)
        long_text += " words";
    std::string roff =
        page("## A\n\n| name | meaning |\n|---|---|\n| `PATH` | " + long_text + " |\n");
    // The name column takes 4 + 3 = 7, which leaves 65 for the other; less 3 that is a width of
    // 62, and the table fills the 72 exactly.
    EXPECT_TRUE(has(roff, "lb lb\nl lw(")) << roff;
    // (The block's text is filled into input lines of 80 bytes at most.)
    std::string twelve = long_text.substr(0, 71);
    std::string filled = twelve + "\n" + twelve + "\nwords";
    EXPECT_TRUE(has(roff, "name\tT{\nmeaning\nT}\n\\fBPATH\\fP\tT{\n" + filled + "\nT}\n")) << roff;
}

TEST(Md2Man, ATableTooWideForATerminalBecomesATaggedList) {
    std::string roff = page(
        "## A\n\n| file | when | content |\n|---|---|---|\n"
        "| `vbox_checkpoint.txt` | once online, at each checkpoint, after an unrecoverable "
        "start failure | one line: elapsed time, CPU time, forwarded host port, "
        "remote-desktop port, written to a temporary file and renamed |\n"
        "| `kesta_lockfile` | | the slot lock |\n");
    // The file column takes 19 + 3, which leaves 50. Shared by text lengths 69 and 128, this gives
    // widths of 14 and 29: the total of 71 would fit, but 14 is below MIN_COLUMN.
    EXPECT_FALSE(has(roff, ".TS"));
    EXPECT_TRUE(has(roff, ".TP\n\\fBvbox_checkpoint.txt\\fP\n\\fIwhen\\fP: once online,"));
    EXPECT_TRUE(has(roff, "\n.br\n\\fIcontent\\fP: one line:"));
    EXPECT_TRUE(has(roff, ".TP\n\\fBkesta_lockfile\\fP\n\\fIcontent\\fP: the slot lock\n"))
        << "an empty cell is left out";
    // With one column besides the tag, its text needs no name.
    std::string text(80, 'x');
    roff =
        page("## A\n\n| option | effect |\n|---|---|\n| `--json` | " + text + " " + text + " |\n");
    EXPECT_TRUE(has(roff, ".TP\n\\fB\\-\\-json\\fP\n" + text + "\n" + text + "\n")) << roff;
}

TEST(Md2Man, NoInputLineIsLongerThan80BytesAndTheTextStaysTheSame) {
    std::string sentence = "The client posts a message in the control channel, e.g. a quit.";
    std::string long_text;
    for (int i = 0; i < 6; ++i)
        long_text += (i ? " " : "") + sentence;
    std::string table = "| a | b | c | d |\n|---|---|---|---|\n| x | " + long_text + " | " +
                        long_text + " | " + long_text + " |\n";
    std::string roff = page("## A\n\n" + long_text + "\n\n- " + long_text + "\n\n" + table);
    std::string joined;  // the paragraph's input lines, joined again
    for (const std::string& line : lines_of(roff)) {
        EXPECT_LE(line.size(), 80u) << line;
        // For an empty line npos + 1 wraps to 0, which equals its size.
        EXPECT_EQ(line.find_last_not_of(' ') + 1, line.size()) << "a blank ends: " << line;
        // Collecting stops once the paragraph's length is reached, so the list item and the table
        // with the same text are not added.
        if (joined.size() < long_text.size() && line.rfind('.', 0) != 0 &&
            line.rfind('\'', 0) != 0 && line != "corvane \\- the job wrapper")
            joined += (joined.empty() ? "" : " ") + line;
    }
    // The breaks for this text fall inside sentences, the first after "client" at byte 74, so no
    // "\&" gets into the joined text.
    EXPECT_EQ(joined, long_text) << "the paragraph's words, in their order, at single blanks";
    // Three equal columns would get a width of 19 each, below MIN_COLUMN.
    EXPECT_TRUE(has(roff, "\\fId\\fP: The client")) << "a tagged list: " << roff;
    // A break after a sentence's full stop keeps roff from adding a sentence space there; a
    // break never falls between two blanks (a quoted text's own spacing).
    std::string filler(70, 'a');
    roff = page("## A\n\n" + filler + " done. More words follow here.\n\n" + filler +
                " end.  Two blanks stay together.\n");
    // The blank after "done." is at byte 76, the last place allowed.
    EXPECT_TRUE(has(roff, filler + " done.\\&\nMore words follow here.\n")) << roff;
    // "end." also reaches byte 76, but two blanks follow, so the break moves back to byte 70.
    EXPECT_TRUE(has(roff, filler + "\nend.  Two blanks stay together.\n")) << roff;
    std::string shorter(60, 'a');  // (roff looks through a font change for the full stop)
    roff = page("## A\n\n" + shorter + " `done.` More words follow here.\n");
    // Room is counted in roff bytes: with its font changes the code span ends at 72, and "More"
    // would end at 77.
    EXPECT_TRUE(has(roff, shorter + " \\fBdone.\\fP\\&\nMore words follow here.\n")) << roff;
}

TEST(Md2Man, AParagraphMacroOnlyWhereNoneIsImplied) {
    std::string roff = page(
        "## A\n\nFirst.\n\nSecond.\n\n- item\n\nAfter the list.\n\n### B\n\n    code\n\n"
        "| a | b |\n|---|---|\n| x | y |\n\nAfter the table.\n");
    // The heading leaves the page fresh, so "First." has no .PP; the list item clears that, so the
    // text after it needs one.
    EXPECT_TRUE(
        has(roff, ".SH \"A\"\nFirst.\n.PP\nSecond.\n.IP \\(bu 2\nitem\n.PP\nAfter the list.\n"))
        << roff;
    EXPECT_TRUE(has(roff, ".SS \"B\"\n.RS 2\n.nf\ncode\n")) << roff;
    EXPECT_TRUE(has(roff, ".RE\n.PP\n.TS\n")) << roff;
    EXPECT_TRUE(has(roff, ".TE\n.sp\n.PP\nAfter the table.\n")) << roff;
}

TEST(Md2Man, CommentsSayWhatIsThePagesAloneAndWhatTheMarkdownsAlone) {
    std::string roff = page(
        "## A\n\n<!-- not-man -->\nIn the tree: build/bin/corvane.\n<!-- /not-man -->\n"
        "<!-- man\nInstalled: /usr/bin/corvane.\n-->\n<!-- a note\n   for editors -->\n"
        "<!-- one line -->\nAlways.\n");
    EXPECT_FALSE(has(roff, "tree")) << roff;
    EXPECT_FALSE(has(roff, "editors")) << roff;
    EXPECT_FALSE(has(roff, "one line")) << roff;
    // The marker lines become blank lines, which is why the two texts are separate paragraphs
    // although the Markdown has no blank line between them.
    EXPECT_TRUE(has(roff, "Installed: /usr/bin/corvane.\n.PP\nAlways.\n")) << roff;
}

TEST(Md2Man, MappedTextsBecomeTheirInstalledNames) {
    MAN_PAGE_INFO info = INFO;
    // Order matters: with "docs/" first, the longer path would already be changed and its own pair
    // would find nothing.
    info.map = {{"docs/sim-client.md", "kesta_client_sim(1)"},
                {"docs/", "/usr/share/doc/corvane/"}};
    std::string roff =
        page("## A\n\nSee docs/sim-client.md, docs/sim-client.md or docs/x.md.\n", info);
    EXPECT_TRUE(
        has(roff, "See kesta_client_sim(1), kesta_client_sim(1) or /usr/share/doc/corvane/x.md.\n"))
        << roff;
}

}  // namespace

// md2man: the roff made from each kind of Markdown block and inline markup the reference uses.
#include <gtest/gtest.h>

#include <string>

#include "man/md2man.h"

namespace {

const MAN_PAGE_INFO INFO{"2026-12-24", "corvane 7.3.26085", "KESTA"};

std::string page(const std::string& body) {
    std::string error;
    std::string roff = markdown_to_man("# corvane(1): the job wrapper\n" + body, INFO, error);
    EXPECT_EQ(error, "");
    return roff;
}

bool has(const std::string& roff, const std::string& part) {
    return roff.find(part) != std::string::npos;
}

TEST(Md2Man, TitleSynopsisAndDescriptionComeFromWhatPrecedesTheFirstHeading) {
    std::string roff =
        page("\n    corvane [--trickle S]\n\nStarts a job.\n\n## Options\n\nNone.\n");
    EXPECT_EQ(roff.rfind("'\\\" t\n", 0), 0u) << "tbl is asked for on the first line";
    EXPECT_TRUE(
        has(roff, ".TH \"CORVANE\" \"1\" \"2026-12-24\" \"corvane 7.3.26085\" \"KESTA\"\n"));
    EXPECT_TRUE(has(roff, ".SH NAME\ncorvane \\- the job wrapper\n"));
    EXPECT_TRUE(has(roff, ".SH SYNOPSIS\n.PP\n.nf\ncorvane [\\-\\-trickle S]\n.fi\n"));
    EXPECT_TRUE(has(roff, ".SH DESCRIPTION\n.PP\nStarts a job.\n"));
    EXPECT_TRUE(has(roff, ".SH \"OPTIONS\"\n.PP\nNone.\n"));
}

TEST(Md2Man, APageWithoutANameAndSectionTitleIsRefused) {
    for (const char* markdown : {"", "corvane\n", "# corvane: no section\n"}) {
        std::string error;
        EXPECT_EQ(markdown_to_man(markdown, INFO, error), "") << markdown;
        EXPECT_NE(error, "") << markdown;
    }
}

TEST(Md2Man, InlineMarkupBecomesFontsAndEscapes) {
    struct {
        const char* markdown;
        const char* roff;
    } cases[] = {
        {"`--trickle S`", "\\fB\\-\\-trickle S\\fP"},
        {"**exit** 197", "\\fBexit\\fP 197"},
        {"see [the reference](docs/corvane.md)", "see the reference"},
        {"a --register_only run", "a \\-\\-register_only run"},
        {"remote-desktop port, 0-599 s", "remote-desktop port, 0-599 s"},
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
    EXPECT_TRUE(has(roff, "\n\\&.hidden\n\\&'x\n"));
}

TEST(Md2Man, CodeBlocksKeepTheirLinesAndBlankLines) {
    std::string roff = page("## A\n\n    cmake -S . \\\n        -B build\n\n    ctest\n\nAfter.\n");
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
    EXPECT_TRUE(has(roff, "lb lb\nl lw(")) << roff;
    EXPECT_TRUE(has(roff, "name\tT{\nmeaning\nT}\n\\fBPATH\\fP\tT{\n" + long_text + "\nT}\n"))
        << roff;
}

TEST(Md2Man, ATableTooWideForATerminalBecomesATaggedList) {
    std::string roff = page(
        "## A\n\n| file | when | content |\n|---|---|---|\n"
        "| `vbox_checkpoint.txt` | once online, at each checkpoint, after an unrecoverable "
        "start failure | one line: elapsed time, CPU time, forwarded host port, "
        "remote-desktop port, written to a temporary file and renamed |\n"
        "| `kesta_lockfile` | | the slot lock |\n");
    EXPECT_FALSE(has(roff, ".TS"));
    EXPECT_TRUE(has(roff, ".TP\n\\fBvbox_checkpoint.txt\\fP\n\\fIwhen\\fP: once online,"));
    EXPECT_TRUE(has(roff, "\n.br\n\\fIcontent\\fP: one line:"));
    EXPECT_TRUE(has(roff, ".TP\n\\fBkesta_lockfile\\fP\n\\fIcontent\\fP: the slot lock\n"))
        << "an empty cell is left out";
}

}  // namespace

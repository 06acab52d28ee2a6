// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "tools/guest/guest_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "floppyio/floppyio.h"
#include "support/faulty_disk.h"
#include "tools/guest/guest_test_util.h"

namespace {

// Calls the guest tool's functions directly, without starting the program, and compares results
// and left-over files exactly. The parsing, formatting and lookup tests walk through tables of
// inputs. The write tests put a FaultyDisk in place before write_progress, to see the order of the
// file steps or make one of them fail, and the mailbox tests build image files by hand. TempFolder
// gives a test its own folder, whose names show whether a temporary file stayed behind.
class TempFolder {
  public:
    TempFolder() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/corvane_guest_XXXXXX";
        char* made = mkdtemp(tmpl);
        EXPECT_NE(made, nullptr);
        path_ = made ? made : "/tmp";
    }
    ~TempFolder() {
        std::string command = "rm -rf '" + path_ + "'";
        if (system(command.c_str()) != 0)
            perror("rm");
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // The names in the folder.
    std::set<std::string> names() const { return names_in(path_); }

  private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& content) {
    // Binary mode and truncation make the file hold exactly the given bytes, which the
    // size-sensitive mailbox images depend on.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Gives an empty string for a file that cannot be opened, so a missing file and an empty one look
// alike here; the tests check the folder's names for that difference.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ParseFraction, TakesDecimalNumbersFromZeroToOne) {
    struct CASE {
        const char* text;
        double value;
    };
    for (const CASE& c : std::vector<CASE>{{"0", 0},
                                           {"1", 1},
                                           {"0.5", 0.5},
                                           {".5", 0.5},
                                           {"+0.25", 0.25},
                                           {"2.5e-1", 0.25},
                                           {"25E-2", 0.25},
                                           {"1.000", 1},
                                           {"-0", 0},
                                           {"1e-400", 0},
                                           {"0.99999999999999989", 0.99999999999999989}}) {
        // Starts outside the valid range, so a call that returned true without setting the value
        // would be noticed.
        double got = -1;
        EXPECT_TRUE(parse_fraction(c.text, got)) << c.text;
        EXPECT_EQ(got, c.value) << c.text;
        // -0 compares equal to 0, so the check above would let it through; the sign bit is what
        // tells them apart.
        EXPECT_FALSE(std::signbit(got)) << c.text << ": -0 is given as 0";
    }
}

// The inputs fail at different checks. "nan" and "0x1p-1" hold characters outside the allowed set,
// "e" and "." pass that filter but contain no number, "0.5.5" is read only in part, and "1e400" is
// not finite. "5." is a complete number and fails for being above 1, as does "1.0000000000000002",
// the next double after 1.
TEST(ParseFraction, RefusesWhatIsNotAFractionAsAWhole) {
    for (const char* text :
         {"",    " 0.5", "0.5 ",  "0.5\n", "0,5",    "1.5",  "5.",  "-0.1", "1.0000000000000002",
          "nan", "inf",  "-inf",  "1e400", "0x1p-1", "0.5x", "50%", "e",    ".",
          "+",   "1/2",  "0.5.5", "--0.5"}) {
        // 7 is no fraction, so it shows that a refused text leaves the caller's variable alone.
        double got = 7;
        EXPECT_FALSE(parse_fraction(text, got)) << "'" << text << "'";
        EXPECT_EQ(got, 7) << "'" << text << "' left the value unchanged";
    }
}

// The table has values that need 15, 16 and 17 digits. The smallest double comes out as
// 4.94065645841247e-324 although fewer digits would read back too, because the formatting starts
// at 15 digits; 1e-5 becomes "1e-05" because %g writes at least two exponent digits.
TEST(FractionLine, ShortestTextThatReadsBackAndFitsTheReadersTail) {
    struct CASE {
        double value;
        const char* line;
    };
    for (const CASE& c : std::vector<CASE>{
             {0, "0\n"},
             {-0.0, "0\n"},
             {1, "1\n"},
             {0.5, "0.5\n"},
             {0.1, "0.1\n"},
             {0.30000000000000004, "0.30000000000000004\n"},
             {1e-5, "1e-05\n"},
             {1.0 / 3, "0.3333333333333333\n"},
             {0.99999999999999989, "0.9999999999999999\n"},
             {std::numeric_limits<double>::denorm_min(), "4.94065645841247e-324\n"}}) {
        std::string line = fraction_line(c.value);
        EXPECT_EQ(line, c.line);
        // For these values the longest form is 17 digits, a point and an exponent like e-324, 23
        // characters in all, or 24 with the newline.
        EXPECT_LE(line.size(), 25u) << "within the last 32 bytes that corvane reads";
        EXPECT_EQ(strtod(line.c_str(), nullptr), c.value) << line;
    }
}

TEST(FindVariable, FirstLineOfThatNameToTheEndOfTheLine) {
    // Includes a repeated name, an empty value, a line without "=", a line with an empty name and
    // a last line without a newline, as a text that was cut short would have.
    const std::string text =
        "KESTA_USERNAME=Ann = B <\"x\">\n"
        "KESTA_USERID=17\n"
        "KESTA_EMPTY=\n"
        "no equals sign here\n"
        "KESTA_USERID=18\n"
        "=nameless\n"
        "KESTA_LAST=cut sh";
    struct CASE {
        const char* name;
        bool found;
        const char* value;
    };
    // KESTA_USERID gives 17 because the first of its two lines wins. KESTA_USER and KESTA_USERIDX
    // are one too short and one too long for a match, and "Ann " stands before the second "=" of
    // its line, which is part of the value.
    for (const CASE& c : std::vector<CASE>{{"KESTA_USERNAME", true, "Ann = B <\"x\">"},
                                           {"KESTA_USERID", true, "17"},
                                           {"KESTA_EMPTY", true, ""},
                                           {"KESTA_LAST", true, "cut sh"},
                                           {"KESTA_USER", false, ""},
                                           {"KESTA_USERIDX", false, ""},
                                           {"no equals sign here", false, ""},
                                           {"Ann ", false, ""}}) {
        // A failed lookup must leave this text in place, so callers can tell from the result alone
        // whether the value was set.
        std::string value = "unchanged";
        EXPECT_EQ(find_variable(text, c.name, value), c.found) << c.name;
        EXPECT_EQ(value, c.found ? c.value : "unchanged") << c.name;
    }
}

TEST(IsVariableName, NoEqualsSignNewlineOrZeroByte) {
    EXPECT_TRUE(is_variable_name("KESTA_USERID"));
    // A space is accepted, since the rule excludes just what would break the line format and does
    // not ask for an identifier.
    EXPECT_TRUE(is_variable_name("a b"));
    for (const std::string& bad :
         {std::string(""), std::string("A=B"), std::string("A\nB"), std::string("A\0B", 3)})
        EXPECT_FALSE(is_variable_name(bad)) << bad;
}

// Tries a bare name, an absolute path and a relative one. The leading dot goes before the base
// name, not before the path, so the folder part stays as given.
TEST(ProgressTempName, SameFolderHiddenAndOwnedByTheProcess) {
    std::string pid = std::to_string(getpid());
    EXPECT_EQ(progress_temp_name("progress.txt"), ".progress.txt.corvane-guest." + pid);
    EXPECT_EQ(progress_temp_name("/media/sf_shared/p"), "/media/sf_shared/.p.corvane-guest." + pid);
    EXPECT_EQ(progress_temp_name("./a/p"), "./a/.p.corvane-guest." + pid);
}

// Pins the order of the steps: the data is flushed and the file closed before the rename, so the
// new name is not put in place ahead of its content. The longer old content must vanish
// completely.
TEST(WriteProgress, GoesThroughATemporaryFileInTheSameFolder) {
    TempFolder dir;
    std::string path = dir / "progress.txt";
    write_file(path, std::string(1000, 'x') + "\n0.9\n");
    FaultyDisk disk(FaultyDisk::NONE);
    EXPECT_EQ(write_progress(path, 0.25), 0);
    // The test and write_progress run in the same process, so the process id in the name agrees.
    std::string temp = progress_temp_name(path);
    EXPECT_EQ(disk.calls(), (std::vector<std::string>{"create " + temp, "write", "fsync", "close",
                                                      "rename " + temp + " " + path}));
    EXPECT_EQ(read_file(path), "0.25\n");
    EXPECT_EQ(dir.names(), (std::set<std::string>{"progress.txt"}));
}

// Breaks one step per case. The flush and the close are reported as WRITE, since WRITE_STEP does
// not single them out, and the errno has to come back unchanged as ENOSPC. Whichever step fails,
// the old 0.75 stays and the temporary file is gone.
TEST(WriteProgress, AFailedStepLeavesTheFileAsItWasAndNoTemporaryFile) {
    struct CASE {
        FaultyDisk::STEP failing;
        WRITE_STEP reported;
    };
    for (const CASE& c : std::vector<CASE>{{FaultyDisk::CREATE, WRITE_STEP::CREATE},
                                           {FaultyDisk::WRITE, WRITE_STEP::WRITE},
                                           {FaultyDisk::FSYNC, WRITE_STEP::WRITE},
                                           {FaultyDisk::CLOSE, WRITE_STEP::WRITE},
                                           {FaultyDisk::RENAME, WRITE_STEP::RENAME}}) {
        TempFolder dir;
        std::string path = dir / "progress.txt";
        write_file(path, "0.75\n");
        FaultyDisk disk(c.failing);
        WRITE_STEP step = WRITE_STEP::NONE;
        EXPECT_EQ(write_progress(path, 0.5, &step), ENOSPC) << c.failing;
        EXPECT_EQ(step, c.reported) << c.failing;
        EXPECT_EQ(read_file(path), "0.75\n") << c.failing;
        EXPECT_EQ(dir.names(), (std::set<std::string>{"progress.txt"})) << c.failing;
    }
}

TEST(ReadMailbox, WhatIsNotAMailboxImageFails) {
    TempFolder dir;
    // One byte under the required size, 28671 of 28672, to test the edge of the length check. Its
    // content is not zero, so a missing check would return text.
    write_file(dir / "short.img", std::string(FLOPPY_IMAGE_SIZE - 1, 'a'));
    struct CASE {
        std::string path;
        std::string error;
    };
    // The empty name makes the path end in a slash and so names the folder itself. Opening a
    // folder for reading works and the read then fails, which covers the error path after a
    // successful open.
    for (const CASE& c : std::vector<CASE>{
             {dir / "missing.img", dir / "missing.img: No such file or directory"},
             {dir / "short.img",
              dir / "short.img: 28671 bytes, too short for the floppy mailbox (28672 bytes)"},
             {dir / "", dir / ": Is a directory"}}) {
        // Starts with old text to show that a failed read clears it, so a caller cannot take an
        // earlier result for a new one.
        std::string text = "old", error;
        EXPECT_EQ(read_mailbox(c.path.c_str(), text, error), MAILBOX_READ::FAILED) << c.path;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(text, "");
    }
}

TEST(ReadMailbox, AnAreaWithoutAZeroByteIsReadWhole) {
    // Not what corvane writes (it leaves a zero byte), but what the guest view of the class
    // takes from such an area too.
    TempFolder dir;
    std::string image(FLOPPY_IMAGE_SIZE, '\0');
    // Fills the host-to-guest area to its last byte. The text placed in the other area would show
    // up in the result if the read went beyond the area or took the wrong one.
    image.replace(0, FLOPPY_AREA_SIZE, std::string(FLOPPY_AREA_SIZE, 'z'));
    image.replace(FLOPPY_GUEST_TO_HOST_OFFSET, 5, "guest");
    write_file(dir / "full.img", image);
    std::string text, error;
    // The image is built without raising a control byte. Text in the area is enough for TEXT,
    // because the control byte is consulted only when the area is empty.
    EXPECT_EQ(read_mailbox((dir / "full.img").c_str(), text, error), MAILBOX_READ::TEXT);
    EXPECT_EQ(text, std::string(FLOPPY_AREA_SIZE, 'z'));
}

}  // namespace

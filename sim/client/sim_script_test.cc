// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "sim/client/sim_script.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>

#include "sim/client/sim_shmem.h"

namespace {

// Each case turns script text into a SIM_ACTION or an error string and checks both, without a
// client to carry the action out. Lines that should parse go through parse_one, which expects an
// empty error and exactly one appended action, then hands that action back for field checks. Its
// checks don't stop the test, so it returns a default action when nothing was appended rather than
// reading out[0]. Cases about errors, comments and whole files call the parser directly, because
// they need to look at the output vector themselves.
SIM_ACTION parse_one(const std::string& line) {
    std::vector<SIM_ACTION> out;
    std::string e = parse_script_line(line, out);
    EXPECT_EQ(e, "") << line;
    EXPECT_EQ(out.size(), 1u) << line;
    return out.empty() ? SIM_ACTION() : out[0];
}

// The suffix is optional, so "5" and "5s" are both 5 seconds, while "500ms" is 0.5. A parser that
// took off only the final "s" would be left with "500m", which the "500ms" row would catch. A
// suffix with no number, an unknown suffix and a negative time are refused, but zero is a valid
// time and exponents are read ("1e3" is 1000).
TEST(SimScript, TimesInSecondsAndMilliseconds) {
    struct {
        const char* text;
        bool ok;
        double seconds;
    } rows[] = {
        {"5", true, 5},   {"5s", true, 5},   {"2.5s", true, 2.5}, {"500ms", true, 0.5},
        {"0", true, 0},   {"-1s", false, 0}, {"5x", false, 0},    {"s", false, 0},
        {"ms", false, 0}, {"", false, 0},    {"1e3", true, 1000},
    };
    for (const auto& r : rows) {
        // No row expects -1, so a call that returns true without storing a result fails the
        // comparison below. For refused texts the value is not compared at all, only the return
        // value.
        double v = -1;
        EXPECT_EQ(parse_sim_time(r.text, v), r.ok) << r.text;
        if (r.ok) {
            EXPECT_DOUBLE_EQ(v, r.seconds) << r.text;
        }
    }
}

// Several control words on one line become one action with several items, in the order written,
// not one action per word. That matters because the items of an action are posted as a single
// message.
TEST(SimScript, ControlWordsOfOneLineMakeOneMessage) {
    SIM_ACTION a = parse_one("at 5s quit abort");
    EXPECT_EQ(a.kind, SIM_ACTION_KIND::control);
    EXPECT_DOUBLE_EQ(a.at, 5);
    EXPECT_EQ(a.run, 0);
    // The size check is an ASSERT because the indexing after it would read past the end of a
    // shorter vector.
    ASSERT_EQ(a.items.size(), 2u);
    EXPECT_EQ(a.items[0], "<quit/>");
    EXPECT_EQ(a.items[1], "<abort/>");

    // "run N" sits between the time and the action and limits it to that run; the line above has
    // none and gets 0, meaning every run. The script word "reread" is shorter than the element it
    // produces, so the text can't be formed by just wrapping the word in a tag.
    a = parse_one("at 1.5s run 2 suspend resume reread");
    EXPECT_EQ(a.run, 2);
    ASSERT_EQ(a.items.size(), 3u);
    EXPECT_EQ(a.items[0], "<suspend/>");
    EXPECT_EQ(a.items[1], "<resume/>");
    EXPECT_EQ(a.items[2], "<reread_app_info/>");
}

TEST(SimScript, OtherActions) {
    SIM_ACTION a = parse_one("at 10s prefs cpu_usage_limit=50 max_bytes_sec_down=100");
    EXPECT_EQ(a.kind, SIM_ACTION_KIND::prefs);
    ASSERT_EQ(a.settings.size(), 2u);
    EXPECT_EQ(a.settings[0].first, "cpu_usage_limit");
    EXPECT_EQ(a.settings[0].second, "50");
    // The source text starts at the action word: the time prefix is gone but the arguments stay as
    // written.
    EXPECT_EQ(a.source, "prefs cpu_usage_limit=50 max_bytes_sec_down=100");

    EXPECT_EQ(parse_one("at 1 initdata vbox_window=1").kind, SIM_ACTION_KIND::initdata);
    EXPECT_EQ(parse_one("at 3s stop-heartbeat").kind, SIM_ACTION_KIND::stop_heartbeat);
    EXPECT_EQ(parse_one("at 3s start-heartbeat").kind, SIM_ACTION_KIND::start_heartbeat);
    EXPECT_EQ(parse_one("at 3s kill-client").kind, SIM_ACTION_KIND::kill_client);
    a = parse_one("at 4s network-suspend on");
    EXPECT_EQ(a.kind, SIM_ACTION_KIND::network);
    EXPECT_TRUE(a.on);
    EXPECT_FALSE(parse_one("at 4s network-suspend off").on);
    a = parse_one("at 0 hold status");
    EXPECT_EQ(a.kind, SIM_ACTION_KIND::hold);
    // The channel is stored as its index in the shared area, so the expected value comes from the
    // same name table that the area code uses.
    EXPECT_EQ(a.channel, sim_channel_index("status"));
    EXPECT_EQ(parse_one("at 0 release trickle_up").kind, SIM_ACTION_KIND::release);
    // The doubled backslash puts a backslash and the letter n into the script line, since a script
    // line can't hold a real newline. The parser turns the pair into one newline, as the expected
    // text shows.
    a = parse_one("at 2s post heartbeat <heartbeat/>\\n<suspend_network>1</suspend_network>");
    EXPECT_EQ(a.kind, SIM_ACTION_KIND::post);
    EXPECT_EQ(a.channel, 4);
    EXPECT_EQ(a.text, "<heartbeat/>\n<suspend_network>1</suspend_network>");
    // Signals are accepted with or without the SIG prefix, and as plain numbers.
    EXPECT_EQ(parse_one("at 2s signal SEGV").signo, SIGSEGV);
    EXPECT_EQ(parse_one("at 2s signal SIGTERM").signo, SIGTERM);
    EXPECT_EQ(parse_one("at 2s signal 9").signo, 9);

    // A line on a change of a slot file carries the file instead of a time, and any action.
    a = parse_one("when vbox_checkpoint.txt run 1 quit");
    EXPECT_EQ(a.when_file, "vbox_checkpoint.txt");
    EXPECT_EQ(a.run, 1);
    EXPECT_EQ(a.kind, SIM_ACTION_KIND::control);
    EXPECT_EQ(a.items, std::vector<std::string>{"<quit/>"});
    EXPECT_EQ(a.source, "quit");
    // A name that merely begins with two dots is an ordinary file. Only a whole path component of
    // ".." is refused, as in the "a/.." row of the bad lines.
    a = parse_one("when shared/..progress network-suspend on");
    EXPECT_EQ(a.when_file, "shared/..progress");
    EXPECT_EQ(a.run, 0);
    EXPECT_EQ(a.kind, SIM_ACTION_KIND::network);
    EXPECT_EQ(parse_one("at 5s quit").when_file, "");
    // With a text, in double quotes, that may hold blanks.
    a = parse_one("when stderr.txt \"Checkpoint completed.\" run 1 quit");
    EXPECT_EQ(a.when_file, "stderr.txt");
    EXPECT_EQ(a.when_text, "Checkpoint completed.");
    EXPECT_EQ(a.run, 1);
    EXPECT_EQ(a.items, std::vector<std::string>{"<quit/>"});
    EXPECT_EQ(a.source, "quit");
    EXPECT_EQ(parse_one("when x.txt quit").when_text, "");
}

// A comment may be indented, and a carriage return at the end, as in files with CRLF line ends,
// does no harm. One vector serves all four calls, so the last check covers every one of them.
TEST(SimScript, CommentsAndBlankLinesAddNothing) {
    std::vector<SIM_ACTION> out;
    EXPECT_EQ(parse_script_line("", out), "");
    EXPECT_EQ(parse_script_line("   ", out), "");
    EXPECT_EQ(parse_script_line("# at 5s quit", out), "");
    EXPECT_EQ(parse_script_line("  # note\r", out), "");
    EXPECT_TRUE(out.empty());
}

// The messages are compared in full, so any change of wording in the parser has to be made here
// too. Which message appears depends on how far the line got: "at 5s" lacks the basic form, while
// "at 5s run 2" has it and is told that the action is missing. A written "run 0" is refused,
// although 0 is the value stored for lines without a run.
TEST(SimScript, BadLinesSayWhy) {
    struct {
        const char* line;
        const char* error;
    } rows[] = {
        {"5s quit", "expected 'at TIME [run N] ACTION' or 'when FILE [run N] ACTION': 5s quit"},
        {"at 5x quit", "bad time '5x'"},
        {"at 5s", "expected 'at TIME [run N] ACTION' or 'when FILE [run N] ACTION': at 5s"},
        {"when x.txt",
         "expected 'at TIME [run N] ACTION' or 'when FILE [run N] ACTION': when x.txt"},
        {"when /slot/x quit",
         "'when' takes a file in the slot (a relative path without ..), not "
         "'/slot/x'"},
        {"when ../x quit",
         "'when' takes a file in the slot (a relative path without ..), not '../x'"},
        {"when a/../../x quit",
         "'when' takes a file in the slot (a relative path without ..), not 'a/../../x'"},
        {"when a/.. quit",
         "'when' takes a file in the slot (a relative path without ..), not 'a/..'"},
        {"when x.txt run 0 quit", "bad run number in: when x.txt run 0 quit"},
        {"when x.txt \"done quit",
         "'when' takes a \"TEXT\" that is closed and not empty: "
         "when x.txt \"done quit"},
        {"when x.txt \"\" quit",
         "'when' takes a \"TEXT\" that is closed and not empty: "
         "when x.txt \"\" quit"},
        {"when x.txt \"done\"", "no action in: when x.txt \"done\""},
        {"when x.txt dance", "unknown action or wrong arguments: dance"},
        {"at 5s run 0 quit", "bad run number in: at 5s run 0 quit"},
        {"at 5s run 2", "no action in: at 5s run 2"},
        {"at 5s quit later",
         "'later' is not a control item (suspend, resume, quit, abort, reread_app_info)"},
        {"at 5s prefs", "'prefs' needs NAME=VALUE"},
        {"at 5s prefs cpu_usage_limit", "bad setting 'cpu_usage_limit' (NAME=VALUE)"},
        {"at 5s prefs a<b=1", "bad setting 'a<b=1' (NAME=VALUE)"},
        {"at 5s network-suspend maybe", "unknown action or wrong arguments: network-suspend maybe"},
        {"at 5s hold control", "can only hold status, trickle_up or announce, not 'control'"},
        {"at 5s post nowhere x", "no channel 'nowhere'"},
        {"at 5s signal BOGUS", "unknown signal 'BOGUS'"},
        {"at 5s dance", "unknown action or wrong arguments: dance"},
    };
    for (const auto& r : rows) {
        // A new vector for each row keeps one row's result from hiding another's.
        std::vector<SIM_ACTION> out;
        EXPECT_EQ(parse_script_line(r.line, out), r.error) << r.line;
        // A refused line must add nothing, even when part of it was valid: in "at 5s quit later"
        // the word "quit" alone would have made an action.
        EXPECT_TRUE(out.empty()) << r.line;
    }
}

TEST(SimScript, FileErrorsNameTheLine) {
    std::string path = testing::TempDir() + "/sim_script_test_" + std::to_string(getpid());
    {
        // The inner block closes the stream, which flushes the text to disk before the parser
        // opens the file.
        std::ofstream f(path);
        f << "# script\nat 1s suspend\n\nat 2s suspend resme\n";
    }
    std::vector<SIM_ACTION> out;
    EXPECT_EQ(parse_script_file(path, out),
              path +
                  " line 4: 'resme' is not a control item (suspend, resume, quit, abort, "
                  "reread_app_info)");
    EXPECT_EQ(out.size(), 1u);
    remove(path.c_str());
    // With the file now deleted, the same path tests the unreadable case, whose message has no
    // line number.
    EXPECT_EQ(parse_script_file(path, out), "can't read script " + path);
}

}  // namespace

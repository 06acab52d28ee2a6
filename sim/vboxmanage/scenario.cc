// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "sim/vboxmanage/scenario.h"

#include <cstdlib>

#include "sim/vboxmanage/errors.h"
#include "sim/vboxmanage/util.h"

namespace vboxsim {

namespace {

// Turns scenario text into a Scenario, one directive per line. The loader takes the path from
// VBOXSIM_SCENARIO and hands the text to parse_scenario, which splits each line into words, picks
// a branch by the first word and fills settings, rules or timed events; hang, signal and linger
// lines go to parse_process_fault. Problems are not thrown but left in the result's error field,
// and parsing stops after the line that set it, so what earlier lines stored is still there. The
// prefix matcher for command patterns also lives here and serves the process faults when they are
// applied.
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[++i];
            out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Splits a line into words (double quotes group); rest_at[i] = offset just after word i and its
// following blank, for directives that end with a TEXT.
void split_words(const std::string& line, std::vector<std::string>& words,
                 std::vector<size_t>& rest_at) {
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size())
            break;
        std::string w;
        // Quotes group only at the start of a word: a"b c" gives the two words a"b and c". Escapes
        // are decoded only inside quotes, and an unclosed quote runs to the end of the line.
        if (line[i] == '"') {
            ++i;
            while (i < line.size() && line[i] != '"') {
                if (line[i] == '\\' && i + 1 < line.size()) {
                    char n = line[++i];
                    w += n == 'n' ? '\n' : n == 't' ? '\t' : n;
                } else {
                    w += line[i];
                }
                ++i;
            }
            ++i;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t')
                w += line[i++];
        }
        // A pair of quotes with nothing between them still pushes an empty word, so it counts in
        // the size checks of the directives.
        words.push_back(w);
        // For the last word this offset may lie at or beyond the end of the line. That does no
        // harm, since rest() uses an offset only when another word follows it.
        rest_at.push_back(i < line.size() ? i + 1 : i);
    }
}

// Refuses negative values, but out may already be overwritten when this returns false, so use it
// only after success.
bool number(const std::string& s, double& out) {
    return parse_double(s, out) && out >= 0;
}

// kill-caller before|after N PATTERN...; "" when the words make a rule, else why not.
std::string parse_kill_rule(const std::vector<std::string>& w, int line_no, const std::string& line,
                            Scenario& sc) {
    if (w.size() < 4)
        return "kill-caller needs WHEN, N and a pattern";
    KillRule r;
    r.line = line_no;
    r.key = line;
    if (w[1] != "before" && w[1] != "after")
        return "bad kill-caller time '" + w[1] + "' (before or after)";
    r.after = w[1] == "after";
    if (!parse_int(w[2], r.nth) || r.nth < 1)
        return "bad count '" + w[2] + "'";
    // Reached only when every check has passed, so a refused line adds no rule. For example,
    // "kill-caller after 2 startvm" stores after = true, nth = 2 and the pattern {startvm}.
    r.pattern.assign(w.begin() + 3, w.end());
    sc.kills.push_back(r);
    return "";
}

}  // namespace

// The pattern is a prefix, matched word by word: {list, vms} matches the arguments "list vms
// --long" but not "list" alone. An empty pattern would match every call; the directives avoid that
// by requiring at least one pattern word.
bool pattern_matches(const std::vector<std::string>& pattern,
                     const std::vector<std::string>& args) {
    if (pattern.size() > args.size())
        return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (!glob_match(pattern[i], args[i]))
            return false;
    }
    return true;
}

Scenario parse_scenario(const std::string& text, const std::string& path) {
    Scenario sc;
    // Use counts of process faults are stored under this path plus the line's text, so equal lines
    // in one file share a count, while the same line under another path has its own.
    sc.path = path;
    int line_no = 0;
    size_t pos = 0;
    while (pos < text.size() && sc.error.empty()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        // When the last line has no newline, end is the text size and pos goes one past it, which
        // ends the loop. A final newline adds no extra empty line.
        pos = end + 1;
        ++line_no;
        // Done before splitting, because only blanks and tabs separate words: a carriage return
        // would stick to the last word and "hostinfo empty" would not be recognised.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> w;
        std::vector<size_t> rest_at;
        split_words(line, w, rest_at);
        if (w.empty() || w[0][0] == '#')
            continue;
        // Gives the raw text from word i on, unescaped once. Only one blank after the previous
        // word is skipped, so further blanks and any quote marks stay in the text.
        auto rest = [&](size_t i) {
            return i < rest_at.size() ? unescape(line.substr(rest_at[i - 1])) : std::string();
        };
        // Records the error but does not leave the branch, so the rest of it still runs, and a
        // second call on the same line replaces the first message.
        auto bad = [&](const std::string& why) {
            sc.error = format("scenario file %s, line %d: %s", path.c_str(), line_no, why.c_str());
        };
        const std::string& d = w[0];
        double x = 0;
        if (d == "fail" && w.size() >= 4) {
            FailRule r;
            r.line = line_no;
            r.key = line;
            if (w[1] == "always") {
                // Negative counts are refused below, so -1 can come only from the word "always".
                r.count = -1;
            } else if (!parse_int(w[1], r.count) || r.count < 0) {
                bad("bad count '" + w[1] + "'");
            }
            if (w[2] == "rpc") {
                r.rpc = true;
                r.code = 0x800706BA;
            } else if (!result_code_from_text(w[2], r.code)) {
                bad("bad result code '" + w[2] + "'");
            }
            r.pattern.assign(w.begin() + 3, w.end());
            sc.fails.push_back(r);
        } else if (d == "kill-caller") {
            // Taken whatever the number of words, so that a short line gets the rule's own message
            // instead of the general one at the end of the chain.
            std::string why = parse_kill_rule(w, line_no, line, sc);
            if (!why.empty())
                bad(why);
        } else if (d == "delay" && w.size() >= 3 && number(w[1], x)) {
            sc.delays.push_back({x, std::vector<std::string>(w.begin() + 2, w.end())});
        } else if (d == "version" && w.size() >= 2) {
            sc.version = rest(1);
        } else if (d == "hostinfo" && w.size() == 2 && (w[1] == "normal" || w[1] == "empty")) {
            sc.hostinfo_empty = w[1] == "empty";
        } else if (d == "driver" && w.size() == 2 && (w[1] == "missing" || w[1] == "loaded")) {
            sc.driver_missing = w[1] == "missing";
        } else if (d == "extpack" && w.size() == 2 &&
                   (w[1] == "none" || w[1] == "old" || w[1] == "new" || w[1] == "default")) {
            sc.extpack = w[1];
        } else if (d == "syntax-errors" && w.size() == 2 && (w[1] == "real" || w[1] == "coded")) {
            sc.real_syntax_errors = w[1] == "real";
        } else if (d == "vm" && w.size() >= 2) {
            const std::string& k = w[1];
            // The size test comes first in these conditions, so w[2] is read only if it exists,
            // and x is fresh whenever a branch uses it. A bad number falls through to the error at
            // the end.
            if (k == "tick" && w.size() == 3 && number(w[2], x) && x > 0) {
                sc.tick = x;
            } else if (k == "cpu" && w.size() == 3 && number(w[2], x) && x <= 100) {
                sc.cpu_percent = x;
            } else if (k == "lifetime" && w.size() == 3 && number(w[2], x)) {
                sc.lifetime = x;
            } else if (k == "no-pid-line" && w.size() == 2) {
                sc.no_pid_line = true;
            } else if (k == "poweroff-delay" && w.size() == 3 && number(w[2], x)) {
                sc.poweroff_delay = x;
            } else if (k == "restore-delay" && w.size() == 3 && number(w[2], x)) {
                sc.restore_delay = x;
            } else if (k == "start-fail" && w.size() <= 3) {
                sc.start_fail = true;
                if (w.size() == 3)
                    sc.start_signature = w[2];
            } else if (k == "log" && w.size() >= 4 && number(w[2], x)) {
                // Events from vm and guest lines share this list in file order; nothing here sorts
                // them by time.
                sc.events.push_back({TimedEvent::LOG, x, rest(3)});
            } else if (k == "crash" && w.size() == 4 && number(w[2], x) &&
                       (w[3] == "aborted" || w[3] == "aborted-saved" || w[3] == "gurumeditation")) {
                sc.events.push_back({TimedEvent::CRASH, x, w[3]});
            } else if (k == "kill" && (w.size() == 3 || w.size() == 4) && number(w[2], x)) {
                // Parsed only to check that it is at least 1; the event carries the word as
                // written, or "1" when it is left out.
                double times = 1;
                if (w.size() == 4 && (!number(w[3], times) || times < 1))
                    bad("bad kill count");
                sc.events.push_back({TimedEvent::KILL, x, w.size() == 4 ? w[3] : "1"});
            } else if (k == "save" && w.size() == 3 && number(w[2], x)) {
                sc.events.push_back({TimedEvent::SAVE, x, ""});
            } else {
                bad("bad vm directive");
            }
        } else if (d == "guest" && w.size() >= 2) {
            const std::string& k = w[1];
            if (k == "runtime" && w.size() == 3 && number(w[2], x)) {
                sc.guest_runtime = x;
            } else if (k == "log" && w.size() >= 4 && number(w[2], x)) {
                sc.events.push_back({TimedEvent::GUEST_LOG, x, rest(3)});
            } else if (k == "oom" && w.size() == 3 && number(w[2], x)) {
                sc.events.push_back({TimedEvent::GUEST_OOM, x, ""});
            } else if (k == "progress" && w.size() == 4 && number(w[3], x) && x > 0 &&
                       !contains(w[2], "..")) {
                // A name with two dots in a row anywhere, even a..b, does not get here and is
                // reported as a bad guest directive.
                sc.progress_file = w[2];
                sc.progress_total = x;
            } else if (k == "net" && w.size() == 4 && number(w[2], x)) {
                sc.net_rx = x;
                if (!number(w[3], sc.net_tx))
                    bad("bad rate");
            } else if (k == "floppy-reply" && w.size() >= 3) {
                sc.floppy_reply_set = true;
                sc.floppy_reply = rest(2);
            } else {
                bad("bad guest directive");
            }
        } else if (std::string why; parse_process_fault(w, line, line_no, sc, why)) {
            // The call returns true for its three directive words even when the line is malformed,
            // and then why holds the reason. False means the word is not one of them, which leads
            // to the last branch.
            if (!why.empty())
                bad(why);
        } else {
            bad("unknown or malformed directive '" + d + "'");
        }
    }
    return sc;
}

Scenario load_scenario_from_env() {
    const char* path = getenv("VBOXSIM_SCENARIO");
    // Unset and empty mean the same: a default Scenario with no error. A named file that cannot be
    // read is an error instead.
    if (!path || !*path)
        return Scenario();
    std::string text;
    if (!read_file(path, text)) {
        Scenario sc;
        sc.path = path;
        sc.error = format("scenario file %s cannot be read", path);
        return sc;
    }
    return parse_scenario(text, path);
}

}  // namespace vboxsim

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "sim/client/sim_script.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sim/client/sim_shmem.h"

namespace {

// Turns script text into a list of actions, one for each line that is neither blank nor a comment.
// A line is split into words, its trigger (a time or a file) is read first, then an optional run
// number, and the remaining verb selects the action kind and how its arguments are checked. Small
// tables map control words and signal names to what the action carries. Parsers returning a string
// use "" for success and an error text otherwise; an action is appended once its line has passed
// every check.
struct CONTROL_WORD {
    const char* word;
    const char* item;
};

// Two words may map to the same item: reread is a short form of reread_app_info.
const CONTROL_WORD control_words[] = {
    {"suspend", "<suspend/>"},
    {"resume", "<resume/>"},
    {"quit", "<quit/>"},
    {"abort", "<abort/>"},
    {"reread_app_info", "<reread_app_info/>"},
    {"reread", "<reread_app_info/>"},
};

struct SIGNAL_NAME {
    const char* name;
    int signo;
};

// Names are stored without the SIG prefix, which parse_sim_signal strips before the lookup.
const SIGNAL_NAME signal_names[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ILL", SIGILL},   {"ABRT", SIGABRT},
    {"BUS", SIGBUS},   {"FPE", SIGFPE},   {"KILL", SIGKILL}, {"USR1", SIGUSR1}, {"SEGV", SIGSEGV},
    {"USR2", SIGUSR2}, {"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"CONT", SIGCONT},
    {"STOP", SIGSTOP}, {"SYS", SIGSYS},
};

// The null result for an unknown word doubles as the test for whether a verb is a control action.
const char* control_item(const std::string& word) {
    for (const CONTROL_WORD& c : control_words) {
        if (word == c.word) {
            return c.item;
        }
    }
    return nullptr;
}

// A letter or underscore, then letters, digits or underscores. The casts to unsigned char are
// needed because isalpha and isalnum are undefined for negative values other than EOF.
bool valid_name(const std::string& s) {
    if (s.empty() || !(isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) {
        return false;
    }
    for (char c : s) {
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_')) {
            return false;
        }
    }
    return true;
}

// Undoes \n and \t; a backslash before another character yields that character, so "\\" gives one
// backslash. A lone backslash at the end is kept.
std::string decode_text(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char c = s[++i];
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::string> split_words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) {
        words.push_back(w);
    }
    return words;
}

// The rest of `line` after the first `n` words (leading blanks dropped).
std::string rest_after_words(const std::string& line, size_t n) {
    size_t pos = 0;
    for (size_t i = 0; i < n; i++) {
        pos = line.find_first_not_of(" \t", pos);
        pos = line.find_first_of(" \t", pos);
        if (pos == std::string::npos) {
            return "";
        }
    }
    pos = line.find_first_not_of(" \t", pos);
    return pos == std::string::npos ? "" : line.substr(pos);
}

// Reads the words from index `from` on as settings. `from` must be at least 1, since the word
// before it is named in the error. Settings read before a bad one stay in `a`, which the caller
// then discards.
std::string parse_settings(const std::vector<std::string>& words, size_t from, SIM_ACTION& a) {
    if (from >= words.size()) {
        return "'" + words[from - 1] + "' needs NAME=VALUE";
    }
    for (size_t i = from; i < words.size(); i++) {
        // The split is at the first '=', so a value may hold more of them or be empty: "A=b=c"
        // gives A and "b=c".
        size_t eq = words[i].find('=');
        std::string name = words[i].substr(0, eq);
        if (eq == std::string::npos || !valid_name(name)) {
            return "bad setting '" + words[i] + "' (NAME=VALUE)";
        }
        a.settings.emplace_back(name, words[i].substr(eq + 1));
    }
    return "";
}

}  // namespace

// Takes plain seconds or a number with the suffix s or ms: "250ms" gives 0.25, "1.5s" gives 1.5.
// `seconds` is written on success alone.
bool parse_sim_time(const std::string& s, double& seconds) {
    std::string num = s;
    double scale = 1;
    // ms is tested before s, because it ends in s as well and would otherwise leave "250m".
    if (num.size() > 2 && num.compare(num.size() - 2, 2, "ms") == 0) {
        num.resize(num.size() - 2);
        scale = 0.001;
    } else if (num.size() > 1 && num.back() == 's') {
        num.pop_back();
    }
    // strtod would accept a sign or leading blanks, so they are refused beforehand.
    if (num.empty() || num[0] == '-' || num[0] == '+' ||
        isspace(static_cast<unsigned char>(num[0]))) {
        return false;
    }
    char* end = nullptr;
    double v = strtod(num.c_str(), &end);
    // Unread characters make the number invalid. Writing the test as !(v >= 0) also refuses NaN,
    // and the upper bound refuses infinity; the bound applies before the scale.
    if (*end != 0 || !(v >= 0) || v > 1e9) {
        return false;
    }
    seconds = v * scale;
    return true;
}

// Takes a number from 1 to 64 or a name with or without SIG, so "15", "TERM" and "SIGTERM" all
// work. Names are case-sensitive, and 0 means unknown.
int parse_sim_signal(const std::string& s) {
    if (!s.empty() && isdigit(static_cast<unsigned char>(s[0]))) {
        char* end = nullptr;
        long v = strtol(s.c_str(), &end, 10);
        return *end == 0 && v > 0 && v < 65 ? static_cast<int>(v) : 0;
    }
    std::string name = s.compare(0, 3, "SIG") == 0 ? s.substr(3) : s;
    for (const SIGNAL_NAME& n : signal_names) {
        if (name == n.name) {
            return n.signo;
        }
    }
    return 0;
}

// Blank and comment lines give "" and add nothing, so success does not mean that `out` has grown.
std::string parse_script_line(const std::string& raw, std::vector<SIM_ACTION>& out) {
    std::string line = raw;
    // A line from a file with CRLF ends still has its '\r' after getline.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    std::vector<std::string> words = split_words(line);
    if (words.empty() || words[0][0] == '#') {
        return "";
    }
    if ((words[0] != "at" && words[0] != "when") || words.size() < 3) {
        return "expected 'at TIME [run N] ACTION' or 'when FILE [run N] ACTION': " + line;
    }
    SIM_ACTION a;
    if (words[0] == "when") {
        const std::string& file = words[1];
        // Refuses absolute paths and ".." as a whole path component at the start, middle or end.
        // Dots within a name, as in "a..b", pass.
        if (file[0] == '/' || file == ".." || file.compare(0, 3, "../") == 0 ||
            file.find("/../") != std::string::npos ||
            (file.size() >= 3 && file.compare(file.size() - 3, 3, "/..") == 0)) {
            return "'when' takes a file in the slot (a relative path without ..), not '" + file +
                   "'";
        }
        a.when_file = file;
        // An optional "TEXT" after the file: the line waits for that text to be added to it.
        std::string rest = rest_after_words(line, 2);
        if (!rest.empty() && rest[0] == '"') {
            size_t close = rest.find('"', 1);
            // A close at index 1 means "" with nothing between the quotes.
            if (close == std::string::npos || close == 1) {
                return "'when' takes a \"TEXT\" that is closed and not empty: " + line;
            }
            a.when_text = rest.substr(1, close - 1);
            // The text is cut out and the line rebuilt, so that the action is again word 2. For
            // 'when out.txt "all done" quit' the words become when, out.txt, quit, and when_text
            // keeps its blank.
            line = "when " + file + " " + rest.substr(close + 1);
            words = split_words(line);
            // The earlier count of three included the quoted text, so it has to be checked again.
            if (words.size() < 3) {
                return "no action in: " + raw;
            }
        }
    } else if (!parse_sim_time(words[1], a.at)) {
        return "bad time '" + words[1] + "'";
    }
    size_t w = 2;
    if (words[w] == "run") {
        char* end = nullptr;
        long n = w + 1 < words.size() ? strtol(words[w + 1].c_str(), &end, 10) : 0;
        // The size test comes first because `end` stays null when no word follows "run".
        if (w + 1 >= words.size() || *end != 0 || n < 1) {
            return "bad run number in: " + line;
        }
        a.run = static_cast<int>(n);
        w += 2;
    }
    // Catches "at 5 run 2", where skipping the run number uses up the words.
    if (w >= words.size()) {
        return "no action in: " + line;
    }
    const std::string& verb = words[w];
    std::string source = rest_after_words(line, w);
    a.source = source;
    size_t nargs = words.size() - w - 1;
    if (control_item(verb)) {
        // The verb is itself the first item, and more may follow: "suspend quit" gives two items
        // in that order within one action.
        for (size_t i = w; i < words.size(); i++) {
            const char* item = control_item(words[i]);
            if (!item) {
                return "'" + words[i] +
                       "' is not a control item (suspend, resume, quit, abort, "
                       "reread_app_info)";
            }
            a.items.push_back(item);
        }
        a.kind = SIM_ACTION_KIND::control;
    } else if (verb == "prefs" || verb == "initdata") {
        a.kind = verb == "prefs" ? SIM_ACTION_KIND::prefs : SIM_ACTION_KIND::initdata;
        std::string e = parse_settings(words, w + 1, a);
        if (!e.empty()) {
            return e;
        }
    } else if ((verb == "stop-heartbeat" || verb == "start-heartbeat" || verb == "kill-client") &&
               nargs == 0) {
        a.kind = verb == "stop-heartbeat"    ? SIM_ACTION_KIND::stop_heartbeat
                 : verb == "start-heartbeat" ? SIM_ACTION_KIND::start_heartbeat
                                             : SIM_ACTION_KIND::kill_client;
    } else if (verb == "network-suspend" && nargs == 1 &&
               (words[w + 1] == "on" || words[w + 1] == "off")) {
        a.kind = SIM_ACTION_KIND::network;
        a.on = words[w + 1] == "on";
    } else if ((verb == "hold" || verb == "release") && nargs == 1) {
        const std::string& ch = words[w + 1];
        if (ch != "status" && ch != "trickle_up" && ch != "announce") {
            return "can only " + verb + " status, trickle_up or announce, not '" + ch + "'";
        }
        a.kind = verb == "hold" ? SIM_ACTION_KIND::hold : SIM_ACTION_KIND::release;
        a.channel = sim_channel_index(ch);
    } else if (verb == "post" && nargs >= 2) {
        a.kind = SIM_ACTION_KIND::post;
        a.channel = sim_channel_index(words[w + 1]);
        if (a.channel < 0) {
            return "no channel '" + words[w + 1] + "'";
        }
        // The text is taken from the line and not from the words, so its inner spacing survives; w
        // + 2 skips everything through the channel name.
        a.text = decode_text(rest_after_words(line, w + 2));
    } else if (verb == "signal" && nargs == 1) {
        a.kind = SIM_ACTION_KIND::signal;
        a.signo = parse_sim_signal(words[w + 1]);
        if (!a.signo) {
            return "unknown signal '" + words[w + 1] + "'";
        }
    } else {
        return "unknown action or wrong arguments: " + source;
    }
    out.push_back(a);
    return "";
}

// Stops at the first bad line and puts the path and line number before its error. Actions from the
// lines before it remain in `out`.
std::string parse_script_file(const std::string& path, std::vector<SIM_ACTION>& out) {
    std::ifstream in(path);
    if (!in) {
        return "can't read script " + path;
    }
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines are counted too, so the number matches the file.
        n++;
        std::string e = parse_script_line(line, out);
        if (!e.empty()) {
            std::string where = path;
            where += " line " + std::to_string(n) + ": ";
            return where + e;
        }
    }
    return "";
}

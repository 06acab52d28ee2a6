// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "tools/triage.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "runtime/diagnostics.h"
#include "tools/job_check.h"
#include "wrapper/ways_out.h"

namespace {

// "2026-12-22 01:40:07 (4242): text" or "01:40:07 (4242): text" -> "text"; a line of the prefix
// alone -> "". Other lines stay as they are.
std::string strip_prefix(const std::string& line) {
    size_t open = line.find(" (");
    if (open == std::string::npos || (open != 8 && open != 19))
        return line;
    size_t close = line.find("):", open);
    if (close == std::string::npos)
        return line;
    for (size_t i = open + 2; i < close; i++) {
        if (line[i] < '0' || line[i] > '9')
            return line;
    }
    if (close + 2 == line.size())
        return "";
    return line[close + 2] == ' ' ? line.substr(close + 3) : line;
}

// One line of a way's text: literal pieces with a wildcard between each two ("%d" a number,
// "%s" any text).
struct LINE_PATTERN {
    std::vector<std::string> pieces;
    std::vector<char> holes;  // 'd' or 's', one fewer than pieces
};

LINE_PATTERN make_pattern(const std::string& text) {
    LINE_PATTERN p;
    std::string piece;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == 'd' || text[i + 1] == 's')) {
            p.pieces.push_back(piece);
            p.holes.push_back(text[i + 1]);
            piece.clear();
            i++;
        } else {
            piece += text[i];
        }
    }
    p.pieces.push_back(piece);
    return p;
}

bool matches_from(const LINE_PATTERN& p, size_t k, const std::string& line, size_t at,
                  long long* number) {
    if (line.compare(at, p.pieces[k].size(), p.pieces[k]) != 0)
        return false;
    at += p.pieces[k].size();
    if (k == p.holes.size())
        return at == line.size();
    for (size_t end = at; end <= line.size(); end++) {
        if (p.holes[k] == 'd') {
            std::string digits = line.substr(at, end - at);
            if (digits.empty() || digits.find_first_not_of("-0123456789") != std::string::npos)
                continue;
            if (matches_from(p, k + 1, line, end, number)) {
                if (number)
                    *number = atoll(digits.c_str());
                return true;
            }
        } else if (matches_from(p, k + 1, line, end, number)) {
            return true;
        }
    }
    return false;
}

bool line_matches(const LINE_PATTERN& p, const std::string& line, long long* number) {
    return matches_from(p, 0, line, 0, number);
}

// The lines of a way's text as they look once the prefixes are stripped.
std::vector<LINE_PATTERN> way_patterns(const WAY_OUT& row) {
    std::vector<LINE_PATTERN> out;
    std::string text = row.text;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line == "%s")
            line = "";
        else if (line.compare(0, 3, "%s ") == 0)
            line = line.substr(3);
        out.push_back(make_pattern(line));
    }
    return out;
}

// A VirtualBox result code in hexadecimal; one of corvane's own error codes (-100 to -999) as
// it is.
std::string hex_code(long long code) {
    if (code < 0 && code > -1000)
        return std::to_string(code);
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(code));
    return text;
}

// The last VirtualBox or IPRT error name in the lines (VERR_..., VBOX_E_..., NS_ERROR_...).
std::string last_signature(const std::vector<std::string>& lines) {
    std::string found;
    for (const std::string& line : lines) {
        for (const char* head : {"VERR_", "VBOX_E_", "NS_ERROR_", "E_ACCESSDENIED"}) {
            size_t at = 0;
            while ((at = line.find(head, at)) != std::string::npos) {
                size_t end = at;
                while (end < line.size() &&
                       (isupper(static_cast<unsigned char>(line[end])) ||
                        isdigit(static_cast<unsigned char>(line[end])) || line[end] == '_'))
                    end++;
                found = line.substr(at, end - at);
                at = end;
            }
        }
    }
    return found;
}

}  // namespace

TRIAGE_RESULT triage_log(const std::string& log) {
    TRIAGE_RESULT result;
    std::vector<std::string> all;
    std::istringstream in(log);
    std::string raw;
    size_t run_start = 0;
    while (std::getline(in, raw)) {
        std::string line = strip_prefix(raw);
        if (line.compare(0, 9, "corvane (") == 0 && line.size() >= 12 &&
            line.compare(line.size() - 11, 11, "): starting") == 0) {
            result.runs++;
            run_start = all.size();
        }
        all.push_back(line);
    }
    std::vector<std::string> lines(all.begin() + static_cast<long>(run_start), all.end());

    // The way out whose text ends latest in the run (the longer text on a tie).
    const WAY_OUT* best = nullptr;
    long best_end = -1;
    size_t best_len = 0;
    long long best_number = 0;
    for (size_t r = 0; r < way_out_count; r++) {
        const WAY_OUT& row = way_out_table[r];
        if (row.text == nullptr)
            continue;
        std::vector<LINE_PATTERN> patterns = way_patterns(row);
        for (size_t i = 0; i + patterns.size() <= lines.size(); i++) {
            long long number = 0;
            bool all_match = true;
            for (size_t k = 0; k < patterns.size() && all_match; k++)
                all_match = line_matches(patterns[k], lines[i + k], &number);
            if (!all_match)
                continue;
            long end = static_cast<long>(i + patterns.size());
            if (end > best_end || (end == best_end && patterns.size() > best_len)) {
                best = &row;
                best_end = end;
                best_len = patterns.size();
                best_number = number;
            }
        }
    }
    // A fatal signal, the finish call and the last error report.
    long signal_at = -1;
    std::string signal_name;
    long long finish_status = 0;
    long finish_at = -1;
    std::string error_item;
    std::string second_stop_text = kesta_second_stop_format;
    second_stop_text.pop_back();  // its line feed
    const LINE_PATTERN second_stop = make_pattern(second_stop_text);
    int second_stop_status = -1;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string& line = lines[i];
        for (size_t s = 0; s < kesta_signal_text_count; s++) {
            std::string text = kesta_signal_texts[s].text;
            text.pop_back();  // its line feed
            if (line == text && i + 1 < lines.size() &&
                lines[i + 1].compare(0, 13, "Stack trace (") == 0) {
                signal_at = static_cast<long>(i);
                signal_name = text.substr(0, text.find(':'));
            }
        }
        if (line.compare(0, 15, "unknown signal ") == 0) {
            signal_at = static_cast<long>(i);
            signal_name = line.substr(15);
        }
        // A second stop signal ends the process as a fatal one does, with 128 + its number.
        long long exit_status = 0;
        if (line_matches(second_stop, line, &exit_status)) {
            signal_at = static_cast<long>(i);
            signal_name = line.substr(0, line.find(' ')) + " (received again)";
            second_stop_status = static_cast<int>(exit_status);
        }
        long long n = 0;
        if (line_matches(make_pattern("called kesta_finish(%d)"), line, &n)) {
            finish_status = n;
            finish_at = static_cast<long>(i);
        }
        LINE_PATTERN report = make_pattern("Error in %s for VM: %d");
        if (line_matches(report, line, &n) && n != 0) {
            result.code = hex_code(n);
            error_item = line.substr(9, line.find(" for VM:") - 9);
        }
    }
    result.signature = last_signature(lines);
    if (finish_at >= 0) {
        result.status = static_cast<int>(finish_status);
        result.has_status = true;
    }
    if (signal_at >= 0 && signal_at >= best_end) {
        result.cls = "killed-by-signal";
        result.detail = signal_name;
        if (second_stop_status >= 0 && signal_at > finish_at) {
            result.status = second_stop_status;
            result.has_status = true;
        }
        return result;
    }
    if (best != nullptr) {
        result.cls = best->name;
        if (best->end == WAY_END::TEMPORARY_EXIT) {
            result.detail = best->temporary_reason ? best->temporary_reason : "";
        } else if (best->status != WAY_STATUS_VARIES && !result.has_status) {
            result.status = best->status;
            result.has_status = best->end == WAY_END::PLAIN_EXIT;
        }
        if (std::string(best->text).find("%d") != std::string::npos && !result.has_status &&
            best->end != WAY_END::TEMPORARY_EXIT) {
            result.status = static_cast<int>(best_number);
            result.has_status = true;
        }
        if (best->way == WAY::HOST_NOT_READY) {
            for (const std::string& line : lines) {
                if (line.compare(0, 9, "WARNING: ") == 0)
                    result.detail = line.substr(9);
            }
        }
        return result;
    }
    if (finish_at >= 0) {
        if (finish_status == 0) {
            result.cls = way_out(WAY::DURATION_PASSED).name;
        } else {
            result.cls = way_out(WAY::START_FAILED).name;
            result.detail = error_item;
        }
        return result;
    }
    result.cls = "unknown";
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (!it->empty()) {
            result.detail = "last line: " + it->substr(0, 120);
            break;
        }
    }
    return result;
}

namespace {

bool read_whole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void walk(const std::string& dir, std::vector<TRIAGE_ENTRY>& out) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string path = dir;
        path += '/';
        path += name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            walk(path, out);
        } else if (S_ISREG(st.st_mode) && name == "stderr.txt") {
            std::string text;
            if (read_whole(path, text))
                out.push_back({path, triage_log(text)});
        }
    }
}

// The stderr.txt members of an uncompressed tar archive.
bool read_tar(const std::string& path, const std::string& data, std::vector<TRIAGE_ENTRY>& out) {
    size_t at = 0;
    while (at + 512 <= data.size()) {
        const char* h = data.data() + at;
        if (h[0] == 0)
            break;
        std::string name(h, strnlen(h, 100));
        std::string prefix(h + 345, strnlen(h + 345, 155));
        if (!prefix.empty())
            name.insert(0, 1, '/').insert(0, prefix);
        size_t size = strtoull(std::string(h + 124, strnlen(h + 124, 12)).c_str(), nullptr, 8);
        char type = h[156];
        at += 512;
        if (at + size > data.size())
            return false;
        if ((type == '0' || type == 0) &&
            (name == "stderr.txt" || ends_with(name, "/stderr.txt"))) {
            std::string where = path;
            where += ':';
            where += name;
            out.push_back({where, triage_log(data.substr(at, size))});
        }
        at += (size + 511) / 512 * 512;
    }
    return true;
}

}  // namespace

bool triage_path(const std::string& path, std::vector<TRIAGE_ENTRY>& out, std::string& error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        walk(path, out);
        return true;
    }
    std::string data;
    if (!S_ISREG(st.st_mode) || !read_whole(path, data)) {
        error = path + ": not a readable file";
        return false;
    }
    bool tar = data.size() >= 512 && data.compare(257, 5, "ustar") == 0;
    if (tar) {
        if (!read_tar(path, data, out)) {
            error = path + ": a tar archive cut short";
            return false;
        }
        return true;
    }
    out.push_back({path, triage_log(data)});
    return true;
}

std::string triage_table(const std::vector<TRIAGE_ENTRY>& entries, const std::string& format) {
    struct GROUP {
        std::string cls, detail, code;
        int count = 0;
        std::string example, signature;
    };
    std::map<std::string, GROUP> groups;
    for (const TRIAGE_ENTRY& e : entries) {
        std::string key = e.result.cls + "\t" + e.result.detail + "\t" + e.result.code;
        GROUP& g = groups[key];
        if (g.count++ == 0) {
            g.cls = e.result.cls;
            g.detail = e.result.detail;
            g.code = e.result.code;
            g.example = e.file;
            g.signature = e.result.signature;
        }
    }
    std::vector<GROUP> sorted;
    sorted.reserve(groups.size());
    for (auto& kv : groups)
        sorted.push_back(kv.second);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const GROUP& a, const GROUP& b) { return a.count > b.count; });
    std::string out;
    if (format == "json") {
        out = "{\"total\":" + std::to_string(entries.size()) + ",\"classes\":[";
        for (size_t i = 0; i < sorted.size(); i++) {
            const GROUP& g = sorted[i];
            out += std::string(i ? "," : "") + "{\"class\":" + json_string(g.cls) +
                   ",\"detail\":" + json_string(g.detail) + ",\"code\":" + json_string(g.code) +
                   ",\"signature\":" + json_string(g.signature) +
                   ",\"count\":" + std::to_string(g.count) +
                   ",\"example\":" + json_string(g.example) + "}";
        }
        out += "],\"files\":[";
        for (size_t i = 0; i < entries.size(); i++) {
            const TRIAGE_RESULT& r = entries[i].result;
            out += std::string(i ? "," : "") + "{\"file\":" + json_string(entries[i].file) +
                   ",\"class\":" + json_string(r.cls) + ",\"detail\":" + json_string(r.detail) +
                   ",\"status\":" + (r.has_status ? std::to_string(r.status) : "null") +
                   ",\"code\":" + json_string(r.code) +
                   ",\"signature\":" + json_string(r.signature) +
                   ",\"runs\":" + std::to_string(r.runs) + "}";
        }
        return out + "]}\n";
    }
    auto csv = [](const std::string& s) {
        std::string q = "\"";
        for (char c : s)
            q += c == '"' ? std::string("\"\"") : std::string(1, c);
        return q + "\"";
    };
    if (format == "csv") {
        out = "count,class,detail,code,signature,example\n";
        for (const GROUP& g : sorted) {
            out += std::to_string(g.count) + "," + csv(g.cls) + "," + csv(g.detail) + "," +
                   csv(g.code) + "," + csv(g.signature) + "," + csv(g.example) + "\n";
        }
        return out;
    }
    char line[64];
    for (const GROUP& g : sorted) {
        snprintf(line, sizeof(line), "%7d  ", g.count);
        out += line + g.cls;
        if (!g.detail.empty())
            out += ": " + g.detail;
        if (!g.code.empty())
            out += "  [" + g.code + (g.signature.empty() ? "" : " " + g.signature) + "]";
        out += "\n         e.g. " + g.example + "\n";
    }
    snprintf(line, sizeof(line), "%7zu  in all\n", entries.size());
    return out + line;
}

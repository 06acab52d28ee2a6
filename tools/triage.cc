// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "tools/triage.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>

#include "runtime/diagnostics.h"
#include "tools/job_check.h"
#include "tools/result_codes.h"
#include "tools/utf8.h"
#include "vbox/vbox_machine.h"
#include "wrapper/ways_out.h"

namespace {

// "2026-12-22 01:40:07 (4242): text" or "01:40:07 (4242): text" -> "text"; a line of the prefix
// alone -> "". Other lines stay as they are; `prefixed` tells which it was.
std::string strip_prefix(const std::string& line, bool& prefixed) {
    prefixed = false;
    size_t open = line.find(" (");
    if (open == std::string::npos || (open != 8 && open != 19))
        return line;
    size_t close = line.find("):", open);
    if (close == std::string::npos || close == open + 2)
        return line;
    for (size_t i = open + 2; i < close; i++) {
        if (line[i] < '0' || line[i] > '9')
            return line;
    }
    prefixed = true;
    if (close + 2 == line.size())
        return "";
    if (line[close + 2] != ' ') {
        prefixed = false;
        return line;
    }
    return line.substr(close + 3);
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

// Where the result code of a way out comes from: the error report of the action that decided it
// (the last one before its text, the clean-up's power-off left out, or that power-off itself),
// or none.
enum class DECIDED_BY { NOTHING, REPORT, POWER_OFF_REPORT };
// What the way's own number (or the finish status) says: the result of the deciding action, or
// something else (a signal, an exit status) or nothing.
enum class RESULT_IN { NOWHERE, TEXT, FINISH_STATUS };

struct DECIDER {
    DECIDED_BY by;
    RESULT_IN result;
};

// Every way has its case (the compiler warns of one left out).
DECIDER decider(WAY way) {
    switch (way) {
        case WAY::RUNTIME_NOT_SET_UP:
        case WAY::JOB_FILE_UNREADABLE:
        case WAY::TEMPORARY_EXIT_UNWRITABLE:
            return {DECIDED_BY::NOTHING, RESULT_IN::TEXT};
        case WAY::SANDBOX_WITH_WINDOW:
        case WAY::REFUSED_VERSION:
        case WAY::DURATION_ALREADY_PASSED:
        case WAY::ALREADY_ENDED:
        case WAY::CLIENT_TOO_OLD:
        case WAY::REGISTERED_ONLY:
        case WAY::ONLINE_TIMEOUT:
        case WAY::QUIT:
        case WAY::CLIENT_GONE:
        case WAY::STOP_SIGNAL:
        case WAY::ABORTED:
        case WAY::ABORTED_AT_START:
        case WAY::HOST_OUT_OF_MEMORY:
        case WAY::PREMATURE_SHUTDOWN:
        case WAY::MACHINE_EXITED:
        case WAY::GUEST_OUT_OF_MEMORY:
        case WAY::DURATION_PASSED:
            return {DECIDED_BY::NOTHING, RESULT_IN::NOWHERE};
        case WAY::NO_HYPERVISOR:
        case WAY::HOST_NOT_READY:
        case WAY::QUERY_TIMED_OUT:
        case WAY::SERVICE_CRASHED:
        case WAY::TOOL_DID_NOT_FINISH:
        case WAY::HWVIRT_DISABLED:
        case WAY::HWVIRT_IN_USE:
        case WAY::HOST_OUT_OF_MEMORY_AT_START:
        case WAY::SESSION_LOCKED_AT_START:
        case WAY::SAVED_FROM_OUTSIDE:
        case WAY::RECOVERY_FAILED:
        case WAY::PAUSE_FAILED:
        case WAY::RESUME_FAILED:
            return {DECIDED_BY::REPORT, RESULT_IN::NOWHERE};
        case WAY::HWVIRT_UNSUPPORTED:
        case WAY::START_FAILED:
            return {DECIDED_BY::REPORT, RESULT_IN::FINISH_STATUS};
        case WAY::RESTART_FAILED:
        case WAY::CHECKPOINT_FAILED:
            return {DECIDED_BY::REPORT, RESULT_IN::TEXT};
        // The machine could not be powered off: that failure is the way out.
        case WAY::ALREADY_RUNNING:
        case WAY::CLEAN_UP_PENDING:
            return {DECIDED_BY::POWER_OFF_REPORT, RESULT_IN::NOWHERE};
    }
    return {DECIDED_BY::NOTHING, RESULT_IN::NOWHERE};
}

// The item of the power-off's error report: the one report a clean-up (stopping the machine,
// then removing it, whose steps report nothing) can log.
const char* const POWER_OFF_ITEM = "poweroff VM";

// One "Error in ITEM for VM: N" report: its item, its code and the error name in its output.
struct REPORT {
    bool present = false;
    std::string item;
    long long code = 0;
    std::string verr, other;  // the first VERR_ name, the first other one
    std::string signature() const { return verr.empty() ? other : verr; }
    size_t bytes() const { return item.capacity() + verr.capacity() + other.capacity(); }
};

// The last reports so far: of the power-off, and of anything else.
struct REPORTS {
    REPORT other, power_off;
    size_t bytes() const { return other.bytes() + power_off.bytes(); }
};

// The first error name in `line` with one of the heads, or "".
std::string error_name(const std::string& line, bool iprt) {
    static const char* const IPRT[] = {"VERR_"};
    static const char* const COM[] = {"VBOX_E_", "NS_ERROR_", "RPC_S_", "E_"};
    size_t best = std::string::npos;
    std::string found;
    auto word = [&](unsigned char c) { return isupper(c) || isdigit(c) || c == '_'; };
    const char* const* heads = iprt ? IPRT : COM;
    size_t count = iprt ? 1 : 4;
    for (size_t h = 0; h < count; h++) {
        size_t at = 0;
        while ((at = line.find(heads[h], at)) != std::string::npos) {
            if (at > 0 && word(static_cast<unsigned char>(line[at - 1]))) {
                at++;
                continue;  // inside a longer name
            }
            size_t end = at;
            while (end < line.size() && word(static_cast<unsigned char>(line[end])))
                end++;
            if (at < best) {
                best = at;
                found = line.substr(at, end - at);
            }
            break;
        }
    }
    return found;
}

struct WAY_PATTERN {
    const WAY_OUT* row;
    std::vector<LINE_PATTERN> lines;
};

const std::vector<WAY_PATTERN>& all_way_patterns() {
    static const std::vector<WAY_PATTERN> patterns = [] {
        std::vector<WAY_PATTERN> out;
        for (size_t r = 0; r < way_out_count; r++) {
            if (way_out_table[r].text != nullptr)
                out.push_back({&way_out_table[r], way_patterns(way_out_table[r])});
        }
        return out;
    }();
    return patterns;
}

size_t longest_way_text() {
    size_t n = 1;
    for (const WAY_PATTERN& p : all_way_patterns())
        n = std::max(n, p.lines.size());
    return n + 1;  // and the line before a signal's stack trace
}

struct LINE {
    std::string text;  // without its prefix
    bool prefixed;
};

// What one run of corvane (from its "starting" line on) has shown so far.
struct RUN {
    long long lines = 0;
    std::deque<LINE> recent;  // the last lines, as many as the longest way text has
    // The way out whose text ends latest (the longer text on a tie), and the reports before it.
    const WAY_OUT* best = nullptr;
    long long best_end = -1;
    size_t best_len = 0;
    long long best_number = 0;
    REPORTS best_reports;
    // The reports so far, and the one being read.
    REPORTS reports;
    REPORT open;
    bool in_block = false, in_output = false;
    // A fatal signal, the finish call and the reports before it.
    long long signal_at = -1;
    std::string signal_name;
    int second_stop_status = -1;
    long long finish_at = -1;
    long long finish_status = 0;
    REPORTS finish_reports;
    std::string last_warning;   // of host-not-ready's detail
    std::string last_nonempty;  // of unknown's detail
};

const LINE_PATTERN& report_pattern() {
    static const LINE_PATTERN p = make_pattern("Error in %s for VM: %d");
    return p;
}
const LINE_PATTERN& stall_pattern() {
    static const LINE_PATTERN p =
        make_pattern("Error in %s for VM: VBoxManage did not finish within %s");
    return p;
}
const LINE_PATTERN& finish_pattern() {
    static const LINE_PATTERN p = make_pattern("called kesta_finish(%d)");
    return p;
}
const LINE_PATTERN& second_stop_pattern() {
    static const LINE_PATTERN p = [] {
        std::string text = kesta_second_stop_format;
        text.pop_back();  // its line feed
        return make_pattern(text);
    }();
    return p;
}

}  // namespace

struct TRIAGE_READER::STATE {
    std::string partial;  // the line being read, at most LINE_LIMIT bytes of it
    bool finished = false;
    int runs = 0;
    size_t window = longest_way_text();
    RUN run;

    void close_report() {
        if (run.in_block) {
            (run.open.item == POWER_OFF_ITEM ? run.reports.power_off : run.reports.other) =
                std::move(run.open);
        }
        run.open = REPORT();
        run.in_block = run.in_output = false;
    }

    void line(std::string raw) {
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        bool prefixed = false;
        std::string text = strip_prefix(raw, prefixed);
        if (text.compare(0, 9, "corvane (") == 0 && text.size() >= 12 &&
            text.compare(text.size() - 11, 11, "): starting") == 0) {
            runs++;
            run = RUN();
        }
        long long at = run.lines++;
        // An error report runs from its "Error in" line to the next line with a prefix.
        if (prefixed)
            close_report();
        long long number = 0;
        if (prefixed && text.compare(0, 9, "Error in ") == 0) {
            if (line_matches(stall_pattern(), text, nullptr)) {
                run.in_block = true;
                run.open.present = true;
                run.open.code = VBM_E_TOOL_TIMED_OUT;
            } else if (line_matches(report_pattern(), text, &number)) {
                run.in_block = true;
                run.open.present = true;
                run.open.code = number;
            }
            if (run.in_block)
                run.open.item = text.substr(9, text.rfind(" for VM: ") - 9);
        } else if (run.in_block && !prefixed) {
            if (text == "Output:") {
                run.in_output = true;
            } else if (run.in_output) {
                if (run.open.verr.empty())
                    run.open.verr = error_name(text, true);
                if (run.open.other.empty())
                    run.open.other = error_name(text, false);
            }
        }
        run.recent.push_back({text, prefixed});
        if (run.recent.size() > window)
            run.recent.pop_front();
        match_ways(at);
        const LINE* before = run.recent.size() >= 2 ? &run.recent[run.recent.size() - 2] : nullptr;
        if (before != nullptr && text.compare(0, 13, "Stack trace (") == 0) {
            for (size_t s = 0; s < kesta_signal_text_count; s++) {
                std::string signal_text = kesta_signal_texts[s].text;
                signal_text.pop_back();  // its line feed
                if (before->text == signal_text) {
                    run.signal_at = at - 1;
                    run.signal_name = signal_text.substr(0, signal_text.find(':'));
                }
            }
        }
        if (text.compare(0, 15, "unknown signal ") == 0) {
            run.signal_at = at;
            run.signal_name = utf8_prefix(text.substr(15), 64);
        }
        // A second stop signal ends the process as a fatal one does, with 128 + its number.
        long long exit_status = 0;
        if (line_matches(second_stop_pattern(), text, &exit_status)) {
            run.signal_at = at;
            run.signal_name = text.substr(0, text.find(' ')) + " (received again)";
            run.second_stop_status = static_cast<int>(exit_status);
        }
        if (line_matches(finish_pattern(), text, &number)) {
            run.finish_status = number;
            run.finish_at = at;
            run.finish_reports = run.reports;
        }
        if (text.compare(0, 9, "WARNING: ") == 0)
            run.last_warning = utf8_prefix(text.substr(9), 512);
        if (!text.empty())
            run.last_nonempty = utf8_prefix(text, 120);
    }

    // A way's text ends at line `at`: its first line has the log prefix, so that a report's
    // output (which has none) cannot pass for it.
    void match_ways(long long at) {
        for (const WAY_PATTERN& way : all_way_patterns()) {
            size_t n = way.lines.size();
            if (n > run.recent.size())
                continue;
            size_t first = run.recent.size() - n;
            if (!run.recent[first].prefixed)
                continue;
            long long number = 0;
            bool all_match = true;
            for (size_t k = 0; k < n && all_match; k++)
                all_match = line_matches(way.lines[k], run.recent[first + k].text, &number);
            if (!all_match)
                continue;
            long long end = at + 1;
            if (end > run.best_end || (end == run.best_end && n > run.best_len)) {
                run.best = way.row;
                run.best_end = end;
                run.best_len = n;
                run.best_number = number;
                // Every report before the text is closed: its first line has a prefix.
                run.best_reports = run.reports;
            }
        }
    }

    TRIAGE_RESULT result();
};

namespace {

// The code and signature of the action that decided `way`.
void decided_by(WAY way, const REPORTS& reports, bool has_result, long long result,
                TRIAGE_RESULT& out, std::string* item) {
    DECIDER d = decider(way);
    const REPORT* report = nullptr;
    if (d.by == DECIDED_BY::REPORT && reports.other.present &&
        (!has_result || reports.other.code == result)) {
        report = &reports.other;
    } else if (d.by == DECIDED_BY::POWER_OFF_REPORT && reports.power_off.present) {
        report = &reports.power_off;
    }
    if (report != nullptr) {
        out.code = result_code_text(report->code);
        out.signature = report->signature();
        if (item != nullptr)
            *item = report->item;
    } else if (has_result) {
        out.code = result_code_text(result);
    }
}

}  // namespace

TRIAGE_RESULT TRIAGE_READER::STATE::result() {
    if (!partial.empty()) {
        line(std::move(partial));
        partial.clear();
    }
    close_report();
    TRIAGE_RESULT result;
    result.runs = runs;
    if (run.finish_at >= 0) {
        result.status = static_cast<int>(run.finish_status);
        result.has_status = true;
    }
    if (run.signal_at >= 0 && run.signal_at >= run.best_end) {
        result.cls = "killed-by-signal";
        result.detail = run.signal_name;
        if (run.second_stop_status >= 0 && run.signal_at > run.finish_at) {
            result.status = run.second_stop_status;
            result.has_status = true;
        }
        return result;
    }
    const WAY_OUT* best = run.best;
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
            result.status = static_cast<int>(run.best_number);
            result.has_status = true;
        }
        if (best->way == WAY::HOST_NOT_READY)
            result.detail = run.last_warning;
        DECIDER d = decider(best->way);
        bool has_result = d.result == RESULT_IN::TEXT ||
                          (d.result == RESULT_IN::FINISH_STATUS && run.finish_at >= 0);
        long long number = d.result == RESULT_IN::TEXT ? run.best_number : run.finish_status;
        decided_by(best->way, run.best_reports, has_result, number, result, nullptr);
        return result;
    }
    if (run.finish_at >= 0) {
        if (run.finish_status == 0) {
            result.cls = way_out(WAY::DURATION_PASSED).name;
        } else {
            // A failed start logs no text of its own: its status is the deciding result.
            result.cls = way_out(WAY::START_FAILED).name;
            decided_by(WAY::START_FAILED, run.finish_reports, true, run.finish_status, result,
                       &result.detail);
        }
        return result;
    }
    result.cls = "unknown";
    if (!run.last_nonempty.empty())
        result.detail = "last line: " + run.last_nonempty;
    return result;
}

TRIAGE_READER::TRIAGE_READER() : s_(new STATE) {}
TRIAGE_READER::~TRIAGE_READER() = default;

void TRIAGE_READER::feed(const char* data, size_t size) {
    size_t at = 0;
    while (at < size) {
        const void* nl = memchr(data + at, '\n', size - at);
        size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data) : size;
        size_t room = LINE_LIMIT - std::min(LINE_LIMIT, s_->partial.size());
        s_->partial.append(data + at, std::min(room, end - at));
        if (nl == nullptr)
            break;
        std::string line;
        line.swap(s_->partial);
        s_->line(std::move(line));
        at = end + 1;
    }
}

TRIAGE_RESULT TRIAGE_READER::finish() {
    return s_->result();
}

size_t TRIAGE_READER::retained_bytes() const {
    const RUN& run = s_->run;
    size_t n = s_->partial.capacity() + run.best_reports.bytes() + run.reports.bytes() +
               run.open.bytes() + run.finish_reports.bytes() + run.signal_name.capacity() +
               run.last_warning.capacity() + run.last_nonempty.capacity();
    for (const LINE& line : run.recent)
        n += line.text.capacity();
    return n;
}

TRIAGE_RESULT triage_log(const std::string& log) {
    TRIAGE_READER reader;
    reader.feed(log.data(), log.size());
    return reader.finish();
}

namespace {

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// "ARCHIVE:MEMBER", as an archive's entries are named.
std::string member_name(const std::string& path, const std::string& name) {
    std::string where = path;
    where += ':';
    where += name;
    return where;
}

bool is_log_name(const std::string& name) {
    return name == "stderr.txt" || ends_with(name, "/stderr.txt");
}

// A log file read piece by piece.
bool triage_file(const std::string& path, TRIAGE_RESULT& result, std::string& error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    TRIAGE_READER reader;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = path + ": " + strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        reader.feed(buffer, static_cast<size_t>(n));
    }
    close(fd);
    result = reader.finish();
    return true;
}

void walk(const std::string& dir, std::vector<TRIAGE_ENTRY>& out,
          std::vector<std::string>& errors) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        errors.push_back(dir + ": " + strerror(errno));
        return;
    }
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
            walk(path, out, errors);
        } else if (S_ISREG(st.st_mode) && name == "stderr.txt") {
            TRIAGE_RESULT result;
            std::string error;
            if (triage_file(path, result, error))
                out.push_back({path, result});
            else
                errors.push_back(error);
        }
    }
}

struct ARCHIVE_FREE {
    void operator()(archive* a) const { archive_read_free(a); }
};

// The formats that are told apart only to be refused with their name: a log is never taken for
// one of these (each has a signature of its own), and none is read as a log either.
void support_refused_formats(archive* a) {
    archive_read_support_format_zip(a);
    archive_read_support_format_7zip(a);
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    archive_read_support_format_cpio(a);
    archive_read_support_format_iso9660(a);
    archive_read_support_format_xar(a);
    archive_read_support_format_cab(a);
    archive_read_support_format_ar(a);
}

// A regular file: a tar archive (of any kind GNU tar, pax or Python write, compressed or not),
// or one log (compressed or not). An archive is read whole or not at all.
bool triage_regular(const std::string& path, std::vector<TRIAGE_ENTRY>& out, std::string& error) {
    std::unique_ptr<archive, ARCHIVE_FREE> owner(archive_read_new());
    archive* a = owner.get();
    if (a == nullptr) {
        error = path + ": out of memory";
        return false;
    }
    // The compressions libarchive undoes itself (without an outside program).
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_xz(a);
    archive_read_support_filter_lzma(a);
    archive_read_support_filter_lzip(a);
    archive_read_support_filter_zstd(a);
    archive_read_support_filter_lz4(a);
    archive_read_support_filter_compress(a);
    archive_read_support_format_tar(a);
    support_refused_formats(a);
    // Whatever is no archive is one log.
    archive_read_support_format_raw(a);
    auto failed = [&](const std::string& what) {
        const char* why = archive_error_string(a);
        error = path + ": " + what + (why ? std::string(": ") + why : std::string()) +
                " (nothing of it is counted)";
        return false;
    };
    if (archive_read_open_filename(a, path.c_str(), 65536) != ARCHIVE_OK)
        return failed("cannot be read");
    std::vector<TRIAGE_ENTRY> found;
    std::map<std::string, TRIAGE_RESULT> by_name;
    std::vector<char> buffer(65536);
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN)
            return failed(found.empty() && by_name.empty() ? "not read" : "read in part only");
        int format = archive_format(a) & ARCHIVE_FORMAT_BASE_MASK;
        bool raw = format == ARCHIVE_FORMAT_RAW;
        if (!raw && format != ARCHIVE_FORMAT_TAR) {
            error = path + ": a " + archive_format_name(a) +
                    " archive, which corvane-triage does not read (a tar archive, compressed or "
                    "not, it does)";
            return false;
        }
        std::string name;
        if (!raw) {
            const char* utf8 = archive_entry_pathname_utf8(entry);
            const char* bytes = archive_entry_pathname(entry);
            if (utf8 == nullptr && bytes == nullptr)
                return failed("a member without a readable name");
            name = utf8 ? utf8 : bytes;
            if (!is_log_name(name))
                continue;  // libarchive skips the data of a member that is not read
            const char* link = archive_entry_hardlink_utf8(entry);
            if (link == nullptr)
                link = archive_entry_hardlink(entry);
            if (link != nullptr) {
                auto it = by_name.find(link);
                if (it == by_name.end()) {
                    error = path;
                    error += ": member ";
                    error += name;
                    error += " is a hard link to ";
                    error += link;
                    error +=
                        ", which is not a stderr.txt read before it (nothing of the "
                        "archive is counted)";
                    return false;
                }
                found.push_back({member_name(path, name), it->second});
                by_name[name] = it->second;
                continue;
            }
            if (archive_entry_filetype(entry) != AE_IFREG)
                continue;  // a symbolic link or a folder named stderr.txt: as in a folder
        }
        TRIAGE_READER reader;
        for (;;) {
            la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
            if (n < 0)
                return failed(raw ? "not read" : "member " + name + " not read");
            if (n == 0)
                break;
            reader.feed(buffer.data(), static_cast<size_t>(n));
        }
        TRIAGE_RESULT result = reader.finish();
        if (raw) {
            found.push_back({path, result});
        } else {
            found.push_back({member_name(path, name), result});
            by_name[name] = result;
        }
    }
    out.insert(out.end(), found.begin(), found.end());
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
        std::vector<std::string> errors;
        walk(path, out, errors);
        for (size_t i = 0; i < errors.size(); i++)
            error += (i ? "\n" : "") + errors[i];
        return errors.empty();
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + ": not a regular file or a folder";
        return false;
    }
    if (st.st_size == 0) {  // no archive, and libarchive reads nothing of it
        out.push_back({path, triage_log("")});
        return true;
    }
    return triage_regular(path, out, error);
}

namespace {

std::string csv(const std::string& s) {
    std::string q = "\"";
    for (char c : valid_utf8(s))
        q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

}  // namespace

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
        out += line + valid_utf8(g.cls);
        if (!g.detail.empty())
            out += ": " + valid_utf8(g.detail);
        if (!g.code.empty())
            out +=
                "  [" + g.code + (g.signature.empty() ? "" : " " + valid_utf8(g.signature)) + "]";
        out += "\n         e.g. " + valid_utf8(g.example) + "\n";
    }
    snprintf(line, sizeof(line), "%7zu  in all\n", entries.size());
    return out + line;
}

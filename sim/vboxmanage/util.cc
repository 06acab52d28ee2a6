// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "sim/vboxmanage/util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace vboxsim {

// Wraps C and POSIX calls as plain functions that report failure through their return value:
// false, an empty string, 0, -1 or a fallback path. Text built here goes through a two-pass printf
// that later functions reuse for temporary names, UUID digits and time stamps. File writers share
// one loop that finishes partial writes, and the process checks read /proc through the same reader
// as ordinary files. The FNV hash feeds both medium fingerprints and text-derived UUIDs, so
// changing it changes both.
std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    // The measuring pass consumes its va_list, so it works on a copy and ap stays fresh for the
    // second pass.
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        // One byte extra holds the terminating NUL that vsnprintf writes; the second resize drops
        // it again. An encoding error (n below 0) leaves the result empty.
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&out[0], out.size(), fmt, ap);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap);
    return out;
}

std::string lower(const std::string& s) {
    std::string out = s;
    // The cast to unsigned char matters: tolower is undefined for negative values, which bytes
    // from 0x80 up become where char is signed.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool iequals(const std::string& a, const std::string& b) {
    return lower(a) == lower(b);
}

// compare clips the range to the length of s, so a text shorter than the prefix simply compares
// unequal. An empty prefix matches everything.
bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// Leading white space is refused here because strtoll would skip it. A sign is accepted, and out
// is written only on success.
bool parse_int(const std::string& s, long long& out) {
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0])))
        return false;
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(s.c_str(), &end, 10);
    // errno catches values outside long long, and a leftover character catches texts such as "12x"
    // or a lone "-".
    if (errno != 0 || *end != '\0')
        return false;
    out = v;
    return true;
}

bool parse_uint(const std::string& s, unsigned long long& out) {
    // Demanding a digit first also shuts out signs: strtoull would accept "-1" and wrap it to the
    // largest value.
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0])))
        return false;
    errno = 0;
    char* end = nullptr;
    // Only 0x selects base 16, so "0x1f" gives 31 while "010" is decimal 10. A bare "0x" stays in
    // base 10 and fails at the x.
    int base = (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? 16 : 10;
    unsigned long long v = strtoull(s.c_str(), &end, base);
    if (errno != 0 || *end != '\0')
        return false;
    out = v;
    return true;
}

// Takes whatever strtod takes, including "inf" and "nan", so callers needing a finite number must
// check for that. Overflow such as "1e999" is refused through errno.
bool parse_double(const std::string& s, double& out) {
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0])))
        return false;
    errno = 0;
    char* end = nullptr;
    double v = strtod(s.c_str(), &end);
    if (errno != 0 || *end != '\0')
        return false;
    out = v;
    return true;
}

bool glob_match(const std::string& pattern, const std::string& text) {
    return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

std::string format_record(const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i)
            line += '\t';
        // Escaping keeps raw tabs and line feeds for structure alone, which lets parse_records
        // split on them before it decodes anything.
        for (char c : fields[i]) {
            switch (c) {
                case '\t':
                    line += "\\t";
                    break;
                case '\n':
                    line += "\\n";
                    break;
                case '\r':
                    line += "\\r";
                    break;
                case '\\':
                    line += "\\\\";
                    break;
                default:
                    line += c;
            }
        }
    }
    line += '\n';
    return line;
}

// Reverses format_record. A last line without a line feed still counts as a record, and empty
// lines are skipped.
std::vector<std::vector<std::string>> parse_records(const std::string& text) {
    std::vector<std::vector<std::string>> records;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        // Starts with one field because tabs separate rather than end fields: "a", tab, line feed
        // gives two fields, the second empty.
        std::vector<std::string> fields(1);
        for (size_t i = pos; i < end; ++i) {
            char c = text[i];
            if (c == '\t') {
                fields.emplace_back();
            } else if (c == '\\' && i + 1 < end) {
                char n = text[++i];
                // Any other escaped character stands for itself, which is also how a doubled
                // backslash becomes one. A backslash at the very end of a line is kept literally
                // by the branch below.
                fields.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
            } else {
                fields.back() += c;
            }
        }
        if (end > pos)
            records.push_back(fields);
        pos = end + 1;
    }
    return records;
}

std::string json_string_array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ',';
        out += '"';
        for (char ch : items[i]) {
            unsigned char c = static_cast<unsigned char>(ch);
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        out += format("\\u%04x", c);
                    } else {
                        out += ch;
                    }
            }
        }
        out += '"';
    }
    out += "]";
    return out;
}

// Reads until end of file instead of trusting the reported size, since /proc files report 0. If
// opening fails, out is untouched; if a read fails, it may hold part of the file.
bool read_file(const std::string& path, std::string& out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

namespace {

// write may accept only part of the data or be interrupted by a signal, so this loops until all of
// it is out. On false, some bytes may already be written.
bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool write_file_atomic(const std::string& path, const std::string& data, mode_t mode) {
    // The temporary file sits beside the target so that rename stays within one file system and
    // replaces it in a single step. Readers see the old content or the new, not a mixture.
    std::string tmp = path + format(".tmp-%d", static_cast<int>(getpid()));
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, data);
    // close comes first in the expression so that it runs even after a failed write. Its result
    // counts because some file systems report write errors only then.
    ok = (close(fd) == 0) && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    unlink(tmp.c_str());
    return false;
}

// O_APPEND places each write at the current end of file. A failure can leave part of data
// appended, unlike write_file_atomic.
bool append_file(const std::string& path, const std::string& data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, data);
    return (close(fd) == 0) && ok;
}

bool path_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

long long file_size(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<long long>(st.st_size);
}

// Creates missing parents first by recursion. It ends at an existing directory, or where dir_name
// returns its own input, as it does for "/" and ".".
bool make_directories(const std::string& path) {
    if (path.empty())
        return false;
    if (is_directory(path))
        return true;
    std::string parent = dir_name(path);
    if (parent != path && !is_directory(parent) && !make_directories(parent))
        return false;
    // EEXIST counts as success, which covers another process creating the directory after the
    // check above.
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

void remove_tree(const std::string& path) {
    struct stat st;
    // lstat does not follow symbolic links, so a link to a directory is unlinked itself and its
    // target is left alone.
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* dir = opendir(path.c_str())) {
            while (struct dirent* e = readdir(dir)) {
                std::string name = e->d_name;
                if (name == "." || name == "..")
                    continue;
                std::string child = path + '/';
                child += name;
                remove_tree(child);
            }
            closedir(dir);
        }
        // rmdir works only on an empty directory, hence after the children. Errors are ignored, so
        // a caller that needs certainty must check the path afterwards.
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// "a/b" gives "a", "/etc" gives "/" and "file" gives ".", so the result is never empty.
std::string dir_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Works on the text alone, without resolving links or needing the path to exist. In /home,
// "a/../b//c" gives "/home/b/c". If the cwd is unavailable, a relative path comes back unchanged.
std::string absolute_path(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            return path;
        full = std::string(cwd) + "/" + full;
    }
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= full.size()) {
        size_t end = full.find('/', pos);
        if (end == std::string::npos)
            end = full.size();
        std::string part = full.substr(pos, end - pos);
        if (part == "..") {
            // A ".." at the root has nothing to remove and is dropped, so "/../x" becomes "/x".
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = end + 1;
    }
    std::string out;
    for (const std::string& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

std::string executable_dir() {
    char buf[PATH_MAX];
    // readlink does not terminate the text, so one byte is held back for the NUL added below.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = '\0';
    return dir_name(buf);
}

uint64_t fnv1a64(const std::string& data) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : data) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

std::string file_fingerprint(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string head(65536, '\0');
    // Only the head is read to keep large media cheap: a change beyond it that leaves the size
    // alone does not alter the fingerprint.
    ssize_t n = pread(fd, &head[0], head.size(), 0);
    close(fd);
    if (n < 0)
        return "";
    head.resize(static_cast<size_t>(n));
    return format("%lld:%016llx", file_size(path), static_cast<unsigned long long>(fnv1a64(head)));
}

namespace {

std::string uuid_from_bytes(unsigned char b[16]) {
    // Sets the version nibble to 4 and the top two bits of byte 8 to the variant 10, in the
    // caller's array: 0xab becomes 0x4b, and 0xff becomes 0xbf.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string s;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            s += '-';
        s += format("%02x", b[i]);
    }
    return s;
}

}  // namespace

std::string new_uuid() {
    unsigned char b[16];
    std::random_device rd;
    for (int i = 0; i < 16; i += 4) {
        unsigned v = rd();
        memcpy(b + i, &v, 4);
    }
    return uuid_from_bytes(b);
}

std::string uuid_from_text(const std::string& text) {
    unsigned char b[16];
    uint64_t h1 = fnv1a64(text);
    // A second hash over the text plus one extra byte fills the other half, as one hash gives only
    // 8 of the 16 bytes.
    uint64_t h2 = fnv1a64(text + "\x01");
    memcpy(b, &h1, 8);
    memcpy(b + 8, &h2, 8);
    return uuid_from_bytes(b);
}

bool looks_like_uuid(const std::string& s) {
    std::string t = s;
    // The braced form is accepted too: 36 characters plus two braces. Version and variant digits
    // are not checked.
    if (t.size() == 38 && t.front() == '{' && t.back() == '}')
        t = t.substr(1, 36);
    if (t.size() != 36)
        return false;
    for (size_t i = 0; i < t.size(); ++i) {
        bool dash = (i == 8 || i == 13 || i == 18 || i == 23);
        if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i])))
            return false;
    }
    return true;
}

double wall_now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Unaffected by clock changes, so use it for intervals; its value means nothing as a date.
double monotonic_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string iso_time(double wall) {
    time_t secs = static_cast<time_t>(wall);
    struct tm tm;
    gmtime_r(&secs, &tm);
    // The fraction left after removing whole seconds: 0.25 ends in ".250000000". A negative
    // fraction, from a time before the epoch, is clamped to 0.
    long nanos = static_cast<long>((wall - static_cast<double>(secs)) * 1e9);
    if (nanos < 0)
        nanos = 0;
    return format("%04d-%02d-%02dT%02d:%02d:%02d.%09ld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
}

std::string log_stamp(double seconds) {
    if (seconds < 0)
        seconds = 0;
    // Going through whole microseconds keeps all parts consistent: 3661.5 gives 01:01:01.500000.
    // Hours are not wrapped at 24.
    long long micros = static_cast<long long>(seconds * 1e6);
    long long s = micros / 1000000;
    return format("%02lld:%02lld:%02lld.%06lld", s / 3600, (s / 60) % 60, s % 60, micros % 1000000);
}

void sleep_seconds(double seconds) {
    if (seconds <= 0)
        return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    // nanosleep stores the remaining time back in ts, so a signal does not shorten or restart the
    // sleep.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

namespace {

// The fields of /proc/PID/stat after the command name: state is the first.
bool read_stat_fields(int pid, std::vector<std::string>& fields) {
    std::string text;
    if (pid <= 0 || !read_file(format("/proc/%d/stat", pid), text))
        return false;
    // The command name may itself contain spaces and parentheses, so the last ")" is the only
    // reliable end. Fields start two characters later, after the space.
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos)
        return false;
    fields.clear();
    size_t pos = close_paren + 2;
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        if (end == std::string::npos)
            end = text.size();
        fields.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    // More than 20 fields guarantees that index 19 exists and is not the last one, which carries
    // the line feed and would fail to parse.
    return fields.size() > 20;
}

}  // namespace

unsigned long long process_start_time(int pid) {
    std::vector<std::string> f;
    if (!read_stat_fields(pid, f))
        return 0;
    unsigned long long v = 0;
    // Index 0 is field 3, so field 22 is at index 19. v stays 0 if the parse fails.
    parse_uint(f[19], v);  // field 22 overall
    return v;
}

bool process_alive(int pid, unsigned long long start_time) {
    std::vector<std::string> f;
    if (!read_stat_fields(pid, f))
        return false;
    if (f[0] == "Z" || f[0] == "X")
        return false;
    unsigned long long v = 0;
    parse_uint(f[19], v);
    // Comparing start times tells the original process from a later one that got the same pid. A
    // start_time of 0 skips this and accepts whichever process holds the pid now.
    return start_time == 0 || v == start_time;
}

}  // namespace vboxsim

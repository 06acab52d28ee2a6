// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Small helpers of the simulated VirtualBox: texts, numbers, files, time, UUIDs. Used by both
// programs (VBoxManage and VBoxHeadless) and their tests; single-threaded, no global state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vboxsim {

// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string lower(const std::string& s);
bool iequals(const std::string& a, const std::string& b);
bool starts_with(const std::string& s, const std::string& prefix);
bool contains(const std::string& s, const std::string& part);

// Whole-text number parses: false unless the complete text is a number in range.
bool parse_int(const std::string& s, long long& out);
bool parse_uint(const std::string& s, unsigned long long& out);  // decimal or 0x hex
bool parse_double(const std::string& s, double& out);

// Shell-style glob (fnmatch without special treatment of '/').
bool glob_match(const std::string& pattern, const std::string& text);

// Record files: one record a line, fields separated by tabs; tab, line feed, carriage return and
// backslash inside a field are written as \t, \n, \r, \\.
std::string format_record(const std::vector<std::string>& fields);
std::vector<std::vector<std::string>> parse_records(const std::string& text);

// A JSON array of strings, on one line.
std::string json_string_array(const std::vector<std::string>& items);

// Files. Paths are used as given.
bool read_file(const std::string& path, std::string& out);
// Writes path + ".tmp-<pid>", then renames it over path. False on any failure (nothing left).
bool write_file_atomic(const std::string& path, const std::string& data, mode_t mode = 0644);
bool append_file(const std::string& path, const std::string& data);
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);
long long file_size(const std::string& path);  // -1 when missing
bool make_directories(const std::string& path);
void remove_tree(const std::string& path);
std::string dir_name(const std::string& path);
std::string base_name(const std::string& path);
// Absolute, lexically normalised form (".", ".." and repeated slashes removed), against the cwd.
std::string absolute_path(const std::string& path);
// Directory of the running executable (from /proc/self/exe).
std::string executable_dir();

// Fingerprint of a medium file: its size and an FNV-1a digest of its first 64 KiB, or "" when it
// cannot be read.
std::string file_fingerprint(const std::string& path);
uint64_t fnv1a64(const std::string& data);

// A random version-4 UUID in the usual lower-case form.
std::string new_uuid();
// A UUID made from a text (stable: the same text gives the same UUID).
std::string uuid_from_text(const std::string& text);
bool looks_like_uuid(const std::string& s);

double wall_now();       // seconds since the epoch
double monotonic_now();  // seconds, steady
// 2019-02-09T21:00:33.575000000 (UTC, VirtualBox's state-change time form)
std::string iso_time(double wall);
// HH:MM:SS.uuuuuu of a duration in seconds (VirtualBox's log time stamp)
std::string log_stamp(double seconds);
void sleep_seconds(double seconds);

// Start time of a process (field 22 of /proc/PID/stat), 0 when it is not there; and whether a
// process with that id and start time is alive (a zombie counts as gone).
unsigned long long process_start_time(int pid);
bool process_alive(int pid, unsigned long long start_time);

}  // namespace vboxsim

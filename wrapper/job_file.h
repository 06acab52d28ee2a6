// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Reading the job description "vbox_job.xml" into the machine record. The element table and the
// reader are shared by corvane (once, at start-up, main thread) and by the admin's checker
// (corvane-check), so that the checker judges a job description exactly as corvane reads it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

struct VBOX_MACHINE;

// How the value of an element is read.
enum class JOB_VALUE {
    TEXT,        // trimmed, unescaped text
    SECONDS,     // a number (the whole text) that is finite and not negative
    FLAG,        // true for <x/> or a number other than 0
    PORT,        // a whole number from 0 to 65535
    LIST_ENTRY,  // text, repeatable: one entry of the copy_to_shared list
};

// One element of the job description.
struct JOB_ELEMENT {
    const char* tag;
    JOB_VALUE value;
};

// Every element, in the order in which corvane tries their matchers.
extern const JOB_ELEMENT job_element_table[];
extern const size_t job_element_count;
// The element named `tag`, or null.
const JOB_ELEMENT* find_job_element(const std::string& tag);

// Something the reader tells about: a tag or text it does not know, or a value it refuses.
struct JOB_FINDING {
    enum KIND { UNEXPECTED_TAG, UNEXPECTED_TEXT, REFUSED_VALUE };
    KIND kind;
    int line;           // where the item ends in the document (1 = the first line)
    std::string token;  // the tag (without '<' '>') or the text
    std::string why;    // REFUSED_VALUE: why the value is refused
};

// A known element that was read, its value as written, and whether it took effect.
struct JOB_ELEMENT_READ {
    const JOB_ELEMENT* element;
    int line;
    std::string value;  // its first 4096 characters
    bool used;          // false when its value was refused (the element counts as absent)
};

// What one reading found. Findings are kept up to JOB_FINDINGS_KEPT (the rest counted in
// findings_left_out), read elements up to the same number.
struct JOB_READING {
    std::vector<std::string> copy_to_shared;
    std::vector<JOB_ELEMENT_READ> elements;
    std::vector<JOB_FINDING> findings;
    size_t findings_left_out = 0;
    int stop_line = 0;  // the line at which the reading stopped (the error's place on failure)
};
constexpr size_t JOB_FINDINGS_KEPT = 1000;
// At most this many lines of one reading go to the log; then one line says how many were left
// out.
constexpr size_t JOB_LOG_LINES = 100;

// Reads a job description from `f` (not closed). Each known element fills the VBOX_MACHINE field
// of its name; copy_to_shared appends to reading.copy_to_shared. Unknown tags and stray text are
// passed over, refused values leave their field as it was; with `log`, each is logged as
// corvane logs it (bounded as above). 0, or ERR_XML_PARSE for another root element or a missing
// closing tag (fields read before keep their values).
[[nodiscard]] int read_job_description(FILE* f, VBOX_MACHINE& vm, JOB_READING& reading, bool log);

// Opens `path` for reading only when it is a regular file, without blocking on a FIFO or a
// device; null (errno set, ENODEV for a file that is not regular) otherwise.
FILE* open_regular_file(const char* path);

// corvane's reading of "vbox_job.xml" in the working directory (resolved through a soft-link
// file when it is one), logged. 0; ERR_FOPEN when the file is missing, not a regular file or
// cannot be opened (logged); ERR_XML_PARSE as read_job_description.
[[nodiscard]] int parse_job_file(VBOX_MACHINE& vm, std::vector<std::string>& copy_to_shared);

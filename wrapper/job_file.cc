// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "wrapper/job_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/app_init_data.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/xml.h"
#include "vbox/vbox_machine.h"
#include "wrapper/log.h"

// Turns the job description's text into fields of the VBOX_MACHINE record, driven by this table of
// tags and value kinds. parse_job_file opens the file and read_job_description runs a JOB_READER
// over it; for each known tag the reader either collects a list entry or has convert_value check
// the text and store it through the field lookup for its kind. Those lookups answer null for a tag
// they lack and convert_value uses the pointer unchecked, so a new row of any kind but LIST_ENTRY
// needs its branch in the matching lookup. Unknown items and refused values are noted and reading
// goes on.
const JOB_ELEMENT job_element_table[] = {
    {"vm_disk_controller_type", JOB_VALUE::TEXT},
    {"vm_disk_controller_model", JOB_VALUE::TEXT},
    {"os_name", JOB_VALUE::TEXT},
    {"memory_size_mb", JOB_VALUE::TEXT},
    {"job_duration", JOB_VALUE::SECONDS},
    {"minimum_checkpoint_interval", JOB_VALUE::SECONDS},
    {"fraction_done_filename", JOB_VALUE::TEXT},
    {"enable_oska_dataformat", JOB_VALUE::FLAG},
    {"enable_network", JOB_VALUE::FLAG},
    {"enable_shared_directory", JOB_VALUE::FLAG},
    {"enable_floppyio", JOB_VALUE::FLAG},
    {"enable_remotedesktop", JOB_VALUE::FLAG},
    {"pf_guest_port", JOB_VALUE::PORT},
    {"pf_host_port", JOB_VALUE::PORT},
    {"copy_to_shared", JOB_VALUE::LIST_ENTRY},
};
// Code that includes the header sees an array without a size, so the count has to be computed
// here, after the table.
const size_t job_element_count = sizeof(job_element_table) / sizeof(job_element_table[0]);

// The match is exact, case included. The result points into the static table, so findings may keep
// it after the reader is gone.
const JOB_ELEMENT* find_job_element(const std::string& tag) {
    for (const JOB_ELEMENT& element : job_element_table) {
        if (tag == element.tag)
            return &element;
    }
    return nullptr;
}

namespace {

// The record's field for each element that is not a list entry.
std::string* text_field(VBOX_MACHINE& vm, const std::string& tag) {
    if (tag == "vm_disk_controller_type")
        return &vm.vm_disk_controller_type;
    if (tag == "vm_disk_controller_model")
        return &vm.vm_disk_controller_model;
    if (tag == "os_name")
        return &vm.os_name;
    if (tag == "memory_size_mb")
        return &vm.memory_size_mb;
    if (tag == "fraction_done_filename")
        return &vm.fraction_done_filename;
    return nullptr;
}

double* seconds_field(VBOX_MACHINE& vm, const std::string& tag) {
    if (tag == "job_duration")
        return &vm.job_duration;
    if (tag == "minimum_checkpoint_interval")
        return &vm.minimum_checkpoint_interval;
    return nullptr;
}

bool* flag_field(VBOX_MACHINE& vm, const std::string& tag) {
    if (tag == "enable_oska_dataformat")
        return &vm.enable_oska_dataformat;
    if (tag == "enable_network")
        return &vm.enable_network;
    if (tag == "enable_shared_directory")
        return &vm.enable_shared_directory;
    if (tag == "enable_floppyio")
        return &vm.enable_floppyio;
    if (tag == "enable_remotedesktop")
        return &vm.enable_remotedesktop;
    return nullptr;
}

int* port_field(VBOX_MACHINE& vm, const std::string& tag) {
    if (tag == "pf_guest_port")
        return &vm.pf_guest_port;
    if (tag == "pf_host_port")
        return &vm.pf_host_port;
    return nullptr;
}

// The whole text as a number, as the XML reader's typed matchers read it; false when it is not
// one (or lies beyond the type's range).
bool whole_double(const std::string& text, double& out) {
    char* end = nullptr;
    // strtod reports a range error through errno but never clears it, so an older error would
    // otherwise be taken for this one.
    errno = 0;
    out = strtod(text.c_str(), &end);
    // The number must reach the end of the text: "12.5" passes, while "12s" stops at the "s" and
    // fails. An empty text would pass as 0, which is why the callers deal with it themselves.
    return errno == 0 && *end == 0;
}

bool whole_long(const std::string& text, long& out) {
    char* end = nullptr;
    errno = 0;
    // Base 0 follows the C prefixes: "0x1F" is 31 and "010" is 8, while "0800" stops at the first
    // 8 and is refused.
    out = strtol(text.c_str(), &end, 0);
    return errno == 0 && *end == 0;
}

// Why a value is refused, or null when it is taken. An empty text reads as 0 for the numbers,
// as the XML reader's matchers read an element without content.
const char* convert_value(VBOX_MACHINE& vm, const JOB_ELEMENT& element, const std::string& text) {
    switch (element.value) {
        case JOB_VALUE::TEXT:
            *text_field(vm, element.tag) = text;
            return nullptr;
        case JOB_VALUE::SECONDS: {
            double value = 0;
            if (!text.empty() && !whole_double(text, value))
                return "not a number";
            // strtod takes "inf" and "nan" without an error, and the negative check below would
            // let both through.
            if (!std::isfinite(value))
                return "not a finite number of seconds";
            if (value < 0)
                return "a negative number of seconds";
            *seconds_field(vm, element.tag) = value;
            return nullptr;
        }
        case JOB_VALUE::FLAG: {
            long value = 0;
            // whole_long accepts an empty text, so emptiness is tested separately: a flag with an
            // opening and closing tag but no content is refused. The <tag/> form arrives here as
            // "1".
            if (!whole_long(text, value) || text.empty())
                return "not a number (write <tag/>, 1 or 0)";
            *flag_field(vm, element.tag) = value != 0;
            return nullptr;
        }
        case JOB_VALUE::PORT: {
            long value = 0;
            if (!text.empty() && !whole_long(text, value))
                return "not a whole number";
            // Compared as a long, before the cast to int could change a large value.
            if (value < 0 || value > 65535)
                return "not a port number (0 to 65535)";
            *port_field(vm, element.tag) = static_cast<int>(value);
            return nullptr;
        }
        // match_element stores list entries itself and does not call this function for them.
        case JOB_VALUE::LIST_ENTRY:
            return nullptr;
    }
    return nullptr;
}

// A value as it goes into one log line: at most 64 characters.
std::string shown(const std::string& text) {
    return text.size() > 64 ? text.substr(0, 64) + "..." : text;
}

// Serves a single reading: it keeps references to the caller's record and result, and leaves the
// FILE open for the caller to close.
class JOB_READER {
  public:
    JOB_READER(FILE* f, VBOX_MACHINE& vm, JOB_READING& reading, bool log)
        : vm_(vm), reading_(reading), log_(log), xp_(&stream_) {
        stream_.attach_file(f);
    }

    int read() {
        int retval = read_elements();
        reading_.stop_line = stream_.line;
        // logged_ also counts the messages that were not printed, so 130 messages give 100 lines
        // and "30 more messages left out".
        if (log_ && logged_ > JOB_LOG_LINES) {
            fprintf(stderr, "%s parse_job_file(): %zu more messages left out\n",
                    LOG_PREFIX().c_str(), logged_ - JOB_LOG_LINES);
        }
        return retval;
    }

  private:
    int read_elements() {
        if (!xp_.expect_root("vbox_job"))
            return ERR_XML_PARSE;
        while (!xp_.next_token()) {
            // Taken before match_element reads on, so an element is reported at the line of its
            // opening tag even if its text runs over several lines.
            int line = stream_.line;
            if (!xp_.token_is_tag) {
                tell(JOB_FINDING::UNEXPECTED_TEXT, line, xp_.token, "");
                continue;
            }
            if (xp_.token_is("/vbox_job"))
                return 0;
            // Only the tag itself is passed over, not its content: an unknown <foo>1</foo> gives
            // three findings, for the tag, the text and the closing tag.
            if (!match_element(line))
                tell(JOB_FINDING::UNEXPECTED_TAG, line, xp_.token, "");
        }
        // The tokens ran out before the closing root tag; fields already stored stay stored.
        return ERR_XML_PARSE;
    }

    // True when the token began a known element and the element was consumed.
    bool match_element(int line) {
        std::string tag = xp_.token;
        bool empty_form = !tag.empty() && tag.back() == '/';
        if (empty_form)
            tag.pop_back();
        const JOB_ELEMENT* element = find_job_element(tag);
        if (element == nullptr)
            return false;
        // The numbers have no empty-element form (as with the XML reader's typed matchers).
        if (empty_form &&
            (element->value == JOB_VALUE::SECONDS || element->value == JOB_VALUE::PORT)) {
            return false;
        }
        std::string text;
        if (empty_form && element->value == JOB_VALUE::FLAG) {
            text = "1";
        } else if (!xp_.match_string(element->tag, text)) {
            return false;
        }
        const char* why = nullptr;
        if (element->value == JOB_VALUE::LIST_ENTRY) {
            reading_.copy_to_shared.push_back(text);
        } else {
            why = convert_value(vm_, *element, text);
        }
        // The cap limits the report only; by now the value has been handled. A repeated element is
        // converted each time, so its last accepted value stands, while list entries add up.
        if (reading_.elements.size() < JOB_FINDINGS_KEPT)
            reading_.elements.push_back({element, line, text.substr(0, 4096), why == nullptr});
        if (why != nullptr) {
            tell(JOB_FINDING::REFUSED_VALUE, line, text, why, element->tag);
        }
        return true;
    }

    void tell(JOB_FINDING::KIND kind, int line, const std::string& token, const char* why,
              const char* tag = "") {
        if (reading_.findings.size() < JOB_FINDINGS_KEPT) {
            // A refused value is filed under its tag; the text itself is kept in elements.
            reading_.findings.push_back(
                {kind, line, kind == JOB_FINDING::REFUSED_VALUE ? tag : token, why});
        } else {
            reading_.findings_left_out++;
        }
        // The count goes up even past the limit, since read() derives the number left out from it;
        // without logging it stays 0.
        if (!log_ || ++logged_ > JOB_LOG_LINES)
            return;
        switch (kind) {
            case JOB_FINDING::UNEXPECTED_TAG:
                fprintf(stderr, "%s parse_job_file(): unexpected tag %s\n", LOG_PREFIX().c_str(),
                        token.c_str());
                break;
            case JOB_FINDING::UNEXPECTED_TEXT:
                fprintf(stderr, "%s parse_job_file(): unexpected text %s\n", LOG_PREFIX().c_str(),
                        token.c_str());
                break;
            case JOB_FINDING::REFUSED_VALUE:
                fprintf(stderr,
                        "%s parse_job_file(): refused %s '%s': %s; the element is ignored\n",
                        LOG_PREFIX().c_str(), tag, shown(token).c_str(), why);
                break;
        }
    }

    VBOX_MACHINE& vm_;
    JOB_READING& reading_;
    bool log_;
    // Must stay declared before xp_, which is built with its address.
    MIO_STREAM stream_;
    XML_READER xp_;
    size_t logged_ = 0;
};

}  // namespace

int read_job_description(FILE* f, VBOX_MACHINE& vm, JOB_READING& reading, bool log) {
    JOB_READER reader(f, vm, reading, log);
    return reader.read();
}

FILE* open_regular_file(const char* path) {
    // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, and O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // Checks the descriptor, not the path, so the answer holds for the very file that was opened.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        // Set after close, which may change errno itself.
        errno = ENODEV;
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "r");
    // A failed fdopen leaves the descriptor with this function; after a successful one, the
    // caller's fclose closes it.
    if (f == nullptr)
        close(fd);
    return f;
}

int parse_job_file(VBOX_MACHINE& vm, std::vector<std::string>& copy_to_shared) {
    char path[1024];
    // Resolving opens the file to look for a soft link, so a FIFO or a device in its place is
    // turned away first: opening it would block the start-up.
    struct stat st;
    if (stat("vbox_job.xml", &st) == 0 && !S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s can't open job file %s: not a regular file\n", LOG_PREFIX().c_str(),
                "vbox_job.xml");
        return ERR_FOPEN;
    }
    kesta_resolve_filename("vbox_job.xml", path, sizeof(path));
    FILE* f = kesta_file_exists(path) ? open_regular_file(path) : nullptr;
    if (f == nullptr) {
        if (kesta_file_exists(path) && errno == ENODEV) {
            fprintf(stderr, "%s can't open job file %s: not a regular file\n", LOG_PREFIX().c_str(),
                    path);
        } else {
            fprintf(stderr, "%s can't open job file %s\n", LOG_PREFIX().c_str(), path);
        }
        return ERR_FOPEN;
    }
    JOB_READING reading;
    int retval = read_job_description(f, vm, reading, true);
    fclose(f);
    // Appended even when the reading failed, after any entries the caller already had.
    copy_to_shared.insert(copy_to_shared.end(), reading.copy_to_shared.begin(),
                          reading.copy_to_shared.end());
    return retval;
}

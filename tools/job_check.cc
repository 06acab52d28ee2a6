// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "tools/job_check.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "runtime/kesta_api.h"
#include "sim/vboxmanage/vbox_names.h"
#include "support/clock.h"
#include "support/errors.h"
#include "tools/utf8.h"
#include "vbox/vbm_spawn.h"
#include "vbox/vbox_machine.h"
#include "wrapper/corvane.h"
#include "wrapper/job_file.h"
#include "wrapper/startup.h"
#include "wrapper/state_files.h"
#include "wrapper/supervisor.h"
#include "wrapper/ways_out.h"

// Judges a job description without running it, and can rehearse its start to list the VBoxManage
// commands it would cause. check_job_file hands a report to a CHECKER, which parses the file once,
// runs its checks over the parsed machine and the reader's findings, and leaves a list that is
// then sorted by line and rendered as text or JSON. job_commands builds a scratch slot, swaps in a
// fake clock, command runner and port probe, and runs the real start-up code against them. It
// changes process-wide state (working directory, stderr, environment) and puts it back before
// returning.
int CHECK_REPORT::errors() const {
    return static_cast<int>(std::count_if(findings.begin(), findings.end(), [](const auto& f) {
        return f.severity == SEVERITY::ERROR;
    }));
}

// Counted afresh on each call, so the figure stays right while findings are still being added.
// Notes are in neither total, so errors() plus warnings() can be less than the number of findings.
int CHECK_REPORT::warnings() const {
    return static_cast<int>(std::count_if(findings.begin(), findings.end(), [](const auto& f) {
        return f.severity == SEVERITY::WARNING;
    }));
}

namespace {

// Levenshtein distance that ignores ASCII case, kept in a single row instead of a full table.
// After pass i, row[j] is the cost of turning the first i characters of `a` into the first j of
// `b`. For "ab" and "b" the row goes from 0,1 to 1,1 and then 2,1, so the result is 1.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    // With nothing of `a` taken yet, reaching j characters of `b` costs j insertions. The loop
    // runs to b.size() inclusive, which is why the row has one extra cell.
    for (size_t j = 0; j <= b.size(); j++)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            // row[j] still holds the previous pass's value here. It has to be saved before it is
            // overwritten, because the next column needs it as its diagonal.
            size_t above = row[j];
            char ca = static_cast<char>(tolower(static_cast<unsigned char>(a[i - 1])));
            char cb = static_cast<char>(tolower(static_cast<unsigned char>(b[j - 1])));
            // The three candidates are a deletion, an insertion and a substitution, the last being
            // free when the characters match.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (ca == cb ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::vector<std::string> element_names() {
    std::vector<std::string> names;
    for (size_t i = 0; i < job_element_count; i++)
        names.push_back(job_element_table[i].tag);
    return names;
}

// Holds the state of one check: the report being filled, the machine the reader builds and the
// reader's record of what it saw. The checks run in a fixed order from run() and communicate only
// by adding findings, so a new check needs just a method and a call there.
class CHECKER {
  public:
    explicit CHECKER(CHECK_REPORT& report) : report_(report) {}

    void add(SEVERITY severity, int line, const char* code, const std::string& message) {
        report_.findings.push_back({severity, line, code, message});
    }

    // The line of the value of `tag` that corvane uses (the last one taken), else the first line
    // at which it was read; 0 when it was not.
    int line_of(const std::string& tag) const {
        int first = 0, used = 0;
        for (const JOB_ELEMENT_READ& e : reading_.elements) {
            if (tag != e.element->tag)
                continue;
            if (first == 0)
                first = e.line;
            if (e.used)
                used = e.line;
        }
        return used != 0 ? used : first;
    }
    // True as soon as the element was read at all, even when its value was not taken.
    bool present(const std::string& tag) const { return line_of(tag) != 0; }

    // Nothing is thrown or returned: failures become findings too. A file that cannot be opened
    // gives exactly one finding, and `readable` is set true only when the reader returned 0.
    void run(const std::string& path) {
        report_.file = path;
        FILE* f = open_regular_file(path.c_str());
        if (f == nullptr) {
            add(SEVERITY::ERROR, 0, "unreadable",
                std::string("cannot open the file (") +
                    (errno == ENODEV ? "not a regular file" : strerror(errno)) +
                    "): corvane would end the job with -108 (\"can't open job file\")");
            return;
        }
        // A file shorter than three bytes makes fread return less than 3, so the comparison of the
        // bytes is skipped and no mark is reported.
        unsigned char head[3] = {0, 0, 0};
        bool bom =
            fread(head, 1, 3, f) == 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF;
        // The reader has to start at the first byte, as it would in a real run. Without this it
        // would miss the first three characters of the root element.
        rewind(f);
        int retval = read_job_description(f, vm_, reading_, false);
        fclose(f);
        if (bom) {
            add(SEVERITY::ERROR, 1, "byte-order-mark",
                "the file begins with a UTF-8 byte-order mark, which corvane's reader does not "
                "accept: save it without one");
        }
        // This is added besides a byte-order-mark finding, not instead of it, so the user sees
        // both the symptom and its likely cause.
        if (retval != 0) {
            add(SEVERITY::ERROR, reading_.stop_line, "not-readable",
                "corvane cannot read this document (the root element must be <vbox_job> and it "
                "must be closed): it would end the job with -112 (\"can't parse job file: "
                "-112\")");
        }
        report_.readable = retval == 0;
        // These two checks need only what the reader recorded before it stopped, so they run for a
        // broken document as well. The ones after the return judge the values in vm_, which may be
        // incomplete when reading failed and would then yield misleading complaints such as a
        // missing memory size.
        check_findings();
        check_repeats();
        if (retval != 0)
            return;
        check_required();
        check_number_bases();
        check_controller();
        check_dependencies();
        check_shared_names();
        check_notes();
    }

  private:
    // Turns the reader's raw tokens into messages. A token is a tag without its angle brackets:
    // "x" opens, "/x" closes and "x/" is the empty form. The main work is to report an unknown
    // element once and stay quiet about everything inside it.
    void check_findings() {
        std::vector<std::string> names = element_names();
        std::vector<std::string> open;  // unknown elements whose content is being passed over
        for (const JOB_FINDING& finding : reading_.findings) {
            const std::string& token = finding.token;
            if (finding.kind == JOB_FINDING::REFUSED_VALUE) {
                add(SEVERITY::ERROR, finding.line, "bad-value",
                    "<" + token + ">: the value is " + finding.why +
                        "; corvane refuses it and takes the element as absent");
                continue;
            }
            if (finding.kind == JOB_FINDING::UNEXPECTED_TEXT) {
                // Text inside an unknown element is part of what is already reported, so only text
                // outside one is worth a warning. The excerpt is cut to 64 bytes to keep the
                // message short.
                if (open.empty()) {
                    add(SEVERITY::WARNING, finding.line, "stray-text",
                        "text outside any element is passed over: '" + token.substr(0, 64) + "'");
                }
                continue;
            }
            if (token[0] == '/') {
                // The search runs backwards to find the innermost match, and std::next(it).base()
                // converts the reverse iterator into a forward one at that same element. Names are
                // pushed only while the list is empty, so it holds at most one. With
                // <foo><bar></bar></foo> and both unknown, "/bar" finds nothing and is ignored,
                // while "/foo" empties the list.
                auto it = std::find(open.rbegin(), open.rend(), token.substr(1));
                if (it != open.rend())
                    open.erase(std::next(it).base(), open.end());
                continue;
            }
            std::string tag = token;
            bool empty_form = !tag.empty() && tag.back() == '/';
            if (empty_form)
                tag.pop_back();
            if (!open.empty())
                continue;  // inside an unknown element: reported with it
            // The reader also puts elements with a known name among its findings when it could not
            // read them. They need a different message, since suggesting a similar name would only
            // confuse. They are not pushed on `open`, so what they hold is still judged.
            if (find_job_element(tag) != nullptr) {
                add(SEVERITY::ERROR, finding.line, "unreadable-element",
                    "<" + tag + "> cannot be read (" +
                        (empty_form ? "a number needs a value"
                                    : "it holds other elements or its closing tag is wrong") +
                        "); corvane passes over it");
                continue;
            }
            std::string near = nearest_name(tag, names);
            add(SEVERITY::ERROR, finding.line, "unknown-element",
                "unknown element <" + tag + ">, which corvane passes over" +
                    (near.empty() ? "" : " (did you mean <" + near + ">?)"));
            // An empty-form element has no closing tag to come. Pushing it would silence the
            // findings after it.
            if (!empty_form)
                open.push_back(tag);
        }
        if (reading_.findings_left_out > 0) {
            add(SEVERITY::NOTE, 0, "more",
                std::to_string(reading_.findings_left_out) + " more findings left out");
        }
    }

    void check_repeats() {
        std::map<std::string, int> first;
        for (const JOB_ELEMENT_READ& e : reading_.elements) {
            if (e.element->value == JOB_VALUE::LIST_ENTRY)
                continue;
            auto it = first.find(e.element->tag);
            if (it == first.end()) {
                first[e.element->tag] = e.line;
            } else {
                add(SEVERITY::WARNING, e.line, "repeated",
                    std::string("<") + e.element->tag + "> is given again (first on line " +
                        std::to_string(it->second) + "); the later value wins");
            }
        }
    }

    // The memory tests form one chain from worst to mildest, so a value gets at most one finding:
    // empty, not a number, out of range, then written in an unusual base. The guest type is judged
    // afterwards on its own.
    void check_required() {
        int memory_line = line_of("memory_size_mb");
        const std::string& memory = vm_.memory_size_mb;
        unsigned long long megabytes = 0;
        // The table has to contain an entry for --memory, as the pointer is dereferenced in the
        // range test below.
        const vboxsim::ValueRange* range = vboxsim::modifyvm_range("--memory");
        if (memory.empty()) {
            add(SEVERITY::ERROR, memory_line, "memory-missing",
                "no <memory_size_mb>: VirtualBox refuses an empty memory size and the job ends "
                "with an error after its retries");
        } else if (!vboxsim::read_option_number(memory, megabytes)) {
            add(SEVERITY::ERROR, memory_line, "memory-bad",
                "<memory_size_mb> '" + memory +
                    "' is not a number of megabytes that VBoxManage reads (digits only, no "
                    "unit): modifyvm fails and the job ends");
        } else if (std::string refusal = vboxsim::range_refusal(*range, megabytes);
                   !refusal.empty()) {
            add(SEVERITY::ERROR, memory_line, "memory-range",
                "<memory_size_mb> '" + memory + "': VirtualBox refuses it (\"" + refusal +
                    "\"): modifyvm fails and the job ends");
        } else if (int base = vboxsim::option_number_base(memory); base != 10) {
            // The value is acceptable here, so this is a warning only. It prints the converted
            // number of megabytes, which lets the user compare it with what was meant.
            add(SEVERITY::WARNING, memory_line, "number-base",
                "<memory_size_mb> '" + memory + "' is read by VirtualBox as " +
                    (base == 16 ? "hexadecimal" : "octal") + ": " + std::to_string(megabytes) +
                    " MB");
        }
        // An empty type is legal, if rarely wanted, so it gets a warning and skips the lookup
        // below, which would otherwise report it as unknown.
        if (vm_.os_name.empty()) {
            add(SEVERITY::WARNING, line_of("os_name"), "os-missing",
                "no <os_name>: the machine gets VirtualBox's type 'Other' and no guest-specific "
                "settings");
            return;
        }
        if (vboxsim::os_type_id(vm_.os_name) == nullptr) {
            std::vector<std::string> types(vboxsim::vbox_os_types().begin(),
                                           vboxsim::vbox_os_types().end());
            std::string near = nearest_name(vm_.os_name, types);
            add(SEVERITY::ERROR, line_of("os_name"), "os-unknown",
                "<os_name> '" + vm_.os_name +
                    "' is not a VirtualBox guest type: createvm fails and the job ends" +
                    (near.empty() ? "" : " (did you mean '" + near + "'?)"));
        }
    }

    // corvane reads its whole numbers as C does (0x hexadecimal, a leading 0 octal), and its
    // seconds with 0x as hexadecimal too.
    void check_number_bases() {
        for (const JOB_ELEMENT_READ& e : reading_.elements) {
            JOB_VALUE kind = e.element->value;
            // A value that was overridden or refused has no effect, so its base does not matter.
            if (!e.used || (kind != JOB_VALUE::PORT && kind != JOB_VALUE::FLAG &&
                            kind != JOB_VALUE::SECONDS)) {
                continue;
            }
            const std::string& v = e.value;
            bool hex = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
            // Seconds are read with strtod, for which a leading 0 means nothing: "010" is 10
            // seconds, but as a port it is 8. A lone "0" is the same in both bases and is excluded
            // by the length test.
            bool octal = kind != JOB_VALUE::SECONDS && !hex && v.size() > 1 && v[0] == '0';
            if (!hex && !octal)
                continue;
            char* end = nullptr;
            // The conversion uses the same C rules as the message describes, so the user sees the
            // effective value: a port "0x10" is shown as 16, and seconds "0x10" as 16.000000.
            std::string read = kind == JOB_VALUE::SECONDS
                                   ? std::to_string(strtod(v.c_str(), &end))
                                   : std::to_string(strtol(v.c_str(), &end, 0));
            std::string message = std::string("<") + e.element->tag + "> '";
            message += v + "' is read by corvane as ";
            message += hex ? "hexadecimal: " : "octal: ";
            add(SEVERITY::WARNING, e.line, "number-base", message + read);
        }
    }

    void check_controller() {
        const std::string& type = vm_.vm_disk_controller_type;
        const std::string& model = vm_.vm_disk_controller_model;
        int line = line_of("vm_disk_controller_type");
        if (line == 0)
            line = line_of("vm_disk_controller_model");
        const vboxsim::Bus* bus = vboxsim::find_bus(type);
        // The floppy bus is in the table but cannot carry the job's disk, so it is refused like an
        // unknown one. Returning here also guarantees a non-null bus for the model test.
        if (bus == nullptr || std::string(bus->name) == "floppy") {
            add(SEVERITY::ERROR, line, "controller-type",
                "<vm_disk_controller_type> '" + type +
                    "' is not a disk bus VirtualBox knows (ide, sata, scsi, sas, pcie, virtio, "
                    "usb)");
            return;
        }
        // An empty model is the bus's default one.
        if (!model.empty() && vboxsim::bus_controller(*bus, model) == nullptr) {
            std::string models;
            // Lists every model that the bus accepts, joined by commas, so the user can pick one
            // without looking it up.
            for (const char* m : bus->types)
                models += std::string(models.empty() ? "" : ", ") + m;
            add(SEVERITY::ERROR, line, "controller-model",
                "controller type '" + type + "' does not go with model '" + model +
                    "' (set both: for " + bus->name + " the model is " + models +
                    "); storagectl fails and the job ends");
        }
        // A mixed-case spelling such as "Sata" matches without regard to case yet equals neither
        // exact form. It is a separate test, so it can appear beside a model error.
        if (strcasecmp(type.c_str(), "sata") == 0 && type != "sata" && type != "SATA") {
            add(SEVERITY::WARNING, line, "sata-spelling",
                "write 'sata' or 'SATA': corvane adds --sataportcount 1 only for those two "
                "spellings");
        }
    }

    // Each test concerns an element that is valid by itself but has no effect because of another
    // one. They are all warnings, since the job can still run.
    void check_dependencies() {
        if (vm_.pf_guest_port != 0 && !vm_.enable_network) {
            add(SEVERITY::WARNING, line_of("pf_guest_port"), "needs-network",
                "<pf_guest_port> has no effect without <enable_network/>: no forwarding rule is "
                "made");
        }
        // Tests for the element in the document, not for a nonzero value as the tests around it
        // do, so an explicit <pf_host_port> of 0 is reported as well.
        if (present("pf_host_port") && vm_.pf_guest_port == 0) {
            add(SEVERITY::WARNING, line_of("pf_host_port"), "needs-guest-port",
                "<pf_host_port> has no effect without <pf_guest_port>");
        }
        if (!reading_.copy_to_shared.empty() && !vm_.enable_shared_directory) {
            add(SEVERITY::WARNING, line_of("copy_to_shared"), "needs-shared-directory",
                "<copy_to_shared> has no effect without <enable_shared_directory/>: nothing is "
                "copied");
        }
        if (vm_.job_duration != 0 && !vm_.fraction_done_filename.empty()) {
            add(SEVERITY::WARNING, line_of("fraction_done_filename"), "progress-unused",
                "<fraction_done_filename> is not read while <job_duration> is set: progress "
                "comes from the elapsed time");
        }
    }

    // Walks the elements as read rather than the collected list, because only they carry line
    // numbers. The messages name <copy_to_shared> outright, so another element of the LIST_ENTRY
    // kind would need its own wording.
    void check_shared_names() {
        for (const JOB_ELEMENT_READ& e : reading_.elements) {
            if (e.element->value != JOB_VALUE::LIST_ENTRY)
                continue;
            if (e.value.empty()) {
                add(SEVERITY::ERROR, e.line, "shared-name", "<copy_to_shared> names no file");
            } else if (!shared_name_is_safe(e.value)) {
                add(SEVERITY::ERROR, e.line, "shared-name",
                    "<copy_to_shared> '" + e.value +
                        "' is absolute or leaves the slot with '..': corvane refuses to copy it");
            }
        }
    }

    // Notes describe what the job needs from a host or how it will behave. They do not affect the
    // exit status, even in strict mode.
    void check_notes() {
        if (vm_.os_name.find("_64") != std::string::npos) {
            add(SEVERITY::NOTE, line_of("os_name"), "needs-acceleration",
                "a 64-bit guest needs hardware acceleration: hosts without usable VT-x/AMD-V (or "
                "that run under a hypervisor) put the job off (\"Please upgrade KESTA to the "
                "latest version.\")");
        }
        if (vm_.enable_remotedesktop) {
            add(SEVERITY::NOTE, line_of("enable_remotedesktop"), "needs-extpack",
                "remote desktop needs VirtualBox's extension pack on the host; without it the "
                "job runs without one");
        }
        if (vm_.job_duration == 0 && vm_.fraction_done_filename.empty()) {
            add(SEVERITY::NOTE, 0, "no-progress",
                "no <job_duration> and no <fraction_done_filename>: progress stays 0 and the job "
                "ends when the guest powers the machine off");
        }
    }

    // Borrowed from the caller, so the report has to outlive the checker. The two members below
    // are filled by the single read in run() and only looked at after that.
    CHECK_REPORT& report_;
    VBOX_MACHINE vm_;
    JOB_READING reading_;
};

const char* severity_word(SEVERITY s) {
    switch (s) {
        case SEVERITY::ERROR:
            return "error";
        case SEVERITY::WARNING:
            return "warning";
        case SEVERITY::NOTE:
            return "note";
    }
    // There is no default case above, which lets the compiler warn when a new SEVERITY has no
    // word. This line is for a value outside the enumeration.
    return "?";
}

}  // namespace

// Returns the closest name, or "" when none is near enough to suggest. On a tie the earlier name
// wins, because only a strictly smaller distance replaces the best. The allowed distance follows
// from the length of the word: 1 edit for up to 3 characters, 2 for 4 or 5, and 3 from 6 upwards.
// With an empty list the distance stays at npos and the result is "".
std::string nearest_name(const std::string& word, const std::vector<std::string>& names) {
    std::string best;
    size_t best_distance = std::string::npos;
    for (const std::string& name : names) {
        size_t d = edit_distance(word, name);
        if (d < best_distance) {
            best_distance = d;
            best = name;
        }
    }
    // Close enough: a few edits, and fewer than half of the word.
    size_t limit = std::min<size_t>(3, std::max<size_t>(1, word.size() / 2));
    return best_distance <= limit ? best : "";
}

CHECK_REPORT check_job_file(const std::string& path) {
    CHECK_REPORT report;
    CHECKER checker(report);
    checker.run(path);
    std::stable_sort(report.findings.begin(), report.findings.end(),
                     [](const CHECK_FINDING& a, const CHECK_FINDING& b) {
                         return (a.line == 0 ? 1 << 30 : a.line) < (b.line == 0 ? 1 << 30 : b.line);
                     });
    return report;
}

// Errors take precedence, so 2 means that there were warnings but no error. Without `strict`,
// warnings leave the status at 0.
int check_exit_status(const CHECK_REPORT& report, bool strict) {
    if (report.errors() > 0)
        return 1;
    if (strict && report.warnings() > 0)
        return 2;
    return 0;
}

// One line per finding in the layout compilers use, such as "job.xml:12: error: ... [bad-value]",
// followed by a line of totals. The line number is left out when it is 0, giving "job.xml: note:
// ...".
std::string report_text(const CHECK_REPORT& report) {
    std::string out;
    for (const CHECK_FINDING& f : report.findings) {
        out += report.file + ":";
        if (f.line > 0)
            out += std::to_string(f.line) + ":";
        out +=
            std::string(" ") + severity_word(f.severity) + ": " + f.message + " [" + f.code + "]\n";
    }
    out += report.file + ": " + std::to_string(report.errors()) + " error(s), " +
           std::to_string(report.warnings()) + " warning(s)\n";
    return out;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    // The byte has to be unsigned: as a signed char, bytes from 0x80 up would be negative and fall
    // into the control-character branch.
    for (unsigned char c : valid_utf8(text)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20) {
            // The escape takes six characters and the terminating null, so eight bytes are enough.
            char esc[8];
            snprintf(esc, sizeof(esc), "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string report_json(const CHECK_REPORT& report) {
    std::string out = "{\"file\":" + json_string(report.file) +
                      ",\"readable\":" + (report.readable ? "true" : "false") +
                      ",\"errors\":" + std::to_string(report.errors()) +
                      ",\"warnings\":" + std::to_string(report.warnings()) + ",\"findings\":[";
    bool first = true;
    for (const CHECK_FINDING& f : report.findings) {
        out += first ? "" : ",";
        first = false;
        out += std::string("{\"severity\":\"") + severity_word(f.severity) +
               "\",\"line\":" + std::to_string(f.line) + ",\"code\":" + json_string(f.code) +
               ",\"message\":" + json_string(f.message) + "}";
    }
    return out + "]}\n";
}

// --- the commands ---

bool parse_host_spec(const std::string& text, HOST_SPEC& host, std::string& error) {
    // Splits the text at commas and handles one key=value item at a time. Keys that are not given
    // leave their field of `host` as it was, and a repeated key overrides the earlier one. On
    // failure `error` is set and `host` may already hold the items before the bad one.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        std::string item = text.substr(start, end - start);
        start = end + 1;
        // Empty items are tolerated, so a doubled or trailing comma does no harm.
        if (item.empty())
            continue;
        // Only the first '=' separates, so a value may contain more of them. It cannot contain a
        // comma.
        size_t eq = item.find('=');
        if (eq == std::string::npos) {
            error = "'" + item + "' is not key=value";
            return false;
        }
        std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        // Shared by the yes/no keys. Another word sets `error` and leaves the field untouched.
        auto yes_no = [&](bool& out) {
            if (value != "yes" && value != "no") {
                error = key + " takes yes or no";
                return false;
            }
            out = value == "yes";
            return true;
        };
        if (key == "version") {
            host.version = value;
        } else if (key == "features") {
            // Features are joined by '+' on the command line and stored with spaces: "vmx+sse2"
            // becomes "vmx sse2".
            std::replace(value.begin(), value.end(), '+', ' ');
            host.features = value;
        } else if (key == "extpack") {
            if (!yes_no(host.extpack))
                return false;
        } else if (key == "extensions_disabled") {
            if (!yes_no(host.extensions_disabled))
                return false;
        } else if (key == "slot") {
            if (value.empty() || value[0] != '/') {
                error = "slot takes an absolute path";
                return false;
            }
            // Trailing slashes are removed because the slot later replaces a scratch path that has
            // none, and "/slot//file" would look wrong. The size test keeps the root "/" itself.
            while (value.size() > 1 && value.back() == '/')
                value.pop_back();
            host.slot = value;
        } else if (key == "slotnum") {
            host.slot_number = atoi(value.c_str());
        } else if (key == "client") {
            if (sscanf(value.c_str(), "%d.%d.%d", &host.client_major, &host.client_minor,
                       &host.client_release) != 3) {
                error = "client takes MAJOR.MINOR.RELEASE";
                return false;
            }
        } else if (key == "cpus") {
            host.cpus = atof(value.c_str());
        } else if (key == "result") {
            host.result_name = value;
        } else if (key == "window") {
            if (!yes_no(host.window))
                return false;
        } else if (key == "sandbox") {
            if (!yes_no(host.sandbox))
                return false;
        } else if (key == "nthreads") {
            host.nthreads = atof(value.c_str());
        } else if (key == "vmimage") {
            host.vmimage = atoi(value.c_str());
        } else if (key == "held_ports") {
            std::replace(value.begin(), value.end(), '+', ' ');
            // Cleared first, so a repeated key replaces the list instead of extending it. An empty
            // value leaves no held ports.
            host.held_ports.clear();
            char* p = &value[0];
            while (*p != 0) {
                char* end = nullptr;
                long port = strtol(p, &end, 10);
                // Rejects an item without digits, a port outside 1 to 65535, and digits followed
                // by anything but a separator or the end. "2222+3389" gives 2222 and 3389, while
                // "22x" fails at the 'x'.
                if (end == p || port < 1 || port > 65535 || (*end != ' ' && *end != 0)) {
                    error = "held_ports takes port numbers joined by '+'";
                    return false;
                }
                host.held_ports.push_back(static_cast<int>(port));
                p = end;
                while (*p == ' ')
                    p++;
            }
        } else {
            error = "unknown key '" + key + "'";
            return false;
        }
    }
    return true;
}

// Joins the arguments into a line that can be pasted into a POSIX shell. Arguments made only of
// the listed characters stay bare for readability; everything else is put in single quotes.
std::string shell_line(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& a : argv) {
        if (!out.empty())
            out += ' ';
        // An empty argument counts as not plain, so it is written as '' and does not vanish from
        // the line.
        bool plain = !a.empty() && a.find_first_not_of(
                                       "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN"
                                       "OPQRSTUVWXYZ0123456789-_./=:,+@%") == std::string::npos;
        if (plain) {
            out += a;
            continue;
        }
        out += '\'';
        for (char c : a)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        out += '\'';
    }
    return out;
}

namespace {

// A clock that never waits: the bring-up's waits and back-offs pass at once.
class INSTANT_CLOCK : public Clock {
  public:
    double now() override { return now_; }
    // Sleeping moves the time forward, so a loop that waits for a deadline still reaches it.
    // Negative waits are ignored, and time never runs backwards.
    void sleep(double seconds) override { now_ += seconds > 0 ? seconds : 0; }

  private:
    // A fixed start makes the rehearsal independent of the time of day.
    double now_ = 1.7e9;
};

// VirtualBox's error layout: the message and the result code, as corvane reads them.
std::string vbox_error(const std::string& message, const char* code_name, const char* code,
                       const char* component, const char* interface) {
    return "VBoxManage: error: " + message + "\nVBoxManage: error: Details: code " + code_name +
           " (" + code + "), component " + component + ", interface " + interface +
           ", callee nsISupports\n";
}

// Records every command and answers as VirtualBox on the described host answers a job that can
// run: no machine of the job is registered yet, the disk image is there and readable, and the
// values of the job are judged by the table of what VirtualBox refuses (vboxsim).
class RECORDING_RUNNER : public COMMAND_RUNNER {
  public:
    RECORDING_RUNNER(const HOST_SPEC& host, std::string scratch)
        : host_(host), scratch_(std::move(scratch)) {}

    std::vector<std::vector<std::string>> commands;

    // Stands in for starting a process. The return value 0 says that the command was run; how it
    // ended is in outcome.exit_status, which can be nonzero. The time limit is ignored, as nothing
    // here takes time.
    int run(const std::vector<std::string>& argv, std::string& output, double,
            SPAWN_OUTCOME& outcome) override {
        outcome = SPAWN_OUTCOME();
        std::vector<std::string> shown = argv;
        for (std::string& a : shown) {
            size_t at;
            // The recorded copy shows the slot's path in place of the scratch directory, so the
            // commands read as they would on the host. The slot must not contain the scratch path,
            // or the search would find it again after each replacement.
            while ((at = a.find(scratch_)) != std::string::npos)
                a.replace(at, scratch_.size(), host_.slot);
        }
        commands.push_back(shown);
        // The answer is worked out from the original arguments and uses the real scratch path,
        // since startvm writes a file there.
        outcome.exit_status = answer(argv, output);
        return 0;
    }

  private:
    // The exit status; `out` gets what VBoxManage prints.
    int answer(const std::vector<std::string>& argv, std::string& out) {
        // Gives "" past the end, so short command lines need no length checks. The subcommand is
        // expected at index 2.
        auto arg = [&](size_t i) { return i < argv.size() ? argv[i] : std::string(); };
        std::string command = arg(2);
        out.clear();
        if (command == "--version") {
            out = host_.version + "\n";
            return 0;
        }
        if (command == "list" && arg(3) == "hostinfo") {
            out = "Host Information:\n\nProcessor count: " +
                  std::to_string(host_.cpus < 1 ? 1 : static_cast<int>(host_.cpus)) + "\n";
            return 0;
        }
        if (command == "list" && arg(3) == "extpacks") {
            out = host_.extpack ? "Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox "
                                  "Extension Pack\nUsable:       true\nVRDE Module:  VBoxVRDP\n"
                                : "Extension Packs: 0\n";
            return 0;
        }
        if (command == "showvminfo") {
            if (!created_) {
                out = vbox_error("Could not find a registered machine named '" + arg(3) + "'",
                                 "VBOX_E_OBJECT_NOT_FOUND", "0x80bb0001", "VirtualBoxWrap",
                                 "IVirtualBox");
                return 1;
            }
            out = "name=\"" + arg(3) + "\"\nVMState=\"" + (started_ ? "running" : "poweroff") +
                  "\"\n";
            return 0;
        }
        if (command == "showhdinfo") {
            // There and readable, and in no machine's use.
            out =
                "UUID:           7c1f4c52-5b1d-4c6e-9a47-0e5d2b7f3a10\nParent UUID:    base\n"
                "State:          created\nType:           normal (base)\nLocation:       " +
                arg(3) + "\nStorage format: VDI\n";
            return 0;
        }
        if (command == "createvm")
            return create(argv, out);
        if (command == "modifyvm")
            return modify(argv, out);
        if (command == "storagectl")
            return storage_controller(argv, out);
        if (command == "startvm") {
            started_ = true;
            // The VM process's log, from which corvane reads its process id.
            std::string dir = scratch_ + "/" + name_ + "/Logs";
            mkdir((scratch_ + "/" + name_).c_str(), 0775);
            mkdir(dir.c_str(), 0775);
            FILE* f = fopen((dir + "/VBox.log").c_str(), "w");
            if (f != nullptr) {
                fputs("00:00:00.000000 Process ID: 4242\n", f);
                fclose(f);
            }
            out = "Waiting for VM \"" + name_ + "\" to power on...\nVM \"" + name_ +
                  "\" has been successfully started.\n";
            return 0;
        }
        return 0;
    }

    // The value of option `name` of the command, "" when it has none.
    static bool option(const std::vector<std::string>& argv, const char* name, std::string& value) {
        // The search starts after the subcommand and stops one short of the end, so an option in
        // last place counts as not given. The first match wins, and `value` is left alone when
        // there is none.
        for (size_t i = 3; i + 1 < argv.size(); i++) {
            if (argv[i] == name) {
                value = argv[i + 1];
                return true;
            }
        }
        return false;
    }

    // An unknown guest type fails before created_ is set, so a later showvminfo still finds no
    // machine. A missing or empty --ostype is accepted.
    int create(const std::vector<std::string>& argv, std::string& out) {
        std::string type;
        if (option(argv, "--ostype", type) && !type.empty() &&
            vboxsim::os_type_id(type) == nullptr) {
            out = vbox_error("Guest OS type '" + type + "' is invalid", "VBOX_E_OBJECT_NOT_FOUND",
                             "0x80bb0001", "VirtualBoxWrap", "IVirtualBox");
            return 1;
        }
        option(argv, "--name", name_);
        created_ = true;
        out = "Virtual machine '" + name_ + "' is created and registered.\n";
        return 0;
    }

    // Goes through the table of ranges rather than the arguments, so options without an entry
    // there are accepted unjudged. With two bad values, the one earlier in the table is reported.
    // A value that is no number gives status 2, and one outside its range gives 1.
    int modify(const std::vector<std::string>& argv, std::string& out) {
        for (const vboxsim::ValueRange& range : vboxsim::modifyvm_ranges()) {
            std::string text;
            if (!option(argv, range.option, text))
                continue;
            unsigned long long value = 0;
            if (!vboxsim::read_option_number(text, value)) {
                out = vbox_error("Invalid argument format: " + text, "NS_ERROR_INVALID_ARG",
                                 "0x80070057", "VBoxManage", "ICommandLine");
                return 2;
            }
            std::string refusal = vboxsim::range_refusal(range, value);
            if (!refusal.empty()) {
                out = vbox_error(refusal, "E_INVALIDARG", "0x80070057", "MachineWrap", "IMachine");
                return 1;
            }
        }
        return 0;
    }

    // Judges the bus and model by the same table lookups as CHECKER::check_controller. Calls
    // without --add, such as those attaching nothing new, succeed at once.
    static int storage_controller(const std::vector<std::string>& argv, std::string& out) {
        std::string bus_name, model;
        if (!option(argv, "--add", bus_name))
            return 0;
        const vboxsim::Bus* bus = vboxsim::find_bus(bus_name);
        if (bus == nullptr) {
            out = vbox_error("Invalid --add argument '" + bus_name + "'", "E_INVALIDARG",
                             "0x80070057", "VBoxManage", "ICommandLine");
            return 1;
        }
        if (option(argv, "--controller", model) && !model.empty() &&
            vboxsim::bus_controller(*bus, model) == nullptr) {
            out = vbox_error("Invalid --type argument '" + model + "'", "E_INVALIDARG",
                             "0x80070057", "VBoxManage", "ICommandLine");
            return 1;
        }
        return 0;
    }

    HOST_SPEC host_;
    // The real directory in which the rehearsal runs; host_.slot is the path shown instead of it.
    std::string scratch_;
    bool created_ = false, started_ = false;
    std::string name_;
};

// The client runtime of the described host: records how corvane leaves when it does not start
// the machine.
class RECORDING_RUNTIME : public RUNTIME_OPS {
  public:
    std::string ending;  // how corvane leaves; empty while it goes on
    int status = 0;

    int report_app_status(double, double, double) override { return 0; }
    int report_app_status_aux(double, double, double, int, double, double) override { return 0; }
    bool time_to_checkpoint() override { return false; }
    int checkpoint_completed() override { return 0; }
    int send_trickle_up(const char*, const char*) override { return 0; }
    int parse_init_data_file() override { return kesta_parse_init_data_file(); }
    int get_init_data(APP_INIT_DATA& aid) override { return kesta_get_init_data(aid); }
    void web_graphics_url(const char*) override {}
    void remote_desktop_addr(const char*) override {}
    void finish(int s) override {
        status = s;
        ending = "corvane ends the job with status " + std::to_string(s);
    }
    int temporary_exit(int delay, const char* reason, bool) override {
        // Putting the job off counts as not started, so the status is nonzero. The reason is added
        // in quotes only when there is one.
        status = 1;
        ending = "corvane puts the job off: the client starts it again in " +
                 std::to_string(delay) + " s" +
                 (reason != nullptr && *reason != 0 ? std::string(" (\"") + reason + "\")" : "");
        return 0;
    }
    void plain_exit(int s) override {
        status = s;
        ending = "corvane exits with status " + std::to_string(s);
    }
};

// Callback for nftw. A nonzero return would stop the walk, so the removal ends at the first entry
// that cannot be deleted.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

bool copy_file(const std::string& from, const std::string& to) {
    FILE* in = open_regular_file(from.c_str());
    if (in == nullptr)
        return false;
    FILE* out = fopen(to.c_str(), "w");
    bool ok = out != nullptr;
    char buf[4096];
    size_t n;
    while (ok && (n = fread(buf, 1, sizeof(buf), in)) > 0)
        ok = fwrite(buf, 1, n, out) == n;
    fclose(in);
    if (out != nullptr)
        ok = fclose(out) == 0 && ok;
    return ok;
}

// Writes the init data the described host's client would give.
bool write_init_data(const HOST_SPEC& host, const std::string& project_dir) {
    // The relative name means that the working directory has to be the scratch slot already.
    FILE* f = fopen("init_data.xml", "w");
    if (f == nullptr)
        return false;
    fprintf(f,
            "<app_init_data>\n<major_version>%d</major_version>\n<minor_version>%d"
            "</minor_version>\n<release>%d</release>\n<slot>%d</slot>\n<result_name>%s"
            "</result_name>\n<project_dir>%s</project_dir>\n<ncpus>%f</ncpus>\n<vbox_window>%d"
            "</vbox_window>\n<using_sandbox>%d</using_sandbox>\n<vm_extensions_disabled>%d"
            "</vm_extensions_disabled>\n<host_info>\n<p_features>%s</p_features>\n</host_info>\n"
            "</app_init_data>\n",
            host.client_major, host.client_minor, host.client_release, host.slot_number,
            host.result_name.c_str(), project_dir.c_str(), host.cpus, host.window ? 1 : 0,
            host.sandbox ? 1 : 0, host.extensions_disabled ? 1 : 0, host.features.c_str());
    fclose(f);
    return true;
}

}  // namespace

// Returns 0 when the machine would come up, and otherwise the error or the status with which
// corvane leaves. `commands` is filled in both cases once start-up was attempted, so the caller
// can see how far it got. `log` is appended to, and `ending` may be null. Since it alters the
// whole process's directory, stderr and environment while it runs, it must not run beside other
// threads that rely on them.
int job_commands(const std::string& job_path, const HOST_SPEC& host,
                 std::vector<std::vector<std::string>>& commands, std::string& log,
                 std::string* ending) {
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) == nullptr)
        return ERR_FOPEN;
    std::string job_file = job_path;
    // Made absolute because the working directory changes before the file is copied.
    if (job_file.empty() || job_file[0] != '/')
        job_file = std::string(cwd) + "/" + job_file;
    // Opened just to find out whether it can be, before a scratch directory exists that would need
    // removing.
    FILE* job = open_regular_file(job_file.c_str());
    if (job == nullptr)
        return ERR_FOPEN;
    fclose(job);
    // mkdtemp replaces the X characters in place, so from then on `scratch` holds the real path.
    // It has to be a writable array, not a pointer to a literal.
    char scratch[] = "/tmp/corvane_check_XXXXXX";
    if (mkdtemp(scratch) == nullptr || chdir(scratch) != 0)
        return ERR_MKDIR;
    // The slot as the client leaves it: the job description, the init data, the disk image.
    std::string project_dir = std::string(scratch) + "/project";
    mkdir(project_dir.c_str(), 0775);
    bool ready = copy_file(job_file, "vbox_job.xml") && write_init_data(host, project_dir);
    const char* user_home = getenv("VBOX_USER_HOME");
    // Copied, because the string that getenv returns can change when the variable is set again.
    // The pointer itself is used later only to tell an unset variable from an empty one.
    std::string saved_user_home = user_home != nullptr ? user_home : "";
    // What corvane logs goes to a file of the scratch slot, not to the admin's terminal.
    fflush(stderr);
    // Keeps a second descriptor for the original stderr, so that it can be put back after the run.
    int saved_stderr = dup(2);
    int log_fd = open("corvane.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd >= 0) {
        dup2(log_fd, 2);
        close(log_fd);
    }

    int retval = ready ? kesta_parse_init_data_file() : ERR_FWRITE;
    if (retval == 0) {
        APP_INIT_DATA aid;
        kesta_get_init_data(aid);
        WRAPPER_OPTIONS options;
        options.requested_cpus = host.nthreads;
        options.image_number = host.vmimage;
        VBOX_MACHINE vm;
        INSTANT_CLOCK clock;
        RECORDING_RUNNER runner(host, scratch);
        RECORDING_RUNTIME runtime;
        // The probe below captures a copy of this list, so it does not depend on `host`. It
        // returns true for a free port: with 2222 held, 2222 gives false and 2223 gives true.
        const std::vector<int> held = host.held_ports;
        set_clock(&clock);
        set_command_runner(&runner);
        set_port_probe(
            [held](int port) { return std::find(held.begin(), held.end(), port) == held.end(); });
        if (start_up(vm, aid, runtime, options, false) == STEP::ENDED) {
            // An ending with status 0 is still one in which no machine was started, so it is
            // turned into 1 and cannot be mistaken for success.
            retval = runtime.status != 0 ? runtime.status : 1;
        } else {
            // What the supervision loop does before the bring-up in a slot without state files.
            double elapsed = 0, cpu = 0;
            load_wrapper_state(elapsed, cpu, vm, job_tie(aid, vm));
            retval = vm.bring_up(false);
            if (retval != 0) {
                // Translates the failed bring-up into the way out that corvane would take for it,
                // and names that as the ending. After a successful bring-up the ending stays as
                // the runtime left it.
                const WAY_OUT& way = way_out(classify_start_failure(retval, vm).way);
                runtime.ending =
                    std::string("corvane's way out: ") + way.name + " (" + way.summary + ")";
            }
        }
        // The clock and the runner are locals of this block, so they have to be withdrawn before
        // it ends or the global pointers would dangle.
        set_port_probe(nullptr);
        set_command_runner(nullptr);
        set_clock(nullptr);
        commands = runner.commands;
        if (ending != nullptr)
            *ending = runtime.ending;
    }

    // Flushed while descriptor 2 still points to the log, so that buffered text does not end up on
    // the terminal.
    fflush(stderr);
    if (saved_stderr >= 0) {
        dup2(saved_stderr, 2);
        close(saved_stderr);
    }
    if (user_home != nullptr)
        setenv("VBOX_USER_HOME", saved_user_home.c_str(), 1);
    else
        unsetenv("VBOX_USER_HOME");
    // Opened by its relative name, so this has to happen before the working directory is restored.
    FILE* logged = fopen("corvane.log", "r");
    if (logged != nullptr) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), logged)) > 0)
            log.append(buf, n);
        fclose(logged);
    }
    size_t at;
    // Shows the slot's path in the log too, as in the recorded commands.
    while ((at = log.find(scratch)) != std::string::npos)
        log.replace(at, strlen(scratch), host.slot);
    if (chdir(cwd) != 0)
        retval = ERR_FOPEN;
    // Done after leaving the directory. FTW_DEPTH visits the contents before the directory holding
    // them, which remove() needs to find it empty, and FTW_PHYS keeps the walk from following
    // symbolic links out of the scratch slot.
    nftw(scratch, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return retval;
}

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The VBoxManage command runner, its two trace logs and error report, and the small queries
// made before a machine is created (home, version, host, extension pack, log signatures).
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/kesta_api.h"
#include "support/clock.h"
#include "support/errors.h"
#include "support/files.h"
#include "vbox/vbm_spawn.h"
#include "vbox/vbox_log.h"
#include "vbox/vbox_machine.h"

namespace {

const char REPLAY_LOG[] = "vbox_replay.txt";
const char TRACE_LOG[] = "vbox_trace.txt";

const char SESSION_LOCKED_NOTE[] =
    "Another VirtualBox management application has locked the session for\n"
    "this VM. KESTA cannot properly monitor this VM\n"
    "and so this job will be aborted.\n\n";
const char SERVICE_UNREACHABLE_NOTE[] =
    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
    "be reinstalled.\n\n";

bool contains(const std::string& text, const char* what) {
    return text.find(what) != std::string::npos;
}

bool contains_any(const std::string& text, std::initializer_list<const char*> whats) {
    for (const char* w : whats) {
        if (contains(text, w))
            return true;
    }
    return false;
}

// The hexadecimal value after the "(" at `open`, up to the next ")" or the end.
unsigned parse_code_at(const std::string& output, size_t open) {
    size_t close = output.find(')', open + 1);
    std::string digits =
        output.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    return static_cast<unsigned>(strtoul(digits.c_str(), nullptr, 16));
}

// The version line of "--version": VirtualBox may print warnings (a missing kernel driver) before
// it, so the last line that begins with a digit is the version; without one, the whole output.
std::string version_text(const std::string& output) {
    std::string found;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(start, end - start);
        if (!line.empty() && line[0] >= '0' && line[0] <= '9')
            found = line;
        start = end + 1;
    }
    // Bounded: the version goes into the log, and a tool gone wrong may answer with megabytes.
    std::string text = vbm_bounded_text(found.empty() ? output : found);
    std::string clean;
    for (char c : text) {
        if (c != '\r' && c != '\n')
            clean += c;
    }
    return clean;
}

// The argument at `i`, or "" past the end.
const std::string& arg_at(const VBM_ARGS& args, size_t i) {
    static const std::string none;
    return i < args.size() ? args[i].text : none;
}

bool has_arg(const VBM_ARGS& args, std::initializer_list<const char*> whats) {
    for (const VBM_ARG& a : args) {
        for (const char* w : whats) {
            if (a.text == w)
                return true;
        }
    }
    return false;
}

// The explanation of an attempt that did not end by itself, for the notes of the error report.
std::string unfinished_note(const SPAWN_OUTCOME& outcome, double bound) {
    char note[160];
    if (outcome.timed_out) {
        snprintf(note, sizeof(note), "VBoxManage did not finish within %.0f s and was killed.\n\n",
                 bound);
    } else {
        snprintf(note, sizeof(note), "VBoxManage was ended by signal %d (%s).\n\n",
                 outcome.term_signal, strsignal(outcome.term_signal));
    }
    return note;
}

// Opens one of the runner's own logs in the slot for appending, without following a symbolic link
// and only when it is a regular file (a FIFO planted there would block the open, a link would
// lead the writes out of the slot). nullptr when it cannot be opened so.
FILE* open_own_log(const char* name) {
    int fd = open_regular_file(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "a");
    if (f == nullptr)
        close(fd);
    return f;
}

bool read_number(const char*& p, long& value) {
    if (*p < '0' || *p > '9')
        return false;
    char* end = nullptr;
    value = strtol(p, &end, 10);
    p = end;
    return true;
}

// VirtualBox's home when neither VBOX_USER_HOME nor HOME says where: ".VirtualBox" in the
// account's home directory; empty when the account has none.
std::string default_vbox_user_home() {
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] == 0) {
        return "";
    }
    return std::string(found->pw_dir) + "/.VirtualBox";
}

}  // namespace

std::string vbm_printable_command(const VBM_ARGS& args) {
    std::string line = "VBoxManage -q ";
    for (size_t i = 0; i < args.size(); ++i) {
        if (i)
            line += ' ';
        if (args[i].quoted) {
            line += '"' + args[i].text + '"';
        } else {
            line += args[i].text;
        }
    }
    return line;
}

double vbm_time_bound(const VBM_ARGS& args) {
    const std::string& command = arg_at(args, 0);
    const std::string& action = arg_at(args, 2);
    bool slow = false;
    for (const char* c : {"startvm", "registervm", "closemedium", "createmedium", "createhd",
                          "createvdi", "clonemedium", "clonehd", "clonevdi", "clonevm",
                          "modifymedium", "modifyhd", "import", "export"}) {
        slow = slow || command == c;
    }
    if (command == "snapshot")  // take, delete, restore, restorecurrent, edit; not list
        slow = action != "list" && action != "showvminfo";
    if (command == "controlvm")
        slow = action == "poweroff" || action == "savestate";
    if (command == "unregistervm")
        slow = has_arg(args, {"--delete", "--delete-all"});
    return slow ? VBM_SLOW_BOUND_SECONDS : VBM_BOUND_SECONDS;
}

std::string vbm_bounded_text(const std::string& text, size_t limit) {
    if (text.size() <= limit)
        return text;
    char tail[64];
    snprintf(tail, sizeof(tail), "\n[... %zu bytes left out]\n", text.size() - limit);
    return text.substr(0, limit) + tail;
}

std::string vbm_answer_line(const VBM_ARGS& args, int result, const std::string& output) {
    char text[160];
    if (result == VBM_E_TOOL_TIMED_OUT) {
        snprintf(text, sizeof(text), "VBoxManage did not finish within %.0f s and was killed",
                 vbm_time_bound(args));
        return text;
    }
    if (result == VBM_E_TOOL_SIGNALLED)
        return "VBoxManage was ended by a signal";
    if (result == VBM_E_GIVEN_UP)
        return "VBoxManage was stopped, or not run, to carry out the client's request";
    if (result == ERR_FOPEN)
        return "VBoxManage could not be started";
    // VirtualBox's layout: "VBoxManage: error: MESSAGE", then "VBoxManage: error: Details: code
    // NAME (0x...), component ..." and a Context line. Other answers: their first line.
    const std::string error = "VBoxManage: error: ";
    std::string message, first, code;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        if (first.empty())
            first = line;
        size_t details = line.find("Details: code ");
        if (details != std::string::npos && code.empty()) {
            size_t from = details + strlen("Details: code ");
            size_t close = line.find(')', from);
            code = line.substr(from,
                               close == std::string::npos ? std::string::npos : close + 1 - from);
        } else if (line.compare(0, error.size(), error) == 0 && message.empty() &&
                   line.compare(error.size(), 9, "Context: ") != 0) {
            message = line.substr(error.size());
        }
    }
    if (message.empty())
        message = first.empty() ? "no answer" : first;
    constexpr size_t MESSAGE_LIMIT = 400;
    constexpr size_t CODE_LIMIT = 80;
    std::string answer =
        message.size() > MESSAGE_LIMIT ? message.substr(0, MESSAGE_LIMIT) + "..." : message;
    if (!code.empty()) {
        answer += ", code " + code.substr(0, CODE_LIMIT);
    } else if (result != 0 && !contains(message, "(0x")) {
        snprintf(text, sizeof(text), ", result %d", result);
        answer += text;
    }
    for (char& c : answer) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    }
    return answer;
}

int vbm_parse_result(const std::string& output) {
    int result = 0;
    bool have_first = false;
    for (size_t pos = output.find("(0x"); pos != std::string::npos;
         pos = output.find("(0x", pos + 1)) {
        unsigned code = parse_code_at(output, pos);
        if (code & 0x80000000u) {
            result = static_cast<int>(code);
            break;
        }
        if (!have_first) {
            result = static_cast<int>(code);
            have_first = true;
        }
    }
    if (contains(output, "RPC_S_SERVER_UNAVAILABLE"))
        result = VBOX_E_RPC_SERVER_UNAVAILABLE;
    return result;
}

int VBOX_MACHINE::vbm_attempt(const VBM_ARGS& args, std::string& output, SPAWN_OUTCOME& outcome) {
    output.clear();
    outcome = SPAWN_OUTCOME();
    std::vector<std::string> argv{"VBoxManage", "-q"};
    for (const VBM_ARG& a : args)
        argv.push_back(a.text);
    // A client's request that is being carried out limits the calls (vbm_spawn.h): none starts
    // once they are given up or the deadline has passed, and one that starts gets the time to it.
    double bound = limited_bound(vbm_time_bound(args));
    last_attempt_bound = bound;
    if (bound <= 0)
        return VBM_E_GIVEN_UP;
    int err = command_runner().run(argv, output, bound, outcome);
    if (err) {
        output.clear();
        outcome = SPAWN_OUTCOME();
        VBOX_LOG("%s vbm_popen popen failed! errno = %d\n", err);
        return ERR_FOPEN;
    }
    // A tool that did not end by itself failed, whatever its output says so far.
    if (outcome.given_up)
        return VBM_E_GIVEN_UP;
    if (outcome.timed_out)
        return VBM_E_TOOL_TIMED_OUT;
    if (outcome.term_signal)
        return VBM_E_TOOL_SIGNALLED;
    return vbm_parse_result(output);
}

int VBOX_MACHINE::vbm_popen(const VBM_ARGS& args, std::string& output) {
    SPAWN_OUTCOME outcome;
    return vbm_attempt(args, output, outcome);
}

void VBOX_MACHINE::append_replay_line(const std::string& command) {
    FILE* f = open_own_log(REPLAY_LOG);
    if (!f)
        return;
    fprintf(f, "%s\n", command.c_str());
    fclose(f);
}

void VBOX_MACHINE::append_trace_entry(const std::string& command, const std::string& output,
                                      int result) {
    append_replay_line(command);
    FILE* f = open_own_log(TRACE_LOG);
    if (!f)
        return;
    fprintf(f, "%s\nCommand: %s\nExit Code: %d\nOutput:\n%s\n", vbox_log_prefix().c_str(),
            command.c_str(), result, vbm_bounded_text(output).c_str());
    fclose(f);
}

int VBOX_MACHINE::vbm_command(const VBM_ARGS& args, std::string& command, std::string& output,
                              const std::string& item, bool report_errors, bool retry_all,
                              bool trace) {
    command = vbm_printable_command(args);
    int retries = 0;
    bool given_up_while_running = false;
    double delay = 1.0;
    std::string notes;
    int result;
    for (;;) {
        SPAWN_OUTCOME outcome;
        result = vbm_attempt(args, output, outcome);
        given_up_while_running = outcome.given_up;
        // The logs of the calls hold the programs that ran, not those never started.
        if (trace && (result != VBM_E_GIVEN_UP || outcome.given_up))
            append_trace_entry(command, output, result);
        if (result == 0)
            break;
        if (result == VBM_E_TOOL_TIMED_OUT || result == VBM_E_TOOL_SIGNALLED) {
            std::string note = unfinished_note(outcome, last_attempt_bound);
            if (!contains(notes, note.c_str()))
                notes += note;
        }
        if (result == VBM_E_TOOL_TIMED_OUT) {
            // A stall is logged when it happens, also for callers that report nothing.
            VBOX_LOG(
                "%s Error in %s for VM: VBoxManage did not finish within %.0f s and was "
                "killed\nCommand:\n%s\nOutput:\n%s\n",
                item.c_str(), last_attempt_bound, command.c_str(),
                vbm_bounded_text(output).c_str());
        }
        bool special = false;
        if (result == VBOX_E_SESSION_LOCKED) {
            if (!contains(notes, "Another VirtualBox management"))
                notes += SESSION_LOCKED_NOTE;
            if (retries)
                delay *= 2;
            special = true;
        }
        if (result == VBOX_E_SERVICE_UNREACHABLE) {
            if (!contains(notes, "Unable to communicate with VirtualBox")) {
                notes += SERVICE_UNREACHABLE_NOTE;
            }
            if (retries)
                delay *= 2;
            special = true;
        }
        // A command that ran past its bound is not tried again at the same bound: no single
        // step holds the caller for more than about one bound.
        if (result == VBM_E_TOOL_TIMED_OUT || result == VBM_E_GIVEN_UP)
            break;
        if (!retry_all && !special)
            break;
        if (retries > 4)
            break;
        ++retries;
        // A quit or abort ends the back-off too (the last answer stands).
        if (!limited_sleep(delay))
            break;
    }
    if (result == VBM_E_GIVEN_UP) {
        // Not an error of VirtualBox's: one line, whatever report_errors says, when a running
        // program was stopped (not for those never started).
        if (given_up_while_running)
            VBOX_LOG("%s NOTE: %s for VM was stopped to carry out the client's request.\n",
                     item.c_str());
        return result;
    }
    if (result != 0 && report_errors) {
        std::string logged = vbm_bounded_text(output);
        if (!notes.empty()) {
            output += "\nNotes:\n\n" + notes;
            logged += "\nNotes:\n\n" + notes;
        }
        VBOX_LOG("%s Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s\n", item.c_str(), result,
                 command.c_str(), logged.c_str());
    }
    return result;
}

int VBOX_MACHINE::detect_virtualbox() {
    APP_INIT_DATA aid;
    kesta_get_init_data(aid);
    const char* user_home = getenv("VBOX_USER_HOME");
    const char* home = getenv("HOME");
    if (user_home) {
        vbox_user_home = user_home;
    } else if (home) {
        vbox_user_home = std::string(home) + "/.VirtualBox";
    }
    if ((aid.using_sandbox || !home) && aid.project_dir[0] == 0) {
        // No project folder (a run by hand): a folder beside it would be made at the root of the
        // file system. VirtualBox keeps its own default home (in the user's home directory).
        if (!user_home) {
            vbox_user_home = default_vbox_user_home();
            VBOX_LOG(
                "%s NOTE: No HOME and no project folder: VirtualBox uses its own default home "
                "(%s).\n",
                vbox_user_home.empty() ? "unknown" : vbox_user_home.c_str());
        }
    } else if (aid.using_sandbox || !home) {
        vbox_user_home = std::string(aid.project_dir) + "/../virtualbox";
        if (!kesta_file_exists(vbox_user_home.c_str())) {
            (void)kesta_mkdir(vbox_user_home.c_str());
        }
        if (setenv("VBOX_USER_HOME", vbox_user_home.c_str(), 1) != 0) {
            VBOX_LOG("%s Failed to modify the VBOX_USER_HOME path.\n");
        }
    }
    // What the service log holds already was written before this run.
    struct stat svc;
    service_log_start = 0;
    service_log_dev = service_log_ino = 0;
    if (stat((vbox_user_home + "/VBoxSVC.log").c_str(), &svc) == 0) {
        service_log_start = svc.st_size;
        service_log_dev = svc.st_dev;
        service_log_ino = svc.st_ino;
    }
    std::string command, output;
    int result = vbm_command({{"--version"}}, command, output, "version check", true, true, true);
    vbox_version = version_text(output);
    return result;
}

bool VBOX_MACHINE::check_host_ready(std::string& message) {
    std::string command, output;
    int result =
        vbm_command({{"list"}, {"hostinfo"}}, command, output, "host info", true, true, true);
    bool ready = result == 0;
    if (output.empty()) {
        VBOX_LOG(
            "%s WARNING: Communication with VM Hypervisor failed. (Possibly Out of "
            "Memory).\n");
        message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
        ready = false;
    }
    if (!contains(output, "Processor count:")) {
        VBOX_LOG("%s WARNING: Communication with VM Hypervisor failed.\n");
        message = "Communication with VM Hypervisor failed.";
        ready = false;
    }
    if (contains(output, "WARNING: The vboxdrv kernel module is not loaded.")) {
        std::string p = vbox_log_prefix();
        vbox_emit(
            "%s WARNING: The vboxdrv kernel module is not loaded.\n%s WARNING: Please "
            "update/recompile VirtualBox kernel drivers.\n",
            p.c_str(), p.c_str());
        message = "Please update/recompile VirtualBox kernel drivers.";
        ready = false;
    }
    return ready;
}

bool VBOX_MACHINE::vbox_version_after(int major, int minor, int release) const {
    const char* p = vbox_version.c_str();
    long v[3];
    for (int i = 0; i < 3; ++i) {
        if (i && *p++ != '.')
            return false;
        if (!read_number(p, v[i]))
            return false;
    }
    if (v[0] != major)
        return v[0] > major;
    if (v[1] != minor)
        return v[1] > minor;
    return v[2] > release;
}

bool VBOX_MACHINE::has_vrdp_extension_pack() {
    std::string command, output;
    int result = vbm_command({{"list"}, {"extpacks"}}, command, output, "extpack detection", false,
                             false, true);
    // VirtualBox 7.2 renamed the pack; both names are the Oracle pack with the VRDP module.
    return result == 0 &&
           contains_any(output, {"Oracle VM VirtualBox Extension Pack",
                                 "Oracle VirtualBox Extension Pack"}) &&
           contains(output, "VBoxVRDP");
}

bool VBOX_MACHINE::is_session_locked_error(int result) {
    return result == VBOX_E_SESSION_LOCKED;
}

bool VBOX_MACHINE::log_shows_guest_out_of_memory() const {
    return contains(vm_log, "EXIT_OUT_OF_MEMORY");
}

bool VBOX_MACHINE::log_shows_host_out_of_memory() const {
    return contains_any(vm_log, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"});
}

bool VBOX_MACHINE::log_shows_hwvirt_unsupported() const {
    return contains_any(vm_log, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool VBOX_MACHINE::log_shows_hwvirt_in_use() const {
    return contains_any(vm_log, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool VBOX_MACHINE::log_shows_hwvirt_disabled() const {
    return contains_any(vm_log, {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                                 "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED"});
}

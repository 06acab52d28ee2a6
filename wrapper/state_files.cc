// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "wrapper/state_files.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "runtime/app_init_data.h"
#include "support/files.h"
#include "support/xml.h"
#include "vbox/vbox_machine.h"
#include "wrapper/log.h"
#include "wrapper/ops.h"

namespace {

// Without a usable state file the host port is the job description's: keep it only while no
// other program holds it, else leave the choice of a free port to the bring-up.
void keep_job_host_port_if_free(VBOX_MACHINE& vm) {
    if (vm.pf_guest_port == 0 || vm.pf_host_port == 0 || loopback_port_is_free(vm.pf_host_port))
        return;
    char buf[256];
    fprintf(stderr,
            "%s NOTE: Host port %d of the job description is in use; a free port will be used.\n",
            vm_log_prefix(buf, sizeof(buf)), vm.pf_host_port);
    vm.pf_host_port = 0;
}

std::function<bool(int)>& port_probe() {
    static std::function<bool(int)> probe;
    return probe;
}

}  // namespace

void set_port_probe(std::function<bool(int port)> probe) {
    port_probe() = std::move(probe);
}

bool loopback_port_is_free(int port) {
    if (port <= 0 || port > 65535)
        return false;
    if (port_probe())
        return port_probe()(port);
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return true;  // nothing learnt: leave the port to the bring-up as it is
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bound = bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(sock);
    return bound;
}

namespace {

// Reads at most `limit` bytes from the start of `name`, without following a symbolic link and
// only from a regular file. False when there is no such file to read.
bool read_small_file(const char* name, size_t limit, std::string& out) {
    out.clear();
    int fd = open_regular_file(name, O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        return false;
    out.resize(limit);
    size_t got = 0;
    while (got < limit) {
        ssize_t n = read(fd, &out[got], limit - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fd);
    out.resize(got);
    return true;
}

// The next number of `p` as strtod reads it (leading blanks skipped); false when there is none.
bool next_double(const char*& p, double& value) {
    char* end = nullptr;
    value = strtod(p, &end);
    if (end == p)
        return false;
    p = end;
    return true;
}

// The next integer of `p` as strtol reads it; false when there is none. One beyond the range of
// long saturates (and is refused by the caller's range check).
bool next_long(const char*& p, long& value) {
    char* end = nullptr;
    errno = 0;
    value = strtol(p, &end, 10);
    if (end == p)
        return false;
    p = end;
    return true;
}

void log_ignored_file(const char* name, const std::string& why) {
    char buf[256];
    fprintf(stderr, "%s WARNING: Ignoring %s: %s.\n", vm_log_prefix(buf, sizeof(buf)), name,
            why.c_str());
}

void log_unusable_state(const char* why) {
    log_ignored_file(STATE_FILE_NAME, why);
}

// The line of `text` that begins with "job ", without that word: the job a file belongs to.
// False when there is none.
bool find_job_line(const std::string& text, std::string& job) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(start, 4, "job ") == 0) {
            job = text.substr(start + 4, end - start - 4);
            if (!job.empty() && job.back() == '\r')
                job.pop_back();
            return true;
        }
        start = end + 1;
    }
    return false;
}

// False, logged, when `text` names a job other than `job`.
bool belongs_to_job(const char* name, const std::string& text, const std::string& job) {
    std::string owner;
    if (!find_job_line(text, owner) || owner == job)
        return true;
    log_ignored_file(name, "it belongs to another job ('" + owner + "')");
    return false;
}

constexpr size_t SNAPSHOT_NAME_LIMIT = 255;

}  // namespace

std::string job_tie(const APP_INIT_DATA& aid, const VBOX_MACHINE& vm) {
    std::string tie;
    if (vm.standalone) {
        char* cwd = getcwd(nullptr, 0);
        if (cwd != nullptr)
            tie = cwd;
        free(cwd);
    } else {
        tie = aid.result_name;
    }
    for (char& c : tie) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    return tie;
}

int save_wrapper_state(double job_elapsed, double job_cpu_time, const VBOX_MACHINE& vm,
                       const std::string& snapshot, const std::string& job, int recoveries) {
    char line[512];
    snprintf(line, sizeof(line), "%f %f %d %d", job_elapsed, job_cpu_time, vm.pf_host_port,
             vm.remote_desktop_port);
    std::string text = line;
    if (!snapshot.empty())
        text += " " + snapshot;
    text += "\njob " + job + "\n";
    if (recoveries > 0)
        text += "recoveries " + std::to_string(recoveries) + "\n";
    return replace_file_durably(STATE_FILE_NAME, STATE_FILE_TEMP_NAME, text);
}

void load_wrapper_state(double& job_elapsed, double& job_cpu_time, VBOX_MACHINE& vm,
                        const std::string& job, int* recoveries) {
    job_elapsed = 0;
    job_cpu_time = 0;
    if (recoveries != nullptr)
        *recoveries = 0;
    vm.checkpoint_snapshot.clear();
    // The file is short; what lies beyond the first 8 KiB is not looked at.
    std::string text;
    if (!read_small_file(STATE_FILE_NAME, 8192, text) ||
        !belongs_to_job(STATE_FILE_NAME, text, job)) {
        keep_job_host_port_if_free(vm);
        return;
    }
    const char* p = text.c_str();
    double elapsed = 0;
    double cpu = 0;
    long host_port = 0;
    long desktop_port = 0;
    if (!next_double(p, elapsed) || !next_double(p, cpu) || !next_long(p, host_port) ||
        !next_long(p, desktop_port)) {
        keep_job_host_port_if_free(vm);
        return;
    }
    // The snapshot's name: the rest of the first line's next word, when there is one.
    while (*p == ' ' || *p == '\t')
        ++p;
    size_t length = strcspn(p, " \t\r\n");
    std::string snapshot(p, length);
    const char* why = nullptr;
    if (!std::isfinite(elapsed) || elapsed < 0) {
        why = "its elapsed time is not a finite number of 0 or more";
    } else if (!std::isfinite(cpu) || cpu < 0) {
        why = "its CPU time is not a finite number of 0 or more";
    } else if (host_port < 0 || host_port > 65535 || desktop_port < 0 || desktop_port > 65535) {
        why = "a port is outside 0..65535";
    } else if (snapshot.size() > SNAPSHOT_NAME_LIMIT) {
        why = "its snapshot name is longer than 255 bytes";
    }
    if (why != nullptr) {
        log_unusable_state(why);
        keep_job_host_port_if_free(vm);
        return;
    }
    job_elapsed = elapsed;
    job_cpu_time = cpu;
    vm.pf_host_port = static_cast<int>(host_port);
    vm.remote_desktop_port = static_cast<int>(desktop_port);
    vm.checkpoint_snapshot = snapshot;
    // "recoveries N" on a line of its own: the restarts of a machine stopped from outside since
    // this checkpoint (none in a file of an older version).
    size_t at = text.find("\nrecoveries ");
    if (recoveries != nullptr && at != std::string::npos) {
        long n = strtol(text.c_str() + at + 12, nullptr, 10);
        *recoveries = n < 0 ? 0 : n > 1000 ? 1000 : static_cast<int>(n);
    }
}

bool state_records_checkpoint(double job_elapsed, double job_cpu_time) {
    return job_elapsed > 0 || job_cpu_time > 0;
}

int save_job_outcome(const JOB_OUTCOME& outcome, const std::string& job) {
    char text[64];
    snprintf(text, sizeof(text), "%d\n%s", outcome.status,
             outcome.write_output_file ? "output\n" : "");
    return replace_file_durably(OUTCOME_FILE_NAME, OUTCOME_FILE_TEMP_NAME,
                                std::string(text) + "job " + job + "\n");
}

bool load_job_outcome(JOB_OUTCOME& outcome, const std::string& job) {
    std::string text;
    if (!read_small_file(OUTCOME_FILE_NAME, 8192, text))
        return false;
    const char* p = text.c_str();
    long status = 0;
    if (!next_long(p, status) || status < INT32_MIN || status > INT32_MAX || *p != '\n') {
        log_ignored_file(OUTCOME_FILE_NAME, "it holds no exit status");
        return false;
    }
    if (!belongs_to_job(OUTCOME_FILE_NAME, text, job))
        return false;
    outcome.status = static_cast<int>(status);
    // The lines after the status: "output" when the completion file is due, the job line.
    outcome.write_output_file = false;
    for (const char* line = p + 1; *line != 0;) {
        const char* end = strchr(line, '\n');
        size_t length = end == nullptr ? strlen(line) : static_cast<size_t>(end - line);
        if (length == 6 && strncmp(line, "output", 6) == 0 && end != nullptr)
            outcome.write_output_file = true;
        if (end == nullptr)
            break;
        line = end + 1;
    }
    return true;
}

void write_completion_file() {
    FILE* f = fopen("output", "we");
    if (f == nullptr)
        return;
    fwrite("Work Unit completed!\n", 1, 21, f);
    fclose(f);
}

PROGRESS_FILE read_progress_file(double& progress, const VBOX_MACHINE& vm) {
    // The guest can write the shared folder: only a regular file is read, opened without
    // blocking (a FIFO would block the open), and only its last 32 bytes.
    struct stat st;
    int fd = open_regular_file(vm.fraction_done_filename.c_str(), O_RDONLY, 0, &st);
    if (fd < 0)
        return PROGRESS_FILE::UNREADABLE;
    off_t start = st.st_size > 32 ? st.st_size - 32 : 0;
    char tail[33];
    ssize_t n;
    do {
        n = pread(fd, tail, 32, start);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n < 0)
        return PROGRESS_FILE::UNREADABLE;
    tail[n] = 0;
    // Each line of the tail (the first may be the end of a longer one) that begins with a
    // number replaces the candidate; a NUL byte ends the text, as it ends a line read by fgets.
    double candidate = 0;
    bool found = false;
    const char* line = tail;
    while (*line != 0) {
        double value;
        if (sscanf(line, "%lf", &value) == 1 && std::isfinite(value)) {
            candidate = value;
            found = true;
        }
        const char* end = strchr(line, '\n');
        if (end == nullptr)
            break;
        line = end + 1;
    }
    if (!found)
        return PROGRESS_FILE::NO_NUMBER;
    if (candidate < 0)
        candidate = 0;
    if (candidate > 1)
        candidate = 1;
    progress = candidate;
    return PROGRESS_FILE::NUMBER;
}

namespace {

// Writes `text` as the whole content of `name` through an MIO_STREAM; false when the file
// cannot be created or written.
bool write_endpoint_file(const char* name, const char* text) {
    FILE* f = kesta_fopen(name, "w");
    if (f == nullptr)
        return false;
    MIO_STREAM mf;
    mf.attach_file(f);
    bool written = mf.printf("%s", text) > 0;
    return fclose(f) == 0 && written;
}

void report_endpoint_file_failure(const char* name) {
    char buf[256];
    fprintf(stderr, "%s WARNING: Could not write '%s'.\n", vm_log_prefix(buf, sizeof(buf)), name);
}

}  // namespace

void publish_port_forward(const APP_INIT_DATA&, const VBOX_MACHINE& vm, RUNTIME_OPS& rt) {
    if (vm.pf_guest_port == 0 || vm.pf_host_port == 0)
        return;
    char text[512];
    snprintf(text, sizeof(text),
             "<port_forwarding>\n"
             "  <rule>\n"
             "    <host_port>%d</host_port>\n"
             "    <guest_port>%d</guest_port>\n"
             "  </rule>\n"
             "</port_forwarding>\n",
             vm.pf_host_port, vm.pf_guest_port);
    if (!write_endpoint_file("vbox_port_forward.xml", text)) {
        report_endpoint_file_failure("vbox_port_forward.xml");
    }
    char url[256];
    snprintf(url, sizeof(url), "http://localhost:%d", vm.pf_host_port);
    rt.web_graphics_url(url);
}

void publish_port_forward(const APP_INIT_DATA& aid, const VBOX_MACHINE& vm) {
    publish_port_forward(aid, vm, kesta_runtime_ops());
}

void publish_remote_desktop(const APP_INIT_DATA&, const VBOX_MACHINE& vm, RUNTIME_OPS& rt) {
    if (vm.remote_desktop_port == 0)
        return;
    char text[256];
    snprintf(text, sizeof(text),
             "<remote_desktop>\n"
             "  <host_port>%d</host_port>\n"
             "</remote_desktop>\n",
             vm.remote_desktop_port);
    if (!write_endpoint_file("vbox_remote_desktop.xml", text)) {
        report_endpoint_file_failure("vbox_remote_desktop.xml");
    }
    char address[256];
    snprintf(address, sizeof(address), "localhost:%d", vm.remote_desktop_port);
    rt.remote_desktop_addr(address);
}

void publish_remote_desktop(const APP_INIT_DATA& aid, const VBOX_MACHINE& vm) {
    publish_remote_desktop(aid, vm, kesta_runtime_ops());
}

std::string floppy_text(const APP_INIT_DATA& aid, const VBOX_MACHINE& vm) {
    std::string text;
    if (!vm.enable_oska_dataformat) {
        if (read_file_string("init_data.xml", text) != 0) {
            char buf[256];
            fprintf(stderr, "%s can't write init_data.xml to floppy abstration device\n",
                    vm_log_prefix(buf, sizeof(buf)));
            text.clear();
        }
        return text;
    }
    char line[512];
    text += "KESTA_USERNAME=";
    text += aid.user_name;
    text += "\n";
    text += "KESTA_AUTHENTICATOR=";
    text += aid.authenticator;
    text += "\n";
    snprintf(line, sizeof(line), "KESTA_USERID=%d\n", aid.userid);
    text += line;
    snprintf(line, sizeof(line), "KESTA_HOSTID=%d\n", aid.hostid);
    text += line;
    snprintf(line, sizeof(line), "KESTA_USER_TOTAL_CREDIT=%.17g\n", aid.user_total_credit);
    text += line;
    snprintf(line, sizeof(line), "KESTA_HOST_TOTAL_CREDIT=%.17g\n", aid.host_total_credit);
    text += line;
    return text;
}

void post_init_data_to_floppy(const APP_INIT_DATA& aid, VBOX_MACHINE& vm, MACHINE_OPS& ops) {
    if (!vm.enable_floppyio)
        return;
    (void)ops.send_floppy(floppy_text(aid, vm));
}

void post_init_data_to_floppy(const APP_INIT_DATA& aid, VBOX_MACHINE& vm) {
    VBOX_MACHINE_OPS ops(vm);
    post_init_data_to_floppy(aid, vm, ops);
}

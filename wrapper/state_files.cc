#include "wrapper/state_files.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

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

}  // namespace

bool loopback_port_is_free(int port) {
    if (port <= 0 || port > 65535)
        return false;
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

void save_wrapper_state(double job_elapsed, double job_cpu_time, const VBOX_MACHINE& vm) {
    FILE* f = fopen(STATE_FILE_TEMP_NAME, "w");
    if (f == nullptr)
        return;
    bool written = fprintf(f, "%f %f %d %d\n", job_elapsed, job_cpu_time, vm.pf_host_port,
                           vm.remote_desktop_port) > 0;
    written = fflush(f) == 0 && written;
    written = fsync(fileno(f)) == 0 && written;
    written = fclose(f) == 0 && written;
    if (!written || rename(STATE_FILE_TEMP_NAME, STATE_FILE_NAME) != 0) {
        unlink(STATE_FILE_TEMP_NAME);
    }
}

void load_wrapper_state(double& job_elapsed, double& job_cpu_time, VBOX_MACHINE& vm) {
    job_elapsed = 0;
    job_cpu_time = 0;
    FILE* f = fopen(STATE_FILE_NAME, "r");
    if (f == nullptr) {
        keep_job_host_port_if_free(vm);
        return;
    }
    double elapsed = 0;
    double cpu = 0;
    int host_port = 0;
    int desktop_port = 0;
    int fields = fscanf(f, "%lf %lf %d %d", &elapsed, &cpu, &host_port, &desktop_port);
    fclose(f);
    if (fields != 4) {
        keep_job_host_port_if_free(vm);
        return;
    }
    job_elapsed = elapsed;
    job_cpu_time = cpu;
    vm.pf_host_port = host_port;
    vm.remote_desktop_port = desktop_port;
}

void read_progress_file(double& progress, const VBOX_MACHINE& vm) {
    FILE* f = fopen(vm.fraction_done_filename.c_str(), "r");
    if (f == nullptr)
        return;
    double candidate = 0;
    if (fseek(f, -32, SEEK_END) != 0)
        rewind(f);
    char line[256];
    while (fgets(line, sizeof(line), f) != nullptr) {
        double value;
        if (sscanf(line, "%lf", &value) == 1)
            candidate = value;
    }
    fclose(f);
    if (!(candidate >= 0))
        candidate = 0;  // also NaN
    if (candidate > 1)
        candidate = 1;
    progress = candidate;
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

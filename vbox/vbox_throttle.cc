// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Limits put on the machine (CPU cap, network bandwidth, the network cable, the VM process's
// priority) and what it consumed (CPU time, network bytes).
#include <dirent.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/proc.h"
#include "vbox/vbox_log.h"
#include "vbox/vbox_machine.h"

namespace {

VBM_ARG q(const std::string& text) {
    return {text, true};
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The sum of every c="..." attribute value (text that is not a number counts 0, and so do "nan",
// "inf" and values beyond the range of a double, which would spoil the sum for good).
double sum_counter_values(const std::string& output) {
    double sum = 0;
    const char key[] = "c=\"";
    for (size_t pos = output.find(key); pos != std::string::npos; pos = output.find(key, pos + 1)) {
        // An attribute named c, not the end of a longer name.
        if (pos > 0 && is_name_char(output[pos - 1]))
            continue;
        size_t start = pos + strlen(key);
        size_t end = output.find('"', start);
        std::string value =
            output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        char* stop = nullptr;
        double v = strtod(value.c_str(), &stop);
        if (stop != value.c_str() && std::isfinite(v))
            sum += v;
    }
    return sum;
}

}  // namespace

int VBOX_MACHINE::set_cpu_cap(int percent) {
    VBOX_LOG("%s Setting CPU throttle for VM. (%d%%)\n", percent);
    std::string command, output;
    return vbm_command(
        {{"controlvm"}, q(vm_target), {"cpuexecutioncap"}, {std::to_string(percent)}}, command,
        output, "CPU throttle", true, true, true);
}

int VBOX_MACHINE::set_bandwidth_limit(int kilobytes) {
    if (kilobytes) {
        VBOX_LOG("%s Setting network throttle for VM. (%dKB)\n", kilobytes);
    } else {
        VBOX_LOG("%s Setting network throttle for VM. (1024GB)\n");
    }
    std::string command, output;
    const VBM_ARG target = q(vm_target);
    if (!vbox_version_after(4, 2, 0)) {
        return vbm_command({{"modifyvm"}, target, {"--nicspeed1"}, {std::to_string(kilobytes)}},
                           command, output, "network throttle", true, true, true);
    }
    if (kilobytes) {
        return vbm_command({{"bandwidthctl"},
                            target,
                            {"set"},
                            q(vm_target + "_net"),
                            {"--limit"},
                            {std::to_string(kilobytes) + "K"}},
                           command, output, "network throttle (set)", true, true, true);
    }
    return vbm_command(
        {{"bandwidthctl"}, target, {"set"}, q(vm_target + "_net"), {"--limit"}, {"1024G"}}, command,
        output, "network throttle (set default value)", true, true, true);
}

int VBOX_MACHINE::set_cable_connected(bool enabled) {
    network_suspended = !enabled;
    if (enabled) {
        VBOX_LOG("%s Enabling network access for VM.\n");
    } else {
        VBOX_LOG("%s Disabling network access for VM.\n");
    }
    // VirtualBox refuses modifyvm on a running machine (its session is locked); the link state of
    // a running machine's adapter is changed through controlvm.
    VBM_ARGS args;
    if (online) {
        args = {{"controlvm"}, q(vm_target), {"setlinkstate1"}, {enabled ? "on" : "off"}};
    } else {
        args = {{"modifyvm"}, q(vm_target), {"--cableconnected1"}, {enabled ? "on" : "off"}};
    }
    std::string command, output;
    return vbm_command(args, command, output, enabled ? "enable network" : "disable network", true,
                       true, true);
}

void VBOX_MACHINE::set_vm_priority(int nice_value) {
    // On Linux a nice value belongs to one thread: the process's id names only its main thread,
    // so each thread listed under /proc/PID/task is set by its own id.
    std::string tasks = "/proc/" + std::to_string(vm_pid) + "/task";
    bool any = false;
    if (DIR* dir = opendir(tasks.c_str())) {
        while (dirent* entry = readdir(dir)) {
            char* end = nullptr;
            long tid = strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || tid <= 0)
                continue;
            (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_value);
            any = true;
        }
        closedir(dir);
    }
    if (!any)
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid), nice_value);
}

void VBOX_MACHINE::lower_priority() {
    if (!vm_pid)
        return;
    set_vm_priority(10);
    VBOX_LOG("%s Lowering VM Process priority.\n");
}

void VBOX_MACHINE::restore_priority() {
    if (!vm_pid)
        return;
    set_vm_priority(0);
    VBOX_LOG("%s Restoring VM Process priority.\n");
}

double VBOX_MACHINE::vm_cpu_time() {
    double t = vm_pid ? process_tree_cpu_time(vm_pid) : 0;
    if (t > peak_cpu_time)
        peak_cpu_time = t;
    return peak_cpu_time;
}

int VBOX_MACHINE::read_bytes_counter(const char* pattern, const char* item, double& out) {
    std::string command, output;
    int r = vbm_command({{"debugvm"}, q(vm_target), {"statistics"}, {"--pattern"}, q(pattern)},
                        command, output, item, true, true, true);
    if (r)
        return r;
    out = sum_counter_values(output);
    return 0;
}

int VBOX_MACHINE::read_bytes_received(double& out) {
    return read_bytes_counter("/Devices/*/ReceiveBytes", "get bytes received", out);
}

int VBOX_MACHINE::read_bytes_sent(double& out) {
    return read_bytes_counter("/Devices/*/TransmitBytes", "get bytes sent", out);
}

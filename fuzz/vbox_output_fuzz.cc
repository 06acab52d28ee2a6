// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Fuzzes the readers of VBoxManage's output and of VBox.log in VBOX_MACHINE, driven through the
// command runner: the input is split at the byte 0x1e into parts; the first part is the machine's
// VBox.log, and every VBoxManage command the operations run is answered with the next part (in
// turn, starting over after the last; a first byte of 1 to 4 makes the program end otherwise).
// The operations are the ones that read what VirtualBox says: version and extension-pack
// detection, the host check, the registration query, the disk-image queries, the state poll with
// its guest-log echo, the process-id search, the stale snapshot list and the network counters. A
// virtual clock makes the retries' waits instant.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "support/fake_clock.h"
#include "vbox/vbm_spawn.h"
#include "vbox/vbox_machine.h"

namespace {

// Answers each command with the next part of the input; never starts a program.
class ScriptedRunner : public COMMAND_RUNNER {
  public:
    std::vector<std::string> answers;
    size_t next = 0;
    int run(const std::vector<std::string>&, std::string& output, double,
            SPAWN_OUTCOME& outcome) override {
        outcome = SPAWN_OUTCOME();
        output = answers.empty() ? std::string() : answers[next++ % answers.size()];
        // A first byte of 1 to 4 says how the program ended instead of exiting with 0: killed
        // at its bound, ended by a signal, exited with 1; 4: it could not be started.
        if (!output.empty() && output[0] >= 1 && output[0] <= 4) {
            char how = output[0];
            output.erase(0, 1);
            if (how == 1) {
                outcome.timed_out = true;
                outcome.term_signal = 9;
            } else if (how == 2) {
                outcome.term_signal = 11;
            } else if (how == 3) {
                outcome.exit_status = 1;
            } else {
                output.clear();
                return 2;  // ENOENT
            }
        }
        return 0;
    }
};

std::vector<std::string> split(const uint8_t* data, size_t size) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0x1e)
            parts.emplace_back();
        else
            parts.back() += static_cast<char>(data[i]);
    }
    return parts;
}

void check_machine(const VBOX_MACHINE& vm) {
    if (vm.vm_pid < 0)
        abort();
    // A state poll sets at most one of the running sub-states.
    if (vm.suspended && !vm.online)
        abort();
    if (vm.crashed && vm.online)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FakeClock clock;
    static ScriptedRunner runner;
    fuzz::PrivateDir in_dir;
    set_command_runner(&runner);
    // The trace logs would grow with every run.
    unlink("vbox_replay.txt");
    unlink("vbox_trace.txt");

    std::vector<std::string> parts = split(data, size);
    mkdir("m", 0755);
    mkdir("m/Logs", 0755);
    fuzz::write_file("m/Logs/VBox.log", parts[0].data(), parts[0].size());
    runner.answers.assign(parts.begin() + 1, parts.end());
    runner.next = 0;
    for (const std::string& p : parts)
        (void)vbm_parse_result(p);

    VBOX_MACHINE vm;
    vm.machine_name = "m";
    vm.vm_target = "m";
    vm.disk_image_file = "vm_image.vdi";
    vm.vbox_user_home = ".";
    vm.enable_floppyio = size % 2;

    (void)vm.detect_virtualbox();
    (void)vm.vbox_version_after(4, 2, 0);
    (void)vm.vbox_version_after(7, 0, 0);
    std::string message;
    (void)vm.check_host_ready(message);
    (void)vm.has_vrdp_extension_pack();
    (void)vm.query_registration();
    if (vm.disk_image_registered())
        (void)vm.unregister_stale_machine();
    vm.vm_target = "m";
    vm.refresh_state(true);
    check_machine(vm);
    (void)vm.find_vm_pid();
    vm.refresh_state(true);
    check_machine(vm);
    (void)vm.log_shows_guest_out_of_memory();
    (void)vm.log_shows_host_out_of_memory();
    (void)vm.log_shows_hwvirt_unsupported();
    (void)vm.log_shows_hwvirt_in_use();
    (void)vm.log_shows_hwvirt_disabled();
    (void)vm.delete_stale_snapshots(false);
    (void)vm.delete_stale_snapshots(true);
    double received = 0, sent = 0;
    if (vm.read_bytes_received(received) == 0)
        fuzz::expect_value(fuzz::finite_in(received, 0, 1e300));
    if (vm.read_bytes_sent(sent) == 0)
        fuzz::expect_value(fuzz::finite_in(sent, 0, 1e300));
    // The process id came from the log: never signal or renice it from here.
    vm.vm_pid = 0;
    set_command_runner(nullptr);
    return 0;
}

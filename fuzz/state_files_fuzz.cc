// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Fuzzes the wrapper's state file and the job's progress file: the input is written as
// "vbox_checkpoint.txt" and read by load_wrapper_state, then as the progress file and read by
// read_progress_file. The progress must end within 0..1; the restored times and ports are checked
// against their ranges (strict mode, see fuzz_util.h).
#include <cstdint>

#include "fuzz/fuzz_util.h"
#include "vbox/vbox_machine.h"
#include "wrapper/state_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::PrivateDir in_dir;
    VBOX_MACHINE vm;
    // No host port from the job description, so nothing probes the loopback ports.
    vm.pf_guest_port = 0;
    vm.pf_host_port = 0;
    fuzz::write_file(STATE_FILE_NAME, data, size);
    double elapsed = -1, cpu = -1;
    load_wrapper_state(elapsed, cpu, vm, "fuzz_job");
    fuzz::expect_value(fuzz::finite_in(elapsed, 0, 1e300));
    fuzz::expect_value(fuzz::finite_in(cpu, 0, 1e300));
    fuzz::expect_value(vm.pf_host_port >= 0 && vm.pf_host_port <= 65535);
    fuzz::expect_value(vm.remote_desktop_port >= 0 && vm.remote_desktop_port <= 65535);

    vm.fraction_done_filename = "progress.txt";
    fuzz::write_file("progress.txt", data, size);
    double progress = 0.5;
    read_progress_file(progress, vm);
    if (!(progress >= 0 && progress <= 1))
        abort();
    return 0;
}

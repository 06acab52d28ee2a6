// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Fuzzes the job description reader: the input is "vbox_job.xml" of the working directory, read
// by parse_job_file into a fresh machine record. The reader must end with 0, ERR_XML_PARSE or
// ERR_FOPEN; the numbers it stores are checked against their ranges (strict mode, see fuzz_util.h).
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "support/errors.h"
#include "vbox/vbox_machine.h"
#include "wrapper/job_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::PrivateDir in_dir;
    fuzz::write_file("vbox_job.xml", data, size);
    VBOX_MACHINE vm;
    std::vector<std::string> shared;
    int result = parse_job_file(vm, shared);
    // ERR_FOPEN: the input was a soft-link file naming a file that is not there.
    if (result != 0 && result != ERR_XML_PARSE && result != ERR_FOPEN)
        abort();
    fuzz::expect_value(fuzz::finite_in(vm.job_duration, 0, 1e300));
    fuzz::expect_value(fuzz::finite_in(vm.minimum_checkpoint_interval, 0, 1e300));
    fuzz::expect_value(vm.pf_guest_port >= 0 && vm.pf_guest_port <= 65535);
    fuzz::expect_value(vm.pf_host_port >= 0 && vm.pf_host_port <= 65535);
    return 0;
}

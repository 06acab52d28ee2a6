// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "wrapper/corvane.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/kesta_api.h"
#include "support/errors.h"
#include "support/files.h"
#include "vbox/vbox_machine.h"
#include "wrapper/job_file.h"
#include "wrapper/log.h"
#include "wrapper/ops.h"
#include "wrapper/startup.h"
#include "wrapper/supervisor.h"

namespace {

// Logs the way out and asks the client to start the job again later, with the way's reason
// (or `reason` when the way's depends on the case).
void postpone(RUNTIME_OPS& rt, WAY way, const char* reason = nullptr, bool is_notice = false) {
    log_way_out(way);
    const char* given = way_out(way).temporary_reason;
    temporary_exit_or_end(rt, TEMPORARY_EXIT_DELAY, given != nullptr ? given : reason, is_notice);
}

// A check of VirtualBox that failed while the client asked to quit or abort (and gave up the
// check's calls): the request's way out. No machine of this run's exists yet; an abort cannot
// remove an earlier run's without VirtualBox.
void carry_out_request(RUNTIME_OPS& rt) {
    if (kesta_status.abort_requested && !kesta_status.quit_requested && !kesta_status.client_dead) {
        log_way_out(WAY::ABORTED_AT_START);
        rt.finish(way_out(WAY::ABORTED_AT_START).status);
        return;
    }
    log_way_out(quit_way(kesta_status), kesta_status.stop_signal);
    temporary_exit_or_end(rt, TEMPORARY_EXIT_DELAY, nullptr, false);
}

// Start-up checks of VirtualBox and of the client's configuration (steps up to the host check).
// GO_ON when the job may go on.
STEP check_virtualbox(VBOX_MACHINE& vm, const APP_INIT_DATA& aid, RUNTIME_OPS& rt, bool standalone,
                      CLIENT_REQUESTS& requests) {
    // A check that fails because its calls were given up for the client's request says nothing
    // of VirtualBox.
    auto postpone = [&](WAY way, const char* reason = nullptr, bool is_notice = false) {
        if (requests.pending())
            carry_out_request(rt);
        else
            ::postpone(rt, way, reason, is_notice);
    };
    if (vm.detect_virtualbox() != 0) {
        postpone(WAY::NO_HYPERVISOR);
        return STEP::ENDED;
    }
    if (!vm.vbox_version.empty()) {
        fprintf(stderr, "%s Detected: VirtualBox %s\n", LOG_PREFIX().c_str(),
                vm.vbox_version.c_str());
    }
    std::string app_info = std::string(aid.project_dir) + "/app_info.xml";
    if (kesta_file_exists(app_info.c_str())) {
        fprintf(stderr, "%s Detected: Anonymous Platform Enabled\n", LOG_PREFIX().c_str());
    }
    if (aid.using_sandbox) {
        fprintf(stderr, "%s Detected: Sandbox Configuration Enabled\n", LOG_PREFIX().c_str());
    }
    if (aid.vbox_window || standalone) {
        fprintf(stderr, "%s Detected: Headless Mode Disabled\n", LOG_PREFIX().c_str());
        vm.headless = false;
    }
    if (aid.using_sandbox && aid.vbox_window) {
        postpone(WAY::SANDBOX_WITH_WINDOW);
        return STEP::ENDED;
    }
    if (vbox_version_refused(vm.vbox_version)) {
        postpone(WAY::REFUSED_VERSION, nullptr, true);
        return STEP::ENDED;
    }
    std::string message;
    if (!vm.check_host_ready(message)) {
        postpone(WAY::HOST_NOT_READY, message.c_str());
        return STEP::ENDED;
    }
    return STEP::GO_ON;
}

}  // namespace

STEP start_up(VBOX_MACHINE& vm, const APP_INIT_DATA& aid, RUNTIME_OPS& rt,
              const WRAPPER_OPTIONS& options, bool standalone) {
    // From here on a quit or abort gives up the VirtualBox calls of what is being done (the
    // supervisor installs its own limits for the bring-up).
    CLIENT_REQUESTS startup_requests(kesta_status);
    set_call_limits(&startup_requests);
    STEP checked = check_virtualbox(vm, aid, rt, standalone, startup_requests);
    set_call_limits(nullptr);
    if (checked == STEP::ENDED)
        return STEP::ENDED;

    std::vector<std::string> copy_to_shared;
    int retval = parse_job_file(vm, copy_to_shared);
    if (retval != 0) {
        log_way_out(WAY::JOB_FILE_UNREADABLE, retval);
        rt.finish(retval);
        return STEP::ENDED;
    }
    fprintf(stderr, "%s Detected: Minimum checkpoint interval (%f seconds)\n", LOG_PREFIX().c_str(),
            vm.minimum_checkpoint_interval);

    prepare_shared_directory(vm, copy_to_shared);
    vm.standalone = standalone;
    set_machine_names(vm, aid, vm.standalone, options.image_number);
    vm.cpu_count = virtual_cpu_count(aid.ncpus, options.requested_cpus);
    int wanted_cpus = wanted_cpu_count(aid.ncpus, options.requested_cpus);
    if (wanted_cpus > VBOX_MAX_CPUS) {
        fprintf(stderr,
                "%s NOTE: %d virtual CPUs were asked for; VirtualBox gives a VM at most %d, so "
                "the VM gets %d.\n",
                LOG_PREFIX().c_str(), wanted_cpus, VBOX_MAX_CPUS, VBOX_MAX_CPUS);
    }
    if (aid.vbox_window && !aid.using_sandbox)
        vm.headless = false;
    return STEP::GO_ON;
}

int run_corvane(int argc, char** argv) {
    WRAPPER_OPTIONS options;
    parse_command_line(argc, argv, options);
    // Asked by a person: answer and touch nothing (no log, no lock, no VirtualBox).
    if (options.show_help || options.show_version) {
        if (options.show_help)
            fputs(USAGE_TEXT, stdout);
        else
            printf("corvane %d.%d.%d\n", CORVANE_MAJOR_VERSION, CORVANE_MINOR_VERSION,
                   CORVANE_RELEASE);
        if (fflush(stdout) == 0 && !ferror(stdout))
            return 0;
        fprintf(stderr, "corvane: write error: %s\n", strerror(errno));
        return 1;
    }
    // Run by hand (standard error a terminal, no client's init data): name what it ignores, on
    // the terminal, before the runtime sends standard error into the slot's log.
    if (!options.ignored.empty() && isatty(STDERR_FILENO) && !kesta_file_exists("init_data.xml"))
        fputs(ignored_arguments_line(options.ignored).c_str(), stderr);

    // Created before anything else and kept until the process ends.
    VBOX_MACHINE vm;
    APP_INIT_DATA aid;
    RUNTIME_OPS& rt = kesta_runtime_ops();
    vm.register_only = options.register_only;

    KESTA_OPTIONS kesta_options;
    memset(&kesta_options, 0, sizeof(kesta_options));
    kesta_options.slot_owner = 1;
    kesta_options.watch_client = 1;
    kesta_options.handle_control_msgs = 1;
    kesta_options.send_trickle_ups = options.trickle_interval > 0 ? 1 : 0;
    int retval = kesta_init_options(kesta_options);
    // The slot's files are this run's only while it holds the slot lock. (A lock held by another
    // process ends the process in kesta_init_options; so does the lock's own failure.)
    if (!kesta_holds_slot_lock()) {
        int status = retval != 0 ? retval : ERR_OPEN;
        log_way_out(WAY::RUNTIME_NOT_SET_UP, status);
        return status;
    }
    kesta_get_init_data(aid);

    fprintf(stderr, "%s corvane (%d.%d.%d): starting\n", LOG_PREFIX().c_str(),
            CORVANE_MAJOR_VERSION, CORVANE_MINOR_VERSION, CORVANE_RELEASE);

    seed_random_generator();
    int checkpoint_offset = checkpoint_offset_from(rand());
    fprintf(stderr, "%s Feature: Checkpoint interval offset (%d seconds)\n", LOG_PREFIX().c_str(),
            checkpoint_offset);
    if (options.trickle_interval > 0) {
        fprintf(stderr, "%s Feature: Enabling trickle-ups (Interval: %f)\n", LOG_PREFIX().c_str(),
                options.trickle_interval);
    }

    if (start_up(vm, aid, rt, options, kesta_is_standalone()) == STEP::ENDED)
        return 0;

    VBOX_MACHINE_OPS ops(vm);
    SUPERVISOR supervisor(vm, ops, rt, kesta_status, aid);
    supervisor.s.checkpoint_offset = checkpoint_offset;
    supervisor.s.trickle_interval = options.trickle_interval;
    supervisor.run();
    return 0;
}

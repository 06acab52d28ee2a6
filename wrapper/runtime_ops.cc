// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// kesta_runtime_ops: the loop's runtime calls in the program, forwarded to the kesta_* calls.
#include <cstdlib>

#include "runtime/kesta_api.h"
#include "support/errors.h"
#include "wrapper/ops.h"

namespace {

// Holds no data of its own, so one shared object is enough and callers see it only through the
// RUNTIME_OPS interface.
class KESTA_RUNTIME_OPS : public RUNTIME_OPS {
  public:
    int report_app_status(double cpu, double checkpoint_cpu, double fraction_done) override {
        return kesta_report_app_status(cpu, checkpoint_cpu, fraction_done);
    }
    int report_app_status_aux(double cpu, double checkpoint_cpu, double fraction_done,
                              int other_pid, double bytes_sent, double bytes_received) override {
        return kesta_report_app_status_aux(cpu, checkpoint_cpu, fraction_done, other_pid,
                                           bytes_sent, bytes_received);
    }
    bool time_to_checkpoint() override { return kesta_time_to_checkpoint(); }
    int checkpoint_completed() override { return kesta_checkpoint_completed(); }
    int send_trickle_up(const char* variety, const char* text) override {
        return kesta_send_trickle_up(variety, text);
    }
    int parse_init_data_file() override { return kesta_parse_init_data_file(); }
    int get_init_data(APP_INIT_DATA& aid) override { return kesta_get_init_data(aid); }
    void web_graphics_url(const char* url) override { kesta_web_graphics_url(url); }
    void remote_desktop_addr(const char* address) override { kesta_remote_desktop_addr(address); }
    void finish(int status) override { kesta_finish(status); }
    int temporary_exit(int delay, const char* reason, bool is_notice) override {
        // Returning at all means the exit did not happen.
        int retval = kesta_temporary_exit(delay, reason, is_notice);
        // A zero from the call would read as success to the loop although the process is still
        // running, so it is replaced by ERR_FOPEN; a nonzero code is kept.
        return retval != 0 ? retval : ERR_FOPEN;
    }
    // exit runs the atexit handlers and destroys static objects, but not the local objects of the
    // functions still on the stack.
    void plain_exit(int status) override { exit(status); }
    // Replaces the plain sleep of the base class, so a client request can end the wait early.
    bool wait_for_request(double seconds) override { return kesta_wait_for_request(seconds); }
};

}  // namespace

RUNTIME_OPS& kesta_runtime_ops() {
    // Constructed on the first call and alive until the program ends, so the returned reference
    // can be kept.
    static KESTA_RUNTIME_OPS ops;
    return ops;
}

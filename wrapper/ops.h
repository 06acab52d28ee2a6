// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The two seams of the supervision loop: every operation it asks of the virtual machine
// (MACHINE_OPS) and every call it makes into the client runtime (RUNTIME_OPS). The program uses
// the adapters vbox_machine_ops (over the one VBOX_MACHINE) and kesta_runtime_ops (over the
// kesta_* calls); the wrapper's tests put scripted fakes in their place. Main thread only.
#pragma once

#include <string>

#include "support/clock.h"

struct APP_INIT_DATA;
struct VBOX_MACHINE;

// Operations on the job's machine, named and behaving as the VBOX_MACHINE members they stand
// for. The machine's observed state (online, suspended, crashed, vm_pid, vm_log, ...) stays in
// the VBOX_MACHINE record, which the operations update.
class MACHINE_OPS {
  public:
    virtual ~MACHINE_OPS() = default;
    virtual int bring_up(bool restore_snapshot) = 0;
    virtual int tear_down() = 0;
    virtual int start_machine() = 0;
    virtual int restore_checkpoint() = 0;
    virtual void refresh_state(bool report_change) = 0;
    virtual int power_off() = 0;
    virtual int pause_machine() = 0;
    virtual int resume_machine() = 0;
    virtual int take_checkpoint(double elapsed_seconds) = 0;
    // The snapshots but the current one and those named `keep` (none when empty) are deleted.
    virtual int delete_stale_snapshots(const std::string& keep) = 0;
    virtual void dump_diagnostics(bool include_logs) = 0;
    virtual int vm_exit_status(int& status) = 0;
    virtual int read_machine_log(std::string& out, bool tail) = 0;
    virtual void lower_priority() = 0;
    virtual void restore_priority() = 0;
    virtual double vm_cpu_time() = 0;
    virtual int set_cpu_cap(int percent) = 0;
    virtual int set_bandwidth_limit(int kilobytes) = 0;
    virtual int set_cable_connected(bool enabled) = 0;
    virtual int read_bytes_sent(double& out) = 0;
    virtual int read_bytes_received(double& out) = 0;
    virtual int send_floppy(const std::string& text) = 0;
};

// Calls into the client runtime. finish and plain_exit never return in the program;
// temporary_exit returns only when its file cannot be written (with that error). Fakes return
// from all three, and the loop then stops at once.
class RUNTIME_OPS {
  public:
    virtual ~RUNTIME_OPS() = default;
    virtual int report_app_status(double cpu, double checkpoint_cpu, double fraction_done) = 0;
    virtual int report_app_status_aux(double cpu, double checkpoint_cpu, double fraction_done,
                                      int other_pid, double bytes_sent, double bytes_received) = 0;
    virtual bool time_to_checkpoint() = 0;
    virtual int checkpoint_completed() = 0;
    virtual int send_trickle_up(const char* variety, const char* text) = 0;
    virtual int parse_init_data_file() = 0;
    virtual int get_init_data(APP_INIT_DATA& aid) = 0;
    virtual void web_graphics_url(const char* url) = 0;
    virtual void remote_desktop_addr(const char* address) = 0;
    virtual void finish(int status) = 0;
    virtual int temporary_exit(int delay, const char* reason, bool is_notice) = 0;
    virtual void plain_exit(int status) = 0;
    // Waits `seconds`, or less when a client request came in meanwhile (then true). Without a
    // runtime to wake it, a plain kesta_sleep that is never cut short.
    virtual bool wait_for_request(double seconds) {
        kesta_sleep(seconds);
        return false;
    }
};

// The adapter over a VBOX_MACHINE: each call forwards to the member of the same name.
class VBOX_MACHINE_OPS : public MACHINE_OPS {
  public:
    explicit VBOX_MACHINE_OPS(VBOX_MACHINE& vm) : vm_(vm) {}
    int bring_up(bool restore_snapshot) override;
    int tear_down() override;
    int start_machine() override;
    int restore_checkpoint() override;
    void refresh_state(bool report_change) override;
    int power_off() override;
    int pause_machine() override;
    int resume_machine() override;
    int take_checkpoint(double elapsed_seconds) override;
    int delete_stale_snapshots(const std::string& keep) override;
    void dump_diagnostics(bool include_logs) override;
    int vm_exit_status(int& status) override;
    int read_machine_log(std::string& out, bool tail) override;
    void lower_priority() override;
    void restore_priority() override;
    double vm_cpu_time() override;
    int set_cpu_cap(int percent) override;
    int set_bandwidth_limit(int kilobytes) override;
    int set_cable_connected(bool enabled) override;
    int read_bytes_sent(double& out) override;
    int read_bytes_received(double& out) override;
    int send_floppy(const std::string& text) override;

  private:
    VBOX_MACHINE& vm_;
};

// The runtime of the program: the kesta_* calls, and exit() for plain_exit.
RUNTIME_OPS& kesta_runtime_ops();

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// VBOX_MACHINE_OPS: forwards every machine operation of the loop to the VBOX_MACHINE.
#include "vbox/vbox_machine.h"
#include "wrapper/ops.h"

// Results pass through unchanged here and in the methods below. The adapter holds only a
// reference, so the machine must outlive it, and what an operation changes is seen in that same
// machine record.
int VBOX_MACHINE_OPS::bring_up(bool restore_snapshot) {
    return vm_.bring_up(restore_snapshot);
}
int VBOX_MACHINE_OPS::tear_down() {
    return vm_.tear_down();
}
int VBOX_MACHINE_OPS::start_machine() {
    // The machine's own call takes a flag that the interface does not offer; the loop gets it as
    // true on each start.
    return vm_.start_machine(true);
}
int VBOX_MACHINE_OPS::restore_checkpoint() {
    return vm_.restore_checkpoint();
}
void VBOX_MACHINE_OPS::refresh_state(bool report_change) {
    vm_.refresh_state(report_change);
}
int VBOX_MACHINE_OPS::power_off() {
    return vm_.power_off();
}
int VBOX_MACHINE_OPS::pause_machine() {
    return vm_.pause_machine();
}
int VBOX_MACHINE_OPS::resume_machine() {
    return vm_.resume_machine();
}
int VBOX_MACHINE_OPS::take_checkpoint(double elapsed_seconds) {
    return vm_.take_checkpoint(elapsed_seconds);
}
int VBOX_MACHINE_OPS::delete_stale_snapshots(const std::string& keep) {
    // The first argument is fixed to false and out of the loop's reach; only the name to keep is
    // passed on.
    return vm_.delete_stale_snapshots(false, keep);
}
void VBOX_MACHINE_OPS::dump_diagnostics(bool include_logs) {
    vm_.dump_diagnostics(include_logs);
}
// Two separate results: the return value is the code of the query itself, while the exit status is
// delivered through the reference.
int VBOX_MACHINE_OPS::vm_exit_status(int& status) {
    return vm_.vm_exit_status(status);
}
int VBOX_MACHINE_OPS::read_machine_log(std::string& out, bool tail) {
    return vm_.read_machine_log(out, tail);
}
void VBOX_MACHINE_OPS::lower_priority() {
    vm_.lower_priority();
}
void VBOX_MACHINE_OPS::restore_priority() {
    vm_.restore_priority();
}
double VBOX_MACHINE_OPS::vm_cpu_time() {
    return vm_.vm_cpu_time();
}
int VBOX_MACHINE_OPS::set_cpu_cap(int percent) {
    return vm_.set_cpu_cap(percent);
}
int VBOX_MACHINE_OPS::set_bandwidth_limit(int kilobytes) {
    return vm_.set_bandwidth_limit(kilobytes);
}
int VBOX_MACHINE_OPS::set_cable_connected(bool enabled) {
    return vm_.set_cable_connected(enabled);
}
// The count comes back through the reference, leaving the return value for the error code.
int VBOX_MACHINE_OPS::read_bytes_sent(double& out) {
    return vm_.read_bytes_sent(out);
}
int VBOX_MACHINE_OPS::read_bytes_received(double& out) {
    return vm_.read_bytes_received(out);
}
int VBOX_MACHINE_OPS::send_floppy(const std::string& text) {
    return vm_.send_floppy(text);
}

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Scripted stand-ins for the loop's two seams: FakeMachine plays the virtual machine on a
// VBOX_MACHINE record (the test sets the observed state and the results), FakeRuntime records
// the runtime calls and how the process would have ended.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "runtime/app_init_data.h"
#include "support/clock.h"
#include "support/errors.h"
#include "vbox/vbox_machine.h"
#include "wrapper/ops.h"

// Test doubles that answer from plain fields set by the test, so the supervision code can be
// driven without VirtualBox or a client. FakeMachine notes each operation and returns its scripted
// result, and some operations also change the shared VBOX_MACHINE record, which is how later steps
// see their effect. FakeRuntime keeps a separate call list and stores the first way out in ended.
// The process really goes on, so control returns to the caller even after finish or plain_exit.
// The std::function hooks run in the middle of a call and let a test change flags, results or the
// record at that moment.
class FakeMachine : public MACHINE_OPS {
  public:
    // The record is held by reference: it must outlive the fake, and changes made by the test, the
    // hooks and the operations all land in the same object.
    explicit FakeMachine(VBOX_MACHINE& vm) : vm(vm) {}

    VBOX_MACHINE& vm;
    std::vector<std::string> calls;  // every operation in order, with its arguments

    int bring_up_result = 0;
    // Written to vm.vm_pid by a bring_up or start_machine that succeeds; a failed one leaves the
    // old pid in place.
    int vm_pid_after_start = 4242;
    bool creates_machine = false;  // bring_up creates the machine anew (created_this_run)
    std::function<void(VBOX_MACHINE&)> on_refresh;  // runs on every refresh_state
    int pause_result = 0;
    int resume_result = 0;
    int checkpoint_result = 0;
    std::function<void()> on_checkpoint;  // runs while the snapshot is taken
    int clean_up_result = 0;
    std::function<void()> on_clean_up;  // runs while the stale snapshots are deleted
    int power_off_result = 0;           // also the tear-down's: ERR_EXEC, nothing removed
    int start_result = 0;
    int restore_result = 0;
    int exit_status_word = 0;
    double cpu_time = 0;
    // Shared by both byte counters: a value other than 0 is returned and leaves the caller's
    // variable untouched.
    int bytes_result = 0;
    double bytes_sent = 0;
    double bytes_received = 0;
    // Reading the log fails by default, so a test that wants one sets this to 0 as well as filling
    // machine_log.
    int machine_log_result = ERR_NOT_FOUND;
    std::string machine_log;
    std::string floppy_text;

    // Calls whose name starts with `prefix`.
    int count(const std::string& prefix) const {
        int n = 0;
        // Adds 1 for each call that begins with the prefix, so count("refresh_state") also takes
        // in "refresh_state(report)", and count("restore") adds up restore_checkpoint and
        // restore_priority. An empty prefix counts every call.
        for (const std::string& c : calls)
            n += c.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

    int bring_up(bool restore_snapshot) override {
        note(std::string("bring_up(") + (restore_snapshot ? "restore" : "fresh") + ")");
        if (bring_up_result == 0)
            vm.vm_pid = vm_pid_after_start;
        // Set whatever the result, so a test can script a machine that was created but failed to
        // come up. Unlike start_machine, bring_up leaves online and vm_state to the test.
        vm.created_this_run = creates_machine;
        return bring_up_result;
    }
    int tear_down() override {
        note("tear_down");
        // Any failure scripted for power_off comes back as ERR_EXEC here, while power_off returns
        // the scripted number itself. Both leave online as it was on failure.
        if (power_off_result != 0)
            return ERR_EXEC;
        vm.online = false;
        return 0;
    }
    int start_machine() override {
        note("start_machine");
        if (start_result == 0) {
            vm.vm_pid = vm_pid_after_start;
            vm.online = true;
            vm.vm_state = "running";
        }
        return start_result;
    }
    int restore_checkpoint() override {
        note("restore_checkpoint");
        return restore_result;
    }
    void refresh_state(bool report_change) override {
        note(report_change ? "refresh_state(report)" : "refresh_state");
        // Without the hook the record keeps its values, so the observed state changes only through
        // the test or the other operations.
        if (on_refresh)
            on_refresh(vm);
    }
    int power_off() override {
        note("power_off");
        if (power_off_result == 0)
            vm.online = false;
        return power_off_result;
    }
    int pause_machine() override {
        note("pause");
        if (pause_result == 0)
            vm.suspended = true;
        return pause_result;
    }
    int resume_machine() override {
        note("resume");
        if (resume_result == 0)
            vm.suspended = false;
        return resume_result;
    }
    int take_checkpoint(double elapsed) override {
        // The cast drops the fraction: 12.9 seconds are noted as "take_checkpoint(12)".
        note("take_checkpoint(" + std::to_string(static_cast<int>(elapsed)) + ")");
        // The result is read after the hook, so the hook itself may still set checkpoint_result.
        if (on_checkpoint)
            on_checkpoint();
        return checkpoint_result;
    }
    int delete_stale_snapshots(const std::string& keep) override {
        note("delete_stale_snapshots(" + keep + ")");
        if (on_clean_up)
            on_clean_up();
        return clean_up_result;
    }
    void dump_diagnostics(bool include_logs) override {
        note(include_logs ? "dump_diagnostics(logs)" : "dump_diagnostics");
    }
    int vm_exit_status(int& status) override {
        note("vm_exit_status");
        status = exit_status_word;
        return 0;
    }
    int read_machine_log(std::string& out, bool) override {
        note("read_machine_log");
        // On failure the caller's string keeps what it held before the call.
        if (machine_log_result == 0)
            out = machine_log;
        return machine_log_result;
    }
    void lower_priority() override { note("lower_priority"); }
    void restore_priority() override { note("restore_priority"); }
    double vm_cpu_time() override {
        note("vm_cpu_time");
        return cpu_time;
    }
    int set_cpu_cap(int percent) override {
        note("set_cpu_cap(" + std::to_string(percent) + ")");
        return 0;
    }
    int set_bandwidth_limit(int kilobytes) override {
        note("set_bandwidth_limit(" + std::to_string(kilobytes) + ")");
        return 0;
    }
    int set_cable_connected(bool enabled) override {
        note(enabled ? "cable(on)" : "cable(off)");
        vm.network_suspended = !enabled;
        return 0;
    }
    int read_bytes_sent(double& out) override {
        note("read_bytes_sent");
        if (bytes_result == 0)
            out = bytes_sent;
        return bytes_result;
    }
    int read_bytes_received(double& out) override {
        note("read_bytes_received");
        if (bytes_result == 0)
            out = bytes_received;
        return bytes_result;
    }
    int send_floppy(const std::string& text) override {
        note("send_floppy");
        // Keeps just the latest text; the call list shows that something was sent, not what.
        floppy_text = text;
        return 0;
    }

    std::vector<double> times;  // wall_seconds() of each call

  private:
    // Both lists grow together, so times[i] belongs to calls[i]; a test that clears one must clear
    // the other.
    void note(const std::string& call) {
        calls.push_back(call);
        times.push_back(wall_seconds());
    }
};

class FakeRuntime : public RUNTIME_OPS {
  public:
    std::vector<std::string> calls;
    bool checkpoint_due = false;
    int critical_depth = 0;
    int report_result = 0;
    int trickle_result = 0;
    int temporary_exit_result = 0;  // 0: the exit "happened"
    APP_INIT_DATA init_data;        // what get_init_data hands out
    std::string web_url;
    std::string desktop_addr;
    std::vector<std::string> trickles;

    // How the process ended: "" while it runs, else e.g. "finish(0)".
    std::string ended;

    int count(const std::string& prefix) const {
        int n = 0;
        for (const std::string& c : calls)
            n += c.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

    int report_app_status(double cpu, double checkpoint_cpu, double fraction) override {
        calls.push_back("report_app_status(" + num(cpu) + "," + num(checkpoint_cpu) + "," +
                        num(fraction) + ")");
        return report_result;
    }
    int report_app_status_aux(double cpu, double checkpoint_cpu, double fraction, int pid,
                              double sent, double received) override {
        calls.push_back("report_app_status_aux(" + num(cpu) + "," + num(checkpoint_cpu) + "," +
                        num(fraction) + "," + std::to_string(pid) + "," + num(sent) + "," +
                        num(received) + ")");
        return report_result;
    }
    bool time_to_checkpoint() override {
        calls.push_back("time_to_checkpoint");
        // Each true answer enters a critical section that checkpoint_completed leaves, and the
        // answer stays true until then. Two true answers followed by one completion leave
        // critical_depth at 1, which shows a test that a section was not closed.
        if (checkpoint_due)
            critical_depth++;
        return checkpoint_due;
    }
    int checkpoint_completed() override {
        calls.push_back("checkpoint_completed");
        if (critical_depth > 0)
            critical_depth--;
        checkpoint_due = false;
        return 0;
    }
    int send_trickle_up(const char* variety, const char* text) override {
        calls.push_back(std::string("send_trickle_up(") + variety + ")");
        // Kept even when trickle_result reports a failure, so this lists the attempts, not the
        // successes.
        trickles.push_back(text);
        return trickle_result;
    }
    int parse_init_data_file() override {
        // Reads nothing: a test plays a changed file by altering init_data, which the next
        // get_init_data copies out.
        calls.push_back("parse_init_data_file");
        return 0;
    }
    int get_init_data(APP_INIT_DATA& aid) override {
        calls.push_back("get_init_data");
        aid = init_data;
        return 0;
    }
    // Keeps the latest address only and adds nothing to calls, as does remote_desktop_addr.
    void web_graphics_url(const char* url) override { web_url = url; }
    void remote_desktop_addr(const char* address) override { desktop_addr = address; }
    void finish(int status) override { end("finish(" + std::to_string(status) + ")"); }
    int temporary_exit(int delay, const char* reason, bool is_notice) override {
        std::string call = "temporary_exit(" + std::to_string(delay) + "," +
                           (reason ? reason : "null") + (is_notice ? ",notice" : "") + ")";
        // A scripted failure is noted with " failed" and leaves ended alone, so the caller's
        // fallback, such as finish, can still become the recorded way out.
        if (temporary_exit_result != 0) {
            calls.push_back(call + " failed");
            return temporary_exit_result;
        }
        end(call);
        return 0;
    }
    void plain_exit(int status) override { end("exit(" + std::to_string(status) + ")"); }
    // The loop's rest: on_wait decides (it may advance the clock, set flags and answer true for
    // a request); without it a plain sleep.
    std::function<bool(double)> on_wait;
    bool wait_for_request(double seconds) override {
        if (on_wait)
            return on_wait(seconds);
        return RUNTIME_OPS::wait_for_request(seconds);
    }

    static std::string num(double x) {
        char text[64];
        // Six significant digits: 0.5 becomes "0.5" and 1234567 becomes "1.23457e+06", so expected
        // call texts must be written in that form.
        snprintf(text, sizeof(text), "%g", x);
        return text;
    }

  private:
    void end(const std::string& how) {
        calls.push_back(how);
        // The first way out wins because a real process would be gone by then; later ones still
        // show up in calls.
        if (ended.empty())
            ended = how;
    }
};

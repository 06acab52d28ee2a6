// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// corvane-triage over the logs that the end-to-end tests leave in build/e2e-logs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "tools/triage.h"
#include "wrapper/ways_out.h"

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The logs that the end-to-end tests leave (build/e2e-logs): each run's way out is recognised,
// and it agrees with what the client saw (a temporary exit with its reason, a finish with its
// status).
TEST(Triage, EveryEndToEndLogIsRecognised) {
    std::string dir = std::string(CORVANE_BINARY_DIR) + "/e2e-logs";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        GTEST_SKIP() << "no end-to-end logs: run the e2e tests first";
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    }
    closedir(d);
    EXPECT_GE(names.size(), 30u);
    std::map<std::string, int> classes;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::string run_dir = dir;
        run_dir += '/';
        run_dir += name;
        std::string log = read_text(run_dir + "/stderr.txt");
        std::map<std::string, std::string> outcome;
        std::istringstream in(read_text(run_dir + "/outcome.txt"));
        std::string line;
        while (std::getline(in, line)) {
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                outcome[line.substr(0, eq)] = line.substr(eq + 1);
        }
        TRIAGE_RESULT r = triage_log(log);
        classes[r.cls]++;
        // The same log with CR LF line ends is read alike.
        std::string crlf;
        for (char c : log)
            crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        TRIAGE_RESULT cr = triage_log(crlf);
        EXPECT_EQ(cr.cls, r.cls);
        EXPECT_EQ(cr.detail, r.detail);
        EXPECT_EQ(cr.code, r.code);
        EXPECT_EQ(cr.signature, r.signature);
        EXPECT_EQ(cr.status, r.status);
        if (!outcome["signal"].empty()) {
            // A run killed from outside (SIGKILL leaves no words) can only be a signal's report
            // or a log that stops.
            EXPECT_TRUE(r.cls == "killed-by-signal" || r.cls == "unknown") << r.cls;
            continue;
        }
        ASSERT_NE(r.cls, "unknown") << r.detail << "\n" << log;
        const WAY_OUT* way = nullptr;
        for (size_t i = 0; i < way_out_count; i++) {
            if (r.cls == way_out_table[i].name)
                way = &way_out_table[i];
        }
        if (r.cls == "killed-by-signal" || outcome["exit_status"].empty())
            continue;
        ASSERT_NE(way, nullptr) << r.cls;
        // That test puts a directory where the client looks for the temporary-exit file.
        if (way->way == WAY::TEMPORARY_EXIT_UNWRITABLE)
            continue;
        if (outcome["temporary_exit"] == "1") {
            EXPECT_EQ(way->end, WAY_END::TEMPORARY_EXIT) << r.cls;
            if (way->temporary_reason != nullptr) {
                EXPECT_EQ(r.detail, outcome["reason"]);
            }
        } else {
            EXPECT_NE(way->end, WAY_END::TEMPORARY_EXIT) << r.cls << "\n" << log;
            if (r.has_status) {
                EXPECT_EQ(std::to_string(r.status & 0xff), outcome["exit_status"]) << r.cls;
            }
        }
    }
    EXPECT_GE(classes.size(), 15u);
}

// The cause that an end-to-end test staged (its scenario for the simulated VirtualBox) is the
// one triage names: the code and the error name of the action that failed, not those of the
// clean-up, the diagnostics after it or an error that the job got over.
TEST(Triage, EndToEndLogsNameTheStagedCause) {
    struct ROW {
        const char* log;  // a row of the start failures' test, or "/" and a test's folder
        const char* cls;
        const char* code;
        const char* signature;
    };
    const std::string start_failure = "Rows_E2eStartFailure.FailedStartIsSortedByTheTable_";
    const std::vector<ROW> rows = {
        // vm start-fail SIGNATURE: startvm fails with NS_ERROR_FAILURE and the signature.
        {"AccelerationDisabledInBios", "hwvirt-disabled", "0x80004005",
         "VERR_VMX_MSR_LOCKED_OR_DISABLED"},
        {"AccelerationUnsupported", "hwvirt-unsupported", "0x80004005", "VERR_SVM_NO_SVM"},
        {"AccelerationInUse", "hwvirt-in-use", "0x80004005", "VERR_VMX_IN_VMX_ROOT_MODE"},
        {"HostOutOfMemory", "host-out-of-memory-at-start", "0x80004005", "VERR_EM_NO_MEMORY"},
        // fail always 0x80BB0007 startvm
        {"SessionLocked", "session-locked-at-start", "0x80BB0007", "VBOX_E_INVALID_OBJECT_STATE"},
        // fail always 0x80004005 controlvm * poweroff, with the machine running
        {"AlreadyRunning", "already-running", "0x80004005", "NS_ERROR_FAILURE"},
        // fail 1 rpc snapshot * restorecurrent
        {"ServiceCrashedDuringRestore", "service-crashed", "0x800706BA",
         "RPC_S_SERVER_UNAVAILABLE"},
        // a folder where the floppy image goes: writing it fails (ERR_FWRITE), no report
        {"FloppyImageCannotBeMade", "start-failed", "ERR_FWRITE", ""},
        // fail always 0x80BB0001 snapshot * take
        {"/E2eRun.FailedSnapshotPostpones", "checkpoint-failed", "0x80BB0001",
         "VBOX_E_OBJECT_NOT_FOUND"},
        // fail always 0x80BB0007 controlvm * pause
        {"/E2eRun.SessionLockOnPausePostpones", "pause-failed", "0x80BB0007",
         "VBOX_E_INVALID_OBJECT_STATE"},
        // fail always / fail 1 0x80004005 snapshot * restorecurrent
        {"/Rows_E2eRestartFault.CostsNoCheckpoint_RestoreKeepsFailing", "restart-failed",
         "0x80004005", "NS_ERROR_FAILURE"},
        {"/Rows_E2eRestartFault.CostsNoCheckpoint_RestoreFailsOnce", "finished-duration-passed", "",
         ""},
        // A quit whose power-off fails, a completed job whose removal fails: no failure decided.
        {"/E2eOutside.QuitWhosePowerOffFailsSaysTheMachineRunsOn", "quit", "", ""},
        {"/E2eTearDown.WhatCannotBeRemovedIsNamedInTheLog", "finished-duration-passed", "", ""},
        // No VBoxManage to start, or one that cannot be started: ERR_FOPEN.
        {"/Rows_E2eRefusal.StartUpRefusalPostponesTheJob_VirtualBoxMissing", "no-hypervisor",
         "ERR_FOPEN", ""},
        {"/E2eLifecycle.RegisterOnlyWithAVBoxManageThatCannotBeStartedIsNoSuccess",
         "clean-up-pending", "ERR_FOPEN", ""},
        {"/Rows_E2eJobFile.BadJobDescriptionEndsTheJob_Unclosed", "job-file-unreadable",
         "ERR_XML_PARSE", ""},
        {"/Rows_E2eJobFile.BadJobDescriptionEndsTheJob_Missing", "job-file-unreadable", "ERR_FOPEN",
         ""},
    };
    const std::string dir = std::string(CORVANE_BINARY_DIR) + "/e2e-logs/";
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        GTEST_SKIP() << "no end-to-end logs: run the e2e tests first";
    for (const ROW& row : rows) {
        std::string name = row.log[0] == '/' ? std::string(row.log + 1) : start_failure + row.log;
        SCOPED_TRACE(name);
        std::string log = read_text(dir + name + "/stderr.txt");
        ASSERT_FALSE(log.empty()) << "no log of " << name;
        TRIAGE_RESULT r = triage_log(log);
        EXPECT_EQ(r.cls, row.cls);
        EXPECT_EQ(r.code, row.code);
        EXPECT_EQ(r.signature, row.signature);
    }
}

}  // namespace

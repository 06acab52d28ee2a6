// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "tools/triage.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "tools/result_codes.h"
#include "wrapper/ways_out.h"

namespace {

const std::string P = "2026-12-24 10:00:00 (4242):";

std::string banner() {
    return P + " corvane (7.3.26085): starting\n" + P + " Detected: VirtualBox 7.0.20r163906\n";
}

// `log` with CR LF line ends.
std::string crlf(const std::string& log) {
    std::string out;
    for (char c : log) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Every way out of corvane's table, logged as corvane logs it, is sorted into its own class: a
// way added to the table is recognised without more ado. With CR LF line ends too.
TEST(Triage, EveryWayOutOfTheTableIsRecognised) {
    for (size_t i = 0; i < way_out_count; i++) {
        const WAY_OUT& row = way_out_table[i];
        SCOPED_TRACE(row.name);
        std::string log = banner() + way_out_text(row.way, P, -2147024809);
        if (row.end == WAY_END::FINISH) {
            int status = row.status == WAY_STATUS_VARIES ? 17 : row.status;
            log += "10:00:03 (4242): called kesta_finish(" + std::to_string(status) + ")\n";
        }
        TRIAGE_RESULT lf = triage_log(log);
        EXPECT_EQ(lf.cls, row.name) << log;
        if (row.end == WAY_END::TEMPORARY_EXIT && row.temporary_reason != nullptr) {
            EXPECT_EQ(lf.detail, row.temporary_reason);
        }
        TRIAGE_RESULT cr = triage_log(crlf(log));
        EXPECT_EQ(cr.cls, lf.cls);
        EXPECT_EQ(cr.detail, lf.detail);
        EXPECT_EQ(cr.status, lf.status);
        EXPECT_EQ(cr.has_status, lf.has_status);
        EXPECT_EQ(cr.code, lf.code);
        EXPECT_EQ(cr.runs, lf.runs);
    }
}

// An error report as VBoxManage's runner logs it.
std::string report(const std::string& item, long long code,
                   const std::vector<std::string>& output) {
    std::string text = P + " Error in " + item + " for VM: " + std::to_string(code) +
                       "\nCommand:\nVBoxManage -q something \"kesta_1\"\nOutput:\n";
    for (const std::string& line : output)
        text += line + "\n";
    return text + "\n";
}

std::string finish(long long status) {
    return "10:00:09 (4242): called kesta_finish(" + std::to_string(status) + ")\n";
}

std::string line(const std::string& text) {
    return P + " " + text + "\n";
}

// The diagnostics that corvane appends after a failure: other commands' errors, none of them the
// cause.
std::string diagnostics() {
    return "\n    Hypervisor System Log:\n\n"
           "16:37:00.690191 VBoxManage[22393]: -q closemedium floppy /s/vm_floppy_0.img -> exit 1\n"
           "\n    VM Trace Log:\n\n" +
           P +
           "\nCommand: VBoxManage -q closemedium disk \"/s/vm_image.vdi\" --delete\n"
           "Exit Code: -2135228412\nOutput:\nVBoxManage: error: Could not find file for the "
           "medium (VERR_FILE_NOT_FOUND)\nVBoxManage: error: Details: code VBOX_E_FILE_ERROR "
           "(0x80bb0004), component MediumWrap\n\n";
}

const long long NS_ERROR_FAILURE = -2147467259;             // 0x80004005
const long long VBOX_E_OBJECT_NOT_FOUND = -2135228415;      // 0x80BB0001
const long long VBOX_E_FILE_ERROR = -2135228412;            // 0x80BB0004
const long long VBOX_E_INVALID_OBJECT_STATE = -2135228409;  // 0x80BB0007

const std::vector<std::string> SESSION_LOCKED = {
    "VBoxManage: error: The machine is locked for a session (VERR_SEM_BUSY)",
    "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
    "SessionMachine"};

struct DECIDING_ROW {
    const char* name;
    std::string log;
    const char* cls;
    const char* detail;
    const char* code;
    const char* signature;
};

// The code and the signature are those of the action that decided the way out, not of the
// clean-up after it, of the diagnostics or of an error that was got over; with CR LF line ends
// alike.
TEST(Triage, CodeAndSignatureAreThoseOfTheDecidingAction) {
    const std::vector<DECIDING_ROW> rows = {
        {"start refused, clean-up fails too",
         banner() + line("Starting VM.") +
             report("start VM", NS_ERROR_FAILURE,
                    {"Waiting for VM \"kesta_1\" to power on...",
                     "VBoxManage: error: VT-x is disabled in the BIOS. "
                     "(VERR_VMX_MSR_LOCKED_OR_DISABLED)",
                     "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
                     "ConsoleWrap"}) +
             line("VM failed to start.") + line("Powering off VM.") +
             report("poweroff VM", VBOX_E_INVALID_OBJECT_STATE, SESSION_LOCKED) +
             line("Deregistering VM.") + diagnostics() + way_out_text(WAY::HWVIRT_DISABLED, P) +
             finish(-148),
         "hwvirt-disabled", "", "0x80004005", "VERR_VMX_MSR_LOCKED_OR_DISABLED"},
        {"unclassified start failure, clean-up fails too",
         banner() +
             report("create", VBOX_E_FILE_ERROR,
                    {"VBoxManage: error: Machine settings file exists (VERR_ALREADY_EXISTS)",
                     "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)"}) +
             line("Powering off VM.") +
             report("poweroff VM", NS_ERROR_FAILURE,
                    {"VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)"}) +
             diagnostics() + finish(VBOX_E_FILE_ERROR),
         "start-failed", "create", "0x80BB0004", "VERR_ALREADY_EXISTS"},
        {"start failure without a report of its own",
         banner() +
             report("network throttle", VBOX_E_OBJECT_NOT_FOUND,
                    {"VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"}) +
             line("Creating virtual floppy image failed.") + line("Powering off VM.") +
             diagnostics() + finish(-105),
         "start-failed", "", "ERR_FWRITE", ""},
        {"a way's text in a report's output",
         banner() +
             report("start VM", NS_ERROR_FAILURE,
                    {"VM Premature Shutdown Detected.", "Virtual machine exited.",
                     "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)"}) +
             finish(NS_ERROR_FAILURE),
         "start-failed", "start VM", "0x80004005", "NS_ERROR_FAILURE"},
        {"VBoxManage that hung at the start",
         banner() +
             line("Error in start VM for VM: VBoxManage did not finish within 1200 s and was "
                  "killed") +
             "Command:\nVBoxManage -q startvm \"kesta_1\" --type headless\nOutput:\n\n" +
             report("start VM", -1102, {}) + way_out_text(WAY::TOOL_DID_NOT_FINISH, P),
         "vboxmanage-did-not-finish", "VM job unmanageable, restarting later.",
         "VBM_E_TOOL_TIMED_OUT", ""},
        {"restore refused, then the machine is stopped",
         banner() + line("Restore from previously saved snapshot.") +
             report("restore current snapshot", VBOX_E_INVALID_OBJECT_STATE, SESSION_LOCKED) +
             report("restore current snapshot", VBOX_E_INVALID_OBJECT_STATE, SESSION_LOCKED) +
             line("Powering off VM.") +
             report("poweroff VM", NS_ERROR_FAILURE,
                    {"VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)"}) +
             way_out_text(WAY::RESTART_FAILED, P, VBOX_E_INVALID_OBJECT_STATE),
         "restart-failed", "VM job unmanageable, restarting later.", "0x80BB0007", "VERR_SEM_BUSY"},
        {"snapshot refused, then the machine is stopped",
         banner() + line("Creating new snapshot for VM.") +
             report("create new snapshot", VBOX_E_OBJECT_NOT_FOUND,
                    {"VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"}) +
             way_out_text(WAY::CHECKPOINT_FAILED, P, VBOX_E_OBJECT_NOT_FOUND) +
             line("Powering off VM.") + report("poweroff VM", NS_ERROR_FAILURE, {}),
         "checkpoint-failed", "VM job unmanageable, restarting later.", "0x80BB0001",
         "VBOX_E_OBJECT_NOT_FOUND"},
        {"quit whose power-off fails",
         banner() + line("Powering off VM.") +
             report("poweroff VM", NS_ERROR_FAILURE,
                    {"VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)"}) +
             line("VM did not power off when requested.") + way_out_text(WAY::QUIT, P),
         "quit", "", "", ""},
        {"completed after an error that was got over",
         banner() + report("restore current snapshot", NS_ERROR_FAILURE, {}) +
             line("Restore completed.") + finish(0),
         "finished-duration-passed", "", "", ""},
        {"a machine of the job that runs on",
         banner() + line("Powering off VM.") +
             report("poweroff VM", NS_ERROR_FAILURE,
                    {"VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)"}) +
             line("VM did not power off when requested.") + way_out_text(WAY::ALREADY_RUNNING, P),
         "already-running", "VM environment needed to be cleaned up.", "0x80004005",
         "NS_ERROR_FAILURE"},
        {"ended, but the power-off fails",
         banner() + report("get HDD info", -108, {}) + line("Powering off VM.") +
             report("poweroff VM", VBOX_E_INVALID_OBJECT_STATE, SESSION_LOCKED) +
             way_out_text(WAY::CLEAN_UP_PENDING, P, -108),
         "clean-up-pending", "VM environment needed to be cleaned up.", "0x80BB0007",
         "VERR_SEM_BUSY"},
        {"VirtualBox that cannot be started",
         banner() + report("version check", -108, {}) + way_out_text(WAY::NO_HYPERVISOR, P),
         "no-hypervisor", "Detection of VM Hypervisor failed.", "ERR_FOPEN", ""},
        {"unreadable job file",
         banner() + way_out_text(WAY::JOB_FILE_UNREADABLE, P, -112) + finish(-112),
         "job-file-unreadable", "", "ERR_XML_PARSE", ""},
    };
    for (const DECIDING_ROW& row : rows) {
        for (bool cr : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (cr ? " (CR LF)" : ""));
            TRIAGE_RESULT r = triage_log(cr ? crlf(row.log) : row.log);
            EXPECT_EQ(r.cls, row.cls) << row.log;
            EXPECT_EQ(r.detail, row.detail);
            EXPECT_EQ(r.code, row.code);
            EXPECT_EQ(r.signature, row.signature);
        }
    }
}

// corvane's own result codes print as their names, VirtualBox's in hexadecimal; every negative
// code of the two headers that define corvane's codes has its name.
TEST(Triage, ResultCodesPrintAsNames) {
    const std::vector<std::pair<long long, std::string>> cases = {
        {-1101, "VBM_E_TOOL_SIGNALLED"},
        {-1102, "VBM_E_TOOL_TIMED_OUT"},
        {-1000, "VBOX_BRING_UP_QUERY_TIMEOUT"},
        {-108, "ERR_FOPEN"},
        {-235, "ERR_PROC_PARSE"},
        {-2135228409, "0x80BB0007"},
        {-2147467259, "0x80004005"},
        {-2147483648LL, "0x80000000"},
        {-3, "-3"},
        {-999, "-999"},
        {205, "205"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(result_code_text(c.first), c.second) << c.first;
    int named = 0;
    for (const char* header : {"/support/errors.h", "/vbox/vbox_machine.h"}) {
        std::ifstream in(std::string(CORVANE_SOURCE_DIR) + header);
        ASSERT_TRUE(in) << header;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // "constexpr int NAME = -NUMBER;"
        const std::string head = "constexpr int ";
        for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
            size_t name_end = text.find(" = -", at);
            size_t semicolon = text.find(';', at);
            if (name_end == std::string::npos || semicolon < name_end)
                continue;
            std::string name = text.substr(at + head.size(), name_end - at - head.size());
            std::string digits = text.substr(name_end + 4, semicolon - name_end - 4);
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const char* found = own_code_name(-std::stoll(digits));
            EXPECT_STREQ(found ? found : "(none)", name.c_str()) << header;
            named++;
        }
    }
    EXPECT_GE(named, 120);
}

// A log far bigger than memory should hold is read as it comes, in a bounded part: a 200 MB
// one, of long lines (cut at the line limit) and short ones, given in pieces, still yields the
// cause that its beginning and end show.
TEST(Triage, HugeLogIsReadInBoundedMemory) {
    TRIAGE_READER reader;
    size_t most = 0;
    size_t fed = 0;
    auto feed = [&](const std::string& text) {
        reader.feed(text.data(), text.size());
        fed += text.size();
        most = std::max(most, reader.retained_bytes());
    };
    feed(banner() + line("Starting VM.") +
         report("start VM", NS_ERROR_FAILURE,
                {"VBoxManage: error: VT-x is disabled in the BIOS. "
                 "(VERR_VMX_MSR_LOCKED_OR_DISABLED)"}));
    // A guest that logs without end: 190 lines of 1 MiB, given in 64 KiB pieces, between short
    // ones (380 000 of them: 32 MB).
    std::string piece(65536, 'x');
    std::string shorts;
    for (int i = 0; i < 1000; i++)
        shorts +=
            line("Guest Log: [    3.14159] random: crng init done, line " + std::to_string(i));
    const size_t MiB = 1 << 20;
    for (int big = 0; big < 190; big++) {
        feed(P + " Guest Log: ");
        for (size_t at = 0; at < MiB; at += piece.size())
            feed(piece);
        feed("\n");
        feed(shorts);
        feed(shorts);
    }
    feed(line("VM failed to start.") + line("Powering off VM.") +
         report("poweroff VM", VBOX_E_INVALID_OBJECT_STATE, SESSION_LOCKED) +
         way_out_text(WAY::HWVIRT_DISABLED, P) + finish(-148));
    EXPECT_GE(fed, 200u * 1000 * 1000);
    EXPECT_LE(most, 256u * 1024) << "the reader held " << most << " bytes";
    TRIAGE_RESULT r = reader.finish();
    EXPECT_EQ(r.cls, "hwvirt-disabled");
    EXPECT_EQ(r.code, "0x80004005");
    EXPECT_EQ(r.signature, "VERR_VMX_MSR_LOCKED_OR_DISABLED");
    EXPECT_EQ(r.runs, 1);
}

TEST(Triage, SignalsLastRunCodesAndUnknown) {
    // The last run decides; a fatal signal's report is recognised with its name.
    TRIAGE_RESULT r = triage_log(banner() + way_out_text(WAY::QUIT, P) + banner() +
                                 "SIGSEGV: segmentation violation\nStack trace (3 frames):\n"
                                 "a\nb\nc\n\nExiting...\n");
    EXPECT_EQ(r.cls, "killed-by-signal");
    EXPECT_EQ(r.detail, "SIGSEGV");
    EXPECT_EQ(r.runs, 2);
    // A second stop signal ends the process at once, with 128 + its number: after the stop's
    // own way out, or before it was even logged.
    for (const std::string& before : {way_out_text(WAY::STOP_SIGNAL, P, 15), std::string()}) {
        r = triage_log(banner() + before +
                       "SIGTERM received again: exiting at once with status 143\n");
        EXPECT_EQ(r.cls, "killed-by-signal");
        EXPECT_EQ(r.detail, "SIGTERM (received again)");
        EXPECT_TRUE(r.has_status);
        EXPECT_EQ(r.status, 143);
    }
    // A failed start: the error report's code and item, VirtualBox's signature.
    r = triage_log(banner() + P +
                   " Error in create for VM: -2135228411\nCommand:\nVBoxManage -q "
                   "createvm\nOutput:\nVBoxManage: error: Details: code "
                   "VBOX_E_FILE_ERROR (0x80bb0004)\n\n10:00:05 (4242): called "
                   "kesta_finish(-2135228411)\n");
    EXPECT_EQ(r.cls, "start-failed");
    EXPECT_EQ(r.detail, "create");
    EXPECT_EQ(r.code, "0x80BB0005");
    EXPECT_EQ(r.signature, "VBOX_E_FILE_ERROR");
    EXPECT_TRUE(r.has_status);
    // A finish with 0 and no way of its own is a completed duration; a log that just stops is
    // unknown, with its last line.
    EXPECT_EQ(triage_log(banner() + "10:00:05 (4242): called kesta_finish(0)\n").cls,
              "finished-duration-passed");
    r = triage_log(banner() + P + " Starting VM.\n");
    EXPECT_EQ(r.cls, "unknown");
    EXPECT_EQ(r.detail, "last line: Starting VM.");
}

// A folder is searched for stderr.txt files, a tar of them is read member by member, and the
// table counts them by class with one example each.
TEST(Triage, FoldersAndTarsAreSearchedAndCounted) {
    char tmpl[] = "/tmp/corvane_triage_test_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    auto put = [&](const std::string& name, const std::string& text) {
        ASSERT_EQ(system(("mkdir -p '" + dir + "/logs/" + name + "'").c_str()), 0);
        std::ofstream(dir + "/logs/" + name + "/stderr.txt") << text;
    };
    put("a", banner() + way_out_text(WAY::QUIT, P));
    put("b/c", banner() + way_out_text(WAY::QUIT, P));
    put("d", banner() + way_out_text(WAY::GUEST_OUT_OF_MEMORY, P) +
                 "10:00:03 (4242): called kesta_finish(205)\n");
    std::ofstream(dir + "/logs/notes.txt") << "not a log";
    ASSERT_EQ(system(("cd '" + dir + "' && tar -cf logs.tar logs").c_str()), 0);
    for (const std::string& path : {dir + "/logs", dir + "/logs.tar"}) {
        SCOPED_TRACE(path);
        std::vector<TRIAGE_ENTRY> entries;
        std::string error;
        ASSERT_TRUE(triage_path(path, entries, error)) << error;
        ASSERT_EQ(entries.size(), 3u);
        std::string table = triage_table(entries, "text");
        EXPECT_EQ(table.find("      2  quit\n"), 0u) << table;
        EXPECT_NE(table.find("      1  guest-out-of-memory\n"), std::string::npos) << table;
        EXPECT_NE(table.find("      3  in all\n"), std::string::npos) << table;
        std::string csv = triage_table(entries, "csv");
        EXPECT_NE(csv.find("2,\"quit\",\"\",\"\",\"\","), std::string::npos) << csv;
        EXPECT_NE(triage_table(entries, "json").find("\"total\":3,"), std::string::npos);
    }
    std::vector<TRIAGE_ENTRY> none;
    std::string error;
    EXPECT_FALSE(triage_path(dir + "/missing", none, error));
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

int sh(const std::string& command) {
    return system(("set -e; " + command).c_str());
}

// DIR/logs/SUB/stderr.txt with `text`.
bool put_log(const std::string& dir, const std::string& sub, const std::string& text) {
    std::string folder = dir;
    folder += "/logs/";
    folder += sub;
    if (sh("mkdir -p '" + folder + "'") != 0)
        return false;
    std::ofstream out(folder + "/stderr.txt");
    out << text;
    return static_cast<bool>(out);
}

// `entries` as "MEMBER class code" lines, sorted, MEMBER from "logs/" on (as a folder's and an
// archive's entries name it alike).
std::vector<std::string> members(const std::vector<TRIAGE_ENTRY>& entries) {
    std::vector<std::string> out;
    for (const TRIAGE_ENTRY& e : entries) {
        size_t at = e.file.find("logs/");
        out.push_back((at == std::string::npos ? e.file : e.file.substr(at)) + " " + e.result.cls +
                      " " + e.result.code);
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct ARCHIVE_ROW {
    const char* name;
    const char* make;  // a shell command in the folder with logs/: writes the archive "a"
    bool long_names;   // the tree has names that the ustar format cannot hold
};

// Tar archives in every format GNU tar and Python write, long names, UTF-8 names and hard links
// included, compressed or not, give the very entries that their folder gives: none is dropped.
TEST(Triage, TarArchivesOfEveryKindGiveEveryLog) {
    const std::string py =
        "python3 -c 'import sys, tarfile; t = tarfile.open(\"a\", \"w:%s\", "
        "format=tarfile.%s_FORMAT); t.add(\"logs\"); t.close()'";
    auto python = [&](const char* compression, const char* format) {
        char text[512];
        snprintf(text, sizeof(text), py.c_str(), compression, format);
        return std::string(text);
    };
    const std::string p_gnu = python("", "GNU"), p_pax_gz = python("gz", "PAX"),
                      p_pax_xz = python("xz", "PAX"), p_gnu_bz2 = python("bz2", "GNU"),
                      p_ustar = python("", "USTAR");
    const std::vector<ARCHIVE_ROW> rows = {
        {"GNU tar, gnu format", "tar --format=gnu -cf a logs", true},
        {"GNU tar, pax format", "tar --format=posix -cf a logs", true},
        {"GNU tar, ustar format", "tar --format=ustar -cf a logs", false},
        {"GNU tar, gnu format, gzip", "tar --format=gnu -czf a logs", true},
        {"GNU tar, pax format, xz", "tar --format=posix -cJf a logs", true},
        {"Python, gnu format", p_gnu.c_str(), true},
        {"Python, pax format, gzip", p_pax_gz.c_str(), true},
        {"Python, pax format, xz", p_pax_xz.c_str(), true},
        {"Python, gnu format, bzip2", p_gnu_bz2.c_str(), true},
        {"Python, ustar format", p_ustar.c_str(), false},
    };
    // Long names: one part of 150 characters, and a path of more than 255; ustar holds a name of
    // 100 after a prefix of 155 at most.
    const std::string part150(150, 'p'), part90(90, 'q'), part60(60, 'r');
    const std::string ustar_path = part90 + "/" + part60;
    const std::string long_path = part150 + "/" + ustar_path;
    for (const ARCHIVE_ROW& row : rows) {
        SCOPED_TRACE(row.name);
        char tmpl[] = "/tmp/corvane_triage_tar_XXXXXX";
        const std::string dir = mkdtemp(tmpl);
        auto put = [&](const std::string& sub, const std::string& text) {
            ASSERT_TRUE(put_log(dir, sub, text));
        };
        const std::string& deep = row.long_names ? long_path : ustar_path;
        put("a", banner() + way_out_text(WAY::QUIT, P));
        put(deep, banner() + report("start VM", NS_ERROR_FAILURE, {}) + finish(NS_ERROR_FAILURE));
        put("\xc3\xa9t\xc3\xa9",
            banner() + way_out_text(WAY::GUEST_OUT_OF_MEMORY, P) + finish(205));
        std::ofstream(dir + "/logs/notes.txt") << "not a log";
        // A hard link of a log (an archive stores the second as a link to the first) and a
        // symbolic link, which a folder's search does not follow either.
        ASSERT_EQ(sh("cd '" + dir +
                     "/logs' && mkdir b c && ln a/stderr.txt b/stderr.txt && "
                     "ln -s ../a/stderr.txt c/stderr.txt"),
                  0);
        std::vector<TRIAGE_ENTRY> from_folder, from_archive;
        std::string error;
        ASSERT_TRUE(triage_path(dir + "/logs", from_folder, error)) << error;
        ASSERT_EQ(from_folder.size(), 4u);
        ASSERT_EQ(sh("cd '" + dir + "' && " + row.make), 0);
        ASSERT_TRUE(triage_path(dir + "/a", from_archive, error)) << error;
        EXPECT_EQ(members(from_archive), members(from_folder));
        for (const TRIAGE_ENTRY& e : from_archive)
            EXPECT_EQ(e.file.compare(0, dir.size() + 3, dir + "/a:"), 0) << e.file;
        ASSERT_EQ(sh("rm -rf '" + dir + "'"), 0);
    }
}

// What is not a whole tar archive: a cut one is refused with a message and gives no entry at
// all; another kind of archive is refused by its name; a log compressed alone, an empty file
// and a log without a line feed at its end are one log each.
TEST(Triage, OtherFilesAreOneLogOrRefusedWhole) {
    char tmpl[] = "/tmp/corvane_triage_file_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    ASSERT_EQ(sh("mkdir -p '" + dir + "/logs/a' '" + dir + "/logs/b'"), 0);
    std::string quit = banner() + way_out_text(WAY::QUIT, P);
    std::ofstream(dir + "/logs/a/stderr.txt") << quit;
    // Big enough that a cut leaves whole members before it.
    std::string big = banner();
    for (int i = 0; i < 4000; i++)
        big += line("Guest Log: line " + std::to_string(i));
    std::ofstream(dir + "/logs/b/stderr.txt") << big + way_out_text(WAY::QUIT, P);
    std::ofstream(dir + "/plain.log") << quit.substr(0, quit.size() - 1);  // no last line feed
    std::ofstream empty(dir + "/empty.log");
    ASSERT_EQ(sh("cd '" + dir +
                 "' && tar -cf whole.tar logs && head -c 20000 whole.tar > cut.tar"
                 " && tar -czf whole.tgz logs && head -c 3000 whole.tgz > cut.tgz"
                 " && gzip -c logs/a/stderr.txt > one.log.gz && xz -c logs/a/stderr.txt > "
                 "one.log.xz && python3 -c 'import zipfile; z = zipfile.ZipFile(\"a.zip\", "
                 "\"w\"); z.write(\"logs/a/stderr.txt\"); z.close()'"),
              0);
    for (const char* name : {"cut.tar", "cut.tgz", "a.zip"}) {
        SCOPED_TRACE(name);
        std::vector<TRIAGE_ENTRY> entries;
        std::string error;
        EXPECT_FALSE(triage_path(dir + "/" + name, entries, error));
        EXPECT_TRUE(entries.empty());
        EXPECT_EQ(error.compare(0, dir.size() + strlen(name) + 3, dir + "/" + name + ": "), 0)
            << error;
    }
    std::vector<TRIAGE_ENTRY> entries;
    std::string error;
    EXPECT_FALSE(triage_path(dir + "/a.zip", entries, error));
    EXPECT_NE(error.find("ZIP"), std::string::npos) << error;
    for (const char* name : {"one.log.gz", "one.log.xz", "plain.log", "empty.log"}) {
        SCOPED_TRACE(name);
        entries.clear();
        ASSERT_TRUE(triage_path(dir + "/" + name, entries, error)) << error;
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].file, dir + "/" + name);
        EXPECT_EQ(entries[0].result.cls, std::string(name) == "empty.log" ? "unknown" : "quit");
    }
    ASSERT_EQ(sh("rm -rf '" + dir + "'"), 0);
}

// Every way of the enumeration has its row, once.
TEST(Triage, EveryWayHasOneRow) {
    for (int w = 0; w <= static_cast<int>(WAY::DURATION_PASSED); w++) {
        int rows = 0;
        for (size_t i = 0; i < way_out_count; i++)
            rows += static_cast<int>(way_out_table[i].way) == w;
        EXPECT_EQ(rows, 1) << w;
    }
}

}  // namespace

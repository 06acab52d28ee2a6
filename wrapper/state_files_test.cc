// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "wrapper/state_files.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "floppyio/floppyio.h"
#include "runtime/app_init_data.h"
#include "vbox/vbox_machine.h"
#include "wrapper/fake_ops_test_util.h"
#include "wrapper/wrapper_test_util.h"

namespace {

// These tests pin down the exact bytes of the wrapper's small files and what loading makes of
// files that are cut short, foreign, planted or missing. Each fixture holds a SlotDir, and the
// tests reach their files by names relative to the current directory. A test either saves and
// compares the text, or writes a file by hand and loads it. The endpoint and floppy tests pass
// fakes and check what these recorded; the last floppy test goes through a real image file
// instead. JOB is the name that saves and loads share, so a file with the line "job wu_3_1" counts
// as another job's.
const char JOB[] = "wu_17_0";

// GoogleTest builds a new fixture for each test, so no port, time or file name set here carries
// over to the next one. Within a table-driven test the two times do carry over from row to row.
class StateFileTest : public ::testing::Test {
  protected:
    SlotDir slot;
    VBOX_MACHINE vm;
    // Loading sets both times to 0 before it reads anything, so a -1 still here after a load would
    // show that the load skipped that step.
    double elapsed = -1;
    double cpu = -1;
};

TEST_F(StateFileTest, SavedFileHasTheFixedFormatAndNoTemporaryFileStays) {
    vm.pf_host_port = 50123;
    vm.remote_desktop_port = 50124;
    save_wrapper_state(3600, 1800.5, vm, "kesta_3600", JOB);
    EXPECT_EQ(read_file("vbox_checkpoint.txt"),
              "3600.000000 1800.500000 50123 50124 kesta_3600\njob wu_17_0\n");
    EXPECT_FALSE(file_exists("vbox_checkpoint.txt.tmp"));
    // Before the first checkpoint no snapshot is named.
    save_wrapper_state(0, 0, vm, "", JOB);
    // Without a snapshot the line ends right after the second port: no fifth field and no trailing
    // space.
    EXPECT_EQ(read_file("vbox_checkpoint.txt"), "0.000000 0.000000 50123 50124\njob wu_17_0\n");
}

TEST_F(StateFileTest, SaveReplacesTheOldLine) {
    // The old file is 46 bytes and the new text 42, so a write over the old bytes without cutting
    // the file would leave the last 4 behind and fail the comparison.
    write_file("vbox_checkpoint.txt", "1.000000 2.000000 3 4\nold junk that is longer\n");
    save_wrapper_state(5, 6, vm, "kesta_5", JOB);
    EXPECT_EQ(read_file("vbox_checkpoint.txt"), "5.000000 6.000000 0 0 kesta_5\njob wu_17_0\n");
}

TEST_F(StateFileTest, SaveThatCannotWriteLeavesTheOldFile) {
    write_file("vbox_checkpoint.txt", "1.000000 2.000000 3 4\n");
    // A directory cannot be opened for writing whatever the user's rights, so this failure also
    // occurs when the tests run as root. It comes before the rename, which is why the old file
    // must be intact.
    ASSERT_EQ(mkdir("vbox_checkpoint.txt.tmp", 0755), 0);  // the temporary name is taken
    EXPECT_EQ(save_wrapper_state(5, 6, vm, "kesta_5", JOB), EISDIR);
    EXPECT_EQ(read_file("vbox_checkpoint.txt"), "1.000000 2.000000 3 4\n");
}

TEST_F(StateFileTest, RoundTripRestoresTimesPortsAndTheSnapshot) {
    vm.pf_host_port = 40000;
    vm.remote_desktop_port = 40001;
    // Both fractions are exact in binary and fit the six decimals of "%f", so the times can be
    // compared for equality after the trip through text.
    save_wrapper_state(7200.25, 3000.125, vm, "kesta_7200", JOB);
    // A fresh machine, not `vm`, takes the load, so the ports and the snapshot name can only have
    // come from the file.
    VBOX_MACHINE restored;
    load_wrapper_state(elapsed, cpu, restored, JOB);
    EXPECT_EQ(elapsed, 7200.25);
    EXPECT_EQ(cpu, 3000.125);
    EXPECT_EQ(restored.pf_host_port, 40000);
    EXPECT_EQ(restored.remote_desktop_port, 40001);
    EXPECT_EQ(restored.checkpoint_snapshot, "kesta_7200");
}

// The restarts of a machine stopped from outside are kept beside their checkpoint; a file without
// the line (an older version's, or one written at a checkpoint) counts none.
TEST_F(StateFileTest, RecoveriesAreKeptBesideTheCheckpoint) {
    const struct {
        int saved;
        const char* text;
    } rows[] = {{2, "40.000000 20.000000 0 0 kesta_40\njob wu_17_0\nrecoveries 2\n"},
                {0, "40.000000 20.000000 0 0 kesta_40\njob wu_17_0\n"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.saved);
        save_wrapper_state(40, 20, vm, "kesta_40", JOB, row.saved);
        EXPECT_EQ(read_file("vbox_checkpoint.txt"), row.text);
        VBOX_MACHINE restored;
        // Starting at -1 shows that a file without a "recoveries" line sets the count to 0 and
        // does not merely leave it alone.
        int recoveries = -1;
        load_wrapper_state(elapsed, cpu, restored, JOB, &recoveries);
        EXPECT_EQ(recoveries, row.saved);
        EXPECT_EQ(elapsed, 40);
    }
}

TEST_F(StateFileTest, OnlyACompleteLineIsUsed) {
    struct Row {
        const char* content;  // null: no file
        double elapsed, cpu;
        int host_port, desktop_port;  // the machine starts with 8080 and 0
        const char* snapshot;
    };
    // A complete line wins even when its ports are 0: the first row turns 8080 into 0. A refused
    // line keeps 8080, but the times still become 0 and the snapshot name empty.
    const Row rows[] = {
        // Written by the previous version: four fields, no job; the current snapshot is meant.
        {"3600.000000 1800.500000 0 0\n", 3600, 1800.5, 0, 0, ""},
        {"3600.000000 1800.500000 0\n", 0, 0, 8080, 0, ""},
        {"12 13 14 15", 12, 13, 14, 15, ""},
        {"12 13 14 15 kesta_12", 12, 13, 14, 15, "kesta_12"},
        {"12 13 14 15 kesta_12 more\r\njob wu_17_0\r\n", 12, 13, 14, 15, "kesta_12"},
        {"12 13 14 15\nkesta_12\n", 12, 13, 14, 15, ""},  // the name belongs on the first line
        {"12 13 14\njob 15\n", 0, 0, 8080, 0, ""},
        {"garbage\n", 0, 0, 8080, 0, ""},
        {"", 0, 0, 8080, 0, ""},
        {nullptr, 0, 0, 8080, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.content ? row.content : "(no file)");
        // The file of the previous row has to go first, or the row with null content would read
        // that one instead of finding none.
        unlink("vbox_checkpoint.txt");
        if (row.content)
            write_file("vbox_checkpoint.txt", row.content);
        VBOX_MACHINE machine;
        machine.pf_host_port = 8080;  // from the job description
        // A name left in the machine must not survive a load, even one that finds no usable line;
        // otherwise a restart could ask for a snapshot that no state file names.
        machine.checkpoint_snapshot = "left from before";
        // `elapsed` and `cpu` still hold the previous row's result here. After the first row they
        // are 3600 and 1800.5, so the second row passes only if the refused line resets them to 0.
        load_wrapper_state(elapsed, cpu, machine, JOB);
        EXPECT_EQ(elapsed, row.elapsed);
        EXPECT_EQ(cpu, row.cpu);
        EXPECT_EQ(machine.pf_host_port, row.host_port);
        EXPECT_EQ(machine.remote_desktop_port, row.desktop_port);
        EXPECT_EQ(machine.checkpoint_snapshot, row.snapshot);
    }
}

// A reused slot may hold the files of the job that ran there before: they are not this job's.
TEST_F(StateFileTest, FilesOfAnotherJobAreIgnored) {
    // This differs from the 5000 in the foreign file, so the check below shows which of the two
    // ports was kept.
    vm.pf_host_port = 8080;
    write_file("vbox_checkpoint.txt", "600.000000 300.000000 5000 0 kesta_600\njob wu_3_1\n");
    {
        // The inner block ends this capture before the second one starts, so each list holds the
        // message of one load only.
        StderrCapture err;
        load_wrapper_state(elapsed, cpu, vm, JOB);
        EXPECT_EQ(err.lines(), (std::vector<std::string>{
                                   "WARNING: Ignoring vbox_checkpoint.txt: it belongs to another "
                                   "job ('wu_3_1')."}));
    }
    EXPECT_EQ(elapsed, 0);
    EXPECT_EQ(cpu, 0);
    EXPECT_EQ(vm.pf_host_port, 8080);
    EXPECT_EQ(vm.checkpoint_snapshot, "");
    JOB_OUTCOME outcome;
    write_file(OUTCOME_FILE_NAME, "0\noutput\njob wu_3_1\n");
    StderrCapture err;
    EXPECT_FALSE(load_job_outcome(outcome, JOB));
    EXPECT_EQ(err.lines(), (std::vector<std::string>{"WARNING: Ignoring vbox_job_outcome.txt: it "
                                                     "belongs to another job ('wu_3_1')."}));
    EXPECT_TRUE(file_exists(OUTCOME_FILE_NAME));  // left as it is
}

TEST(JobTie, ResultNameOrTheStandaloneFolder) {
    SlotDir slot;
    APP_INIT_DATA aid;
    aid.clear();
    snprintf(aid.result_name, sizeof(aid.result_name), "wu\tx\n1");
    VBOX_MACHINE vm;
    EXPECT_EQ(job_tie(aid, vm), "wu?x?1");
    // The result name stays set, so this also shows that standalone mode takes the folder even
    // when a name is there.
    vm.standalone = true;
    // With a null buffer getcwd allocates the string itself, so the test has to free it.
    char* cwd = getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    EXPECT_EQ(job_tie(aid, vm), cwd);
    free(cwd);
}

// A TCP socket listening on 127.0.0.1 at a port the system picks; closed with the object.
class HeldPort {
  public:
    // The zeroed address leaves the port at 0, which asks the system to pick a free one;
    // getsockname then reads back which it was. The checks are EXPECT and not ASSERT, because
    // ASSERT returns from the function, which a constructor does not allow.
    HeldPort() {
        sock_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(listen(sock_, 1), 0);
        socklen_t len = sizeof(addr);
        getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~HeldPort() { close(sock_); }
    int port = 0;

  private:
    int sock_ = -1;
};

TEST_F(StateFileTest, TakenHostPortOfTheJobDescriptionIsLeftToTheBringUp) {
    HeldPort held;
    // A guest port makes this a forwarding rule, and only the host port of such a rule is tested
    // for being taken.
    vm.pf_guest_port = 80;
    vm.pf_host_port = held.port;
    StderrCapture err;
    // There is no state file, so the port of the job description is the one that counts. It is
    // held, and must come back as 0 for the bring-up to choose another.
    load_wrapper_state(elapsed, cpu, vm, JOB);
    EXPECT_EQ(vm.pf_host_port, 0);
    EXPECT_EQ(
        err.lines(),
        (std::vector<std::string>{"NOTE: Host port " + std::to_string(held.port) +
                                  " of the job description is in use; a free port will be used."}));
}

TEST_F(StateFileTest, FreeHostPortOfTheJobDescriptionIsKept) {
    int port;
    {
        // The inner scope closes the socket before the load. No connection was ever made on it, so
        // the port can be bound again at once.
        HeldPort probe;  // a port that was free a moment ago
        port = probe.port;
    }
    vm.pf_guest_port = 80;
    vm.pf_host_port = port;
    write_file("vbox_checkpoint.txt", "1 2 3\n");  // unusable: the job's port stays
    StderrCapture err;
    load_wrapper_state(elapsed, cpu, vm, JOB);
    EXPECT_EQ(vm.pf_host_port, port);
    EXPECT_TRUE(err.lines().empty());
}

TEST_F(StateFileTest, StoredHostPortIsTakenAsItIsEvenWhenHeld) {
    HeldPort held;  // the machine of the earlier run may hold it itself
    vm.pf_guest_port = 80;
    // A complete line without a job line counts as this job's, so its port is used without asking
    // whether it is free. The only difference from the test of the taken port above is where the
    // number comes from.
    write_file("vbox_checkpoint.txt", "1.0 2.0 " + std::to_string(held.port) + " 0\n");
    load_wrapper_state(elapsed, cpu, vm, JOB);
    EXPECT_EQ(vm.pf_host_port, held.port);
}

class ProgressFileTest : public ::testing::Test {
  protected:
    SlotDir slot;
    VBOX_MACHINE vm;
    void SetUp() override { vm.fraction_done_filename = "progress.txt"; }
};

TEST_F(ProgressFileTest, LastNumberInTheLast32BytesLimitedToOne) {
    struct Row {
        // A std::string rather than a C string, because some rows hold NUL bytes and need their
        // exact length.
        std::string content;
        double expected;  // 0.3: the progress before, kept
        PROGRESS_FILE found;
    };
    const PROGRESS_FILE NUMBER = PROGRESS_FILE::NUMBER, NONE = PROGRESS_FILE::NO_NUMBER;
    // Only the last 32 bytes count. The text line after "0.9" is 39 bytes with its newline, so the
    // number lies outside and 0.3 stays. The row with 24 x's is 37 bytes: the leading "0." is cut
    // off, and the digits that remain read as a number far above 1, which is limited to 1.
    const Row rows[] = {
        {"0.25\n0.5\n", 0.5, NUMBER},
        {"1.5\n", 1, NUMBER},
        {"-0.2\n", 0, NUMBER},
        {"  0.75 percent done\n", 0.75, NUMBER},
        {"0.9\nthere is no number in these last bytes\n", 0.3, NONE},
        {"0.123456789\n" + std::string(24, 'x') + "\n", 1, NUMBER},  // the tail "56789" of a line
        {std::string(100, '#') + "\n0.125\n", 0.125, NUMBER},
        {"nan\n", 0.3, NONE},
        {"-nan\n", 0.3, NONE},
        {"inf\n", 0.3, NONE},
        {"1e999\n", 0.3, NONE},  // out of range: infinite
        {"0.5\nnan\n", 0.5, NUMBER},
        {std::string("\xff\xfe\x01garbage\x7f", 11), 0.3, NONE},
        {std::string("\0\0000.9\n", 6), 0.3, NONE},  // a NUL ends the text
        {"", 0.3, NONE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.content);
        write_file("progress.txt", row.content);
        // Set again for each row, so a kept value is 0.3 and never the result of the row before.
        double progress = 0.3;
        EXPECT_EQ(read_progress_file(progress, vm), row.found);
        EXPECT_EQ(progress, row.expected);
    }
}

TEST_F(ProgressFileTest, MissingFileLeavesTheProgress) {
    double progress = 0.3;
    EXPECT_EQ(read_progress_file(progress, vm), PROGRESS_FILE::UNREADABLE);
    EXPECT_EQ(progress, 0.3);
}

TEST_F(ProgressFileTest, WhatIsNotARegularFileLeavesTheProgressAndNeverBlocks) {
    // The guest can put anything in the shared folder: a FIFO would block the open, a link to
    // /dev/zero would be read for ever.
    struct Row {
        const char* name;
        // Each maker returns void because ASSERT_EQ returns from the function it stands in without
        // a value. A failure there leaves the lambda, not the loop.
        std::function<void()> make;
    };
    const Row rows[] = {
        {"fifo", [] { ASSERT_EQ(mkfifo("progress.txt", 0644), 0); }},
        {"link to /dev/zero", [] { ASSERT_EQ(symlink("/dev/zero", "progress.txt"), 0); }},
        {"directory", [] { ASSERT_EQ(mkdir("progress.txt", 0755), 0); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows leave a FIFO, a link and a directory behind, and unlink would not remove the
        // last. rm deletes the link itself and not its target, and with -f it also succeeds when
        // nothing is there yet.
        ASSERT_EQ(system("rm -rf progress.txt"), 0);
        row.make();
        double progress = 0.3;
        read_progress_file(progress, vm);
        EXPECT_EQ(progress, 0.3);
    }
}

TEST_F(ProgressFileTest, LinkToARegularFileIsRead) {
    write_file("real.txt", "0.4\n");
    ASSERT_EQ(symlink("real.txt", "progress.txt"), 0);
    // Starting at 0 rather than 0.4 shows that the value was read through the link.
    double progress = 0;
    read_progress_file(progress, vm);
    EXPECT_EQ(progress, 0.4);
}

TEST_F(StateFileTest, OutcomeRoundTripAndItsFileFormat) {
    JOB_OUTCOME outcome;
    // Nothing has been saved yet, so this covers the case of no outcome file at all.
    EXPECT_FALSE(load_job_outcome(outcome, JOB));
    outcome.status = 194;
    ASSERT_EQ(save_job_outcome(outcome, JOB), 0);
    EXPECT_EQ(read_file(OUTCOME_FILE_NAME), "194\njob wu_17_0\n");
    // Clears the status 194, so the second save writes a whole new outcome: "0" followed by the
    // line "output".
    outcome = JOB_OUTCOME();
    outcome.write_output_file = true;
    ASSERT_EQ(save_job_outcome(outcome, JOB), 0);
    EXPECT_EQ(read_file(OUTCOME_FILE_NAME), "0\noutput\njob wu_17_0\n");
    EXPECT_FALSE(file_exists(OUTCOME_FILE_TEMP_NAME));
    JOB_OUTCOME loaded;
    // A status other than the saved 0, so the check below proves that loading overwrites what the
    // caller's struct held.
    loaded.status = 5;
    ASSERT_TRUE(load_job_outcome(loaded, JOB));
    EXPECT_EQ(loaded.status, 0);
    EXPECT_TRUE(loaded.write_output_file);
}

TEST_F(StateFileTest, OutcomeOfThePreviousVersionIsThisJobs) {
    struct Row {
        const char* content;
        bool loaded;
        int status;
        bool output_file;
    };
    // The status must stand alone on the first line, so "0 output" is refused and the struct keeps
    // its defaults. After it the order is free: "output" counts before or after the job line, but
    // only when a newline ends it. A file cut off inside that line still gives its status, without
    // the completion file.
    const Row rows[] = {
        {"194\n", true, 194, false},
        {"0\noutput\n", true, 0, true},
        {"0\njob wu_17_0\noutput\n", true, 0, true},
        {"0\noutput", true, 0, false},  // cut short: no whole line
        {"0 output\n", false, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.content);
        write_file(OUTCOME_FILE_NAME, row.content);
        JOB_OUTCOME outcome;
        // Captures the warning of the refused row; its text is not compared here.
        StderrCapture err;
        EXPECT_EQ(load_job_outcome(outcome, JOB), row.loaded);
        EXPECT_EQ(outcome.status, row.status);
        EXPECT_EQ(outcome.write_output_file, row.output_file);
    }
}

TEST_F(StateFileTest, SaveDoesNotWriteThroughALinkPlantedAtItsTemporaryName) {
    write_file("elsewhere.txt", "keep\n");
    ASSERT_EQ(symlink("elsewhere.txt", STATE_FILE_TEMP_NAME), 0);
    // Any errno will do, since the point is that the save fails. Following the link would have
    // replaced "keep" in the target.
    EXPECT_NE(save_wrapper_state(5, 6, vm, "kesta_5", JOB), 0);
    EXPECT_EQ(read_file("elsewhere.txt"), "keep\n");
}

class EndpointFileTest : public ::testing::Test {
  protected:
    SlotDir slot;
    VBOX_MACHINE vm;
    APP_INIT_DATA aid;
    FakeRuntime rt;
};

TEST_F(EndpointFileTest, PortForwardFileAndWebAddress) {
    vm.pf_guest_port = 80;
    vm.pf_host_port = 50123;
    publish_port_forward(aid, vm, rt);
    EXPECT_EQ(read_file("vbox_port_forward.xml"),
              "<port_forwarding>\n"
              "  <rule>\n"
              "    <host_port>50123</host_port>\n"
              "    <guest_port>80</guest_port>\n"
              "  </rule>\n"
              "</port_forwarding>\n");
    EXPECT_EQ(rt.web_url, "http://localhost:50123");
}

TEST_F(EndpointFileTest, NoForwardingWithoutBothPorts) {
    // First only the guest port is set, then only the host port. The checks come after both calls,
    // so neither half of a rule may write the file or announce an address.
    vm.pf_guest_port = 8080;
    publish_port_forward(aid, vm, rt);
    vm.pf_guest_port = 0;
    vm.pf_host_port = 5000;
    publish_port_forward(aid, vm, rt);
    EXPECT_FALSE(file_exists("vbox_port_forward.xml"));
    EXPECT_EQ(rt.web_url, "");
}

TEST_F(EndpointFileTest, RemoteDesktopFileAndAddress) {
    vm.remote_desktop_port = 50124;
    publish_remote_desktop(aid, vm, rt);
    EXPECT_EQ(read_file("vbox_remote_desktop.xml"),
              "<remote_desktop>\n"
              "  <host_port>50124</host_port>\n"
              "</remote_desktop>\n");
    EXPECT_EQ(rt.desktop_addr, "localhost:50124");
}

TEST_F(EndpointFileTest, NoRemoteDesktopWithoutPort) {
    publish_remote_desktop(aid, vm, rt);
    EXPECT_FALSE(file_exists("vbox_remote_desktop.xml"));
    EXPECT_EQ(rt.desktop_addr, "");
}

TEST_F(EndpointFileTest, AddressIsAnnouncedEvenWhenTheFileCannotBeWritten) {
    // A directory under the file's name makes the write fail. The announcement must not depend on
    // it, so the client still gets the address after the warning.
    ASSERT_EQ(mkdir("vbox_remote_desktop.xml", 0755), 0);
    vm.remote_desktop_port = 50124;
    StderrCapture err;
    publish_remote_desktop(aid, vm, rt);
    EXPECT_EQ(err.lines(),
              (std::vector<std::string>{"WARNING: Could not write 'vbox_remote_desktop.xml'."}));
    EXPECT_EQ(rt.desktop_addr, "localhost:50124");
}

class FloppyTextTest : public ::testing::Test {
  protected:
    SlotDir slot;
    VBOX_MACHINE vm;
    APP_INIT_DATA aid;
    // Members are initialized in the order they are declared, so `vm` has to stand before the fake
    // that is built from it.
    FakeMachine machine{vm};
    void SetUp() override {
        aid.clear();
        vm.enable_floppyio = true;
    }
};

TEST_F(FloppyTextTest, InitDataFileByteForByte) {
    // The "&amp;" must arrive as it stands: the file is passed on as bytes, not parsed and written
    // again.
    std::string init = "<app_init_data>\n<user_name>a&amp;b</user_name>\n</app_init_data>\n";
    write_file("init_data.xml", init);
    post_init_data_to_floppy(aid, vm, machine);
    EXPECT_EQ(machine.floppy_text, init);
}

TEST_F(FloppyTextTest, UnreadableInitDataSendsEmptyTextWithMessage) {
    StderrCapture err;
    post_init_data_to_floppy(aid, vm, machine);
    EXPECT_EQ(err.lines(),
              (std::vector<std::string>{"can't write init_data.xml to floppy abstration device"}));
    // An empty text is still handed over once. The count tells this apart from no call at all,
    // which would leave floppy_text empty too.
    EXPECT_EQ(machine.count("send_floppy"), 1);
    EXPECT_EQ(machine.floppy_text, "");
}

TEST_F(FloppyTextTest, VariableLinesAsTheyStand) {
    vm.enable_oska_dataformat = true;
    // Quotes and angle brackets go out unescaped, unlike in the XML of the other format.
    strcpy(aid.user_name, "Ann <\"x\">");
    strcpy(aid.authenticator, "abc123");
    aid.userid = 17;
    aid.hostid = 99;
    aid.user_total_credit = 1234.5;
    // 0.1 has no exact binary form and comes out with 17 significant digits, enough to read back
    // the same double; 1234.5 is exact and stays short.
    aid.host_total_credit = 0.1;
    post_init_data_to_floppy(aid, vm, machine);
    EXPECT_EQ(machine.floppy_text,
              "KESTA_USERNAME=Ann <\"x\">\n"
              "KESTA_AUTHENTICATOR=abc123\n"
              "KESTA_USERID=17\n"
              "KESTA_HOSTID=99\n"
              "KESTA_USER_TOTAL_CREDIT=1234.5\n"
              "KESTA_HOST_TOTAL_CREDIT=0.10000000000000001\n");
}

TEST_F(FloppyTextTest, NothingWithoutTheMailbox) {
    vm.enable_floppyio = false;
    // The file exists, so only the switched-off mailbox can explain that nothing is sent.
    write_file("init_data.xml", "<app_init_data/>");
    post_init_data_to_floppy(aid, vm, machine);
    EXPECT_EQ(machine.count("send_floppy"), 0);
}

TEST_F(FloppyTextTest, LongInitDataReachesTheImageCutToTheMailboxSize) {
    std::string init(20000, 'i');
    write_file("init_data.xml", init);
    vm.floppy_image_file = "vm_floppy_0.img";
    // The mailbox must exist before the post, which does nothing without one. This test uses the
    // overload without a fake, so the text reaches a real image.
    vm.floppy = std::make_unique<FloppyIO>("vm_floppy_0.img", 0);
    ASSERT_TRUE(vm.floppy->is_ready());
    post_init_data_to_floppy(aid, vm);
    std::string image = read_file("vm_floppy_0.img");
    ASSERT_EQ(image.size(), 28672u);
    EXPECT_EQ(image.substr(0, 14334), init.substr(0, 14334));
    // The source has an 'i' at this position too, so a NUL here shows that the text was cut after
    // exactly 14334 bytes.
    EXPECT_EQ(image[14334], '\0');
}

}  // namespace

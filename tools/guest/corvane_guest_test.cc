// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// corvane-guest, the program, against corvane's own code: it reads the floppy images that
// corvane's mailbox code fills with every kind of text corvane puts there, and what it writes
// into a progress file is what corvane's progress reader takes.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "floppyio/floppyio.h"
#include "runtime/app_init_data.h"
#include "tools/guest/guest_test_util.h"
#include "vbox/vbox_machine.h"
#include "wrapper/state_files.h"
#include "wrapper/wrapper_test_util.h"

namespace {

// Runs the built corvane-guest as a child process and compares its status, stdout and stderr with
// what corvane's own code wrote or reads back. The mailbox tests fill an image through
// post_init_data_to_floppy and let the program read it; the progress tests let the program write a
// file and pass it to read_progress_file. A last test, built for static programs, inspects the ELF
// headers of the binary. Files are named relative to the working directory, which run_guest's
// child shares with the test.
struct RUN {
    // Stays -1 when the fork or the wait fails, a value that no exit status can have, so such a
    // run cannot pass for a finished one.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs corvane-guest with `args` in the working directory (the test's slot).
RUN run_guest(const std::vector<std::string>& args) {
    RUN r;
    pid_t pid = fork();
    // The child leaves through _exit, not exit, so that it does not flush the parent's copied
    // stdio buffers or run its exit handlers. 126 stands for failed redirection and 127 for a
    // program that could not be started.
    if (pid == 0) {
        int out = open("guest.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open("guest.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        // execv takes pointers to non-const characters but does not change the strings. They
        // belong to args, which outlives the call, and the list has to end with a null pointer.
        std::vector<char*> argv{const_cast<char*>(CORVANE_GUEST)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    // A death by signal is folded into the status as a shell does it: signal 11 gives 139. No test
    // expects such a value, so a crash shows up as a wrong status.
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Read after the wait, when the child has written everything. The two files are then removed,
    // so a later run cannot pick up old output.
    r.out = read_file("guest.out");
    r.err = read_file("guest.err");
    unlink("guest.out");
    unlink("guest.err");
    return r;
}

const char IMAGE[] = "vm_floppy_0.img";

class GuestMailbox : public ::testing::Test {
  protected:
    SlotDir slot;
    VBOX_MACHINE vm;
    APP_INIT_DATA aid;

    void SetUp() override {
        aid.clear();
        vm.enable_floppyio = true;
        vm.floppy_image_file = IMAGE;
    }
    // The mailbox as corvane makes it when it creates the machine.
    void create_mailbox() {
        // A later call puts a new mailbox object in place of the previous one, which lets a test
        // with several cases start each of them from a newly made mailbox.
        vm.floppy = std::make_unique<FloppyIO>(IMAGE, 0);
        ASSERT_TRUE(vm.floppy->is_ready());
    }
    // What the guest view of corvane's own mailbox class takes from the image (on a copy: taking
    // lowers the control byte).
    std::string taken_by_guest_view() {
        write_file("copy.img", read_file(IMAGE));
        FloppyIO guest("copy.img", F_GUEST | F_NOCREATE | F_NOZERO);
        std::string text;
        EXPECT_GE(guest.take_text(text), 0) << guest.error_text;
        return text;
    }
};

// Each case prepares the input, posts it with corvane's code and expects the program to print
// exactly those bytes. The program is run with both spellings of the option, "--device PATH" and
// "--device=PATH".
TEST_F(GuestMailbox, ReadsEveryTextCorvanePutsThereByteForByte) {
    // Holds an entity, quotes and a two-byte UTF-8 character, so that decoding or re-encoding on
    // the way would change the output.
    const std::string xml =
        "<app_init_data>\n<major_version>7</major_version>\n"
        "<user_name>Zo\xc3\xab &amp; \"Ann\"</user_name>\n<hostid>99</hostid>\n"
        "</app_init_data>\n";
    struct CASE {
        const char* what;
        std::function<void(APP_INIT_DATA&, VBOX_MACHINE&)> prepare;
        std::string expected;  // what reaches the guest
    };
    // The returned function outlives this call, so it captures the text by value; a reference to
    // the parameter would dangle by the time prepare runs.
    auto init_data = [](const std::string& text) {
        return [text](APP_INIT_DATA&, VBOX_MACHINE&) { write_file("init_data.xml", text); };
    };
    // The cut is tested on both sides of its edge: 14334 bytes arrive whole, 14335 lose one byte,
    // and this text of over 20000 bytes keeps its first 14334.
    const std::string long_xml = xml + std::string(20000, 'k');
    const std::vector<CASE> cases = {
        {"the client's init data", init_data(xml), xml},
        {"init data of 14334 bytes, all of it", init_data(std::string(14334, 'i')),
         std::string(14334, 'i')},
        {"init data of 14335 bytes, cut", init_data(std::string(14335, 'j')),
         std::string(14334, 'j')},
        {"init data of 20000 bytes, cut", init_data(long_xml), long_xml.substr(0, 14334)},
        {"unreadable init data: an empty text", [](APP_INIT_DATA&, VBOX_MACHINE&) {}, ""},
        {"the variable lines",
         [](APP_INIT_DATA& a, VBOX_MACHINE& m) {
             // This format posts variable lines in place of the XML. The user name contains "="
             // and quotes, which have to arrive unescaped, and 0.1 arrives with 17 significant
             // digits as 0.10000000000000001.
             m.enable_oska_dataformat = true;
             strcpy(a.user_name, "Ann = B <\"x\"> \xc3\xab");
             strcpy(a.authenticator, "abc123");
             a.userid = 17;
             a.hostid = 99;
             a.user_total_credit = 1234.5;
             a.host_total_credit = 0.1;
         },
         "KESTA_USERNAME=Ann = B <\"x\"> \xc3\xab\n"
         "KESTA_AUTHENTICATOR=abc123\n"
         "KESTA_USERID=17\n"
         "KESTA_HOSTID=99\n"
         "KESTA_USER_TOTAL_CREDIT=1234.5\n"
         "KESTA_HOST_TOTAL_CREDIT=0.10000000000000001\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        // What an earlier case left is undone first. Without the unlink, the case with unreadable
        // init data would find the previous case's file and post its text.
        unlink("init_data.xml");
        vm.enable_oska_dataformat = false;
        aid.clear();
        c.prepare(aid, vm);
        create_mailbox();
        {
            StderrCapture quiet;  // the unreadable init data's message
            post_init_data_to_floppy(aid, vm);
        }
        const std::string& expected = c.expected;
        RUN r = run_guest({"read", "--device", IMAGE});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.size(), expected.size());
        EXPECT_EQ(r.out, expected);
        // A second opinion on the same image: corvane's class in its guest role has to take the
        // same text that the program printed.
        EXPECT_EQ(r.out, taken_by_guest_view());
        // Reading leaves the image as it is: a second read gives the same text.
        EXPECT_EQ(run_guest({"read", "--device=" + std::string(IMAGE)}).out, expected);
    }
}

// Posts the variable lines once and asks for them one at a time. The value has to come without its
// name and with one newline added.
TEST_F(GuestMailbox, ReadsEachVariableLineByName) {
    vm.enable_oska_dataformat = true;
    strcpy(aid.user_name, "Ann = B <\"x\">");
    strcpy(aid.authenticator, "abc123");
    aid.userid = 17;
    aid.hostid = 99;
    aid.user_total_credit = 1234.5;
    aid.host_total_credit = 0.1;
    create_mailbox();
    post_init_data_to_floppy(aid, vm);
    struct CASE {
        const char* name;
        const char* value;
    };
    for (const CASE& c : std::vector<CASE>{{"KESTA_USERNAME", "Ann = B <\"x\">"},
                                           {"KESTA_AUTHENTICATOR", "abc123"},
                                           {"KESTA_USERID", "17"},
                                           {"KESTA_HOSTID", "99"},
                                           {"KESTA_USER_TOTAL_CREDIT", "1234.5"},
                                           {"KESTA_HOST_TOTAL_CREDIT", "0.10000000000000001"}}) {
        RUN r = run_guest({"read", "--device", IMAGE, c.name});
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, std::string(c.value) + "\n") << c.name;
    }
    // KESTA_USER is the beginning of KESTA_USERNAME and KESTA_USERID but the name of no line, so a
    // match by prefix would wrongly succeed here.
    RUN r = run_guest({"read", "--device", IMAGE, "KESTA_USER"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "corvane-guest: vm_floppy_0.img: no variable line KESTA_USER= in the mailbox\n");
}

// Covers an image without a posted text, a missing file and a file that is too short. They share
// status 1 and an empty stdout, so the message is what tells them apart.
TEST_F(GuestMailbox, SaysWhenThereIsNothingToRead) {
    write_file("init_data.xml", "<app_init_data/>\n");
    create_mailbox();  // made, nothing posted yet
    // Its bytes are zero like those of an empty area, so the length check has to come before the
    // content is judged; otherwise this would be reported as a mailbox without a text.
    write_file("short.img", std::string(1000, '\0'));
    struct CASE {
        std::vector<std::string> args;
        const char* err;
    };
    for (const CASE& c : std::vector<CASE>{
             {{"read", "--device", IMAGE},
              "corvane-guest: vm_floppy_0.img: corvane has put no text into the mailbox yet\n"},
             {{"read", "--device", "missing.img"},
              "corvane-guest: missing.img: No such file or directory\n"},
             {{"read", "--device", "short.img"},
              "corvane-guest: short.img: 1000 bytes, too short for the floppy mailbox (28672 "
              "bytes)\n"}}) {
        RUN r = run_guest(c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // Once posted, the init data is there; a NAME is looked for among variable lines only.
    post_init_data_to_floppy(aid, vm);
    EXPECT_EQ(run_guest({"read", "--device", IMAGE}).out, "<app_init_data/>\n");
    // The text contains app_init_data but no "=", so no line of it has a name and the lookup fails
    // although the read succeeds.
    RUN r = run_guest({"read", "--device", IMAGE, "app_init_data"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "corvane-guest: vm_floppy_0.img: no variable line app_init_data= in the mailbox\n");
}

class GuestProgress : public ::testing::Test {
  protected:
    SlotDir slot;
    VBOX_MACHINE vm;

    void SetUp() override {
        // The folder must exist beforehand, because the temporary file is created inside it and
        // the program makes no folders.
        ASSERT_EQ(mkdir("shared", 0755), 0);
        vm.fraction_done_filename = "shared/progress.txt";
    }
    // The progress as corvane reads it, starting from `before`.
    double corvane_reads(double before = -1) {
        // The default start of -1 is not a valid fraction, so if the reader took nothing from the
        // file, the leftover value could not be mistaken for a result.
        double progress = before;
        read_progress_file(progress, vm);
        return progress;
    }
};

// Writes many spellings of valid fractions over one another and reads them back with corvane's
// reader. The long first content shows that the file is replaced and not merely overwritten at its
// start.
TEST_F(GuestProgress, CorvaneReadsTheFractionWritten) {
    // A file the guest wrote before, longer than corvane's 32-byte tail.
    write_file("shared/progress.txt", std::string(4000, '#') + "\n0.75\n");
    ASSERT_EQ(corvane_reads(), 0.75);
    for (const char* fraction :
         {"0.5", "0", "1", "0.1", "0.3333333333333333", "1e-5", "2.5E-1", ".5", "+0.25", "1.0",
          "-0", "0.99999999999999989", "4.9406564584124654e-324", "1e-400"}) {
        // The "--" ends the options, so that "-0" is taken as the fraction and not as an option.
        RUN r = run_guest({"progress", "--file", "shared/progress.txt", "--", fraction});
        EXPECT_EQ(r.status, 0) << fraction << ": " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        // The comparison is exact, with no tolerance. "1e-400" underflows to 0 on both sides, and
        // "-0" passes because -0 and 0 compare equal.
        EXPECT_EQ(corvane_reads(), strtod(fraction, nullptr)) << fraction;
        EXPECT_LE(read_file("shared/progress.txt").size(), 32u) << fraction;
        // The folder must hold nothing else, so a temporary file left behind by a successful run
        // fails the test.
        EXPECT_EQ(names_in("shared"), (std::set<std::string>{"progress.txt"})) << fraction;
    }
}

// Status 64 shows that the fraction was refused as a usage error before write_progress was called,
// so the old 0.75 must still be there. "0x1p-1" and " 0.5" are in the list because strtod alone
// would accept them.
TEST_F(GuestProgress, ARefusedFractionLeavesTheFileAsItWas) {
    write_file("shared/progress.txt", "0.75\n");
    for (const char* fraction :
         {"1.5", "-0.1", "nan", "inf", "0,5", "0.5%", "", "0x1p-1", " 0.5", "1e400", "half"}) {
        RUN r = run_guest({"progress", "--file", "shared/progress.txt", "--", fraction});
        EXPECT_EQ(r.status, 64) << fraction;
        EXPECT_EQ(r.err, "corvane-guest: FRACTION must be a number from 0 to 1, not '" +
                             std::string(fraction) +
                             "'\nTry 'corvane-guest --help' for more information.\n");
        EXPECT_EQ(corvane_reads(), 0.75) << fraction;
        EXPECT_EQ(names_in("shared"), (std::set<std::string>{"progress.txt"})) << fraction;
    }
}

// Two failures at different steps: a missing folder stops the creation of the temporary file,
// while a folder in the place of the target lets the file be written and stops the rename.
TEST_F(GuestProgress, AFolderThatCannotTakeTheFileIsReported) {
    RUN r = run_guest({"progress", "--file", "absent/progress.txt", "0.5"});
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 tests for a prefix. The rest of the temporary name is the child's
    // process id, which the test does not know.
    EXPECT_EQ(r.err.rfind("corvane-guest: absent/progress.txt: cannot create the temporary file "
                          "absent/.progress.txt.corvane-guest.",
                          0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find(": No such file or directory\n"), std::string::npos) << r.err;
    // A folder in the place of the file: nothing replaces it, no temporary file stays.
    ASSERT_EQ(mkdir("shared/progress.txt", 0755), 0);
    // A plain file cannot be renamed over a folder, so the temporary file exists by the time of
    // the failure and has to be removed again.
    r = run_guest({"progress", "--file", "shared/progress.txt", "0.5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot rename the temporary file"), std::string::npos) << r.err;
    EXPECT_EQ(names_in("shared"), (std::set<std::string>{"progress.txt"}));
}

#if CORVANE_GUEST_STATIC
// The program must run in any Linux guest: no program interpreter, no shared library.
TEST(GuestBinary, IsStaticallyLinked) {
    std::string image = read_file(CORVANE_GUEST);
    Elf64_Ehdr header{};
    ASSERT_GE(image.size(), sizeof(header));
    // Copied out because a position inside the string need not be aligned for the ELF structures;
    // the same holds for the program headers and dynamic entries below.
    memcpy(&header, image.data(), sizeof(header));
    ASSERT_EQ(memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    // A position-independent executable has the type of a shared object, ET_DYN, even when it is
    // statically linked, so the type alone does not show how it was linked.
    EXPECT_EQ(header.e_type, CORVANE_GUEST_PIE ? ET_DYN : ET_EXEC);
    int dynamic = 0;
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr ph;
        // Steps by the entry size that the file states, not by sizeof(ph), as the ELF format lets
        // the header define it.
        size_t at = header.e_phoff + static_cast<size_t>(i) * header.e_phentsize;
        ASSERT_LE(at + sizeof(ph), image.size());
        memcpy(&ph, image.data() + at, sizeof(ph));
        EXPECT_NE(ph.p_type, static_cast<Elf64_Word>(PT_INTERP)) << "ld.so is named";
        if (ph.p_type != PT_DYNAMIC)
            continue;
        dynamic++;
        // Looks through the dynamic section for DT_NEEDED, the entry that names a shared library.
        // The condition lets only whole entries within the segment be read.
        for (size_t d = ph.p_offset; d + sizeof(Elf64_Dyn) <= ph.p_offset + ph.p_filesz;
             d += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry;
            memcpy(&entry, image.data() + d, sizeof(entry));
            EXPECT_NE(entry.d_tag, DT_NEEDED) << "a shared library is needed";
        }
    }
    EXPECT_EQ(dynamic, CORVANE_GUEST_PIE ? 1 : 0) << "a static PIE relocates itself";
}
#endif

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "wrapper/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "runtime/app_init_data.h"
#include "support/md5.h"
#include "vbox/vbox_machine.h"
#include "wrapper/wrapper_test_util.h"

namespace {

// Checks the start-up helpers of wrapper/startup.h against tables and small file set-ups: the
// command line, the checkpoint offset, the version gate, the CPU count, the machine names and the
// shared directory. The first groups call functions that need no more than their arguments, one
// table row per case. The machine-name tests fill a fresh VBOX_MACHINE and APP_INIT_DATA for each
// test and compare the digests in the names with ones computed here. The shared-directory tests
// work on real files through relative paths: prepare_shared_directory lists the names in the
// machine, then copy_files_to_shared acts on that list, and the captured standard error is
// compared line by line.
struct CommandLineRow {
    std::vector<const char*> args;
    double trickle;
    double nthreads;
    int vmimage;
    bool register_only;
    std::vector<std::string> ignored;
};

TEST(CommandLineTest, OptionsAndTheirValues) {
    // Options match by their exact spelling: one dash, another letter case or a value on a flag
    // puts the argument in `ignored`. A value option takes the next argument even when that looks
    // like an option, so "--trickle --register_only" gives an interval of 0, leaves register_only
    // false and ignores nothing.
    const CommandLineRow rows[] = {
        {{}, 0, 0, 0, false, {}},
        {{"--trickle", "3600"}, 3600, 0, 0, false, {}},
        {{"--trickle=3600"}, 3600, 0, 0, false, {}},
        {{"--nthreads", "3.2", "--vmimage", "7"}, 0, 3.2, 7, false, {}},
        {{"--nthreads=3.2", "--vmimage=7"}, 0, 3.2, 7, false, {}},
        {{"--register_only"}, 0, 0, 0, true, {}},
        {{"--vmimage", "2", "--vmimage", "5"}, 0, 0, 5, false, {}},        // last wins
        {{"--trickle", "12abc", "--vmimage", "x9"}, 12, 0, 0, false, {}},  // leading number or 0
        {{"--trickle="}, 0, 0, 0, false, {}},                              // an empty value is 0
        {{"--trickle=5", "--trickle", "7"}, 7, 0, 0, false, {}},
        {{"--bogus", "--nthreads", "2", "extra"}, 0, 2, 0, false, {"--bogus", "extra"}},
        {{"--trickle"}, 0, 0, 0, false, {"--trickle"}},  // value missing at the end: ignored
        {{"--vmimage", "3", "--nthreads"}, 0, 0, 3, false, {"--nthreads"}},
        {{"--trickle", "--register_only"}, 0, 0, 0, false, {}},  // the next argument is the value
        {{"--register_only=1", "-trickle=3", "--Trickle=3"},
         0,
         0,
         0,
         false,
         {"--register_only=1", "-trickle=3", "--Trickle=3"}},
    };
    for (const CommandLineRow& row : rows) {
        // The parser starts at argv[1], so a program name has to come first; without it the first
        // argument of each row would be skipped.
        std::vector<const char*> argv = {"corvane"};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        std::string shown;
        for (const char* a : argv)
            shown += std::string(a) + " ";
        // The expectations below do not say which row they belong to; the trace adds the whole
        // command line to a failure.
        SCOPED_TRACE(shown);
        // A new object for each row, so that an option the row does not give is compared with its
        // default and not with a value left by the row before.
        WRAPPER_OPTIONS options;
        parse_command_line(static_cast<int>(argv.size()), argv.data(), options);
        // Exact comparison works for 3.2 too: the literal in the table and the text on the command
        // line convert to the same double.
        EXPECT_EQ(options.trickle_interval, row.trickle);
        EXPECT_EQ(options.requested_cpus, row.nthreads);
        EXPECT_EQ(options.image_number, row.vmimage);
        EXPECT_EQ(options.register_only, row.register_only);
        EXPECT_EQ(options.ignored, row.ignored);
    }
}

// One name takes "argument" and several take "arguments", each name in its own quotes. With
// nothing ignored the text is empty, without even a line break.
TEST(CommandLineTest, TheIgnoredArgumentsInOneLine) {
    EXPECT_EQ(ignored_arguments_line({}), "");
    EXPECT_EQ(ignored_arguments_line({"--newer"}),
              "corvane: ignoring unrecognized argument '--newer' (see corvane --help)\n");
    EXPECT_EQ(ignored_arguments_line({"--newer", "x"}),
              "corvane: ignoring unrecognized arguments '--newer' 'x' (see corvane --help)\n");
}

TEST(CheckpointOffsetTest, IsAWholeNumberBelow600) {
    EXPECT_EQ(checkpoint_offset_from(0), 0);
    // The expected values fix the formula: the random value is scaled to 0..100000, truncated, and
    // then reduced modulo 600. The largest value gives 100000 and so 400; 1073741823, just under
    // half, gives 49999.99..., truncated to 49999 and so 199. Rounding instead of truncating would
    // give 200.
    EXPECT_EQ(checkpoint_offset_from(2147483647), 100000 % 600);
    EXPECT_EQ(checkpoint_offset_from(1073741823), 49999 % 600);
    for (int r : {1, 12345, 987654321, 2000000000}) {
        int offset = checkpoint_offset_from(r);
        EXPECT_GE(offset, 0);
        EXPECT_LT(offset, 600);
    }
}

// The match is on text, not on version numbers: "4.2.60" is refused because it contains "4.2.6",
// while "4.2.16r86992" and "4.3.10" contain none of the refused texts. An empty version is not
// refused.
TEST(VersionGateTest, RefusedVersionsAreSubstrings) {
    const std::pair<const char*, bool> rows[] = {
        {"4.2.6r82870", true}, {"4.2.60", true},         {"4.2.16r86992", false},
        {"4.2.18", true},      {"4.3.0", true},          {"4.3.0_RC1r89130", true},
        {"4.3.10", false},     {"7.0.20r163906", false}, {"", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(vbox_version_refused(row.first), row.second) << row.first;
}

TEST(VirtualCpuCountTest, CeilingOfRequestOrHostCpusWithinVirtualBoxsRange) {
    struct Row {
        double ncpus, requested;
        // The count before the limit of 64 is applied; `expected` is the text after it. A host
        // with 128 CPUs has 128 here and "64" there.
        int wanted;
        const char* expected;
    };
    // A request other than 0 replaces the host's count even when it is smaller: 8 host CPUs with a
    // request of 2 give 2, and 4 with 0.5 give the ceiling of 0.5, which is 1. The same holds for
    // -3 and NaN: they count as requests, so the result is 1 and not the host's count.
    const Row rows[] = {
        {1, 3.2, 4, "4"},
        {4, 0.5, 1, "1"},
        {2, 0, 2, "2"},
        {1, 0, 1, "1"},
        {0, 0, 1, "1"},
        {2.5, 0, 3, "3"},
        {8, 2, 2, "2"},
        // VirtualBox takes 1..64: a bigger host, or a bigger request, gets 64.
        {65, 0, 65, "64"},
        {128, 0, 128, "64"},
        {64, 0, 64, "64"},
        {63.5, 0, 64, "64"},
        {1, 65, 65, "64"},
        {1, 128, 128, "64"},
        {1, 64, 64, "64"},
        {128, 1, 1, "1"},
        {0, 1, 1, "1"},
        // Counts no int holds, or none at all: no undefined conversion, no count below 1.
        {1, 1e20, 2147483647, "64"},
        {4, -3, 1, "1"},
        {1, NAN, 1, "1"},
        {INFINITY, 0, 2147483647, "64"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(wanted_cpu_count(row.ncpus, row.requested), row.wanted)
            << row.ncpus << " " << row.requested;
        EXPECT_EQ(virtual_cpu_count(row.ncpus, row.requested), row.expected)
            << row.ncpus << " " << row.requested;
    }
}

class MachineNamesTest : public ::testing::Test {
  protected:
    VBOX_MACHINE vm;
    APP_INIT_DATA aid;
    void SetUp() override {
        aid.clear();
        strcpy(aid.result_name, "job_42_0");
        // The slot number does not enter the names. The 3 in "vm_image_3.vdi" below comes from the
        // image_number argument; with 0 there, the name has no number although the slot is still
        // 3.
        aid.slot = 3;
    }
};

TEST_F(MachineNamesTest, WithClientTheNameCarriesTheResultDigest) {
    // Has to be set before the call, since set_machine_names gives a floppy image name only when
    // the floppy is enabled.
    vm.enable_floppyio = true;
    set_machine_names(vm, aid, false, 3);
    // 8 is the length of "job_42_0" without its terminating NUL; the name uses the first 16 of the
    // digest's 32 hexadecimal digits.
    std::string digest =
        md5_string(reinterpret_cast<const unsigned char*>("job_42_0"), 8).substr(0, 16);
    EXPECT_EQ(vm.machine_name, "kesta_" + digest);
    EXPECT_EQ(vm.vm_description, "job_42_0");
    EXPECT_EQ(vm.disk_image_file, "vm_image_3.vdi");
    EXPECT_EQ(vm.floppy_image_file, "vm_floppy_3.img");
}

TEST_F(MachineNamesTest, WithoutImageNumberOrFloppyTheDefaultsStay) {
    set_machine_names(vm, aid, false, 0);
    EXPECT_EQ(vm.disk_image_file, "vm_image.vdi");
    EXPECT_EQ(vm.floppy_image_file, "");
}

// Standalone names differ between run1 and run2 because they hash the folder. With a client both
// slots give the same machine_name, since that hashes the result name, and the slot shows up just
// in the alternative name.
TEST_F(MachineNamesTest, NamesDifferPerFolderAndStayForTheSameJob) {
    auto md5 = [](const std::string& t) {
        return md5_string(reinterpret_cast<const unsigned char*>(t.data()),
                          static_cast<int>(t.size()));
    };
    const std::string job = "kesta_" + md5("job_42_0").substr(0, 16);
    const struct {
        bool standalone;
        const char* slot;
        std::string name;
        std::vector<std::string> others;
    } rows[] = {
        {true,
         "/home/ann/run1",
         "kesta_standalone_" + md5("/home/ann/run1").substr(0, 16),
         {"kesta_standalone"}},
        {true,
         "/home/ann/run2",
         "kesta_standalone_" + md5("/home/ann/run2").substr(0, 16),
         {"kesta_standalone"}},
        {false,
         "/var/lib/kesta/slots/0",
         job,
         {job + "_" + md5("/var/lib/kesta/slots/0").substr(0, 8)}},
        {false,
         "/var/lib/kesta/slots/1",
         job,
         {job + "_" + md5("/var/lib/kesta/slots/1").substr(0, 8)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.slot);
        // The second round runs on the machine that the first one filled. If other_machine_names
        // were appended to instead of replaced, it would hold two entries and the comparison would
        // fail.
        for (int again = 0; again < 2; again++) {
            set_machine_names(vm, aid, row.standalone, 0, row.slot);
            EXPECT_EQ(vm.machine_name, row.name);
            EXPECT_EQ(vm.other_machine_names, row.others);
        }
    }
    // Without a folder given, the working directory names it.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    set_machine_names(vm, aid, true, 0);
    EXPECT_EQ(vm.machine_name, "kesta_standalone_" + md5(cwd).substr(0, 16));
}

TEST_F(MachineNamesTest, StandaloneIgnoresTheImageNumber) {
    vm.enable_floppyio = true;
    set_machine_names(vm, aid, true, 3, "/home/ann/run1");
    // rfind with position 0 can match at the start and nowhere else, so this is a test for the
    // prefix.
    EXPECT_EQ(vm.machine_name.rfind("kesta_standalone_", 0), 0u);
    EXPECT_EQ(vm.vm_description, "standalone");
    EXPECT_EQ(vm.disk_image_file, "vm_image.vdi");
    EXPECT_EQ(vm.floppy_image_file, "vm_floppy.img");
}

// ".." counts when it is a whole path component, so "..data" and "a..b" pass. The check does not
// resolve the path: "dir/.." would end up in the slot itself and is refused all the same.
TEST(SharedNameTest, NamesThatLeaveTheSlotAreUnsafe) {
    const std::pair<const char*, bool> rows[] = {
        {"input.dat", true},  {"dir/input.dat", true}, {"..data", true},
        {"a..b", true},       {"/etc/passwd", false},  {"../secret", false},
        {"a/../../b", false}, {"..", false},           {"dir/..", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(shared_name_is_safe(row.first), row.second) << row.first;
}

class SharedDirectoryTest : public ::testing::Test {
  protected:
    SlotDir slot;
    VBOX_MACHINE vm;
    // With the flag off prepare_shared_directory does nothing, so the tests turn it on here and
    // the last one turns it off again.
    void SetUp() override { vm.enable_shared_directory = true; }
};

// The start-up makes "shared" and lists the files; the machine's bring-up copies them.
void prepare_and_copy(VBOX_MACHINE& vm, const std::vector<std::string>& names) {
    // The order matters: this call fills vm.copy_to_shared, which the copying then works through.
    prepare_shared_directory(vm, names);
    vm.copy_files_to_shared();
}

TEST_F(SharedDirectoryTest, CopiesEachFileOnceAndSaysSo) {
    write_file("input.dat", "payload");
    // chmod sets the mode exactly, whatever the umask did when the file was created, so that 0640
    // can be expected on the copy.
    ASSERT_EQ(chmod("input.dat", 0640), 0);
    StderrCapture err;
    // Three names give two log lines: the repeated one is copied once, and the missing one is
    // reported without ending the run.
    prepare_and_copy(vm, {"input.dat", "missing.dat", "input.dat"});
    EXPECT_EQ(err.lines(), (std::vector<std::string>{
                               "successfully copied 'input.dat' to the shared directory.",
                               "failed to copy 'missing.dat' to the shared directory.",
                           }));
    EXPECT_EQ(read_file("shared/input.dat"), "payload");
    struct stat st;
    ASSERT_EQ(stat("shared/input.dat", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(SharedDirectoryTest, RefusesNamesOutsideTheSlotAndGoesOn) {
    write_file("ok.dat", "x");
    StderrCapture err;
    // The good name comes last, so its copy shows that the refusals before it did not stop the
    // rest.
    prepare_and_copy(vm, {"/etc/hostname", "../escape", "ok.dat"});
    EXPECT_EQ(err.lines(),
              (std::vector<std::string>{
                  "refused to copy '/etc/hostname' to the shared directory: the name leaves the "
                  "slot directory.",
                  "refused to copy '../escape' to the shared directory: the name leaves the slot "
                  "directory.",
                  "successfully copied 'ok.dat' to the shared directory.",
              }));
    EXPECT_FALSE(file_exists("shared/etc"));
}

TEST_F(SharedDirectoryTest, LinksTheGuestLeftInSharedAreNotFollowed) {
    std::string outside = slot.path() + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_EQ(mkdir("shared", 0771), 0);
    // The target does not exist on purpose: a copy that followed the link would create
    // outside/planted, which the check at the end would find.
    ASSERT_EQ(symlink((outside + "/planted").c_str(), "shared/a.dat"), 0);  // dangling
    // Here the link is a directory on the way to the destination, not its last component. The
    // slot's own "sub" is a real directory, so the source is in order and the refusal comes from
    // the destination.
    ASSERT_EQ(symlink(outside.c_str(), "shared/sub"), 0);
    ASSERT_EQ(mkdir("sub", 0700), 0);
    write_file("a.dat", "a");
    write_file("sub/b.dat", "b");
    StderrCapture err;
    prepare_and_copy(vm, {"a.dat", "sub/b.dat"});
    EXPECT_EQ(err.lines(),
              (std::vector<std::string>{
                  "refused to copy 'a.dat' to the shared directory: the destination is a symbolic "
                  "link.",
                  "refused to copy 'sub/b.dat' to the shared directory: the destination is a "
                  "symbolic link.",
              }));
    EXPECT_FALSE(file_exists(outside + "/planted"));
    EXPECT_FALSE(file_exists(outside + "/b.dat"));
}

TEST_F(SharedDirectoryTest, SharedThatIsALinkGetsNothing) {
    std::string outside = slot.path() + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_EQ(symlink(outside.c_str(), "shared"), 0);
    write_file("a.dat", "a");
    StderrCapture err;
    prepare_and_copy(vm, {"a.dat"});
    // The first line comes from prepare_shared_directory, which does not stop the start-up; the
    // file is then refused separately.
    EXPECT_EQ(err.lines(),
              (std::vector<std::string>{
                  "'shared' exists but is not a directory.",
                  "refused to copy 'a.dat' to the shared directory: 'shared' is not a directory "
                  "in the slot.",
              }));
    EXPECT_FALSE(file_exists(outside + "/a.dat"));
}

// A link swapped in and out of "shared" as fast as the guest can, while the files are copied
// again and again: the file outside the slot is never written, nor its mode changed.
TEST_F(SharedDirectoryTest, LinksRacedIntoSharedNeverLeadOutside) {
    std::string outside = slot.path() + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    write_file(outside + "/victim", "precious\n");
    ASSERT_EQ(chmod((outside + "/victim").c_str(), 0600), 0);
    ASSERT_EQ(mkdir("sub", 0700), 0);
    write_file("a.dat", "a");
    write_file("sub/victim", "b");
    // The sources have mode 0666 and the victim 0600, so a mode applied through a link would show
    // as well as changed content.
    ASSERT_EQ(chmod("a.dat", 0666), 0);
    ASSERT_EQ(chmod("sub/victim", 0666), 0);
    prepare_shared_directory(vm, {"a.dat", "sub/victim"});
    std::atomic<bool> stop{false};
    // The thread uses `outside` and `stop` by reference and has to be joined before they go out of
    // scope. No ASSERT may stand between here and the join: it would return early and destroy a
    // running thread, which ends the program.
    std::thread guest([&] {
        // Each round takes "shared/sub" from directory to link and back, so both rmdir and unlink
        // are needed. Calls that fail because the copier got in between are expected, and their
        // results are dropped.
        while (!stop.load()) {
            (void)unlink("shared/a.dat");
            (void)!symlink((outside + "/victim").c_str(), "shared/a.dat");
            (void)unlink("shared/sub/victim");
            (void)rmdir("shared/sub");
            (void)unlink("shared/sub");
            (void)!symlink(outside.c_str(), "shared/sub");
            (void)unlink("shared/sub");
            (void)mkdir("shared/sub", 0777);
        }
    });
    {
        // What gets logged depends on how the race goes, so the lines are captured but not
        // compared.
        StderrCapture err;
        for (int i = 0; i < 2000; i++)
            vm.copy_files_to_shared();
    }
    // The flag has to be set before the join, or the loop and with it the join would never end.
    // The victim is examined after that, when nothing changes the links any more.
    stop = true;
    guest.join();
    EXPECT_EQ(read_file(outside + "/victim"), "precious\n");
    struct stat st;
    ASSERT_EQ(stat((outside + "/victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SharedDirectoryTest, SharedThatIsAFileIsReported) {
    write_file("shared", "not a directory");
    StderrCapture err;
    // An empty list is enough: the state of "shared" is reported even when there is nothing to
    // copy.
    prepare_shared_directory(vm, {});
    EXPECT_EQ(err.lines(), (std::vector<std::string>{"'shared' exists but is not a directory."}));
}

TEST_F(SharedDirectoryTest, NothingHappensWhenTheFeatureIsOff) {
    vm.enable_shared_directory = false;
    write_file("input.dat", "x");
    prepare_and_copy(vm, {"input.dat"});
    // Not even the directory is made, although a file that could be copied was named.
    EXPECT_FALSE(file_exists("shared"));
}

}  // namespace

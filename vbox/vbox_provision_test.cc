// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "support/errors.h"
#include "support/fake_clock.h"
#include "vbox/vbox_machine.h"
#include "vbox/vbox_test_util.h"

namespace {

// The name stands in the expected strings as N. The fixture's helpers and the settings paths under
// the slot (S/N/N.vbox) depend on it, and the second machine name used further down begins with
// it, so patterns that must tell the two apart need the space that follows the name.
const char NAME[] = "kesta_0123456789abcdef";

// Each test drives one VBOX_MACHINE against the fake command-line tool that SlotFixture provides.
// A test sets options on vm, plants answers with answer() or answer_script(), calls one method,
// then compares commands() and messages() with exact lists. A command that no rule matches counts
// as a success, which is why a plain creation needs no answers at all.
class ProvisionTest : public SlotFixture {
  protected:
    void SetUp() override {
        SlotFixture::SetUp();
        vm.machine_name = NAME;
        vm.vm_description = "standalone";
        vm.cpu_count = "2";
        vm.memory_size_mb = "512";
        vm.os_name = "Linux26";
        vm.disk_image_file = "vm_image.vdi";
        vm.vbox_version = "7.0.20r163906";
        // With vmx present, no hypervisor word and version 7.2.16, the acceleration decision adds
        // neither a message nor a command. Tests that count on index 13 being the storage
        // controller step depend on this default.
        client(7, 2, 16, "fpu sse2 vmx");
        vbox_reset_reported_state();
    }
    // A later call takes the place of the earlier one, which lets the acceleration test switch
    // hosts from row to row. The features are separate words in one string, and snprintf cuts them
    // at the size of p_features, so a long list would lose its last words.
    void client(int major, int minor, int release, const char* features,
                bool extensions_disabled = false) {
        APP_INIT_DATA aid;
        aid.major_version = major;
        aid.minor_version = minor;
        aid.release = release;
        aid.vm_extensions_disabled = extensions_disabled;
        snprintf(aid.host_info.p_features, sizeof(aid.host_info.p_features), "%s", features);
        use_init_data(aid);
    }
    // The replay lines with the machine name as N and the slot as S.
    std::vector<std::string> commands() {
        // Temporary paths differ from run to run, so they have to go before the lines can be
        // compared with constants. A settings file in the slot comes out as S/N/N.vbox.
        std::vector<std::string> out;
        for (std::string line : replay()) {
            // Each pass replaces one occurrence and searches again from the start. The loop ends
            // because the letter put in does not contain the text searched for; a replacement that
            // did would keep it running forever.
            for (size_t p; (p = line.find(slot_)) != std::string::npos;)
                line.replace(p, slot_.size(), "S");
            for (size_t p; (p = line.find(NAME)) != std::string::npos;)
                line.replace(p, strlen(NAME), "N");
            // The tool name and -q are cut by length, without a check that they are there. Every
            // replay line is therefore expected to begin with exactly this prefix.
            out.push_back(line.substr(strlen("VBoxManage -q ")));
        }
        return out;
    }
    // The name is replaced by N here, but the slot path is left as it is. A test whose messages
    // carry paths has to replace the slot itself, as the removal test does with its warnings.
    std::vector<std::string> messages(StderrCapture& err) {
        std::vector<std::string> out;
        for (std::string line : split_lines(strip_prefixes(err.text()))) {
            for (size_t p; (p = line.find(NAME)) != std::string::npos;)
                line.replace(p, strlen(NAME), "N");
            out.push_back(line);
        }
        return out;
    }
    VBOX_MACHINE vm;
};

// Creation begins with these thirteen commands whatever the options are, so the first command that
// depends on them sits at index 13. The first entry holds the OS type Linux26; a test with another
// type changes that entry in a copy. The network cable starts out off and is switched on by a
// later step when the network is enabled.
const std::vector<std::string> STEPS_1_TO_13 = {
    "createvm --name \"N\" --basefolder \"S\" --ostype \"Linux26\" --register",
    "modifyvm \"N\" --description \"standalone\"",
    "modifyvm \"N\" --cpus 2",
    "modifyvm \"N\" --memory 512",
    "modifyvm \"N\" --acpi on --ioapic on",
    "modifyvm \"N\" --boot1 disk --boot2 none --boot3 none --boot4 none",
    "modifyvm \"N\" --nic1 nat --natdnsproxy1 on --cableconnected1 off",
    "modifyvm \"N\" --usb off",
    "modifyvm \"N\" --uart1 off --uart2 off",
    "modifyvm \"N\" --lpt1 off --lpt2 off",
    "modifyvm \"N\" --audio none",
    "modifyvm \"N\" --clipboard disabled",
    "modifyvm \"N\" --draganddrop disabled",
};

// There are twelve messages for the thirteen commands, because setting the description is silent.
// Messages of later steps therefore start at index 12 while their commands start at index 13.
const std::vector<std::string> MESSAGES_1_TO_13 = {
    "P Create VM. (N, slot#0) ",
    "P Setting CPU Count for VM. (2)",
    "P Setting Memory Size for VM. (512MB)",
    "P Setting Chipset Options for VM.",
    "P Setting Boot Options for VM.",
    "P Setting Network Configuration for VM.",
    "P Disabling USB Support for VM.",
    "P Disabling COM Port Support for VM.",
    "P Disabling LPT Port Support for VM.",
    "P Disabling Audio Support for VM.",
    "P Disabling Clipboard Support for VM.",
    "P Disabling Drag and Drop Support for VM.",
};

// The machine-readable description of the job's machine as creation leaves it, in VirtualBox's
// layout, in `state`.
std::string finished_machine(const std::string& slot, const std::string& state) {
    // For a job without extras, the medium at 0-0 and nic1="nat" are what missing_machine_parts
    // looks for. A floppy, a forwarding rule or a shared folder has to be appended by the test.
    // VMState steers bring_up: "poweroff", "saved" and "running" each lead down another path.
    return std::string("name=\"") + NAME + "\"\nCfgFile=\"" + slot + "/" + NAME + "/" + NAME +
           ".vbox\"\nmemory=512\ncpus=2\nVMState=\"" + state +
           "\"\nstoragecontrollername0=\"Hard Disk Controller\"\n"
           "\"Hard Disk Controller-0-0\"=\"" +
           slot +
           "/vm_image.vdi\"\n\"Hard Disk Controller-ImageUUID-0-0\"=\"8b3e\"\n"
           "\"Hard Disk Controller-0-1\"=\"none\"\nnatnet1=\"nat\"\ncableconnected1=\"on\"\n"
           "nic1=\"nat\"\n";
}

// The left operand is taken by value, so the shared constants stay unchanged when a test extends
// them. Both operands are standard library types, so argument-dependent lookup would not find this
// operator; it is found because the tests that use it sit in the same namespace.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A job without any extras still gets a bandwidth group for its adapter on this VirtualBox
// version, with 1024G as the limit when none was set. The unquoted call log shows the empty
// --setuuid value as two spaces in a row, which proves that the empty argument was passed on and
// not dropped.
TEST_F(ProvisionTest, PlainJobCreation) {
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(0, vm.create_machine());
    // create_machine copies the job's name into vm_target, the field by which tests of the later
    // stages address the machine.
    EXPECT_EQ(NAME, vm.vm_target);
    EXPECT_EQ((STEPS_1_TO_13 +
               std::vector<std::string>{
                   "storagectl \"N\" --name \"Hard Disk Controller\" --add \"ide\" "
                   "--controller \"PIIX4\" --hostiocache off",
                   "storageattach \"N\" --storagectl \"Hard Disk Controller\" --port "
                   "0 --device 0 --type hdd --setuuid \"\" --medium "
                   "\"S/vm_image.vdi\"",
                   "bandwidthctl \"N\" add \"N_net\" --type network --limit 1024G",
                   "modifyvm \"N\" --nicbandwidthgroup1 \"N_net\"",
               }),
              commands());
    // Seventeen commands produce fifteen messages: the description step is silent, and adding the
    // bandwidth group and attaching the adapter to it share one message.
    EXPECT_EQ((MESSAGES_1_TO_13 +
               std::vector<std::string>{
                   "P Adding storage controller to VM.",
                   "P Adding virtual disk drive to VM. (vm_image.vdi)",
                   "P Adding network bandwidth throttle group to VM. "
                   "(Defaulting to 1024GB)",
               }),
              messages(err));
    // Each argument reaches the tool as one argument.
    EXPECT_EQ("-q storageattach " + std::string(NAME) +
                  " --storagectl Hard Disk Controller --port 0 --device 0 --type hdd --setuuid  "
                  "--medium " +
                  slot_ + "/vm_image.vdi",
              calls()[14]);
}

// All extras are on, so this shows the order among them: both controllers, both media, cable,
// forwarding rule, remote desktop, shared folder. Version 4.2.0 gets no bandwidth commands
// although the network is enabled; the unregister test shows that they begin with 4.2.1.
TEST_F(ProvisionTest, EveryOptionOnOldVirtualBox) {
    vm.vbox_version = "4.2.0r80737";
    vm.os_name = "Ubuntu_64";
    vm.vm_disk_controller_type = "sata";
    vm.vm_disk_controller_model = "IntelAhci";
    vm.enable_floppyio = true;
    vm.floppy_image_file = "vm_floppy_0.img";
    vm.enable_network = true;
    vm.pf_guest_port = 80;
    vm.enable_remotedesktop = true;
    vm.enable_shared_directory = true;
    mkdir_p(slot_ + "/shared");  // as the wrapper's start-up prepares it
    // Remote desktop is configured after the tool has been asked for its extension packs, so the
    // listing has to name a usable one. Without this answer the --vrde command would be missing
    // from the expected list.
    answer("-q list extpacks",
           read_text(CORVANE_SOURCE_DIR "/vbox/testdata/extpacks-v4.3.10-oracle-sysadm-ru.txt"));
    StderrCapture err(root_ + "/err.txt");
    ASSERT_EQ(0, vm.create_machine());
    // Both ports start at 0 and are chosen during creation, so the expected commands can be built
    // only afterwards from the values left in vm. The assertions come first because a 0 would
    // otherwise be written into the expected strings as if it were a port.
    ASSERT_NE(0, vm.pf_host_port);
    ASSERT_NE(0, vm.remote_desktop_port);
    const std::string pf = std::to_string(vm.pf_host_port);
    const std::string rd = std::to_string(vm.remote_desktop_port);
    // The steps are copied because the shared list names Linux26 in its first entry; the twelve
    // others hold for this OS type too.
    std::vector<std::string> steps = STEPS_1_TO_13;
    steps[0] = "createvm --name \"N\" --basefolder \"S\" --ostype \"Ubuntu_64\" --register";
    EXPECT_EQ((steps +
               std::vector<std::string>{
                   "storagectl \"N\" --name \"Hard Disk Controller\" --add \"sata\" --controller "
                   "\"IntelAhci\" --hostiocache off --sataportcount 1",
                   "storagectl \"N\" --name \"Floppy Controller\" --add floppy",
                   "storageattach \"N\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
                   "--type hdd --setuuid \"\" --medium \"S/vm_image.vdi\"",
                   "storageattach \"N\" --storagectl \"Floppy Controller\" --port 0 --device 0 "
                   "--medium \"S/vm_floppy_0.img\"",
                   "modifyvm \"N\" --cableconnected1 on",
                   "modifyvm \"N\" --natpf1 \"corvane,tcp,127.0.0.1," + pf + ",,80\"",
                   "list extpacks",
                   "modifyvm \"N\" --vrde on --vrdeextpack default --vrdeauthlibrary default "
                   "--vrdeauthtype null --vrdeport " +
                       rd + " --vrdeaddress 127.0.0.1",
                   "sharedfolder add \"N\" --name \"shared\" --hostpath \"S/shared\"",
               }),
              commands());
    EXPECT_EQ((MESSAGES_1_TO_13 +
               std::vector<std::string>{
                   "P Adding storage controller to VM.",
                   "P Adding virtual disk drive to VM. (vm_image.vdi)",
                   "P Adding virtual floppy disk drive to VM.",
                   "P Enabling network access for VM.",
                   "P Enabling VM firewall rules.",
                   "P Enabling remote desktop for VM.",
                   "P Enabling shared directory for VM.",
               }),
              messages(err));
    // Creation leaves more than commands behind: the floppy object is set, its image file exists
    // in the slot at full size, and network_suspended agrees with the cable having been switched
    // on.
    ASSERT_NE(nullptr, vm.floppy);
    EXPECT_EQ(28672u, read_text(slot_ + "/vm_floppy_0.img").size());
    EXPECT_FALSE(vm.network_suspended);
}

// The guest gets the slot's "shared" only when it is a real directory there: a link to a folder
// outside the slot (or anything else in its place) is not given to the machine.
TEST_F(ProvisionTest, SharedThatIsNotARealDirectoryIsNotShared) {
    vm.enable_shared_directory = true;
    // The link's target exists and is a directory, so a check that follows links would accept it.
    // The first row passes only if the link itself is examined.
    mkdir_p(root_ + "/outside");
    const struct {
        const char* name;
        std::string plant;  // shell command run in the slot
    } rows[] = {
        {"link to a folder outside", "ln -s '" + root_ + "/outside' shared"},
        {"regular file", "echo x > shared"},
        {"missing", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clear_logs();
        // This removes what the previous row planted, and for a link it removes the link and not
        // the folder behind it. The last row plants nothing and depends on this to find the name
        // free.
        unlink((slot_ + "/shared").c_str());
        if (!row.plant.empty()) {
            ASSERT_EQ(0, system(("cd '" + slot_ + "' && " + row.plant).c_str()));
        }
        StderrCapture err(root_ + "/err.txt");
        // Refusing the share is not an error: creation still returns 0, leaves out the
        // sharedfolder command and says so in its last message.
        ASSERT_EQ(0, vm.create_machine());
        for (const std::string& c : commands())
            EXPECT_NE(0u, c.find("sharedfolder")) << c;
        EXPECT_EQ("P Shared directory not enabled: 'shared' is not a directory in the slot.",
                  messages(err).back());
    }
}

// The extension pack listing decides whether remote desktop is configured. Without a pack the job
// goes on without it: creation still succeeds, the query is the last command, and no port is
// picked.
TEST_F(ProvisionTest, RemoteDesktopOnNewVirtualBoxWithAndWithoutThePack) {
    vm.enable_remotedesktop = true;
    vm.vbox_version = "7.2.4r170995";
    answer("-q list extpacks",
           read_text(CORVANE_SOURCE_DIR "/vbox/testdata/extpacks-v7.2.4-oracle-virtualbox508.txt"));
    ASSERT_EQ(0, vm.create_machine());
    EXPECT_EQ(0u, commands().back().find("modifyvm \"N\" --vrde on")) << commands().back();

    // The first listing's rule has to go before the second one is planted, and the port chosen by
    // the first creation is set back to 0. Otherwise the final check could not tell an unpicked
    // port from the old one.
    clear_rules();
    clear_logs();
    vm.remote_desktop_port = 0;
    answer("-q list extpacks",
           read_text(CORVANE_SOURCE_DIR "/vbox/testdata/extpacks-empty-v4.3.14-sysadm-ru.txt"));
    StderrCapture err(root_ + "/err.txt");
    ASSERT_EQ(0, vm.create_machine());
    // The twelve messages of the fixed steps precede these, so taking the last two by iterator
    // stays within the vector.
    std::vector<std::string> lines = messages(err);
    EXPECT_EQ((std::vector<std::string>{
                  "P Enabling remote desktop for VM.",
                  "P Required extension pack not installed, remote desktop not enabled."}),
              std::vector<std::string>(lines.end() - 2, lines.end()));
    EXPECT_EQ("list extpacks", commands().back());
    EXPECT_EQ(0, vm.remote_desktop_port);
}

TEST_F(ProvisionTest, NetworkWithoutGuestPortOrWithCheckpointedHostPort) {
    vm.enable_network = true;
    ASSERT_EQ(0, vm.create_machine());
    EXPECT_EQ("modifyvm \"N\" --cableconnected1 on", commands().back());
    EXPECT_EQ(0, vm.pf_host_port);
    clear_logs();
    vm.pf_guest_port = 22;
    vm.pf_host_port = 45678;
    ASSERT_EQ(0, vm.create_machine());
    EXPECT_EQ("modifyvm \"N\" --natpf1 \"corvane,tcp,127.0.0.1,45678,,22\"", commands().back());
    EXPECT_EQ(45678, vm.pf_host_port);
}

// The comparison is exact and not case-blind: "sata" and "SATA" get a port count of 1, while
// "Sata" is treated like "ide" and gets none.
TEST_F(ProvisionTest, SataPortCountOnlyForTheTwoSpellings) {
    const struct {
        const char* type;
        bool port_count;
    } rows[] = {{"sata", true}, {"SATA", true}, {"Sata", false}, {"ide", false}};
    for (const auto& row : rows) {
        clear_logs();
        vm.vm_disk_controller_type = row.type;
        ASSERT_EQ(0, vm.create_machine());
        // Index 13 is the storagectl command here, since the fixture's host adds no --hwvirtex
        // command before it.
        std::string line = commands()[13];
        EXPECT_EQ(row.port_count,
                  line.find("--hostiocache off --sataportcount 1") != std::string::npos)
            << line;
    }
}

// A row is one host and job configuration with the outcome that creation should have. The CPU
// count is a string because the job's field is one.
struct AccelerationRow {
    const char* features;
    int major, minor, release;
    bool extensions_disabled;
    const char* cpus;
    const char* os;
    std::vector<std::string> messages;  // after step 13
    // This is false both when acceleration stays on and when creation fails, since a failed
    // decision issues no command at all.
    bool hwvirtex_off;
    int result;
};

TEST_F(ProvisionTest, HardwareAccelerationDecision) {
    const std::string none =
        "P Hardware acceleration CPU extensions not detected. Disabling "
        "VirtualBox hardware acceleration support.";
    const std::string hyper =
        "P Running under Hypervisor. Disabling VirtualBox hardware "
        "acceleration support.";
    const std::string failed =
        "P Hardware acceleration failed with previous execution. "
        "Disabling VirtualBox hardware acceleration support.";
    const std::string legacy1 =
        "P Legacy fallback configuration detected. Disabling VirtualBox "
        "hardware acceleration support.";
    const std::string legacy2 =
        "P NOTE: Upgrading to KESTA 7.2.16 or better may re-enable "
        "hardware acceleration.";
    const std::string off = "P Disabling hardware acceleration support for virtualization.";
    const std::string invalid =
        "P ERROR: Invalid configuration.  VM type requires acceleration "
        "but the current configuration cannot support it.";
    // The rows fix the rules. Either vmx or svm will do, but the word hypervisor overrides them.
    // The disabled flag counts from 7.2.16 on: with 7.2.15 and two CPUs it changes nothing. A
    // client below 7.2.16 with one CPU is the legacy case, and the version is compared part by
    // part, so 7.1.99 is below it in spite of its larger release number. Whatever the cause, a
    // 64-bit OS type turns switching off into ERR_INVALID_PARAM.
    const AccelerationRow rows[] = {
        {"fpu vmx", 7, 2, 16, false, "2", "Ubuntu_64", {}, false, 0},
        {"fpu svm", 7, 2, 16, false, "1", "Ubuntu_64", {}, false, 0},
        {"fpu sse2", 7, 2, 16, false, "2", "Linux26", {none, off}, true, 0},
        {"fpu vmx hypervisor", 7, 2, 16, false, "2", "Linux26", {hyper, off}, true, 0},
        {"fpu vmx hypervisor",
         7,
         2,
         16,
         false,
         "2",
         "Ubuntu_64",
         {hyper, invalid},
         false,
         ERR_INVALID_PARAM},
        {"fpu", 8, 0, 0, false, "2", "Ubuntu_64", {none, invalid}, false, ERR_INVALID_PARAM},
        {"vmx", 7, 2, 16, true, "2", "Linux26", {failed, off}, true, 0},
        {"vmx", 7, 2, 15, true, "2", "Linux26", {}, false, 0},
        {"vmx", 7, 2, 15, false, "1", "Linux26", {legacy1, legacy2, off}, true, 0},
        {"vmx",
         7,
         1,
         99,
         false,
         "1",
         "Ubuntu_64",
         {legacy1, legacy2, invalid},
         false,
         ERR_INVALID_PARAM},
        {"vmx", 7, 2, 16, false, "1", "Linux26", {}, false, 0},
    };
    for (const AccelerationRow& row : rows) {
        SCOPED_TRACE(std::string(row.features) + " " + std::to_string(row.release) + " " +
                     row.cpus + " " + row.os);
        clear_logs();
        client(row.major, row.minor, row.release, row.features, row.extensions_disabled);
        vm.cpu_count = row.cpus;
        vm.os_name = row.os;
        StderrCapture err(root_ + "/err.txt");
        EXPECT_EQ(row.result, vm.create_machine());
        std::vector<std::string> lines = messages(err);
        ASSERT_GE(lines.size(), 12u);
        // The end of the range is clamped to the log's length. If too few messages were logged,
        // the comparison fails with a readable difference instead of running past the end of
        // lines.
        std::vector<std::string> after(
            lines.begin() + 12,
            lines.begin() + 12 + std::min(row.messages.size(), lines.size() - 12));
        EXPECT_EQ(row.messages, after);
        std::vector<std::string> cmds = commands();
        // A configuration that cannot work is rejected after the thirteen fixed steps and before
        // any storage is added. The machine is registered by then, so a failed creation leaves it
        // behind without a disk.
        if (row.result) {
            EXPECT_EQ(STEPS_1_TO_13.size(), cmds.size());  // nothing after step 13
        } else {
            ASSERT_GE(cmds.size(), 14u);
            EXPECT_EQ(row.hwvirtex_off, cmds[13] == "modifyvm \"N\" --hwvirtex off") << cmds[13];
        }
    }
}

TEST_F(ProvisionTest, FailingStepStopsButIgnoredStepsDoNot) {
    answer("-q modifyvm * --usb off", "error (0x80070057)\n");
    // The result is read from the hexadecimal code in the tool's output. Taken as a signed int,
    // 0x80070057 is -2147024809, the number that the logged error shows.
    answer("-q modifyvm * --memory *", "error (0x80070057)\n");
    // The failing step is tried again after waiting; the fake clock takes the place of the real
    // waits between the tries.
    FakeClock clock;
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(static_cast<int>(0x80070057u), vm.create_machine());
    std::vector<std::string> cmds = commands();
    ASSERT_EQ(9u, cmds.size());  // create, description, cpus and six tries of the memory step
    EXPECT_EQ("modifyvm \"N\" --memory 512", cmds.back());
    std::vector<std::string> lines = messages(err);
    // The first three lines announce the creation, the CPU count and the memory size, so the error
    // is the fourth. The retries add no lines in between.
    EXPECT_EQ("P Error in modifymem for VM: -2147024809", lines[3]);
}

// The image's directory does not exist in the slot, so the file cannot be written and creation
// returns ERR_FWRITE.
TEST_F(ProvisionTest, FloppyImageThatCannotBeMade) {
    vm.enable_floppyio = true;
    vm.floppy_image_file = "missing/dir/vm_floppy_0.img";
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(ERR_FWRITE, vm.create_machine());
    // The raw text is searched instead of the list from messages() because the expected text runs
    // across a line break, which splitting would remove.
    std::string log = strip_prefixes(err.text());
    EXPECT_NE(std::string::npos,
              log.find("P Creating virtual floppy image failed.\nP Error Code '"))
        << log;
    // Only the attach command has --port right after the controller's name; the command that adds
    // the controller has --add there. The image is therefore made before its attachment is
    // attempted, and a failure leaves the drive empty.
    EXPECT_EQ(std::string::npos, commands().back().find("Floppy Controller\" --port"));
}

TEST_F(ProvisionTest, SettingsFileInTheSlotIsRegisteredNotCreated) {
    write_text(
        root_ + "/notfound.txt",
        read_text(CORVANE_SOURCE_DIR "/vbox/testdata/error-showvminfo-notfound-v7.0-xtec.txt"));
    // The planted script runs with $D as the directory that holds the call log and these files, so
    // a fixed answer can be swapped for one that depends on earlier calls.
    write_text(root_ + "/finished.txt", finished_machine(slot_, "poweroff"));
    // Not found until the settings file has been registered.
    answer_script("-q showvminfo*",
                  "if grep -q registervm \"$D/calls.log\"; then cat \"$D/finished.txt\"; "
                  "else cat \"$D/notfound.txt\"; fi\n");
    mkdir_p(slot_ + "/" + NAME);
    write_text(slot_ + "/" + NAME + "/" + NAME + ".vbox", "settings");
    // With register_only set, bring_up ends with its own result once the machine is registered,
    // without starting it. That keeps the expected list down to the registration itself.
    vm.register_only = true;
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(VBOX_BRING_UP_REGISTERED_ONLY, vm.bring_up(false));
    // A settings file in the slot is tried before anything is created. After registervm the
    // machine is queried again, because the first answer was "not found" and held no description
    // to check. The second one has the disk and the adapter, so the machine is kept.
    EXPECT_EQ(
        (std::vector<std::string>{"showvminfo \"N\" --machinereadable", "registervm \"S/N/N.vbox\"",
                                  "showvminfo \"N\" --machinereadable"}),
        commands());
    EXPECT_EQ(std::vector<std::string>{"P Register VM. (N, slot#0) "}, messages(err));
}

// One query is enough when the machine is registered, lies in the slot and lacks nothing; nothing
// is registered, created or removed after it.
TEST_F(ProvisionTest, RegisteredMachineWithRegisterOnlyStopsAtOnce) {
    answer("-q showvminfo*", finished_machine(slot_, "poweroff"));
    vm.register_only = true;
    EXPECT_EQ(VBOX_BRING_UP_REGISTERED_ONLY, vm.bring_up(false));
    EXPECT_EQ(1u, calls().size());
}

// The job's name is unknown to VirtualBox, but the disk image is still attached to a machine with
// another id. Creating at once would leave the image in use elsewhere, so that machine is taken
// apart first.
TEST_F(ProvisionTest, LeftoverMachineHoldingTheDiskIsRemovedBeforeCreation) {
    answer("-q showvminfo*",
           read_text(CORVANE_SOURCE_DIR "/vbox/testdata/error-showvminfo-notfound-v7.0-xtec.txt"));
    answer("-q showhdinfo*",
           read_text(CORVANE_SOURCE_DIR "/vbox/testdata/showmediuminfo-disk-win-v5.1-witech.txt"));
    answer("-q snapshot*list*", "This machine does not have any snapshots\n");
    vm.register_only = true;
    EXPECT_EQ(VBOX_BRING_UP_REGISTERED_ONLY, vm.bring_up(false));
    std::vector<std::string> cmds = commands();
    // This id has to match the one in the planted disk listing, since the removal commands take it
    // from there. Even the bandwidth group's name is built from it, as id plus "_net".
    const std::string u = "\"3338da73-9c7d-415d-b91d-a2046810f79b\"";
    std::vector<std::string> expected = {
        "showvminfo \"N\" --machinereadable",
        "showhdinfo \"S/vm_image.vdi\"",
        "showhdinfo \"S/vm_image.vdi\"",
        "showvminfo " + u + " --machinereadable",
        "snapshot " + u + " list",
        "modifyvm " + u + " --nicbandwidthgroup1 none",
        "bandwidthctl " + u + " remove \"3338da73-9c7d-415d-b91d-a2046810f79b_net\"",
        "storagectl " + u + " --name \"Hard Disk Controller\" --remove",
        "unregistervm " + u + " --delete",
        "closemedium disk \"S/vm_image.vdi\"",
        "createvm --name \"N\" --basefolder \"S\" --ostype \"Linux26\" --register",
    };
    // The size is asserted first so that the prefix can be cut out. Just the beginning is
    // compared, up to createvm, because the remaining creation steps are covered by the plain job.
    ASSERT_GE(cmds.size(), expected.size());
    EXPECT_EQ(expected, std::vector<std::string>(cmds.begin(), cmds.begin() + expected.size()));
    // While the leftover was being removed the commands were addressed to its id. Creation has to
    // leave the target at the job's own name, or every later command would go to the removed
    // machine.
    EXPECT_EQ(NAME, vm.vm_target);
}

// The listing names no machine under "In use by VMs:", so there is nothing to unregister. The
// media are closed without --delete: VirtualBox forgets them, but the files stay for the machine
// about to be made.
TEST_F(ProvisionTest, KnownImageWithoutMachineIsOnlyClosed) {
    answer("-q showhdinfo*", "UUID:           08b51f97\nIn use by VMs:\n");
    vm.enable_floppyio = true;
    vm.floppy_image_file = "vm_floppy_0.img";
    EXPECT_EQ(0, vm.unregister_stale_machine());
    EXPECT_EQ((std::vector<std::string>{"showhdinfo \"S/vm_image.vdi\"",
                                        "closemedium disk \"S/vm_image.vdi\"",
                                        "closemedium floppy \"S/vm_floppy_0.img\""}),
              commands());
}

// A result of 0 alone does not prove the registration. The answer needs a line that begins with
// name= and holds this name; the same text inside a description, or another machine's name, also
// returns 0 but is logged as an error. "Not found" is the normal answer for a new job and stays
// silent.
TEST_F(ProvisionTest, RegistrationQueryAnswers) {
    const struct {
        std::string output;
        int result;
        bool report;
    } rows[] = {
        {read_text(CORVANE_SOURCE_DIR "/vbox/testdata/error-showvminfo-notfound-v7.0-xtec.txt"),
         ERR_NOT_FOUND, false},
        {std::string("name=\"") + NAME + "\"\nVMState=\"running\"\n", 0, false},
        {std::string("description=\"name=\"") + NAME + "\"\"\n", 0, true},
        {"name=\"other\"\n", 0, true},
        {"error (0x80004005)\n", static_cast<int>(0x80004005u), true},
    };
    FakeClock clock;  // the failure is tried again after a second, five times
    for (const auto& row : rows) {
        // Rules are matched by pattern, and every row plants the same "*", so the previous answer
        // is cleared first.
        clear_rules();
        answer("*", row.output);
        StderrCapture err(root_ + "/err.txt");
        EXPECT_EQ(row.result, vm.query_registration()) << row.output;
        std::string log = strip_prefixes(err.text());
        if (row.report) {
            EXPECT_EQ("P Error in registration for VM: " + std::to_string(row.result) +
                          "\nArguments:\nVBoxManage -q showvminfo \"" + NAME +
                          "\" --machinereadable\nOutput:\n" + row.output + "\n",
                      log);
        } else {
            EXPECT_EQ("", log);
        }
    }
}

// Retries depend on the kind of failure. An error code or a tool killed by a signal is tried six
// times in all, while "not found" and a timeout are final at the first call. 0xFFFFFF4A read as a
// signed int is -182, which is returned as ERR_TIMEOUT.
TEST_F(ProvisionTest, FailedRegistrationQueryIsTriedEverySecond) {
    const std::string notfound =
        read_text(CORVANE_SOURCE_DIR "/vbox/testdata/error-showvminfo-notfound-v7.0-xtec.txt");
    write_text(root_ + "/finished.txt", finished_machine(slot_, "poweroff"));
    const struct {
        const char* name;
        std::string script;  // the answer to the n-th call
        int result;
        size_t tries;
    } rows[] = {
        {"fails for good", "echo 'error (0x80004005)'\n", static_cast<int>(0x80004005u), 6},
        {"fails once",
         "if [ $n -eq 1 ]; then echo 'error (0x80004005)'; else cat "
         "\"$D/finished.txt\"; fi\n",
         0, 2},
        {"not found", "cat <<'X'\n" + notfound + "X\n", ERR_NOT_FOUND, 1},
        {"timed out", "echo 'timeout (0xFFFFFF4A)'\n", ERR_TIMEOUT, 1},
        {"dies of a signal", "kill -SEGV $$\n", VBM_E_TOOL_SIGNALLED, 6},
    };
    for (const auto& row : rows) {
        clear_rules();
        clear_logs();
        answer_script("-q showvminfo*", row.script);
        // The clock is created anew for each row, so its list of sleeps starts empty and belongs
        // to this query alone.
        FakeClock clock;
        StderrCapture err(root_ + "/err.txt");
        EXPECT_EQ(row.result, vm.query_registration()) << row.name;
        err.text();
        EXPECT_EQ(row.tries, calls().size()) << row.name;
        // There is one wait between two tries and none after the last: six tries give five sleeps
        // of one second, two tries give one, and a single try gives an empty list.
        EXPECT_EQ(std::vector<double>(row.tries - 1, 1.0), clock.sleeps()) << row.name;
    }
    // A registration that cannot be learned puts the job off; nothing is created or removed.
    clear_rules();
    clear_logs();
    answer("-q showvminfo*", "error (0x80004005)\n");
    FakeClock clock;
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(VBOX_BRING_UP_QUERY_TIMEOUT, vm.bring_up(false));
    err.text();
    // All six commands are the same query. Without knowing whether the machine exists, creating
    // might collide with it and removing might destroy it, so bring_up returns before doing
    // either.
    EXPECT_EQ(std::vector<std::string>(6, "showvminfo \"N\" --machinereadable"), commands());
}

// missing_machine_parts compares a description with what the job asks for and names the first part
// it misses, or returns "" for a complete machine. Each incomplete row lacks a single thing, so
// the text shows which check answered. Floppy, rule and folder count only when the job wants them.
TEST_F(ProvisionTest, UnfinishedMachineIsRecognisedByItsDescription) {
    mkdir_p(slot_ + "/shared");
    const std::string done = finished_machine(slot_, "poweroff");
    const std::string floppy =
        "storagecontrollername1=\"Floppy Controller\"\n\"Floppy Controller-0-0\"=\"" + slot_ +
        "/vm_floppy_0.img\"\n\"Floppy Controller-0-1\"=\"none\"\n";
    const std::string rule = "Forwarding(0)=\"corvane,tcp,127.0.0.1,4711,,80\"\n";
    const std::string folder =
        "SharedFolderNameMachineMapping1=\"shared\"\nSharedFolderPathMachineMapping1=\"" + slot_ +
        "/shared\"\n";
    // The text is copied, so done and the other pieces stay whole for the next row. The part has
    // to occur in it: find would otherwise return npos, and replace throws std::out_of_range for
    // that position.
    auto without = [](std::string text, const std::string& part) {
        return text.replace(text.find(part), part.size(), "");
    };
    const std::string disk = "\"Hard Disk Controller-0-0\"=\"" + slot_ + "/vm_image.vdi\"\n";
    const struct {
        const char* name;
        std::string description;
        bool everything;  // floppy, forwarding rule and shared folder asked for
        const char* missing;
    } rows[] = {
        {"finished", done, false, ""},
        {"finished with everything", done + floppy + rule + folder, true, ""},
        // After a snapshot the disk slot holds the differencing image.
        {"finished with a snapshot",
         without(done, disk) + "\"Hard Disk Controller-0-0\"=\"" + slot_ + "/" + NAME +
             "/Snapshots/{3f2a}.vdi\"\nCurrentSnapshotName=\"kesta_600\"\n",
         false, ""},
        {"only created",
         std::string("name=\"") + NAME +
             "\"\nVMState=\"poweroff\"\nnatnet1=\"nat\"\nnic1=\"nat\"\n",
         false, "no disk on \"Hard Disk Controller\" 0-0"},
        {"controller without disk", without(done, disk) + "\"Hard Disk Controller-0-0\"=\"none\"\n",
         false, "no disk on \"Hard Disk Controller\" 0-0"},
        {"no floppy", done + rule + folder, true, "no floppy on \"Floppy Controller\" 0-0"},
        {"floppy drive without its image",
         done + without(floppy, "\"" + slot_ + "/vm_floppy_0.img\"") + rule + folder, true,
         "no floppy on \"Floppy Controller\" 0-0"},
        {"no rule", done + floppy + folder, true, "no port forwarding rule"},
        {"no shared folder", done + floppy + rule, true, "no shared folder"},
        {"no network adapter", without(done, "nic1=\"nat\"") + "nic1=\"none\"\n", false,
         "no NAT network adapter"},
        {"another machine's disk layout",
         read_text(CORVANE_SOURCE_DIR "/vbox/testdata/showvminfo-mr-running-v5.0-koding.txt"),
         false, "no disk on \"Hard Disk Controller\" 0-0"},
    };
    // One flag switches all the extras. The guest port goes back to 0 together with the network,
    // since it is the port that makes a forwarding rule necessary.
    for (const auto& row : rows) {
        vm.enable_floppyio = row.everything;
        vm.enable_network = row.everything;
        vm.pf_guest_port = row.everything ? 80 : 0;
        vm.enable_shared_directory = row.everything;
        EXPECT_EQ(row.missing, vm.missing_machine_parts(row.description)) << row.name;
    }
    // A "shared" that is not a real directory is not shared, so its folder is not looked for.
    rmdir((slot_ + "/shared").c_str());
    EXPECT_EQ("", vm.missing_machine_parts(done + floppy + rule));
}

// The machine is registered under the right name and lies in the slot, but it has an adapter and
// no disk, as if creation had been interrupted. It is removed and built again in the same bring_up
// call.
TEST_F(ProvisionTest, UnfinishedMachineIsRemovedKeepingItsDiskAndCreatedAnew) {
    answer("-q showvminfo*", std::string("name=\"") + NAME + "\"\nCfgFile=\"" + slot_ + "/" + NAME +
                                 "/" + NAME + ".vbox\"\nVMState=\"poweroff\"\nnic1=\"nat\"\n");
    answer("-q snapshot*list*", "This machine does not have any snapshots\n");
    // After the removal the disk image is looked up once more. This answer says that VirtualBox no
    // longer knows it, so there is no other machine to clear away before createvm.
    answer("-q showhdinfo*", "VBOX_E_OBJECT_NOT_FOUND\n");
    vm.register_only = true;
    FakeClock clock;
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(VBOX_BRING_UP_REGISTERED_ONLY, vm.bring_up(false));
    std::vector<std::string> cmds = commands();
    // closemedium comes without --delete here: the new machine needs the same image file, so just
    // its registration goes. The commands address the machine by its name, unlike those for a
    // leftover found through its disk.
    std::vector<std::string> expected = {
        "showvminfo \"N\" --machinereadable",
        "snapshot \"N\" list",
        "modifyvm \"N\" --nicbandwidthgroup1 none",
        "bandwidthctl \"N\" remove \"N_net\"",
        "storagectl \"N\" --name \"Hard Disk Controller\" --remove",
        "unregistervm \"N\" --delete",
        "closemedium disk \"S/vm_image.vdi\"",
        "showhdinfo \"S/vm_image.vdi\"",
        "createvm --name \"N\" --basefolder \"S\" --ostype \"Linux26\" --register",
    };
    ASSERT_GE(cmds.size(), expected.size());
    EXPECT_EQ(expected, std::vector<std::string>(cmds.begin(), cmds.begin() + expected.size()));
    std::vector<std::string> lines = messages(err);
    ASSERT_FALSE(lines.empty());
    // The message names the missing part in the words of missing_machine_parts and comes before
    // all others, so the log explains the removal that follows.
    EXPECT_EQ(
        "P NOTE: An earlier run did not finish creating the VM (no disk on \"Hard Disk "
        "Controller\" 0-0); it is removed and created anew.",
        lines[0]);
}

// An image counts as registered only when the tool describes it. An error code, a bare error name
// or the notice about a mismatching UUID means no, even though that notice carries no code at all.
TEST_F(ProvisionTest, DiskImageRegistration) {
    const struct {
        const char* output;
        bool registered;
    } rows[] = {
        {"UUID: x\nLocation: y\n", true},
        {"error: VBOX_E_FILE_ERROR (0x80bb0004)\n", false},
        {"VBOX_E_OBJECT_NOT_FOUND\n", false},
        {"UUID {a} of the medium 'x' does not match the value {b} stored\n", false},
    };
    for (const auto& row : rows) {
        clear_rules();
        answer("*", row.output);
        EXPECT_EQ(row.registered, vm.disk_image_registered()) << row.output;
    }
}

// unregister_machine deletes the snapshots, removes the controllers, unregisters the machine and
// closes the media. The controllers go first because unregistervm --delete also deletes disk
// images still attached to the machine. The argument decides whether the media files are deleted
// too.
TEST_F(ProvisionTest, UnregisterWithAndWithoutDeletingMedia) {
    vm.vm_target = NAME;
    vm.enable_floppyio = true;
    vm.floppy_image_file = "vm_floppy_0.img";
    vm.vbox_version = "4.2.0";
    answer("-q snapshot*list*", "   Name: a (UUID: u1) *\n");
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(0, vm.unregister_machine(false));
    EXPECT_EQ(
        (std::vector<std::string>{
            "snapshot \"N\" list", "snapshot \"N\" delete \"u1\"",
            "storagectl \"N\" --name \"Hard Disk Controller\" --remove",
            "storagectl \"N\" --name \"Floppy Controller\" --remove", "unregistervm \"N\" --delete",
            "closemedium disk \"S/vm_image.vdi\"", "closemedium floppy \"S/vm_floppy_0.img\""}),
        commands());
    // Seven commands give six messages: listing the snapshots is silent, removing the two
    // controllers is announced once, and the opening line has no command of its own.
    EXPECT_EQ((std::vector<std::string>{"P Deregistering VM.", "P Deleting stale snapshot.",
                                        "P Removing storage controller(s) from VM.",
                                        "P Removing VM from VirtualBox.",
                                        "P Removing virtual disk drive from VirtualBox.",
                                        "P Removing virtual floppy disk from VirtualBox."}),
              messages(err));
    // At 4.2.1 the bandwidth group exists and has to be taken apart. The planted snapshot answer
    // still holds, so list and delete fill indexes 0 and 1 and the group's two commands follow at
    // 2 and 3.
    clear_logs();
    vm.vbox_version = "4.2.1";
    vm.enable_floppyio = false;
    EXPECT_EQ(0, vm.unregister_machine(true));
    std::vector<std::string> cmds = commands();
    // The adapter leaves the group before the group is removed.
    EXPECT_EQ("modifyvm \"N\" --nicbandwidthgroup1 none", cmds[2]);
    EXPECT_EQ("bandwidthctl \"N\" remove \"N_net\"", cmds[3]);
    EXPECT_EQ("closemedium disk \"S/vm_image.vdi\" --delete", cmds.back());
}

// VirtualBox's error layout for `message` with the code `name` (`hex`).
std::string vbox_error(const std::string& message, const std::string& name,
                       const std::string& hex) {
    // The result is read from the code in parentheses, while the log line is built from the first
    // line's message and the name and code after "Details:". The Context line is left out of the
    // log.
    return "VBoxManage: error: " + message + "\nVBoxManage: error: Details: code " + name + " (" +
           hex +
           "), component MachineWrap, interface IMachine, callee nsISupports\n"
           "VBoxManage: error: Context: \"Unregister(...)\" at line 157 of file "
           "VBoxManageMisc.cpp\n";
}

// The machine and its media are removed with retries; only what VirtualBox still holds
// afterwards is logged, one line with its answer. Answers that mean "nothing there" end at once.
TEST_F(ProvisionTest, RemovalIsRetriedAndWhatStaysIsLogged) {
    // Locked, busy and failed are answers worth another try, no_vm means the work is already done,
    // and no_file can be either one, depending on whether the image exists in the slot.
    const std::string locked = vbox_error("Cannot unregister the machine 'N' while it is locked",
                                          "VBOX_E_INVALID_OBJECT_STATE", "0x80bb0007");
    const std::string busy = vbox_error(
        "Medium 'S/vm_image.vdi' cannot be closed because it is still attached to 1 virtual "
        "machines",
        "VBOX_E_OBJECT_IN_USE", "0x80bb000c");
    const std::string failed = vbox_error("Simulated failure", "NS_ERROR_FAILURE", "0x80004005");
    const std::string no_file =
        vbox_error("Could not find file for the medium 'S/vm_floppy_0.img' (VERR_FILE_NOT_FOUND)",
                   "VBOX_E_FILE_ERROR", "0x80bb0004");
    const std::string no_vm = vbox_error("Could not find a registered machine named 'N'",
                                         "VBOX_E_OBJECT_NOT_FOUND", "0x80bb0001");
    // Besides the number of calls, a row fixes the waits. A locked machine is retried with
    // doubling waits, 1+2+4+8+16 = 31 seconds, and no second round of one-second retries is put on
    // top. Other failures wait one second, five times at most.
    const struct {
        const char* name;
        const char* pattern;  // the failing command
        std::string answer;
        int failures;  // how many calls fail; -1: all
        bool floppy_file;
        int calls;  // of that command
        std::vector<double> sleeps;
        std::string warning;  // the one warning, "" for none
    } rows[] = {
        {"a failure that passes", "-q unregistervm*", failed, 2, true, 3, {1, 1}, ""},
        {"a lock that stays: the runner's own schedule, no more",
         "-q unregistervm*",
         locked,
         -1,
         true,
         6,
         {1, 2, 4, 8, 16},
         "P WARNING: Could not remove the VM 'N' from VirtualBox: Cannot unregister the machine "
         "'N' while it is locked, code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"},
        {"no such machine", "-q unregistervm*", no_vm, -1, true, 1, {}, ""},
        {"a disk that stays",
         "-q closemedium disk*",
         busy,
         -1,
         true,
         6,
         {1, 1, 1, 1, 1},
         "P WARNING: Could not remove the virtual disk 'S/vm_image.vdi' from VirtualBox: Medium "
         "'S/vm_image.vdi' cannot be closed because it is still attached to 1 virtual machines, "
         "code VBOX_E_OBJECT_IN_USE (0x80bb000c)"},
        {"a floppy image that was never made",
         "-q closemedium floppy*",
         no_file,
         -1,
         false,
         1,
         {},
         ""},
        {"a floppy image that is there but cannot be opened",
         "-q closemedium floppy*",
         no_file,
         -1,
         true,
         6,
         {1, 1, 1, 1, 1},
         "P WARNING: Could not remove the virtual floppy disk 'S/vm_floppy_0.img' from "
         "VirtualBox: Could not find file for the medium 'S/vm_floppy_0.img' "
         "(VERR_FILE_NOT_FOUND), code VBOX_E_FILE_ERROR (0x80bb0004)"},
        {"an answer without VirtualBox's layout",
         "-q closemedium disk*",
         "error (0x80004005)\n",
         -1,
         true,
         6,
         {1, 1, 1, 1, 1},
         "P WARNING: Could not remove the virtual disk 'S/vm_image.vdi' from VirtualBox: error "
         "(0x80004005)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clear_rules();
        clear_logs();
        // The counter of calls lives in a file and would outlast the row. Left in place, the row
        // that fails twice and then passes would start counting too high.
        unlink((root_ + "/failed").c_str());
        answer("-q snapshot*list*", "This machine does not have any snapshots\n");
        // The answer goes into a file that the script prints, so the quotes and line breaks in it
        // need no shell escaping.
        write_text(root_ + "/answer.txt", row.answer);
        // k is the number of the current call, starting at 1. With failures at 2 the condition is
        // true for calls 1 and 2, and the third prints nothing, which counts as success. A
        // negative value makes the condition true every time.
        std::string fail_when =
            row.failures < 0 ? "true" : "[ $k -le " + std::to_string(row.failures) + " ]";
        answer_script(row.pattern,
                      "k=$(( $(cat \"$D/failed\" 2>/dev/null || echo 0) + 1 )); echo $k > "
                      "\"$D/failed\"\nif " +
                          fail_when + "; then cat \"$D/answer.txt\"; fi\n");
        vm.vm_target = NAME;
        vm.enable_floppyio = true;
        vm.floppy_image_file = "vm_floppy_0.img";
        // Whether the floppy image exists is what separates the two no_file rows: one call without
        // the file, six with it.
        unlink((slot_ + "/vm_floppy_0.img").c_str());
        if (row.floppy_file)
            write_text(slot_ + "/vm_floppy_0.img", "F");
        FakeClock clock;
        StderrCapture err(root_ + "/err.txt");
        // Removal returns 0 even when something stays behind; the warning in the log is the one
        // trace of it.
        EXPECT_EQ(0, vm.unregister_machine(true));
        std::vector<std::string> lines = messages(err);
        int calls = 0;
        // The pattern is turned into a prefix of the lines from commands(): the leading "-q " and
        // the final "*" go, so "-q closemedium disk*" becomes "closemedium disk". The comparison
        // yields 0 or 1, which is added to the count.
        std::string pattern = std::string(row.pattern).substr(3);
        pattern.pop_back();  // the "*"
        for (const std::string& c : commands())
            calls += c.rfind(pattern, 0) == 0;
        EXPECT_EQ(row.calls, calls);
        // The clock records the waits of the whole removal, so this also shows that no step other
        // than the failing one had to wait.
        EXPECT_EQ(row.sleeps, clock.sleeps());
        std::vector<std::string> warnings;
        for (std::string line : lines) {
            for (size_t p; (p = line.find(slot_)) != std::string::npos;)
                line.replace(p, slot_.size(), "S");
            if (line.find("WARNING") != std::string::npos)
                warnings.push_back(line);
        }
        EXPECT_EQ(row.warning.empty() ? std::vector<std::string>{}
                                      : std::vector<std::string>{row.warning},
                  warnings);
        // Every later step still ran.
        EXPECT_EQ("closemedium floppy \"S/vm_floppy_0.img\" --delete", commands().back());
    }
}

// The one-line form of a failed command's answer for the log.
TEST(VbmAnswerLine, MessageAndCodeOnOneLine) {
    // The two commands have different time limits, 1200 and 60 seconds. The timeout text takes its
    // number from the arguments, which is why the same result gives two different lines.
    const VBM_ARGS unregister{{"unregistervm"}, {"N", true}, {"--delete"}};
    const VBM_ARGS pause{{"controlvm"}, {"N", true}, {"pause"}};
    // The rows go from good answers to poor ones. VirtualBox's layout yields message and code,
    // with the progress text and carriage returns gone. Timeout, signal and failed start are named
    // from the result, whatever was printed. Otherwise the first line with text is used, with tabs
    // as spaces. The numeric result is added when no code is shown: 2000 characters are cut to
    // 400, followed by "..., result -2147467259".
    const struct {
        const VBM_ARGS* args;
        int result;
        std::string output;
        std::string line;
    } rows[] = {
        {&unregister, VBOX_E_SESSION_LOCKED,
         "0%...\r\nVBoxManage: error: Cannot unregister the machine 'N' while it is locked\r\n"
         "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
         "MachineWrap\nVBoxManage: error: Context: \"Unregister()\" at line 1 of file x.cpp\n",
         "Cannot unregister the machine 'N' while it is locked, code VBOX_E_INVALID_OBJECT_STATE "
         "(0x80bb0007)"},
        {&unregister, VBM_E_TOOL_TIMED_OUT, "0%...",
         "VBoxManage did not finish within 1200 s and was killed"},
        {&pause, VBM_E_TOOL_TIMED_OUT, "", "VBoxManage did not finish within 60 s and was killed"},
        {&pause, VBM_E_TOOL_SIGNALLED, "VBoxManage: error: x", "VBoxManage was ended by a signal"},
        {&pause, ERR_FOPEN, "", "VBoxManage could not be started"},
        {&pause, static_cast<int>(0x80004005u), "", "no answer, result -2147467259"},
        {&pause, static_cast<int>(0x80004005u), "\n\nsomething\tbroke (0x80004005)\nmore\n",
         "something broke (0x80004005)"},
        {&pause, static_cast<int>(0x80004005u), std::string(2000, 'x'),
         std::string(400, 'x') + "..., result -2147467259"},
    };
    for (const auto& row : rows) {
        std::string line = vbm_answer_line(*row.args, row.result, row.output);
        EXPECT_EQ(row.line, line) << row.output;
    }
}

// A complete machine in the saved state is taken over as it is. Asking bring_up to restore makes
// it go back to the current snapshot before the start, and created_this_run stays false.
TEST_F(ProvisionTest, RegisteredMachineIsRestoredAndStarted) {
    answer("-q showvminfo*", finished_machine(slot_, "saved"));
    mkdir_p(slot_ + "/" + NAME + "/Logs");
    // The process id is read from the machine's own log in the slot, so the file has to be there
    // before the start. The 4242 in it comes back in vm_pid and in the last message.
    write_text(slot_ + "/" + NAME + "/Logs/VBox.log", "00:00:00.000100 Process ID: 4242\n");
    FakeClock clock;
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(0, vm.bring_up(true));
    EXPECT_EQ(NAME, vm.vm_target);
    EXPECT_EQ(4242, vm.vm_pid);
    EXPECT_FALSE(vm.created_this_run);
    // The state poll is not traced; nothing is created or registered.
    EXPECT_EQ((std::vector<std::string>{"showvminfo \"N\" --machinereadable",
                                        "snapshot \"N\" restorecurrent",
                                        "startvm \"N\" --type headless"}),
              commands());
    EXPECT_EQ((std::vector<std::string>{"P Restore from previously saved snapshot.",
                                        "P Restore completed.", "P Starting VM.",
                                        "P Successfully started VM. (PID = '4242')"}),
              messages(err));
}

TEST_F(ProvisionTest, MachineCreatedInThisRunHasNoSnapshotToRestore) {
    // A checkpoint state of this job, but its machine is gone: the new machine is started as it
    // is, and the wrapper learns that it was created.
    answer("-q showvminfo*",
           read_text(CORVANE_SOURCE_DIR "/vbox/testdata/error-showvminfo-notfound-v7.0-xtec.txt"));
    // VirtualBox does not know the disk image either, so no leftover machine has to be removed and
    // creation follows directly.
    answer("-q showhdinfo*", "VBOX_E_OBJECT_NOT_FOUND\n");
    mkdir_p(slot_ + "/" + NAME + "/Logs");
    write_text(slot_ + "/" + NAME + "/Logs/VBox.log", "00:00:00.000100 Process ID: 4242\n");
    FakeClock clock;
    StderrCapture err(root_ + "/err.txt");
    // The caller asks for a restore exactly as in the previous test. The new machine overrides
    // that: a snapshot command would fail on a machine that has no snapshot.
    EXPECT_EQ(0, vm.bring_up(true));
    err.text();
    EXPECT_TRUE(vm.created_this_run);
    std::vector<std::string> cmds = commands();
    EXPECT_EQ(1, std::count(cmds.begin(), cmds.end(),
                            "createvm --name \"N\" --basefolder \"S\" --ostype \"Linux26\" "
                            "--register"));
    for (const std::string& c : cmds)
        EXPECT_NE(0u, c.rfind("snapshot", 0)) << c;
    EXPECT_EQ("startvm \"N\" --type headless", cmds.back());
}

// The query keeps answering "running" and every attempt to stop the machine fails. bring_up gives
// up with ERR_PROCESS_NOT_EXITED, and no second machine is created beside the one that still holds
// the disk.
TEST_F(ProvisionTest, RunningMachineThatWillNotStopFailsBringUp) {
    answer("-q showvminfo*", finished_machine(slot_, "running"));
    answer("-q controlvm*", "error (0x80004005)\n");
    StderrCapture err(root_ + "/err.txt");
    EXPECT_EQ(ERR_PROCESS_NOT_EXITED, vm.bring_up(false));
    for (const std::string& c : commands())
        EXPECT_NE(0u, c.rfind("createvm", 0)) << c;
    err.text();
}

// The machine is already powered off, so stopping it costs no time. The single pause of five
// seconds is the whole waiting time of the tear-down.
TEST_F(ProvisionTest, TearDownEndsWithFiveSeconds) {
    vm.vm_target = NAME;
    answer("-q showvminfo*", "VMState=\"poweroff\"\n");
    FakeClock clock;
    StderrCapture err(root_ + "/err.txt");
    vm.tear_down();
    err.text();
    EXPECT_EQ(std::vector<double>{5}, clock.sleeps());
    EXPECT_EQ("closemedium disk \"S/vm_image.vdi\" --delete", commands().back());
}

// This differs from the test before it only in standalone. That flag takes --delete off the
// closing command, so the image is dropped from VirtualBox but stays on disk for the next run.
TEST_F(ProvisionTest, StandaloneTearDownKeepsTheDiskImage) {
    vm.vm_target = NAME;
    answer("-q showvminfo*", "VMState=\"poweroff\"\n");
    vm.standalone = true;
    FakeClock clock;
    StderrCapture err(root_ + "/err.txt");
    vm.tear_down();
    err.text();
    EXPECT_EQ("closemedium disk \"S/vm_image.vdi\"", commands().back());
}

TEST_F(ProvisionTest, PortChoice) {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is 0, so the kernel chooses a free one; getsockname then reports which. A
    // fixed number might already be taken on the machine that runs the tests.
    ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    socklen_t len = sizeof(addr);
    getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    listen(sock, 1);
    int busy = ntohs(addr.sin_port);
    // The preset port is held by the listening socket, so the picker must move to another one. The
    // socket is closed after the pick, since the port would otherwise be free again while it is
    // being tried.
    vm.pf_host_port = busy;
    EXPECT_EQ(0, vm.pick_forwarding_port());
    EXPECT_NE(busy, vm.pf_host_port);
    EXPECT_GT(vm.pf_host_port, 0);
    close(sock);
    vm.remote_desktop_port = 1;
    EXPECT_EQ(0, vm.pick_remote_desktop_port());
    EXPECT_GT(vm.remote_desktop_port, 1);
    // The slot is the directory that the process is working in, which the fixture has made slot_.
    std::string slot;
    EXPECT_TRUE(vm.slot_directory(slot));
    EXPECT_EQ(slot_, slot);
}

}  // namespace

namespace {

// The path is returned whole whatever its length, so a caller cannot be given the name of some
// parent directory by truncation.
TEST_F(ProvisionTest, DeepSlotDirectoryIsReadWhole) {
    std::string deep = slot_;
    // Each round adds 29 characters, so the path ends up between 600 and 628 long. The length
    // comes from many short components because file systems limit the length of a single name.
    while (deep.size() < 600)
        deep += "/a_rather_long_directory_name";
    mkdir_p(deep);
    ASSERT_EQ(0, chdir(deep.c_str()));
    std::string slot;
    EXPECT_TRUE(vm.slot_directory(slot));
    EXPECT_EQ(deep, slot);
    // The working directory goes back to the slot, because the slot's path is taken from it and
    // the other steps expect to run there.
    ASSERT_EQ(0, chdir(slot_.c_str()));
}

}  // namespace

namespace {

// A registered machine's machine-readable description with its settings file in `folder`.
std::string registered(const std::string& name, const std::string& folder) {
    // The path in CfgFile is what tells a machine of this slot from one of another folder that has
    // the same name. There is no disk or adapter in this text, so it serves for questions of
    // ownership and not of completeness.
    return "name=\"" + name + "\"\nCfgFile=\"" + folder + "/" + name + "/" + name +
           ".vbox\"\nVMState=\"poweroff\"\n";
}

}  // namespace

// find_own_machine tries the job's name and then the alternatives. A machine registered from the
// slot is taken, and one from elsewhere is passed over. machine_name ends as the name to use, even
// with ERR_NOT_FOUND, where it is the name to create under.
TEST_F(ProvisionTest, OwnMachineIsFoundAmongItsNamesAndOnesOutsideTheSlotAreLeftAlone) {
    const std::string other = std::string(NAME) + "_5a5a5a5a";
    const std::string elsewhere = root_ + "/another-slot";
    const std::string not_found =
        read_text(CORVANE_SOURCE_DIR "/vbox/testdata/error-showvminfo-notfound-v7.0-xtec.txt");
    struct Row {
        const char* name;
        std::string first;   // answer for NAME ("" = not registered)
        std::string second;  // answer for the other name
        bool second_file;    // the other name's settings file is in the slot
        int result;
        std::string chosen;
        int queries;  // showvminfo calls
    };
    // The number of queries shows when the second name is asked. With the first name unregistered,
    // one query is enough unless the other name's settings file lies in the slot; then that
    // machine is looked up and kept. If both names belong to other folders, the job is put off and
    // machine_name stays unchanged.
    const Row rows[] = {
        {"new job", "", "", false, ERR_NOT_FOUND, NAME, 1},
        {"its machine in the slot", registered(NAME, slot_), "", false, 0, NAME, 1},
        {"name taken outside", registered(NAME, elsewhere), "", false, ERR_NOT_FOUND, other, 2},
        {"restart after it was taken", registered(NAME, elsewhere), registered(other, slot_), true,
         0, other, 2},
        {"taken no more, own one kept", "", registered(other, slot_), true, 0, other, 2},
        {"every name taken", registered(NAME, elsewhere), registered(other, elsewhere), false,
         VBOX_BRING_UP_QUERY_TIMEOUT, NAME, 2},
        // The same slot reached through a link on the way is still the slot.
        {"slot by another path", registered(NAME, root_ + "/link-to-slot"), "", false, 0, NAME, 1},
    };
    // The link gives the slot a second path. Its text differs from slot_, so comparing the strings
    // would take the machine for a stranger's.
    ASSERT_EQ(symlink(slot_.c_str(), (root_ + "/link-to-slot").c_str()), 0);
    mkdir_p(slot_ + "/" + NAME);  // the machine's folder, without its settings file
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        clear_rules();
        clear_logs();
        // The other name's folder is removed between rows, since a settings file left in it would
        // cause a second query where a row expects one.
        ASSERT_EQ(system(("rm -rf '" + slot_ + "/" + other + "'").c_str()), 0);
        // The space before the "*" matters: the other name begins with NAME, and a pattern without
        // the space would match the queries for both.
        answer("-q showvminfo " + std::string(NAME) + " *",
               row.first.empty() ? not_found : row.first);
        answer("-q showvminfo " + other + " *", row.second.empty() ? not_found : row.second);
        if (row.second_file) {
            mkdir_p(slot_ + "/" + other);
            std::string settings = slot_ + "/" + other;
            settings.append("/").append(other).append(".vbox");
            write_text(settings, "settings");
        }
        // The previous row may have switched machine_name to the other name, so both names are set
        // again before each search.
        vm.machine_name = NAME;
        vm.other_machine_names = {other};
        std::string description;
        StderrCapture err(root_ + "/err.txt");
        EXPECT_EQ(row.result, vm.find_own_machine(description));
        EXPECT_EQ(row.chosen, vm.machine_name);
        int queries = 0;
        for (const std::string& c : calls())
            queries += c.rfind("-q showvminfo", 0) == 0;
        EXPECT_EQ(row.queries, queries);
        std::string log = err.text();
        // Both sides are truth values: the note has to appear exactly in the rows where the first
        // name belongs to the other folder, and it names that machine's settings file.
        EXPECT_EQ(log.find("NOTE: The VM '" + std::string(NAME) +
                           "' registered in VirtualBox "
                           "belongs to another folder (" +
                           elsewhere + "/" + NAME + "/" + NAME + ".vbox); it is left alone.") !=
                      std::string::npos,
                  row.first.find(elsewhere) != std::string::npos)
            << log;
        // Nothing but queries: a machine of another folder is neither powered off nor removed.
        for (const std::string& c : calls())
            EXPECT_EQ(c.rfind("-q showvminfo", 0), 0u) << c;
    }
}

// A reused machine brings along the mapping of an earlier run, and what "shared" is may have
// changed since. The mapping stays only if it points to the slot's own path and a real directory
// is there; a link, a file, nothing at all or another host folder gets it removed.
TEST_F(ProvisionTest, ReusedMachineSharesOnlyTheSlotsRealSharedDirectory) {
    const std::string outside = root_ + "/outside";
    mkdir_p(outside);
    struct Row {
        const char* name;
        // The functions capture by reference and run later in the loop, while slot_ and outside
        // still exist. An assertion that fails inside one leaves that function but not the test.
        std::function<void()> make;  // what "shared" is
        std::string mapped;          // the machine's host path of "shared" ("" = none)
        bool removed;
    };
    const Row rows[] = {
        {"real directory", [&] { mkdir_p(slot_ + "/shared"); }, slot_ + "/shared", false},
        {"link to outside",
         [&] { ASSERT_EQ(symlink(outside.c_str(), (slot_ + "/shared").c_str()), 0); },
         slot_ + "/shared", true},
        {"a file", [&] { write_text(slot_ + "/shared", "x"); }, slot_ + "/shared", true},
        {"missing", [] {}, slot_ + "/shared", true},
        {"maps another folder", [&] { mkdir_p(slot_ + "/shared"); }, outside, true},
        {"not mapped", [&] { write_text(slot_ + "/shared", "x"); }, "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        clear_logs();
        // The path has no trailing slash, so for a link this removes the link itself and leaves
        // the outside folder alone. It also clears directories, which unlink could not do.
        ASSERT_EQ(system(("rm -rf '" + slot_ + "/shared'").c_str()), 0);
        row.make();
        std::string description = registered(NAME, slot_);
        // An empty path means that the machine has no such mapping, so the lines are left out
        // altogether. In that row nothing is removed even though "shared" is a file, because there
        // is nothing to take away.
        if (!row.mapped.empty()) {
            description +=
                "SharedFolderNameMachineMapping1=\"shared\"\n"
                "SharedFolderPathMachineMapping1=\"" +
                row.mapped + "\"\n";
        }
        // The removal command is addressed to vm_target, which no earlier call has set in this
        // test.
        vm.vm_target = NAME;
        StderrCapture err(root_ + "/err.txt");
        EXPECT_EQ(0, vm.drop_unsafe_shared_folder(description));
        err.text();
        EXPECT_EQ(row.removed
                      ? std::vector<std::string>{"sharedfolder remove \"N\" --name \"shared\""}
                      : std::vector<std::string>{},
                  commands());
    }
}

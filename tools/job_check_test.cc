// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "tools/job_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/errors.h"
#include "support/md5.h"
#include "wrapper/ways_out.h"

namespace {

// Checks the job checker and its command preview from the outside, through real files. Each
// document is written to a temporary file, handed to check_job_file or job_commands by path, and
// removed by the test that asked for it. The first tests flatten a report into code and line pairs
// and compare these, the exit status and the text and JSON forms. The later ones describe a host
// as a short spec, collect the commands sent for it as shell lines, and compare either the whole
// sequence or telling parts of it.
std::string write_job(const std::string& text) {
    // mkstemp overwrites the six X characters in place, so the name has to be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/corvane_check_test_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    // A short write would leave a truncated document, and the line numbers expected later would
    // then mislead; comparing the count shows it here.
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    // The file stays on disk after this return, so each caller must unlink the path once it has
    // been read.
    return name;
}

std::string job(const std::string& elements) {
    return "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
           "<job_duration>60</job_duration>\n" +
           elements + "</vbox_job>\n";
}

// "code@line" for each error and warning (notes left out), in report order.
std::vector<std::string> problems(const CHECK_REPORT& report) {
    std::vector<std::string> out;
    for (const CHECK_FINDING& f : report.findings) {
        // A finding without a line keeps its 0, so a missing memory size becomes
        // "memory-missing@0".
        if (f.severity != SEVERITY::NOTE)
            out.push_back(f.code + "@" + std::to_string(f.line));
    }
    return out;
}

// One document with what the checker must say of it. The two statuses differ just for documents
// with warnings and no error: 0 without strict, 2 with it. An error gives 1 both ways, and a
// document without either gives 0 both ways.
struct CheckRow {
    const char* name;
    std::string document;
    std::vector<std::string> problems;
    int exit_status;         // without --strict
    int strict_exit_status;  // with --strict
};

TEST(CorvaneCheck, FindsEachMistakeWithItsLine) {
    const CheckRow rows[] = {
        {"clean", job(""), {}, 0, 0},
        {"misspelt element",
         job("<memry_size_mb>512</memry_size_mb>\n"),
         {"unknown-element@5"},
         1,
         1},
        {"memory missing",
         "<vbox_job>\n<os_name>Linux26</os_name>\n</vbox_job>\n",
         {"memory-missing@0"},
         1,
         1},
        {"os missing and unknown guest type",
         "<vbox_job>\n<memory_size_mb>64</memory_size_mb>\n<os_name>Linux_26</os_name>\n"
         "</vbox_job>\n",
         {"os-unknown@3"},
         1,
         1},
        {"not finite, negative, port",
         job("<minimum_checkpoint_interval>nan</minimum_checkpoint_interval>\n"
             "<job_duration>-5</job_duration>\n<pf_guest_port>70000</pf_guest_port>\n"),
         {"bad-value@5", "bad-value@6", "repeated@6", "bad-value@7"},
         1,
         1},
        {"sata with the default model",
         job("<vm_disk_controller_type>sata</vm_disk_controller_type>\n"),
         {"controller-model@5"},
         1,
         1},
        {"Sata spelled otherwise",
         job("<vm_disk_controller_type>Sata</vm_disk_controller_type>\n"
             "<vm_disk_controller_model>IntelAhci</vm_disk_controller_model>\n"),
         {"sata-spelling@5"},
         0,
         2},
        {"options without the one they need",
         job("<pf_guest_port>80</pf_guest_port>\n<copy_to_shared>in.dat</copy_to_shared>\n"),
         {"needs-network@5", "needs-shared-directory@6"},
         0,
         2},
        {"names corvane refuses to copy",
         job("<enable_shared_directory/>\n<copy_to_shared>../etc/passwd</copy_to_shared>\n"
             "<copy_to_shared>/abs</copy_to_shared>\n"),
         {"shared-name@6", "shared-name@7"},
         1,
         1},
        // What VirtualBox refuses, from the table the stand-in obeys too.
        {"memory above what VirtualBox takes",
         "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>2097153</memory_size_mb>\n"
         "</vbox_job>\n",
         {"memory-range@3"},
         1,
         1},
        {"memory below what VirtualBox takes",
         "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>3</memory_size_mb>\n"
         "</vbox_job>\n",
         {"memory-range@3"},
         1,
         1},
        {"memory with a unit, then one that is no octal number (the later counts)",
         "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256MB</memory_size_mb>\n"
         "<memory_size_mb>0190</memory_size_mb>\n</vbox_job>\n",
         {"repeated@4", "memory-bad@4"},
         1,
         1},
        // What corvane and VirtualBox run happily: warnings at most.
        {"memory in hex and in octal",
         "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>0x100</memory_size_mb>\n"
         "</vbox_job>\n",
         {"number-base@3"},
         0,
         2},
        {"the largest memory and an empty guest type",
         "<vbox_job>\n<os_name></os_name>\n<memory_size_mb>2097152</memory_size_mb>\n"
         "</vbox_job>\n",
         {"os-missing@2"},
         0,
         2},
        {"ports and flags corvane reads in another base",
         job("<enable_network>01</enable_network>\n<pf_guest_port>0x50</pf_guest_port>\n"
             "<pf_host_port>010</pf_host_port>\n<minimum_checkpoint_interval>0x10"
             "</minimum_checkpoint_interval>\n<job_duration>060</job_duration>\n"),
         {"number-base@5", "number-base@6", "number-base@7", "number-base@8", "repeated@9"},
         0,
         2},
        {"bus and model in other cases, an empty model",
         job("<vm_disk_controller_type>SCSI</vm_disk_controller_type>\n"
             "<vm_disk_controller_model>buslogic</vm_disk_controller_model>\n"),
         {},
         0,
         0},
        {"a model that no bus takes",
         job("<vm_disk_controller_type>scsi</vm_disk_controller_type>\n"
             "<vm_disk_controller_model>NVMe</vm_disk_controller_model>\n"),
         {"controller-model@5"},
         1,
         1},
        {"byte-order mark",
         "\xEF\xBB\xBF" + job(""),
         {"byte-order-mark@1", "not-readable@1"},
         1,
         1},
        {"unclosed", "<vbox_job>\n<os_name>Linux26</os_name>\n", {"not-readable@3"}, 1, 1},
    };
    for (const CheckRow& row : rows) {
        // The expectations below do not stop the loop, so a failure needs the row's name to be
        // traceable.
        SCOPED_TRACE(row.name);
        std::string path = write_job(row.document);
        CHECK_REPORT report = check_job_file(path);
        // The report holds all that the expectations need, so the file can go before them and is
        // not left behind when one fails.
        unlink(path.c_str());
        EXPECT_EQ(problems(report), row.problems) << report_text(report);
        EXPECT_EQ(check_exit_status(report, false), row.exit_status);
        // Strictness is applied to the finished report, so one check of the file serves both
        // statuses.
        EXPECT_EQ(check_exit_status(report, true), row.strict_exit_status);
    }
}

TEST(CorvaneCheck, SuggestionsNotesAndJson) {
    std::string path = write_job(
        "<vbox_job>\n<os_name>Ubuntu_64</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
        "<enable_netwrk/>\n</vbox_job>\n");
    CHECK_REPORT report = check_job_file(path);
    std::string text = report_text(report);
    // Pins the whole line, from path and line number to the code in brackets, so that a change to
    // the wording or layout shows here.
    EXPECT_NE(text.find(path + ":4: error: unknown element <enable_netwrk>, which corvane passes "
                               "over (did you mean <enable_network>?) [unknown-element]"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(":2: note: a 64-bit guest needs hardware acceleration"), std::string::npos)
        << text;
    std::string json = report_json(report);
    // rfind with position 0 can match at the very start alone, which makes this a prefix test. The
    // path goes in unescaped because the temporary name has no character that JSON would escape.
    // The count of 1 also shows that the note is not taken for an error.
    EXPECT_EQ(json.rfind("{\"file\":\"" + path + "\",\"readable\":true,\"errors\":1,", 0), 0u)
        << json;
    EXPECT_NE(json.find("{\"severity\":\"error\",\"line\":4,\"code\":\"unknown-element\""),
              std::string::npos);
    unlink(path.c_str());
    // One letter is missing here, close enough for a suggestion; "colour" below resembles neither
    // name and must give an empty string instead of the least bad match.
    EXPECT_EQ(nearest_name("memry_size_mb", {"memory_size_mb", "os_name"}), "memory_size_mb");
    EXPECT_EQ(nearest_name("colour", {"memory_size_mb", "os_name"}), "");
}

// --commands: the real bring-up against a recording runner.
std::vector<std::string> command_lines(const std::string& document, const std::string& spec,
                                       int* result = nullptr) {
    // Starts from the defaults of HOST_SPEC, so a spec in these tests names just the properties
    // that matter to it.
    HOST_SPEC host;
    std::string error;
    EXPECT_TRUE(parse_host_spec(spec, host, error)) << error;
    std::string path = write_job(document);
    std::vector<std::vector<std::string>> commands;
    std::string log;
    // The path must still exist during this call, so the unlink comes after it. The commands are
    // filled in even when the start is refused, which lets a caller look at how far it came.
    int r = job_commands(path, host, commands, log);
    unlink(path.c_str());
    // A caller that passes no `result` expects the machine to start, and gets the log in the
    // failure message if it does not. One that passes it judges the code itself, as the refused
    // 64-bit guest does.
    if (result != nullptr)
        *result = r;
    else
        EXPECT_EQ(r, 0) << log;
    std::vector<std::string> lines;
    lines.reserve(commands.size());
    for (const auto& c : commands)
        lines.push_back(shell_line(c));
    return lines;
}

// The slot is given with a trailing slash and the expected paths have single slashes, so the
// joining of paths is covered too. The slot number 3 appears in the floppy image's name.
TEST(CorvaneCheckCommands, CreatesAndStartsTheMachineOnTheDescribedHost) {
    std::vector<std::string> lines = command_lines(
        "<vbox_job><os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb>"
        "<enable_floppyio/></vbox_job>",
        "slot=/srv/slots/3/,slotnum=3,result=wu_1_0,version=7.0.20r163906,features=sse2+vmx");
    // The machine's name is "kesta_" and the first 16 hexadecimal digits of the MD5 of the result
    // name. The 6 is the length of "wu_1_0" and must change with it.
    const std::string m =
        "kesta_" + md5_string(reinterpret_cast<const unsigned char*>("wu_1_0"), 6).substr(0, 16);
    // The full sequence is fixed, order included, because later commands rely on earlier ones:
    // createvm registers the machine before modifyvm names it, each controller is added before a
    // medium is attached to it, and the bandwidth group exists before the network card joins it.
    // Arguments with blanks and the empty one appear quoted, as shell_line writes them.
    std::vector<std::string> expected = {
        "VBoxManage -q --version",
        "VBoxManage -q list hostinfo",
        "VBoxManage -q showvminfo " + m + " --machinereadable",
        "VBoxManage -q showhdinfo /srv/slots/3/vm_image.vdi",
        "VBoxManage -q showhdinfo /srv/slots/3/vm_image.vdi",
        "VBoxManage -q closemedium disk /srv/slots/3/vm_image.vdi",
        "VBoxManage -q closemedium floppy /srv/slots/3/vm_floppy_3.img",
        "VBoxManage -q createvm --name " + m +
            " --basefolder /srv/slots/3 --ostype Linux26 --register",
        "VBoxManage -q modifyvm " + m + " --description wu_1_0",
        "VBoxManage -q modifyvm " + m + " --cpus 1",
        "VBoxManage -q modifyvm " + m + " --memory 256",
        "VBoxManage -q modifyvm " + m + " --acpi on --ioapic on",
        "VBoxManage -q modifyvm " + m + " --boot1 disk --boot2 none --boot3 none --boot4 none",
        "VBoxManage -q modifyvm " + m + " --nic1 nat --natdnsproxy1 on --cableconnected1 off",
        "VBoxManage -q modifyvm " + m + " --usb off",
        "VBoxManage -q modifyvm " + m + " --uart1 off --uart2 off",
        "VBoxManage -q modifyvm " + m + " --lpt1 off --lpt2 off",
        "VBoxManage -q modifyvm " + m + " --audio none",
        "VBoxManage -q modifyvm " + m + " --clipboard disabled",
        "VBoxManage -q modifyvm " + m + " --draganddrop disabled",
        "VBoxManage -q storagectl " + m +
            " --name 'Hard Disk Controller' --add ide --controller PIIX4 --hostiocache off",
        "VBoxManage -q storagectl " + m + " --name 'Floppy Controller' --add floppy",
        "VBoxManage -q storageattach " + m +
            " --storagectl 'Hard Disk Controller' --port 0 --device 0 --type hdd --setuuid '' "
            "--medium /srv/slots/3/vm_image.vdi",
        "VBoxManage -q bandwidthctl " + m + " add " + m + "_net --type network --limit 1024G",
        "VBoxManage -q modifyvm " + m + " --nicbandwidthgroup1 " + m + "_net",
        "VBoxManage -q storageattach " + m +
            " --storagectl 'Floppy Controller' --port 0 --device 0 --medium "
            "/srv/slots/3/vm_floppy_3.img",
        "VBoxManage -q showvminfo " + m + " --machinereadable",
        "VBoxManage -q startvm " + m + " --type headless",
    };
    EXPECT_EQ(lines, expected);
}

TEST(CorvaneCheckCommands, TheHostDecidesAccelerationAndRemoteDesktop) {
    std::string job64 =
        "<vbox_job><os_name>Linux26_64</os_name><memory_size_mb>256</memory_size_mb>"
        "<enable_remotedesktop/></vbox_job>";
    // Looks for a part of a command in any line, so these cases do not depend on the rest of the
    // sequence.
    auto has = [](const std::vector<std::string>& lines, const std::string& part) {
        for (const std::string& l : lines) {
            if (l.find(part) != std::string::npos)
                return true;
        }
        return false;
    };
    std::vector<std::string> with_pack = command_lines(job64, "extpack=yes,features=vmx");
    EXPECT_TRUE(has(with_pack, "--vrde on"));
    EXPECT_FALSE(has(with_pack, "--hwvirtex off"));
    // The job still asks for remote desktop, but without the extension pack it must not be
    // switched on. The query for the packs shows that the host was asked.
    std::vector<std::string> without_pack = command_lines(job64, "extpack=no,features=vmx");
    EXPECT_FALSE(has(without_pack, "--vrde on"));
    EXPECT_TRUE(has(without_pack, "list extpacks"));
    // Under a hypervisor a 64-bit guest cannot be given acceleration: creation stops.
    int result = 0;
    std::vector<std::string> refused = command_lines(job64, "features=vmx+hypervisor", &result);
    EXPECT_EQ(result, ERR_INVALID_PARAM);
    // In the sequence of the test above, the drag-and-drop setting is the last one before the
    // first storagectl. Finding the one and not the other places the stop between them.
    EXPECT_TRUE(has(refused, "--draganddrop disabled"));
    EXPECT_FALSE(has(refused, "storagectl"));
    // What the provisioning logs then is the text of that way out in corvane's table, which
    // the log triage looks for.
    {
        // Calls job_commands directly, since command_lines keeps the log to itself.
        HOST_SPEC host;
        std::string error;
        // A host that could not be parsed would make the rest meaningless, so this one ends the
        // test.
        ASSERT_TRUE(parse_host_spec("features=vmx+hypervisor", host, error));
        std::string path = write_job(job64);
        std::vector<std::vector<std::string>> commands;
        std::string log;
        EXPECT_EQ(job_commands(path, host, commands, log), ERR_INVALID_PARAM);
        unlink(path.c_str());
        std::string text = way_out_text(WAY::CLIENT_TOO_OLD, "");
        EXPECT_NE(log.find(text.substr(1)), std::string::npos) << log;
    }
    // An old VirtualBox gets no bandwidth group.
    EXPECT_FALSE(has(command_lines(job64, "version=4.2.0"), "bandwidthctl"));

    HOST_SPEC host;
    std::string error;
    // The slot has to be an absolute path.
    EXPECT_FALSE(parse_host_spec("slot=relative", host, error));
    // An unknown key is refused and not passed over, so a misspelt one cannot silently leave a
    // default in force.
    EXPECT_FALSE(parse_host_spec("colour=blue", host, error));
}

}  // namespace

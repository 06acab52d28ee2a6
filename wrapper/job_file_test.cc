// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "wrapper/job_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "support/errors.h"
#include "vbox/vbox_machine.h"
#include "wrapper/wrapper_test_util.h"

namespace {

// Formats with %g, which keeps six significant digits and drops trailing zeros: 3600.5 gives
// "3600.5" and 600.0 gives "600". Expected texts in the tables must be written in that form;
// 1234567 would come out as "1.23457e+06".
std::string fmt_double(double x) {
    char text[64];
    snprintf(text, sizeof(text), "%g", x);
    return text;
}

// Every field the job description fills, rendered as text for comparison.
std::string field_text(const VBOX_MACHINE& vm, const std::string& tag) {
    if (tag == "vm_disk_controller_type")
        return vm.vm_disk_controller_type;
    if (tag == "vm_disk_controller_model")
        return vm.vm_disk_controller_model;
    if (tag == "os_name")
        return vm.os_name;
    // The memory size is held as text and returned as it stands, which is why the row with "lots"
    // expects "lots" and not a refusal.
    if (tag == "memory_size_mb")
        return vm.memory_size_mb;
    if (tag == "job_duration")
        return fmt_double(vm.job_duration);
    if (tag == "minimum_checkpoint_interval")
        return fmt_double(vm.minimum_checkpoint_interval);
    if (tag == "fraction_done_filename")
        return vm.fraction_done_filename;
    if (tag == "enable_oska_dataformat")
        return vm.enable_oska_dataformat ? "1" : "0";
    if (tag == "enable_network")
        return vm.enable_network ? "1" : "0";
    if (tag == "enable_shared_directory")
        return vm.enable_shared_directory ? "1" : "0";
    if (tag == "enable_floppyio")
        return vm.enable_floppyio ? "1" : "0";
    if (tag == "enable_remotedesktop")
        return vm.enable_remotedesktop ? "1" : "0";
    if (tag == "pf_guest_port")
        return std::to_string(vm.pf_guest_port);
    if (tag == "pf_host_port")
        return std::to_string(vm.pf_host_port);
    // Reached when no branch above knows the tag. A tag added to all_tags needs its own branch:
    // without one, the parsed and the default machine both render as "?" and compare equal
    // whatever the field holds.
    return "?";
}

// The fields compared after each one-element document. A field left out of this list is not
// checked for being changed by somebody else's element, so a new one belongs both here and in
// field_text.
const char* const all_tags[] = {
    "vm_disk_controller_type",
    "vm_disk_controller_model",
    "os_name",
    "memory_size_mb",
    "job_duration",
    "minimum_checkpoint_interval",
    "fraction_done_filename",
    "enable_oska_dataformat",
    "enable_network",
    "enable_shared_directory",
    "enable_floppyio",
    "enable_remotedesktop",
    "pf_guest_port",
    "pf_host_port",
};

// One single-element document and the field it should change. The expected text is what field_text
// renders, not the source text: an empty flag element such as <enable_network/> is expected as
// "1".
struct ElementRow {
    const char* tag;
    const char* element;   // as written in the job description
    const char* expected;  // the field afterwards
};

// Besides plain values, the rows pin down some reading rules: blanks around a value are trimmed ("
// sata " becomes "sata"), a flag may be an empty element or carry 1 or 0, and a path keeps its
// slash.
const ElementRow element_rows[] = {
    {"vm_disk_controller_type", "<vm_disk_controller_type> sata </vm_disk_controller_type>",
     "sata"},
    {"vm_disk_controller_model", "<vm_disk_controller_model>IntelAhci</vm_disk_controller_model>",
     "IntelAhci"},
    {"os_name", "<os_name>Linux26_64</os_name>", "Linux26_64"},
    {"memory_size_mb", "<memory_size_mb>2048</memory_size_mb>", "2048"},
    {"memory_size_mb", "<memory_size_mb>lots</memory_size_mb>", "lots"},
    {"job_duration", "<job_duration>3600.5</job_duration>", "3600.5"},
    {"minimum_checkpoint_interval",
     "<minimum_checkpoint_interval>120</minimum_checkpoint_interval>", "120"},
    {"fraction_done_filename", "<fraction_done_filename>shared/progress</fraction_done_filename>",
     "shared/progress"},
    {"enable_oska_dataformat", "<enable_oska_dataformat/>", "1"},
    {"enable_network", "<enable_network>1</enable_network>", "1"},
    {"enable_network", "<enable_network>0</enable_network>", "0"},
    {"enable_shared_directory", "<enable_shared_directory/>", "1"},
    {"enable_floppyio", "<enable_floppyio>1</enable_floppyio>", "1"},
    {"enable_remotedesktop", "<enable_remotedesktop/>", "1"},
    {"pf_guest_port", "<pf_guest_port>8080</pf_guest_port>", "8080"},
    {"pf_host_port", "<pf_host_port>50123</pf_host_port>", "50123"},
};

// The test framework builds a new fixture for each test, so vm starts with its defaults and shared
// starts empty. The slot is declared first, hence constructed before the machine and destroyed
// after it.
class JobFileTest : public ::testing::Test {
  protected:
    SlotDir slot;
    VBOX_MACHINE vm;
    std::vector<std::string> shared;
};

TEST_F(JobFileTest, EachElementFillsItsFieldAndNothingElse) {
    // An untouched machine supplies the reference values, so this test needs no list of defaults
    // and stays valid when one of them changes.
    VBOX_MACHINE defaults;
    for (const ElementRow& row : element_rows) {
        SCOPED_TRACE(row.element);
        // Must be a new object for each row. Parsing leaves fields without an element alone, so a
        // reused machine would still hold the values of earlier rows and fail the comparison with
        // the defaults.
        VBOX_MACHINE parsed;
        std::vector<std::string> list;
        write_file("vbox_job.xml", std::string("<vbox_job>\n") + row.element + "\n</vbox_job>\n");
        ASSERT_EQ(parse_job_file(parsed, list), 0);
        for (const char* tag : all_tags) {
            // One side is turned into a std::string so that the tags are compared by content; two
            // plain char pointers would be compared by address. The row's own tag gets the row's
            // value, the others the default.
            std::string expected =
                tag == std::string(row.tag) ? row.expected : field_text(defaults, tag);
            EXPECT_EQ(field_text(parsed, tag), expected) << tag;
        }
        // No row holds a copy_to_shared element, so an entry here would mean that another element
        // had been added to the list.
        EXPECT_TRUE(list.empty());
    }
}

TEST_F(JobFileTest, AbsentElementsKeepTheDefaults) {
    // A root element with nothing in it is a valid description and returns 0, unlike the empty
    // file among the malformed documents below.
    write_file("vbox_job.xml", "<vbox_job></vbox_job>");
    ASSERT_EQ(parse_job_file(vm, shared), 0);
    EXPECT_EQ(vm.vm_disk_controller_type, "ide");
    EXPECT_EQ(vm.vm_disk_controller_model, "PIIX4");
    EXPECT_EQ(vm.minimum_checkpoint_interval, 600);
    EXPECT_EQ(vm.job_duration, 0);
    EXPECT_FALSE(vm.enable_floppyio);
}

// Shows the two ways a repeated element is handled. A single-valued field is overwritten, so 256
// and then 512 leaves "512"; the list appends in document order, keeps the second "input.dat", and
// stores "&amp;" decoded as "&".
TEST_F(JobFileTest, LaterElementOverwritesEarlierAndCopyToSharedKeepsEveryEntry) {
    write_file("vbox_job.xml",
               "<?xml version=\"1.0\"?>\n<vbox_job>\n"
               "  <memory_size_mb>256</memory_size_mb>\n"
               "  <copy_to_shared>input.dat</copy_to_shared>\n"
               "  <memory_size_mb>512</memory_size_mb>\n"
               "  <copy_to_shared>a &amp; b</copy_to_shared>\n"
               "  <copy_to_shared>input.dat</copy_to_shared>\n"
               "</vbox_job>\n");
    ASSERT_EQ(parse_job_file(vm, shared), 0);
    EXPECT_EQ(vm.memory_size_mb, "512");
    EXPECT_EQ(shared, (std::vector<std::string>{"input.dat", "a & b", "input.dat"}));
}

// An unknown element is not skipped as a unit: its opening tag, its text and its closing tag each
// give a line. Reading then goes on and still returns 0, so the os_name that follows is stored.
TEST_F(JobFileTest, UnknownElementIsReportedTokenByToken) {
    write_file("vbox_job.xml", "<vbox_job>\n<foo>1</foo>\n<os_name>Other</os_name>\n</vbox_job>\n");
    StderrCapture err;
    ASSERT_EQ(parse_job_file(vm, shared), 0);
    EXPECT_EQ(err.lines(), (std::vector<std::string>{
                               "parse_job_file(): unexpected tag foo",
                               "parse_job_file(): unexpected text 1",
                               "parse_job_file(): unexpected tag /foo",
                           }));
    EXPECT_EQ(vm.os_name, "Other");
}

// No job description is written before the call, so the open itself fails. The caller gets the
// error code and the log names the file.
TEST_F(JobFileTest, MissingFileIsFopenErrorWithMessage) {
    StderrCapture err;
    EXPECT_EQ(parse_job_file(vm, shared), ERR_FOPEN);
    EXPECT_EQ(err.lines(), (std::vector<std::string>{"can't open job file vbox_job.xml"}));
}

TEST_F(JobFileTest, SoftLinkFileIsFollowed) {
    write_file("real_job.xml", "<vbox_job><os_name>Linked</os_name></vbox_job>");
    // The file that is opened first holds only a soft_link element naming another file. The value
    // "Linked" occurs nowhere but in that other file, so finding it proves the link was followed.
    write_file("vbox_job.xml", "<soft_link>real_job.xml</soft_link>\n");
    ASSERT_EQ(parse_job_file(vm, shared), 0);
    EXPECT_EQ(vm.os_name, "Linked");
}

TEST_F(JobFileTest, MalformedDocumentsAreParseErrors) {
    // In order: a different root element, a root element that is never closed, and a file with no
    // content at all.
    const char* const documents[] = {
        "<job><os_name>x</os_name></job>",
        "<vbox_job><os_name>x</os_name>",
        "",
    };
    for (const char* document : documents) {
        SCOPED_TRACE(document);
        VBOX_MACHINE parsed;
        write_file("vbox_job.xml", document);
        EXPECT_EQ(parse_job_file(parsed, shared), ERR_XML_PARSE);
    }
}

// A value that is not finite, negative, not a number or out of a port's range is refused with a
// line that says why, and the element counts as absent: the field keeps what it had.
TEST_F(JobFileTest, OutOfRangeValuesAreRefusedAndCountAsAbsent) {
    struct Row {
        const char* element;
        const char* tag;
        const char* expected;  // the field afterwards
        const char* line;      // the log line
    };
    // Several rows sit on a particular edge. "nan" and "inf" are read as numbers and then refused
    // as not finite, while "1e999" overflows and is reported as not a number. 65536 is one above
    // the highest port. 4294967376 is 2^32 + 80, which would turn into port 80 if it were cut to
    // 32 bits. The 23-digit value does not fit 64 bits either and gets a different message.
    const Row rows[] = {
        {"<job_duration>nan</job_duration>", "job_duration", "0",
         "parse_job_file(): refused job_duration 'nan': not a finite number of seconds; the "
         "element is ignored"},
        {"<job_duration>inf</job_duration>", "job_duration", "0",
         "parse_job_file(): refused job_duration 'inf': not a finite number of seconds; the "
         "element is ignored"},
        {"<job_duration>-100</job_duration>", "job_duration", "0",
         "parse_job_file(): refused job_duration '-100': a negative number of seconds; the "
         "element is ignored"},
        {"<minimum_checkpoint_interval>1e999</minimum_checkpoint_interval>",
         "minimum_checkpoint_interval", "600",
         "parse_job_file(): refused minimum_checkpoint_interval '1e999': not a number; the "
         "element is ignored"},
        {"<minimum_checkpoint_interval>ten</minimum_checkpoint_interval>",
         "minimum_checkpoint_interval", "600",
         "parse_job_file(): refused minimum_checkpoint_interval 'ten': not a number; the element "
         "is ignored"},
        {"<pf_guest_port>65536</pf_guest_port>", "pf_guest_port", "0",
         "parse_job_file(): refused pf_guest_port '65536': not a port number (0 to 65535); the "
         "element is ignored"},
        {"<pf_host_port>-1</pf_host_port>", "pf_host_port", "0",
         "parse_job_file(): refused pf_host_port '-1': not a port number (0 to 65535); the "
         "element is ignored"},
        {"<pf_host_port>4294967376</pf_host_port>", "pf_host_port", "0",
         "parse_job_file(): refused pf_host_port '4294967376': not a port number (0 to 65535); "
         "the element is ignored"},
        {"<pf_host_port>99999999999999999999999</pf_host_port>", "pf_host_port", "0",
         "parse_job_file(): refused pf_host_port '99999999999999999999999': not a whole number; "
         "the element is ignored"},
        {"<enable_network>yes</enable_network>", "enable_network", "0",
         "parse_job_file(): refused enable_network 'yes': not a number (write <tag/>, 1 or 0); "
         "the element is ignored"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.element);
        VBOX_MACHINE parsed;
        std::vector<std::string> list;
        // The os_name after the refused element shows that a refusal does not end the reading; it
        // is checked at the end of the loop body.
        write_file("vbox_job.xml", std::string("<vbox_job>\n") + row.element +
                                       "\n<os_name>After</os_name>\n</vbox_job>\n");
        StderrCapture err;
        ASSERT_EQ(parse_job_file(parsed, list), 0);
        // Compares the whole captured output, so a refusal must give exactly one line, with the
        // offending text quoted in it.
        EXPECT_EQ(err.lines(), std::vector<std::string>{row.line});
        EXPECT_EQ(field_text(parsed, row.tag), row.expected);
        EXPECT_EQ(parsed.os_name, "After");
    }
    // A refused value leaves the one read before it in place.
    write_file("vbox_job.xml",
               "<vbox_job><job_duration>30</job_duration><job_duration>nan</job_duration>"
               "</vbox_job>");
    StderrCapture err;
    ASSERT_EQ(parse_job_file(vm, shared), 0);
    // The result is 30 and not the default 0: refusing the second element does not reset the
    // field.
    EXPECT_EQ(vm.job_duration, 30);
}

TEST_F(JobFileTest, ReadingGivesTheLineOfEachElementAndFinding) {
    // read_job_description takes an open stream, so a temporary file serves and no job description
    // is needed in the slot. The rewind below is required between writing and reading the same
    // stream, and makes the reading start at the first line.
    FILE* f = tmpfile();
    fputs(
        "<?xml version=\"1.0\"?>\n<vbox_job>\n  <os_name>Linux26</os_name>\n\n"
        "  <memry_size_mb>256</memry_size_mb>\n  <pf_guest_port>70000</pf_guest_port>\n"
        "</vbox_job>\n",
        f);
    rewind(f);
    JOB_READING reading;
    StderrCapture err;
    ASSERT_EQ(read_job_description(f, vm, reading, false), 0);
    fclose(f);
    EXPECT_EQ(err.text(), "");  // not logged when not asked to
    // The misspelled element is absent from this list and appears among the findings instead. A
    // known element with a refused value is listed, but with used set to false.
    ASSERT_EQ(reading.elements.size(), 2u);
    // Lines count from 1 and blank lines count too: declaration 1, root 2, os_name 3, blank 4,
    // memry_size_mb 5, pf_guest_port 6, closing root tag 7.
    EXPECT_EQ(reading.elements[0].line, 3);
    EXPECT_STREQ(reading.elements[0].element->tag, "os_name");
    EXPECT_TRUE(reading.elements[0].used);
    EXPECT_EQ(reading.elements[1].line, 6);
    EXPECT_FALSE(reading.elements[1].used);
    // Three findings come from the misspelled element (opening tag, text, closing tag) and one
    // from port 70000, in document order.
    ASSERT_EQ(reading.findings.size(), 4u);
    EXPECT_EQ(reading.findings[0].kind, JOB_FINDING::UNEXPECTED_TAG);
    EXPECT_EQ(reading.findings[0].token, "memry_size_mb");
    EXPECT_EQ(reading.findings[0].line, 5);
    EXPECT_EQ(reading.findings[1].kind, JOB_FINDING::UNEXPECTED_TEXT);
    EXPECT_EQ(reading.findings[2].token, "/memry_size_mb");
    EXPECT_EQ(reading.findings[3].kind, JOB_FINDING::REFUSED_VALUE);
    EXPECT_EQ(reading.findings[3].token, "pf_guest_port");
    EXPECT_EQ(reading.findings[3].line, 6);
    EXPECT_EQ(reading.stop_line, 7);
}

// 200 000 nested unknown tags would write 400 000 lines; one reading logs its first lines and
// then says how many it left out.
TEST_F(JobFileTest, OneReadingCannotFloodTheLog) {
    std::string doc = "<vbox_job>";
    for (int i = 0; i < 200000; i++)
        doc += "<a>";
    for (int i = 0; i < 200000; i++)
        doc += "</a>";
    doc += "<os_name>Deep</os_name></vbox_job>";
    write_file("vbox_job.xml", doc);
    StderrCapture err;
    ASSERT_EQ(parse_job_file(vm, shared), 0);
    std::vector<std::string> lines = err.lines();
    // The limit counts the message lines; the closing summary comes on top of it, hence the one
    // extra line.
    ASSERT_EQ(lines.size(), JOB_LOG_LINES + 1);
    EXPECT_EQ(lines[0], "parse_job_file(): unexpected tag a");
    // Each of the 200000 opening and 200000 closing tags is one message, so the number left out is
    // 400000 less those already written.
    EXPECT_EQ(lines.back(), "parse_job_file(): " + std::to_string(400000 - JOB_LOG_LINES) +
                                " more messages left out");
    // The limit applies to the logging alone: the element behind all the nesting is still read.
    EXPECT_EQ(vm.os_name, "Deep");
}

// A FIFO (or any file that is not regular) in place of the job description does not block the
// start-up: it is refused like a missing file.
TEST_F(JobFileTest, JobDescriptionThatIsNotARegularFileIsRefusedWithoutBlocking) {
    // Nobody opens the FIFO for writing, so an ordinary blocking open for reading would wait here
    // and the test would hang instead of failing.
    ASSERT_EQ(mkfifo("vbox_job.xml", 0644), 0);
    StderrCapture err;
    EXPECT_EQ(parse_job_file(vm, shared), ERR_FOPEN);
    EXPECT_EQ(err.lines(),
              (std::vector<std::string>{"can't open job file vbox_job.xml: not a regular file"}));
    // Also behind a soft-link file.
    ASSERT_EQ(rename("vbox_job.xml", "fifo"), 0);
    write_file("vbox_job.xml", "<soft_link>fifo</soft_link>\n");
    StderrCapture err2;
    EXPECT_EQ(parse_job_file(vm, shared), ERR_FOPEN);
    // The message names the target of the link, not vbox_job.xml, so the log points at the file
    // that was refused.
    EXPECT_EQ(err2.lines(),
              (std::vector<std::string>{"can't open job file fifo: not a regular file"}));
}

}  // namespace

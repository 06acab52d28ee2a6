// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "runtime/app_init_data.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/runtime_test_util.h"
#include "support/errors.h"

namespace {

// Parses `doc` and returns the result; `err` receives what was written to stderr.
int parse_doc(const std::string& doc, APP_INIT_DATA& aid, std::string* err = nullptr) {
    // The stream reads the string's own bytes, so doc must outlive it; read mode means that the
    // cast never leads to a write. The stream can seek, which the second try at
    // project_preferences needs.
    FILE* f = fmemopen(const_cast<char*>(doc.data()), doc.size(), "r");
    EXPECT_NE(f, nullptr);
    testing::internal::CaptureStderr();
    int retval = parse_init_data_file(f, aid);
    // Collected even when err is null, because a capture that is started must also be ended before
    // the next one can begin.
    std::string text = testing::internal::GetCapturedStderr();
    if (err)
        *err = text;
    fclose(f);
    return retval;
}

// Two elements are left out on purpose, fraction_done_end and gpu_opencl_dev_index, so that the
// test can see their defaults within an otherwise full document. The user name is escaped twice.
const char FULL_DOC[] =
    "<?xml version=\"1.0\"?>\n"
    "<app_init_data>\n"
    "<major_version>8</major_version>\n"
    "<minor_version>2</minor_version>\n"
    "<release>5</release>\n"
    "<app_version>710</app_version>\n"
    "<app_name>corvane</app_name>\n"
    "<project_preferences>\n<color>blue</color>\n</project_preferences>\n"
    "<userid>17</userid>\n"
    "<teamid>3</teamid>\n"
    "<hostid>99</hostid>\n"
    "<user_name>Ann &amp;amp; Bob</user_name>\n"
    "<team_name>T</team_name>\n"
    "<project_dir>/var/lib/kesta/projects/p</project_dir>\n"
    "<kesta_dir>/var/lib/kesta</kesta_dir>\n"
    "<wu_name>wu_1</wu_name>\n"
    "<result_name>wu_1_0</result_name>\n"
    "<authenticator>secret_auth</authenticator>\n"
    "<slot>4</slot>\n"
    "<client_pid>1234</client_pid>\n"
    "<user_total_credit>100.5</user_total_credit>\n"
    "<host_info>\n<p_ncpus>8</p_ncpus>\n<p_features>VMX SSE2</p_features>\n</host_info>\n"
    "<proxy_info>\n<http_server_name>proxy</http_server_name>\n"
    "<http_user_passwd>proxy_secret</http_user_passwd>\n</proxy_info>\n"
    "<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n"
    "<max_bytes_sec_down>1000</max_bytes_sec_down>\n</global_preferences>\n"
    "<starting_elapsed_time>12.5</starting_elapsed_time>\n"
    "<using_sandbox>1</using_sandbox>\n"
    "<vm_extensions_disabled/>\n"
    "<rsc_memory_bound>2e9</rsc_memory_bound>\n"
    "<fraction_done_start>0.25</fraction_done_start>\n"
    "<gpu_type>nvidia</gpu_type>\n"
    "<gpu_device_num>1</gpu_device_num>\n"
    "<ncpus>2</ncpus>\n"
    "<vbox_window>1</vbox_window>\n"
    "<checkpoint_period>60</checkpoint_period>\n"
    "<shm_key>-1</shm_key>\n"
    "<wu_cpu_time>33.25</wu_cpu_time>\n"
    "</app_init_data>\n";

TEST(ParseInitData, ReadsEveryKindOfField) {
    APP_INIT_DATA aid;
    std::string err;
    ASSERT_EQ(parse_doc(FULL_DOC, aid, &err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(aid.major_version, 8);
    EXPECT_EQ(aid.minor_version, 2);
    EXPECT_EQ(aid.release, 5);
    EXPECT_EQ(aid.app_version, 710);
    EXPECT_STREQ(aid.app_name, "corvane");
    ASSERT_NE(aid.project_preferences, nullptr);
    // The blank line is expected. The copy writes the start tag with a newline of its own and then
    // goes on with the rest of the source line, which is just another newline.
    EXPECT_STREQ(aid.project_preferences,
                 "<project_preferences>\n\n<color>blue</color>\n</project_preferences>\n");
    EXPECT_EQ(aid.userid, 17);
    EXPECT_EQ(aid.hostid, 99);
    // Two passes of unescaping: "&amp;amp;" becomes "&amp;" and then "&".
    EXPECT_STREQ(aid.user_name, "Ann & Bob");
    EXPECT_STREQ(aid.project_dir, "/var/lib/kesta/projects/p");
    EXPECT_STREQ(aid.result_name, "wu_1_0");
    EXPECT_STREQ(aid.authenticator, "secret_auth");
    EXPECT_EQ(aid.slot, 4);
    EXPECT_EQ(aid.client_pid, 1234);
    EXPECT_EQ(aid.user_total_credit, 100.5);
    EXPECT_EQ(aid.host_info.p_ncpus, 8);
    // The source says "VMX SSE2"; the host reader stores the features in lower case.
    EXPECT_STREQ(aid.host_info.p_features, "vmx sse2");
    EXPECT_STREQ(aid.proxy_info.http_server_name, "proxy");
    EXPECT_EQ(aid.global_preferences.cpu_usage_limit, 50);
    EXPECT_EQ(aid.global_preferences.max_bytes_sec_down, 1000);
    EXPECT_EQ(aid.starting_elapsed_time, 12.5);
    EXPECT_TRUE(aid.using_sandbox);
    EXPECT_TRUE(aid.vm_extensions_disabled);
    EXPECT_EQ(aid.rsc_memory_bound, 2e9);
    EXPECT_EQ(aid.fraction_done_start, 0.25);
    // Not in the document: the start of the range was given as 0.25, while the end keeps the value
    // set before the elements are read.
    EXPECT_EQ(aid.fraction_done_end, 1);
    EXPECT_STREQ(aid.gpu_type, "nvidia");
    EXPECT_EQ(aid.gpu_device_num, 1);
    EXPECT_EQ(aid.gpu_opencl_dev_index, -1);
    EXPECT_EQ(aid.ncpus, 2);
    EXPECT_TRUE(aid.vbox_window);
    EXPECT_EQ(aid.checkpoint_period, 60);
    EXPECT_EQ(aid.shm_key, -1);
    EXPECT_EQ(aid.wu_cpu_time, 33.25);
}

TEST(ParseInitData, DefaultsWithoutTheElements) {
    APP_INIT_DATA aid;
    // Only slot is given, so the values below come from clear() and from the range of 0 to 1 that
    // the parser sets after it.
    ASSERT_EQ(parse_doc("<app_init_data>\n<slot>2</slot>\n</app_init_data>\n", aid), 0);
    EXPECT_EQ(aid.fraction_done_start, 0);
    EXPECT_EQ(aid.fraction_done_end, 1);
    EXPECT_EQ(aid.checkpoint_period, 0);
    EXPECT_EQ(aid.gpu_device_num, -1);
    EXPECT_EQ(aid.client_pid, 0);
    EXPECT_EQ(aid.shm_key, 0);
    EXPECT_EQ(aid.project_preferences, nullptr);
    // 100 comes from the set_defaults call within clear(), as the document has no preferences
    // element.
    EXPECT_EQ(aid.global_preferences.cpu_usage_limit, 100);
}

TEST(ParseInitData, MessagesForBadDocuments) {
    // Stray text is reported but is no error, and unknown elements pass without a message. The
    // last row fails without one because the parser returns directly when the second reading of
    // project_preferences also meets the end of the input.
    struct {
        const char* doc;
        int result;
        const char* message;
    } rows[] = {
        {"<init_data>\n</init_data>\n", ERR_XML_PARSE, "no start tag in app init data\n"},
        {"", ERR_XML_PARSE, "no start tag in app init data\n"},
        {"\x01\x02\xff\xfe binary", ERR_XML_PARSE, "no start tag in app init data\n"},
        {"<app_init_data>\n<slot>3</slot>\n", ERR_XML_PARSE, "parse_init_data_file: no end tag\n"},
        {"<app_init_data>\nstray words\n</app_init_data>\n", 0,
         "unexpected text in init_data.xml: stray words\n"},
        {"<app_init_data>\n<extra><a><b>1</b></a></extra>\n<other/>\n</app_init_data>\n", 0, ""},
        {"<app_init_data>\n<project_preferences>\n<x>1</x>\n", ERR_XML_PARSE, ""},
    };
    for (auto& row : rows) {
        APP_INIT_DATA aid;
        std::string err;
        EXPECT_EQ(parse_doc(row.doc, aid, &err), row.result) << row.doc;
        EXPECT_EQ(err, row.message) << row.doc;
    }
}

// One element whose value cannot be read, anywhere in the document, costs only its own field:
// the field keeps what it held (nothing of a half-read text), nothing of the value is logged,
// and every element after it is read.
TEST(ParseInitData, UnreadableElementCostsOnlyItsOwnField) {
    // 300 characters are too many for a 256-byte field but still fit a token. The rows with 5000
    // characters exceed the token as well, which takes a different path in the reader.
    const std::string long_text(300, 'u');
    struct Row {
        const char* name;
        std::string element;
    } rows[] = {
        {"flag without content in the preferences",
         "<global_preferences><run_on_batteries></run_on_batteries>"
         "<cpu_usage_limit>40</cpu_usage_limit></global_preferences>"},
        {"misspelt end tag in the preferences",
         "<global_preferences><max_bytes_sec_up>9</max_bytes_sec_upp>"
         "<cpu_usage_limit>40</cpu_usage_limit></global_preferences>"},
        {"text with a wrong end tag", "<app_name>abc</wrong>"},
        {"authenticator too long", "<authenticator>" + long_text + "</authenticator>"},
        {"user name too long", "<user_name>" + long_text + "</user_name>"},
        {"user name longer than a token", "<user_name>" + std::string(5000, 'v') + "</user_name>"},
        {"number with a misspelt end tag", "<userid>12</userid_>"},
        {"flag without content", "<vbox_window></vbox_window>"},
        {"number with a child", "<ncpus><n>4</n></ncpus>"},
        {"host value longer than a token", "<host_info><p_vendor>" + std::string(5000, 'w') +
                                               "</p_vendor><p_ncpus>8</p_ncpus></host_info>"},
        {"proxy port not a number",
         "<proxy_info><http_server_port>80x</http_server_port>"
         "<http_server_name>p</http_server_name></proxy_info>"},
        {"project preferences with a misspelt end tag",
         "<project_preferences>\n<color>blue</color>\n</project_preference>\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        APP_INIT_DATA aid;
        std::string err;
        // Two known elements follow the bad one. Reading them correctly shows that the parser
        // resumed exactly after the damaged element, neither inside it nor too far on.
        std::string doc = "<app_init_data>\n" + r.element +
                          "\n<slot>7</slot>\n<checkpoint_period>60</checkpoint_period>\n"
                          "</app_init_data>\n";
        EXPECT_EQ(parse_doc(doc, aid, &err), 0);
        EXPECT_EQ(err, "");
        EXPECT_EQ(aid.slot, 7);
        EXPECT_EQ(aid.checkpoint_period, 60);
        // These checks hold for all rows: the damaged field keeps its cleared value, and the other
        // fields listed are not given in that row.
        EXPECT_STREQ(aid.app_name, "");
        EXPECT_STREQ(aid.authenticator, "");
        EXPECT_STREQ(aid.user_name, "");
        EXPECT_EQ(aid.userid, 0);
        EXPECT_FALSE(aid.vbox_window);
        EXPECT_EQ(aid.ncpus, 0);
        EXPECT_EQ(aid.project_preferences, nullptr);
        EXPECT_FALSE(aid.global_preferences.run_on_batteries);
        // The 9 was readable, but its end tag was misspelt, so the value is not taken.
        EXPECT_EQ(aid.global_preferences.max_bytes_sec_up, 0);
        // In these rows a good element follows the bad one inside the same nested record, so the
        // nested reader too must carry on after a failure and not just the outer loop.
        if (r.element.find("cpu_usage_limit") != std::string::npos) {
            EXPECT_EQ(aid.global_preferences.cpu_usage_limit, 40);
        }
        if (r.element.find("p_ncpus") != std::string::npos) {
            EXPECT_EQ(aid.host_info.p_ncpus, 8);
        }
        if (r.element.find("http_server_name") != std::string::npos) {
            EXPECT_STREQ(aid.proxy_info.http_server_name, "p");
            // "80x" is refused as a whole rather than read as 80. The field then holds 0, not the
            // constructor's 80, because the proxy reader zeroes its record before reading.
            EXPECT_EQ(aid.proxy_info.http_server_port, 0);
        }
    }
}

// A field read once keeps its value when a later element of the same name cannot be read.
TEST(ParseInitData, FailedTextReadKeepsTheEarlierValue) {
    APP_INIT_DATA aid;
    // The second user name is too long and must not disturb "ann", which would be lost if the
    // value were read straight into the field. The app name has a wrong end tag, so its "x" is not
    // stored, and the document's end tag after it is still recognised.
    ASSERT_EQ(
        parse_doc("<app_init_data><user_name>ann</user_name><user_name>" + std::string(300, 'b') +
                      "</user_name><app_name>x</app_nam>"
                      "</app_init_data>",
                  aid),
        0);
    EXPECT_STREQ(aid.user_name, "ann");
    EXPECT_STREQ(aid.app_name, "");
}

// A document that really ends early, inside such an element too, is still a parse error.
TEST(ParseInitData, DocumentEndingInsideAnElementIsAParseError) {
    // Misspelt end tags like these are tolerated in the table of unreadable elements, where the
    // document goes on to its own end tag. Here the input stops first, and that alone makes the
    // result an error.
    for (const char* doc : {
             "<app_init_data>\n<global_preferences><run_on_batteries></run_on_batteries>",
             "<app_init_data>\n<user_name>abc",
             "<app_init_data>\n<user_name>abc</user_name_>",
             "<app_init_data>\n<project_preferences>\n<x>1</x>\n</project_preference>\n",
         }) {
        SCOPED_TRACE(doc);
        APP_INIT_DATA aid;
        EXPECT_EQ(parse_doc(doc, aid), ERR_XML_PARSE);
    }
}

TEST(ParseInitData, TruncatedDocumentKeepsTheFieldsReadSoFar) {
    APP_INIT_DATA aid;
    // The cut falls inside a start tag. Fields are stored as they are read and nothing is rolled
    // back on failure, so the two complete elements before the cut survive.
    ASSERT_EQ(parse_doc("<app_init_data>\n<slot>3</slot>\n<wu_name>w</wu_name>\n<hos", aid),
              ERR_XML_PARSE);
    EXPECT_EQ(aid.slot, 3);
    EXPECT_STREQ(aid.wu_name, "w");
}

TEST(ParseInitData, UserNameIsUnescapedTwice) {
    APP_INIT_DATA aid;
    ASSERT_EQ(parse_doc("<app_init_data><user_name>&amp;lt;</user_name>"
                        "<team_name>&amp;gt;</team_name><wu_name>&amp;lt;</wu_name>"
                        "</app_init_data>",
                        aid),
              0);
    EXPECT_STREQ(aid.user_name, "<");
    EXPECT_STREQ(aid.team_name, ">");
    // A plain text field gets a single pass, so the same source that gives "<" for the user name
    // stops at "&lt;" here.
    EXPECT_STREQ(aid.wu_name, "&lt;");
}

TEST(ParseInitData, SecretsNeverReachTheLog) {
    // 600 characters overflow both the authenticator and the proxy password. The third secret has
    // a tag in its middle, so it cannot be read as plain text either.
    std::string long_secret(600, 's');
    std::string doc = "<app_init_data>\n<authenticator>" + long_secret +
                      "</authenticator>\n<proxy_info>\n<http_user_passwd>" + long_secret +
                      "</http_user_passwd>\n<socks5_user_passwd>pw2 junk <x> more" +
                      "</socks5_user_passwd>\n</proxy_info>\n<slot>1</slot>\n</app_init_data>\n";
    APP_INIT_DATA aid;
    std::string err;
    EXPECT_EQ(parse_doc(doc, aid, &err), 0);
    // Three letters of the secret are enough to fail, so a shortened piece of the value in a
    // message is caught too. The log is searched rather than compared with an empty string, which
    // leaves room for a message that shows "(hidden)".
    EXPECT_EQ(err.find("sss"), std::string::npos) << err;
    EXPECT_EQ(err.find("pw2"), std::string::npos) << err;
    EXPECT_EQ(aid.slot, 1);

    // A password longer than a token is passed over with its element: the proxy reader goes on
    // after it and nothing of it reaches the init-data reader.
    std::string huge_secret(5000, 'p');
    doc = "<app_init_data>\n<proxy_info>\n<http_user_passwd>" + huge_secret +
          "</http_user_passwd>\n<http_server_name>proxy</http_server_name>\n</proxy_info>\n"
          "<slot>2</slot>\n</app_init_data>\n";
    err.clear();
    // The same record is used again. It is cleared at the start of each parse, so nothing checked
    // below can come from the first document.
    EXPECT_EQ(parse_doc(doc, aid, &err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(aid.slot, 2);
    EXPECT_STREQ(aid.proxy_info.http_server_name, "proxy");
    EXPECT_STREQ(aid.proxy_info.http_user_passwd, "");
}

TEST(ParseInitData, DeeplyNestedAndOversizedElementsEndCleanly) {
    std::string deep = "<app_init_data>\n";
    // None of the 5000 elements is closed, so the input ends while the outermost is still being
    // passed over, and that must give a parse error instead of a crash.
    for (int i = 0; i < 5000; i++)
        deep += "<a>";
    APP_INIT_DATA aid;
    EXPECT_EQ(parse_doc(deep, aid), ERR_XML_PARSE);
    std::string big = "<app_init_data>\n<app_name>" + std::string(100000, 'n') + "</app_name>\n<" +
                      std::string(10000, 't') + ">\n<slot>5</slot>\n" + "</app_init_data>\n";
    int retval = parse_doc(big, aid);
    // Either result is accepted for a tag of 10000 characters. What matters is that the call
    // returns and that the app name stays terminated within its array.
    EXPECT_TRUE(retval == 0 || retval == ERR_XML_PARSE);
    EXPECT_LT(strlen(aid.app_name), sizeof(aid.app_name));
}

TEST(AppInitData, ClearGivesTheClearedValues) {
    APP_INIT_DATA aid;
    // The full document gives most fields a value that differs from the cleared one, so clear()
    // has something to undo.
    ASSERT_EQ(parse_doc(FULL_DOC, aid), 0);
    ASSERT_NE(aid.project_preferences, nullptr);
    // These three members are set by hand because the document does not give them, and
    // set_defaults is expected to leave them alone.
    aid.global_preferences.mod_time = 1.6e9;
    copy_bounded(aid.global_preferences.source_project, "http://p/",
                 sizeof(aid.global_preferences.source_project));
    aid.global_preferences.host_specific = true;
    aid.clear();  // frees the preferences text (a leak shows in the sanitizer build)
    EXPECT_EQ(aid.project_preferences, nullptr);
    EXPECT_EQ(aid.major_version, 0);
    EXPECT_STREQ(aid.app_name, "");
    EXPECT_STREQ(aid.user_name, "");
    EXPECT_STREQ(aid.authenticator, "");
    EXPECT_EQ(aid.client_pid, 0);
    EXPECT_EQ(aid.user_total_credit, 0);
    EXPECT_EQ(aid.host_info.p_ncpus, 0);
    EXPECT_STREQ(aid.proxy_info.http_server_name, "");
    EXPECT_FALSE(aid.using_sandbox);
    EXPECT_FALSE(aid.vm_extensions_disabled);
    EXPECT_EQ(aid.fraction_done_start, 0);
    // 0 and not 1: the default of 1 belongs to parse_init_data_file, not to clear().
    EXPECT_EQ(aid.fraction_done_end, 0);
    EXPECT_STREQ(aid.gpu_type, "");
    EXPECT_EQ(aid.gpu_device_num, -1);
    EXPECT_EQ(aid.gpu_opencl_dev_index, -1);
    EXPECT_FALSE(aid.vbox_window);
    EXPECT_EQ(aid.checkpoint_period, 0);
    EXPECT_EQ(aid.shm_key, 0);
    EXPECT_EQ(aid.wu_cpu_time, 0);
    // The preferences are set back to their defaults only: what set_defaults leaves alone stays.
    EXPECT_EQ(aid.global_preferences.cpu_usage_limit, 100);
    // The document had set this to 1000, so 0 proves that the defaults were applied again.
    EXPECT_EQ(aid.global_preferences.max_bytes_sec_down, 0);
    EXPECT_EQ(aid.global_preferences.mod_time, 1.6e9);
    EXPECT_STREQ(aid.global_preferences.source_project, "http://p/");
    EXPECT_TRUE(aid.global_preferences.host_specific);
}

TEST(AppInitData, CopiesOwnTheirPreferencesText) {
    APP_INIT_DATA a;
    ASSERT_EQ(parse_doc(FULL_DOC, a), 0);
    APP_INIT_DATA b(a);
    ASSERT_NE(b.project_preferences, nullptr);
    // The addresses must differ while the texts are equal. With a shared pointer, both destructors
    // would free the same block.
    EXPECT_NE(b.project_preferences, a.project_preferences);
    EXPECT_STREQ(b.project_preferences, a.project_preferences);
    EXPECT_EQ(b.global_preferences.cpu_usage_limit, 50);
    EXPECT_STREQ(b.authenticator, "secret_auth");

    APP_INIT_DATA c;
    // Here the target has no text yet, so the assignment only has to duplicate.
    c = a;
    // Self-assignment must keep the text; the comparison below would otherwise read freed memory.
    c = c;
    EXPECT_STREQ(c.project_preferences, a.project_preferences);
    APP_INIT_DATA empty;
    // Copying from a record without preferences has to free the text that c owns and leave null,
    // not an empty string.
    c = empty;
    EXPECT_EQ(c.project_preferences, nullptr);
    EXPECT_EQ(c.slot, 0);
}

// The test framework builds a new fixture object for each test, so the tests do not share a
// SlotDir object.
class ResolveFilename : public testing::Test {
  protected:
    // Turns a bare name into a path in the slot directory before resolving it. A name that
    // resolves to itself therefore comes back as the full path, which is why the expectations call
    // slot_.path again.
    std::string resolve(const std::string& name) {
        char buf[1024];
        EXPECT_EQ(kesta_resolve_filename(slot_.path(name).c_str(), buf, sizeof(buf)), 0);
        return buf;
    }
    SlotDir slot_;
};

TEST_F(ResolveFilename, SoftLinkFilesSymlinksAndPlainNames) {
    slot_.write("linked", "<soft_link>../../projects/p/job_1.xml</soft_link>\n");
    // Covers trimming and unescaping together: the spaces inside the element go, and "&amp;"
    // becomes "&".
    slot_.write("escaped", "<soft_link> a&amp;b.xml </soft_link>\n");
    // The first line is empty and the element stands on the second, which is not read, so the file
    // counts as a plain one.
    slot_.write("second_line", "\n<soft_link>elsewhere.xml</soft_link>\n");
    slot_.write("plain", "<job_desc/>\n");
    slot_.write("empty", "");
    // This test does not create target.xml. The answer does not depend on it, since a symbolic
    // link is recognised before anything is opened.
    ASSERT_EQ(symlink("target.xml", slot_.path("symlink").c_str()), 0);
    EXPECT_EQ(resolve("linked"), "../../projects/p/job_1.xml");
    EXPECT_EQ(resolve("escaped"), "a&b.xml");
    EXPECT_EQ(resolve("second_line"), slot_.path("second_line"));
    EXPECT_EQ(resolve("plain"), slot_.path("plain"));
    EXPECT_EQ(resolve("empty"), slot_.path("empty"));
    EXPECT_EQ(resolve("missing"), slot_.path("missing"));
    EXPECT_EQ(resolve("symlink"), slot_.path("symlink"));
}

TEST_F(ResolveFilename, NullNameAndSmallBuffer) {
    char buf[8];
    // The null check comes before the buffer is used, so buf is still unset after this call and is
    // not looked at.
    EXPECT_EQ(kesta_resolve_filename(nullptr, buf, sizeof(buf)), ERR_NULL);
    slot_.write("linked", "<soft_link>a_rather_long_path.xml</soft_link>\n");
    ASSERT_EQ(kesta_resolve_filename(slot_.path("linked").c_str(), buf, sizeof(buf)), 0);
    // Eight bytes hold seven characters and the terminator. The path is cut to fit, and the call
    // still returns 0.
    EXPECT_STREQ(buf, "a_rathe");
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "records/proxy_info.h"

#include <gtest/gtest.h>

#include <string>

#include "records/test_reader.h"
#include "support/errors.h"

namespace {

// Adds only the start tag, so each caller supplies the end tag and can leave it out to make the
// input end early. The start tag is read before PROXY_INFO::parse is called because parse handles
// just the rest of the element.
int parse_proxy(const std::string& body, PROXY_INFO& p) {
    TestReader r("<proxy_info>" + body);
    EXPECT_TRUE(r.start("proxy_info"));
    return p.parse(r.xp());
}

TEST(ProxyInfo, ClearGivesPort80AndEmptyFields) {
    PROXY_INFO p;
    // The parse has to change the record first: it sets present and zeroes both ports, so the
    // values checked after clear() cannot be left over from the constructor.
    EXPECT_EQ(parse_proxy("<http_server_name>x</http_server_name></proxy_info>", p), 0);
    p.clear();
    EXPECT_FALSE(p.present);
    EXPECT_FALSE(p.use_http_proxy);
    EXPECT_STREQ(p.http_server_name, "");
    EXPECT_EQ(p.http_server_port, 80);
    EXPECT_EQ(p.socks_server_port, 80);
}

TEST(ProxyInfo, ReadsEveryField) {
    PROXY_INFO p;
    // Flags come in both accepted forms, with the content 1 and as an empty element. The SOCKS
    // password holds an entity, which is unescaped once: "s&amp;cret" becomes "s&cret".
    ASSERT_EQ(parse_proxy("<use_http_proxy>1</use_http_proxy>\n"
                          "<use_socks_proxy/>\n"
                          "<use_http_auth/>\n"
                          "<socks_server_name>socks.example</socks_server_name>\n"
                          "<socks_server_port>1080</socks_server_port>\n"
                          "<http_server_name>proxy.example</http_server_name>\n"
                          "<http_server_port>3128</http_server_port>\n"
                          "<socks5_user_name>sam</socks5_user_name>\n"
                          "<socks5_user_passwd>s&amp;cret</socks5_user_passwd>\n"
                          "<http_user_name>hal</http_user_name>\n"
                          "<http_user_passwd>pw</http_user_passwd>\n"
                          "<no_proxy>localhost,.lan</no_proxy>\n"
                          "</proxy_info>",
                          p),
              0);
    EXPECT_TRUE(p.present);
    EXPECT_TRUE(p.use_http_proxy);
    EXPECT_TRUE(p.use_socks_proxy);
    EXPECT_TRUE(p.use_http_auth);
    EXPECT_STREQ(p.socks_server_name, "socks.example");
    EXPECT_EQ(p.socks_server_port, 1080);
    EXPECT_STREQ(p.http_server_name, "proxy.example");
    EXPECT_EQ(p.http_server_port, 3128);
    EXPECT_STREQ(p.socks5_user_name, "sam");
    EXPECT_STREQ(p.socks5_user_passwd, "s&cret");
    EXPECT_STREQ(p.http_user_name, "hal");
    EXPECT_STREQ(p.http_user_passwd, "pw");
    EXPECT_STREQ(p.no_proxy, "localhost,.lan");
}

TEST(ProxyInfo, PresenceAndPortsAfterParse) {
    // The ports are 0 in rows that give none, not the constructor's 80, because parse zeroes the
    // record first. A server name of either kind sets present; a flag or a port alone does not.
    struct Row {
        std::string body;
        bool present;
        int http_port, socks_port;
        bool use_http;
    } rows[] = {
        {"<http_server_name>p</http_server_name>", true, 0, 0, false},
        {"", false, 0, 0, false},
        {"<socks_server_name>s</socks_server_name>", true, 0, 0, false},
        {"<use_http_proxy/>", false, 0, 0, true},
        {"<use_http_proxy />", false, 0, 0, true},
        {"<use_http_proxy>0</use_http_proxy><http_server_port>8080</http_server_port>", false, 8080,
         0, false},
        // An unknown wrapper element is read through: the tag inside is still taken.
        {"<extra><http_server_name>n</http_server_name></extra>", true, 0, 0, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.body);
        PROXY_INFO p;  // ports 80 before the parse
        // The end tag is appended here, so each row is a complete element and must return 0.
        ASSERT_EQ(parse_proxy(r.body + "</proxy_info>", p), 0);
        EXPECT_EQ(p.present, r.present);
        EXPECT_EQ(p.http_server_port, r.http_port);
        EXPECT_EQ(p.socks_server_port, r.socks_port);
        EXPECT_EQ(p.use_http_proxy, r.use_http);
    }
}

TEST(ProxyInfo, InputEndingEarlyIsAParseErrorKeepingWhatWasRead) {
    PROXY_INFO p;
    // The input stops inside the second start tag, so the end tag is never met. The name read
    // before that point has already been stored and stays.
    EXPECT_EQ(parse_proxy("<http_server_name>p</http_server_name><http_serv", p), ERR_XML_PARSE);
    EXPECT_STREQ(p.http_server_name, "p");
    EXPECT_FALSE(p.present);  // only set at the end tag
}

TEST(ProxyInfo, OversizedValueLeavesTheFieldEmpty) {
    PROXY_INFO p;
    // 300 characters cannot fit a 256-byte field. The value is dropped whole rather than cut to
    // 255 characters, and the parse still succeeds.
    std::string long_pw(300, 'p');
    ASSERT_EQ(parse_proxy("<http_user_passwd>" + long_pw + "</http_user_passwd></proxy_info>", p),
              0);
    EXPECT_STREQ(p.http_user_passwd, "");
}

TEST(ProxyInfo, ParseNeverPrintsCredentials) {
    PROXY_INFO p;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // The unknown element stands between the two passwords, so the path for unrecognised tags is
    // covered too. The result is kept and checked after both captures have ended, so that a
    // failure report of that check is not swallowed by them.
    int result = parse_proxy(
        "<http_user_passwd>hunter2</http_user_passwd><bogus>x</bogus>"
        "<socks5_user_passwd>swordfish</socks5_user_passwd></proxy_info>",
        p);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "wrapper/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

namespace {

TEST(VmLogPrefixTest, IsLocalDateTimeAndProcessId) {
    char buf[256];
    std::string prefix = vm_log_prefix(buf, sizeof(buf));
    // The group captures the digits between the parentheses, which are then compared with this
    // process's id.
    std::regex shape(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \((\d+)\):)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(prefix, m, shape)) << prefix;
    EXPECT_EQ(std::stoi(m[1]), static_cast<int>(getpid()));
}

TEST(VmLogPrefixTest, IsCutToTheCallersBuffer) {
    // Room for the ten characters of the date plus the terminator, so index 4 is the dash after
    // the year.
    char buf[11];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(vm_log_prefix(buf, sizeof(buf)), buf);
    EXPECT_EQ(strlen(buf), 10u);
    EXPECT_EQ(buf[4], '-');
}

TEST(VmLogPrefixTest, LogPrefixTemporaryHoldsTheSameText) {
    char buf[256];
    vm_log_prefix(buf, sizeof(buf));
    std::string now = LOG_PREFIX().c_str();
    // Same shape and process; the second may have ticked over.
    EXPECT_EQ(now.size(), strlen(buf));
    // Skips the 19 characters of date and time, leaving the process id part.
    EXPECT_EQ(now.substr(19), std::string(buf).substr(19));
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "records/host_info.h"

#include <gtest/gtest.h>

#include <string>

#include "records/test_reader.h"
#include "support/errors.h"

namespace {

// Checks HOST_INFO::parse() and clear() by feeding small XML strings through a reader and
// comparing the resulting fields. parse_host() adds the opening tag and steps past it, because
// parse() expects to begin inside the element. The body has to bring its own end tag, and tests of
// truncated input simply leave it out. Parse results are returned unchecked, so the tests
// themselves decide whether 0 or ERR_XML_PARSE is right.
int parse_host(const std::string& body, HOST_INFO& h, bool benchmarks_only = false) {
    TestReader r("<host_info>" + body);
    EXPECT_TRUE(r.start("host_info"));
    return h.parse(r.xp(), benchmarks_only);
}

// Some values are written so that storing them must change them: two benchmarks are negative and
// the features are in upper case. The flag is an empty element, which has to read as true.
const char FULL_HOST[] =
    "<timezone>3600</timezone>\n"
    "<domain_name>volunteer-pc</domain_name>\n"
    "<ip_addr>192.168.1.7</ip_addr>\n"
    "<host_cpid>0123456789abcdef</host_cpid>\n"
    "<p_ncpus>8</p_ncpus>\n"
    "<p_vendor>GenuineIntel</p_vendor>\n"
    "<p_model>Intel(R) Core(TM) i7 CPU</p_model>\n"
    "<p_features>FPU VME SSE2 VMX</p_features>\n"
    "<p_fpops>-3e9</p_fpops>\n"
    "<p_iops>-1.5e10</p_iops>\n"
    "<p_membw>2e9</p_membw>\n"
    "<p_calculated>1700000000</p_calculated>\n"
    "<p_vm_extensions_disabled/>\n"
    "<m_nbytes>17179869184</m_nbytes>\n"
    "<m_cache>8388608</m_cache>\n"
    "<m_swap>2147483648</m_swap>\n"
    "<d_total>500e9</d_total>\n"
    "<d_free>200e9</d_free>\n"
    "<os_name>Linux</os_name>\n"
    "<os_version>6.1.0</os_version>\n"
    "<virtualbox_version>7.0.14</virtualbox_version>\n"
    "<coprocs><coproc_cuda><count>1</count><peak_flops>1e12</peak_flops></coproc_cuda>"
    "</coprocs>\n"
    "<opencl_cpu_prop><platform_vendor>Intel</platform_vendor></opencl_cpu_prop>\n"
    "</host_info>\n";

TEST(HostInfo, ReadsEveryField) {
    HOST_INFO h;
    ASSERT_EQ(parse_host(FULL_HOST, h), 0);
    EXPECT_EQ(h.timezone, 3600);
    EXPECT_STREQ(h.domain_name, "volunteer-pc");
    EXPECT_STREQ(h.ip_addr, "192.168.1.7");
    EXPECT_STREQ(h.host_cpid, "0123456789abcdef");
    EXPECT_EQ(h.p_ncpus, 8);
    EXPECT_STREQ(h.p_vendor, "GenuineIntel");
    EXPECT_STREQ(h.p_model, "Intel(R) Core(TM) i7 CPU");
    EXPECT_STREQ(h.p_features, "fpu vme sse2 vmx");
    // Exact comparison is sound here: the doubles in this test are whole numbers well below 2^53,
    // so they are represented without rounding.
    EXPECT_EQ(h.p_fpops, 3e9);
    EXPECT_EQ(h.p_iops, 1.5e10);
    EXPECT_EQ(h.p_membw, 2e9);
    EXPECT_EQ(h.p_calculated, 1.7e9);
    EXPECT_TRUE(h.p_vm_extensions_disabled);
    EXPECT_EQ(h.m_nbytes, 17179869184.0);
    EXPECT_EQ(h.m_cache, 8388608.0);
    EXPECT_EQ(h.m_swap, 2147483648.0);
    EXPECT_EQ(h.d_total, 500e9);
    EXPECT_EQ(h.d_free, 200e9);
    EXPECT_STREQ(h.os_name, "Linux");
    EXPECT_STREQ(h.os_version, "6.1.0");
    EXPECT_STREQ(h.virtualbox_version, "7.0.14");
    // The input lists a single coproc_cuda, yet two entries are expected and the NVIDIA one sits
    // at index 1. Index 0 is filled during the coprocs parse, as a fresh record has no entries.
    ASSERT_EQ(h.coprocs.entry_count, 2);
    EXPECT_STREQ(h.coprocs.entries[1].type, "NVIDIA");
    EXPECT_EQ(h.coprocs.entries[1].peak_flops, 1e12);
    ASSERT_EQ(h.opencl_cpu_count, 1);
    EXPECT_STREQ(h.opencl_cpu_prop[0].platform_vendor, "Intel");
}

// Uses the same full input as the test above, so an empty field here means it was skipped, not
// that it was absent.
TEST(HostInfo, BenchmarksOnlyTakesBenchmarksAndIdentity) {
    HOST_INFO h;
    ASSERT_EQ(parse_host(FULL_HOST, h, true), 0);
    EXPECT_EQ(h.p_fpops, 3e9);
    EXPECT_EQ(h.p_iops, 1.5e10);
    EXPECT_EQ(h.p_membw, 2e9);
    EXPECT_EQ(h.p_calculated, 1.7e9);
    EXPECT_TRUE(h.p_vm_extensions_disabled);
    EXPECT_STREQ(h.host_cpid, "0123456789abcdef");
    EXPECT_STREQ(h.os_name, "");
    EXPECT_EQ(h.p_ncpus, 0);
    EXPECT_STREQ(h.p_features, "");
    EXPECT_EQ(h.coprocs.entry_count, 0);
    EXPECT_EQ(h.opencl_cpu_count, 0);
}

// The reader runs out before "/host_info", which ends the loop with an error but undoes nothing.
TEST(HostInfo, MissingEndTagKeepsWhatWasRead) {
    HOST_INFO h;
    EXPECT_EQ(parse_host("<p_ncpus>4</p_ncpus><os_name>Linux</os_name>", h), ERR_XML_PARSE);
    EXPECT_EQ(h.p_ncpus, 4);
    EXPECT_STREQ(h.os_name, "Linux");
}

TEST(HostInfo, OpenclCpuPlatformsCountOnlyGoodOnesUpToFour) {
    auto platform = [](const std::string& vendor) {
        return "<opencl_cpu_prop><platform_vendor>" + vendor +
               "</platform_vendor></opencl_cpu_prop>";
    };
    // In the first row a to d fill slots 0 to 3 and e is parsed into a throwaway, so the last
    // vendor is d. In the second the empty element fails and a takes slot 0. In the third the
    // failure comes after a, and the count stays at 1.
    struct Row {
        std::string body;
        int count;
        std::string last_vendor;
    } rows[] = {
        {platform("a") + platform("b") + platform("c") + platform("d") + platform("e"), 4, "d"},
        {"<opencl_cpu_prop></opencl_cpu_prop>" + platform("a"), 1, "a"},
        {platform("a") + "<opencl_cpu_prop><opencl_cpu_info></opencl_cpu_info></opencl_cpu_prop>",
         1, "a"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.body);
        HOST_INFO h;
        ASSERT_EQ(parse_host(r.body + "</host_info>", h), 0);
        // A wrong count must stop the test, because the next line uses it as an index. The rows
        // expect at least 1, so the index is not negative.
        ASSERT_EQ(h.opencl_cpu_count, r.count);
        EXPECT_EQ(h.opencl_cpu_prop[r.count - 1].platform_vendor, r.last_vendor);
    }
}

// Neither extra nor deeper matches anything, so the loop simply moves on to their children. A
// value that is not a number also falls through the chain without failing the parse.
TEST(HostInfo, KnownTagsInsideUnknownElementsAreTaken) {
    HOST_INFO h;
    ASSERT_EQ(parse_host("<extra><os_name>Linux</os_name><deeper><p_ncpus>2</p_ncpus></deeper>"
                         "</extra><p_ncpus>x</p_ncpus></host_info>",
                         h),
              0);
    EXPECT_STREQ(h.os_name, "Linux");
    EXPECT_EQ(h.p_ncpus, 2);  // the bad value later is not taken
}

// The count of 0 on a fresh record shows that the 2 entries seen after clear() come from the
// parse.
TEST(HostInfo, ClearLeavesCoprocessorsAlone) {
    HOST_INFO h;
    EXPECT_EQ(h.coprocs.entry_count, 0);
    ASSERT_EQ(parse_host(FULL_HOST, h), 0);
    h.clear();
    EXPECT_EQ(h.coprocs.entry_count, 2);
    EXPECT_EQ(h.opencl_cpu_count, 0);
    EXPECT_STREQ(h.os_name, "");
    EXPECT_EQ(h.p_fpops, 0);
    EXPECT_FALSE(h.p_vm_extensions_disabled);
}

TEST(HostInfo, BadInputEndsWithAParseError) {
    // None of these inputs contains the host_info end tag. The junk row passes its length, 28,
    // because the literal holds a zero byte at which a plain conversion to std::string would stop,
    // losing the p_ncpus element behind it.
    struct Row {
        const char* name;
        std::string body;
    } rows[] = {
        {"empty", ""},
        {"binary junk", std::string("\x01\xff<\x80\x02>\xfe\x00<p_ncpus>3</p_ncpus>", 28)},
        {"oversized text", std::string(5000, 'x')},
        {"oversized tag", "<" + std::string(5000, 't') + ">"},
        {"unclosed coprocs", "<coprocs><coproc_ati><coproc_opencl><name>x</name>"},
        {"unclosed cdata", "<os_name><![CDATA[ abc"},
        {"deep nesting",
         [] {
             std::string s;
             // The loop in parse() passes over unknown tags without recursing, so 20000 open
             // levels do not deepen its call stack.
             for (int i = 0; i < 20000; ++i)
                 s += "<a>";
             return s;
         }()},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        HOST_INFO h;
        EXPECT_EQ(parse_host(r.body, h), ERR_XML_PARSE);
        EXPECT_EQ(h.p_ncpus, 0);
    }
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "records/coprocs.h"

#include <gtest/gtest.h>

#include <string>

#include "records/test_reader.h"
#include "support/errors.h"

namespace {

int parse_coprocs(const std::string& body, COPROCS& c) {
    // The closing tag is left to the caller's `body`, so that a test can also describe a coprocs
    // element that breaks off.
    TestReader r("<coprocs>" + body);
    // The parses expect a reader already past the opening tag. EXPECT is used because the ASSERT
    // macros need a function that returns void.
    EXPECT_TRUE(r.start("coprocs"));
    return c.parse(r.xp());
}

template <class RECORD>
int parse_vendor(const char* tag, const std::string& body, RECORD& rec) {
    // Unlike parse_coprocs this adds the closing tag itself, so every body passed in forms a
    // complete vendor element.
    TestReader r("<" + std::string(tag) + ">" + body + "</" + tag + ">");
    EXPECT_TRUE(r.start(tag));
    return rec.parse(r.xp());
}

std::string opencl(const std::string& body) {
    return "<coproc_opencl>" + body + "</coproc_opencl>";
}

TEST(Coprocs, EmptyElementGivesTheCpuEntry) {
    COPROCS c;
    // The constructor clears without adding anything; the CPU entry appears through the parse.
    EXPECT_EQ(c.entry_count, 0);
    ASSERT_EQ(parse_coprocs("</coprocs>", c), 0);
    ASSERT_EQ(c.entry_count, 1);
    EXPECT_STREQ(c.entries[0].type, "CPU");
    EXPECT_EQ(c.entries[0].count, 0);
    EXPECT_EQ(c.entries[0].peak_flops, 0);
}

TEST(Coprocs, VendorEntriesFollowInDocumentOrderUpToEight) {
    std::string body;
    // Ten elements are more than the seven places left after the CPU. The vendors take turns, and
    // each count is the element's position starting at 1.
    for (int i = 0; i < 10; ++i) {
        const char* tag = i % 3 == 0   ? "coproc_cuda"
                          : i % 3 == 1 ? "coproc_ati"
                                       : "coproc_intel_gpu";
        body +=
            "<" + std::string(tag) + "><count>" + std::to_string(i + 1) + "</count></" + tag + ">";
    }
    COPROCS c;
    ASSERT_EQ(parse_coprocs(body + "</coprocs>", c), 0);
    ASSERT_EQ(c.entry_count, 8);
    const char* types[] = {"CPU",    "NVIDIA", "ATI",       "intel_gpu",
                           "NVIDIA", "ATI",    "intel_gpu", "NVIDIA"};
    // Entry 0 is the CPU, so the vendor element with count i sits at index i, and the elements
    // with counts 8 to 10 are in no entry.
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(c.entries[i].type, types[i]);
        if (i > 0) {
            EXPECT_EQ(c.entries[i].count, i);
        }
    }
    // The tenth element has i = 9, which is a coproc_cuda again. It found no free entry but was
    // still parsed into the vendor record.
    EXPECT_EQ(c.nvidia.count, 10);  // the last coproc_cuda element
}

TEST(Coprocs, VendorElementCutShortIsDropped) {
    COPROCS c;
    // The input ends inside coproc_opencl, so the error passes from the OpenCL parse through
    // COPROC_NVIDIA::parse to COPROCS::parse, which then meets the end of the input itself.
    EXPECT_EQ(parse_coprocs("<coproc_cuda><count>2</count><coproc_opencl><name>x</name>", c),
              ERR_XML_PARSE);
    EXPECT_EQ(c.entry_count, 1);
    // The count of 2 had already been read, so 0 shows that the record was cleared after the
    // failure; the type shows that the vendor's own clear was used.
    EXPECT_EQ(c.nvidia.count, 0);
    EXPECT_STREQ(c.nvidia.type, "NVIDIA");
}

TEST(Coprocs, NvidiaPeakFlopsEstimates) {
    // The first five rows go through the CUDA formula: both minor cases of major 2, then major 1,
    // major 3 and the defaults with major 7. The next four reach the OpenCL formula or the 5e10
    // fallback, and the last shows that a given peak_flops is kept although a clock rate is
    // present.
    struct Row {
        std::string body;
        double peak_flops;
    } rows[] = {
        {"<clockRate>1000000</clockRate><major>2</major><minor>1</minor>"
         "<multiProcessorCount>16</multiProcessorCount>",
         2 * 48 * 1e9 * 16},
        {"<clockRate>1000000</clockRate><major>2</major><minor>0</minor>"
         "<multiProcessorCount>16</multiProcessorCount>",
         2 * 32 * 1e9 * 16},
        {"<clockRate>1000000</clockRate><major>1</major><multiProcessorCount>2</"
         "multiProcessorCount>",
         3 * 8 * 1e9 * 2},
        {"<clockRate>1500000</clockRate><major>3</major><multiProcessorCount>4</"
         "multiProcessorCount>",
         2 * 192 * 1.5e9 * 4},
        {"<clockRate>1000000</clockRate><major>7</major><multiProcessorCount>4</"
         "multiProcessorCount>",
         2 * 128 * 1e9 * 4},
        {"<clockRate>1000000</clockRate><major>7</major>", 5e10},  // no multiprocessors
        {opencl("<max_compute_units>4</max_compute_units>"
                "<max_clock_frequency>1000</max_clock_frequency>"),
         4 * 1000 * 16 * 1e6},
        {opencl("<max_clock_frequency>1000</max_clock_frequency>"), 5e10},
        {"", 5e10},
        {"<peak_flops>1e12</peak_flops><clockRate>1000000</clockRate>", 1e12},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.body);
        COPROC_NVIDIA n;
        ASSERT_EQ(parse_vendor("coproc_cuda", r.body, n), 0);
        // The expected products are written with their factors grouped differently from the code,
        // so a comparison with a small rounding tolerance is used.
        EXPECT_DOUBLE_EQ(n.peak_flops, r.peak_flops);
    }
}

TEST(Coprocs, NvidiaFields) {
    COPROC_NVIDIA n;
    // maxGridSize has two numbers instead of three and the second pci_info has a bus id alone, to
    // show what happens to the values left out.
    ASSERT_EQ(parse_vendor("coproc_cuda",
                           "<count>2</count><have_cuda/><have_opencl>1</have_opencl>"
                           "<req_secs>10</req_secs><req_instances>1.5</req_instances>"
                           "<estimated_delay>3</estimated_delay>"
                           "<cudaVersion>12020</cudaVersion><drvVersion>53512</drvVersion>"
                           "<name>GeForce GTX 1080</name><totalGlobalMem>8e9</totalGlobalMem>"
                           "<maxThreadsDim>1024 1024 64</maxThreadsDim>"
                           "<maxGridSize>5 6</maxGridSize>"
                           "<pci_info><bus_id>1</bus_id><device_id>2</device_id>"
                           "<domain_id>3</domain_id></pci_info>"
                           "<pci_info><bus_id>4</bus_id></pci_info>",
                           n),
              0);
    EXPECT_STREQ(n.type, "NVIDIA");
    EXPECT_EQ(n.count, 2);
    EXPECT_TRUE(n.have_cuda);
    EXPECT_TRUE(n.have_opencl);
    EXPECT_EQ(n.req_secs, 10);
    EXPECT_EQ(n.req_instances, 1.5);
    EXPECT_EQ(n.estimated_delay, 3);
    EXPECT_EQ(n.cudaVersion, 12020);
    EXPECT_EQ(n.drvVersion, 53512);
    EXPECT_STREQ(n.name, "GeForce GTX 1080");
    // No available_ram is given in the body, so the value must have been derived.
    EXPECT_EQ(n.available_ram, 8e9);  // from totalGlobalMem
    EXPECT_EQ(n.maxThreadsDim[0], 1024);
    EXPECT_EQ(n.maxThreadsDim[1], 1024);
    EXPECT_EQ(n.maxThreadsDim[2], 64);
    EXPECT_EQ(n.maxGridSize[0], 5);
    EXPECT_EQ(n.maxGridSize[1], 6);
    // The third number is missing, so the slot keeps the 0 from the clear at the start of the
    // parse.
    EXPECT_EQ(n.maxGridSize[2], 0);
    EXPECT_EQ(n.pci_infos[0].bus_id, 1);
    EXPECT_EQ(n.pci_infos[0].device_id, 2);
    EXPECT_EQ(n.pci_infos[0].domain_id, 3);
    EXPECT_EQ(n.pci_infos[1].bus_id, 4);
    // The first device had device_id 2; a 0 here shows that nothing is carried over between
    // pci_info elements.
    EXPECT_EQ(n.pci_infos[1].device_id, 0);
}

TEST(Coprocs, NvidiaKeepsTheFirst64PciInfos) {
    std::string body;
    // Bus ids start at 1 so that a filled slot differs from a cleared one. Slot 63 must hold 64,
    // and the ids 65 to 70 are dropped.
    for (int i = 1; i <= 70; ++i) {
        body += "<pci_info><bus_id>" + std::to_string(i) + "</bus_id></pci_info>";
    }
    COPROC_NVIDIA n;
    ASSERT_EQ(parse_vendor("coproc_cuda", body, n), 0);
    EXPECT_EQ(n.pci_infos[0].bus_id, 1);
    EXPECT_EQ(n.pci_infos[63].bus_id, 64);
}

TEST(Coprocs, AtiDerivedValues) {
    // The first three rows cover CALVersion: a full version, one without a third part, and one
    // that is too big. The next two cover the SIMD and OpenCL estimates. In the last, peak_flops
    // and available_ram are given, so the 512 MB of localRAM is not used.
    struct Row {
        std::string body;
        int cal_version_num;
        double peak_flops;
        double available_ram;
    } rows[] = {
        {"<CALVersion>1.4.1457</CALVersion>", 10041457, 5e10, 0},
        {"<CALVersion>1.4</CALVersion>", 0, 5e10, 0},
        {"<CALVersion>9999.9999.9999</CALVersion>", 0, 5e10, 0},  // does not fit an int
        {"<numberOfSIMD>10</numberOfSIMD><wavefrontSize>64</wavefrontSize>"
         "<engineClock>750</engineClock><localRAM>512</localRAM>",
         0, 10 * 64 * 5 * 750e6, 512.0 * 1048576},
        {opencl("<max_compute_units>20</max_compute_units>"
                "<max_clock_frequency>850</max_clock_frequency>"),
         0, 20 * 850 * 80 * 1e6, 0},
        {"<peak_flops>2e12</peak_flops><available_ram>1e9</available_ram>"
         "<localRAM>512</localRAM>",
         0, 2e12, 1e9},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.body);
        // A new record for each row makes the expected zeros independent of the row before.
        COPROC_ATI a;
        ASSERT_EQ(parse_vendor("coproc_ati", r.body, a), 0);
        EXPECT_STREQ(a.type, "ATI");
        EXPECT_EQ(a.cal_version_num, r.cal_version_num);
        EXPECT_DOUBLE_EQ(a.peak_flops, r.peak_flops);
        EXPECT_DOUBLE_EQ(a.available_ram, r.available_ram);
    }
}

TEST(Coprocs, AtiFlags) {
    COPROC_ATI a;
    ASSERT_EQ(parse_vendor("coproc_ati",
                           "<have_cal/><doublePrecision>2</doublePrecision><amdrt_detected/>"
                           "<name>Radeon</name><target>5</target>",
                           a),
              0);
    EXPECT_TRUE(a.have_cal);
    // The element holds 2, so this checks that any nonzero number counts as true.
    EXPECT_TRUE(a.doublePrecision);
    EXPECT_TRUE(a.amdrt_detected);
    // No atirt_detected tag is in the body, so the flag must stay as the clear left it.
    EXPECT_FALSE(a.atirt_detected);
    EXPECT_STREQ(a.name, "Radeon");
    EXPECT_EQ(a.target, 5);
}

TEST(Coprocs, IntelDerivedValues) {
    // The first row has an OpenCL element with neither units nor clock, which gives the fallback
    // and no RAM. The second works out to 2.112e11 flops and takes its RAM from global_mem_size.
    struct Row {
        std::string body;
        double peak_flops;
        double available_ram;
    } rows[] = {
        {opencl("<name>HD</name>"), 4.5e10, 0},
        {opencl("<max_compute_units>24</max_compute_units>"
                "<max_clock_frequency>1100</max_clock_frequency>"
                "<global_mem_size>2147483648</global_mem_size>"),
         24 * 1100 * 8 * 1e6, 2147483648.0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.body);
        COPROC_INTEL i;
        ASSERT_EQ(parse_vendor("coproc_intel_gpu", r.body, i), 0);
        EXPECT_STREQ(i.type, "intel_gpu");
        EXPECT_DOUBLE_EQ(i.peak_flops, r.peak_flops);
        EXPECT_DOUBLE_EQ(i.available_ram, r.available_ram);
    }
}

TEST(Coprocs, OpenclDeviceVersionNumbers) {
    // The code and the revision are derived independently: "Open 1.2 (2.5)" lacks the prefix but
    // still gives 250, while "OpenCL 3.0 " has no parenthesis and still gives 300. For "(0.004)"
    // the rounding is floor(0.4 + 0.5) = 0; 1e300 and nan do not convert to an int and leave 0.
    struct Row {
        std::string version;
        int code;
        int revision;
    } rows[] = {
        {"OpenCL 1.2 CUDA (1214.3)", 102, 121430},
        {"OpenCL 3.0 ", 300, 0},
        {"OpenCL 2.1 AMD-APP (3075.13) (extra)", 201, 0},
        {"Open 1.2 (2.5)", 0, 250},
        {"OpenCL x", 0, 0},
        {"(0.004)", 0, 0},
        {"(1e300)", 0, 0},
        {"(nan)", 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.version);
        // The text starts inside the element, since OPENCL_DEVICE_PROP::parse reads what follows
        // an opening tag and needs just the matching end tag.
        TestReader reader("<opencl_device_version>" + r.version +
                          "</opencl_device_version></coproc_opencl>");
        // The parse leaves device_version_code alone when the text does not match, so the expected
        // 0 comes from this object's constructor.
        OPENCL_DEVICE_PROP p;
        ASSERT_EQ(p.parse(reader.xp(), "/coproc_opencl"), 0);
        EXPECT_EQ(p.device_version_code, r.code);
        EXPECT_EQ(p.device_revision_x100, r.revision);
    }
}

TEST(Coprocs, OpenclDeviceFields) {
    // This input ends with the other end tag, "/opencl_cpu_info". The vendor id is written in
    // hexadecimal and needs 33 bits, which tests both the number format and the cut to 32 bits.
    TestReader r(
        "<name>GPU</name><vendor>ACME</vendor><vendor_id>0x100000002</vendor_id>"
        "<available>1</available><half_fp_config>1</half_fp_config>"
        "<single_fp_config>191</single_fp_config><double_fp_config>63</double_fp_config>"
        "<endian_little>1</endian_little><execution_capabilities>1</execution_capabilities>"
        "<extensions>cl_khr_fp64 cl_khr_icd</extensions>"
        "<global_mem_size>12884901888</global_mem_size><local_mem_size>49152</local_mem_size>"
        "<max_clock_frequency>1733</max_clock_frequency>"
        "<max_compute_units>20</max_compute_units>"
        "<opencl_platform_version>OpenCL 3.0 CUDA</opencl_platform_version>"
        "<opencl_driver_version>535.1</opencl_driver_version><device_num>1</device_num>"
        "<peak_flops>8e12</peak_flops><is_used>1</is_used>"
        "<opencl_available_ram>1e10</opencl_available_ram>"
        "<opencl_device_index>2</opencl_device_index></opencl_cpu_info>");
    OPENCL_DEVICE_PROP p;
    ASSERT_EQ(p.parse(r.xp(), "/opencl_cpu_info"), 0);
    EXPECT_STREQ(p.name, "GPU");
    EXPECT_STREQ(p.vendor, "ACME");
    EXPECT_EQ(p.vendor_id, 2u);  // read as 64 bits, kept as 32
    EXPECT_EQ(p.available, 1);
    EXPECT_EQ(p.half_fp_config, 1u);
    EXPECT_EQ(p.single_fp_config, 191u);
    EXPECT_EQ(p.double_fp_config, 63u);
    EXPECT_EQ(p.endian_little, 1);
    EXPECT_EQ(p.execution_capabilities, 1u);
    EXPECT_STREQ(p.extensions, "cl_khr_fp64 cl_khr_icd");
    // The value is 3 * 2^32, so it would come out as 0 if the field or the reading were limited to
    // 32 bits.
    EXPECT_EQ(p.global_mem_size, 12884901888u);
    EXPECT_EQ(p.local_mem_size, 49152u);
    EXPECT_EQ(p.max_clock_frequency, 1733u);
    EXPECT_EQ(p.max_compute_units, 20u);
    EXPECT_STREQ(p.opencl_platform_version, "OpenCL 3.0 CUDA");
    EXPECT_STREQ(p.opencl_driver_version, "535.1");
    EXPECT_EQ(p.device_num, 1);
    EXPECT_EQ(p.peak_flops, 8e12);
    EXPECT_EQ(p.is_used, 1);
    EXPECT_EQ(p.opencl_available_ram, 1e10);
    EXPECT_EQ(p.opencl_device_index, 2);
}

TEST(Coprocs, OpenclCpuPropNeedsAPlatformVendor) {
    // The second row is complete but has no platform vendor, so it is refused at its end tag. The
    // third has a vendor but breaks off in the nested element, whose error is passed on.
    struct Row {
        std::string body;
        int result;
    } rows[] = {
        {"<platform_vendor>Intel</platform_vendor><opencl_cpu_info><name>cpu</name>"
         "</opencl_cpu_info></opencl_cpu_prop>",
         0},
        {"<opencl_cpu_info><name>cpu</name></opencl_cpu_info></opencl_cpu_prop>", ERR_XML_PARSE},
        {"<platform_vendor>Intel</platform_vendor><opencl_cpu_info>", ERR_XML_PARSE},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.body);
        TestReader reader(r.body);
        OPENCL_CPU_PROP p;
        EXPECT_EQ(p.parse(reader.xp()), r.result);
        // The nested name is checked for the accepted row alone, as it shows that the inner
        // element was read into opencl_prop.
        if (r.result == 0) {
            EXPECT_STREQ(p.opencl_prop.name, "cpu");
        }
    }
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The graphics processors and OpenCL CPU platforms that the client describes inside host_info:
// COPROCS (the coprocs element with its vendor records) and OPENCL_CPU_PROP. HOST_INFO::parse
// hands its reader to these parses; they fill plain records and derive peak flops, usable RAM
// and version numbers at each element's end. Single-threaded; nothing here logs.
#pragma once

#include <cstdint>

#include "support/xml.h"

constexpr int MAX_COPROC_ENTRIES = 8;
constexpr int MAX_PCI_INFOS = 64;

struct PCI_INFO {
    int bus_id;
    int device_id;
    int domain_id;

    PCI_INFO() { clear(); }
    void clear();
    // The three ids set to 0, then the rest of a pci_info element: 0 at "/pci_info",
    // ERR_XML_PARSE when the input ends first.
    [[nodiscard]] int parse(XML_READER& xp);
};

struct OPENCL_DEVICE_PROP {
    char name[256];
    char vendor[256];
    uint32_t vendor_id;
    int available;
    uint64_t half_fp_config;
    uint64_t single_fp_config;
    uint64_t double_fp_config;
    int endian_little;
    uint64_t execution_capabilities;
    char extensions[1024];
    uint64_t global_mem_size;
    uint64_t local_mem_size;
    uint32_t max_clock_frequency;
    uint32_t max_compute_units;
    char opencl_platform_version[64];
    char opencl_device_version[64];
    int device_version_code;   // derived: "OpenCL 1.2 ..." gives 102
    int device_revision_x100;  // derived: "... (1214.3)" gives 121430
    char opencl_driver_version[32];
    int device_num;
    double peak_flops;
    int is_used;
    double opencl_available_ram;
    int opencl_device_index;

    OPENCL_DEVICE_PROP() { clear(); }
    // Every field zero or empty.
    void clear();
    // Reads fields up to the tag `end_tag` ("/coproc_opencl" or "/opencl_cpu_info"), then
    // derives the two version numbers: 0, or ERR_XML_PARSE when the input ends first.
    [[nodiscard]] int parse(XML_READER& xp, const char* end_tag);
};

struct OPENCL_CPU_PROP {
    char platform_vendor[256];
    OPENCL_DEVICE_PROP opencl_prop;  // the nested opencl_cpu_info element

    OPENCL_CPU_PROP() { clear(); }
    void clear();
    // Clear, then the rest of an opencl_cpu_prop element: at "/opencl_cpu_prop" 0 when
    // platform_vendor is not empty, else ERR_XML_PARSE; ERR_XML_PARSE when the input ends, or the
    // error of the nested element.
    [[nodiscard]] int parse(XML_READER& xp);
};

// The part common to every vendor record; COPROCS::entries holds copies of it.
struct COPROC {
    char type[256];  // "CPU", "NVIDIA", "ATI" or "intel_gpu"
    int count;
    double peak_flops;  // estimated at the element's end when 0
    bool have_cuda;     // NVIDIA only
    bool have_cal;      // ATI only
    bool have_opencl;
    double available_ram;  // derived at the element's end when 0
    double req_secs;
    double req_instances;
    double estimated_delay;
    PCI_INFO pci_infos[MAX_PCI_INFOS];  // NVIDIA only, first 64 pci_info elements in order
    OPENCL_DEVICE_PROP opencl_prop;     // the nested coproc_opencl element

    COPROC() { clear(); }
    // Every field zero or empty (type included).
    void clear();
};

struct COPROC_NVIDIA : COPROC {
    int cudaVersion;
    int drvVersion;
    char name[256];
    double totalGlobalMem;
    double sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    double memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;  // kHz
    double totalConstMem;
    int major;
    int minor;
    double textureAlignment;
    int deviceOverlap;
    int multiProcessorCount;

    COPROC_NVIDIA() { clear(); }
    // Everything zero, type "NVIDIA".
    void clear();
    // Clear, then the rest of a coproc_cuda element with the fix-ups at its end: 0 at
    // "/coproc_cuda", ERR_XML_PARSE when the input ends, or the error of coproc_opencl.
    [[nodiscard]] int parse(XML_READER& xp);
    // Peak flops from the CUDA properties (or the OpenCL ones when clockRate is 0); 5e10 when the
    // estimate is not above 0.
    double estimate_peak_flops() const;
};

struct COPROC_ATI : COPROC {
    char name[256];
    char CALVersion[50];
    int cal_version_num;  // derived: "a.b.c" gives a * 10000000 + b * 10000 + c
    bool amdrt_detected;
    bool atirt_detected;
    int target;
    int localRAM;  // MB
    int uncachedRemoteRAM;
    int cachedRemoteRAM;
    int engineClock;  // MHz
    int memoryClock;
    int wavefrontSize;
    int numberOfSIMD;
    bool doublePrecision;
    int pitch_alignment;
    int surface_alignment;
    int maxResource1DWidth;
    int maxResource2DWidth;
    int maxResource2DHeight;

    COPROC_ATI() { clear(); }
    // Everything zero, type "ATI".
    void clear();
    // As COPROC_NVIDIA::parse for a coproc_ati element.
    [[nodiscard]] int parse(XML_READER& xp);
    double estimate_peak_flops() const;
};

struct COPROC_INTEL : COPROC {
    char name[256];
    char version[50];

    COPROC_INTEL() { clear(); }
    // Everything zero, type "intel_gpu".
    void clear();
    // As COPROC_NVIDIA::parse for a coproc_intel_gpu element.
    [[nodiscard]] int parse(XML_READER& xp);
    double estimate_peak_flops() const;
};

struct COPROCS {
    int entry_count;  // entries used (at most 8); entry 0 is the CPU after a parse
    COPROC entries[MAX_COPROC_ENTRIES];
    COPROC_NVIDIA nvidia;  // the last coproc_cuda element (cleared when its parse failed)
    COPROC_ATI ati;
    COPROC_INTEL intel_gpu;

    // Empty: no entries, every record cleared.
    COPROCS() { clear(); }
    void clear();
    // Clears everything, adds the CPU entry, then reads the rest of a coprocs element: 0 at
    // "/coprocs", ERR_XML_PARSE when the input ends first. A vendor element that fails to parse
    // is dropped.
    [[nodiscard]] int parse(XML_READER& xp);
};

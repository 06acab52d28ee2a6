// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// HOST_INFO: the computer the job runs on, as the client describes it in the host_info element
// of init_data.xml (processor, memory, disk, operating system, benchmarks, coprocessors). The
// runtime's init-data reader fills it; it is a plain copyable value. Single-threaded.
#pragma once

#include "records/coprocs.h"
#include "support/xml.h"

constexpr int MAX_OPENCL_CPU_PLATFORMS = 4;

struct HOST_INFO {
    int timezone;
    char domain_name[256];
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];  // lower case
    double p_fpops;         // absolute value
    double p_iops;          // absolute value
    double p_membw;         // absolute value
    double p_calculated;
    bool p_vm_extensions_disabled;
    double m_nbytes;
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char virtualbox_version[256];
    COPROCS coprocs;
    int opencl_cpu_count;  // entries used in opencl_cpu_prop
    OPENCL_CPU_PROP opencl_cpu_prop[MAX_OPENCL_CPU_PLATFORMS];

    // coprocs empty, then clear().
    HOST_INFO();
    // Numbers 0, texts empty, the flag false, opencl_cpu_count 0; coprocs is not touched.
    void clear();
    // Reads the rest of a host_info element: 0 at "/host_info", ERR_XML_PARSE when the input
    // ends first (fields read so far are kept). With benchmarks_only only p_fpops, p_iops,
    // p_membw, p_calculated, p_vm_extensions_disabled and host_cpid are taken.
    [[nodiscard]] int parse(XML_READER& xp, bool benchmarks_only);
};

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "records/host_info.h"

#include <cctype>
#include <cstring>

#include "records/record_match.h"
#include "support/errors.h"

// Fills one flat record from the children of a host_info element. The constructor sets the empty
// state through clear(), and parse() then takes tokens one at a time and offers them to a chain of
// matchers until one claims the token. parse() does not call clear(), so on a reused record a
// field missing from the input keeps its old value, and new OpenCL platforms are appended after
// the old ones.
HOST_INFO::HOST_INFO() {
    clear();
}

void HOST_INFO::clear() {
    timezone = 0;
    domain_name[0] = '\0';
    ip_addr[0] = '\0';
    host_cpid[0] = '\0';
    p_ncpus = 0;
    p_vendor[0] = '\0';
    p_model[0] = '\0';
    p_features[0] = '\0';
    p_fpops = 0;
    p_iops = 0;
    p_membw = 0;
    p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = 0;
    m_cache = 0;
    m_swap = 0;
    d_total = 0;
    d_free = 0;
    os_name[0] = '\0';
    os_version[0] = '\0';
    virtualbox_version[0] = '\0';
    opencl_cpu_count = 0;
    // Slots beyond the count are cleared too, since parse() may have handed one to a platform that
    // then failed.
    for (OPENCL_CPU_PROP& p : opencl_cpu_prop)
        p.clear();
}

namespace {

// A benchmark result is stored as an absolute value.
bool match_benchmark(XML_READER& xp, const char* name, double& x) {
    if (!xp.match_double(name, x))
        return false;
    if (x < 0)
        x = -x;
    return true;
}

void to_lower(char* s) {
    // tolower() is undefined for negative values other than EOF, so where char is signed, bytes
    // above 127 must go through unsigned char first.
    for (; *s; ++s)
        *s = static_cast<char>(tolower(static_cast<unsigned char>(*s)));
}

}  // namespace

int HOST_INFO::parse(XML_READER& xp, bool benchmarks_only) {
    WHOLE_ELEMENTS whole(xp);
    while (!xp.next_token()) {
        if (xp.token_is("/host_info"))
            return 0;
        if (match_benchmark(xp, "p_fpops", p_fpops))
            continue;
        if (match_benchmark(xp, "p_iops", p_iops))
            continue;
        if (match_benchmark(xp, "p_membw", p_membw))
            continue;
        if (xp.match_double("p_calculated", p_calculated))
            continue;
        if (xp.match_bool("p_vm_extensions_disabled", p_vm_extensions_disabled))
            continue;
        if (match_text_field(xp, "host_cpid", host_cpid))
            continue;
        // Position in the chain decides the mode: a field matched above this line is read in both
        // modes, one matched below it only in a full parse.
        if (benchmarks_only)
            continue;

        if (xp.match_int("timezone", timezone))
            continue;
        if (match_text_field(xp, "domain_name", domain_name))
            continue;
        if (match_text_field(xp, "ip_addr", ip_addr))
            continue;
        if (xp.match_int("p_ncpus", p_ncpus))
            continue;
        if (match_text_field(xp, "p_vendor", p_vendor))
            continue;
        if (match_text_field(xp, "p_model", p_model))
            continue;
        if (match_text_field(xp, "p_features", p_features)) {
            to_lower(p_features);
            continue;
        }
        if (xp.match_double("m_nbytes", m_nbytes))
            continue;
        if (xp.match_double("m_cache", m_cache))
            continue;
        if (xp.match_double("m_swap", m_swap))
            continue;
        if (xp.match_double("d_total", d_total))
            continue;
        if (xp.match_double("d_free", d_free))
            continue;
        if (match_text_field(xp, "os_name", os_name))
            continue;
        if (match_text_field(xp, "os_version", os_version))
            continue;
        if (match_text_field(xp, "virtualbox_version", virtualbox_version))
            continue;
        // A failed coprocs element does not fail the host. If the input ended inside it, the loop
        // ends as well and ERR_XML_PARSE is returned.
        if (xp.token_is("coprocs")) {
            (void)coprocs.parse(xp);
            continue;
        }
        if (xp.token_is("opencl_cpu_prop")) {
            if (opencl_cpu_count < MAX_OPENCL_CPU_PLATFORMS) {
                // The slot is filled in place but counted only on success, so the next platform
                // reuses the slot of a failed one.
                if (opencl_cpu_prop[opencl_cpu_count].parse(xp) == 0)
                    opencl_cpu_count++;
            } else {
                // Platforms past the limit are still parsed, so that their children are consumed
                // here and not offered to the host matchers.
                OPENCL_CPU_PROP dropped;
                (void)dropped.parse(xp);
            }
            continue;
        }
        // Anything else is passed over token by token, so known tags nested in unknown
        // elements are still taken.
    }
    return ERR_XML_PARSE;
}

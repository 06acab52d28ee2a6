// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "records/coprocs.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "records/record_match.h"
#include "support/errors.h"

namespace {

// Reads a decimal int the way sscanf's "%d" does (leading blanks, optional sign) and moves `p`
// past it; false when there is no number or it does not fit an int.
bool scan_int(const char*& p, int& value) {
    // strtol leaves `end` equal to `p` when it finds no digits, which is how text without a number
    // is told apart from a real 0.
    char* end = nullptr;
    // strtol sets errno on overflow but does not reset it on success, so a stale value would make
    // a good number look out of range.
    errno = 0;
    long v = strtol(p, &end, 10);
    // Where long is 64 bits the INT_MIN and INT_MAX tests catch values too big for int; where it
    // is 32 bits errno does. On failure `p` and `value` are left alone, so a caller can stop and
    // keep what it had.
    if (end == p || errno != 0 || v < INT_MIN || v > INT_MAX)
        return false;
    value = static_cast<int>(v);
    p = end;
    return true;
}

// Stores a 64-bit element value into a narrower unsigned field (cut to its low bits).
template <class T>
bool match_u64_into(XML_READER& xp, const char* name, T& field) {
    unsigned long long v;
    if (!xp.match_ulonglong(name, v))
        return false;
    // For a 32-bit field 0x100000002 becomes 2. When the tag is not `name`, the field is not
    // touched.
    field = static_cast<T>(v);
    return true;
}

// Up to three decimal numbers separated by single blanks; missing ones leave their slot as it
// was.
bool match_int_triple(XML_READER& xp, const char* name, int (&slots)[3]) {
    char text[256];
    // False means that the token was not taken as this field. Once it is, the result is true even
    // if the text holds no number, so the caller stops trying other names.
    if (!match_text_field(xp, name, text))
        return false;
    const char* p = text;
    for (int i = 0; i < 3; ++i) {
        // Each number after the first needs a blank in front. With "5 6" slots 0 and 1 are set,
        // then `*p` is the terminating zero and the loop ends with slot 2 unchanged. The strtol
        // inside scan_int would skip further blanks.
        if (i > 0) {
            if (*p != ' ')
                break;
            ++p;
        }
        int v;
        if (!scan_int(p, v))
            break;
        slots[i] = v;
    }
    return true;
}

// The tags common to every vendor record. `vendor_flag` names have_cuda or have_cal (null for
// vendors without one).
bool match_common(XML_READER& xp, COPROC& c, const char* vendor_flag_name, bool* vendor_flag) {
    if (xp.match_int("count", c.count))
        return true;
    if (xp.match_double("peak_flops", c.peak_flops))
        return true;
    // The pointer test has to come first because `*vendor_flag` is bound to a reference in the
    // call. COPROC_INTEL passes null for both the name and the flag.
    if (vendor_flag && xp.match_bool(vendor_flag_name, *vendor_flag))
        return true;
    if (xp.match_bool("have_opencl", c.have_opencl))
        return true;
    if (xp.match_double("available_ram", c.available_ram))
        return true;
    if (xp.match_double("req_secs", c.req_secs))
        return true;
    if (xp.match_double("req_instances", c.req_instances))
        return true;
    if (xp.match_double("estimated_delay", c.estimated_delay))
        return true;
    return false;
}

// The loop shared by the three vendor parses: the record is cleared, common tags, the vendor's
// own tags (`match_vendor`) and the nested coproc_opencl element are taken up to `end_tag`.
template <class RECORD, class MATCH>
int parse_vendor(XML_READER& xp, RECORD& r, const char* end_tag, const char* vendor_flag_name,
                 bool* vendor_flag, MATCH match_vendor) {
    WHOLE_ELEMENTS whole(xp);
    // `clear` is not virtual, so the call must go through RECORD to reach the vendor's version,
    // which also sets `type`. COPROCS reuses one record per vendor, and without this step values
    // of an earlier element would show up in the next one.
    r.clear();
    while (!xp.next_token()) {
        // Returning here leaves the derived values to the vendor's parse, which computes them once
        // all fields of the element are known.
        if (xp.token_is(end_tag))
            return 0;
        if (match_common(xp, r, vendor_flag_name, vendor_flag))
            continue;
        if (match_vendor())
            continue;
        if (xp.token_is("coproc_opencl")) {
            // OPENCL_DEVICE_PROP::parse does not clear its record, so it relies on the `r.clear()`
            // above. An error ends the vendor parse at once, before any derived value is set.
            int retval = r.opencl_prop.parse(xp, "/coproc_opencl");
            if (retval)
                return retval;
            continue;
        }
    }
    return ERR_XML_PARSE;
}

// Estimates that are not above 0 give way to the vendor's fallback.
double or_fallback(double estimate, double fallback) {
    // A product that is 0 because a property was absent, or negative because one was, ends up as
    // the fallback.
    return estimate > 0 ? estimate : fallback;
}

}  // namespace

void PCI_INFO::clear() {
    bus_id = 0;
    device_id = 0;
    domain_id = 0;
}

int PCI_INFO::parse(XML_READER& xp) {
    WHOLE_ELEMENTS whole(xp);
    // An id whose tag is absent stays 0, since the loop below writes just the ids it meets and
    // passes over other tags.
    clear();
    while (!xp.next_token()) {
        if (xp.token_is("/pci_info"))
            return 0;
        if (xp.match_int("bus_id", bus_id))
            continue;
        if (xp.match_int("device_id", device_id))
            continue;
        if (xp.match_int("domain_id", domain_id))
            continue;
    }
    return ERR_XML_PARSE;
}

void OPENCL_DEVICE_PROP::clear() {
    // Zeroing the bytes works because the members are plain numbers and char arrays; a member such
    // as std::string would be corrupted by it. The cast tells the compiler that overwriting a type
    // with a constructor is intended.
    memset(static_cast<void*>(this), 0, sizeof(*this));
}

int OPENCL_DEVICE_PROP::parse(XML_READER& xp, const char* end_tag) {
    WHOLE_ELEMENTS whole(xp);
    // Fields are laid over what the record already holds, so the owner clears it first, as
    // parse_vendor and OPENCL_CPU_PROP::parse do.
    while (!xp.next_token()) {
        // The version numbers are derived at the end tag, so opencl_device_version may come
        // anywhere among the fields.
        if (xp.token_is(end_tag)) {
            // "OpenCL 1.2 ..." gives 102.
            const char* p = opencl_device_version;
            int major, minor;
            // After the prefix, scan_int skips the blank and reads 1, the dot is stepped over, and
            // 2 is read as the minor number. If any step fails, as for "OpenCL x",
            // device_version_code keeps its earlier value, which is 0 after a clear.
            if (strncmp(p, "OpenCL", 6) == 0) {
                p += 6;
                if (scan_int(p, major) && *p == '.') {
                    ++p;
                    if (scan_int(p, minor)) {
                        // The sum is formed in 64 bits because a major number near INT_MAX times
                        // 100 would overflow an int.
                        long long code = 100LL * major + minor;
                        if (code >= INT_MIN && code <= INT_MAX) {
                            device_version_code = static_cast<int>(code);
                        }
                    }
                }
            }
            // "... (1214.3)" gives 121430.
            device_revision_x100 = 0;
            // The last parenthesis counts, so "(3075.13) (extra)" is read from "extra", where
            // strtod finds no number and the revision stays 0.
            const char* paren = strrchr(opencl_device_version, '(');
            if (paren) {
                char* end = nullptr;
                double rev = strtod(paren + 1, &end);
                if (end != paren + 1) {
                    // Adding 0.5 before floor rounds to the nearest whole number. A product such
                    // as 1214.3 * 100 may land just below 121430 in binary, and plain truncation
                    // would then lose one.
                    double x100 = floor(rev * 100 + 0.5);
                    // Converting a double outside the int range is undefined, so the range is
                    // tested before the cast. strtod also accepts "nan", which fails both
                    // comparisons and leaves 0.
                    if (x100 >= INT_MIN && x100 <= INT_MAX) {
                        device_revision_x100 = static_cast<int>(x100);
                    }
                }
            }
            return 0;
        }
        if (match_text_field(xp, "name", name))
            continue;
        if (match_text_field(xp, "vendor", vendor))
            continue;
        // vendor_id, max_clock_frequency and max_compute_units are 32 bits wide in the record and
        // lose higher bits here; the other fields read through match_u64_into hold 64 bits.
        if (match_u64_into(xp, "vendor_id", vendor_id))
            continue;
        if (xp.match_int("available", available))
            continue;
        if (match_u64_into(xp, "half_fp_config", half_fp_config))
            continue;
        if (match_u64_into(xp, "single_fp_config", single_fp_config))
            continue;
        if (match_u64_into(xp, "double_fp_config", double_fp_config))
            continue;
        if (xp.match_int("endian_little", endian_little))
            continue;
        if (match_u64_into(xp, "execution_capabilities", execution_capabilities))
            continue;
        if (match_text_field(xp, "extensions", extensions))
            continue;
        if (match_u64_into(xp, "global_mem_size", global_mem_size))
            continue;
        if (match_u64_into(xp, "local_mem_size", local_mem_size))
            continue;
        if (match_u64_into(xp, "max_clock_frequency", max_clock_frequency))
            continue;
        if (match_u64_into(xp, "max_compute_units", max_compute_units))
            continue;
        if (match_text_field(xp, "opencl_platform_version", opencl_platform_version))
            continue;
        if (match_text_field(xp, "opencl_device_version", opencl_device_version))
            continue;
        if (match_text_field(xp, "opencl_driver_version", opencl_driver_version))
            continue;
        if (xp.match_int("device_num", device_num))
            continue;
        if (xp.match_double("peak_flops", peak_flops))
            continue;
        if (xp.match_int("is_used", is_used))
            continue;
        if (xp.match_double("opencl_available_ram", opencl_available_ram))
            continue;
        if (xp.match_int("opencl_device_index", opencl_device_index))
            continue;
    }
    return ERR_XML_PARSE;
}

void OPENCL_CPU_PROP::clear() {
    // Emptying the first character is enough, because the check at the end of the parse looks at
    // that character alone.
    platform_vendor[0] = '\0';
    opencl_prop.clear();
}

int OPENCL_CPU_PROP::parse(XML_READER& xp) {
    WHOLE_ELEMENTS whole(xp);
    clear();
    while (!xp.next_token()) {
        // The vendor is checked at the end tag and not when opencl_cpu_info is met, so the two
        // children may come in either order.
        if (xp.token_is("/opencl_cpu_prop"))
            return platform_vendor[0] ? 0 : ERR_XML_PARSE;
        if (match_text_field(xp, "platform_vendor", platform_vendor))
            continue;
        if (xp.token_is("opencl_cpu_info")) {
            int retval = opencl_prop.parse(xp, "/opencl_cpu_info");
            if (retval)
                return retval;
            continue;
        }
    }
    return ERR_XML_PARSE;
}

void COPROC::clear() {
    type[0] = '\0';
    count = 0;
    peak_flops = 0;
    have_cuda = false;
    have_cal = false;
    have_opencl = false;
    available_ram = 0;
    req_secs = 0;
    req_instances = 0;
    estimated_delay = 0;
    // All 64 slots are reset because the record stores no count of filled ones; an unused slot
    // reads as three zeros.
    for (PCI_INFO& p : pci_infos)
        p.clear();
    opencl_prop.clear();
}

void COPROC_NVIDIA::clear() {
    // The base version empties `type`, so it must run before the vendor name is copied in; the
    // other way round the record would end up without a type.
    COPROC::clear();
    copy_bounded(type, "NVIDIA", sizeof(type));
    cudaVersion = 0;
    drvVersion = 0;
    name[0] = '\0';
    totalGlobalMem = 0;
    sharedMemPerBlock = 0;
    regsPerBlock = 0;
    warpSize = 0;
    memPitch = 0;
    maxThreadsPerBlock = 0;
    for (int i = 0; i < 3; ++i) {
        maxThreadsDim[i] = 0;
        maxGridSize[i] = 0;
    }
    clockRate = 0;
    totalConstMem = 0;
    major = 0;
    minor = 0;
    textureAlignment = 0;
    deviceOverlap = 0;
    multiProcessorCount = 0;
}

double COPROC_NVIDIA::estimate_peak_flops() const {
    // A clockRate of 0 stands for missing CUDA properties and switches to the OpenCL ones. With 4
    // compute units at 1000 the result is 4 * 1000 * 16 * 1e6 = 6.4e10.
    if (clockRate == 0) {
        if (opencl_prop.max_compute_units == 0)
            return 5e10;
        return or_fallback(double(opencl_prop.max_compute_units) *
                               double(opencl_prop.max_clock_frequency) * 16 * 1e6,
                           5e10);
    }
    // These defaults hold for any major number without a case below, including 0 when the element
    // had no major tag.
    double flops_per_clock = 2, cores_per_proc = 128;
    switch (major) {
        case 1:
            flops_per_clock = 3;
            cores_per_proc = 8;
            break;
        case 2:
            // flops_per_clock keeps its default of 2 here, as it does for case 3. Minor 0 gives 32
            // and any other minor 48.
            cores_per_proc = minor != 0 ? 48 : 32;
            break;
        case 3:
            cores_per_proc = 192;
            break;
    }
    // clockRate is in kHz, hence the factor 1000. Major 2, minor 1, 1000000 kHz and 16 processors
    // give 2 * 48 * 1e9 * 16 = 1.536e12. The factors are doubles, as an int product would
    // overflow; a processor count of 0 leads to the fallback.
    return or_fallback(
        flops_per_clock * cores_per_proc * double(clockRate) * 1000 * double(multiProcessorCount),
        5e10);
}

int COPROC_NVIDIA::parse(XML_READER& xp) {
    WHOLE_ELEMENTS whole(xp);
    // The counter lives for one call and starts at 0 just as parse_vendor clears the slots, so
    // each element fills pci_infos from the front.
    int npci = 0;
    // parse_vendor calls this for tokens that match_common did not take. It captures by reference,
    // so it writes straight into this record and `npci`; returning false lets the loop go on to
    // test for coproc_opencl.
    auto match_vendor = [&]() {
        if (xp.match_int("cudaVersion", cudaVersion))
            return true;
        if (xp.match_int("drvVersion", drvVersion))
            return true;
        if (match_text_field(xp, "name", name))
            return true;
        if (xp.match_double("totalGlobalMem", totalGlobalMem))
            return true;
        if (xp.match_double("sharedMemPerBlock", sharedMemPerBlock))
            return true;
        if (xp.match_int("regsPerBlock", regsPerBlock))
            return true;
        if (xp.match_int("warpSize", warpSize))
            return true;
        if (xp.match_double("memPitch", memPitch))
            return true;
        if (xp.match_int("maxThreadsPerBlock", maxThreadsPerBlock))
            return true;
        // A triple with fewer than three numbers leaves the remaining slots at the 0 set by clear.
        if (match_int_triple(xp, "maxThreadsDim", maxThreadsDim))
            return true;
        if (match_int_triple(xp, "maxGridSize", maxGridSize))
            return true;
        if (xp.match_int("clockRate", clockRate))
            return true;
        if (xp.match_double("totalConstMem", totalConstMem))
            return true;
        if (xp.match_int("major", major))
            return true;
        if (xp.match_int("minor", minor))
            return true;
        if (xp.match_double("textureAlignment", textureAlignment))
            return true;
        if (xp.match_int("deviceOverlap", deviceOverlap))
            return true;
        if (xp.match_int("multiProcessorCount", multiProcessorCount))
            return true;
        if (xp.token_is("pci_info")) {
            // A fresh object for each element keeps the ids of one device from leaking into the
            // next.
            PCI_INFO pci;
            (void)pci.parse(xp);
            // Elements past the 64th are still parsed, so that their inner tags are read there and
            // not by the outer loop, but the result is dropped.
            if (npci < MAX_PCI_INFOS)
                pci_infos[npci++] = pci;
            return true;
        }
        return false;
    };
    int retval = parse_vendor(xp, *this, "/coproc_cuda", "have_cuda", &have_cuda, match_vendor);
    if (retval)
        return retval;
    // A peak_flops given in the element wins over the estimate; 0 means absent. The estimate needs
    // the clock and the opencl_prop values, so it has to wait until parse_vendor has returned.
    if (peak_flops == 0)
        peak_flops = estimate_peak_flops();
    if (available_ram == 0)
        available_ram = totalGlobalMem;
    return 0;
}

void COPROC_ATI::clear() {
    COPROC::clear();
    copy_bounded(type, "ATI", sizeof(type));
    name[0] = '\0';
    CALVersion[0] = '\0';
    cal_version_num = 0;
    amdrt_detected = false;
    atirt_detected = false;
    target = 0;
    localRAM = 0;
    uncachedRemoteRAM = 0;
    cachedRemoteRAM = 0;
    engineClock = 0;
    memoryClock = 0;
    wavefrontSize = 0;
    numberOfSIMD = 0;
    doublePrecision = false;
    pitch_alignment = 0;
    surface_alignment = 0;
    maxResource1DWidth = 0;
    maxResource2DWidth = 0;
    maxResource2DHeight = 0;
}

double COPROC_ATI::estimate_peak_flops() const {
    // numberOfSIMD decides which properties are used. Without it, 20 compute units at 850 give 20
    // * 850 * 80 * 1e6 = 1.36e12.
    if (numberOfSIMD == 0) {
        if (opencl_prop.max_compute_units == 0)
            return 5e10;
        return or_fallback(double(opencl_prop.max_compute_units) *
                               double(opencl_prop.max_clock_frequency) * 80 * 1e6,
                           5e10);
    }
    // With 10 SIMDs, a wavefront of 64 and 750 MHz this is 10 * 64 * 5 * 750e6 = 2.4e12. If
    // wavefrontSize or engineClock is 0 the result is 5e10; the OpenCL values are not tried as a
    // second choice.
    return or_fallback(double(numberOfSIMD) * double(wavefrontSize) * 5 * double(engineClock) * 1e6,
                       5e10);
}

int COPROC_ATI::parse(XML_READER& xp) {
    WHOLE_ELEMENTS whole(xp);
    auto match_vendor = [&]() {
        if (match_text_field(xp, "name", name))
            return true;
        if (match_text_field(xp, "CALVersion", CALVersion))
            return true;
        if (xp.match_bool("amdrt_detected", amdrt_detected))
            return true;
        if (xp.match_bool("atirt_detected", atirt_detected))
            return true;
        if (xp.match_int("target", target))
            return true;
        if (xp.match_int("localRAM", localRAM))
            return true;
        if (xp.match_int("uncachedRemoteRAM", uncachedRemoteRAM))
            return true;
        if (xp.match_int("cachedRemoteRAM", cachedRemoteRAM))
            return true;
        if (xp.match_int("engineClock", engineClock))
            return true;
        if (xp.match_int("memoryClock", memoryClock))
            return true;
        if (xp.match_int("wavefrontSize", wavefrontSize))
            return true;
        if (xp.match_int("numberOfSIMD", numberOfSIMD))
            return true;
        // The element holds a number while the field is a bool, so the value goes through a local
        // and anything but 0, such as 2, counts as true.
        int dp;
        if (xp.match_int("doublePrecision", dp)) {
            doublePrecision = dp != 0;
            return true;
        }
        if (xp.match_int("pitch_alignment", pitch_alignment))
            return true;
        if (xp.match_int("surface_alignment", surface_alignment))
            return true;
        if (xp.match_int("maxResource1DWidth", maxResource1DWidth))
            return true;
        if (xp.match_int("maxResource2DWidth", maxResource2DWidth))
            return true;
        if (xp.match_int("maxResource2DHeight", maxResource2DHeight))
            return true;
        return false;
    };
    int retval = parse_vendor(xp, *this, "/coproc_ati", "have_cal", &have_cal, match_vendor);
    if (retval)
        return retval;
    if (CALVersion[0]) {
        const char* p = CALVersion;
        int a, b, c;
        // The order of the tests keeps `p` inside the string. For "1.4" the second dot test meets
        // the terminating zero, fails and stops the chain before scan_int could read beyond it, so
        // cal_version_num stays 0.
        if (scan_int(p, a) && *p++ == '.' && scan_int(p, b) && *p++ == '.' && scan_int(p, c)) {
            // "1.4.1457" gives 10000000 + 40000 + 1457 = 10041457. The 64-bit sum lets
            // "9999.9999.9999" be recognised as too big for an int, and the field then stays 0.
            long long num = 10000000LL * a + 10000LL * b + c;
            if (num >= INT_MIN && num <= INT_MAX)
                cal_version_num = static_cast<int>(num);
        }
    }
    if (peak_flops == 0)
        peak_flops = estimate_peak_flops();
    // localRAM is in MB, so 512 becomes 536870912 bytes. The conversion to double comes first
    // because an int product would overflow from 2048 MB on.
    if (available_ram == 0)
        available_ram = double(localRAM) * 1048576;
    return 0;
}

void COPROC_INTEL::clear() {
    COPROC::clear();
    copy_bounded(type, "intel_gpu", sizeof(type));
    name[0] = '\0';
    version[0] = '\0';
}

double COPROC_INTEL::estimate_peak_flops() const {
    // No test for missing OpenCL data is needed: zero units or a zero clock make the product 0,
    // which selects 4.5e10. With 24 units at 1100 it is 24 * 1100 * 8 * 1e6 = 2.112e11.
    return or_fallback(
        double(opencl_prop.max_compute_units) * double(opencl_prop.max_clock_frequency) * 8 * 1e6,
        4.5e10);
}

int COPROC_INTEL::parse(XML_READER& xp) {
    WHOLE_ELEMENTS whole(xp);
    auto match_vendor = [&]() {
        if (match_text_field(xp, "name", name))
            return true;
        if (match_text_field(xp, "version", version))
            return true;
        return false;
    };
    // There is no flag tag for this vendor, so have_cuda and have_cal both stay false.
    int retval = parse_vendor(xp, *this, "/coproc_intel_gpu", nullptr, nullptr, match_vendor);
    if (retval)
        return retval;
    if (peak_flops == 0)
        peak_flops = estimate_peak_flops();
    // The memory size comes from the nested coproc_opencl element; without one, available_ram
    // remains 0.
    if (available_ram == 0)
        available_ram = double(opencl_prop.global_mem_size);
    return 0;
}

void COPROCS::clear() {
    entry_count = 0;
    // Entry 0 loses its "CPU" type here too, so a cleared object has no CPU entry until the next
    // parse adds it.
    for (COPROC& c : entries)
        c.clear();
    nvidia.clear();
    ati.clear();
    intel_gpu.clear();
}

int COPROCS::parse(XML_READER& xp) {
    WHOLE_ELEMENTS whole(xp);
    clear();
    copy_bounded(entries[0].type, "CPU", sizeof(entries[0].type));
    entry_count = 1;
    // Assigning to a COPROC copies the base part alone, so fields such as `name` or cudaVersion
    // remain just in the vendor record. The CPU takes one of the 8 places, which leaves room for 7
    // vendor elements; later ones still overwrite their vendor record.
    auto add_entry = [&](const COPROC& c) {
        if (entry_count < MAX_COPROC_ENTRIES)
            entries[entry_count++] = c;
    };
    while (!xp.next_token()) {
        if (xp.token_is("/coprocs"))
            return 0;
        if (xp.token_is("coproc_cuda")) {
            if (nvidia.parse(xp) == 0) {
                add_entry(nvidia);
            } else {
                // Removes what was read before the failure and puts the type back. If an earlier
                // coproc_cuda element succeeded, its copy in `entries` stays although `nvidia` is
                // now empty.
                nvidia.clear();
            }
        } else if (xp.token_is("coproc_ati")) {
            if (ati.parse(xp) == 0) {
                add_entry(ati);
            } else {
                ati.clear();
            }
        } else if (xp.token_is("coproc_intel_gpu")) {
            if (intel_gpu.parse(xp) == 0) {
                add_entry(intel_gpu);
            } else {
                intel_gpu.clear();
            }
        }
    }
    // Entries added before the input ended are left in place, so a caller has to look at the
    // result and not at entry_count.
    return ERR_XML_PARSE;
}

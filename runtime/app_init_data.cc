// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "runtime/app_init_data.h"

#include <cstdlib>
#include <cstring>

#include "support/errors.h"
#include "support/files.h"
#include "support/xml.h"

namespace {

// The scalar elements of the document, each read with the reader of its type.
struct INT_FIELD {
    const char* tag;
    // A pointer to member, not an address, so one constant table serves every record: aid.*f.field
    // names the member of the record being filled.
    int APP_INIT_DATA::*field;
};
struct DOUBLE_FIELD {
    const char* tag;
    double APP_INIT_DATA::*field;
};
struct BOOL_FIELD {
    const char* tag;
    bool APP_INIT_DATA::*field;
};
// Text arrays of different lengths have different member-pointer types (char[256] and char[64]),
// so this row holds a function that returns the array's start and carries the length separately.
struct TEXT_FIELD {
    const char* tag;
    char* (*field)(APP_INIT_DATA&);
    // Size of the destination array with its terminator; it bounds both the read and the final
    // copy.
    int size;
    bool unescape_twice;
};

// Adding an integer element takes a row here and a line for its member in both clear() and
// operator=. The order of rows has no effect, since a token matches one name at most.
const INT_FIELD int_fields[] = {
    {"major_version", &APP_INIT_DATA::major_version},
    {"minor_version", &APP_INIT_DATA::minor_version},
    {"release", &APP_INIT_DATA::release},
    {"app_version", &APP_INIT_DATA::app_version},
    {"userid", &APP_INIT_DATA::userid},
    {"teamid", &APP_INIT_DATA::teamid},
    {"hostid", &APP_INIT_DATA::hostid},
    {"slot", &APP_INIT_DATA::slot},
    {"client_pid", &APP_INIT_DATA::client_pid},
    {"gpu_device_num", &APP_INIT_DATA::gpu_device_num},
    {"gpu_opencl_dev_index", &APP_INIT_DATA::gpu_opencl_dev_index},
    {"shm_key", &APP_INIT_DATA::shm_key},
};

const DOUBLE_FIELD double_fields[] = {
    {"user_total_credit", &APP_INIT_DATA::user_total_credit},
    {"user_expavg_credit", &APP_INIT_DATA::user_expavg_credit},
    {"host_total_credit", &APP_INIT_DATA::host_total_credit},
    {"host_expavg_credit", &APP_INIT_DATA::host_expavg_credit},
    {"resource_share_fraction", &APP_INIT_DATA::resource_share_fraction},
    {"starting_elapsed_time", &APP_INIT_DATA::starting_elapsed_time},
    {"rsc_fpops_est", &APP_INIT_DATA::rsc_fpops_est},
    {"rsc_fpops_bound", &APP_INIT_DATA::rsc_fpops_bound},
    {"rsc_memory_bound", &APP_INIT_DATA::rsc_memory_bound},
    {"rsc_disk_bound", &APP_INIT_DATA::rsc_disk_bound},
    {"computation_deadline", &APP_INIT_DATA::computation_deadline},
    {"fraction_done_start", &APP_INIT_DATA::fraction_done_start},
    {"fraction_done_end", &APP_INIT_DATA::fraction_done_end},
    {"gpu_usage", &APP_INIT_DATA::gpu_usage},
    {"ncpus", &APP_INIT_DATA::ncpus},
    {"checkpoint_period", &APP_INIT_DATA::checkpoint_period},
    {"wu_cpu_time", &APP_INIT_DATA::wu_cpu_time},
};

const BOOL_FIELD bool_fields[] = {
    {"using_sandbox", &APP_INIT_DATA::using_sandbox},
    {"vm_extensions_disabled", &APP_INIT_DATA::vm_extensions_disabled},
    {"vbox_window", &APP_INIT_DATA::vbox_window},
};

// The tag is made from the member's name, so the element and the member must be spelt alike. The
// lambda captures nothing and therefore converts to the plain function pointer of TEXT_FIELD.
#define TEXT_ENTRY(name, twice)                                                                \
    {                                                                                          \
#name, [](APP_INIT_DATA & a) -> char* { return a.name; }, sizeof(APP_INIT_DATA::name), \
                                                               twice                           \
    }

// project_preferences is not listed: it is heap text of no fixed length, and parse_init_data_file
// reads it itself. Only user_name and team_name get a second unescaping.
const TEXT_FIELD text_fields[] = {
    TEXT_ENTRY(app_name, false),      TEXT_ENTRY(symstore, false), TEXT_ENTRY(acct_mgr_url, false),
    TEXT_ENTRY(user_name, true),      TEXT_ENTRY(team_name, true), TEXT_ENTRY(project_dir, false),
    TEXT_ENTRY(kesta_dir, false),     TEXT_ENTRY(wu_name, false),  TEXT_ENTRY(result_name, false),
    TEXT_ENTRY(authenticator, false), TEXT_ENTRY(gpu_type, false),
};

#undef TEXT_ENTRY

// Reads one scalar element; false when the tag is none of them. The reader reads whole
// elements: a value that cannot be read leaves its field as it was, and reading goes on after the
// element.
bool parse_scalar(XML_READER& xp, APP_INIT_DATA& aid) {
    for (const INT_FIELD& f : int_fields) {
        if (xp.token_is(f.tag)) {
            (void)xp.match_int(f.tag, aid.*f.field);
            // True even when the value could not be read. The reader has consumed the element by
            // then, and a false here would send the caller on to skip_element for an element that
            // is already over.
            return true;
        }
    }
    for (const DOUBLE_FIELD& f : double_fields) {
        if (xp.token_is(f.tag)) {
            (void)xp.match_double(f.tag, aid.*f.field);
            return true;
        }
    }
    // A flag may be an element with content or an empty one: <vm_extensions_disabled/> reads as
    // true.
    for (const BOOL_FIELD& f : bool_fields) {
        if (xp.token_names(f.tag)) {
            (void)xp.match_bool(f.tag, aid.*f.field);
            return true;
        }
    }
    for (const TEXT_FIELD& f : text_fields) {
        if (xp.token_names(f.tag)) {
            // Read into a temporary: a failed read (a wrong end tag, a value too long for the
            // field) leaves the field as it was rather than with what was read of the value.
            char value[256];
            // match_text below is told the field's size, not the buffer's, so a text field longer
            // than 256 bytes needs a larger buffer here first.
            static_assert(sizeof(value) >= sizeof(APP_INIT_DATA::app_name), "fits every field");
            // With the field's own size as the limit, a value that is too long fails the match
            // instead of being cut short: gpu_type has 64 bytes although the buffer has 256.
            if (xp.match_text(f.tag, value, f.size)) {
                // match_text has already unescaped once. The second pass turns "&amp;lt;", by now
                // "&lt;", into "<".
                if (f.unescape_twice)
                    unescape_xml_text(value);
                copy_bounded(f.field(aid), value, static_cast<unsigned>(f.size));
            }
            return true;
        }
    }
    return false;
}

}  // namespace

// The pointer must be null before clear() runs, because clear() passes it to free().
APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) {
    clear();
}

APP_INIT_DATA::~APP_INIT_DATA() {
    free_project_preferences();
}

// Null first for the same reason: the assignment frees the old text before it copies.
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other) : project_preferences(nullptr) {
    *this = other;
}

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& other) {
    // Without this check, self-assignment would free the preferences text and then try to
    // duplicate it.
    if (this == &other)
        return *this;
    free_project_preferences();
    // Members are copied one by one because the owned pointer needs its own duplicate. A new
    // member must be added to this list, or copies will silently lack it.
    major_version = other.major_version;
    minor_version = other.minor_version;
    release = other.release;
    app_version = other.app_version;
    memcpy(app_name, other.app_name, sizeof(app_name));
    memcpy(symstore, other.symstore, sizeof(symstore));
    memcpy(acct_mgr_url, other.acct_mgr_url, sizeof(acct_mgr_url));
    // strdup allocates with malloc, which matches the free() in free_project_preferences.
    project_preferences = other.project_preferences ? strdup(other.project_preferences) : nullptr;
    userid = other.userid;
    teamid = other.teamid;
    hostid = other.hostid;
    memcpy(user_name, other.user_name, sizeof(user_name));
    memcpy(team_name, other.team_name, sizeof(team_name));
    memcpy(project_dir, other.project_dir, sizeof(project_dir));
    memcpy(kesta_dir, other.kesta_dir, sizeof(kesta_dir));
    memcpy(wu_name, other.wu_name, sizeof(wu_name));
    memcpy(result_name, other.result_name, sizeof(result_name));
    memcpy(authenticator, other.authenticator, sizeof(authenticator));
    slot = other.slot;
    client_pid = other.client_pid;
    user_total_credit = other.user_total_credit;
    user_expavg_credit = other.user_expavg_credit;
    host_total_credit = other.host_total_credit;
    host_expavg_credit = other.host_expavg_credit;
    resource_share_fraction = other.resource_share_fraction;
    host_info = other.host_info;
    proxy_info = other.proxy_info;
    global_preferences = other.global_preferences;
    starting_elapsed_time = other.starting_elapsed_time;
    using_sandbox = other.using_sandbox;
    vm_extensions_disabled = other.vm_extensions_disabled;
    rsc_fpops_est = other.rsc_fpops_est;
    rsc_fpops_bound = other.rsc_fpops_bound;
    rsc_memory_bound = other.rsc_memory_bound;
    rsc_disk_bound = other.rsc_disk_bound;
    computation_deadline = other.computation_deadline;
    fraction_done_start = other.fraction_done_start;
    fraction_done_end = other.fraction_done_end;
    memcpy(gpu_type, other.gpu_type, sizeof(gpu_type));
    gpu_device_num = other.gpu_device_num;
    gpu_opencl_dev_index = other.gpu_opencl_dev_index;
    gpu_usage = other.gpu_usage;
    ncpus = other.ncpus;
    vbox_window = other.vbox_window;
    checkpoint_period = other.checkpoint_period;
    shm_key = other.shm_key;
    wu_cpu_time = other.wu_cpu_time;
    return *this;
}

// Calling this repeatedly is harmless, since free() ignores null and the pointer is null
// afterwards. parse_init_data_file relies on that: it calls this and then clear(), which calls it
// again.
void APP_INIT_DATA::free_project_preferences() {
    free(project_preferences);
    project_preferences = nullptr;
}

void APP_INIT_DATA::clear() {
    major_version = minor_version = release = app_version = 0;
    app_name[0] = symstore[0] = acct_mgr_url[0] = 0;
    free_project_preferences();
    userid = teamid = hostid = 0;
    user_name[0] = team_name[0] = project_dir[0] = kesta_dir[0] = 0;
    wu_name[0] = result_name[0] = authenticator[0] = 0;
    slot = 0;
    client_pid = 0;
    user_total_credit = user_expavg_credit = 0;
    host_total_credit = host_expavg_credit = 0;
    resource_share_fraction = 0;
    host_info.clear();
    proxy_info.clear();
    // The preferences go back to their defaults; their modification time, source texts and
    // host_specific stay as they were.
    global_preferences.set_defaults();
    starting_elapsed_time = 0;
    using_sandbox = false;
    vm_extensions_disabled = false;
    rsc_fpops_est = rsc_fpops_bound = rsc_memory_bound = rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = fraction_done_end = 0;
    gpu_type[0] = 0;
    // -1 rather than 0, so that a device number given as 0 can be told from none given.
    gpu_device_num = -1;
    gpu_opencl_dev_index = -1;
    gpu_usage = 0;
    ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

int parse_init_data_file(FILE* f, APP_INIT_DATA& aid) {
    MIO_STREAM mf;
    // The stream only reads through f; closing the file remains the caller's task.
    mf.attach_file(f);
    XML_READER xp(&mf);
    // Set before the first read, because the record readers and parse_scalar depend on it: a value
    // that fails is consumed up to the end of its element, and the next token is the element after
    // it.
    xp.whole_elements = true;
    // The root is checked before the record is touched, so a document of the wrong kind leaves aid
    // exactly as it was.
    if (!xp.expect_root("app_init_data")) {
        fprintf(stderr, "no start tag in app init data\n");
        return ERR_XML_PARSE;
    }
    aid.free_project_preferences();
    aid.clear();
    aid.fraction_done_start = 0;
    // clear() sets the end of the range to 0. A document that gives no range means the whole job,
    // 0 to 1.
    aid.fraction_done_end = 1;

    // Text left over from a malformed authenticator element (too long, say), or from a proxy
    // password that ended the proxy_info reader early, is not logged.
    bool after_secret = false;
    // next_token returns true at the end of the input, so leaving this loop means that the end tag
    // was missing. Success is returned from inside it.
    while (!xp.next_token()) {
        if (!xp.token_is_tag) {
            fprintf(stderr, "unexpected text in init_data.xml: %s\n",
                    after_secret ? "(hidden)" : xp.token);
            // after_secret is left alone here, so several pieces of text in a row all stay hidden
            // until the next tag.
            continue;
        }
        // Each tag resets the flag, so only text that directly follows an authenticator or
        // proxy_info element is hidden.
        after_secret = xp.token_names("authenticator");
        if (xp.token_is("/app_init_data"))
            return 0;
        if (xp.token_is("project_preferences")) {
            // The element is copied line by line up to its end line. Without one (a misspelt
            // end tag), the copy would take the rest of the file: the element is then read again
            // from its start as a whole element, and its text stays unset.
            long start = ftell(f);
            char* text = nullptr;
            int retval = copy_element_from_file(f, "project_preferences", &text);
            // The second try needs a stream that can seek; ftell gives -1 when it cannot. Errors
            // other than a parse error are returned at once.
            if (retval == ERR_XML_PARSE && start >= 0 && fseek(f, start, SEEK_SET) == 0) {
                if (!xp.finish_element("project_preferences"))
                    return ERR_XML_PARSE;
                continue;
            }
            if (retval)
                return retval;
            // A repeated element replaces the earlier one, whose text must be freed before the
            // pointer is overwritten. From here on the record owns the new text.
            aid.free_project_preferences();
            aid.project_preferences = text;
            continue;
        }
        if (xp.token_is("global_preferences")) {
            GLOBAL_PREFS_MASK mask;
            mask.clear();
            bool found_venue = false;
            int retval = aid.global_preferences.parse(xp, "", found_venue, mask);
            // An error here ends the whole parse, unlike host_info and proxy_info below, whose
            // results are dropped.
            if (retval)
                return retval;
            continue;
        }
        if (xp.token_is("host_info")) {
            (void)aid.host_info.parse(xp, false);
            continue;
        }
        if (xp.token_is("proxy_info")) {
            (void)aid.proxy_info.parse(xp);
            // The dropped result loses nothing: if the input ended inside the element, the next
            // call of next_token ends the loop and the missing end tag is reported there.
            after_secret = true;
            continue;
        }
        if (parse_scalar(xp, aid))
            continue;
        // An unknown element is passed over with all its children, so a known tag nested inside it
        // is not taken: <extra><slot>9</slot></extra> leaves slot unchanged.
        xp.skip_element(xp.token, false, "parse_init_data_file");
    }
    fprintf(stderr, "parse_init_data_file: no end tag\n");
    return ERR_XML_PARSE;
}

int kesta_resolve_filename(const char* logical, char* physical, int size) {
    if (!logical)
        return ERR_NULL;
    // With no room even for a terminator, nothing is written and the call still succeeds.
    if (size <= 0)
        return 0;
    // The logical name is stored first as the default answer, so each return of 0 below leaves a
    // usable name in physical.
    copy_bounded(physical, logical, static_cast<unsigned>(size));
    // Tested before opening, because opening would follow the link and look for a soft_link
    // element in the target's first line.
    if (is_symlink(logical))
        return 0;
    FILE* f = kesta_fopen(logical, "r");
    if (!f)
        return 0;
    char line[512];
    // Only the first line counts, and at most 511 characters of it. An empty file gives null and
    // keeps the logical name.
    char* p = fgets(line, sizeof(line), f);
    fclose(f);
    if (p) {
        // find_text_value trims and unescapes; it leaves physical alone without the tag.
        char value[4096];
        // The smaller of the two buffers sets the limit: a size of 8 gives 8, a size of 10000
        // gives 4096.
        int len = size < static_cast<int>(sizeof(value)) ? size : static_cast<int>(sizeof(value));
        if (find_text_value(line, "<soft_link>", value, len)) {
            copy_bounded(physical, value, static_cast<unsigned>(size));
        }
    }
    return 0;
}

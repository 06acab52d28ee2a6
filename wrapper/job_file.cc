#include "wrapper/job_file.h"

#include <cstdio>

#include "runtime/app_init_data.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/xml.h"
#include "vbox/vbox_machine.h"
#include "wrapper/log.h"

namespace {

using SHARED_LIST = std::vector<std::string>;

// One element of the job description: its tag and the matcher that reads it into the record.
struct JOB_ELEMENT {
    const char* tag;
    bool (*match)(XML_READER& xp, VBOX_MACHINE& vm, SHARED_LIST& shared);
};

#define TEXT_ELEMENT(field)                                                    \
    {                                                                          \
#field, [](XML_READER & xp, VBOX_MACHINE & vm,                         \
                   SHARED_LIST&) { return xp.match_string(#field, vm.field); } \
    }
#define DOUBLE_ELEMENT(field)                                                  \
    {                                                                          \
#field, [](XML_READER & xp, VBOX_MACHINE & vm,                         \
                   SHARED_LIST&) { return xp.match_double(#field, vm.field); } \
    }
#define BOOL_ELEMENT(field)                                                  \
    {                                                                        \
#field, [](XML_READER & xp, VBOX_MACHINE & vm,                       \
                   SHARED_LIST&) { return xp.match_bool(#field, vm.field); } \
    }
#define INT_ELEMENT(field)                                                  \
    {                                                                       \
#field, [](XML_READER & xp, VBOX_MACHINE & vm,                      \
                   SHARED_LIST&) { return xp.match_int(#field, vm.field); } \
    }

// In the order in which the matchers are tried.
const JOB_ELEMENT job_elements[] = {
    TEXT_ELEMENT(vm_disk_controller_type),
    TEXT_ELEMENT(vm_disk_controller_model),
    TEXT_ELEMENT(os_name),
    TEXT_ELEMENT(memory_size_mb),
    DOUBLE_ELEMENT(job_duration),
    DOUBLE_ELEMENT(minimum_checkpoint_interval),
    TEXT_ELEMENT(fraction_done_filename),
    BOOL_ELEMENT(enable_oska_dataformat),
    BOOL_ELEMENT(enable_network),
    BOOL_ELEMENT(enable_shared_directory),
    BOOL_ELEMENT(enable_floppyio),
    BOOL_ELEMENT(enable_remotedesktop),
    INT_ELEMENT(pf_guest_port),
    INT_ELEMENT(pf_host_port),
    {"copy_to_shared",
     [](XML_READER& xp, VBOX_MACHINE&, SHARED_LIST& shared) {
         std::string name;
         if (!xp.match_string("copy_to_shared", name))
             return false;
         shared.push_back(name);
         return true;
     }},
};

#undef TEXT_ELEMENT
#undef DOUBLE_ELEMENT
#undef BOOL_ELEMENT
#undef INT_ELEMENT

bool match_job_element(XML_READER& xp, VBOX_MACHINE& vm, SHARED_LIST& shared) {
    for (const JOB_ELEMENT& element : job_elements) {
        if (element.match(xp, vm, shared))
            return true;
    }
    return false;
}

int read_job_elements(XML_READER& xp, VBOX_MACHINE& vm, SHARED_LIST& shared) {
    char buf[1024];
    if (!xp.expect_root("vbox_job"))
        return ERR_XML_PARSE;
    while (!xp.next_token()) {
        if (!xp.token_is_tag) {
            fprintf(stderr, "%s parse_job_file(): unexpected text %s\n",
                    vm_log_prefix(buf, sizeof(buf)), xp.token);
            continue;
        }
        if (xp.token_is("/vbox_job"))
            return 0;
        if (match_job_element(xp, vm, shared))
            continue;
        fprintf(stderr, "%s parse_job_file(): unexpected tag %s\n", vm_log_prefix(buf, sizeof(buf)),
                xp.token);
    }
    return ERR_XML_PARSE;
}

}  // namespace

int parse_job_file(VBOX_MACHINE& vm, std::vector<std::string>& copy_to_shared) {
    char path[1024];
    char buf[256];
    kesta_resolve_filename("vbox_job.xml", path, sizeof(path));
    FILE* f = kesta_fopen(path, "r");
    if (f == nullptr) {
        fprintf(stderr, "%s can't open job file %s\n", vm_log_prefix(buf, sizeof(buf)), path);
        return ERR_FOPEN;
    }
    MIO_STREAM mf;
    mf.attach_file(f);
    XML_READER xp(&mf);
    int retval = read_job_elements(xp, vm, copy_to_shared);
    fclose(f);
    return retval;
}

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// APP_INIT_DATA: the job's init data as the KESTA client writes it to "init_data.xml" in the slot
// directory (versions, user, project, host, preferences, proxy, limits, checkpoint period,
// shared-area key), its reader, and the resolution of logical file names through symbolic links
// or soft-link files. The runtime keeps one record and hands copies to the application.
// Single-threaded per record.
#pragma once

#include <cstdio>

#include "records/global_prefs.h"
#include "records/host_info.h"
#include "records/proxy_info.h"

struct APP_INIT_DATA {
    int major_version;
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    char* project_preferences;  // whole element as heap text (malloc), owned; may be null
    int userid;
    int teamid;
    int hostid;
    char user_name[256];
    char team_name[256];
    char project_dir[256];
    char kesta_dir[256];
    char wu_name[256];
    char result_name[256];
    char authenticator[256];  // never written to a log
    int slot;
    int client_pid;  // 0 when not given
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_preferences;
    double starting_elapsed_time;
    bool using_sandbox;
    bool vm_extensions_disabled;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;
    double rsc_disk_bound;
    double computation_deadline;
    double fraction_done_start;
    double fraction_done_end;
    char gpu_type[64];
    int gpu_device_num;
    int gpu_opencl_dev_index;
    double gpu_usage;
    double ncpus;
    bool vbox_window;
    double checkpoint_period;
    int shm_key;  // -1: the mapped file "kesta_mmap_file"
    double wu_cpu_time;

    // A cleared record (project_preferences null).
    APP_INIT_DATA();
    ~APP_INIT_DATA();
    // Every field copied; project_preferences duplicated (null stays null).
    APP_INIT_DATA(const APP_INIT_DATA& other);
    APP_INIT_DATA& operator=(const APP_INIT_DATA& other);

    // Numbers 0, texts empty, flags false, gpu_device_num and gpu_opencl_dev_index -1,
    // host_info and proxy_info cleared, global_preferences at its defaults (set_defaults);
    // project_preferences freed and null.
    void clear();
    // Frees project_preferences and sets it null.
    void free_project_preferences();
};

// Reads an app_init_data document from `f` into `aid` (cleared first; fraction_done_start 0 and
// fraction_done_end 1 unless given). The document and the records in it are read by whole
// elements: a known element whose value cannot be read (a wrong end tag, a value too long for
// its field, no content where a number or flag is wanted) leaves its field as it was and costs
// nothing else; nothing of its value is logged. 0, ERR_XML_PARSE (wrong root: "no start tag in app
// init data"; input ends before the end tag: "parse_init_data_file: no end tag", fields read so far
// kept), or the error of the project-preferences or global-preferences reader.
[[nodiscard]] int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);

// Logical to physical file name: a symbolic link is used as it is; a file whose first line holds
// "<soft_link>PATH</soft_link>" gives PATH (trimmed, unescaped); anything else, or a missing
// file, gives the logical name. 0; ERR_NULL for a null logical name.
int kesta_resolve_filename(const char* logical, char* physical, int size);

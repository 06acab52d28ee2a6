// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// GLOBAL_PREFS: the volunteer's computing preferences from the global_preferences element of
// init_data.xml, with their defaults, the clamps applied while reading, venue sections and the
// per-day time ranges. The runtime's init-data reader fills it; the wrapper reads the CPU cap,
// the bandwidth limits and the daily transfer limit. Single-threaded; a plain copyable value.
#pragma once

#include "support/xml.h"

struct HOUR_RANGE {
    bool present;  // a range is given for this day
    double start_hour;
    double end_hour;
};

struct HOUR_RANGES {
    HOUR_RANGE all_days;  // only the two hours are used
    HOUR_RANGE day[7];    // index = day_of_week, 0-6

    // all_days 0 to 0, every day absent with hours 0.
    void clear();
    // Day 0-6 becomes present with the two hours; other days are ignored.
    void set_day(int day_of_week, double start_hour, double end_hour);
};

// One flag per numeric or flag preference: true when the document set it and the value was taken.
struct GLOBAL_PREFS_MASK {
    bool battery_charge_min_pct;
    bool battery_max_temperature;
    bool confirm_before_connecting;
    bool cpu_scheduling_period_minutes;
    bool cpu_usage_limit;
    bool daily_xfer_limit_mb;
    bool daily_xfer_period_days;
    bool disk_interval;
    bool disk_max_used_gb;
    bool disk_max_used_pct;
    bool disk_min_free_gb;
    bool dont_verify_images;
    bool end_hour;
    bool hangup_if_dialed;
    bool idle_time_to_run;
    bool leave_apps_in_memory;
    bool max_bytes_sec_down;
    bool max_bytes_sec_up;
    bool max_cpus;
    bool max_ncpus_pct;
    bool net_end_hour;
    bool net_start_hour;
    bool unused;  // no tag sets it
    bool ram_max_used_busy_pct;
    bool ram_max_used_idle_pct;
    bool run_if_user_active;
    bool run_gpu_if_user_active;
    bool run_on_batteries;
    bool start_hour;
    bool suspend_cpu_usage;
    bool suspend_if_no_recent_input;
    bool vm_max_used_pct;
    bool work_buf_additional_days;
    bool work_buf_min_days;

    GLOBAL_PREFS_MASK() { clear(); }
    // All entries false.
    void clear();
    // Number of entries that are true.
    int count_set() const;
};

struct GLOBAL_PREFS {
    double mod_time;  // seconds since 1970, never later than the time of reading
    double battery_charge_min_pct;
    double battery_max_temperature;
    bool confirm_before_connecting;
    double cpu_scheduling_period_minutes;
    HOUR_RANGES cpu_hours;
    double cpu_usage_limit;  // percent, above 0 and at most 100
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    double disk_interval;
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    double idle_time_to_run;
    bool leave_apps_in_memory;
    double max_bytes_sec_down;  // bytes per second, 0: no limit
    double max_bytes_sec_up;
    int max_cpus;
    double max_ncpus_pct;
    HOUR_RANGES net_hours;
    bool network_wifi_only;
    double ram_busy_fraction;  // from ram_max_used_busy_pct
    double ram_idle_fraction;  // from ram_max_used_idle_pct
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    double suspend_cpu_usage;
    double suspend_if_no_recent_input;
    double vm_max_used_fraction;  // from vm_max_used_pct
    double work_buf_additional_days;
    double work_buf_min_days;
    char source_project[256];
    char source_scheduler[256];
    bool host_specific;

    // Both hour ranges cleared, then clear().
    GLOBAL_PREFS();
    // Every preference at its default; mod_time, the two texts and host_specific untouched.
    void set_defaults();
    // set_defaults, then the texts empty, mod_time 0, host_specific false.
    void clear();
    // The flags that a document must state to be true are set false; network_wifi_only true.
    void reset_flags();

    // clear, reset_flags, then parse_override; its result.
    [[nodiscard]] int parse(XML_READER& xp, const char* host_venue, bool& found_venue,
                            GLOBAL_PREFS_MASK& mask);
    // Reads the rest of a global_preferences element over the current values. Only the venue
    // section named host_venue is applied (it starts from the defaults and ends the parse);
    // found_venue tells whether there was one. 0, or ERR_XML_PARSE when the input ends first
    // (the values read so far are kept).
    [[nodiscard]] int parse_override(XML_READER& xp, const char* host_venue, bool& found_venue,
                                     GLOBAL_PREFS_MASK& mask);
    // Reads the rest of a day_prefs element into cpu_hours and net_hours: 0, or ERR_XML_PARSE
    // when the input ends first or the day is missing or outside 0-6 (nothing stored then).
    [[nodiscard]] int parse_day(XML_READER& xp);
};

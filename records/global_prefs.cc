// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "records/global_prefs.h"

#include <cstring>

#include "records/record_match.h"
#include "support/clock.h"
#include "support/errors.h"

// Fills a flat preferences record from an XML token stream and notes in a mask which values were
// taken. parse resets the record and hands over to parse_override, whose loop offers each tag to a
// chain of matchers: texts, time, hours, day sections through parse_day, then two tables pairing a
// tag with a field, a mask entry and, for numbers, an acceptance rule. Values met before a venue
// section are stored at once; when the host's own venue begins, the preferences go back to their
// starting values and its closing tag ends the parse. Tags that no matcher knows are skipped
// whole.
void HOUR_RANGES::clear() {
    all_days = HOUR_RANGE{false, 0, 0};
    for (HOUR_RANGE& d : day)
        d = HOUR_RANGE{false, 0, 0};
}

// The range check keeps the index inside day[7]. Both hours are replaced together and their order
// is not checked, so a range of 22 to 6 is stored as given.
void HOUR_RANGES::set_day(int day_of_week, double start_hour, double end_hour) {
    if (day_of_week < 0 || day_of_week > 6)
        return;
    day[day_of_week] = HOUR_RANGE{true, start_hour, end_hour};
}

void GLOBAL_PREFS_MASK::clear() {
    // Works on raw bytes, so a new flag is cleared without being listed here. This relies on the
    // struct holding plain flags, for which zero bytes read as false.
    memset(static_cast<void*>(this), 0, sizeof(*this));
}

int GLOBAL_PREFS_MASK::count_set() const {
    // The loop walks the struct as adjacent bools from its first member, so battery_charge_min_pct
    // must stay first. The assertion stops the build as soon as adding or removing a flag changes
    // the size.
    static_assert(sizeof(GLOBAL_PREFS_MASK) == 34 * sizeof(bool), "34 flags, nothing else");
    const bool* flags = &battery_charge_min_pct;
    int n = 0;
    for (size_t i = 0; i < sizeof(*this) / sizeof(bool); ++i)
        n += flags[i] ? 1 : 0;
    return n;
}

GLOBAL_PREFS::GLOBAL_PREFS() {
    cpu_hours.clear();
    net_hours.clear();
    clear();
}

// Also runs when the host's venue begins, so mod_time, the two texts and host_specific must stay
// out of it: they are read from the general part and have to survive that restart.
void GLOBAL_PREFS::set_defaults() {
    battery_charge_min_pct = 90;
    battery_max_temperature = 40;
    confirm_before_connecting = true;
    cpu_scheduling_period_minutes = 60;
    cpu_hours.clear();
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    dont_verify_images = false;
    hangup_if_dialed = false;
    idle_time_to_run = 3;
    leave_apps_in_memory = false;
    max_bytes_sec_down = 0;
    max_bytes_sec_up = 0;
    max_cpus = 0;
    max_ncpus_pct = 0;
    net_hours.clear();
    network_wifi_only = false;
    // Held as a fraction although the document gives a percentage: 0.5 here equals 50 in
    // ram_max_used_busy_pct.
    ram_busy_fraction = 0.5;
    ram_idle_fraction = 0.9;
    run_gpu_if_user_active = false;
    run_if_user_active = true;
    run_on_batteries = false;
    suspend_cpu_usage = 25;
    suspend_if_no_recent_input = 0;
    vm_max_used_fraction = 0.75;
    work_buf_additional_days = 0.5;
    work_buf_min_days = 0.1;
}

void GLOBAL_PREFS::clear() {
    set_defaults();
    source_project[0] = '\0';
    source_scheduler[0] = '\0';
    mod_time = 0;
    host_specific = false;
}

// Changes three defaults: run_if_user_active and confirm_before_connecting go from true to false,
// network_wifi_only from false to true. A document that omits run_if_user_active therefore yields
// false, while a freshly built record holds true.
void GLOBAL_PREFS::reset_flags() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

int GLOBAL_PREFS::parse(XML_READER& xp, const char* host_venue, bool& found_venue,
                        GLOBAL_PREFS_MASK& mask) {
    // clear must come first, because it writes the defaults that reset_flags then partly replaces;
    // in the other order the defaults would win.
    clear();
    reset_flags();
    return parse_override(xp, host_venue, found_venue, mask);
}

namespace {

// How a numeric preference's value is accepted.
enum class Rule {
    ANY,
    NEGATIVE_TO_ZERO,
    PERCENT,              // negative becomes 0, above 100 becomes 100
    PERIOD,               // below 0.0001 becomes 60
    // Unlike PERCENT, which stores 100 for 250, this rule drops 150 and leaves both the field and
    // its mask entry as they were.
    LIMIT_PERCENT,        // taken only when above 0 and at most 100
    NOT_NEGATIVE,         // taken only when not negative
    FRACTION,             // percentage / 100
    FRACTION_ZERO_IS_ALL  // percentage / 100, 0 counting as 100
};

// Pointers to members let one loop in parse_override serve every row. Tag and field may differ in
// name and unit: vm_max_used_pct fills vm_max_used_fraction.
struct DOUBLE_PREF {
    const char* tag;
    double GLOBAL_PREFS::*field;
    bool GLOBAL_PREFS_MASK::*flag;
    Rule rule;
};

// The numeric preferences other than the hours, in the order they are offered.
const DOUBLE_PREF DOUBLE_PREFS[] = {
    {"battery_charge_min_pct", &GLOBAL_PREFS::battery_charge_min_pct,
     &GLOBAL_PREFS_MASK::battery_charge_min_pct, Rule::ANY},
    {"battery_max_temperature", &GLOBAL_PREFS::battery_max_temperature,
     &GLOBAL_PREFS_MASK::battery_max_temperature, Rule::ANY},
    {"idle_time_to_run", &GLOBAL_PREFS::idle_time_to_run, &GLOBAL_PREFS_MASK::idle_time_to_run,
     Rule::ANY},
    {"suspend_if_no_recent_input", &GLOBAL_PREFS::suspend_if_no_recent_input,
     &GLOBAL_PREFS_MASK::suspend_if_no_recent_input, Rule::ANY},
    {"suspend_cpu_usage", &GLOBAL_PREFS::suspend_cpu_usage, &GLOBAL_PREFS_MASK::suspend_cpu_usage,
     Rule::ANY},
    {"work_buf_min_days", &GLOBAL_PREFS::work_buf_min_days, &GLOBAL_PREFS_MASK::work_buf_min_days,
     Rule::NEGATIVE_TO_ZERO},
    {"work_buf_additional_days", &GLOBAL_PREFS::work_buf_additional_days,
     &GLOBAL_PREFS_MASK::work_buf_additional_days, Rule::NEGATIVE_TO_ZERO},
    {"max_ncpus_pct", &GLOBAL_PREFS::max_ncpus_pct, &GLOBAL_PREFS_MASK::max_ncpus_pct,
     Rule::PERCENT},
    {"disk_interval", &GLOBAL_PREFS::disk_interval, &GLOBAL_PREFS_MASK::disk_interval,
     Rule::NEGATIVE_TO_ZERO},
    {"cpu_scheduling_period_minutes", &GLOBAL_PREFS::cpu_scheduling_period_minutes,
     &GLOBAL_PREFS_MASK::cpu_scheduling_period_minutes, Rule::PERIOD},
    {"disk_max_used_gb", &GLOBAL_PREFS::disk_max_used_gb, &GLOBAL_PREFS_MASK::disk_max_used_gb,
     Rule::ANY},
    {"disk_max_used_pct", &GLOBAL_PREFS::disk_max_used_pct, &GLOBAL_PREFS_MASK::disk_max_used_pct,
     Rule::ANY},
    {"disk_min_free_gb", &GLOBAL_PREFS::disk_min_free_gb, &GLOBAL_PREFS_MASK::disk_min_free_gb,
     Rule::ANY},
    {"vm_max_used_pct", &GLOBAL_PREFS::vm_max_used_fraction, &GLOBAL_PREFS_MASK::vm_max_used_pct,
     Rule::FRACTION},
    {"ram_max_used_busy_pct", &GLOBAL_PREFS::ram_busy_fraction,
     &GLOBAL_PREFS_MASK::ram_max_used_busy_pct, Rule::FRACTION_ZERO_IS_ALL},
    {"ram_max_used_idle_pct", &GLOBAL_PREFS::ram_idle_fraction,
     &GLOBAL_PREFS_MASK::ram_max_used_idle_pct, Rule::FRACTION_ZERO_IS_ALL},
    {"max_bytes_sec_up", &GLOBAL_PREFS::max_bytes_sec_up, &GLOBAL_PREFS_MASK::max_bytes_sec_up,
     Rule::NEGATIVE_TO_ZERO},
    {"max_bytes_sec_down", &GLOBAL_PREFS::max_bytes_sec_down,
     &GLOBAL_PREFS_MASK::max_bytes_sec_down, Rule::NEGATIVE_TO_ZERO},
    {"cpu_usage_limit", &GLOBAL_PREFS::cpu_usage_limit, &GLOBAL_PREFS_MASK::cpu_usage_limit,
     Rule::LIMIT_PERCENT},
    {"daily_xfer_limit_mb", &GLOBAL_PREFS::daily_xfer_limit_mb,
     &GLOBAL_PREFS_MASK::daily_xfer_limit_mb, Rule::NOT_NEGATIVE},
};

struct BOOL_PREF {
    const char* tag;
    bool GLOBAL_PREFS::*field;
    // The parse loop must test for null before writing, as going through a null member pointer is
    // undefined.
    bool GLOBAL_PREFS_MASK::*flag;  // null: sets no mask entry
};

// A new row is picked up by parse_override and by is_pref_tag alike, since both walk this table.
const BOOL_PREF BOOL_PREFS[] = {
    {"run_on_batteries", &GLOBAL_PREFS::run_on_batteries, &GLOBAL_PREFS_MASK::run_on_batteries},
    {"run_if_user_active", &GLOBAL_PREFS::run_if_user_active,
     &GLOBAL_PREFS_MASK::run_if_user_active},
    {"run_gpu_if_user_active", &GLOBAL_PREFS::run_gpu_if_user_active,
     &GLOBAL_PREFS_MASK::run_gpu_if_user_active},
    {"leave_apps_in_memory", &GLOBAL_PREFS::leave_apps_in_memory,
     &GLOBAL_PREFS_MASK::leave_apps_in_memory},
    {"confirm_before_connecting", &GLOBAL_PREFS::confirm_before_connecting,
     &GLOBAL_PREFS_MASK::confirm_before_connecting},
    {"hangup_if_dialed", &GLOBAL_PREFS::hangup_if_dialed, &GLOBAL_PREFS_MASK::hangup_if_dialed},
    {"dont_verify_images", &GLOBAL_PREFS::dont_verify_images,
     &GLOBAL_PREFS_MASK::dont_verify_images},
    {"network_wifi_only", &GLOBAL_PREFS::network_wifi_only, nullptr},
    {"host_specific", &GLOBAL_PREFS::host_specific, nullptr},
};

// Applies `rule` to `value`; false when the value is not taken. Values that are not finite
// numbers ("nan", "inf") are never taken: the wrapper turns some of these into integers.
bool accept(Rule rule, double& value) {
    // Must precede the rules: comparisons with nan are false, so the clamps below would let it
    // through unchanged.
    if (!is_finite_number(value))
        return false;
    switch (rule) {
        case Rule::ANY:
            return true;
        case Rule::NEGATIVE_TO_ZERO:
            if (value < 0)
                value = 0;
            return true;
        case Rule::PERCENT:
            if (value < 0)
                value = 0;
            if (value > 100)
                value = 100;
            return true;
        case Rule::PERIOD:
            // Catches zero and negative numbers too: 0, -1 and 0.00005 all give 60.
            if (value < 0.0001)
                value = 60;
            return true;
        case Rule::LIMIT_PERCENT:
            return value > 0 && value <= 100;
        case Rule::NOT_NEGATIVE:
            return value >= 0;
        case Rule::FRACTION:
            value /= 100;
            return true;
        case Rule::FRACTION_ZERO_IS_ALL:
            // 0 turns into 100 and then 1.0, while 40 gives 0.4. Under FRACTION a 0 stays 0.
            if (value == 0)
                value = 100;
            value /= 100;
            return true;
    }
    return false;
}

// One of the all-days hours: start_hour, end_hour, net_start_hour, net_end_hour.
bool match_hour(XML_READER& xp, const char* tag, double& hour, bool& flag) {
    double value;
    if (!xp.match_double(tag, value))
        return false;
    if (is_finite_number(value)) {
        hour = value;
        // The flag is only ever raised here, so parse_day can share one flag between a start and
        // an end hour.
        flag = true;
    }
    return true;
}

// A preference element that parse_override reads with a match operation, whether or not its
// value could be read (a whole-element match has then consumed it already).
bool is_pref_tag(XML_READER& xp) {
    // The tags that parse_override matches outside the two tables. One left out of this list
    // would, when its value is unreadable, reach skip_element although its element is already
    // behind the reader.
    static const char* const OTHER_TAGS[] = {
        "source_project", "source_scheduler", "mod_time",
        "start_hour",     "end_hour",         "net_start_hour",
        "net_end_hour",   "max_cpus",         "daily_xfer_period_days",
    };
    for (const char* tag : OTHER_TAGS) {
        if (xp.token_names(tag))
            return true;
    }
    for (const BOOL_PREF& p : BOOL_PREFS) {
        if (xp.token_names(p.tag))
            return true;
    }
    for (const DOUBLE_PREF& p : DOUBLE_PREFS) {
        if (xp.token_names(p.tag))
            return true;
    }
    return false;
}

// The elements of a day_prefs element.
bool is_day_tag(XML_READER& xp) {
    for (const char* tag :
         {"day_of_week", "start_hour", "end_hour", "net_start_hour", "net_end_hour"}) {
        if (xp.token_is(tag))
            return true;
    }
    return false;
}

}  // namespace

int GLOBAL_PREFS::parse_override(XML_READER& xp, const char* host_venue, bool& found_venue,
                                 GLOBAL_PREFS_MASK& mask) {
    WHOLE_ELEMENTS whole(xp);
    found_venue = false;
    // Cleared on entry, so the mask describes this document alone, even when the record keeps
    // values from an earlier one.
    mask.clear();
    bool in_venue = false;
    bool in_host_venue = false;
    char attrs[256];
    for (;;) {
        // Emptied each round so that attributes of an earlier tag cannot be taken for those of the
        // next.
        attrs[0] = '\0';
        if (xp.next_token(attrs, sizeof(attrs)))
            return ERR_XML_PARSE;
        if (!xp.token_is_tag)
            continue;
        if (xp.token_is("global_preferences"))
            continue;
        if (xp.token_is("/global_preferences"))
            return 0;
        // Inside the host's venue, tags fall through to the matchers below. Inside another venue
        // they are read past one by one until its end tag, so nothing there is stored.
        if (in_venue) {
            if (xp.token_is("/venue")) {
                // Returns at once, leaving later venues and the closing /global_preferences unread
                // in the reader.
                if (in_host_venue)
                    return 0;
                in_venue = false;
                continue;
            }
            if (!in_host_venue)
                continue;
        } else if (strstr(xp.token, "venue")) {
            char venue_name[256];
            find_attr_value(attrs, "name", venue_name, sizeof(venue_name));
            in_venue = true;
            in_host_venue = false;
            // A null host_venue counts as the empty name, which matches a section whose name is
            // empty.
            if (strcmp(venue_name, host_venue ? host_venue : "") == 0) {
                // Drops the general part: with cpu_usage_limit 50 before a home section that holds
                // only max_cpus 2, the result is 100 and 2, with one mask entry.
                set_defaults();
                reset_flags();
                mask.clear();
                in_host_venue = true;
                found_venue = true;
            }
            continue;
        }

        if (match_text_field(xp, "source_project", source_project))
            continue;
        if (match_text_field(xp, "source_scheduler", source_scheduler))
            continue;
        double value;
        if (xp.match_double("mod_time", value)) {
            if (is_finite_number(value)) {
                double now = wall_seconds();
                mod_time = value > now ? now : value;
            }
            continue;
        }
        if (match_hour(xp, "start_hour", cpu_hours.all_days.start_hour, mask.start_hour))
            continue;
        if (match_hour(xp, "end_hour", cpu_hours.all_days.end_hour, mask.end_hour))
            continue;
        if (match_hour(xp, "net_start_hour", net_hours.all_days.start_hour, mask.net_start_hour)) {
            continue;
        }
        if (match_hour(xp, "net_end_hour", net_hours.all_days.end_hour, mask.net_end_hour)) {
            continue;
        }
        // The result of parse_day is discarded, so a section with a bad day number stores nothing
        // and the remaining preferences are still read.
        if (xp.token_is("day_prefs")) {
            (void)parse_day(xp);
            continue;
        }
        bool matched = false;
        for (const BOOL_PREF& p : BOOL_PREFS) {
            if (xp.match_bool(p.tag, this->*p.field)) {
                if (p.flag)
                    mask.*p.flag = true;
                matched = true;
                break;
            }
        }
        if (matched)
            continue;
        for (const DOUBLE_PREF& p : DOUBLE_PREFS) {
            if (xp.match_double(p.tag, value)) {
                // A refused value still counts as matched: field and mask stay as they are, and
                // the tag is not treated as unknown.
                if (accept(p.rule, value)) {
                    this->*p.field = value;
                    mask.*p.flag = true;
                }
                matched = true;
                break;
            }
        }
        if (matched)
            continue;
        int n;
        if (xp.match_int("max_cpus", n)) {
            // A negative count is stored as 0 and marked as set, whereas a negative
            // daily_xfer_period_days is dropped without a mark.
            max_cpus = n < 0 ? 0 : n;
            mask.max_cpus = true;
            continue;
        }
        if (xp.match_int("daily_xfer_period_days", n)) {
            if (n >= 0) {
                daily_xfer_period_days = n;
                mask.daily_xfer_period_days = true;
            }
            continue;
        }
        // A known element whose value could not be read is behind the reader already.
        if (is_pref_tag(xp))
            continue;
        // Copied because xp.token changes as the reader moves on, while the skip still needs the
        // name.
        char tag[256];
        copy_bounded(tag, xp.token, sizeof(tag));
        xp.skip_element(tag, false, "GLOBAL_PREFS::parse_override");
    }
}

int GLOBAL_PREFS::parse_day(XML_READER& xp) {
    WHOLE_ELEMENTS whole(xp);
    // Stays -1 when no day_of_week is read, which the range check after the loop turns into an
    // error.
    int day_of_week = -1;
    // Collected in locals because day_of_week may follow the hours. An hour that is not given
    // stays 0, so a start of 8 alone is stored as 8 to 0.
    double start_hour = 0, end_hour = 0, net_start_hour = 0, net_end_hour = 0;
    bool cpu_seen = false, net_seen = false;
    for (;;) {
        if (xp.next_token())
            return ERR_XML_PARSE;
        if (!xp.token_is_tag)
            continue;
        if (xp.token_is("/day_prefs"))
            break;
        if (xp.match_int("day_of_week", day_of_week))
            continue;
        if (match_hour(xp, "start_hour", start_hour, cpu_seen))
            continue;
        if (match_hour(xp, "end_hour", end_hour, cpu_seen))
            continue;
        if (match_hour(xp, "net_start_hour", net_start_hour, net_seen))
            continue;
        if (match_hour(xp, "net_end_hour", net_end_hour, net_seen))
            continue;
        if (is_day_tag(xp))
            continue;
        char tag[256];
        copy_bounded(tag, xp.token, sizeof(tag));
        xp.skip_element(tag, true, "GLOBAL_PREFS::parse_day");
    }
    if (day_of_week < 0 || day_of_week > 6)
        return ERR_XML_PARSE;
    // Each range is stored only if one of its hours was read, so a section with network hours
    // alone leaves that day's cpu_hours untouched.
    if (cpu_seen)
        cpu_hours.set_day(day_of_week, start_hour, end_hour);
    if (net_seen)
        net_hours.set_day(day_of_week, net_start_hour, net_end_hour);
    return 0;
}

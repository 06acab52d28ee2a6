// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "records/global_prefs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "records/test_reader.h"
#include "support/errors.h"
#include "support/fake_clock.h"

namespace {

// Runs the preference parser over small XML documents and checks the stored values, the mask, the
// venue result and the place where reading stopped. parse_prefs puts the opening tag before a
// body, starts a reader on it and returns the outcome in one struct, while expect_defaults holds
// the shared baseline. Bodies bring their own closing tag, which lets the failure cases leave it
// out. The larger tests are tables whose rows each get a new record, so one row cannot affect the
// next, and SCOPED_TRACE names the row that failed.
struct PrefsResult {
    int result;
    bool found_venue;
    std::string next;  // the token after the parse stopped
};

PrefsResult parse_prefs(const std::string& body, GLOBAL_PREFS& p, GLOBAL_PREFS_MASK& mask,
                        const char* venue = "") {
    TestReader r("<global_preferences>" + body);
    // An ASSERT macro cannot be used here, because it returns without a value and this function
    // has to return a result.
    EXPECT_TRUE(r.start("global_preferences"));
    PrefsResult out;
    out.found_venue = true;  // parse must set it
    out.result = p.parse(r.xp(), venue, out.found_venue, mask);
    // Read only after parse has returned, so it shows how far the parser went: past the closing
    // tag after a full read, or just behind the host's venue when that ended the parse.
    out.next = r.next();
    return out;
}

// For tests that do not look at the mask. The third argument, a mask or a string, selects the
// overload.
PrefsResult parse_prefs(const std::string& body, GLOBAL_PREFS& p, const char* venue = "") {
    GLOBAL_PREFS_MASK mask;
    return parse_prefs(body, p, mask, venue);
}

// Leaves out confirm_before_connecting, run_if_user_active and network_wifi_only, because a
// constructed record and a parsed one differ in exactly these. Tests that depend on them check
// them separately.
void expect_defaults(const GLOBAL_PREFS& p) {
    EXPECT_EQ(p.battery_charge_min_pct, 90);
    EXPECT_EQ(p.battery_max_temperature, 40);
    EXPECT_EQ(p.cpu_scheduling_period_minutes, 60);
    EXPECT_EQ(p.cpu_usage_limit, 100);
    EXPECT_EQ(p.daily_xfer_limit_mb, 0);
    EXPECT_EQ(p.daily_xfer_period_days, 0);
    EXPECT_EQ(p.disk_interval, 60);
    EXPECT_EQ(p.disk_max_used_gb, 0);
    EXPECT_EQ(p.disk_max_used_pct, 90);
    // Exact comparison works because the field was assigned the same literal, with no arithmetic
    // in between.
    EXPECT_EQ(p.disk_min_free_gb, 0.1);
    EXPECT_FALSE(p.dont_verify_images);
    EXPECT_FALSE(p.hangup_if_dialed);
    EXPECT_EQ(p.idle_time_to_run, 3);
    EXPECT_FALSE(p.leave_apps_in_memory);
    EXPECT_EQ(p.max_bytes_sec_down, 0);
    EXPECT_EQ(p.max_bytes_sec_up, 0);
    EXPECT_EQ(p.max_cpus, 0);
    EXPECT_EQ(p.max_ncpus_pct, 0);
    EXPECT_EQ(p.ram_busy_fraction, 0.5);
    EXPECT_EQ(p.ram_idle_fraction, 0.9);
    EXPECT_FALSE(p.run_gpu_if_user_active);
    EXPECT_FALSE(p.run_on_batteries);
    EXPECT_EQ(p.suspend_cpu_usage, 25);
    EXPECT_EQ(p.suspend_if_no_recent_input, 0);
    EXPECT_EQ(p.vm_max_used_fraction, 0.75);
    EXPECT_EQ(p.work_buf_additional_days, 0.5);
    EXPECT_EQ(p.work_buf_min_days, 0.1);
    // Only the present flag of each day is compared. The all-days entry has its hours checked
    // instead, since those are what the parser fills there.
    for (const HOUR_RANGES* h : {&p.cpu_hours, &p.net_hours}) {
        EXPECT_EQ(h->all_days.start_hour, 0);
        EXPECT_EQ(h->all_days.end_hour, 0);
        for (const HOUR_RANGE& d : h->day)
            EXPECT_FALSE(d.present);
    }
}

TEST(GlobalPrefs, ConstructedRecordHoldsTheDefaults) {
    GLOBAL_PREFS p;
    expect_defaults(p);
    // These three are the values before any parsing. EmptyElementGivesDefaultsWithResetFlags
    // expects the opposite of each after an empty document.
    EXPECT_TRUE(p.confirm_before_connecting);
    EXPECT_TRUE(p.run_if_user_active);
    EXPECT_FALSE(p.network_wifi_only);
    EXPECT_EQ(p.mod_time, 0);
    EXPECT_STREQ(p.source_project, "");
    EXPECT_STREQ(p.source_scheduler, "");
    EXPECT_FALSE(p.host_specific);
}

TEST(GlobalPrefs, SetDefaultsLeavesTimeSourceAndHostFlag) {
    GLOBAL_PREFS p;
    // The members that set_defaults must leave alone get values other than their cleared ones, so
    // that an unwanted reset would show. The limit and the day range are moved off their defaults
    // so that the wanted reset shows as well.
    p.mod_time = 5;
    copy_bounded(p.source_project, "http://p/", sizeof(p.source_project));
    p.host_specific = true;
    p.cpu_usage_limit = 10;
    p.cpu_hours.set_day(3, 1, 2);
    p.set_defaults();
    expect_defaults(p);
    EXPECT_EQ(p.mod_time, 5);
    EXPECT_STREQ(p.source_project, "http://p/");
    EXPECT_TRUE(p.host_specific);
    // Now the members that survived set_defaults must go too, which is the difference between the
    // two calls.
    p.clear();
    EXPECT_EQ(p.mod_time, 0);
    EXPECT_STREQ(p.source_project, "");
    EXPECT_FALSE(p.host_specific);
}

TEST(GlobalPrefs, EmptyElementGivesDefaultsWithResetFlags) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK mask;
    // The element after the closing tag is there to be found next, which shows that the parser
    // consumed its own element and nothing more.
    PrefsResult r = parse_prefs("</global_preferences><after/>", p, mask);
    EXPECT_EQ(r.result, 0);
    EXPECT_FALSE(r.found_venue);
    EXPECT_EQ(r.next, "after/");
    expect_defaults(p);
    EXPECT_TRUE(p.network_wifi_only);
    EXPECT_FALSE(p.run_if_user_active);
    EXPECT_FALSE(p.confirm_before_connecting);
    // The flags above were changed by reset_flags and not by the document, so they must not count
    // as set.
    EXPECT_EQ(mask.count_set(), 0);
}

// One preference element: the stored value and whether its mask entry is set.
struct ValueRow {
    std::string xml;
    // Reads the field under test as a double, so that flags, integers and nested hour ranges fit
    // in one table.
    std::function<double(const GLOBAL_PREFS&)> field;
    double expected;
    std::function<bool(const GLOBAL_PREFS_MASK&)> flag;  // null: no mask entry at all
    bool flag_set;
};

// The cast turns a flag into 0 or 1. The argument may be a path, as in
// cpu_hours.all_days.start_hour.
#define FIELD(f) [](const GLOBAL_PREFS& p) { return static_cast<double>(p.f); }
#define FLAG(f) [](const GLOBAL_PREFS_MASK& m) { return m.f; }

TEST(GlobalPrefs, ValuesAreClampedOrDropped) {
    // A clamped value shows the adjusted number with its flag true; a dropped one shows the
    // starting value with its flag false. Often only the flag tells the cases apart:
    // cpu_usage_limit ends at 100 both for 100, which is taken, and for 150, which is refused.
    ValueRow rows[] = {
        {"<cpu_usage_limit>50</cpu_usage_limit>", FIELD(cpu_usage_limit), 50, FLAG(cpu_usage_limit),
         true},
        {"<cpu_usage_limit>100</cpu_usage_limit>", FIELD(cpu_usage_limit), 100,
         FLAG(cpu_usage_limit), true},
        {"<cpu_usage_limit>0</cpu_usage_limit>", FIELD(cpu_usage_limit), 100, FLAG(cpu_usage_limit),
         false},
        {"<cpu_usage_limit>-5</cpu_usage_limit>", FIELD(cpu_usage_limit), 100,
         FLAG(cpu_usage_limit), false},
        {"<cpu_usage_limit>150</cpu_usage_limit>", FIELD(cpu_usage_limit), 100,
         FLAG(cpu_usage_limit), false},
        {"<cpu_usage_limit>inf</cpu_usage_limit>", FIELD(cpu_usage_limit), 100,
         FLAG(cpu_usage_limit), false},
        {"<max_ncpus_pct>250</max_ncpus_pct>", FIELD(max_ncpus_pct), 100, FLAG(max_ncpus_pct),
         true},
        {"<max_ncpus_pct>-1</max_ncpus_pct>", FIELD(max_ncpus_pct), 0, FLAG(max_ncpus_pct), true},
        {"<max_ncpus_pct>75</max_ncpus_pct>", FIELD(max_ncpus_pct), 75, FLAG(max_ncpus_pct), true},
        {"<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>",
         FIELD(cpu_scheduling_period_minutes), 60, FLAG(cpu_scheduling_period_minutes), true},
        {"<cpu_scheduling_period_minutes>0.00005</cpu_scheduling_period_minutes>",
         FIELD(cpu_scheduling_period_minutes), 60, FLAG(cpu_scheduling_period_minutes), true},
        {"<cpu_scheduling_period_minutes>30</cpu_scheduling_period_minutes>",
         FIELD(cpu_scheduling_period_minutes), 30, FLAG(cpu_scheduling_period_minutes), true},
        {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>", FIELD(ram_busy_fraction), 1.0,
         FLAG(ram_max_used_busy_pct), true},
        {"<ram_max_used_busy_pct>40</ram_max_used_busy_pct>", FIELD(ram_busy_fraction), 0.4,
         FLAG(ram_max_used_busy_pct), true},
        {"<ram_max_used_idle_pct>0</ram_max_used_idle_pct>", FIELD(ram_idle_fraction), 1.0,
         FLAG(ram_max_used_idle_pct), true},
        {"<vm_max_used_pct>80</vm_max_used_pct>", FIELD(vm_max_used_fraction), 0.8,
         FLAG(vm_max_used_pct), true},
        {"<vm_max_used_pct>0</vm_max_used_pct>", FIELD(vm_max_used_fraction), 0,
         FLAG(vm_max_used_pct), true},
        {"<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>", FIELD(daily_xfer_limit_mb), 0,
         FLAG(daily_xfer_limit_mb), false},
        {"<daily_xfer_limit_mb>0</daily_xfer_limit_mb>", FIELD(daily_xfer_limit_mb), 0,
         FLAG(daily_xfer_limit_mb), true},
        {"<daily_xfer_limit_mb>500</daily_xfer_limit_mb>", FIELD(daily_xfer_limit_mb), 500,
         FLAG(daily_xfer_limit_mb), true},
        {"<daily_xfer_period_days>-2</daily_xfer_period_days>", FIELD(daily_xfer_period_days), 0,
         FLAG(daily_xfer_period_days), false},
        {"<daily_xfer_period_days>7</daily_xfer_period_days>", FIELD(daily_xfer_period_days), 7,
         FLAG(daily_xfer_period_days), true},
        {"<max_bytes_sec_down>-10</max_bytes_sec_down>", FIELD(max_bytes_sec_down), 0,
         FLAG(max_bytes_sec_down), true},
        {"<max_bytes_sec_down>102400</max_bytes_sec_down>", FIELD(max_bytes_sec_down), 102400,
         FLAG(max_bytes_sec_down), true},
        {"<max_bytes_sec_down>nan</max_bytes_sec_down>", FIELD(max_bytes_sec_down), 0,
         FLAG(max_bytes_sec_down), false},
        {"<max_bytes_sec_up>-inf</max_bytes_sec_up>", FIELD(max_bytes_sec_up), 0,
         FLAG(max_bytes_sec_up), false},
        {"<max_bytes_sec_up>2048</max_bytes_sec_up>", FIELD(max_bytes_sec_up), 2048,
         FLAG(max_bytes_sec_up), true},
        {"<max_cpus>-3</max_cpus>", FIELD(max_cpus), 0, FLAG(max_cpus), true},
        {"<max_cpus>0x10</max_cpus>", FIELD(max_cpus), 16, FLAG(max_cpus), true},
        {"<disk_interval>-5</disk_interval>", FIELD(disk_interval), 0, FLAG(disk_interval), true},
        {"<work_buf_min_days>-1</work_buf_min_days>", FIELD(work_buf_min_days), 0,
         FLAG(work_buf_min_days), true},
        {"<work_buf_additional_days>-1</work_buf_additional_days>", FIELD(work_buf_additional_days),
         0, FLAG(work_buf_additional_days), true},
        {"<battery_charge_min_pct>-7</battery_charge_min_pct>", FIELD(battery_charge_min_pct), -7,
         FLAG(battery_charge_min_pct), true},
        {"<battery_max_temperature>45</battery_max_temperature>", FIELD(battery_max_temperature),
         45, FLAG(battery_max_temperature), true},
        {"<disk_max_used_gb>20</disk_max_used_gb>", FIELD(disk_max_used_gb), 20,
         FLAG(disk_max_used_gb), true},
        {"<disk_max_used_pct>50</disk_max_used_pct>", FIELD(disk_max_used_pct), 50,
         FLAG(disk_max_used_pct), true},
        {"<disk_min_free_gb>2</disk_min_free_gb>", FIELD(disk_min_free_gb), 2,
         FLAG(disk_min_free_gb), true},
        {"<idle_time_to_run>9</idle_time_to_run>", FIELD(idle_time_to_run), 9,
         FLAG(idle_time_to_run), true},
        {"<suspend_cpu_usage>60</suspend_cpu_usage>", FIELD(suspend_cpu_usage), 60,
         FLAG(suspend_cpu_usage), true},
        {"<suspend_if_no_recent_input>30</suspend_if_no_recent_input>",
         FIELD(suspend_if_no_recent_input), 30, FLAG(suspend_if_no_recent_input), true},
        {"<start_hour>8.5</start_hour>", FIELD(cpu_hours.all_days.start_hour), 8.5,
         FLAG(start_hour), true},
        {"<end_hour>17</end_hour>", FIELD(cpu_hours.all_days.end_hour), 17, FLAG(end_hour), true},
        {"<net_start_hour>1</net_start_hour>", FIELD(net_hours.all_days.start_hour), 1,
         FLAG(net_start_hour), true},
        {"<net_end_hour>6</net_end_hour>", FIELD(net_hours.all_days.end_hour), 6,
         FLAG(net_end_hour), true},
        // Flags: the reset value, then what the document says.
        {"<run_on_batteries/>", FIELD(run_on_batteries), 1, FLAG(run_on_batteries), true},
        {"<run_if_user_active>0</run_if_user_active>", FIELD(run_if_user_active), 0,
         FLAG(run_if_user_active), true},
        {"<run_if_user_active>2</run_if_user_active>", FIELD(run_if_user_active), 1,
         FLAG(run_if_user_active), true},
        {"<run_gpu_if_user_active />", FIELD(run_gpu_if_user_active), 1,
         FLAG(run_gpu_if_user_active), true},
        {"<leave_apps_in_memory/>", FIELD(leave_apps_in_memory), 1, FLAG(leave_apps_in_memory),
         true},
        {"<confirm_before_connecting/>", FIELD(confirm_before_connecting), 1,
         FLAG(confirm_before_connecting), true},
        {"<hangup_if_dialed/>", FIELD(hangup_if_dialed), 1, FLAG(hangup_if_dialed), true},
        {"<dont_verify_images/>", FIELD(dont_verify_images), 1, FLAG(dont_verify_images), true},
        {"<network_wifi_only>0</network_wifi_only>", FIELD(network_wifi_only), 0, nullptr, false},
        {"<host_specific/>", FIELD(host_specific), 1, nullptr, false},
        // A value that does not convert is skipped like an unknown element.
        {"<cpu_usage_limit>fifty</cpu_usage_limit>", FIELD(cpu_usage_limit), 100,
         FLAG(cpu_usage_limit), false},
        {"<run_on_batteries>yes</run_on_batteries>", FIELD(run_on_batteries), 0,
         FLAG(run_on_batteries), false},
    };
    for (const ValueRow& r : rows) {
        SCOPED_TRACE(r.xml);
        GLOBAL_PREFS p;
        GLOBAL_PREFS_MASK mask;
        // Each document holds a single preference, so the mask can have one entry at most.
        PrefsResult res = parse_prefs(r.xml + "</global_preferences>", p, mask);
        ASSERT_EQ(res.result, 0);
        // Allows for rounding, because the percentage rows are divided by 100 while parsing.
        EXPECT_DOUBLE_EQ(r.field(p), r.expected);
        // Rows for network_wifi_only and host_specific carry an empty function, and calling one
        // would throw.
        if (r.flag) {
            EXPECT_EQ(r.flag(mask), r.flag_set);
        }
        // Counting the whole mask also catches a tag that raises a second entry or the wrong one,
        // which looking at a single flag would miss.
        EXPECT_EQ(mask.count_set(), r.flag_set ? 1 : 0);
    }
}

TEST(GlobalPrefs, TextsAreTakenWithoutMask) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK mask;
    // The first address ends in an escaped ampersand, which must be stored as the plain character.
    ASSERT_EQ(parse_prefs("<source_project>http://a.example/&amp;</source_project>"
                          "<source_scheduler>http://s.example/</source_scheduler>"
                          "</global_preferences>",
                          p, mask)
                  .result,
              0);
    EXPECT_STREQ(p.source_project, "http://a.example/&");
    EXPECT_STREQ(p.source_scheduler, "http://s.example/");
    EXPECT_EQ(mask.count_set(), 0);
}

TEST(GlobalPrefs, ModTimeIsNeverLaterThanNow) {
    // Pins the current time, so the expected values do not depend on when the test runs.
    FakeClock clock(1.7e9);
    // 1600000000 lies before the pinned 1700000000 and is kept; 1800000000 lies after it and is
    // cut back to it; nan is refused, which leaves the 0 written by clear.
    struct Row {
        std::string value;
        double stored;
    } rows[] = {{"1600000000", 1.6e9}, {"1800000000", 1.7e9}, {"nan", 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.value);
        GLOBAL_PREFS p;
        GLOBAL_PREFS_MASK mask;
        ASSERT_EQ(parse_prefs("<mod_time>" + r.value + "</mod_time></global_preferences>", p, mask)
                      .result,
                  0);
        EXPECT_EQ(p.mod_time, r.stored);
        EXPECT_EQ(mask.count_set(), 0);
    }
}

TEST(GlobalPrefs, HostVenueReplacesTheGeneralPart) {
    // The general part sets two preferences that the home section does not repeat, which shows
    // whether they are carried over. after_home follows the last venue and marks where the parser
    // stops.
    const std::string doc =
        "<cpu_usage_limit>50</cpu_usage_limit>\n"
        "<run_on_batteries/>\n"
        "<venue name=\"work\"><cpu_usage_limit>20</cpu_usage_limit></venue>\n"
        "<venue name=\"home\"><max_cpus>2</max_cpus></venue>\n"
        "<after_home/>\n"
        "</global_preferences>";
    // For home the limit returns to 100, not 50, and max_cpus alone is counted. For work the parse
    // ends before the home section, so the next token is that section's opening tag. The names
    // without a section keep 50 and the battery flag, count two entries and read through to the
    // end.
    struct Row {
        const char* venue;
        bool found;
        double cpu_usage_limit;
        int max_cpus;
        bool run_on_batteries;
        int mask_count;
        std::string next;
    } rows[] = {
        {"home", true, 100, 2, false, 1, "after_home/"},
        {"work", true, 20, 0, false, 1, "venue"},
        {"school", false, 50, 0, true, 2, "<end>"},
        {"", false, 50, 0, true, 2, "<end>"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.venue);
        GLOBAL_PREFS p;
        GLOBAL_PREFS_MASK mask;
        PrefsResult res = parse_prefs(doc, p, mask, r.venue);
        EXPECT_EQ(res.result, 0);
        EXPECT_EQ(res.found_venue, r.found);
        EXPECT_EQ(p.cpu_usage_limit, r.cpu_usage_limit);
        EXPECT_EQ(p.max_cpus, r.max_cpus);
        EXPECT_EQ(p.run_on_batteries, r.run_on_batteries);
        EXPECT_TRUE(p.network_wifi_only);  // reset again at the venue's start
        EXPECT_EQ(mask.count_set(), r.mask_count);
        EXPECT_EQ(res.next, r.next);
    }
}

TEST(GlobalPrefs, EmptyHostVenueAppliesAnUnnamedSection) {
    // A section without a name attribute is treated like one with an empty name, and both match
    // the empty host venue. The section called home does not, so the general 50 stays.
    struct Row {
        std::string section;
        bool found;
        double cpu_usage_limit;
    } rows[] = {
        {"<venue><cpu_usage_limit>30</cpu_usage_limit></venue>", true, 30},
        {"<venue name=\"\"><cpu_usage_limit>30</cpu_usage_limit></venue>", true, 30},
        {"<venue name=\"home\"><cpu_usage_limit>30</cpu_usage_limit></venue>", false, 50},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.section);
        GLOBAL_PREFS p;
        PrefsResult res = parse_prefs(
            "<cpu_usage_limit>50</cpu_usage_limit>" + r.section + "</global_preferences>", p);
        EXPECT_EQ(res.result, 0);
        EXPECT_EQ(res.found_venue, r.found);
        EXPECT_EQ(p.cpu_usage_limit, r.cpu_usage_limit);
    }
}

TEST(GlobalPrefs, DayPrefs) {
    // The first row gives only a start hour, so the day becomes present with an end of 0. The
    // third puts the day after its hours, which must work as well. Days 7 and -1 lie just outside
    // the range, the sixth row names no day, and the last names a day without hours; none of these
    // stores anything.
    struct Row {
        std::string body;
        int day;  // -1: no day changed
        bool cpu_present;
        double cpu_start, cpu_end;
        bool net_present;
        double net_start, net_end;
    } rows[] = {
        {"<day_of_week>2</day_of_week><start_hour>8</start_hour>", 2, true, 8, 0, false, 0, 0},
        {"<day_of_week>0</day_of_week><net_start_hour>1</net_start_hour>"
         "<net_end_hour>5</net_end_hour>",
         0, false, 0, 0, true, 1, 5},
        {"<start_hour>9</start_hour><end_hour>17</end_hour><day_of_week>6</day_of_week>", 6, true,
         9, 17, false, 0, 0},
        {"<day_of_week>7</day_of_week><start_hour>8</start_hour>", -1, false, 0, 0, false, 0, 0},
        {"<day_of_week>-1</day_of_week><start_hour>8</start_hour>", -1, false, 0, 0, false, 0, 0},
        {"<start_hour>8</start_hour>", -1, false, 0, 0, false, 0, 0},
        {"<day_of_week>3</day_of_week>", -1, false, 0, 0, false, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.body);
        GLOBAL_PREFS p;
        GLOBAL_PREFS_MASK mask;
        PrefsResult res = parse_prefs("<day_prefs>" + r.body +
                                          "</day_prefs><cpu_usage_limit>40</cpu_usage_limit>"
                                          "</global_preferences>",
                                      p, mask);
        ASSERT_EQ(res.result, 0);
        EXPECT_EQ(p.cpu_usage_limit, 40);  // reading goes on after the element
        EXPECT_EQ(mask.count_set(), 1);    // day ranges set no mask entry
        for (int d = 0; d < 7; ++d) {
            SCOPED_TRACE(d);
            // With r.day at -1 this is false for all seven days, so the whole week must be absent
            // from both ranges.
            bool is_day = d == r.day;
            EXPECT_EQ(p.cpu_hours.day[d].present, is_day && r.cpu_present);
            EXPECT_EQ(p.net_hours.day[d].present, is_day && r.net_present);
            if (!is_day)
                continue;
            // Hours are compared even when a range is absent; the table then expects the 0 left by
            // clear.
            EXPECT_EQ(p.cpu_hours.day[d].start_hour, r.cpu_start);
            EXPECT_EQ(p.cpu_hours.day[d].end_hour, r.cpu_end);
            EXPECT_EQ(p.net_hours.day[d].start_hour, r.net_start);
            EXPECT_EQ(p.net_hours.day[d].end_hour, r.net_end);
        }
    }
}

TEST(GlobalPrefs, SetDayIgnoresDaysOutsideTheWeek) {
    HOUR_RANGES h;
    // Needed before anything is read, because HOUR_RANGES has no constructor and its members start
    // out indeterminate.
    h.clear();
    h.set_day(7, 1, 2);
    h.set_day(-1, 1, 2);
    for (const HOUR_RANGE& d : h.day)
        EXPECT_FALSE(d.present);
    // The end lies before the start on purpose: set_day stores the pair as it is, neither swapped
    // nor rejected.
    h.set_day(4, 22, 6);
    EXPECT_TRUE(h.day[4].present);
    EXPECT_EQ(h.day[4].start_hour, 22);
    EXPECT_EQ(h.day[4].end_hour, 6);
}

TEST(GlobalPrefs, UnknownTagInDayPrefsIsReported) {
    GLOBAL_PREFS p;
    testing::internal::CaptureStderr();
    PrefsResult res = parse_prefs(
        "<day_prefs><day_of_week>1</day_of_week><lunch>12</lunch><start_hour>3</start_hour>"
        "</day_prefs></global_preferences>",
        p);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.result, 0);
    // parse_day asks skip_element for a message, while parse_override passes false for the same
    // argument; the next test expects silence there.
    EXPECT_EQ(err, "Unrecognized XML tag '<lunch>' in GLOBAL_PREFS::parse_day; skipping\n");
    // The hour after the unknown element must still arrive, which shows that the skip ended at the
    // end tag of lunch.
    EXPECT_TRUE(p.cpu_hours.day[1].present);
    EXPECT_EQ(p.cpu_hours.day[1].start_hour, 3);
}

TEST(GlobalPrefs, UnknownElementIsSkippedWholeAndSilently) {
    GLOBAL_PREFS p;
    testing::internal::CaptureStderr();
    // The inner gadget has the same name as the outer one, so the skip has to pair up end tags and
    // not stop at the first. The limit of 10 inside must not be applied, while max_cpus after it
    // must be.
    PrefsResult res = parse_prefs(
        "<gadget><cpu_usage_limit>10</cpu_usage_limit><gadget>x</gadget></gadget>"
        "<max_cpus>3</max_cpus></global_preferences>",
        p);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.result, 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(p.cpu_usage_limit, 100);
    EXPECT_EQ(p.max_cpus, 3);
}

// A known element whose value cannot be read is passed over alone: its field keeps what it
// held, and the elements after it are read.
TEST(GlobalPrefs, UnreadableValueIsDroppedWithItsElementAlone) {
    // Each damaged element is followed by a readable limit and, behind the closing tag, by one
    // more element. A parser that reads too far loses the 50, and one that stops early leaves a
    // different next token.
    struct Row {
        const char* name;
        std::string element;
    } rows[] = {
        {"flag without content", "<run_on_batteries></run_on_batteries>"},
        {"flag not a number", "<run_on_batteries>yes</run_on_batteries>"},
        {"misspelt end tag", "<max_bytes_sec_up>12</max_bytes_sec_upp>"},
        {"misspelt end tag of an int", "<max_cpus>4</max_cpu>"},
        {"not a number", "<max_bytes_sec_up>fast</max_bytes_sec_up>"},
        {"number out of range", "<max_cpus>99999999999</max_cpus>"},
        {"child element", "<max_bytes_sec_up><x>12</x></max_bytes_sec_up>"},
        {"text too long", "<source_project>" + std::string(300, 's') + "</source_project>"},
        {"value too long", "<mod_time>" + std::string(5000, '1') + "</mod_time>"},
        {"hour with a wrong end tag", "<start_hour>8</end_hour>"},
        {"day with a bad day number",
         "<day_prefs><day_of_week>monday</day_of_week><start_hour>8</start_hour></day_prefs>"},
        {"day with a misspelt hour",
         "<day_prefs><day_of_week>1</day_of_week>"
         "<start_hour>8</start_hour_></day_prefs>"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        GLOBAL_PREFS p;
        GLOBAL_PREFS_MASK mask;
        testing::internal::CaptureStderr();
        PrefsResult res = parse_prefs(
            r.element + "<cpu_usage_limit>50</cpu_usage_limit></global_preferences><after/>", p,
            mask);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(res.result, 0);
        EXPECT_EQ(res.next, "after/");
        // Known tags are passed over without a message even inside day_prefs, where an unknown tag
        // would be reported; is_day_tag makes that difference.
        EXPECT_EQ(err, "");
        EXPECT_EQ(p.cpu_usage_limit, 50);
        // The same checks run for each row, whichever element it damages, so a value that lands in
        // another row's field is noticed too.
        EXPECT_FALSE(p.run_on_batteries);
        EXPECT_EQ(p.max_bytes_sec_up, 0);
        EXPECT_EQ(p.max_cpus, 0);
        EXPECT_STREQ(p.source_project, "");
        EXPECT_EQ(p.mod_time, 0);
        EXPECT_EQ(p.cpu_hours.all_days.start_hour, 0);
        EXPECT_FALSE(mask.run_on_batteries);
        EXPECT_FALSE(mask.max_bytes_sec_up);
        EXPECT_FALSE(mask.max_cpus);
        // The single entry belongs to the readable cpu_usage_limit that follows the damaged
        // element.
        EXPECT_EQ(mask.count_set(), 1);
    }
    // A document that really ends inside such an element still gives a parse error.
    GLOBAL_PREFS p;
    // Here the input stops inside a child of max_cpus, so there is no later element to carry on
    // with, and the limit read before it must survive the error.
    EXPECT_EQ(parse_prefs("<cpu_usage_limit>50</cpu_usage_limit><max_cpus>4<x>", p).result,
              ERR_XML_PARSE);
    EXPECT_EQ(p.cpu_usage_limit, 50);
}

TEST(GlobalPrefs, BadInputEndsWithAParseErrorKeepingValues) {
    std::string deep;
    // Builds 100000 nested elements without an end. A skip that called itself once per level could
    // exhaust the stack here, while the expected outcome is an ordinary parse error.
    for (int i = 0; i < 100000; ++i)
        deep += "<x>";
    // No row offers a usable closing tag; the one in the last row sits inside a comment that never
    // ends. The binary row passes its length of 10 explicitly, because the text contains a zero
    // byte at which a plain C string would be cut off.
    struct Row {
        const char* name;
        std::string body;
    } rows[] = {
        {"truncated", "<cpu_usage_limit>50</cpu_usage_limit><max_cpus>2</max_"},
        {"host venue without end", "<cpu_usage_limit>50</cpu_usage_limit><venue name=\"\">"},
        {"oversized text", "<cpu_usage_limit>50</cpu_usage_limit>" + std::string(5000, 'z')},
        {"oversized tag", "<cpu_usage_limit>50</cpu_usage_limit><" + std::string(5000, 'q')},
        {"deep nesting", "<cpu_usage_limit>50</cpu_usage_limit>" + deep},
        {"binary junk",
         "<cpu_usage_limit>50</cpu_usage_limit>" + std::string("\x7f\xff\x01<\xfe>\x00</g", 10)},
        {"unclosed comment", "<cpu_usage_limit>50</cpu_usage_limit><!-- </global_preferences>"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        GLOBAL_PREFS p;
        PrefsResult res = parse_prefs(r.body, p);
        EXPECT_EQ(res.result, ERR_XML_PARSE);
        // That row opens a section with an empty name, which matches the empty host venue used
        // here. The limit is therefore back at its default of 100 when the input ends.
        if (std::string(r.name) != "host venue without end") {
            EXPECT_EQ(p.cpu_usage_limit, 50);
        }
    }
}

TEST(GlobalPrefs, ParseOverrideKeepsEarlierValues) {
    GLOBAL_PREFS p;
    p.cpu_usage_limit = 30;
    p.max_cpus = 4;
    // The text starts inside the element, without an opening tag, which is the position that
    // parse_override expects.
    TestReader r("<max_cpus>6</max_cpus></global_preferences>");
    bool found = true;
    GLOBAL_PREFS_MASK mask;
    mask.cpu_usage_limit = true;
    ASSERT_EQ(p.parse_override(r.xp(), "", found, mask), 0);
    EXPECT_FALSE(found);
    // parse would have reset this to 100. parse_override writes only what the document names, so
    // 30 stays while max_cpus goes from 4 to 6.
    EXPECT_EQ(p.cpu_usage_limit, 30);
    EXPECT_EQ(p.max_cpus, 6);
    EXPECT_FALSE(mask.cpu_usage_limit);  // cleared at the start
    EXPECT_TRUE(mask.max_cpus);
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "sim/client/sim_init_data.h"

#include <gtest/gtest.h>

namespace {

// Checks the init data editing on small literal documents, comparing the whole resulting text so
// that a stray change elsewhere also fails. The cases cover replacing and adding, the choice
// between the root and its preferences, refusal of documents that can't be edited, and escaping
// together with reading back.
TEST(SimInitData, SetReplacesOrAddsDirectChildren) {
    struct {
        const char* doc;
        const char* name;
        const char* value;
        const char* expected;
    } rows[] = {
        // replaced in place
        {"<app_init_data>\n<slot>0</slot>\n</app_init_data>\n", "slot", "3",
         "<app_init_data>\n<slot>3</slot>\n</app_init_data>\n"},
        // empty-element forms replaced
        {"<app_init_data><vbox_window/></app_init_data>", "vbox_window", "0",
         "<app_init_data><vbox_window>0</vbox_window></app_init_data>"},
        {"<app_init_data><vbox_window /></app_init_data>", "vbox_window", "1",
         "<app_init_data><vbox_window>1</vbox_window></app_init_data>"},
        // added before the end tag
        {"<app_init_data>\n<slot>0</slot>\n</app_init_data>\n", "shm_key", "-1",
         "<app_init_data>\n<slot>0</slot>\n<shm_key>-1</shm_key>\n</app_init_data>\n"},
        // a nested element of the same name is not a direct child
        {"<app_init_data><host_info><ncpus>8</ncpus></host_info></app_init_data>", "ncpus", "2",
         "<app_init_data><host_info><ncpus>8</ncpus></host_info><ncpus>2</ncpus>\n"
         "</app_init_data>"},
        // a longer name with the same start is another element
        {"<app_init_data><p_ncpus>8</p_ncpus></app_init_data>", "p_ncpu", "2",
         "<app_init_data><p_ncpus>8</p_ncpus><p_ncpu>2</p_ncpu>\n</app_init_data>"},
        // declaration and comment passed over
        {"<?xml version=\"1.0\"?>\n<!-- <slot>9</slot> -->\n<app_init_data><slot>1</slot>"
         "</app_init_data>",
         "slot", "2",
         "<?xml version=\"1.0\"?>\n<!-- <slot>9</slot> -->\n<app_init_data><slot>2</slot>"
         "</app_init_data>"},
    };
    for (const auto& r : rows) {
        // The setter edits its argument in place, so each row works on its own copy of the
        // literal.
        std::string doc = r.doc;
        EXPECT_EQ(sim_set_init_element(doc, r.name, r.value), "") << r.doc;
        EXPECT_EQ(doc, r.expected) << r.doc;
    }
}

// The name max_bytes_sec_up occurs inside venue at depth 4, while direct children of
// global_preferences have depth 3. Setting it must therefore add a second element and leave the 5
// alone.
TEST(SimInitData, PreferencesGoIntoGlobalPreferences) {
    std::string doc =
        "<app_init_data>\n<global_preferences>\n<cpu_usage_limit>100</cpu_usage_limit>\n"
        "<venue name=\"home\">\n<max_bytes_sec_up>5</max_bytes_sec_up>\n</venue>\n"
        "</global_preferences>\n</app_init_data>\n";
    // The first call replaces and the second adds; both act on the same document, so the second
    // also shows that positions are found afresh after an edit.
    EXPECT_EQ(sim_set_pref_element(doc, "cpu_usage_limit", "50"), "");
    EXPECT_EQ(sim_set_pref_element(doc, "max_bytes_sec_up", "7"), "");
    EXPECT_EQ(doc,
              "<app_init_data>\n<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n"
              "<venue name=\"home\">\n<max_bytes_sec_up>5</max_bytes_sec_up>\n</venue>\n"
              "<max_bytes_sec_up>7</max_bytes_sec_up>\n</global_preferences>\n"
              "</app_init_data>\n");

    // With no global_preferences present, one call has to create the container and then put the
    // element into it.
    std::string bare = "<app_init_data>\n</app_init_data>\n";
    EXPECT_EQ(sim_set_pref_element(bare, "cpu_usage_limit", "40"), "");
    EXPECT_EQ(bare,
              "<app_init_data>\n<global_preferences>\n<cpu_usage_limit>40</cpu_usage_limit>\n"
              "</global_preferences>\n</app_init_data>\n");
    std::string v;
    EXPECT_TRUE(sim_get_element(bare, "cpu_usage_limit", true, v));
    EXPECT_EQ(v, "40");
    // The same name asked for at root level must not be found, since the lookup there accepts
    // depth 2 and the element lies at depth 3.
    EXPECT_FALSE(sim_get_element(bare, "cpu_usage_limit", false, v));
}

// Both failures give the same message, because a root without its end tag is not accepted as a
// container.
TEST(SimInitData, DocumentWithoutRootOrEndTagIsRefused) {
    std::string no_root = "<init>\n</init>\n";
    EXPECT_EQ(sim_set_init_element(no_root, "slot", "1"),
              "no <app_init_data> element with its end tag in the init data");
    std::string no_end = "<app_init_data>\n<slot>0</slot>\n";
    EXPECT_EQ(sim_set_init_element(no_end, "shm_key", "1"),
              "no <app_init_data> element with its end tag in the init data");
    // A refused edit must leave the text as it was.
    EXPECT_EQ(no_end, "<app_init_data>\n<slot>0</slot>\n");
}

// The name holds all five escaped characters. Left raw, its <team> would be scanned as a start tag
// and shift the depths of the tags after it.
TEST(SimInitData, EscapingRoundTrip) {
    std::string name = "A&B <team> \"x\" 'y'";
    EXPECT_EQ(sim_xml_escape(name), "A&amp;B &lt;team&gt; &quot;x&quot; &apos;y&apos;");
    std::string doc = "<app_init_data>\n</app_init_data>\n";
    // ASSERT stops the test here, as reading back means nothing if the element was not set.
    ASSERT_EQ(sim_set_init_element(doc, "user_name", sim_xml_escape(name)), "");
    std::string v;
    ASSERT_TRUE(sim_get_element(doc, "user_name", false, v));
    EXPECT_EQ(v, name);
}

}  // namespace

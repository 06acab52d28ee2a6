// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The init data of the VirtualBox-control tests: written as "init_data.xml" into the working
// directory and read by the runtime, which then hands it out through kesta_get_init_data.
#include <string>

#include "runtime/kesta_api.h"
#include "vbox/vbox_test_util.h"

void use_init_data(const APP_INIT_DATA& aid) {
    std::string xml = "<app_init_data>\n";
    xml += "<major_version>" + std::to_string(aid.major_version) + "</major_version>\n";
    xml += "<minor_version>" + std::to_string(aid.minor_version) + "</minor_version>\n";
    xml += "<release>" + std::to_string(aid.release) + "</release>\n";
    xml += "<slot>" + std::to_string(aid.slot) + "</slot>\n";
    xml += std::string("<project_dir>") + aid.project_dir + "</project_dir>\n";
    if (aid.using_sandbox)
        xml += "<using_sandbox>1</using_sandbox>\n";
    if (aid.vm_extensions_disabled)
        xml += "<vm_extensions_disabled>1</vm_extensions_disabled>\n";
    xml += std::string("<host_info>\n<p_features>") + aid.host_info.p_features +
           "</p_features>\n</host_info>\n";
    xml += "</app_init_data>\n";
    write_text("init_data.xml", xml);
    ASSERT_EQ(0, kesta_parse_init_data_file());
}

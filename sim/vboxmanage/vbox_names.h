// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// VirtualBox's own names that the stand-in accepts and that the admin's checker (corvane-check)
// judges a job description by: the guest OS type ids and the storage buses with their controller
// models. One list, so that the checker and the stand-in cannot disagree.
#pragma once

#include <string>
#include <vector>

namespace vboxsim {

// The guest OS type ids of VirtualBox 7 (createvm --ostype, modifyvm --ostype), in its order.
const std::vector<const char*>& vbox_os_types();

// One storage bus (storagectl --add) with its controller models (--controller).
struct Bus {
    const char* name;
    std::vector<const char*> types;  // the first is the default
    int ports;
    int devices;
    int max_ports;  // 0: the port count is fixed
};
const std::vector<Bus>& buses();

}  // namespace vboxsim

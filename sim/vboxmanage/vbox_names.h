// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// What VirtualBox accepts and refuses, as one table that the stand-in VBoxManage obeys and that the
// admin's checker (corvane-check) judges a job description and answers its dry run by: the guest
// OS type ids, the storage buses with their controller models, the ranges of modifyvm's numbers
// with VirtualBox's messages, and how VBoxManage reads a number. One table, so that the checker
// and the stand-in cannot disagree. corvane itself does not link it.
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

// The canonical spelling of a guest OS type id (VirtualBox matches them without regard to case),
// nullptr when VirtualBox knows no such type.
const char* os_type_id(const std::string& name);
// The bus of this name (without regard to case), nullptr when there is none.
const Bus* find_bus(const std::string& name);
// The canonical name of the controller model `model` on `bus` (without regard to case), nullptr
// when the bus does not take it.
const char* bus_controller(const Bus& bus, const std::string& model);

// How VBoxManage reads the value of a number option (an unsigned 32-bit value of its option
// parser): the whole text, decimal, hexadecimal after 0x or 0X, octal after a leading 0 that is
// followed by an octal digit; at most 0xFFFFFFFF. False when the text is not such a number:
// VBoxManage then stops with a syntax error ("Invalid argument format"), exit status 2.
bool read_option_number(const std::string& text, unsigned long long& value);
// The base read_option_number reads the text in: 16, 8 or 10.
int option_number_base(const std::string& text);

// The range of a number that modifyvm takes, with what VirtualBox says to a value outside it
// (E_INVALIDARG, 0x80070057).
struct ValueRange {
    const char* option;  // "--memory"
    const char* label;   // "Invalid RAM size"
    const char* unit;    // " MB", or ""
    unsigned long long min, max;
    const char* context;  // the call VirtualBox names in its Context line
};
const std::vector<ValueRange>& modifyvm_ranges();
// The range of a modifyvm option, nullptr when it has none.
const ValueRange* modifyvm_range(const std::string& option);
// VirtualBox's message for `value`, e.g. "Invalid RAM size: 3 MB (must be in range [4, 2097152]
// MB)"; empty when the value is in the range.
std::string range_refusal(const ValueRange& range, unsigned long long value);

}  // namespace vboxsim

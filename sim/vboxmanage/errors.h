// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// VirtualBox result codes and the error texts VBoxManage prints, in VirtualBox's own layout:
//   VBoxManage: error: <message>
//   VBoxManage: error: Details: code <NAME> (0x<hex>), component <C>, interface <I>, callee
//   nsISupports VBoxManage: error: Context: "<call>" at line <n> of file <file>
#pragma once

#include <cstdint>
#include <string>

namespace vboxsim {

constexpr uint32_t VBOX_E_OBJECT_NOT_FOUND = 0x80BB0001;
constexpr uint32_t VBOX_E_INVALID_VM_STATE = 0x80BB0002;
constexpr uint32_t VBOX_E_VM_ERROR = 0x80BB0003;
constexpr uint32_t VBOX_E_FILE_ERROR = 0x80BB0004;
constexpr uint32_t VBOX_E_IPRT_ERROR = 0x80BB0005;
constexpr uint32_t VBOX_E_INVALID_OBJECT_STATE = 0x80BB0007;
constexpr uint32_t VBOX_E_XML_ERROR = 0x80BB000A;
constexpr uint32_t VBOX_E_OBJECT_IN_USE = 0x80BB000C;
constexpr uint32_t E_INVALIDARG_CODE = 0x80070057;
constexpr uint32_t NS_ERROR_FAILURE_CODE = 0x80004005;
constexpr uint32_t CO_E_SERVER_EXEC_FAILURE_CODE = 0x80080005;
constexpr uint32_t RPC_S_SERVER_UNAVAILABLE_CODE = 0x800706BA;

// Name of a code as VirtualBox prints it on Linux ("VBOX_E_OBJECT_NOT_FOUND",
// "NS_ERROR_INVALID_ARG", ...), or "" for an unknown code.
const char* result_code_name(uint32_t code);
// "0x80BB0007" or a name from the table; false for anything else.
bool result_code_from_text(const std::string& text, uint32_t& code);

// The three-line error (message, details, context), ending with a line feed. Errors that a
// progress object carries back (a failed start) name no callee.
std::string error_text(uint32_t code, const std::string& message, const char* component,
                       const char* interface, const std::string& context, const char* file,
                       bool with_callee = true);

}  // namespace vboxsim

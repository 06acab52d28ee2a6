// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "sim/vboxmanage/errors.h"

#include "sim/vboxmanage/util.h"

namespace vboxsim {

namespace {

// Turns result codes into names and names or hex text back into codes, and builds the error text
// from them. One table serves both directions and is searched from the top, so a code with two
// names prints under the earlier one, while either name is accepted as input.
struct CodeName {
    uint32_t code;
    const char* name;
};

// Row order is part of the output: 0x80004005 prints as NS_ERROR_FAILURE because that row comes
// before E_FAIL, and the tests compare whole error texts.
constexpr CodeName kCodes[] = {
    {VBOX_E_OBJECT_NOT_FOUND, "VBOX_E_OBJECT_NOT_FOUND"},
    {VBOX_E_INVALID_VM_STATE, "VBOX_E_INVALID_VM_STATE"},
    {VBOX_E_VM_ERROR, "VBOX_E_VM_ERROR"},
    {VBOX_E_FILE_ERROR, "VBOX_E_FILE_ERROR"},
    {VBOX_E_IPRT_ERROR, "VBOX_E_IPRT_ERROR"},
    {0x80BB0006, "VBOX_E_PDM_ERROR"},
    {VBOX_E_INVALID_OBJECT_STATE, "VBOX_E_INVALID_OBJECT_STATE"},
    {0x80BB0008, "VBOX_E_HOST_ERROR"},
    {0x80BB0009, "VBOX_E_NOT_SUPPORTED"},
    {VBOX_E_XML_ERROR, "VBOX_E_XML_ERROR"},
    {0x80BB000B, "VBOX_E_INVALID_SESSION_STATE"},
    {VBOX_E_OBJECT_IN_USE, "VBOX_E_OBJECT_IN_USE"},
    {E_INVALIDARG_CODE, "NS_ERROR_INVALID_ARG"},
    {E_INVALIDARG_CODE, "E_INVALIDARG"},
    {NS_ERROR_FAILURE_CODE, "NS_ERROR_FAILURE"},
    {NS_ERROR_FAILURE_CODE, "E_FAIL"},
    {0x80004001, "NS_ERROR_NOT_IMPLEMENTED"},
    {0x80004004, "NS_ERROR_ABORT"},
    {0x8000FFFF, "NS_ERROR_UNEXPECTED"},
    {0x8007000E, "NS_ERROR_OUT_OF_MEMORY"},
    {0x80070005, "E_ACCESSDENIED"},
    {CO_E_SERVER_EXEC_FAILURE_CODE, "CO_E_SERVER_EXEC_FAILURE"},
    {RPC_S_SERVER_UNAVAILABLE_CODE, "RPC_S_SERVER_UNAVAILABLE"},
};

// Derives a line number from 100 to 3099 from the context, so the same call text reports the same
// line in every run. The remainder is taken before the cast, so the hash always fits an int.
int context_line(const std::string& context) {
    return static_cast<int>(fnv1a64(context) % 3000) + 100;
}

}  // namespace

const char* result_code_name(uint32_t code) {
    for (const CodeName& c : kCodes) {
        if (c.code == code)
            return c.name;
    }
    return "";
}

bool result_code_from_text(const std::string& text, uint32_t& code) {
    for (const CodeName& c : kCodes) {
        if (text == c.name) {
            code = c.code;
            return true;
        }
    }
    unsigned long long v = 0;
    // Hex text needs the 0x prefix, in either case, and a value from 1 to 0xFFFFFFFF. "0x0" and
    // "0x100000000" are refused, and code then keeps its old value.
    if (starts_with(lower(text), "0x") && parse_uint(text, v) && v <= 0xFFFFFFFFULL && v != 0) {
        code = static_cast<uint32_t>(v);
        return true;
    }
    return false;
}

std::string error_text(uint32_t code, const std::string& message, const char* component,
                       const char* interface, const std::string& context, const char* file,
                       bool with_callee) {
    const char* name = result_code_name(code);
    // A code without a name shows its number twice, in the place of the name and in the
    // parentheses. Hex digits come out in lower case, so 0x80BB0007 reads 0x80bb0007.
    std::string shown = *name ? std::string(name) : format("0x%08x", code);
    std::string out = "VBoxManage: error: " + message + "\n";
    out += format("VBoxManage: error: Details: code %s (0x%08x), component %s, interface %s%s\n",
                  shown.c_str(), code, component, interface,
                  with_callee ? ", callee nsISupports" : "");
    // With an empty context the third line is left out and file goes unused.
    if (!context.empty()) {
        out += format("VBoxManage: error: Context: \"%s\" at line %d of file %s\n", context.c_str(),
                      context_line(context), file);
    }
    return out;
}

}  // namespace vboxsim

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "sim/vboxmanage/vm_process.h"

int main(int argc, char** argv) {
    return vboxsim::vboxheadless_main(argc, argv);
}

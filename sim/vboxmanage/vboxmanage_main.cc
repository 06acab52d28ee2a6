// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "sim/vboxmanage/commands.h"

int main(int argc, char** argv) {
    return vboxsim::vboxmanage_main(argc, argv);
}

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// corvane: the virtual-machine job wrapper of the KESTA client.
#include "wrapper/corvane.h"

int main(int argc, char** argv) {
    return run_corvane(argc, argv);
}

// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The simulated VM process: VBoxHeadless --startvm UUID, started by the simulated startvm.
#pragma once

namespace vboxsim {

// argv as main gets it; returns the process's exit status.
int vboxheadless_main(int argc, char** argv);

}  // namespace vboxsim

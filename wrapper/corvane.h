// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The program's entry: reads the command line, initialises the client runtime, checks
// VirtualBox and the host, reads the job description, prepares the shared directory, names the
// machine and its images, and hands over to the supervision loop. Main thread; never returns
// (every way out is the runtime's finish or temporary exit, or the plain exit 197).
#pragma once

#include "corvane_version.h"
#include "wrapper/supervisor.h"

struct WRAPPER_OPTIONS;

// The start-up version, logged in the banner: the project's version (project(VERSION) in the top
// CMakeLists.txt, through the generated corvane_version.h).
constexpr int CORVANE_MAJOR_VERSION = CORVANE_VERSION_MAJOR;
constexpr int CORVANE_MINOR_VERSION = CORVANE_VERSION_MINOR;
constexpr int CORVANE_RELEASE = CORVANE_VERSION_PATCH;

int run_corvane(int argc, char** argv);

// The start-up between the runtime's set-up and the bring-up, in the slot (the current
// directory): VirtualBox and its version, the host (refusals put the job off through `rt`), the
// job description vbox_job.xml (an unreadable one ends the job through `rt`), the shared
// directory, the machine's names and CPU count, a window or none. `standalone`: no client runs
// the job. GO_ON when the bring-up follows. (corvane-check's dry run runs it too.)
STEP start_up(VBOX_MACHINE& vm, const APP_INIT_DATA& aid, RUNTIME_OPS& rt,
              const WRAPPER_OPTIONS& options, bool standalone);

// The program's entry: reads the command line, initialises the client runtime, checks
// VirtualBox and the host, reads the job description, prepares the shared directory, names the
// machine and its images, and hands over to the supervision loop. Main thread; never returns
// (every way out is the runtime's finish or temporary exit, or the plain exit 197).
#pragma once

// The start-up version, logged in the banner.
constexpr int CORVANE_MAJOR_VERSION = 7;
constexpr int CORVANE_MINOR_VERSION = 3;
constexpr int CORVANE_RELEASE = 26085;

int run_corvane(int argc, char** argv);

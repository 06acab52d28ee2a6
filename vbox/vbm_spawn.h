// The one place that starts programs for the VirtualBox control: VBoxManage runs through
// spawn_and_capture. Main thread; blocks until the program has ended and been reaped.
#pragma once

#include <string>
#include <vector>

// Runs argv[0], found through PATH, with argv as its arguments and no shell: stdin from
// /dev/null, stdout and stderr together on one pipe whose whole content lands in `output` (in
// the order written), no descriptor of the caller inherited beyond those three. Interrupted
// reads and waits are resumed. Returns 0 once the program has ended (its exit status is not
// looked at), or the errno of a program that could not be started (output empty).
int spawn_and_capture(const std::vector<std::string>& argv, std::string& output);

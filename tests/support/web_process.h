#pragma once
// Finding the WebKit web processes of a window program, for tests that end them as a crash would.
#include <vector>

namespace testsupport {

// The pids of the WebKit web processes under the process `parent` (its children, or further
// down when a sandbox launcher stands between), as /proc shows them now.
std::vector<int> web_processes_of(int parent);

}  // namespace testsupport

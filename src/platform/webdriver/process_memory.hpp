#pragma once

// What a driver and the browser it started cost the machine: their processes, found through
// /proc, and their proportional set size (PSS), which shares each shared page out among the
// processes that map it, so that a browser's dozen processes add up to what they really use.

#include <sys/types.h>
#include <vector>

namespace platform::webdriver {

// The process and all its descendants that are alive now (through /proc on Linux, a Toolhelp
// snapshot on Windows; empty elsewhere).
std::vector<pid_t> process_tree(pid_t root);

// The PSS of one process in kB from /proc/<pid>/smaps_rollup (on Windows, which keeps no PSS, its
// private bytes); 0 when it is gone or unreadable.
long long pss_kb(pid_t pid);

// The PSS of the process and all its descendants, in kB.
long long tree_pss_kb(pid_t root);

}

#pragma once

// A browser of an earlier run that is still alive holds its profile folder locked, and the next
// session on that profile fails to start. These find such processes of one profile folder and end
// them. A process counts only when its own command line names that exact folder (as
// --user-data-dir), so no other browser of the machine is ever touched.

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::webdriver {

// True when the running process's command line names this profile folder as its user data folder.
bool command_line_names_profile(pid_t pid, std::filesystem::path const& profile);

// The processes that use the profile folder: the pid in the folder's lock (when it was taken on
// this host) and every process whose command line names the folder; each checked as above, our
// own process left out.
std::vector<pid_t> processes_of_profile(std::filesystem::path const& profile);

// Ends them: SIGTERM, then SIGKILL to what is left after the grace period. Returns the pids it
// ended (empty when there was none). Linux only: on Windows a Job object ends every browser of
// ours with the client, so none is ever left; elsewhere it finds nothing.
std::vector<pid_t> end_leftover_browser(std::filesystem::path const& profile,
                                        std::chrono::milliseconds grace = std::chrono::seconds(5));

}

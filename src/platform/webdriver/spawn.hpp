#pragma once

// Starting helper programs (drivers, a browser asked for its version) without a shell: the
// arguments reach the program exactly as given, whatever characters a configured path holds.

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::webdriver {

struct SpawnOptions {
    // The child leads a new process group, so that it and everything it starts can be ended
    // together and a Ctrl+C at the terminal reaches only us (we end it in order).
    bool own_process_group = false;
    // Standard input, output and error on /dev/null: a driver's chatter must not mix with the
    // console lines the operator reads.
    bool quiet = false;
    // The child gets SIGTERM when we end, however we end (SIGKILL, a crash, the OOM killer):
    // PR_SET_PDEATHSIG on Linux. The driver then never outlives the client.
    bool end_with_parent = false;
};

// Starts argv[0] (searched on PATH when it holds no "/") and returns its pid. The child starts
// with no blocked signals and default SIGINT/SIGTERM/SIGPIPE handling, and inherits no other
// descriptor than the standard three. Throws std::runtime_error when it cannot be started.
pid_t spawn(std::vector<std::string> const& argv, SpawnOptions const& options);

// Runs the program to its end and returns what it wrote to standard output (its error output is
// dropped: wrapper scripts write noise there); nothing
// when it cannot be started, exits with an error, or runs longer than the time-out (it is then
// killed).
std::optional<std::string> run_for_output(std::vector<std::string> const& argv, std::chrono::milliseconds timeout);

}

#pragma once

// The programs the client starts (the browser and its driver, Xvfb, the clipboard tool) and the
// environment it reads. Programs are started without a shell, so the arguments reach them exactly
// as given, whatever characters a configured path holds. A started program begins with no blocked
// signals and default SIGINT/SIGTERM/SIGPIPE/SIGHUP handling (the client blocks those in every
// thread for its signal thread, and children would inherit that), and inherits no descriptor of
// ours beyond the standard three and those it is given.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace platform::process {

// The value of the environment variable as UTF-8 text, or an empty text when it is not set.
std::string environment(char const* name);

// The program's command-line arguments as UTF-8 text, argv[0] first. On Windows they are read
// again through the wide-character command line, since argv holds them in the ANSI code page.
std::vector<std::string> arguments(int argc, char** argv);

// A regular file the current user may run.
bool is_executable_file(std::filesystem::path const& path);
// The same for a path given as UTF-8 text (on Windows the narrow path would be read in the ANSI
// code page instead).
bool is_executable_file(std::string const& path);

// The first executable file of that name in the folders of PATH, or nothing.
std::optional<std::string> find_on_path(std::string const& name);

struct SpawnOptions {
    // The child leads a new process group, so that it and everything it starts can be ended
    // together and a Ctrl+C at the terminal reaches only us (we end it in order).
    bool own_process_group = false;
    // Standard input, output and error on /dev/null: a program's chatter must not mix with the
    // console lines the operator reads.
    bool quiet = false;
    // The child gets SIGTERM when we end, however we end (SIGKILL, a crash, the OOM killer):
    // PR_SET_PDEATHSIG on Linux. The program then never outlives the client.
    bool end_with_parent = false;
    // With end_with_parent and own_process_group: the child is a small guardian that leads the
    // group, starts the program in it and waits. On our end it ends the whole group, the program
    // and whatever the program started (a driver's browser, which a driver that is simply killed
    // leaves running); it passes SIGTERM/SIGINT/SIGHUP on to the group and exits with the
    // program's own status when the program ends.
    bool guardian = false;
    // Descriptors of ours that the child receives as 3, 4, ... in this order (Xvfb's -displayfd).
    std::vector<int> inherited;
};

// Starts argv[0] (searched on PATH when it holds no "/") and returns its pid. Throws
// std::system_error (a Spanish message that names the program, and the errno) when it cannot be
// started, std::runtime_error when argv names no program.
pid_t spawn(std::vector<std::string> const& argv, SpawnOptions const& options = {});

// Waits for our child to end, for at most the time-out, and returns its wait status; nothing when
// it still runs. This is a real process on the real clock, not a program pause. Throws
// std::system_error when the child cannot be awaited (it is not ours).
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout);

// Runs the program to its end and returns what it wrote to standard output (its error output is
// dropped: wrapper scripts write noise there); nothing when it cannot be started, exits with an
// error, or runs longer than the time-out (it is then killed with everything it started).
std::optional<std::string> run_for_output(std::vector<std::string> const& argv, std::chrono::milliseconds timeout);

// A program started with a pipe to its standard input.
struct PipedChild {
    pid_t pid = -1;
    // Our end of the pipe (close-on-exec): the caller writes to it and closes it, which is the
    // program's end of input.
    int input = -1;
};

// Starts the program like spawn() with a pipe to its standard input; its output and error go to
// /dev/null, so a child it leaves behind (xclip's selection server) holds nothing of ours.
PipedChild spawn_with_input(std::vector<std::string> const& argv, SpawnOptions const& options = {});

// True while a process of that id runs. One that ended and waits to be collected by its parent
// does not count: it holds no file any more.
bool exists(pid_t pid);

// Waits on the real clock for each of the processes to be gone, for at most the grace period in
// all, then kills at once whatever of them is still there.
void wait_until_gone(std::vector<pid_t> const& pids, std::chrono::milliseconds grace);

#ifdef _WIN32
// Windows has neither process groups nor signals: a program started with own_process_group gets a
// Job object of its own, which holds it and every process it starts (and, with end_with_parent,
// kills them all when our last handle to it closes, however we end), and a console process group
// of its own. These end such a group: first a Ctrl+Break console event to its program, then, once
// the program has ended or after the grace period, the whole Job. Safe to call more than once.
void end_group(pid_t leader, std::chrono::milliseconds grace);

// True while a process of the program's Job still runs.
bool group_running(pid_t leader);
#endif

// Writes all of the text to the descriptor; false when the reader went away (or another error)
// first. A reader that died early must not end us with SIGPIPE: the signal is held back in this
// thread for the write and discarded if it came.
bool write_all(int fd, std::string_view text);

}

#pragma once

// A browser driver (chromedriver, geckodriver) running as a child process on a loopback port.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::webdriver {

class DriverProcess {
public:
    // The arguments of the driver for the port it must listen on.
    using ArgumentsForPort = std::function<std::vector<std::string>(int port)>;

    // Starts the executable (no shell, its own process group, input and output on /dev/null) on
    // a free loopback port and waits until its /status says it is ready. Throws std::runtime_error
    // with a Spanish message when it cannot start, exits, or is not ready within the time-out.
    static std::unique_ptr<DriverProcess> start(std::string const& executable, ArgumentsForPort const& arguments,
                                                std::chrono::milliseconds ready_timeout = std::chrono::seconds(20));

    // Ends the process group.
    ~DriverProcess();
    DriverProcess(DriverProcess const&) = delete;
    DriverProcess& operator=(DriverProcess const&) = delete;

    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }
    // "http://127.0.0.1:<port>"
    std::string base_url() const;
    // True while the driver has not exited.
    bool running();

    // SIGTERM to the whole process group (the driver and every browser it started), SIGKILL to
    // what is left after the grace period. Safe to call more than once and from another thread.
    void terminate(std::chrono::milliseconds grace = std::chrono::seconds(3)) noexcept;

private:
    DriverProcess(pid_t pid, int port);

    pid_t m_pid;
    int m_port;
    bool m_reaped = false;
    bool m_terminated = false;
    int m_exit_status = 0;
    std::mutex m_mutex;
};

// A loopback port that nothing listens on at the moment of asking.
int free_loopback_port();

}

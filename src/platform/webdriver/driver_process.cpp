#include "platform/webdriver/driver_process.hpp"

#include "platform/process/process.hpp"
#include "platform/webdriver/wire.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <stdexcept>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace platform::webdriver {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Whether the driver at this port says it is ready; false while it does not answer yet.
bool status_ready(Wire& wire, std::string const& base_url)
{
    try {
        if (wire.request("GET", base_url + "/status", nullptr, 2s) != 200)
            return false;
        auto answer = nlohmann::json::parse(wire.body(), nullptr, false);
        if (!answer.is_object())
            return false;
        auto value = answer.find("value");
        if (value == answer.end() || !value->is_object())
            return false;
        auto ready = value->find("ready");
        return ready != value->end() && ready->is_boolean() && ready->get<bool>();
    } catch (WireError const&) {
        return false;
    }
}

// Whether a process of the group is still running. Zombies do not count: a browser's child that
// died after its parent may wait a long time for someone to collect it, and it holds nothing.
bool group_has_running_members(pid_t group)
{
#ifdef _WIN32
    return platform::process::group_running(group);
#elif defined(__linux__)
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator("/proc", error)) {
        auto const name = entry.path().filename().native();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        auto const close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int parent = 0, member_group = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d %d", &state, &parent, &member_group) == 3 && member_group == group
            && state != 'Z' && state != 'X')
            return true;
    }
    return false;
#else
    return ::kill(-group, 0) == 0;
#endif
}

std::string exit_text(int status)
{
#ifdef _WIN32
    return "terminó con el código " + std::to_string(status);
#else
    if (WIFEXITED(status))
        return "terminó con el código " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "terminó por la señal " + std::to_string(WTERMSIG(status));
    return "terminó";
#endif
}

}

#ifdef _WIN32
int free_loopback_port()
{
    static bool const started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    SOCKET const socket_handle = started ? ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
    if (socket_handle == INVALID_SOCKET)
        throw std::runtime_error("No se pudo abrir un puerto local para el controlador del navegador");
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int length = sizeof address;
    bool const ok = ::bind(socket_handle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(socket_handle, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::closesocket(socket_handle);
    if (!ok)
        throw std::runtime_error("No se pudo abrir un puerto local para el controlador del navegador");
    return ntohs(address.sin_port);
}
#else
int free_loopback_port()
{
    int const socket_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_fd < 0)
        throw std::runtime_error("No se pudo abrir un puerto local para el controlador del navegador");
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    bool const ok = ::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(socket_fd);
    if (!ok)
        throw std::runtime_error("No se pudo abrir un puerto local para el controlador del navegador");
    return ntohs(address.sin_port);
}
#endif

DriverProcess::DriverProcess(pid_t pid, int port)
    : m_pid(pid)
    , m_port(port)
{
}

DriverProcess::~DriverProcess()
{
    terminate();
}

std::string DriverProcess::base_url() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::unique_ptr<DriverProcess> DriverProcess::start(std::string const& executable, ArgumentsForPort const& arguments,
                                                    std::chrono::milliseconds ready_timeout)
{
    // The port is free when asked but another program may take it before the driver binds it;
    // a driver that exits at once is therefore tried again on a new port.
    std::string last_failure;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int const port = free_loopback_port();
        std::vector<std::string> argv {executable};
        for (auto& argument : arguments(port))
            argv.push_back(std::move(argument));
        platform::process::SpawnOptions options;
        options.own_process_group = true;
        options.quiet = true;
        options.end_with_parent = true;
        options.guardian = true;
        pid_t const pid = platform::process::spawn(argv, options);
        std::unique_ptr<DriverProcess> process(new DriverProcess(pid, port));

        // The driver is a real process on the real clock: these pauses and this deadline do not
        // go through the host, whose clock tests replace with one that does not move by itself.
        Wire wire;
        auto const base_url = process->base_url();
        auto const deadline = SteadyClock::now() + ready_timeout;
        while (true) {
            if (!process->running()) {
                last_failure = "El controlador del navegador " + executable + " " + exit_text(process->m_exit_status)
                    + " al iniciar";
                break;
            }
            if (status_ready(wire, base_url))
                return process;
            if (SteadyClock::now() >= deadline) {
                process->terminate();
                throw std::runtime_error("El controlador del navegador " + executable + " no respondió en "
                                         + std::to_string(ready_timeout.count() / 1000)
                                         + " s: revise que sea ejecutable y corresponda a este sistema");
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    throw std::runtime_error(last_failure);
}

bool DriverProcess::running()
{
    std::lock_guard lock(m_mutex);
    if (m_reaped)
        return false;
#ifdef _WIN32
    try {
        if (auto const status = platform::process::wait_for_exit(m_pid, 0ms)) {
            m_reaped = true;
            m_exit_status = *status;
            return false;
        }
    } catch (std::system_error const&) {
        m_reaped = true;
        return false;
    }
    return true;
#else
    int status = 0;
    pid_t const result = ::waitpid(m_pid, &status, WNOHANG);
    if (result == m_pid || (result < 0 && errno == ECHILD)) {
        m_reaped = true;
        m_exit_status = status;
        return false;
    }
    return true;
#endif
}

void DriverProcess::terminate(std::chrono::milliseconds grace) noexcept
{
    std::lock_guard lock(m_mutex);
    if (m_terminated)
        return;
    m_terminated = true;
#ifdef _WIN32
    // The driver's Job holds it and every browser it started: a console event asks the driver to
    // end, and the Job ends whatever is left after the grace period.
    platform::process::end_group(m_pid, grace);
    if (!m_reaped) {
        try {
            m_exit_status = platform::process::wait_for_exit(m_pid, 2s).value_or(m_exit_status);
        } catch (std::system_error const&) {
        }
        m_reaped = true;
    }
    auto const swept = SteadyClock::now() + std::chrono::seconds(2);
    while (group_has_running_members(m_pid) && SteadyClock::now() < swept)
        std::this_thread::sleep_for(10ms);
#else
    // The driver leads its own process group, and the browsers it starts stay in it; signalling
    // the group reaches them even when the driver is already gone.
    ::kill(-m_pid, SIGTERM);
    auto const deadline = SteadyClock::now() + grace;
    while (!m_reaped) {
        int status = 0;
        pid_t const result = ::waitpid(m_pid, &status, WNOHANG);
        if (result == m_pid || (result < 0 && errno == ECHILD)) {
            m_reaped = true;
            m_exit_status = status;
            break;
        }
        if (SteadyClock::now() >= deadline)
            break;
        std::this_thread::sleep_for(20ms);
    }
    // Whatever is left of the group (a hung driver, a browser that ignored SIGTERM) is killed.
    while (group_has_running_members(m_pid) && SteadyClock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ::kill(-m_pid, SIGKILL);
    if (!m_reaped) {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_reaped = true;
        m_exit_status = status;
    }
    // A killed member that is not our child (the driver under its guardian, a browser) ends a
    // moment later: nothing of the group may still run when this returns.
    auto const swept = SteadyClock::now() + std::chrono::seconds(2);
    while (group_has_running_members(m_pid) && SteadyClock::now() < swept)
        std::this_thread::sleep_for(10ms);
#endif
}

}

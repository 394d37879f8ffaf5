#include "platform/host.hpp"

#include "platform/clipboard/clipboard.hpp"
#include "platform/console/console.hpp"

#include <csignal>
#include <ctime>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

namespace platform {

namespace {

Host* g_current = nullptr;

Host& real_host()
{
    static RealHost instance;
    return instance;
}

std::mutex g_hooks_mutex;
std::vector<std::function<void()>> g_hooks;
// Held for the whole run of the hooks: a signal that arrives while host().exit is running them
// must wait for them to finish instead of ending the process half-way.
std::mutex g_running_mutex;

}

Host& host()
{
    return g_current ? *g_current : real_host();
}

void exit_process(int status)
{
    host().exit(status);
    // A host's exit never returns; the compiler can't see that through the virtual call.
    std::abort();
}

ScopedHost::ScopedHost(Host& replacement)
    : m_previous(g_current)
{
    g_current = &replacement;
}

ScopedHost::~ScopedHost()
{
    g_current = m_previous;
}

std::chrono::minutes Host::utc_offset(Clock::time_point at)
{
    std::time_t const seconds = Clock::to_time_t(at);
    std::tm local{};
#ifdef _WIN32
    if (localtime_s(&local, &seconds) != 0)
        return std::chrono::minutes(0);
    return std::chrono::duration_cast<std::chrono::minutes>(std::chrono::seconds(_mkgmtime(&local) - seconds));
#else
    if (!localtime_r(&seconds, &local))
        return std::chrono::minutes(0);
    return std::chrono::duration_cast<std::chrono::minutes>(std::chrono::seconds(local.tm_gmtoff));
#endif
}

void RealHost::write_line(std::string_view line)
{
    console::write_line(line);
}

Clock::time_point RealHost::now()
{
    return Clock::now();
}

void RealHost::sleep_for(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

std::string Host::clipboard_text()
{
    return clipboard::get_text();
}

void RealHost::set_clipboard_text(std::string const& text)
{
    clipboard::set_text(text);
}

void RealHost::exit(int status)
{
    run_shutdown_hooks();
    std::fflush(stdout);
    std::_Exit(status);
}

void at_shutdown(std::function<void()> hook)
{
    // A normal return from main runs the hooks too.
    static bool const at_exit_registered = [] {
        std::atexit(run_shutdown_hooks);
        return true;
    }();
    (void)at_exit_registered;
    std::lock_guard lock(g_hooks_mutex);
    g_hooks.push_back(std::move(hook));
}

void run_shutdown_hooks()
{
    std::lock_guard running(g_running_mutex);
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(g_hooks_mutex);
        hooks.swap(g_hooks);
    }
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
        try {
            (*it)();
        } catch (std::exception const&) {
            // Shutting down goes on: the other hooks still have to end their processes.
        }
    }
}

#ifdef _WIN32
namespace {

// The status a console event ends the client with: the one the same request gives on Linux
// (128 + SIGINT for Ctrl+C, 128 + SIGTERM for the others).
int status_of_console_event(DWORD event)
{
    return event == CTRL_C_EVENT ? 128 + 2 : 128 + 15;
}

// Called by the system on a thread of its own: Ctrl+C, Ctrl+Break, the console window closed, the
// user logging off or the machine shutting down. The shutdown work runs here, and the process
// ends before the handler returns, so the system's default end never cuts it short.
BOOL WINAPI console_event(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        console::write_line("Deteniendo cliente..");
        run_shutdown_hooks();
        std::fflush(stdout);
        std::_Exit(status_of_console_event(event));
    default:
        return FALSE;
    }
}

}

void install_signal_handlers()
{
    SetConsoleCtrlHandler(console_event, TRUE);
}
#else
void install_signal_handlers()
{
    // The signals are taken by a thread of their own through sigwait, so that the shutdown work
    // (HTTP to the driver, ending processes) runs outside a signal handler while the main thread
    // may be blocked in a sleep or a request.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The terminal closed: the operator is gone, as with Ctrl+C.
    sigaddset(&set, SIGHUP);
    // Blocked in every thread, SIGPIPE no longer kills the process when the console goes away
    // (the write just fails); the console then sends it to the process on purpose, and this
    // thread ends the client in order.
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int signal_number = 0;
        if (sigwait(&set, &signal_number) != 0)
            return;
        console::write_line("Deteniendo cliente..");
        run_shutdown_hooks();
        std::fflush(stdout);
        std::_Exit(128 + signal_number);
    }).detach();
}

#endif

}

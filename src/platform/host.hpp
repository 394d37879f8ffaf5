#pragma once

// The one seam between the client and the machine it runs on. Only platform/ talks to the
// console, the wall clock, sleeping, the clipboard and process exit; the rest of the program
// reaches them through host(), which main installs and tests replace with a scoped double.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

using Clock = std::chrono::system_clock;

class Host {
public:
    virtual ~Host() = default;

    // Writes one finished console line (no line feed) and flushes it at once.
    virtual void write_line(std::string_view line) = 0;

    // The current UTC time.
    virtual Clock::time_point now() = 0;

    // How far the operator's local clock is ahead of UTC at that moment (negative west of
    // Greenwich). The web client shows its dates in local time. By default the machine's zone.
    virtual std::chrono::minutes utc_offset(Clock::time_point at);

    // Every pause of the program goes through here, so a test can run 240 s of pauses in no time.
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;

    // Replaces the text of the system clipboard; throws std::runtime_error when it cannot.
    virtual void set_clipboard_text(std::string const& text) = 0;

    // The text the system clipboard holds now; throws std::runtime_error when it cannot be read.
    // By default the machine's clipboard.
    virtual std::string clipboard_text();

    // Ends the process. Test doubles throw a type that is not a std::exception instead, so that
    // no operation's guard can swallow it.
    [[noreturn]] virtual void exit(int status) = 0;
};

// The host in use: the real one unless a ScopedHost has replaced it.
Host& host();

// Ends the process through the host; for callers that are themselves [[noreturn]].
[[noreturn]] void exit_process(int status);

class ScopedHost {
public:
    explicit ScopedHost(Host& replacement);
    ~ScopedHost();
    ScopedHost(ScopedHost const&) = delete;
    ScopedHost& operator=(ScopedHost const&) = delete;

private:
    Host* m_previous;
};

// The machine itself: standard output, the system clock, the system clipboard, std::exit.
class RealHost final : public Host {
public:
    void write_line(std::string_view line) override;
    Clock::time_point now() override;
    void sleep_for(std::chrono::milliseconds duration) override;
    void set_clipboard_text(std::string const& text) override;
    [[noreturn]] void exit(int status) override;
};

// Work that must run before the process ends, whatever way it ends (a normal exit, host().exit,
// or SIGINT/SIGTERM): ending the browser session and its driver. Hooks run once, newest first.
void at_shutdown(std::function<void()> hook);
void run_shutdown_hooks();

// Installs handlers for SIGINT and SIGTERM: they print "Deteniendo cliente..", run the shutdown
// hooks and end the process with 128 + the signal's number.
void install_signal_handlers();

}

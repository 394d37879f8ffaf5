#pragma once

// A host for tests: records the console lines and the pauses, keeps a fake clock that the
// pauses advance, and turns process exit into an ExitCalled throw.

#include "platform/host.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Thrown by FakeHost::exit. Deliberately not a std::exception: no guard of the program catches it.
struct ExitCalled {
    int status;
};

class FakeHost final : public platform::Host {
public:
    // The fake clock starts at 2026-12-15 10:00:00 UTC unless told otherwise.
    FakeHost();

    void write_line(std::string_view line) override;
    platform::Clock::time_point now() override;
    std::chrono::minutes utc_offset(platform::Clock::time_point at) override;
    void sleep_for(std::chrono::milliseconds duration) override;
    void set_clipboard_text(std::string const& text) override;
    // The last text set, unless clipboard_reads scripts what the clipboard holds at each read.
    std::string clipboard_text() override;
    [[noreturn]] void exit(int status) override;

    std::vector<std::string> lines;
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<std::string> clipboard_texts;
    platform::Clock::time_point clock;
    // The local zone's offset from UTC; UTC itself unless a test says otherwise.
    std::chrono::minutes zone_offset{0};

    // What each read of the clipboard finds, first to last (another program's text, say); once
    // used up, reads find the last text set.
    std::vector<std::string> clipboard_reads;
    // When set, set_clipboard_text throws std::runtime_error with this message.
    std::optional<std::string> clipboard_failure;
    // Runs after every pause, with the fake clock already advanced: lets a test change the page.
    std::function<void(std::chrono::milliseconds)> on_sleep;
    // Also copy each line to stdout (useful while debugging a test).
    bool echo = false;

    std::chrono::milliseconds total_sleep() const;
    // True when the lines contain the expected ones in this order (others may stand between).
    bool has_lines_in_order(std::vector<std::string> const& expected) const;
    std::size_t count_line(std::string const& line) const;
};

// True when `expected` appear in `lines` in this order (other lines may stand between).
bool lines_in_order(std::vector<std::string> const& lines, std::vector<std::string> const& expected);

// Installs a FakeHost for the lifetime of the fixture object.
struct ScopedFakeHost {
    FakeHost host;
    platform::ScopedHost scope{host};
};

}

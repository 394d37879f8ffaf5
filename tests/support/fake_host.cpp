/*
 * Implements platform::Host for tests with in-memory state. Written lines, pauses and clipboard
 * texts go into public vectors for tests to inspect, and the clock moves only when sleep_for adds
 * a pause to it. exit throws ExitCalled so a test can catch the program's exit.
 */
#include "support/fake_host.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace testing_support {

// The clock starts at a fixed instant, so time-dependent output is the same on every run.
FakeHost::FakeHost()
    : clock(std::chrono::sys_days(std::chrono::year_month_day(std::chrono::year(2026), std::chrono::December, std::chrono::day(15)))
          + std::chrono::hours(10))
{
}

void FakeHost::write_line(std::string_view line)
{
    lines.emplace_back(line);
    if (echo)
        std::printf("%.*s\n", int(line.size()), line.data());
}

platform::Clock::time_point FakeHost::now()
{
    return clock;
}

std::chrono::minutes FakeHost::utc_offset(platform::Clock::time_point)
{
    return zone_offset;
}

void FakeHost::sleep_for(std::chrono::milliseconds duration)
{
    sleeps.push_back(duration);
    // The clock advances before on_sleep runs, so the hook sees the time after the pause.
    clock += duration;
    if (on_sleep)
        on_sleep(duration);
}

std::string FakeHost::clipboard_text()
{
    // Scripted reads are used first, front to back, even when clipboard_failure is set. The
    // failure only reaches reads made after the script runs out.
    if (!clipboard_reads.empty()) {
        auto text = clipboard_reads.front();
        clipboard_reads.erase(clipboard_reads.begin());
        return text;
    }
    if (clipboard_failure)
        throw std::runtime_error(*clipboard_failure);
    return clipboard_texts.empty() ? std::string() : clipboard_texts.back();
}

void FakeHost::set_clipboard_text(std::string const& text)
{
    if (clipboard_failure)
        throw std::runtime_error(*clipboard_failure);
    clipboard_texts.push_back(text);
}

void FakeHost::exit(int status)
{
    throw ExitCalled{status};
}

std::chrono::milliseconds FakeHost::total_sleep() const
{
    std::chrono::milliseconds total{0};
    for (auto pause : sleeps)
        total += pause;
    return total;
}

bool FakeHost::has_lines_in_order(std::vector<std::string> const& expected) const
{
    return lines_in_order(lines, expected);
}

// Each expected line is searched for after the previous match. With lines a,b,c,a, the sequence
// c,a is found, but b,a,b is not.
bool lines_in_order(std::vector<std::string> const& lines, std::vector<std::string> const& expected)
{
    auto at = lines.begin();
    for (auto const& line : expected) {
        at = std::find(at, lines.end(), line);
        if (at == lines.end())
            return false;
        ++at;
    }
    return true;
}

std::size_t FakeHost::count_line(std::string const& line) const
{
    return std::size_t(std::count(lines.begin(), lines.end(), line));
}

}

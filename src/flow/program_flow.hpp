#pragma once

// The program flow: the start-up sequence that links the browser session to a tenant, and the
// endless polling loop that hands each due campaign and each pending notification to the stages
// that deliver it.

#include "backend/records.hpp"
#include "delivery/direct_send.hpp"
#include "platform/files/folder_lock.hpp"
#include "platform/webdriver/webdriver.hpp"
#include "webclient/page_check.hpp"
#include "run/context.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace flow {

// Takes the application root for this process: the lock on ROOT/data/, held until the process
// ends. Delivering and checking the page take it alone; a command that only reads may share it.
// When another process holds it, throws std::runtime_error with the operator's line, which names
// the root and the owner's process id.
std::unique_ptr<platform::files::FolderLock> hold_root(std::filesystem::path const& root,
                                                       platform::files::LockMode mode = platform::files::LockMode::Exclusive);

// Starts the browser session, opens the home address, creates `wait` and runs start_up_and_poll.
// Never returns; the process ends on the exit path, at the login time-out, or by a signal.
// Errors of the session start, of the home address or of `wait` pass to the caller.
[[noreturn]] void main(run::Context& ctx);

// `tolvane-cliente --check-page`: starts the browser on the profile as usual, opens the home
// address, waits for the login and checks every locator of the page table in the state in which
// the client uses it, sending nothing. Prints the table; 0 when every checked locator was found.
int check_page_main(run::Context& ctx);

// Login wait, identification, tenant lookup, token, then the polling loop; the exit path when
// there is no number or no tenant. `between_cycles` runs after every cycle (the browser watchdog);
// the context's page watch watches the page in every cycle.
[[noreturn]] void start_up_and_poll(run::Context& ctx, platform::webdriver::WebDriver& driver, platform::webdriver::Wait const& wait,
                                    std::function<void()> const& between_cycles = {});

// The lines the loop repeats at most so often, and when each was last printed.
struct RepeatedLines {
    // Per skipped campaign: at most once an hour.
    std::map<std::string, std::chrono::system_clock::time_point> skip_lines;
    // The line about an unwritable journal: at most once a minute; nothing while it is writable.
    std::optional<std::chrono::system_clock::time_point> storage_reported_at;
};

// One cycle of the polling loop, pauses included: the outbox of status writes is sent first, then
// an interrupted campaign is resumed, else the campaign list is polled. A listed campaign the
// client cannot finish now (its status write given up or still waiting, its expansion refused
// for good, or waiting for a batch that may still land) is skipped, and the next one is taken. A
// journal that is no longer the file at its path ends the process (status 1); one that cannot be
// written pauses the cycle (nothing is sent) with a line at most once a minute.
// With the context's page watch, the canary comes before each campaign and notification batch, and the
// breaker runs inside a campaign.
void run_cycle(run::Context& ctx, platform::webdriver::WebDriver& driver, platform::webdriver::Wait const& wait, RepeatedLines& memory);

// The poll of the campaign list: the campaigns of its `results` (none when they are not a list),
// or nothing after an error.
std::optional<std::vector<backend::Campaign>> poll_campaign_list(run::Context& ctx);

// True when the campaign is due at `now`; nothing when its send_at cannot be read.
std::optional<bool> is_due(backend::Campaign const& campaign);

// Prints the exit path's lines, waits 30 s, closes the browser and ends the process.
[[noreturn]] void exit_path(run::Context& ctx, platform::webdriver::WebDriver& driver);

}

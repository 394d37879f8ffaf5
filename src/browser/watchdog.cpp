/*
 * Keeps one WebDriver alive for the whole run while the browser behind it may be replaced. Every
 * command is forwarded to the session in m_session, and found elements are re-tagged so that later
 * element calls come back through the wrapper. restart_if_due measures memory and elapsed hours
 * and checks them through restart_reason. When a restart is due it drops the session, waits for
 * its old process tree to exit, starts a new session with the stored Start function, reopens home
 * and runs the login wait. m_started is reset on each start, so hours always count from the latest
 * session.
 */
#include "browser/watchdog.hpp"

#include "browser/login.hpp"
#include "platform/console/console.hpp"
#include "platform/process/process.hpp"
#include "platform/webdriver/driver_process.hpp"
#include "platform/webdriver/process_memory.hpp"
#include "settings/settings.hpp"

#include <cstdio>

namespace browser {

using platform::say;

namespace {

std::string hours_text(double hours)
{
    char text[32];
    // Two decimals for the console line, e.g. 1.5 becomes "1.50".
    std::snprintf(text, sizeof text, "%.2f", hours);
    return text;
}

}

std::optional<std::string> restart_reason(long long memory_mb, double hours, long long max_memory_mb,
                                          std::optional<double> restart_hours)
{
    // Memory is checked first, so when both limits are passed only memory is reported. Memory must
    // exceed its limit strictly, while hours only need to reach theirs: with restart_hours 24, an
    // age of 24.0 hours restarts.
    if (memory_mb > max_memory_mb)
        return "memoria: " + std::to_string(memory_mb) + " MB usados, el límite es " + std::to_string(max_memory_mb)
            + " MB (browser.max_memory_mb)";
    // By default only memory restarts the browser: the session stays one for the whole run.
    if (restart_hours && hours >= *restart_hours)
        return "tiempo: " + hours_text(hours) + " h en marcha, el límite es " + hours_text(*restart_hours)
            + " h (browser.restart_hours)";
    return std::nullopt;
}

WatchedBrowser::WatchedBrowser(Start start)
    : m_start(std::move(start))
    , m_session(m_start())
    , m_started(platform::now_utc())
{
}

platform::webdriver::Element WatchedBrowser::find_element(std::string const& xpath)
{
    auto element = m_session->find_element(xpath);
    // Re-pointing the element at the wrapper sends its clicks, keys and pictures to whichever
    // session is current, not to the session that found it.
    element.driver = this;
    return element;
}

std::vector<platform::webdriver::Element> WatchedBrowser::find_elements(std::string const& xpath)
{
    auto elements = m_session->find_elements(xpath);
    for (auto& element : elements)
        element.driver = this;
    return elements;
}

long long WatchedBrowser::memory_mb() const
{
    auto const* process = m_session->process();
    // Without a process handle memory reads 0, so a non-negative limit is never passed and only
    // the time rule can restart that session.
    if (!process)
        return 0;
    // Integer division truncates kilobytes to megabytes, e.g. 1536000 KB gives 1500 MB.
    return platform::webdriver::tree_pss_kb(process->pid()) / 1024;
}

bool WatchedBrowser::restart_if_due(run::Context& ctx, std::string const& home, platform::webdriver::Wait const& wait)
{
    auto const memory = memory_mb();
    // Elapsed time in fractional hours, e.g. 90 minutes gives 1.5.
    double const hours = std::chrono::duration<double, std::ratio<3600>>(platform::now_utc() - m_started).count();
    auto const& values = ctx.settings;
    auto reason = restart_reason(memory, hours, values.BROWSER_MAX_MEMORY_MB, values.BROWSER_RESTART_HOURS);
    if (!reason)
        return false;
    say("Reiniciando el navegador por " + *reason);
    std::vector<pid_t> tree;
    // The tree is read before the reset, while the old session's process is still reachable
    // through it.
    if (auto const* process = m_session->process())
        tree = platform::webdriver::process_tree(process->pid());
    m_session.reset();
    // The new browser must not find the profile still locked by the old one; only the processes
    // of our own session's tree are touched.
    platform::process::wait_until_gone(tree, std::chrono::seconds(10));
    m_session = m_start();
    m_started = platform::now_utc();
    m_session->navigate_to(home);
    // Returns at once when the account is still linked on the same profile.
    verify_auth_wsp_web(ctx, wait);
    say("Navegador reiniciado con el mismo perfil, memoria:", std::to_string(memory_mb()) + " MB");
    return true;
}

}

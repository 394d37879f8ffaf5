// A campaign of 20 messages delivered through the picture path, without attachment, to the
// simulated web client in Chromium. Every message spends 6.6 s in the fixed pauses of the
// delivery; what the wall time adds to that is the overhead this benchmark reports, split into
// the browser's share (WebDriver commands), the clipboard, and the rest (the client itself and
// the status write-back). The checks just before each send key (the message box's text read back,
// the open chat's header read when the chat is verified and again before the key) are booked apart
// as well: they must add less than 150 ms per message.

#include "backend/records.hpp"
#include "delivery/campaign_delivery.hpp"
#include "webclient/page_table.hpp"
#include "delivery/sim_page.hpp"
#include "support/memory_journal.hpp"
#include "support/test_context.hpp"
#include "support/sim_process.hpp"
#include "settings/settings.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace webdriver = platform::webdriver;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int message_count = 20;
constexpr auto fixed_pauses_per_message = 6600ms;
constexpr double checks_goal_seconds = 0.150;

// Forwards every command to the real session and adds up the time each kind of command takes.
// Elements are handed out as its own, so that their clicks and keys are timed too.
class TimedDriver final : public webdriver::WebDriver {
public:
    // The checks are told by the locators of the table the delivery reads.
    TimedDriver(webclient::PageTable const& page, webdriver::WebDriver& inner)
        : m_inner(inner)
        , m_check_xpaths {page.xpath(webclient::Locator::message_box_text), page.xpath(webclient::Locator::caption_box_text),
                          page.xpath(webclient::Locator::chat_header_title)}
        , m_chat_picture_xpath(page.xpath(webclient::Locator::chat_picture))
    {
    }

    // The time of the checks before the key: the lookups of their locators, the header picture's
    // lookup without waiting (the delivery's own picture check waits through find_element), and
    // the reads of what they found.
    Clock::duration checks{0};

    std::map<std::string, std::pair<int, Clock::duration>> commands;
    Clock::duration total() const
    {
        Clock::duration sum{0};
        for (auto const& [name, entry] : commands)
            sum += entry.second;
        return sum;
    }

    void navigate_to(std::string const& url) override { timed("navigate_to", [&] { m_inner.navigate_to(url); }); }
    webdriver::Element find_element(std::string const& xpath) override
    {
        webdriver::Element found;
        auto const start = Clock::now();
        timed("find_element", [&] { found = m_inner.find_element(xpath); });
        book_check(xpath, start, {found}, false);
        return {this, found.id};
    }
    std::vector<webdriver::Element> find_elements(std::string const& xpath) override
    {
        std::vector<webdriver::Element> found;
        auto const start = Clock::now();
        timed("find_elements", [&] { found = m_inner.find_elements(xpath); });
        book_check(xpath, start, found, true);
        for (auto& element : found)
            element.driver = this;
        return found;
    }
    void element_click(std::string const& id) override { timed("element_click", [&] { m_inner.element_click(id); }); }
    void element_send_keys(std::string const& id, std::string const& text) override
    {
        // Typing a number and pressing keys (Enter, Ctrl+V) cost differently: booked apart.
        bool special = text.rfind("\xEE\x80", 0) == 0;
        timed(special ? "element_send_keys/keys" : "element_send_keys/text", [&] { m_inner.element_send_keys(id, text); });
    }
    std::string get_element_text(std::string const& id) override
    {
        std::string text;
        auto const start = Clock::now();
        timed("get_element_text", [&] { text = m_inner.get_element_text(id); });
        if (m_check_ids.contains(id))
            checks += Clock::now() - start;
        return text;
    }
    std::optional<std::string> get_element_attribute(std::string const& id, std::string const& name) override
    {
        std::optional<std::string> value;
        auto const start = Clock::now();
        timed("get_element_attribute", [&] { value = m_inner.get_element_attribute(id, name); });
        if (m_check_ids.contains(id))
            checks += Clock::now() - start;
        return value;
    }
    void perform_actions(std::string const& keys) override { timed("perform_actions", [&] { m_inner.perform_actions(keys); }); }
    std::string get_page_source() override { return m_inner.get_page_source(); }
    std::string take_screenshot() override { return m_inner.take_screenshot(); }
    void close_window() override { m_inner.close_window(); }
    void delete_session() override { m_inner.delete_session(); }

private:
    // Books the time of a command also when it fails (the presence wait's lookups that find
    // nothing are part of the cost).
    struct Booking {
        TimedDriver& driver;
        char const* name;
        Clock::time_point start = Clock::now();
        ~Booking()
        {
            auto& entry = driver.commands[name];
            ++entry.first;
            entry.second += Clock::now() - start;
        }
    };
    template<typename Call>
    void timed(char const* name, Call const& call)
    {
        Booking booking{*this, name};
        call();
    }

    void book_check(std::string const& xpath, Clock::time_point start, std::vector<webdriver::Element> const& found, bool many)
    {
        bool const check = std::find(m_check_xpaths.begin(), m_check_xpaths.end(), xpath) != m_check_xpaths.end();
        // The header's picture is looked up with find_elements only by the header check.
        bool const header_picture = xpath == m_chat_picture_xpath && many;
        if (!check && !header_picture)
            return;
        checks += Clock::now() - start;
        for (auto const& element : found)
            m_check_ids.insert(element.id);
    }

    webdriver::WebDriver& m_inner;
    std::vector<std::string> m_check_xpaths;
    std::string m_chat_picture_xpath;
    std::set<std::string> m_check_ids;
};

double seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

}

int main()
{
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "delivery_bench needs a display: run it under xvfb-run\n");
        return 1;
    }
    json contacts = json::array();
    json messages = json::array();
    for (int i = 0; i < message_count; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "519000000%02d", i);
        contacts.push_back({{"name", "Cliente " + std::to_string(i)}, {"number", number}, {"picture", "u"}});
        messages.push_back({{"id", 500 + i}, {"campaign", 9}, {"contact_number", std::string(number).substr(2)},
                            {"message", "Hola cliente " + std::to_string(i) + "\nPromoción de diciembre\n"},
                            {"attachment_status", false}, {"status_send", "por enviar"}});
    }
    json scenario = {
        {"backend", {{"clients", {{"51999888777", "tienda"}}}, {"tenants", {{"tienda", {{"token", "tok-bench"}}}}}}},
        {"web",
         {{"account", {{"number", "51999888777"}, {"name", "Tienda Demo"}}},
          {"qr", {{"mode", "linked"}}},
          {"contacts", contacts}}}};

    testing_support::SimProcess sim(scenario);
    auto profile = delivery_test::fresh_folder("delivery-bench-profile");
    delivery_test::RecordingHost host;
    host.echo = false;
    platform::ScopedHost scope(host);
    int status = 0;
    {
        auto session = delivery_test::start_browser(profile);
        testing_support::TestContext context;
        context.values.host_api = sim.tenant_url("tienda");
        context.values.token_key = "tok-bench";
        context.values.path_source = profile.string() + "/";
        auto& ctx = context.ctx;
        session->navigate_to(sim.web_url() + "/");
        webdriver::Wait{*session, 20s}.until_present("(//div[contains(@class, 'copyable-text selectable-text')])[1]");

        TimedDriver driver(ctx.page, *session);
        webdriver::Wait wait{driver, 20s};
        // The records are read into their structs as the back end's reader does, before the clock.
        std::vector<backend::Message> listed;
        for (auto const& record : messages)
            listed.push_back(backend::parse_message(record));
        auto const campaign = backend::parse_campaign(json{{"id", 9}, {"attached_file", nullptr}});
        host.slept = 0ms;
        auto start = Clock::now();
        delivery::iterate_messages(ctx, listed, driver, wait, campaign, false);
        auto wall = Clock::now() - start;

        int sent = 0;
        for (auto const& message : listed)
            sent += message.status_send() == "enviado";
        auto const pauses = std::chrono::duration_cast<Clock::duration>(host.slept);
        auto const overhead = wall - pauses;
        auto const browser = driver.total();
        auto const clipboard = host.clipboard_time;
        std::printf("messages: %d, sent through the picture path: %d\n", message_count, sent);
        std::printf("wall time: %.3f s, fixed pauses: %.3f s (expected %.1f s)\n", seconds(wall), seconds(pauses),
                    seconds(fixed_pauses_per_message * message_count));
        std::printf("overhead per message: %.3f s (goal < 0.5 s)\n", seconds(overhead) / message_count);
        std::printf("  browser (WebDriver commands): %.3f s per message\n", seconds(browser) / message_count);
        std::printf("  clipboard: %.3f s per message\n", seconds(clipboard) / message_count);
        std::printf("  client and status write-back: %.3f s per message\n",
                    seconds(overhead - browser - clipboard) / message_count);
        double const checks = seconds(driver.checks) / message_count;
        std::printf("read-back and chat header check before the key: %.1f ms per message (goal < %.0f ms; "
                    "part of the browser's share above)\n",
                    1000.0 * checks, 1000.0 * checks_goal_seconds);
        for (auto const& [name, entry] : driver.commands)
            std::printf("    %-22s %4d calls, %.1f ms each\n", name.c_str(), entry.first,
                        1000.0 * seconds(entry.second) / entry.first);
        if (sent != message_count || seconds(overhead) / message_count >= 0.5 || checks >= checks_goal_seconds)
            status = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(profile, ignored);
    return status;
}

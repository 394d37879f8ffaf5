// The entry unit: loads the configuration (its first line is "BASE_DIR:"), sets the run's values
// and runs the program flow. Without options the client delivers; `--check-page` checks
// the web client's page and ends; `--help` describes both.

#include "backend/connection.hpp"
#include "flow/operator_commands.hpp"
#include "flow/program_flow.hpp"
#include "platform/display/virtual_display.hpp"
#include "platform/console/console.hpp"
#include "platform/host.hpp"
#include "platform/http/http.hpp"
#include "platform/process/process.hpp"
#include "run/context.hpp"
#include "settings/settings.hpp"
#include "webclient/page_override.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

int main(int argc, char** argv)
{
    bool check_page = false;
    bool show_journal = false;
    std::optional<std::string> release;
    // The arguments as UTF-8 text on every system (Windows hands argv over in the ANSI code page).
    auto const arguments = platform::process::arguments(argc, argv);
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        std::string_view const option = arguments[i];
        if (option == "--help" || option == "-h") {
            return flow::help_main();
        }
        bool const alone = !check_page && !show_journal && !release;
        if (option == "--check-page" && alone) {
            check_page = true;
            continue;
        }
        if (option == "--journal" && alone) {
            show_journal = true;
            continue;
        }
        if (option == "--release" && alone && i + 1 < arguments.size()) {
            release = arguments[++i];
            continue;
        }
        platform::say("Opción desconocida:", option, "(tolvane-cliente --help describe las opciones)");
        return 2;
    }

    // The run's values and its one HTTP client, handed down to everything that needs them.
    settings::Values values;
    if (show_journal || release) {
        // Only the journal is read or written: no browser, no display, no back end.
        try {
            settings::load(values, settings::application_root());
            settings::set_process_values(values);
            if (show_journal) {
                // Reading needs no ownership of the root: it works beside a delivering client.
                return flow::journal_main(values);
            }
            // A release changes what a delivering client would do next: only with the root to itself.
            auto const root_lock = flow::hold_root(values.BASE_DIR);
            // The release only addresses the write it notes; nothing goes out through this client.
            platform::http::Client http;
            return flow::release_main(backend::Connection{values, http}, *release);
        } catch (std::exception const& e) {
            platform::say(e.what());
            return 1;
        }
    }

    // SIGINT and SIGTERM end the browser session and its driver before the process ends.
    platform::install_signal_handlers();
    // The page table and the client's own display last the whole run. Held out here, the display
    // is still there when a failure runs the shutdown hooks, which end it after the browser.
    webclient::PageTable page;
    std::unique_ptr<platform::display::VirtualDisplay> display;
    try {
        settings::load(values, settings::application_root());
        settings::set_process_values(values);
        // One client per root, for the whole run: a second one on the same root would drive the
        // first one's browser and send to the wrong chats. Released by the system at any end.
        static auto const root_lock = flow::hold_root(values.BASE_DIR);
        // The operator's corrections of the page's locators, before any browser starts.
        page = webclient::use_overrides(values.BASE_DIR);
        // Without a desktop (a server, a service) the browser and the clipboard get a display of
        // the client's own.
        display = platform::display::start_if_wanted(values.BROWSER_VIRTUAL_DISPLAY);
        platform::http::Client http;
        if (check_page) {
            // The check sends nothing and notes nothing: a journal in memory stands in for the file.
            journal::Journal unused(journal::Journal::InMemory{});
            run::Context ctx{values, http, unused, page, nullptr, display.get()};
            int const status = flow::check_page_main(ctx);
            platform::run_shutdown_hooks();
            return status;
        }
        // The journal is opened before anything else: a damaged one stops the client before any
        // browser starts or any record is touched.
        static journal::Journal store(journal::Journal::default_file(values.BASE_DIR));
        // The canary before each campaign and notification batch, and the breaker inside a campaign.
        static webclient::PageWatch watch(page, values.PAGE_WATCH_PAUSE);
        static run::Context ctx{values, http, store, page, &watch, display.get()};
        flow::main(ctx);
    } catch (std::exception const& e) {
        // A start-up failure stops the program with the error's message, never with an abort.
        platform::say(e.what());
        platform::run_shutdown_hooks();
        return 1;
    }
    // The polling never returns; were it to, the hooks still end the browser before the display.
    platform::run_shutdown_hooks();
}

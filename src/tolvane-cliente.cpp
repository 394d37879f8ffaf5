// The entry unit: loads the configuration (its first line is "BASE_DIR:"), sets the process-wide
// values and runs the program flow. The client has no command-line options.

#include "flow/program_flow.hpp"
#include "platform/display/virtual_display.hpp"
#include "platform/console/console.hpp"
#include "platform/host.hpp"
#include "settings/settings.hpp"

#include <exception>

int main()
{
    // SIGINT and SIGTERM end the browser session and its driver before the process ends.
    platform::install_signal_handlers();
    try {
        settings::load(settings::application_root());
        settings::set_process_values();
        // Without a desktop (a server, a service) the browser and the clipboard get a display of
        // the client's own.
        platform::display::start_if_wanted(settings::current().BROWSER_VIRTUAL_DISPLAY);
        flow::main();
    } catch (std::exception const& e) {
        // A start-up failure stops the program with the error's message, never with an abort.
        platform::say(e.what());
        platform::run_shutdown_hooks();
        return 1;
    }
}

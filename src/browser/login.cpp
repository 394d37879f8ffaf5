#include "browser/login.hpp"

#include "browser/qr_terminal.hpp"
#include "platform/clock/clock.hpp"
#include "platform/console/console.hpp"
#include "platform/host.hpp"
#include "settings/settings.hpp"
#include "webclient/account.hpp"

#include <optional>
#include <string>

namespace browser {

using namespace std::chrono_literals;
using platform::say;

void verify_auth_wsp_web(run::Context& ctx, platform::webdriver::Wait const& wait)
{
    platform::sleep_for(3s);
    try {
        int retries = 1;
        int waited_seconds = 0;
        auto qr = webclient::read_qr_canvas(ctx.page, wait);
        if (!qr.waits_for_scan) {
            say("Autenticado..");
            platform::sleep_for(8s);
            return;
        }
        say("Por favor escanee su código QR, tiene max 120s..");
        // The code also goes to the terminal, for an operator who cannot see the window.
        std::optional<QrTerminal> terminal;
        auto const& values = ctx.settings;
        if (terminal_qr_wanted(values.BROWSER_TERMINAL_QR, values.BROWSER_HEADLESS, ctx.display != nullptr))
            terminal.emplace(values.BASE_DIR);
        qr = webclient::read_qr_canvas(ctx.page, wait);
        while (qr.waits_for_scan) {
            if (terminal)
                terminal->show(qr.canvas);
            platform::sleep_for(10s);
            retries += 1;
            waited_seconds += 10;
            say("Esperando escaneo de QR..." + std::to_string(waited_seconds) + "s");
            // The limit is tested before the canvas is looked at again, so a scan during the
            // last pause still ends the process.
            if (retries > 12) {
                say("Se sale por exceeder tiempo de espera, intente más tarde...");
                platform::sleep_for(5s);
                // The window and the session stay as they are; the shutdown hooks end them.
                platform::host().exit(1);
            }
            qr = webclient::read_qr_canvas(ctx.page, wait);
        }
        // The canvas is still there but no longer asks for a scan: linked just now.
    } catch (std::exception const&) {
        // Most often the canvas is simply gone because the account is linked.
        say("Posiblemente ya está autenticado..");
        platform::sleep_for(8s);
    }
}

}

#include "browser/login.hpp"

#include "browser/qr_terminal.hpp"
#include "platform/clock/clock.hpp"
#include "platform/console/console.hpp"
#include "platform/host.hpp"
#include "settings/settings.hpp"

#include <stdexcept>
#include <string>

namespace browser {

using namespace std::chrono_literals;
using platform::say;

namespace {

// The QR code's canvas; while the account is not linked its label carries "Scan me!".
std::string qr_label(platform::webdriver::Wait const& wait, platform::webdriver::Element* found = nullptr)
{
    auto canvas = wait.until_present(R"(//*[@id="app"]//canvas)");
    if (found)
        *found = canvas;
    auto label = canvas.attribute("aria-label");
    // A canvas without a label tells nothing about the link, so it is handled like a canvas
    // that is not there.
    if (!label)
        throw std::runtime_error("el código QR no tiene aria-label");
    return *label;
}

bool waits_for_scan(std::string const& label)
{
    return label.find("Scan me!") != std::string::npos;
}

}

void verify_auth_wsp_web(platform::webdriver::Wait const& wait)
{
    platform::sleep_for(3s);
    try {
        int retries = 1;
        int waited_seconds = 0;
        auto label = qr_label(wait);
        if (!waits_for_scan(label)) {
            say("Autenticado..");
            platform::sleep_for(8s);
            return;
        }
        say("Por favor escanee su código QR, tiene max 120s..");
        // The code also goes to the terminal, for an operator who cannot see the window.
        QrTerminal terminal(settings::current().BASE_DIR);
        platform::webdriver::Element canvas;
        label = qr_label(wait, &canvas);
        while (waits_for_scan(label)) {
            terminal.show(canvas);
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
            label = qr_label(wait, &canvas);
        }
        // The canvas is still there but no longer asks for a scan: linked just now.
    } catch (std::exception const&) {
        // Most often the canvas is simply gone because the account is linked.
        say("Posiblemente ya está autenticado..");
        platform::sleep_for(8s);
    }
}

}

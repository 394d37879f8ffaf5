/*
 * Decides whether the login QR code goes to the terminal and, when it does, copies the code from
 * the page's canvas to the console. show takes a picture of the canvas through the element's own
 * driver, decodes it, and redraws only when the decoded payload differs from m_last_payload, so
 * calling it on every poll prints each code once. m_said_unreadable keeps read failures to a
 * single console line for the object's lifetime. When a root is set, each printed code is also
 * written as a PNG in the root's data folder.
 */
#include "browser/qr_terminal.hpp"

#include "platform/console/console.hpp"
#include "platform/files/locations.hpp"
#include "platform/files/private_files.hpp"
#include "platform/qr/qr.hpp"

#include <filesystem>

namespace browser {

using platform::say;

bool terminal_qr_wanted(std::optional<bool> setting, bool headless, bool own_display)
{
    if (setting)
        return *setting;
    // Without a setting, "auto" means true when either flag is set: (nullopt, false, true) gives
    // true, while (false, true, true) gives false because an explicit setting always wins.
    return headless || own_display;
}

QrTerminal::QrTerminal(std::string root)
    : m_root(std::move(root))
{
}

void QrTerminal::show(platform::webdriver::Element const& canvas)
{
    std::string payload;
    try {
        auto picture = canvas.driver->take_element_screenshot(canvas.id);
        auto decoded = platform::qr::decode_image(picture);
        // An empty decode is raised as an error so that it takes the same reporting path as a
        // decoder failure.
        if (!decoded || decoded->empty())
            throw std::runtime_error("la imagen no contiene un código legible");
        payload = *decoded;
    } catch (platform::webdriver::Error const& e) {
        // A driver without element pictures: the window is the only way, as it always was.
        if (e.code() == platform::webdriver::ErrorCode::UnsupportedOperation)
            return;
        if (!m_said_unreadable)
            say("No se pudo leer el código QR de la página, escanéelo en la ventana del navegador:", e.what());
        m_said_unreadable = true;
        return;
    } catch (std::exception const& e) {
        if (!m_said_unreadable)
            say("No se pudo leer el código QR de la página, escanéelo en la ventana del navegador:", e.what());
        m_said_unreadable = true;
        return;
    }
    // A failed read leaves m_last_payload untouched, so the next readable code is still compared
    // with the last one printed.
    if (payload == m_last_payload)
        return;
    try {
        auto const code = platform::qr::encode(payload);
        if (!m_last_payload.empty())
            say("El código QR cambió.");
        say("Escanee este código con WhatsApp en su teléfono");
        for (auto const& line : platform::qr::half_block_lines(code))
            platform::say_line(line);
        // m_last_payload is set only after the lines are printed, so a failed encode lets the same
        // payload be tried again on the next call.
        m_last_payload = payload;
        // Without an application root (nothing loaded yet) there is no data folder to write to.
        if (m_root.empty()) {
            say("Escanee este código con WhatsApp en su teléfono (código en la ventana del navegador)");
            return;
        }
        // The root is UTF-8 text; the narrow path forms would read it in the ANSI code page on Windows.
        auto const folder = platform::files::path_from_utf8(m_root) / "data";
        std::error_code error;
        // Owner-only permissions are applied only when this call created the folder; an existing
        // folder keeps its permissions, and errors land in `error` instead of throwing.
        if (std::filesystem::create_directories(folder, error))
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
        auto const file = folder / "qr.png";
        platform::files::write_private_file(file, platform::qr::png(code));
        say("Escanee este código con WhatsApp en su teléfono (también en " + platform::files::utf8_of(file) + ")");
    } catch (std::exception const& e) {
        say("No se pudo mostrar el código QR:", e.what());
    }
}

}

#include "delivery/read_back.hpp"

#include "platform/clock/clock.hpp"
#include "platform/console/console.hpp"
#include "platform/host.hpp"
#include "platform/text/text.hpp"
#include "webclient/account.hpp"

namespace delivery {

using namespace std::chrono_literals;
using platform::say;
namespace keys = platform::webdriver::keys;

namespace {

// Empties the box; with a caption the media preview is closed too, so that no file waits there
// for the next message's key. A failure is only reported: nothing is sent either way.
void leave_box_empty(platform::webdriver::WebDriver& driver, platform::webdriver::Element const& box, bool caption)
{
    try {
        webclient::empty_box(box);
        if (caption) {
            platform::sleep_for(300ms);
            webclient::press_escape(driver);
        }
    } catch (std::exception const& e) {
        say("No se pudo vaciar el cuadro del mensaje:", e.what());
    }
}

// What the box holds, or nothing when it cannot be read (that counts as a mismatch).
std::optional<std::string> shown_text(run::Context& ctx, platform::webdriver::WebDriver& driver, bool caption,
                                      platform::webdriver::Element const& box)
{
    try {
        return webclient::box_text(ctx.page, driver, caption, box);
    } catch (std::exception const&) {
        return std::nullopt;
    }
}

std::string position_text(std::optional<std::string> const& shown, std::string const& meant)
{
    if (!shown)
        return "no se pudo leer el cuadro";
    return "difiere desde el carácter " + std::to_string(first_difference(meant, *shown).value_or(0));
}

// The text on the clipboard again, read back from there: true once the clipboard holds it.
bool copy_and_confirm(std::string const& meant)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            platform::host().set_clipboard_text(meant);
            if (comparable_text(platform::host().clipboard_text()) == comparable_text(meant))
                return true;
        } catch (std::exception const&) {
        }
    }
    return false;
}

}

std::string comparable_text(std::string_view text)
{
    std::string lines;
    lines.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            lines += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            lines += text[i];
        }
    }
    return std::string(platform::text::trim_white_space(platform::text::nfc(lines)));
}

std::optional<std::size_t> first_difference(std::string_view meant, std::string_view shown)
{
    auto const a = platform::text::utf32(comparable_text(meant));
    auto const b = platform::text::utf32(comparable_text(shown));
    if (a == b)
        return std::nullopt;
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at])
        ++at;
    return at + 1;
}

void read_back(run::Context& ctx, platform::webdriver::Wait const& wait, platform::webdriver::Element const& box, std::string const& meant,
               bool caption, std::string const& recipient)
{
    auto shown = shown_text(ctx, wait.driver, caption, box);
    if (shown && !first_difference(meant, *shown))
        return;
    say("El texto pegado no coincide con el mensaje para", recipient + ":", position_text(shown, meant) + "; se pega de nuevo");
    leave_box_empty(wait.driver, box, false);
    platform::sleep_for(200ms);
    if (copy_and_confirm(meant)) {
        try {
            box.send_keys(std::string(keys::control) + "v");
        } catch (std::exception const&) {
        }
        platform::sleep_for(1s);
        shown = shown_text(ctx, wait.driver, caption, box);
        if (shown && !first_difference(meant, *shown))
            return;
    } else {
        // The box still holds the first paste: the last line names where that one differed.
        say("El portapapeles no conserva el mensaje para", recipient);
    }
    say("El texto pegado no coincide con el mensaje para", recipient + ":", position_text(shown, meant) + "; no se envía");
    leave_box_empty(wait.driver, box, caption);
    throw NotSent(text_mismatch_observation);
}

std::optional<webclient::ChatHeaderReading> read_chat_header(run::Context& ctx, platform::webdriver::WebDriver& driver)
{
    try {
        return webclient::open_chat_header(ctx.page, driver);
    } catch (std::exception const&) {
        return std::nullopt;
    }
}

void check_chat_unchanged(run::Context& ctx, platform::webdriver::WebDriver& driver, std::optional<webclient::ChatHeaderReading> const& verified,
                          platform::webdriver::Element const& box, bool caption, std::string const& recipient)
{
    if (verified) {
        try {
            if (webclient::open_chat_header_again(ctx.page, driver, *verified) == verified->shown)
                return;
        } catch (std::exception const&) {
            // The header was built anew, or cannot be read: not the chat that was verified.
        }
    }
    say("El chat abierto cambió antes de enviar, no se envía a", recipient);
    leave_box_empty(driver, box, caption);
    throw NotSent(chat_changed_observation);
}

}

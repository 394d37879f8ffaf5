#include "delivery/direct_send.hpp"

#include "backend/api.hpp"
#include "delivery/record_fields.hpp"
#include "delivery/sending.hpp"
#include "journal/outbox.hpp"
#include "platform/clock/clock.hpp"
#include "platform/console/console.hpp"
#include "platform/http/http.hpp"
#include "settings/settings.hpp"
#include "webclient/direct_send.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace delivery {

using namespace std::chrono_literals;
using platform::say;

namespace {

constexpr char const* sent_observation = "Enviado por directamente via api, porsiblemte no está como contacto, OK";
constexpr char const* invalid_notice_observation = "No se encontró al NUMERO con envio DIRECTO directo a un desconocido";
constexpr char const* invalid_number_observation = "Número de notificación inválido, no se envía";
constexpr char const* invalid_message_observation = "Mensaje vacío o inválido, no se envía";
constexpr char const* unreachable_observation = "No se pudo abrir el chat del número tras varios intentos";

constexpr int attempts_per_round = 6;
constexpr int rounds_before_giving_up = 3;

// Rounds that ended without an outcome, per notification id. A notification stays listed until
// its status is written, and each cycle sends only the first one listed, so an unreachable number
// would otherwise hold back every later notification for ever.
std::map<std::string, int>& rounds_without_outcome()
{
    static std::map<std::string, int> rounds;
    return rounds;
}

// Counts one more round without an outcome and returns the count. Kept in the journal when one
// is installed, so that the count survives a restart.
int add_round(nlohmann::json const& notification)
{
    auto* store = journal::installed();
    auto id = journal::usable_id(detail::field(notification, "id"));
    if (store && id)
        return store->add_round(journal::current_schema(), *id, platform::now_utc());
    auto key = detail::field(notification, "id").dump();
    auto rounds = ++rounds_without_outcome()[key];
    if (rounds >= rounds_before_giving_up)
        rounds_without_outcome().erase(key);
    return rounds;
}

// Python-like white space at the ends of a number: ASCII white space and the Unicode spaces a
// copied number may carry.
std::size_t white_space_length_at(std::string const& text, std::size_t at, bool backwards)
{
    static constexpr std::string_view unicode_spaces[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    std::string_view view(text);
    if (backwards) {
        if (at == 0)
            return 0;
        char c = view[at - 1];
        if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'))
            return 1;
        for (auto space : unicode_spaces)
            if (at >= space.size() && view.substr(at - space.size(), space.size()) == space)
                return space.size();
        return 0;
    }
    if (at >= view.size())
        return 0;
    char c = view[at];
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'))
        return 1;
    for (auto space : unicode_spaces)
        if (view.substr(at, space.size()) == space)
            return space.size();
    return 0;
}

std::string trimmed(std::string const& text)
{
    std::size_t begin = 0;
    while (auto length = white_space_length_at(text, begin, false))
        begin += length;
    std::size_t end = text.size();
    while (end > begin) {
        auto length = white_space_length_at(text, end, true);
        if (!length)
            break;
        end -= length;
    }
    return text.substr(begin, end - begin);
}

// The first `count` characters (code points) of a UTF-8 text.
std::string first_characters(std::string const& text, std::size_t count)
{
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
            if (seen == count)
                break;
            ++seen;
        }
    }
    return text.substr(0, at);
}

}

std::pair<std::vector<int>, std::vector<std::string>> check_country_code_phone()
{
    return {{51, 52, 55, 56, 57, 34, 591, 502, 503, 1, 595, 593, 549},
            {"PE", "MX", "BR", "CL", "CO", "ES", "BO", "GT", "SV", "DO", "PY", "EC", "AR"}};
}

std::string cellphone_standard(std::string const& cell_phone)
{
    std::string cleaned;
    for (char c : cell_phone)
        if (c != '+' && c != ' ' && c != '-')
            cleaned += c;
    cleaned = trimmed(cleaned);

    // Only the first two characters are compared, whatever the codes' lengths: a three-digit code
    // never matches, and "01" reads as the code 1.
    auto head = trimmed(first_characters(cleaned, 2));
    if (head.empty() || !std::all_of(head.begin(), head.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw std::invalid_argument("the number does not begin with a whole number: '" + cleaned + "'");
    int leading = std::stoi(head);
    auto const codes = check_country_code_phone().first;
    if (std::find(codes.begin(), codes.end(), leading) != codes.end())
        return cleaned;
    return "51" + cleaned;
}

void send_message_to_unknowns(platform::webdriver::WebDriver& driver, platform::webdriver::Wait const& wait,
                              nlohmann::json& destination_message, nlohmann::json const& query_campaign)
{
    if (destination_message.is_array() && destination_message.empty())
        return;
    auto& notification = destination_message.is_array() ? destination_message.front() : destination_message;

    try {
        std::optional<std::string> phone;
        std::string contact_number;
        auto const& stored = detail::field(notification, "contact_number");
        if (stored.is_string()) {
            contact_number = stored.get<std::string>();
            try {
                phone = cellphone_standard(contact_number);
            } catch (std::invalid_argument const&) {
            }
        }
        if (!phone) {
            say(invalid_number_observation);
            journal::write_outcome(notification, "fallido", invalid_number_observation);
            return;
        }
        if (!detail::is_sendable_message(notification)) {
            say(invalid_message_observation);
            backend::update_message_sending(notification, "fallido", invalid_message_observation);
            return;
        }

        // The number is one query value: a stored number must not add keys to the address.
        driver.navigate_to(settings::URL_ORIGIN_WHATSAPP_WEB + "/send?phone=" + platform::http::percent_encode(*phone)
                           + "&text=");
        platform::sleep_for(4s);
        say("Enviando a via api wsp a:", contact_number);

        for (int attempt = 1; attempt <= attempts_per_round; ++attempt) {
            say("Reintento..:", attempt);
            platform::sleep_for(3s);
            if (webclient::xpath_send_meesage_direct(wait).first) {
                journal::begin_send(notification);
                execute_sent_message(wait, notification, query_campaign);
                say("Terminando envio directo ok..!");
                journal::write_outcome(notification, "enviado", sent_observation);
                return;
            }
            platform::sleep_for(2s);
            if (webclient::verify_number_invalid_modal(wait)) {
                say("No se encontró al NUMERO " + contact_number + " con envio DIRECTO directo a un desconocido");
                journal::write_outcome(notification, "fallido", invalid_notice_observation);
                return;
            }
        }

        if (add_round(notification) >= rounds_before_giving_up) {
            say(unreachable_observation);
            journal::write_outcome(notification, "fallido", unreachable_observation);
        }
    } catch (std::exception const& e) {
        say("Error en envio directo:", e.what());
    }
}

}

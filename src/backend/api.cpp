/*
 * Talks to the service's REST back end through the run's HTTP client. Every request in this file
 * is built by send, which applies the connection's body-size cap, and writes carry the token that
 * get_token stores in the settings. The three list readers share paginated_read: it follows next
 * links page by page, asks again with growing pauses when a page brings no data, and reports
 * whether it reached the last page. messages_of then turns those records into Message structs.
 * Batch posts either ignore the answer (create_messaje) or classify it (post_batch, which
 * refreshes the token on a 401), and status write-backs send the whole record inside a one-element
 * array.
 */
#include "backend/api.hpp"

#include "backend/records.hpp"
#include "platform/clock/clock.hpp"
#include "platform/console/console.hpp"
#include "platform/http/http.hpp"
#include "platform/json/bounded_json.hpp"
#include "settings/settings.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <unordered_set>

namespace backend {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::say;
namespace http = platform::http;

namespace {

// Shared by every request here, including the GETs that carry no body.
http::Header const json_content_type{"Content-Type", "application/json"};

// The header is built from token_key on each call, so a key stored by get_token reaches every
// later write.
http::Header authorization(Connection const& connection)
{
    return {"Authorization", "Token " + connection.settings.token_key};
}

// Request bodies are plain ASCII: every other character is written as a \uXXXX escape.
template<typename Json>
std::string ascii_body(Json const& value)
{
    // Indent -1 gives compact output on one line; the third argument is what forces the ASCII
    // escapes.
    return value.dump(-1, ' ', true);
}

// Every request in this file passes through here, so each one is capped at MAX_BODY_BYTES; only
// the time-out varies per call.
http::Response send(Connection const& connection, std::string method, std::string url, http::Headers headers,
                    std::string body, std::chrono::milliseconds timeout)
{
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.timeout = timeout;
    request.max_body_bytes = connection.settings.MAX_BODY_BYTES;
    return connection.http.send(request);
}

// duration_cast truncates, so a REQUEST_TIMEOUT with a sub-millisecond part loses that part.
std::chrono::milliseconds default_timeout(Connection const& connection)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(connection.settings.REQUEST_TIMEOUT);
}

// How a paginated reader reports itself.
struct Reader {
    // Called only for exceptions outside the three specific kinds caught in paginated_read; the
    // page is then asked for again.
    std::function<void()> say_request_error;
    // Printed with the number of collected entries, and only when the read reaches its last page.
    char const* count_line;
    // The notifications reader gives up on a page that is not a page envelope; the other two
    // treat it as a page without data.
    bool stops_on_foreign_page;
};

// The verdict of one request for one page; it alone decides whether the loop takes the page, waits
// and asks again, or stops.
enum class Attempt {
    Page,         // the page's entries were taken
    NoData,       // worth asking again: the back end may be restarting
    Refused,      // a refusal that asking again will not change
    ForeignPage,  // a JSON body that is not a page envelope
    Unreadable,   // a request or a body that asking again will not change: the read ends
};

// For example, 503, 408 and 429 are worth repeating, while 404 or 403 are not.
bool retried_status(long status)
{
    return status >= 500 || status == 408 || status == 429;
}

// A page envelope: an object whose results is an array and whose next, if any, is a text.
bool is_page_envelope(json const& page)
{
    if (!page.is_object() || !field(page, "results").is_array())
        return false;
    auto const& next = field(page, "next");
    return next.is_null() || next.is_string();
}

// Pauses between attempts at one page run 1 s, 2 s, 4 s, 8 s, 16 s, then 30 s each. Patience is
// measured from the first attempt at that page and restarts with every new page.
ListRead paginated_read(Connection const& connection, std::string address, Reader const& reader)
{
    // A page that yields no data is asked for again with growing pauses, but not for ever: a back
    // end being redeployed gets five minutes per page before the read gives up with what it has.
    constexpr auto patience = std::chrono::minutes(5);
    constexpr auto longest_pause = std::chrono::milliseconds(30s);
    // No campaign comes near this many pages; a back end whose next links never end does.
    constexpr std::size_t page_limit = 10'000;

    ListRead read;
    auto& collected = read.records;
    // Seeding the set with the first address means that a next link pointing back to the start
    // also ends the read.
    std::unordered_set<std::string> requested{address};
    std::size_t pages_read = 0;
    auto pause = std::chrono::milliseconds(1s);
    auto page_started = platform::now_utc();
    for (;;) {
        // Starting from NoData means that a generic std::exception, which sets nothing, is treated
        // as worth repeating.
        Attempt attempt = Attempt::NoData;
        long refused_status = 0;
        std::string unreadable_reason;
        // The notifications reader also gives its general line when the body was the trouble.
        bool body_trouble = false;
        json page;
        try {
            // Each attempt starts without a response, so a failure can never bring back the
            // previous page's entries.
            auto response = send(connection, "GET", address, {json_content_type}, {}, default_timeout(connection));
            if (response.status >= 400) {
                attempt = retried_status(response.status) ? Attempt::NoData : Attempt::Refused;
                refused_status = response.status;
            } else if (response.body.find_first_not_of(" \t\r\n") == std::string::npos) {
                attempt = Attempt::NoData;
            } else {
                page = platform::json::parse(response.body);
                // A parsed body that is_empty_value judges empty is asked for again, like a blank
                // body.
                if (is_empty_value(page))
                    attempt = Attempt::NoData;
                else if (!is_page_envelope(page))
                    attempt = Attempt::ForeignPage;
                else
                    attempt = Attempt::Page;
            }
        } catch (platform::json::ParseError const& e) {
            attempt = Attempt::Unreadable;
            body_trouble = true;
            unreadable_reason = std::string("la página no se puede leer, ") + e.what() + ": " + address;
        } catch (http::BodyTooLarge const& e) {
            attempt = Attempt::Unreadable;
            body_trouble = true;
            unreadable_reason = e.what();
        } catch (http::Refused const& e) {
            attempt = Attempt::Unreadable;
            unreadable_reason = e.what();
        } catch (std::exception const&) {
            // Transport failures and time-outs land here: the reader prints its line and the
            // attempt stays NoData.
            reader.say_request_error();
        }

        if (attempt == Attempt::ForeignPage) {
            if (reader.stops_on_foreign_page) {
                say("Ha Ocurrido error general en obteniendo mensajes de Notificaciones..");
                return read;
            }
            // For the other readers a foreign page ends the read the same way an unreadable body
            // does.
            attempt = Attempt::Unreadable;
            unreadable_reason = "la página no trae una lista results: " + address;
        }

        if (attempt == Attempt::Unreadable) {
            say("Lectura interrumpida, " + unreadable_reason);
            // A refusal of the address (http::Refused) does not set body_trouble, so it gives the
            // notifications reader no general line.
            if (body_trouble && reader.stops_on_foreign_page)
                say("Ha Ocurrido error general en obteniendo mensajes de Notificaciones..");
            return read;
        }

        if (attempt == Attempt::Refused) {
            say("Lectura interrumpida, el servidor rechazó la página:", refused_status, address);
            return read;
        }

        if (attempt == Attempt::Page) {
            // Entries are moved out because the page is replaced on the next attempt.
            for (auto& entry : page.at("results"))
                collected.push_back(std::move(entry));
            ++pages_read;
            auto const& next = field(page, "next");
            // A next that is_empty judges empty marks the last page; this break is the only way
            // read.complete becomes true.
            if (is_empty(next))
                break;
            auto next_address = next.get<std::string>();
            if (!requested.insert(next_address).second) {
                say("Lectura interrumpida, la página siguiente ya fue leída:", next_address);
                return read;
            }
            // This is checked after the duplicate test, so reading 10,000 pages and still being
            // offered a new next link stops the read and names that link.
            if (pages_read >= page_limit) {
                say("Lectura interrumpida tras", page_limit, "páginas, queda sin leer:", next_address);
                return read;
            }
            address = std::move(next_address);
            // A new page starts with the shortest pause and a fresh patience clock.
            pause = 1s;
            page_started = platform::now_utc();
            continue;
        }

        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(platform::now_utc() - page_started);
        if (waited >= patience) {
            say("Lectura interrumpida tras varios intentos:", address);
            return read;
        }
        // The pause is trimmed to the patience left: waited at 4 min 50 s with a 16 s pause sleeps
        // 10 s, and the next failure stops the read.
        platform::sleep_for(std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(patience) - waited));
        // Doubling is capped, so after 16 s every later pause is 30 s.
        pause = std::min(pause * 2, longest_pause);
    }
    read.complete = true;
    say(reader.count_line, collected.size());
    return read;
}

}

// Fails silently on a refusal or an empty body. Any other problem is thrown inside and printed
// once as "Error de Token>", so nothing reaches the caller.
void get_token(Connection const& connection, std::string const& url_token)
{
    try {
        auto response = send(connection, "GET", url_token, {json_content_type}, {}, 40s);
        // A refusal changes nothing and prints nothing.
        if (response.status >= 400)
            return;
        json body;
        try {
            body = platform::json::parse(response.body);
        } catch (platform::json::ParseError const& e) {
            throw std::runtime_error(std::string("la respuesta del token no es JSON: ") + e.what());
        }
        // A body that is_empty_value judges empty leaves the stored key unchanged.
        if (is_empty_value(body))
            return;
        auto const& results = field(body, "results");
        if (!results.is_array() || results.empty())
            throw std::runtime_error("la respuesta del token no trae resultados");
        auto const& key = field(results.front(), "key");
        if (!key.is_string())
            throw std::runtime_error("la respuesta del token no trae la clave");
        // A line break in the token would end the Authorization line and start a header of the
        // back end's choosing in every write.
        if (http::has_control_characters(key.get_ref<std::string const&>()))
            throw std::runtime_error("la clave del token trae caracteres de control, no se usa");
        // From here on, authorization() sends the new key.
        settings::set_token_key(connection.settings, key.get<std::string>());
    } catch (std::exception const& e) {
        say("Error de Token>", e.what());
    }
}

// Gives the empty text for a status other than 200 or empty results, schema_name (a text or null)
// on success, and null when anything throws.
json identify_client_by_cellphone(Connection const& connection, std::string const& celular)
{
    say("Celular===>", celular);
    try {
        // The number comes from page text: encoded as one path segment, it cannot change the path.
        auto response = send(connection, "GET", connection.settings.url_api_client + http::percent_encode(celular) + "/", {}, {},
                             40s);
        if (response.status != 200)
            return "";
        auto body = platform::json::parse(response.body);
        if (!body.is_object())
            throw std::runtime_error("la respuesta no es un objeto JSON");
        auto const& results = field(body, "results");
        if (is_empty_value(results)) {
            say("No se ha encontrado el cliente, primero debes registrarte..!");
            return "";
        }
        if (!results.is_array())
            throw std::runtime_error("results no es una lista");
        auto const& first = results.front();
        if (!first.is_object() || !first.contains("schema_name"))
            throw std::runtime_error("el cliente no trae schema_name");
        auto const& schema_name = field(first, "schema_name");
        if (!schema_name.is_null() && !schema_name.is_string())
            throw std::runtime_error("schema_name no es un texto");
        return schema_name;
    } catch (std::exception const& e) {
        say("Posiblemente el servidor no respondió:", e.what());
        return nullptr;
    }
}

// The batch goes in the body as compact ASCII JSON; a transport failure is printed and swallowed.
void create_messaje(Connection const& connection, nlohmann::ordered_json const& data, json const& id_campaign)
{
    try {
        auto url = connection.settings.host_api + "messajes/api/campaign-message/?campaign_id="
            + http::address_segment(id_campaign);
        // The back end's answer is not examined: a refusal passes unnoticed.
        send(connection, "POST", url, {json_content_type, authorization(connection)}, ascii_body(data),
             default_timeout(connection));
    } catch (std::exception const& e) {
        say("Erro en insertar data:", e.what());
    }
}

// Unlike create_messaje, this tells Created, InTheAir and Refused apart from the status and body,
// and it never throws.
BatchOutcome post_batch(Connection const& connection, nlohmann::ordered_json const& data, json const& id_campaign)
{
    BatchOutcome outcome;
    // Declared outside the try so that the status survives once the send succeeds.
    http::Response response;
    try {
        auto url = connection.settings.host_api + "messajes/api/campaign-message/?campaign_id="
            + http::address_segment(id_campaign);
        response = send(connection, "POST", url, {json_content_type, authorization(connection)}, ascii_body(data),
                        default_timeout(connection));
    } catch (std::exception const& e) {
        outcome.reason = e.what();
        return outcome;
    }
    outcome.status = response.status;
    if (response.status >= 200 && response.status < 300) {
        bool const blank = response.body.find_first_not_of(" \t\r\n") == std::string::npos;
        // json::accept checks that the body is JSON without building it.
        if (blank || json::accept(response.body)) {
            outcome.answer = BatchAnswer::Created;
            return outcome;
        }
        // A proxy's page in place of the back end's answer says nothing of what was stored.
        outcome.reason = "la respuesta no es JSON";
        return outcome;
    }
    // Every status below 400 outside 2xx (1xx, 3xx), 401, 408, 429 and 5xx stays InTheAir, the
    // default.
    if (retried_status(response.status) || response.status == 401 || response.status < 200 || response.status < 400) {
        outcome.reason = "respuesta " + std::to_string(response.status);
        if (response.status == 401)
            get_token(connection, connection.settings.host_api + connection.settings.url_api_token);
        return outcome;
    }
    // What remains is a 4xx other than 401, 408 and 429.
    outcome.answer = BatchAnswer::Refused;
    outcome.reason = "respuesta " + std::to_string(response.status);
    return outcome;
}

ListRead get_contacts_by_category(Connection const& connection, std::string const& url_api_message_contact)
{
    // Passing false means a page that is not an envelope ends the read with no general line.
    Reader reader{[] { say("Error opteniendo contactos de categoria.."); }, "Cantidad de contactos optenidos:", false};
    return paginated_read(connection, url_api_message_contact, reader);
}

namespace {

// Keeps the complete flag, so a read that gave up part-way still yields its parsed messages but
// stays marked incomplete.
MessageRead messages_of(ListRead read)
{
    MessageRead messages;
    messages.complete = read.complete;
    messages.messages.reserve(read.records.size());
    for (auto& record : read.records)
        messages.messages.push_back(parse_message(std::move(record)));
    return messages;
}

}

// The id becomes an address segment through address_segment, the same form create_messaje and
// post_batch use for it.
MessageRead get_messages_by_campania(Connection const& connection, json const& id_campaign)
{
    Reader reader{[&] { say("Error al intentar acceder a mensajes de campaña:", id_campaign); },
                  "Cantidad de mensajes por enviar optenidos:", false};
    return messages_of(paginated_read(connection, connection.settings.host_api + "messajes/api/campaign-message/?campaign_id="
                                          + http::address_segment(id_campaign),
                                      reader));
}

// Passing true makes a foreign page, or a body that cannot be parsed or is too large, also print
// the general notifications error line.
MessageRead get_messages_by_notification(Connection const& connection, std::string const& type_messaje)
{
    Reader reader{[] { say("Error consulta notificacones:"); },
                  "Cantidad de mensajes por enviar de tipo Notificación:", true};
    return messages_of(paginated_read(connection, connection.settings.host_api + "messajes/api/campaign-message/?type_message="
                                          + http::percent_encode(type_messaje),
                                      reader));
}

// The id is read before the try so that the error line can still name it; the answer is not
// examined.
void update_send_message_api(Connection const& connection, json const& query)
{
    auto const& id = field(query, "id");
    try {
        auto url = connection.settings.host_api + "messajes/api/message/" + http::address_segment(id) + "/";
        // The back end takes the record inside a one-element array, not the bare object.
        send(connection, "PUT", url, {json_content_type, authorization(connection)}, ascii_body(json::array({query})),
             default_timeout(connection));
    } catch (std::exception const&) {
        say("Error al actualizar envio de mensaje:", id);
    }
}

// The record is changed before the write, so it keeps the new status even when the write fails and
// only prints.
void update_message_sending(Connection const& connection, Message& destination_message, std::string const& status_send,
                            std::string const& observation)
{
    set_send_status(destination_message, status_send, observation, datetime_to_str(platform::now_utc()));
    update_send_message_api(connection, destination_message.record);
}

// Has no try, so every failure reaches the caller.
json get_campaign_list(Connection const& connection)
{
    auto response = send(connection, "GET", connection.settings.host_api + connection.settings.url_api_campaign_list, {}, {},
                         40s);
    auto body = platform::json::parse(response.body);
    if (!body.is_object())
        throw std::runtime_error("la respuesta no es un objeto JSON");
    // A refusal whose body has no results simply gives no list.
    return field(body, "results");
}

// An empty array is thrown inside, printed and turned into nullopt, as is any value that is not a
// text.
std::optional<platform::dates::DateTime> str_to_datetime(json const& value_date)
{
    try {
        json const* value = &value_date;
        if (value->is_array()) {
            if (value->empty())
                throw std::runtime_error("la lista de fechas está vacía");
            value = &value->front();
        }
        if (!value->is_string())
            throw std::runtime_error("se esperaba un texto de fecha, no " + platform::console::piece_text(*value));
        auto const& text = value->get_ref<std::string const&>();
        auto order = text.find('/') != std::string::npos ? platform::dates::Order::DayMonthYear
                                                         : platform::dates::Order::Default;
        // "14:05", "hoy" and "ayer" are the web client's words for the operator's local day,
        // which differs from the UTC day in the evening west of Greenwich.
        auto today = platform::local_day(platform::now_utc());
        // A text containing '/' is read day-month-year; any other text is read in the library's
        // default order.
        return platform::dates::parse(text, order, today);
    } catch (std::exception const& e) {
        say("Error convertiendo fecha..:", e.what());
        return std::nullopt;
    }
}

std::string datetime_to_str(platform::dates::DateTime const& value_date)
{
    // Formats only the clock field of the DateTime; nothing else is used.
    return platform::dates::format_utc_stamp(value_date.clock);
}

std::string datetime_to_str(platform::Clock::time_point value_date)
{
    // Floors to microseconds (always rounding down) and reuses the same count as a local_time, so
    // no zone shift is applied.
    auto since_epoch = std::chrono::floor<std::chrono::microseconds>(value_date).time_since_epoch();
    return platform::dates::format_utc_stamp(std::chrono::local_time<std::chrono::microseconds>(since_epoch));
}

}

namespace backend {

// Unlike the other writes here, this throws before any request goes out when no token is stored,
// and it leaves transport failures to the caller.
http::Response send_write(Connection const& connection, std::string const& method, std::string const& url,
                          std::string const& body)
{
    if (connection.settings.token_key.empty())
        throw std::runtime_error("sin token de acceso");
    return send(connection, method, url, {json_content_type, authorization(connection)}, body, default_timeout(connection));
}

// The same body form as update_send_message_api, for callers that send the write themselves
// through send_write.
std::string message_write_body(json const& query)
{
    return ascii_body(json::array({query}));
}

// The same address form as update_send_message_api, including the trailing slash.
std::string message_write_url(Connection const& connection, json const& id)
{
    return connection.settings.host_api + "messajes/api/message/" + http::address_segment(id) + "/";
}

}

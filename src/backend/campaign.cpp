#include "backend/campaign.hpp"

#include "backend/api.hpp"
#include "backend/records.hpp"
#include "platform/console/console.hpp"
#include "platform/http/http.hpp"
#include "platform/text/text.hpp"
#include "settings/settings.hpp"

#include <stdexcept>

namespace backend {

using nlohmann::json;
using nlohmann::ordered_json;
using platform::say;
namespace http = platform::http;

namespace {

// A missing list of recipients or categories is an empty one.
json const& list_field(json const& record, char const* name)
{
    static json const none = json::array();
    auto const& value = field(record, name);
    return value.is_array() ? value : none;
}

// The text every recipient receives: with a greeting, the greeting and the recipient's name in
// title case in front of the campaign's message.
std::string message_text(json const& campaign, std::string const& name)
{
    // Only a JSON text is a text: a number or an object is never turned into words to send.
    auto const& message_value = field(campaign, "message");
    auto message = message_value.is_string() ? message_value.get<std::string>() : std::string();
    auto const& greeting = field(campaign, "greeting_message");
    if (!greeting.is_string() || is_empty(greeting))
        return message + "\n";
    std::string text = greeting.get<std::string>();
    // Without a name the greeting runs straight into the comma, with no doubled blank.
    if (!name.empty())
        text += " " + platform::text::title_case(name);
    return text + ", " + message + "\n";
}

// The new message of one recipient or contact, its seven fields in the back end's order.
ordered_json new_message(json const& campaign, json const& name, json const& phone)
{
    auto name_text = text_or_empty(name);
    bool has_phone = !is_empty(phone);
    ordered_json message;
    message["campaign"] = field(campaign, "id");
    message["message"] = message_text(campaign, name_text);
    message["contact_number"] = phone;
    message["contact_name"] = name;
    message["attachment_status"] = !is_empty(field(campaign, "attached_file"));
    message["status_send"] = has_phone ? "por enviar" : "fallido";
    message["observation"] = has_phone ? std::string() : "El Usuario: " + name_text + " No tiene celular";
    return message;
}

// A nested entry reduced to its id. A value that is already an id stays as it is, so a record
// rewritten once is not emptied by a second rewrite.
json id_of(json const& entry)
{
    return entry.is_object() ? field(entry, "id") : entry;
}

}

void generate_messaje(Connection const& connection, json& query)
{
    create_campaign_messages(connection, query);
    // The campaign is marked sent whatever became of the batches: their answers are not examined.
    say("Actualizando el estado de la Campania");
    query["status"] = true;
    query["status_send"] = "enviado";
    update_campania_api(connection, query);
}

namespace {

ordered_json recipient_messages(json const& query)
{
    auto batch = ordered_json::array();
    for (auto const& recipient : list_field(query, "recipients")) {
        auto const& name = field(recipient, "first_name");
        auto const& phone = field(recipient, "full_phone_number");
        if (is_empty(phone))
            say("El Usuario:", text_or_empty(name), "No tiene celular");
        batch.push_back(new_message(query, name, phone));
    }
    return batch;
}

// Every category's contacts, read before the batch is posted. `complete` turns false when a
// category's read gave up part-way.
ordered_json category_messages(Connection const& connection, json const& query, bool& complete)
{
    auto batch = ordered_json::array();
    for (auto const& category : list_field(query, "categories")) {
        auto url = connection.settings.host_api + "messajes/api/contact/"
            + http::address_segment(id_of(category)) + "/";
        auto contacts = get_contacts_by_category(connection, url);
        if (!contacts.complete)
            complete = false;
        for (auto const& contact : contacts.records) {
            auto const& name = field(contact, "names");
            auto const& phone = field(contact, "cell_phone");
            if (is_empty(phone))
                say("El Contact:", text_or_empty(name), "No tiene celular");
            batch.push_back(new_message(query, name, phone));
        }
    }
    return batch;
}

}

void create_campaign_messages(Connection const& connection, json& query)
{
    auto recipients_batch = recipient_messages(query);
    if (!recipients_batch.empty()) {
        say("Creando messages de tipo  recipients");
        create_messaje(connection, recipients_batch, field(query, "id"));
    }
    bool complete = true;
    auto categories_batch = category_messages(connection, query, complete);
    if (!categories_batch.empty())
        create_messaje(connection, categories_batch, field(query, "id"));
}

ExpectedMessages expected_messages(Connection const& connection, Campaign const& query)
{
    ExpectedMessages expected;
    expected.recipients = recipient_messages(query.record);
    expected.categories = category_messages(connection, query.record, expected.complete);
    return expected;
}

std::string expansion_key(json const& contact_number, json const& contact_name)
{
    return contact_number.dump(-1, ' ', true) + '\x1f' + contact_name.dump(-1, ' ', true);
}

std::string expansion_key(Message const& message)
{
    return expansion_key(message.listed_contact_number(), message.contact_name());
}

bool expansion_key_has_phone(std::string const& key)
{
    auto number = json::parse(key.substr(0, key.find('\x1f')), nullptr, false);
    return !number.is_discarded() && !is_empty(number);
}

namespace {

std::string status_body(json const& query)
{
    ordered_json body;
    body["status_send"] = field(query, "status_send");
    body["status"] = field(query, "status");
    return body.dump(-1, ' ', true);
}

std::string status_url(Connection const& connection, json const& query)
{
    return connection.settings.host_api + "messajes/api/campaign/" + http::address_segment(field(query, "id")) + "/";
}

}

std::string campaign_status_body(Campaign const& query)
{
    return status_body(query.record);
}

std::string campaign_status_url(Connection const& connection, Campaign const& query)
{
    return status_url(connection, query.record);
}

void update_campania_api(Connection const& connection, json& query)
{
    depurate_data_campania(connection, query);
    say("Actualizacion estado de camapania");
    try {
        http::Request request;
        request.method = "PUT";
        request.url = status_url(connection, query);
        request.headers = {{"Content-Type", "application/json"},
                           {"Authorization", "Token " + connection.settings.token_key}};
        request.body = status_body(query);
        request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(connection.settings.REQUEST_TIMEOUT);
        request.max_body_bytes = connection.settings.MAX_BODY_BYTES;
        connection.http.send(request);
    } catch (std::exception const&) {
        say("Error al actualizar camapania:", field(query, "id"));
    }
}

void update_campania_api(Connection const& connection, Campaign& query)
{
    update_campania_api(connection, query.record);
    query = parse_campaign(std::move(query.record));
}

Campaign& depurate_data_campania(Connection const& connection, Campaign& query)
{
    depurate_data_campania(connection, query.record);
    query = parse_campaign(std::move(query.record));
    return query;
}

json& depurate_data_campania(Connection const& connection, json& query)
{
    auto ids_of = [](json const& entries) {
        auto ids = json::array();
        for (auto const& entry : entries)
            ids.push_back(id_of(entry));
        return ids;
    };
    query["recipients"] = ids_of(list_field(query, "recipients"));
    query["categories"] = ids_of(list_field(query, "categories"));
    if (auto sender = query.find("sender"); sender != query.end())
        *sender = id_of(*sender);

    auto const& attached = field(query, "attached_file");
    if (!is_empty(attached)) {
        try {
            query["attached_file"] = settings::complete_path_attached_campaign(connection.settings, text_or_empty(attached));
        } catch (std::exception const& e) {
            // The reference is kept as listed; the status update still goes out, so the campaign
            // is not expanded a second time.
            say("No se pudo completar la ruta del adjunto:", e.what());
        }
    }
    return query;
}

}

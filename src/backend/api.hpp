#pragma once

// The client's exchange with the service's REST back end: the client lookup, the token, the
// paginated readers, message creation and the delivery-status write-back, and the conversions
// between date texts and date-times. Every operation guards itself and prints its own line; the
// ones that reach the service take the run's connection first.

#include "backend/connection.hpp"
#include "backend/records.hpp"
#include "platform/dates/date_text.hpp"
#include "platform/host.hpp"
#include "platform/http/http.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace backend {

// Fetches the tenant's token from the full address of the token endpoint and keeps it as the
// token_key of the connection's settings. A refusal changes nothing and prints nothing.
void get_token(Connection const& connection, std::string const& url_token);

// The tenant's schema name for the account's phone number: a text, the empty text when the back
// end knows no client for it or does not answer 200, or null when the request failed.
nlohmann::json identify_client_by_cellphone(Connection const& connection, std::string const& celular);

// Posts a batch of new messages of the campaign. The back end's answer is not examined.
void create_messaje(Connection const& connection, nlohmann::ordered_json const& data, nlohmann::json const& id_campaign);

// What became of a batch of new messages.
enum class BatchAnswer {
    Created,   // a 2xx with a JSON body (or none): the back end stored it
    InTheAir,  // no answer (transport error, time-out), 5xx, 408, 429, 401, or a body that is no
               // answer of the back end's (an HTML page): it may or may not be stored
    Refused,   // any other refusal: asking again will not change it
};
struct BatchOutcome {
    BatchAnswer answer = BatchAnswer::InTheAir;
    long status = 0;     // the HTTP status, 0 without one
    std::string reason;  // for the operator's line
};

// Posts a batch of new messages of the campaign and examines the answer. Prints nothing.
BatchOutcome post_batch(Connection const& connection, nlohmann::ordered_json const& data,
                        nlohmann::json const& id_campaign);

// What a paginated reader read: every entry of every page, in order, and whether the read reached
// its last page. An incomplete read gave up part-way (the back end refused or kept failing), so
// that an empty list cannot be taken for "none exist".
struct ListRead {
    nlohmann::json records = nlohmann::json::array();
    bool complete = false;
};

// The same for the readers of campaign messages, each record read into its struct.
struct MessageRead {
    std::vector<Message> messages;
    bool complete = false;
};

// The paginated readers. The campaign's id is given as listed.
ListRead get_contacts_by_category(Connection const& connection, std::string const& url_api_message_contact);
MessageRead get_messages_by_campania(Connection const& connection, nlohmann::json const& id_campaign);
MessageRead get_messages_by_notification(Connection const& connection, std::string const& type_messaje);

// Writes one message record back whole, as a one-element array.
void update_send_message_api(Connection const& connection, nlohmann::json const& query);

// Sets the record's status, its observation when one is given, and its send time, then writes
// it back. The caller's record keeps the changes.
void update_message_sending(Connection const& connection, Message& destination_message,
                            std::string const& status_send = "enviado", std::string const& observation = "");

// The campaign poll (parse_campaigns reads its campaigns): GET host_api + url_api_campaign_list with a time-out of 40 s and no headers,
// the body read as a JSON object and its results returned (null when it has none). The status
// is not tested. No guard: a transport failure, a refusal of the address or of an answer over
// the size limit, and a body that is not a JSON object pass to the caller, whose line says so.
nlohmann::json get_campaign_list(Connection const& connection);

// Reads a date text, or the first element of an array of them; nothing when it cannot.
std::optional<platform::dates::DateTime> str_to_datetime(nlohmann::json const& value_date);

// "%Y-%m-%dT%H:%M:%SZ" of the clock reading, without zone conversion: callers pass UTC times.
std::string datetime_to_str(platform::dates::DateTime const& value_date);
std::string datetime_to_str(platform::Clock::time_point value_date);

}

namespace backend {

// One status write exactly as given (method, full address, JSON body) with the Content-Type and
// Authorization headers. Transport failures pass to the caller as platform::http::TransportError;
// the answer is returned unexamined. Refuses (std::runtime_error) to send without a token.
platform::http::Response send_write(Connection const& connection, std::string const& method, std::string const& url,
                                   std::string const& body);

// The message write-back as the back end takes it: the record inside a one-element array.
std::string message_write_body(nlohmann::json const& query);
std::string message_write_url(Connection const& connection, nlohmann::json const& id);

}

#pragma once

// The back end's records: the campaign and the campaign message (a notification is a campaign
// message of type "Notificacion"), each read once, where it enters the client, into a struct of the
// fields the client uses. Each struct also holds its record whole, so that the fields this client
// does not know travel back unchanged when a record is written back. Fields the console prints
// are kept as listed (a null title prints "None", a number id prints 7), so every line and request
// reads as it did from the record itself.
//
// Inside this folder a field is read by name and an absent one reads as null. Two readers differ
// only in what a value that is not an object means: field() reads null from it, strict_field()
// refuses it.

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace backend {

// The field of that name, or null when it is absent or the value is not an object at all.
template<typename Json>
Json const& field(Json const& record, std::string_view name)
{
    static Json const absent;
    if (!record.is_object())
        return absent;
    auto it = record.find(name);
    return it == record.end() ? absent : *it;
}

// The field of that name, or null when it is absent; a value that is not an object is an error
// (std::invalid_argument naming the field), for the callers whose guards decide what it means.
template<typename Json>
Json const& strict_field(Json const& record, std::string_view name)
{
    static Json const absent;
    if (!record.is_object())
        throw std::invalid_argument("se esperaba un registro para leer '" + std::string(name) + "', llegó "
                                    + record.type_name());
    auto it = record.find(name);
    return it == record.end() ? absent : *it;
}

// A text as its content, null as the empty text, any other value as it prints on the console
// (an identifier 7 reads "7").
std::string text_or_empty(nlohmann::json const& value);

// Absent, null or empty text: what the records mean by "none" for names, phones, greetings and
// attachment references.
bool is_empty(nlohmann::json const& value);

// An empty JSON value: null, false, zero, an empty text, an empty array or an empty object. A page
// that yielded no data is empty, and a record's flag (attachment_status) is set when it is not.
bool is_empty_value(nlohmann::json const& value);

// A record id that can be written back: a whole number, or a text of digits. Its text form, or
// nothing for an absent, null, fractional, negative or other id.
std::optional<std::string> usable_id(nlohmann::json const& id);

// A campaign as the campaign list gives it (or as the journal stored it when its delivery began).
struct Campaign {
    nlohmann::json record;         // the record as listed, written back whole
    bool is_record = false;        // the listed value is a JSON object; nothing else is a campaign
    std::optional<std::string> id; // the id that can be written back (usable_id)
    nlohmann::json listed_id;      // the id as listed: printed, and written into addresses
    nlohmann::json title;          // as listed, for the console
    nlohmann::json send_at;        // as listed: printed, and read as a date
    // attached_file as listed (printed when it is no text), its text, and whether the campaign has
    // one at all (is_empty: absent, null and the empty text mean none).
    nlohmann::json listed_attached_file;
    std::optional<std::string> attached_file;
    bool has_attached_file = false;
};

// A message of a campaign, or a notification: the record itself, its fields read through typed
// members. A campaign's messages come by the tens of thousands, so the struct keeps no copy of a
// field beside the record; each member reads the record as it stands (the status write-back
// changes it in place).
struct Message {
    nlohmann::json record;           // the record as listed, written back whole
    bool is_record = false;          // the listed value is a JSON object
    bool attachment_status = false;  // the flag is set (is_empty_value is false)

    std::optional<std::string> id() const;                 // the id that can be written back (usable_id)
    nlohmann::json const& listed_id() const;               // the id as listed, for the console
    std::optional<std::string> campaign() const;           // the usable id of its campaign
    nlohmann::json const& listed_contact_number() const;   // as listed: printed, and part of the expansion key
    std::optional<std::string> contact_number() const;     // the contact number when it is a JSON text
    nlohmann::json const& contact_name() const;            // as listed: part of the expansion key
    std::optional<std::string> text() const;               // the field "message" when it is a JSON text
    std::optional<std::string> status_send() const;        // when a JSON text
    std::string observation() const;                       // text_or_empty of the observation
};

// A notification is a campaign message of type "Notificacion".
using Notification = Message;

// The structs of a listed value. Any value parses: one that is not an object gives a struct
// whose is_record is false and whose fields read as absent.
Campaign parse_campaign(nlohmann::json record);
Message parse_message(nlohmann::json record);

// The campaigns of the campaign list's results: none unless the results are a list.
std::vector<Campaign> parse_campaigns(nlohmann::json const& results);

// A record as the journal stored it (JSON text). Text that is not JSON is no record.
Campaign read_campaign(std::string const& stored);
Message read_message(std::string const& stored);

// Refuses a message that is not a record, as the readers that need one do: std::invalid_argument
// naming the field that was to be read.
void require_record(Message const& message, std::string_view name);

// The contact number as a text; a value that is not a record, or a contact_number that is not a
// JSON text, is an error (std::invalid_argument) for the caller's guard.
std::string const& contact_number_text(Message const& message);

// Whether a message record has something to send: its text is a JSON text with more than blanks,
// or the message carries the campaign's attachment (whose caption may be empty). Any other value
// (null, a number, an object) is never turned into text and sent.
bool is_sendable(Message const& message);

// Sets the record's status, its observation when one is given, and its send time in place (every
// other field keeps its value and place); the typed fields follow.
void set_send_status(Message& message, std::string const& status_send, std::string const& observation,
                     std::string const& send_at);

// Marks the campaign record sent: status true, status_send "enviado".
void mark_campaign_sent(Campaign& campaign);

}

/*
 * Turns listed or stored JSON values into Campaign and Message structs. Parsing reads the few
 * typed fields once and keeps the whole record, while the Message accessors read that record again
 * on every call. The two write helpers change the record in place and then parse it again, so the
 * typed fields always match what will be written back. usable_id is the one rule for which ids can
 * be written back.
 */
#include "backend/records.hpp"

#include "platform/console/console.hpp"
#include "platform/text/text.hpp"

#include <cstdint>

namespace backend {

std::string text_or_empty(nlohmann::json const& value)
{
    // Null is caught here so that it reads as the empty text instead of reaching piece_text.
    if (value.is_null())
        return {};
    return platform::console::piece_text(value);
}

bool is_empty(nlohmann::json const& value)
{
    return value.is_null() || (value.is_string() && value.get_ref<std::string const&>().empty());
}

bool is_empty_value(nlohmann::json const& value)
{
    // A discarded value, which is what a failed non-throwing parse yields, counts as not empty.
    // Numbers are compared as double, so 0, 0u and 0.0 are all empty.
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return true;
    case nlohmann::json::value_t::discarded:
        return false;
    case nlohmann::json::value_t::boolean:
        return !value.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        return value.get<double>() == 0.0;
    case nlohmann::json::value_t::string:
        return value.get_ref<std::string const&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::binary:
        return value.empty();
    }
    return false;
}

std::optional<std::string> usable_id(nlohmann::json const& id)
{
    // Unsigned ids are taken as they are; signed ones only when not negative, so -3 gives nothing
    // and 42 gives "42". A number_float such as 4.2 matches no branch and gives nothing.
    if (id.is_number_unsigned())
        return std::to_string(id.get<std::uint64_t>());
    if (id.is_number_integer()) {
        auto value = id.get<std::int64_t>();
        if (value < 0)
            return std::nullopt;
        return std::to_string(value);
    }
    if (id.is_string()) {
        auto const& text = id.get_ref<std::string const&>();
        // The check is on length and digits only: "0012" is kept with its zeros, while "4.2" and a
        // 20-digit text give nothing.
        if (text.size() > 19 || !platform::text::all_ascii_digits(text))
            return std::nullopt;
        return text;
    }
    return std::nullopt;
}

Campaign parse_campaign(nlohmann::json record)
{
    Campaign campaign;
    // Worked out before the record is moved into the struct at the end.
    campaign.is_record = record.is_object();
    campaign.listed_id = field(record, "id");
    campaign.id = usable_id(campaign.listed_id);
    campaign.title = field(record, "title");
    campaign.send_at = field(record, "send_at");
    campaign.listed_attached_file = field(record, "attached_file");
    // A non-text reference such as 5 leaves attached_file empty while has_attached_file is still
    // true.
    if (campaign.listed_attached_file.is_string())
        campaign.attached_file = campaign.listed_attached_file.get<std::string>();
    campaign.has_attached_file = !is_empty(campaign.listed_attached_file);
    campaign.record = std::move(record);
    return campaign;
}

Message parse_message(nlohmann::json record)
{
    Message message;
    message.is_record = record.is_object();
    // For example, true, 1 or "x" set the flag; false, 0, "" or null leave it clear.
    message.attachment_status = !is_empty_value(field(record, "attachment_status"));
    message.record = std::move(record);
    return message;
}

namespace {

std::optional<std::string> text_of(nlohmann::json const& value)
{
    if (!value.is_string())
        return std::nullopt;
    return value.get<std::string>();
}

}

std::optional<std::string> Message::id() const { return usable_id(listed_id()); }
nlohmann::json const& Message::listed_id() const { return field(record, "id"); }
std::optional<std::string> Message::campaign() const { return usable_id(field(record, "campaign")); }
nlohmann::json const& Message::listed_contact_number() const { return field(record, "contact_number"); }
std::optional<std::string> Message::contact_number() const { return text_of(listed_contact_number()); }
nlohmann::json const& Message::contact_name() const { return field(record, "contact_name"); }
std::optional<std::string> Message::text() const { return text_of(field(record, "message")); }
std::optional<std::string> Message::status_send() const { return text_of(field(record, "status_send")); }
std::string Message::observation() const { return text_or_empty(field(record, "observation")); }

std::vector<Campaign> parse_campaigns(nlohmann::json const& results)
{
    std::vector<Campaign> campaigns;
    if (results.is_array())
        for (auto const& record : results)
            campaigns.push_back(parse_campaign(record));
    return campaigns;
}

Campaign read_campaign(std::string const& stored)
{
    // With exceptions off, text that is not JSON parses to a discarded value, so the struct comes
    // out with is_record false.
    return parse_campaign(nlohmann::json::parse(stored, nullptr, false));
}

Message read_message(std::string const& stored)
{
    return parse_message(nlohmann::json::parse(stored, nullptr, false));
}

void require_record(Message const& message, std::string_view name)
{
    (void)strict_field(message.record, name);
}

std::string const& contact_number_text(Message const& message)
{
    require_record(message, "contact_number");
    auto const& number = message.listed_contact_number();
    if (!number.is_string())
        throw std::invalid_argument("'contact_number' no es un texto: " + number.dump());
    return number.get_ref<std::string const&>();
}

bool is_sendable(Message const& message)
{
    auto const text = message.text();
    if (!text)
        return false;
    // Only space, tab, CR and LF count as blanks, so "" and " \n" are blank and are sent only with
    // the attachment flag set.
    bool const blank = text->find_first_not_of(" \t\r\n") == std::string::npos;
    return !blank || message.attachment_status;
}

void set_send_status(Message& message, std::string const& status_send, std::string const& observation,
                     std::string const& send_at)
{
    // The record is changed as it stands: a value that is not an object is made one (null) or
    // refuses the change (anything else), as the write-back always did.
    message.record["status_send"] = status_send;
    if (!observation.empty())
        message.record["observation"] = observation;
    message.record["send_at"] = send_at;
    // Parsing again recomputes is_record and attachment_status from the changed record.
    message = parse_message(std::move(message.record));
}

void mark_campaign_sent(Campaign& campaign)
{
    campaign.record["status"] = true;
    campaign.record["status_send"] = "enviado";
    // A null record becomes an object under operator[], so after this parse is_record is true even
    // when it was false before.
    campaign = parse_campaign(std::move(campaign.record));
}

}

#pragma once

// Campaign expansion: one new message per direct recipient and per contact of each category,
// posted in two batches, and the campaign marked sent on the back end. The campaign record is
// rewritten in place on the way.

#include "backend/connection.hpp"
#include "backend/records.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace backend {

// Expands the due campaign, posts both batches and marks it sent.
void generate_messaje(Connection const& connection, nlohmann::json& query);

// The expansion without the status update: both batches posted.
void create_campaign_messages(Connection const& connection, nlohmann::json& query);

// The messages a campaign must have: one per direct recipient (their batch) and one per contact
// of each category (theirs), built as the expansion builds them, with its "No tiene celular"
// lines. `complete` is false when a category's contacts could not be read whole.
struct ExpectedMessages {
    nlohmann::ordered_json recipients = nlohmann::ordered_json::array();
    nlohmann::ordered_json categories = nlohmann::ordered_json::array();
    bool complete = true;
};
ExpectedMessages expected_messages(Connection const& connection, Campaign const& query);

// What matches a message to create with one the back end lists: its contact number and name,
// exactly as stored.
std::string expansion_key(nlohmann::json const& contact_number, nlohmann::json const& contact_name);
// The key of a listed message.
std::string expansion_key(Message const& message);
// True when the key's contact number is not empty: such a message is created waiting, and listed.
bool expansion_key_has_phone(std::string const& key);

// The campaign status update's body ({status_send, status}) and address.
std::string campaign_status_body(Campaign const& query);
std::string campaign_status_url(Connection const& connection, Campaign const& query);

// Rewrites the record with depurate_data_campania, then sends the campaign's status update.
void update_campania_api(Connection const& connection, nlohmann::json& query);
void update_campania_api(Connection const& connection, Campaign& query);

// Reduces recipients, categories and sender to their ids and replaces the attachment reference
// by the tenant's address of the same file. Returns the same record (whose typed fields follow).
nlohmann::json& depurate_data_campania(Connection const& connection, nlohmann::json& query);
Campaign& depurate_data_campania(Connection const& connection, Campaign& query);

}

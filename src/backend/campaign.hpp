#pragma once

// Campaign expansion: one new message per direct recipient and per contact of each category,
// posted in two batches, and the campaign marked sent on the back end. The campaign record is
// rewritten in place on the way.

#include <nlohmann/json.hpp>

namespace backend {

// Expands the due campaign, posts both batches and marks it sent.
void generate_messaje(nlohmann::json& query);

// Rewrites the record with depurate_data_campania, then sends the campaign's status update.
void update_campania_api(nlohmann::json& query);

// Reduces recipients, categories and sender to their ids and replaces the attachment reference
// by the tenant's address of the same file. Returns the same record.
nlohmann::json& depurate_data_campania(nlohmann::json& query);

}

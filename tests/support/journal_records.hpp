#pragma once

// The journal's outbox operations on record fixtures written as JSON: each record is read into
// its struct through the back end's parser, and what the operation changed in place is put back
// (support/record_structs.hpp).

#include "journal/outbox.hpp"
#include "support/record_structs.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace journal_records {

inline void write_outcome(nlohmann::json& message, std::string const& status, std::string const& observation)
{
    testing_support::on_message(message, [&](backend::Message& m) { journal::write_outcome(m, status, observation); });
}

inline void write_outcome(nlohmann::json& message, std::string const& status, std::string const& observation,
                          platform::Clock::time_point decided_at)
{
    testing_support::on_message(message, [&](backend::Message& m) { journal::write_outcome(m, status, observation, decided_at); });
}

inline void write_again(nlohmann::json const& message, journal::SendRecord const& decided)
{
    journal::write_again(testing_support::message_of(message), decided);
}

inline bool may_send(nlohmann::json& message)
{
    return testing_support::on_message(message, [](backend::Message& m) { return journal::may_send(m); });
}

inline bool begin_send(nlohmann::json const& message)
{
    return journal::begin_send(testing_support::message_of(message));
}

inline void write_in_doubt(nlohmann::json& message)
{
    testing_support::on_message(message, [](backend::Message& m) { journal::write_in_doubt(m); });
}

inline void write_confirmed_in_chat(nlohmann::json& message)
{
    testing_support::on_message(message, [](backend::Message& m) { journal::write_confirmed_in_chat(m); });
}

inline bool sent_before_in_campaign(nlohmann::json const& message)
{
    return journal::sent_before_in_campaign(testing_support::message_of(message));
}

inline void write_campaign_status(nlohmann::json& campaign)
{
    testing_support::on_campaign(campaign, [](backend::Campaign& c) { journal::write_campaign_status(c); });
}

}

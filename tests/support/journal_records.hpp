/*
 * Wraps each journal outbox operation so a test can pass a record written as JSON. Each record is
 * parsed into its back-end struct and the operation runs on that struct. Where the wrapper takes
 * the JSON as non-const, the struct's record is written back into it afterwards, even when the
 * operation throws. Wrappers that take the JSON as const only parse it and leave it as it was.
 */
#pragma once

// The journal's outbox operations on record fixtures written as JSON: each record is read into
// its struct through the back end's parser, and what the operation changed in place is put back
// (support/record_structs.hpp).

#include "journal/outbox.hpp"
#include "support/record_structs.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace journal_records {

// Afterwards the JSON holds the status and observation as the write-back left them in the record.
inline void write_outcome(journal::Outbox const& outbox, nlohmann::json& message, std::string const& status, std::string const& observation)
{
    testing_support::on_message(message, [&](backend::Message& m) { journal::write_outcome(outbox, m, status, observation); });
}

// The same write-back, with the decision time supplied by the test instead of chosen by the
// journal.
inline void write_outcome(journal::Outbox const& outbox, nlohmann::json& message, std::string const& status, std::string const& observation,
                          platform::Clock::time_point decided_at)
{
    testing_support::on_message(message, [&](backend::Message& m) { journal::write_outcome(outbox, m, status, observation, decided_at); });
}

inline void write_again(journal::Outbox const& outbox, nlohmann::json const& message, journal::SendRecord const& decided)
{
    journal::write_again(outbox, testing_support::message_of(message), decided);
}

// may_send gets the mutable struct, so any change it makes to the record reaches the fixture too.
inline bool may_send(journal::Outbox const& outbox, nlohmann::json& message)
{
    return testing_support::on_message(message, [&](backend::Message& m) { return journal::may_send(outbox, m); });
}

inline bool begin_send(journal::Outbox const& outbox, nlohmann::json const& message)
{
    return journal::begin_send(outbox, testing_support::message_of(message));
}

inline void write_in_doubt(journal::Outbox const& outbox, nlohmann::json& message)
{
    testing_support::on_message(message, [&](backend::Message& m) { journal::write_in_doubt(outbox, m); });
}

inline void write_confirmed_in_chat(journal::Outbox const& outbox, nlohmann::json& message)
{
    testing_support::on_message(message, [&](backend::Message& m) { journal::write_confirmed_in_chat(outbox, m); });
}

inline bool sent_before_in_campaign(journal::Outbox const& outbox, nlohmann::json const& message)
{
    return journal::sent_before_in_campaign(outbox, testing_support::message_of(message));
}

// The campaign's status written by the outbox ends up in the campaign JSON.
inline void write_campaign_status(journal::Outbox const& outbox, nlohmann::json& campaign)
{
    testing_support::on_campaign(campaign, [&](backend::Campaign& c) { journal::write_campaign_status(outbox, c); });
}

}

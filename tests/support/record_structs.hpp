#pragma once

// Record fixtures as the client holds them: a test writes its records as JSON, as the back end
// lists them, and these helpers read them into the structs through the back end's own parser.
// Operations that change a record in place (the status write-back) change its struct; the
// helpers put the struct's record back into the fixture afterwards, so a test reads what the
// operation left in the record as the back end would receive it.

#include "backend/records.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <utility>
#include <vector>

namespace testing_support {

inline backend::Campaign campaign_of(nlohmann::json const& record)
{
    return backend::parse_campaign(record);
}

inline backend::Message message_of(nlohmann::json const& record)
{
    return backend::parse_message(record);
}

namespace detail {

// Runs the function when the scope ends, also on an exception.
template<typename Function>
struct AtScopeEnd {
    Function function;
    ~AtScopeEnd() { function(); }
};
template<typename Function>
AtScopeEnd(Function) -> AtScopeEnd<Function>;

}

// Runs operation(message) on the struct of `record`, then puts the struct's record back.
template<typename Operation>
decltype(auto) on_message(nlohmann::json& record, Operation&& operation)
{
    auto message = backend::parse_message(record);
    detail::AtScopeEnd put_back{[&] { record = message.record; }};
    return std::forward<Operation>(operation)(message);
}

// The same for a list of records; a value that is not a list holds no messages and stays as it is.
template<typename Operation>
decltype(auto) on_messages(nlohmann::json& records, Operation&& operation)
{
    std::vector<backend::Message> messages;
    if (records.is_array())
        for (auto const& record : records)
            messages.push_back(backend::parse_message(record));
    detail::AtScopeEnd put_back{[&] {
        if (records.is_array())
            for (std::size_t i = 0; i < messages.size(); ++i)
                records[i] = messages[i].record;
    }};
    return std::forward<Operation>(operation)(messages);
}

// Runs operation(campaign) on the struct of `record`, then puts the struct's record back.
template<typename Operation>
decltype(auto) on_campaign(nlohmann::json& record, Operation&& operation)
{
    auto campaign = backend::parse_campaign(record);
    detail::AtScopeEnd put_back{[&] { record = campaign.record; }};
    return std::forward<Operation>(operation)(campaign);
}

// The records of a reader's messages, as the back end listed them.
inline nlohmann::json records_of(std::vector<backend::Message> const& messages)
{
    auto records = nlohmann::json::array();
    for (auto const& message : messages)
        records.push_back(message.record);
    return records;
}

}

/*
 * Wraps delivery functions of the same names so tests can pass JSON fixtures in place of back-end
 * structs. Wrappers whose operation changes a record pass the fixture by non-const reference into
 * a testing_support::on_message or on_messages callback, and the delivery function runs inside it
 * on the struct. Read-only wrappers convert with message_of or campaign_of and pass the result
 * straight through. Every wrapper forwards ctx, the driver, the wait and any flags or callbacks
 * unchanged, and returns whatever the delivery function returns.
 */
#pragma once

// The delivery's operations on record fixtures written as JSON: each record is read into its
// struct through the back end's parser, and what the status write-back changed in place is put
// back into the fixture (support/record_structs.hpp).

#include "delivery/campaign_delivery.hpp"
#include "delivery/direct_send.hpp"
#include "delivery/doubt_settling.hpp"
#include "delivery/sending.hpp"
#include "run/context.hpp"
#include "support/record_structs.hpp"

#include <nlohmann/json.hpp>

namespace delivery_records {

// The whole messages array is handed over as one vector, so a single delivery::iterate_messages
// call sees every record.
inline void iterate_messages(run::Context& ctx, nlohmann::json& messages_to_send, platform::webdriver::WebDriver& driver,
                             platform::webdriver::Wait const& wait, nlohmann::json const& query_campaign,
                             bool status_attached)
{
    testing_support::on_messages(messages_to_send, [&](std::vector<backend::Message>& messages) {
        delivery::iterate_messages(ctx, messages, driver, wait, testing_support::campaign_of(query_campaign), status_attached);
    });
}

// The destination record is taken by reference because the delivery call may change the message it
// is given.
inline void check_photo_default(run::Context& ctx, platform::webdriver::Wait const& wait, nlohmann::json& destination_message,
                                nlohmann::json const& query_campaign)
{
    testing_support::on_message(destination_message, [&](backend::Message& message) {
        delivery::check_photo_default(ctx, wait, message, testing_support::campaign_of(query_campaign));
    });
}

// An empty on_key is passed on as it is. The returned KeyResult comes straight from the delivery
// call.
inline delivery::KeyResult execute_sent_message(run::Context& ctx, platform::webdriver::Wait const& wait, nlohmann::json const& destination_message,
                                                nlohmann::json const& query_campaign, delivery::OnKey const& on_key = {})
{
    return delivery::execute_sent_message(ctx, wait, testing_support::message_of(destination_message),
                                          testing_support::campaign_of(query_campaign), on_key);
}

inline platform::webdriver::Element identify_xpath_input_send_message(run::Context& ctx, platform::webdriver::Wait const& wait,
                                                                      nlohmann::json const& destination_message)
{
    return delivery::identify_xpath_input_send_message(ctx, wait, testing_support::message_of(destination_message));
}

inline void send_attach(run::Context& ctx, platform::webdriver::Wait const& wait, nlohmann::json const& query_campaign)
{
    delivery::send_attach(ctx, wait, testing_support::campaign_of(query_campaign));
}

// A notification, or a list of them of which the first is sent (an empty list sends nothing).
inline void send_message_to_unknowns(run::Context& ctx, platform::webdriver::WebDriver& driver, platform::webdriver::Wait const& wait,
                                     nlohmann::json& destination_message, nlohmann::json const& query_campaign)
{
    // An empty list returns before query_campaign is converted, so no campaign is parsed when
    // nothing is sent.
    if (destination_message.is_array() && destination_message.empty())
        return;
    // The campaign is converted once, outside the callback, and reused inside it.
    auto const campaign = testing_support::campaign_of(query_campaign);
    // For a list, only the first element is converted and written back; the other elements are
    // untouched.
    auto& record = destination_message.is_array() ? destination_message.front() : destination_message;
    // The callback here takes a backend::Notification, while check_photo_default's takes a
    // backend::Message.
    testing_support::on_message(record, [&](backend::Notification& notification) {
        delivery::send_message_to_unknowns(ctx, driver, wait, notification, campaign);
    });
}

// The notification flag is passed on as it is. The result is whatever open_verified_chat returns.
inline bool open_verified_chat(run::Context& ctx, platform::webdriver::WebDriver& driver, platform::webdriver::Wait const& wait,
                               nlohmann::json const& message, bool notification)
{
    return delivery::open_verified_chat(ctx, driver, wait, testing_support::message_of(message), notification);
}

}

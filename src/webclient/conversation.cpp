/*
 * Reads the open chat's outgoing messages from one parsed page source. outgoing_messages walks the
 * bubbles under the first message list, and message_local_time turns each bubble's
 * data-pre-plain-text attribute into a time exact to the minute.
 */
#include "webclient/conversation.hpp"

#include "platform/html/html.hpp"
#include "webclient/page_table.hpp"

#include <cstdio>

namespace webclient {

std::optional<std::chrono::sys_seconds> message_local_time(std::string const& pre_plain_text)
{
    unsigned hour = 0, minute = 0, day = 0, month = 0;
    int year = 0;
    char close = 0;
    // All six fields must convert, and the character right after the year must be ']'; "[9:30,
    // ..." gives hour 9 and minute 30, and an hour above 23 or a minute above 59 reads as nothing.
    if (std::sscanf(pre_plain_text.c_str(), "[%u:%u, %u/%u/%d%c", &hour, &minute, &day, &month, &year, &close) != 6
        || close != ']' || hour > 23 || minute > 59)
        return std::nullopt;
    // A two-digit year is of this century.
    if (year < 100)
        year += 2000;
    // ok() rejects impossible dates, such as month 13 or day 31 of a 30-day month, so they give
    // nothing instead of a shifted day.
    std::chrono::year_month_day const date {std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
    if (!date.ok())
        return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute);
}

std::vector<OutgoingMessage> outgoing_messages(PageTable const& page, platform::webdriver::WebDriver& driver)
{
    platform::html::Document const document(driver.get_page_source());
    auto const lists = document.select(platform::html::XPath(page.xpath(Locator::message_list)));
    std::vector<OutgoingMessage> messages;
    if (lists.empty())
        return messages;
    platform::html::XPath const bubble(page.xpath(Locator::outgoing_bubble));
    platform::html::XPath const text(page.xpath(Locator::bubble_text));
    platform::html::XPath const check(page.xpath(Locator::bubble_check));
    // Only bubbles under the first list are taken, in document order; a bubble with no text part
    // keeps an empty text.
    for (auto const& node : document.select(bubble, lists.front())) {
        OutgoingMessage message;
        message.text = document.first_text(text, node).value_or(std::string());
        message.local_time = message_local_time(node.attribute("data-pre-plain-text").value_or(std::string()));
        message.checked = !document.select(check, node).empty();
        messages.push_back(std::move(message));
    }
    return messages;
}

}

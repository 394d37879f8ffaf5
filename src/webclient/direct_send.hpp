#pragma once

// The page of the web client's direct-send address: the chat it opens with the number, or its
// notice that the number is invalid. Every locator and page text comes from the page table the
// operation is given.

#include "platform/webdriver/webdriver.hpp"
#include "webclient/page_table.hpp"

#include <optional>
#include <utility>

namespace webclient {

// True and the open chat's message input when it is present; false and nothing otherwise.
std::pair<bool, std::optional<platform::webdriver::Element>> xpath_send_meesage_direct(
    PageTable const& page, platform::webdriver::Wait const& wait);

// True when the web client showed its invalid-number notice and it was dismissed.
bool verify_number_invalid_modal(PageTable const& page, platform::webdriver::Wait const& wait);

}

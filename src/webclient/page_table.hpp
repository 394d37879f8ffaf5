#pragma once

// The web client's page as the client knows it: every locator (an XPath) and every page text the
// client looks for, by name. The built-in table is the data file page_table.json of this folder,
// compiled into the program; the domain folders ask for an entry by its name and hold no XPath of
// their own, so a change of the page is a change of one table. The table a run uses (the built-in
// one with the operator's corrections) is held by main and handed to every operation on the page.

#include "webclient/page_names.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webclient {

struct PageEntry {
    std::string name;
    std::string value;   // the XPath of a locator, the text of a page text
    std::string finds;   // what it finds on the page, for people
    int changed = 0;     // the table version in which the value last changed
};

// A locator or a page text, where both are handled alike by name (the page check's results).
struct PageName {
    constexpr PageName(Locator locator) : text(name(locator)) {}
    constexpr PageName(PageText page_text) : text(name(page_text)) {}
    std::string_view text;
};

class PageTable {
public:
    // The table compiled into the program.
    static PageTable const& built_in();

    // Reads a table in the format of page_table.json. Throws std::runtime_error with a Spanish
    // message when the text is not such a table.
    static PageTable parse(std::string_view json_text);

    int version() const { return m_version; }
    std::vector<PageEntry> const& locators() const { return m_locators; }
    std::vector<PageEntry> const& texts() const { return m_texts; }

    // The XPath of the locator, the page text. A table without the entry (one read from a file
    // that lacks it) is a fault of the program: std::logic_error.
    std::string const& xpath(Locator locator) const;
    std::string const& text(PageText text) const;

    // The entry of that name, or nullptr: the override file names its entries by their text.
    PageEntry const* find_locator(std::string_view name) const;
    PageEntry const* find_text(std::string_view name) const;
    PageEntry* find_locator(std::string_view name);
    PageEntry* find_text(std::string_view name);

private:
    int m_version = 0;
    std::vector<PageEntry> m_locators;
    std::vector<PageEntry> m_texts;
};

}

/*
 * Tests PageTable: invariants of the built-in table, the one-for-one link between the Locator and
 * PageText constants and the entry names, std::logic_error when a lookup finds no entry,
 * std::runtime_error with a Spanish reason for malformed text, and that changing a copy of
 * built_in() leaves the built-in table as it was.
 */
#include "webclient/page_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using webclient::Locator;
using webclient::PageTable;
using webclient::PageText;

TEST(page_table, the_built_in_table_names_each_entry_once_and_every_entry_has_a_value)
{
    auto const& table = PageTable::built_in();
    EXPECT_GE(table.version(), 1);
    std::set<std::string> names;
    // One loop walks both sections through pointers to their vectors, so a name must be unique
    // across locators and texts together, not only within each.
    for (auto const* section : {&table.locators(), &table.texts()})
        for (auto const& entry : *section) {
            EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
            EXPECT_FALSE(entry.value.empty()) << entry.name;
            EXPECT_FALSE(entry.finds.empty()) << entry.name;
            // Together with the next check, this keeps every entry's "changed" within 1 up to the
            // table's own version.
            EXPECT_GE(entry.changed, 1) << entry.name;
            EXPECT_LE(entry.changed, table.version()) << entry.name;
        }
    // Pins two concrete built-in values, so an edit to either shows up here.
    EXPECT_EQ(table.xpath(Locator::search_box), "(//div[contains(@class, 'copyable-text selectable-text')])[1]");
    EXPECT_EQ(table.text(PageText::search_no_result), "No se encontró ningún chat, contacto ni mensaje");
}

// The constants the code names entries by are the built-in table's names, one for one.
TEST(page_table, every_entry_has_a_constant_of_its_own_name_and_every_constant_an_entry)
{
    auto const& table = PageTable::built_in();
    auto names_of = [](std::vector<webclient::PageEntry> const& entries) {
        std::set<std::string_view> names;
        for (auto const& entry : entries)
            names.insert(entry.name);
        return names;
    };
    // Set equality ignores order but fails if any entry lacks a constant or any constant lacks an
    // entry.
    EXPECT_EQ(names_of(table.locators()),
              std::set<std::string_view>(webclient::locator_names.begin(), webclient::locator_names.end()));
    EXPECT_EQ(names_of(table.texts()), std::set<std::string_view>(webclient::text_names.begin(), webclient::text_names.end()));
    // As static_assert, this is checked at compile time, so name() must be usable in a constant
    // expression.
    static_assert(webclient::name(Locator::search_box) == "search_box");
    static_assert(webclient::name(PageText::own_chat_suffix) == "own_chat_suffix");
}

TEST(page_table, an_entry_the_table_lacks_is_a_fault_of_the_program)
{
    // parse accepts a table holding only texts; the missing locator surfaces only at lookup, as
    // std::logic_error, kept apart from the std::runtime_error for bad input.
    auto const only_texts = PageTable::parse(R"({"version": 1, "texts": {"search_no_result": {"text": "x"}}})");
    EXPECT_THROW((void)only_texts.xpath(Locator::search_box), std::logic_error);
    auto const only_locators = PageTable::parse(R"({"version": 1, "locators": {"search_box": {"xpath": "//x"}}})");
    EXPECT_THROW((void)only_locators.text(PageText::search_no_result), std::logic_error);
    EXPECT_EQ(only_locators.xpath(Locator::search_box), "//x");
}

TEST(page_table, malformed_tables_are_refused_with_a_spanish_reason)
{
    // Beyond the override rules, these cover a locator given as a bare string rather than an
    // object and truncated JSON; the reason may appear anywhere in the message.
    for (auto const* text : {
             "[]",
             "{\"locators\": {}}",
             "{\"version\": 0}",
             "{\"version\": \"1\"}",
             "{\"version\": 1, \"locators\": []}",
             "{\"version\": 1, \"locators\": {\"search_box\": \"//x\"}}",
             "{\"version\": 1, \"locators\": {\"search_box\": {\"xpath\": \"\"}}}",
             "{\"version\": 1, \"texts\": {\"search_no_result\": {\"xpath\": \"//x\"}}}",
             "{\"version\": 1,",
         }) {
        try {
            (void)PageTable::parse(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (std::runtime_error const& error) {
            EXPECT_NE(std::string(error.what()).find("La tabla de la página"), std::string::npos) << error.what();
        }
    }
}

// A test, or the operator's corrections, change a copy of the table: the copy holds the change for
// its life, and the built-in table the next run starts from stays as it was.
TEST(page_table, a_changed_copy_holds_its_change_and_leaves_the_built_in_table_as_it_was)
{
    auto const original = PageTable::built_in().xpath(Locator::search_box);
    {
        // auto drops the reference, so this is a copy that find_locator can write through.
        auto changed = PageTable::built_in();
        changed.find_locator("search_box")->value = "//input[@id='search']";
        EXPECT_EQ(changed.xpath(Locator::search_box), "//input[@id='search']");
    }
    // Once the copy is gone, the built-in table still yields the value read before the change.
    EXPECT_EQ(PageTable::built_in().xpath(Locator::search_box), original);
}

}

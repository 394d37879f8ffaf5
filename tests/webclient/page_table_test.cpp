#include "webclient/page_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

namespace {

using webclient::PageTable;

TEST(page_table, the_built_in_table_names_each_entry_once_and_every_entry_has_a_value)
{
    auto const& table = PageTable::built_in();
    EXPECT_GE(table.version(), 1);
    std::set<std::string> names;
    for (auto const* section : {&table.locators(), &table.texts()})
        for (auto const& entry : *section) {
            EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
            EXPECT_FALSE(entry.value.empty()) << entry.name;
            EXPECT_FALSE(entry.finds.empty()) << entry.name;
            EXPECT_GE(entry.changed, 1) << entry.name;
            EXPECT_LE(entry.changed, table.version()) << entry.name;
        }
    EXPECT_EQ(table.xpath("search_box"), "(//div[contains(@class, 'copyable-text selectable-text')])[1]");
    EXPECT_EQ(table.text("search_no_result"), "No se encontró ningún chat, contacto ni mensaje");
}

TEST(page_table, an_unknown_name_is_a_fault_of_the_program)
{
    EXPECT_THROW((void)PageTable::built_in().xpath("no_such_locator"), std::logic_error);
    EXPECT_THROW((void)PageTable::built_in().text("search_box"), std::logic_error);
}

TEST(page_table, malformed_tables_are_refused_with_a_spanish_reason)
{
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

TEST(page_table, a_scoped_table_is_in_use_for_its_life_only)
{
    auto const original = webclient::page().xpath("search_box");
    {
        auto changed = PageTable::built_in();
        changed.find_locator("search_box")->value = "//input[@id='search']";
        webclient::ScopedPageTable scoped(changed);
        EXPECT_EQ(webclient::page().xpath("search_box"), "//input[@id='search']");
    }
    EXPECT_EQ(webclient::page().xpath("search_box"), original);
}

}

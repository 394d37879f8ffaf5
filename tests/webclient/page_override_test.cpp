/*
 * Tests that apply_overrides merges a JSON override text into a copy of a built-in PageTable, and
 * that use_overrides reads the override file under an application root at start. An override entry
 * applies unless the built-in entry's "changed" version is newer than the file's version, and
 * names the program does not know are reported and skipped. The result carries the merged table
 * and the Spanish lines to report, and its version always stays the program's. Malformed or
 * oversized files throw std::runtime_error, and since the assignment then never completes, the
 * caller's table keeps what it held.
 */
#include "webclient/page_override.hpp"

#include "support/fake_host.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

using webclient::apply_overrides;
using webclient::PageTable;

// A built-in table of version 3: "box" has not changed since version 1, "reset" changed in 3, the
// text "empty" in 2.
PageTable const& built_in()
{
    // Parsed once as a function-local static, so every case starts from the same version 3 table;
    // apply_overrides takes it by const reference and hands back a changed copy.
    static PageTable const table = PageTable::parse(R"({"version": 3,
        "locators": {"box": {"xpath": "//input", "finds": "the box", "changed": 1},
                     "reset": {"xpath": "//button", "finds": "the reset", "changed": 3}},
        "texts": {"empty": {"text": "Nada", "finds": "no result", "changed": 2}}})");
    return table;
}

TEST(page_override, entries_apply_unless_the_built_in_entry_changed_after_the_files_version)
{
    // Each case pairs an override text with the three values expected afterwards and the report
    // lines, in their exact order.
    struct Case {
        char const* file;
        char const* box;
        char const* reset;
        char const* empty;
        std::vector<std::string> lines;
    };
    for (auto const& c : std::to_array<Case>({
             // Written for this version: every entry applies.
             {R"({"version": 3, "locators": {"box": {"xpath": "//div[@role='textbox']"}, "reset": {"xpath": "//i"}}})",
              "//div[@role='textbox']", "//i", "Nada", {"Tabla de la página: se usan de page.json: box, reset"}},
             // Older: the file's value for "reset" describes the page before version 3.
             {R"({"version": 2, "locators": {"box": {"xpath": "//p"}, "reset": {"xpath": "//i"}}, "texts": {"empty": {"text": "Vacío"}}})",
              "//p", "//button", "Vacío",
              {"page.json es de la versión 2 de la tabla de la página y el programa trae la versión 3; se ignoran sus entradas que "
               "cambiaron después",
               "page.json: se ignora el localizador reset, que cambió en la versión 3 de la tabla",
               "Tabla de la página: se usan de page.json: box, empty"}},
             {R"({"version": 1, "texts": {"empty": {"text": "Vacío"}}})", "//input", "//button", "Nada",
              {"page.json es de la versión 1 de la tabla de la página y el programa trae la versión 3; se ignoran sus entradas que "
               "cambiaron después",
               "page.json: se ignora el texto empty, que cambió en la versión 2 de la tabla"}},
             // A newer file (a table sent ahead of a release) applies whole.
             {R"({"version": 7, "locators": {"reset": {"xpath": "//i"}}})", "//input", "//i", "Nada",
              {"Tabla de la página: se usan de page.json: reset"}},
             // A name the program does not know is reported and ignored; the rest applies.
             {R"({"version": 3, "locators": {"boxx": {"xpath": "//p"}, "box": {"xpath": "//p"}}, "texts": {"box": {"text": "x"}}})",
              "//p", "//button", "Nada",
              {"page.json: el localizador boxx no existe en la tabla de la página del programa; se ignora",
               "page.json: el texto box no existe en la tabla de la página del programa; se ignora",
               "Tabla de la página: se usan de page.json: box"}},
             // An empty override changes nothing and says nothing.
             {R"({"version": 3})", "//input", "//button", "Nada", {}},
         })) {
        // Traced for the version 2 case: "box" changed in 1 ≤ 2, so it applies; "reset" changed in
        // 3 > 2, so it is ignored; "empty" changed in 2 ≤ 2, so it applies. The lines are an
        // "older file" notice, then one line per ignored entry, then a summary of applied names,
        // which is absent when nothing applied.
        auto const result = apply_overrides(built_in(), c.file, "page.json");
        // The dereference relies on "box", "reset" and "empty" existing in the built-in table.
        EXPECT_EQ(result.table.find_locator("box")->value, c.box) << c.file;
        EXPECT_EQ(result.table.find_locator("reset")->value, c.reset) << c.file;
        EXPECT_EQ(result.table.find_text("empty")->value, c.empty) << c.file;
        // The whole vector is compared, so the count, order and wording of every line matter.
        EXPECT_EQ(result.lines, c.lines) << c.file;
        // The version is the program's: the file does not move the table's version.
        EXPECT_EQ(result.table.version(), 3) << c.file;
    }
}

TEST(page_override, finds_is_optional_and_replaces_the_description_when_given)
{
    // "finds" given in the file replaces the description; left out, the built-in "the box" stays
    // while the xpath still changes.
    auto const with = apply_overrides(built_in(), R"({"version": 3, "locators": {"box": {"xpath": "//p", "finds": "the new box"}}})",
                                      "page.json");
    EXPECT_EQ(with.table.find_locator("box")->finds, "the new box");
    auto const without = apply_overrides(built_in(), R"({"version": 3, "locators": {"box": {"xpath": "//p"}}})", "page.json");
    EXPECT_EQ(without.table.find_locator("box")->finds, "the box");
}

TEST(page_override, a_malformed_file_is_refused_with_a_spanish_reason)
{
    // Each text breaks one rule: empty, not JSON, not an object, no version, version 0 (so it must
    // be at least 1), version as a string, locators as an array, an entry without xpath, an empty
    // or non-string xpath, a text given an xpath instead of text, and XPaths with an unclosed
    // bracket or parenthesis.
    for (auto const* text : {
             "", "not json", "[]", R"({"locators": {}})", R"({"version": 0})", R"({"version": "3"})",
             R"({"version": 3, "locators": []})", R"({"version": 3, "locators": {"box": {}}})",
             R"({"version": 3, "locators": {"box": {"xpath": ""}}})", R"({"version": 3, "locators": {"box": {"xpath": 5}}})",
             R"({"version": 3, "texts": {"empty": {"xpath": "//p"}}})",
             // An XPath the browser would reject is a malformed file too, not a silent miss at run time.
             R"({"version": 3, "locators": {"box": {"xpath": "//div[@class='x'"}}})",
             R"({"version": 3, "locators": {"box": {"xpath": "(//p"}}})"}) {
        // ADD_FAILURE records the failure without leaving the loop, so every text is checked.
        try {
            (void)apply_overrides(built_in(), text, "config/page.json");
            ADD_FAILURE() << "accepted: " << text;
        } catch (std::runtime_error const& e) {
            // rfind with position 0 returns 0 only when the message begins with the prefix, which
            // names the path exactly as passed in.
            EXPECT_EQ(std::string(e.what()).rfind("El archivo de localizadores config/page.json no es válido: ", 0), 0u)
                << text << " -> " << e.what();
        }
    }
}

TEST(page_override, the_file_of_the_application_root_is_put_in_use_at_start)
{
    // The fake host collects the lines use_overrides reports, read back through fake.host.lines.
    testing_support::ScopedFakeHost fake;
    // The process id in the directory name keeps concurrent runs from sharing files.
    auto const root = std::filesystem::temp_directory_path() / ("page-override-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "config");

    // Without a file the built-in table stays and nothing is said.
    auto table = webclient::use_overrides(root);
    EXPECT_EQ(table.xpath(webclient::Locator::search_box), PageTable::built_in().xpath(webclient::Locator::search_box));
    EXPECT_TRUE(fake.host.lines.empty());

    // Writing the built-in version keeps any entry from being skipped as newer than the file.
    std::ofstream(webclient::override_file(root))
        << R"({"version": )" << PageTable::built_in().version() << R"(, "locators": {"search_box": {"xpath": "//textarea"}}})";
    table = webclient::use_overrides(root);
    EXPECT_EQ(table.xpath(webclient::Locator::search_box), "//textarea");
    EXPECT_EQ(table.xpath(webclient::Locator::search_reset), PageTable::built_in().xpath(webclient::Locator::search_reset));
    // The report names the file as "config/page.json", relative to the root, not by its full
    // temporary path.
    EXPECT_EQ(fake.host.lines, std::vector<std::string>{"Tabla de la página: se usan de config/page.json: search_box"});

    // A broken file stops the start and leaves the table held as it was.
    std::ofstream(webclient::override_file(root)) << R"({"version": 1, "locators": {"search_box": {"xpath": "//div["}}})";
    // The file says version 1, yet the bad XPath is refused rather than skipped as outdated, so
    // validation does not depend on the version.
    EXPECT_THROW(table = webclient::use_overrides(root), std::runtime_error);
    EXPECT_EQ(table.xpath(webclient::Locator::search_box), "//textarea");
    std::filesystem::remove_all(root);
}

}

TEST(page_override, a_file_over_one_megabyte_is_refused_before_it_is_read_whole)
{
    testing_support::ScopedFakeHost fake;
    auto const root = std::filesystem::temp_directory_path() / ("page-override-size-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "config");
    // Builds a valid table text padded with trailing spaces to exactly size bytes; spaces after
    // the JSON object are whitespace the parser must accept.
    auto const valid_with_padding = [](std::size_t size) {
        std::string const head = R"({"version": )" + std::to_string(PageTable::built_in().version())
                                 + R"(, "locators": {"search_box": {"xpath": "//textarea"}}})";
        return head + std::string(size - head.size(), ' ');
    };
    // A valid table padded with blanks to just the limit is used; one byte more is refused.
    std::ofstream(webclient::override_file(root), std::ios::binary) << valid_with_padding(webclient::override_file_limit);
    auto table = webclient::use_overrides(root);
    EXPECT_EQ(table.xpath(webclient::Locator::search_box), "//textarea");

    // Resetting to the built-in table lets the check after the refusal show that the refused file
    // left the table untouched.
    table = PageTable::built_in();
    std::ofstream(webclient::override_file(root), std::ios::binary) << valid_with_padding(webclient::override_file_limit + 1);
    try {
        table = webclient::use_overrides(root);
        ADD_FAILURE() << "used";
    } catch (std::runtime_error const& e) {
        // The message carries the full path and the actual size, here the limit plus one, against
        // the stated limit of 1048576 bytes.
        EXPECT_EQ(std::string(e.what()), "El archivo de localizadores " + webclient::override_file(root).string() + " ocupa "
                                             + std::to_string(webclient::override_file_limit + 1)
                                             + " bytes, más del límite de 1048576 bytes (1 MB); no se usa. Revise que sea la tabla de la página.");
    }
    EXPECT_EQ(table.xpath(webclient::Locator::search_box), PageTable::built_in().xpath(webclient::Locator::search_box));
    std::filesystem::remove_all(root);
}

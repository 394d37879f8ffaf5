/*
 * Reads the page table from its JSON text and looks its entries up by name. The built-in table is
 * parsed once from text linked into the program. parse checks the document, its version and every
 * entry's required value before it keeps anything, so a bad text throws and yields no table.
 * Inside a section, entries keep the file's order. xpath and text turn a missing entry into a
 * logic_error, while the find functions return nullptr for it.
 */
#include "webclient/page_table.hpp"

#include "platform/json/bounded_json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

// The text of page_table.json, generated into the build tree.
extern char const tolvane_page_table_json[];

namespace webclient {

namespace {

// value_key is "xpath" for locators and "text" for texts. The section name only goes into the
// error messages, as in "locators.search_box".
std::vector<PageEntry> read_entries(nlohmann::ordered_json const& section, char const* section_name,
                                    char const* value_key)
{
    // A section that is present but is not an object is refused here. A missing section never gets
    // this far, because parse hands in an empty object in its place.
    if (!section.is_object())
        throw std::runtime_error(std::string("La tabla de la página debe tener un objeto \"") + section_name + "\"");
    std::vector<PageEntry> entries;
    // ordered_json keeps the members in the order the file gives them, so locators() and texts()
    // list entries in file order.
    for (auto const& [name, entry] : section.items()) {
        auto const where = std::string(section_name) + "." + name;
        // The value must be a non-empty string. An empty XPath or text, a number, or an entry that
        // is not an object stops the whole parse, not only that entry.
        if (!entry.is_object() || !entry.contains(value_key) || !entry[value_key].is_string()
            || entry[value_key].get_ref<std::string const&>().empty())
            throw std::runtime_error("La tabla de la página tiene la entrada " + where + " sin un texto \""
                                     + value_key + "\" no vacío");
        // finds and changed start as "" and 0, and they stay so when the key is missing or has the
        // wrong type. A changed of "3" as a string is ignored without an error.
        PageEntry read {name, entry[value_key].get<std::string>(), "", 0};
        if (auto const finds = entry.find("finds"); finds != entry.end() && finds->is_string())
            read.finds = finds->get<std::string>();
        if (auto const changed = entry.find("changed"); changed != entry.end() && changed->is_number_integer())
            read.changed = changed->get<int>();
        entries.push_back(std::move(read));
    }
    return entries;
}

// One template serves both the const and the non-const lookups. With a const vector, auto* deduces
// PageEntry const*; otherwise it deduces PageEntry*.
template <typename Entries>
auto* find_in(Entries& entries, std::string_view name)
{
    // A linear search that returns the first entry with that exact name. Case matters, and nullptr
    // means no entry has it.
    auto found = std::find_if(entries.begin(), entries.end(), [&](PageEntry const& entry) { return entry.name == name; });
    return found == entries.end() ? nullptr : &*found;
}

}

PageTable const& PageTable::built_in()
{
    // A function-local static, so the text is parsed on the first call only. If that parse throws,
    // the exception reaches the caller and a later call tries again.
    static PageTable const table = parse(tolvane_page_table_json);
    return table;
}

PageTable PageTable::parse(std::string_view json_text)
{
    nlohmann::ordered_json document;
    try {
        // Only a ParseError from the bounded reader is rewrapped with the Spanish prefix. Any
        // other exception passes to the caller unchanged.
        document = platform::json::parse_ordered(json_text);
    } catch (platform::json::ParseError const& error) {
        throw std::runtime_error(std::string("La tabla de la página no se pudo leer: ") + error.what());
    }
    if (!document.is_object())
        throw std::runtime_error("La tabla de la página debe ser un objeto JSON");
    auto const version = document.find("version");
    // The bounds are tested as long long before get<int>, so a version beyond int's range is
    // refused rather than narrowed. For example, 5000000000 fails here, and every value from 1 to
    // 1000000 fits in an int.
    if (version == document.end() || !version->is_number_integer() || version->get<long long>() < 1
        || version->get<long long>() > 1000000)
        throw std::runtime_error("La tabla de la página debe tener un \"version\" entero positivo");
    PageTable table;
    table.m_version = version->get<int>();
    // value() puts an empty object in place of a missing section, so a table with no "texts" is
    // valid and simply has no texts.
    table.m_locators = read_entries(document.value("locators", nlohmann::ordered_json::object()), "locators", "xpath");
    table.m_texts = read_entries(document.value("texts", nlohmann::ordered_json::object()), "texts", "text");
    return table;
}

std::string const& PageTable::xpath(Locator locator) const
{
    // A lookup by the enum's name string, the same key the override file uses. A table that lacks
    // the entry throws logic_error instead of returning an empty XPath.
    if (auto const* entry = find_locator(name(locator)))
        return entry->value;
    throw std::logic_error("La tabla de la página no tiene el localizador " + std::string(name(locator)));
}

std::string const& PageTable::text(PageText text) const
{
    if (auto const* entry = find_text(name(text)))
        return entry->value;
    throw std::logic_error("La tabla de la página no tiene el texto " + std::string(name(text)));
}

PageEntry const* PageTable::find_locator(std::string_view name) const { return find_in(m_locators, name); }
PageEntry const* PageTable::find_text(std::string_view name) const { return find_in(m_texts, name); }
PageEntry* PageTable::find_locator(std::string_view name) { return find_in(m_locators, name); }
PageEntry* PageTable::find_text(std::string_view name) { return find_in(m_texts, name); }

}

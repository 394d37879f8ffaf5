#include "webclient/page_override.hpp"

#include "platform/console/console.hpp"
#include "platform/html/html.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace webclient {

namespace {

// An XPath the browser would reject makes the file malformed, rather than a locator that silently
// never finds anything.
bool compiles(std::string const& xpath)
{
    try {
        platform::html::XPath const compiled(xpath);
        return true;
    } catch (std::exception const&) {
        return false;
    }
}

// Puts the file's entries of one section into the table, following the version rule.
void apply_section(std::vector<PageEntry> const& from_file, bool locators, PageTable const& built_in, PageTable& table,
                   int file_version, std::string const& file_name, std::vector<std::string>& lines,
                   std::vector<std::string>& applied)
{
    auto const* kind = locators ? "el localizador" : "el texto";
    for (auto const& entry : from_file) {
        auto const* known = locators ? built_in.find_locator(entry.name) : built_in.find_text(entry.name);
        if (!known) {
            lines.push_back(file_name + ": " + kind + " " + entry.name
                            + " no existe en la tabla de la página del programa; se ignora");
            continue;
        }
        if (known->changed > file_version) {
            // The program's own value is newer than what the file was written against: the
            // file's value most likely describes the page as it was before.
            lines.push_back(file_name + ": se ignora " + kind + " " + entry.name + ", que cambió en la versión "
                            + std::to_string(known->changed) + " de la tabla");
            continue;
        }
        auto* target = locators ? table.find_locator(entry.name) : table.find_text(entry.name);
        target->value = entry.value;
        if (!entry.finds.empty())
            target->finds = entry.finds;
        applied.push_back(entry.name);
    }
}

}

Overridden apply_overrides(PageTable const& built_in, std::string_view json_text, std::string const& file_name)
{
    PageTable from_file;
    try {
        from_file = PageTable::parse(json_text);
    } catch (std::runtime_error const& e) {
        throw std::runtime_error("El archivo de localizadores " + file_name + " no es válido: " + e.what());
    }
    for (auto const& entry : from_file.locators())
        if (!compiles(entry.value))
            throw std::runtime_error("El archivo de localizadores " + file_name + " no es válido: el localizador "
                                     + entry.name + " no es una expresión XPath: " + entry.value);

    Overridden result {built_in, {}};
    if (from_file.version() < built_in.version())
        result.lines.push_back(file_name + " es de la versión " + std::to_string(from_file.version())
                               + " de la tabla de la página y el programa trae la versión "
                               + std::to_string(built_in.version())
                               + "; se ignoran sus entradas que cambiaron después");
    std::vector<std::string> applied;
    apply_section(from_file.locators(), true, built_in, result.table, from_file.version(), file_name, result.lines, applied);
    apply_section(from_file.texts(), false, built_in, result.table, from_file.version(), file_name, result.lines, applied);
    if (!applied.empty()) {
        std::string names;
        for (auto const& name : applied)
            names += (names.empty() ? "" : ", ") + name;
        result.lines.push_back("Tabla de la página: se usan de " + file_name + ": " + names);
    }
    return result;
}

std::filesystem::path override_file(std::filesystem::path const& root) { return root / "config" / "page.json"; }

PageTable use_overrides(std::filesystem::path const& root)
{
    auto const path = override_file(root);
    std::error_code error;
    if (!std::filesystem::exists(path, error))
        return PageTable::built_in();
    auto const shown = "config/page.json";
    std::ifstream file(path, std::ios::binary);
    if (!file || std::filesystem::is_directory(path, error))
        throw std::runtime_error("No se pudo leer el archivo de localizadores " + path.string());
    // A table of a few dozen locators is a few kilobytes; a far larger file is a mistake, and
    // reading it whole would take the memory of the machine.
    auto const size = std::filesystem::file_size(path, error);
    if (!error && size > override_file_limit)
        throw std::runtime_error("El archivo de localizadores " + path.string() + " ocupa " + std::to_string(size)
                                 + " bytes, más del límite de " + std::to_string(override_file_limit)
                                 + " bytes (1 MB); no se usa. Revise que sea la tabla de la página.");
    // Read with the limit also when the size could not be told (a pipe, a file that grows).
    std::string text(override_file_limit + 1, '\0');
    file.read(text.data(), std::streamsize(text.size()));
    text.resize(std::size_t(file.gcount()));
    if (text.size() > override_file_limit)
        throw std::runtime_error("El archivo de localizadores " + path.string() + " ocupa más del límite de "
                                 + std::to_string(override_file_limit) + " bytes (1 MB); no se usa. Revise que sea la tabla de la página.");
    if (file.bad())
        throw std::runtime_error("No se pudo leer el archivo de localizadores " + path.string());
    auto overridden = apply_overrides(PageTable::built_in(), text, shown);
    for (auto const& line : overridden.lines)
        platform::say(line);
    return std::move(overridden.table);
}

}

#pragma once

// The operator's corrections of the page table: ROOT/config/page.json, in the format of the
// built-in table, overrides it entry by entry. A file written for an older table version keeps
// only the entries whose built-in value has not changed since; a name the program does not know
// is reported and ignored; a file that is not such a table stops the client before the browser
// starts.

#include "webclient/page_table.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace webclient {

struct Overridden {
    PageTable table;                  // the built-in table with the file's entries in place
    std::vector<std::string> lines;   // what the operator is told at start, in order
};

// Applies the override file's text (named `file_name` in the lines) to `built_in`. Throws
// std::runtime_error with a Spanish message when the text is not a valid table (an XPath that does
// not compile included).
Overridden apply_overrides(PageTable const& built_in, std::string_view json_text, std::string const& file_name);

// The largest override file read (1 MB); a larger one is refused before it is read.
inline constexpr std::size_t override_file_limit = 1024 * 1024;

// The override file of an application root: ROOT/config/page.json.
std::filesystem::path override_file(std::filesystem::path const& root);

// At start: the table of the run. When the root has an override file, prints its lines and
// returns the built-in table with the file's entries in place; otherwise the built-in table. A
// file that cannot be read or is malformed throws std::runtime_error (Spanish).
PageTable use_overrides(std::filesystem::path const& root);

}

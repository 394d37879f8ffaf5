# Writes OUTPUT, a header with one constant for every locator and page text of the page table
# INPUT (page_table.json), named exactly as the table names it, so that a misspelt name in the code
# fails the build. Run at configure time; the table is a configure dependency, so a change of it
# writes the header again.
#   cmake -DINPUT=page_table.json -DOUTPUT=page_names.hpp -P page_names.cmake
# or include() it with INPUT and OUTPUT set.

file(READ ${INPUT} page_table_text)

# The names of one section of the table, sorted.
function(page_table_names section out)
    string(JSON count ERROR_VARIABLE missing LENGTH "${page_table_text}" ${section})
    if(missing)
        message(FATAL_ERROR "${INPUT}: no section \"${section}\" (${missing})")
    endif()
    set(names "")
    if(count GREATER 0)
        math(EXPR last "${count} - 1")
        foreach(index RANGE ${last})
            string(JSON name MEMBER "${page_table_text}" ${section} ${index})
            if(NOT name MATCHES "^[a-z][a-z0-9_]*$")
                message(FATAL_ERROR "${INPUT}: the ${section} name \"${name}\" is not a lower-case C++ identifier")
            endif()
            list(APPEND names ${name})
        endforeach()
    endif()
    set(${out} ${names} PARENT_SCOPE)
endfunction()

page_table_names(locators locator_names)
page_table_names(texts text_names)

function(page_table_block names enumerators out_strings)
    set(enums "")
    set(strings "")
    foreach(name ${${names}})
        string(APPEND enums "    ${name},\n")
        string(APPEND strings "    \"${name}\",\n")
    endforeach()
    set(${enumerators} "${enums}" PARENT_SCOPE)
    set(${out_strings} "${strings}" PARENT_SCOPE)
endfunction()

page_table_block(locator_names locator_enumerators locator_strings)
page_table_block(text_names text_enumerators text_strings)

list(LENGTH locator_names locator_count)
list(LENGTH text_names text_count)
set(header "// Generated from src/webclient/page_table.json: do not edit.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace webclient {

// Every locator of the page table, by name.
enum class Locator {
${locator_enumerators}};

// Every page text of the page table, by name.
enum class PageText {
${text_enumerators}};

inline constexpr std::array<std::string_view, std::size_t(${locator_count})> locator_names {
${locator_strings}};

inline constexpr std::array<std::string_view, std::size_t(${text_count})> text_names {
${text_strings}};

// The name under which the table (and the operator's override file) holds the entry.
constexpr std::string_view name(Locator locator) { return locator_names[std::size_t(locator)]; }
constexpr std::string_view name(PageText text) { return text_names[std::size_t(text)]; }

}
")
file(WRITE ${OUTPUT}.tmp "${header}")
configure_file(${OUTPUT}.tmp ${OUTPUT} COPYONLY)

# A locator named in the code is checked by the compiler: the same use of the page table builds
# with the table's name and fails with a misspelt one.
#   cmake -DCXX=... -DSOURCE_INCLUDE=src -DGENERATED_INCLUDE=build/generated -DWORK=dir -P misspelt_locator.cmake

function(compile_use locator outcome)
    set(source ${WORK}/use_${locator}.cpp)
    file(WRITE ${source} "#include \"webclient/page_table.hpp\"\n"
                         "std::string const& xpath_of(webclient::PageTable const& table)\n"
                         "{\n    return table.xpath(webclient::Locator::${locator});\n}\n")
    set(flags -std=c++20 -fsyntax-only -I${SOURCE_INCLUDE} -I${GENERATED_INCLUDE})
    execute_process(COMMAND ${CXX} ${flags} ${source} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    set(${outcome} ${status} PARENT_SCOPE)
    set(${outcome}_text "${out}" PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY ${WORK})
compile_use(search_box right)
if(NOT right EQUAL 0)
    message(FATAL_ERROR "the table's own name did not build:\n${right_text}")
endif()
compile_use(serch_box misspelt)
if(misspelt EQUAL 0)
    message(FATAL_ERROR "a misspelt locator name built")
endif()
if(NOT misspelt_text MATCHES "serch_box")
    message(FATAL_ERROR "the misspelt name failed for another reason:\n${misspelt_text}")
endif()
message(STATUS "search_box builds, serch_box does not")

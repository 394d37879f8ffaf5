#include "backend/records.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

// The same cases for both kinds of record the client holds: the back end's records and the
// chat-list entries, whose keys keep their order.
template<typename Json>
void check_readers()
{
    struct Case {
        char const* what;
        Json record;
        Json expected;        // what both readers give for an object
        bool strict_refuses;  // a value that is not an object
    };
    std::vector<Case> const cases{
        {"a present field", Json{{"id", 7}, {"title", "Promo"}}, Json("Promo"), false},
        {"a field that is null", Json{{"title", nullptr}}, Json(), false},
        {"an absent field", Json{{"id", 7}}, Json(), false},
        {"an empty object", Json::object(), Json(), false},
        {"null", Json(), Json(), true},
        {"an array of records", Json::array({Json{{"title", "Promo"}}}), Json(), true},
        {"a text", Json("title"), Json(), true},
        {"a number", Json(7), Json(), true},
        {"false", Json(false), Json(), true},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(backend::field(c.record, "title"), c.expected) << c.what;
        if (!c.strict_refuses) {
            EXPECT_EQ(backend::strict_field(c.record, "title"), c.expected) << c.what;
            continue;
        }
        try {
            (void)backend::strict_field(c.record, "title");
            ADD_FAILURE() << c.what << ": strict_field read a value that is not a record";
        } catch (std::invalid_argument const& e) {
            EXPECT_EQ(std::string(e.what()), std::string("se esperaba un registro para leer 'title', llegó ") + c.record.type_name())
                << c.what;
        }
    }
}

}

TEST(record_readers, field_reads_null_from_anything_but_an_object_and_strict_field_refuses_it)
{
    check_readers<nlohmann::json>();
    check_readers<nlohmann::ordered_json>();
}

TEST(record_readers, read_the_record_in_place_without_adding_the_field)
{
    nlohmann::json const record{{"id", 7}};
    auto const& id = backend::strict_field(record, "id");
    EXPECT_EQ(&id, &record.at("id"));
    EXPECT_TRUE(backend::field(record, "status_send").is_null());
    EXPECT_TRUE(backend::strict_field(record, "status_send").is_null());
    EXPECT_EQ(record.size(), 1u);
}

// One rule for "empty": a page that yielded no data, and a record's flag that is not set.
TEST(record_readers, is_empty_value_holds_null_false_zero_and_empty_texts_and_containers)
{
    struct Case {
        char const* value;
        bool empty;
    };
    for (auto const& [value, empty] : std::to_array<Case>({
             {"null", true}, {"false", true}, {"0", true}, {"0.0", true}, {"-0.0", true}, {"\"\"", true},
             {"[]", true}, {"{}", true}, {"true", false}, {"1", false}, {"-1", false}, {"0.5", false},
             {"18446744073709551615", false}, {"\"0\"", false}, {"\" \"", false}, {"\"false\"", false},
             {"[0]", false}, {"{\"a\": null}", false},
         }))
        EXPECT_EQ(backend::is_empty_value(nlohmann::json::parse(value)), empty) << value;
}

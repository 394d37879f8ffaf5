/*
 * Tests backend::generate_messaje and backend::depurate_data_campania against the HTTP test server
 * that the BackendTest fixture provides, along with connection, values and the captured output
 * read through lines(). Each generate_messaje test builds a campaign record and lets the function
 * post message batches, read category contacts page by page, and PUT the final status. It then
 * checks the printed lines, the sequence of requests with their bodies and headers, and how the
 * record was rewritten in place. The depurate_data_campania test checks the reduction of nested
 * entries to ids on its own and expects no output.
 */
#include "backend/campaign.hpp"

#include "backend/backend_fixture.hpp"

#include <algorithm>
#include <array>

using backend_testing::BackendTest;
using backend_testing::is_ascii;
using backend_testing::secret_token;
using nlohmann::json;
using testing_support::Reply;

namespace {

// Flattens recorded requests to "METHOD target" strings in arrival order, so that a whole exchange
// can be compared with one expected vector; bodies and headers are checked separately by index.
std::vector<std::string> methods_and_targets(std::vector<testing_support::RecordedRequest> const& requests)
{
    std::vector<std::string> seen;
    for (auto const& request : requests)
        seen.push_back(request.method + " " + request.target);
    return seen;
}

}

// Empty subclass so the tests below are grouped under this name; every member they use comes from
// BackendTest.
class generate_messaje : public BackendTest {};

// End to end: two direct recipients, one of them without a phone, then two categories whose
// contacts come from paginated GETs. The expected order is one POST for the recipients, the
// category GETs, a single POST holding all category contacts together, and then the PUT.
TEST_F(generate_messaje, expands_recipients_and_category_contacts_and_marks_the_campaign_sent)
{
    // Recipients, categories and sender are nested objects here, next to an unrelated tenant_extra
    // key, so the test can show the nested ones reduced to ids while everything else is left as it
    // was.
    json campaign = json::parse(R"({
        "id": 77, "title": "Promo de diciembre", "send_at": "2026-12-15T09:00:00Z",
        "status": false, "status_send": "por enviar",
        "greeting_message": "Hola", "message": "Te esperamos el sábado",
        "attached_file": "http://multimedia-wsp/campanias/promo.jpg",
        "recipients": [{"id": 1, "first_name": "ana maría", "full_phone_number": "51911111111"},
                       {"id": 2, "first_name": "o'neil", "full_phone_number": ""}],
        "categories": [{"id": 5, "name": "Clientes"}, {"id": 6, "name": "Proveedores"}],
        "sender": {"id": 3, "email": "ventas@example.org"},
        "tenant_extra": {"kept": true}})");
    // Category 5 spans two pages: the first page's next link points back at the same server, and
    // the second holds a contact whose cell_phone is null.
    server.on("GET", "/messajes/api/contact/5/",
              Reply{200, page(json::parse(R"([{"names": "JUAN2PABLO", "cell_phone": "51922222222"}])"),
                              server.base_url() + "messajes/api/contact/5/?page=2")});
    // No next link on this page ends the read of category 5, which gives the count of 2 printed
    // before category 6 is read.
    server.on("GET", "/messajes/api/contact/5/?page=2", Reply{200, page(json::parse(R"([{"names": "luz", "cell_phone": null}])"))});
    // The same number as a recipient: nothing is de-duplicated.
    server.on("GET", "/messajes/api/contact/6/",
              Reply{200, page(json::parse(R"([{"names": "ANA-LUCIA", "cell_phone": "51911111111"}])"))});

    // Uses the fixture's default server; the record is passed by reference and rewritten in place,
    // which the checks at the end rely on.
    backend::generate_messaje(connection, campaign);

    // A recipient's missing-phone line is printed before the recipients batch is announced, while
    // a category contact's follows that category's count line. The printed line for luz says
    // Contact, but her batch observation below says Usuario.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "El Usuario: o'neil No tiene celular",
                           "Creando messages de tipo  recipients",
                           "Cantidad de contactos optenidos: 2",
                           "El Contact: luz No tiene celular",
                           "Cantidad de contactos optenidos: 1",
                           "Actualizando el estado de la Campania",
                           "Actualizacion estado de camapania",
                       }));
    auto seen = server.requests();
    EXPECT_EQ(methods_and_targets(seen), (std::vector<std::string>{
                                             "POST /messajes/api/campaign-message/?campaign_id=77",
                                             "GET /messajes/api/contact/5/",
                                             "GET /messajes/api/contact/5/?page=2",
                                             "GET /messajes/api/contact/6/",
                                             "POST /messajes/api/campaign-message/?campaign_id=77",
                                             "PUT /messajes/api/campaign/77/",
                                         }));
    // ASSERT stops the test before seen is indexed up to 5, which the EXPECT on the list above
    // would not do if the count were wrong.
    ASSERT_EQ(seen.size(), 6u);

    // The batches as the back end receives them: ASCII, the seven fields in their order.
    EXPECT_EQ(seen[0].body,
              R"([{"campaign":77,"message":"Hola Ana Mar\u00eda, Te esperamos el s\u00e1bado\n","contact_number":"51911111111",)"
              R"("contact_name":"ana mar\u00eda","attachment_status":true,"status_send":"por enviar","observation":""},)"
              R"({"campaign":77,"message":"Hola O'Neil, Te esperamos el s\u00e1bado\n","contact_number":"","contact_name":"o'neil",)"
              R"("attachment_status":true,"status_send":"fallido","observation":"El Usuario: o'neil No tiene celular"}])");
    // In message the names are capitalised word by word after spaces, apostrophes, digits and
    // hyphens: o'neil becomes O'Neil, JUAN2PABLO becomes Juan2Pablo, ANA-LUCIA becomes Ana-Lucia.
    // contact_name keeps the listed form. A null number stays null and is marked fallido, and the
    // number already sent to a recipient gets its own entry again.
    EXPECT_EQ(seen[4].body,
              R"([{"campaign":77,"message":"Hola Juan2Pablo, Te esperamos el s\u00e1bado\n","contact_number":"51922222222",)"
              R"("contact_name":"JUAN2PABLO","attachment_status":true,"status_send":"por enviar","observation":""},)"
              R"({"campaign":77,"message":"Hola Luz, Te esperamos el s\u00e1bado\n","contact_number":null,"contact_name":"luz",)"
              R"("attachment_status":true,"status_send":"fallido","observation":"El Usuario: luz No tiene celular"},)"
              R"({"campaign":77,"message":"Hola Ana-Lucia, Te esperamos el s\u00e1bado\n","contact_number":"51911111111",)"
              R"("contact_name":"ANA-LUCIA","attachment_status":true,"status_send":"por enviar","observation":""}])");
    // The PUT carries only the two status fields, not the rewritten record.
    EXPECT_EQ(seen[5].body, R"({"status_send":"enviado","status":true})");
    // Indexes 0, 4 and 5 are the two POSTs and the PUT: only these writes carry the JSON content
    // type and the token.
    for (auto index : {0, 4, 5}) {
        EXPECT_EQ(seen[index].header("Content-Type"), "application/json") << index;
        EXPECT_EQ(seen[index].header("Authorization"), std::string("Token ") + secret_token) << index;
    }
    // The category contact reads go out without any Authorization header.
    for (auto index : {1, 2, 3})
        EXPECT_EQ(seen[index].header("Authorization"), std::nullopt) << index;

    // The record as the delivery stages receive it.
    EXPECT_EQ(campaign["recipients"], json::array({1, 2}));
    // Both lists are reduced to the ids of their entries, in the order they were listed.
    EXPECT_EQ(campaign["categories"], json::array({5, 6}));
    // The sender object becomes its bare id.
    EXPECT_EQ(campaign["sender"], 3);
    // attached_file is rebuilt as the test server's address followed by the text from
    // multimedia-wsp onward, so what was the host in the original becomes the first path segment.
    EXPECT_EQ(campaign["attached_file"],
              "http://127.0.0.1:" + std::to_string(server.port()) + "/multimedia-wsp/campanias/promo.jpg");
    // status and status_send match the PUT body even though the record itself was never sent.
    EXPECT_EQ(campaign["status"], true);
    EXPECT_EQ(campaign["status_send"], "enviado");
    // Keys the function does not handle, such as tenant_extra and title, survive unchanged.
    EXPECT_EQ(campaign["tenant_extra"], json::parse(R"({"kept": true})"));
    EXPECT_EQ(campaign["title"], "Promo de diciembre");
}

// Each case posts a one-recipient campaign to a fresh server and reads back the message field. The
// text is the greeting, a space, the capitalised name, a comma and space, the message, and a
// newline. A missing or non-text greeting drops the whole prefix, a missing name drops the space
// and name, and a non-text message becomes empty; for example, "Hola", null and "ana" give "Hola
// Ana, \n".
TEST_F(generate_messaje, builds_each_message_text_from_greeting_name_and_message)
{
    // Fields are json rather than strings so that cases can pass null, objects, lists and
    // booleans.
    struct Case {
        char const* name;
        json greeting;
        json message;
        json first_name;
        char const* text;
    };
    for (auto const& [name, greeting, message, first_name, text] : std::to_array<Case>({
             {"no greeting", "", "Oferta", "ana", "Oferta\n"},
             {"null greeting", nullptr, "Oferta", "ana", "Oferta\n"},
             {"greeting and name", "Buenos días", "Oferta", "maría josé", "Buenos días María José, Oferta\n"},
             {"greeting, empty name", "Hola", "Oferta", "", "Hola, Oferta\n"},
             {"greeting, null name", "Hola", "Oferta", nullptr, "Hola, Oferta\n"},
             {"null message", "Hola", nullptr, "ana", "Hola Ana, \n"},
             {"null message, no greeting", nullptr, nullptr, "ana", "\n"},
             // Only JSON texts are texts: nothing else is turned into words to send.
             {"object message", "Hola", json{{"texto", "x"}}, "ana", "Hola Ana, \n"},
             {"number message", nullptr, 42, "ana", "\n"},
             {"object greeting", json{{"a", 1}}, "Oferta", "ana", "Oferta\n"},
             {"list greeting", json::array({"Hola"}), "Oferta", "ana", "Oferta\n"},
             {"true greeting", true, "Oferta", "ana", "Oferta\n"},
         })) {
        // The fixture keeps captured lines across loop iterations, so each case clears them first.
        fake.host.lines.clear();
        // A fresh server per case means requests_to sees only this case's POST; pointing host_api
        // here keeps the fixture's server out of it.
        testing_support::HttpTestServer backend;
        values.host_api = backend.base_url();
        // No attached_file key, which is why attachment_status is expected to be false below.
        json campaign = {{"id", 8}, {"greeting_message", greeting}, {"message", message},
                         {"recipients", json::array({{{"id", 1}, {"first_name", first_name}, {"full_phone_number", "519"}}})}};

        backend::generate_messaje(connection, campaign);

        auto posted = backend.requests_to("POST", "/messajes/api/campaign-message/?campaign_id=8");
        // Exactly one POST, because without categories only the recipients batch exists.
        ASSERT_EQ(posted.size(), 1u) << name;
        auto batch = json::parse(posted[0].body);
        EXPECT_EQ(batch[0]["message"], text) << name;
        // contact_name keeps the name as listed.
        EXPECT_EQ(batch[0]["contact_name"], first_name) << name;
        // attachment_status is false whenever the record has no attached_file.
        EXPECT_EQ(batch[0]["attachment_status"], false) << name;
        // The body is escaped to ASCII even when the greeting or name has accented letters, as in
        // días or maría josé.
        EXPECT_TRUE(is_ascii(posted[0].body)) << name;
    }
}

// A batch is posted only when it holds at least one message, while the PUT is sent in every case.
// Recipients and categories end as arrays even when they were absent or null.
TEST_F(generate_messaje, posts_only_the_batches_that_have_messages)
{
    struct Case {
        char const* name;
        json campaign;
        std::vector<std::string> lines;
        std::vector<std::string> requests;
    };
    // Expected request strings for campaign 4, shared by the cases.
    std::string const update = "PUT /messajes/api/campaign/4/";
    std::string const create = "POST /messajes/api/campaign-message/?campaign_id=4";
    for (auto const& [name, campaign_listed, expected_lines, expected_requests] : std::to_array<Case>({
             {"neither recipients nor categories", json{{"id", 4}, {"message", "m"}},
              {"Actualizando el estado de la Campania", "Actualizacion estado de camapania"},
              {update}},
             {"empty lists", json{{"id", 4}, {"message", "m"}, {"recipients", json::array()}, {"categories", nullptr}},
              {"Actualizando el estado de la Campania", "Actualizacion estado de camapania"},
              {update}},
             {"categories only", json{{"id", 4}, {"message", "m"}, {"categories", json::array({{{"id", 5}}})}},
              {"Cantidad de contactos optenidos: 1", "Actualizando el estado de la Campania",
               "Actualizacion estado de camapania"},
              {"GET /messajes/api/contact/5/", create, update}},
             {"a category without contacts", json{{"id", 4}, {"message", "m"}, {"categories", json::array({{{"id", 9}}})}},
              {"Cantidad de contactos optenidos: 0", "Actualizando el estado de la Campania",
               "Actualizacion estado de camapania"},
              {"GET /messajes/api/contact/9/", update}},
         })) {
        fake.host.lines.clear();
        testing_support::HttpTestServer backend;
        // Category 5 yields one contact and category 9 an empty page; both are registered on every
        // case's server but are asked for only when a case lists that category.
        backend.on("GET", "/messajes/api/contact/5/", Reply{200, page(json::array({{{"names", "Eva"}, {"cell_phone", "51955"}}}))});
        backend.on("GET", "/messajes/api/contact/9/", Reply{200, page(json::array())});
        values.host_api = backend.base_url();
        // Copied because the loop binding is const and generate_messaje rewrites its argument.
        json campaign = campaign_listed;

        backend::generate_messaje(connection, campaign);

        EXPECT_EQ(lines(), expected_lines) << name;
        EXPECT_EQ(methods_and_targets(backend.requests()), expected_requests) << name;
        // .at(0) throws when no PUT arrived, so the whole test fails rather than reading past the
        // end.
        EXPECT_EQ(backend.requests_to("PUT", "/messajes/api/campaign/4/").at(0).body, R"({"status_send":"enviado","status":true})")
            << name;
        // Even the case with no lists at all leaves both keys as arrays.
        EXPECT_TRUE(campaign["recipients"].is_array() && campaign["categories"].is_array()) << name;
    }
}

// host_api points at a closed port, so every request fails. The function still prints its steps,
// reports the failed insert and the failed update, and rewrites the record, including status_send.
TEST_F(generate_messaje, a_back_end_that_cannot_be_reached_still_gets_the_record_rewritten)
{
    values.host_api = closed_base_url();
    json campaign = json::parse(R"({"id": 77, "message": "m", "recipients": [{"id": 1, "first_name": "Eva", "full_phone_number": "51"}],
        "sender": {"id": 3}})");

    backend::generate_messaje(connection, campaign);

    // Five lines: the batch announcement, the insert error, the two update lines and the update
    // failure.
    ASSERT_EQ(lines().size(), 5u);
    EXPECT_EQ(lines()[0], "Creando messages de tipo  recipients");
    // Only the prefix is checked, because the rest is the transport error's own text. The prefix
    // is 23 characters long, so the size check demands some text after it.
    EXPECT_EQ(lines()[1].rfind("Erro en insertar data: ", 0), 0u) << lines()[1];
    EXPECT_GT(lines()[1].size(), 23u);
    EXPECT_EQ(lines()[2], "Actualizando el estado de la Campania");
    EXPECT_EQ(lines()[3], "Actualizacion estado de camapania");
    // The update failure follows the update lines and names the campaign id.
    EXPECT_EQ(lines()[4], "Error al actualizar camapania: 77");
    EXPECT_EQ(campaign["recipients"], json::array({1}));
    EXPECT_EQ(campaign["sender"], 3);
    // status_send is set to enviado in the record although the PUT failed.
    EXPECT_EQ(campaign["status_send"], "enviado");
}

// An attached_file without the multimedia-wsp segment cannot be rebuilt: a line starting with the
// failure prefix is printed and the value is kept as given, yet the messages and the PUT still go
// out.
TEST_F(generate_messaje, an_attachment_reference_without_the_marker_is_kept_and_the_status_still_sent)
{
    json campaign = json::parse(R"({"id": 4, "message": "m", "attached_file": "https://cdn.example/otros/foto.png",
        "recipients": [{"id": 1, "first_name": "Eva", "full_phone_number": "51"}]})");

    backend::generate_messaje(connection, campaign);

    EXPECT_TRUE(fake.host.has_lines_in_order({"Actualizando el estado de la Campania",
                                              "Actualizacion estado de camapania"}));
    // The failure line's position among the others is not fixed by this test, so it is searched
    // for.
    auto failure = std::find_if(lines().begin(), lines().end(), [](std::string const& line) {
        return line.rfind("No se pudo completar la ruta del adjunto: ", 0) == 0;
    });
    ASSERT_NE(failure, lines().end());
    // The line must carry a reason after the prefix.
    EXPECT_GT(failure->size(), std::string("No se pudo completar la ruta del adjunto: ").size());
    EXPECT_EQ(campaign["attached_file"], "https://cdn.example/otros/foto.png");
    // Runs against the fixture's default server, which received exactly one PUT.
    EXPECT_EQ(server.requests_to("PUT", "/messajes/api/campaign/4/").size(), 1u);
    auto posted = server.requests_to("POST", "/messajes/api/campaign-message/?campaign_id=4");
    ASSERT_EQ(posted.size(), 1u);
    // attachment_status is true because an attached_file is present, whether or not its path could
    // be rebuilt.
    EXPECT_EQ(json::parse(posted[0].body)[0]["attachment_status"], true);
}

class depurate_data_campania : public BackendTest {};

// Recipients and categories become their entries' ids, and absent or null lists become empty
// arrays. A sender object becomes its id, while a null sender stays null and an absent one stays
// absent. Ids are taken as they are, so "x" is kept, and attached_file is not touched.
TEST_F(depurate_data_campania, reduces_nested_entries_to_ids_and_leaves_a_missing_sender_alone)
{
    struct Case {
        char const* name;
        json before;
        json after;
    };
    for (auto const& [name, before, after] : std::to_array<Case>({
             {"nested entries",
              json::parse(R"({"id": 1, "recipients": [{"id": 4, "first_name": "a"}, {"id": "x"}], "categories": [{"id": 7}],
                  "sender": {"id": 3, "email": "e"}, "attached_file": ""})"),
              json::parse(R"({"id": 1, "recipients": [4, "x"], "categories": [7], "sender": 3, "attached_file": ""})")},
             {"absent lists and sender", json::parse(R"({"id": 1})"),
              json::parse(R"({"id": 1, "recipients": [], "categories": []})")},
             {"null sender", json::parse(R"({"id": 1, "recipients": null, "sender": null, "attached_file": null})"),
              json::parse(R"({"id": 1, "recipients": [], "categories": [], "sender": null, "attached_file": null})")},
             // A record rewritten once keeps its ids when it is rewritten again.
             {"already ids", json::parse(R"({"id": 1, "recipients": [4], "categories": [7], "sender": 3})"),
              json::parse(R"({"id": 1, "recipients": [4], "categories": [7], "sender": 3})")},
         })) {
        // Copied so that each case rewrites its own record and the loop's const case stays intact.
        json record = before;
        // The function returns its argument by reference, which is checked by comparing addresses.
        EXPECT_EQ(&backend::depurate_data_campania(connection, record), &record) << name;
        EXPECT_EQ(record, after) << name;
        // Rewriting prints nothing, whatever the input.
        EXPECT_TRUE(lines().empty()) << name;
    }
}

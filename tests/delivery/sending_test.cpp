/*
 * Checks how one message record is delivered into an open chat, driving execute_sent_message
 * against a fake browser driver and a fake host that records printed lines, clipboard writes and
 * pauses. Each test builds the chat page as HTML, a message record and a campaign as JSON, runs
 * the send, then reads back the recorded key presses per element id, the clicks, the lines and the
 * pauses. The path under test is an optional attachment step, the lookup of the message box with
 * its fallback, the copy and Ctrl+V paste with a read-back check, a check that the chat is
 * unchanged, the send key, and the callback that decides the outcome. The fixture's fake host is
 * shared by every case in a test, so loops clear its lines and pauses first; cases that need a
 * journal of their own make a fresh TestContext with the fixture's values copied in.
 */
#include "delivery/read_back.hpp"
#include "delivery/sending.hpp"
#include "journal/journal.hpp"
#include "settings/settings.hpp"
#include "support/memory_journal.hpp"
#include "support/test_context.hpp"
#include "support/fake_host.hpp"
#include "support/fake_webdriver.hpp"
#include "support/delivery_records.hpp"

#include <gtest/gtest.h>

#include <array>

using namespace std::chrono_literals;
using delivery_records::execute_sent_message;
using delivery_records::identify_xpath_input_send_message;
using delivery::paste_keys;
using platform::webdriver::Wait;
using testing_support::FakeWebDriver;
using testing_support::ScopedFakeHost;
using json = nlohmann::json;
using Lines = std::vector<std::string>;
using Pauses = std::vector<std::chrono::milliseconds>;
namespace keys = platform::webdriver::keys;

namespace {

// The paste chord as a single send_keys text; recorded actions are compared to it by exact string
// equality.
std::string const ctrl_v = std::string(keys::control) + "v";
// With an attachment the caption is finished with Backspace and Enter in one send_keys call, so
// the caption's last character is dropped as it is sent.
std::string const backspace_enter = std::string(keys::backspace) + keys::enter;
// The fake driver raises this message for a stale element, and the expected printed lines repeat
// it word for word.
std::string const stale_text = "stale element reference: element is not attached to the page document";

// An open chat: the attach button and menu, the message box inside the footer's fixed path, and
// the media preview's send button. `message_box` is the paragraph the first locator finds.
std::string chat_page(std::string const& message_box = R"(<p id="message-box" class="selectable-text copyable-text"></p>)",
                      bool with_footer = true)
{
    // The message box sits deep inside the footer. Passing an empty message_box leaves only
    // footer-input, so the first locator fails and the fallback is used; with_footer false removes
    // both.
    std::string footer = R"(<footer><div><div><span><div id="attach-button"><span data-icon="clip"></span></div>)"
                         R"(<div id="attach-menu"><span data-icon="image"></span><input id="file-input" type="file"></div></span>)"
                         R"(<span><div><div></div><div><div><div><div id="footer-input" contenteditable="true">)"
        + message_box + "</div></div></div></div></div></span></div></div></footer>";
    // The header's span with dir="auto" holds the chat title that the chat-switch test replaces,
    // and the preview's send icon is what the attachment step waits for.
    return R"(<html><body><div id="app"><div id="main"><header><div><span dir="auto">Juan</span></div></header>)"
        + (with_footer ? footer : std::string()) + "</div>"
        + R"(<div id="preview"><div id="preview-send"><span data-icon="send"></span></div></div></div></body></html>)";
}

// The text ends with a line break, and the tests expect it on the clipboard unchanged, trailing
// break included.
json message(json attachment_status = false)
{
    return {{"id", 7}, {"contact_number", "51987654321"}, {"message", "Hola Juan\nOferta de diciembre\n"},
            {"attachment_status", attachment_status}, {"status_send", "por enviar"}};
}

// Only the file name of attached_file reaches the file input: with path_source set to
// "/srv/tolvane/public/", the expected input is "/srv/tolvane/public/foto.jpg", and the URL's
// folders are dropped.
json const campaign = {{"id", 3}, {"attached_file", "https://acme.example.org/multimedia-wsp/campaigns/2026/foto.jpg"}};

// Keeps the order of the calls and yields one entry per send_keys call to the element with this
// id. The fake records no entry for a call it made fail, which the stale-element tests rely on.
std::vector<std::string> keys_sent_to(FakeWebDriver const& driver, std::string const& target)
{
    std::vector<std::string> sent;
    for (auto const& action : driver.actions_of("element_send_keys"))
        if (action.target == target)
            sent.push_back(action.text);
    return sent;
}

struct Sending : ::testing::Test {
    ScopedFakeHost fake;
    testing_support::TestContext context;
    run::Context& ctx = context.ctx;
    testing_support::MemoryJournal& journal = *context.journal;
    // Per-case contexts copy these values, so they keep the same path_source.
    void SetUp() override { context.values.path_source = "/srv/tolvane/public/"; }
};

}

// The callback runs when the outcome is decided. By then two key calls have reached the box, the
// paste and the send key. Without an attachment every pause has already happened; with one, only
// the final 0.3 s pause is still to come.
TEST_F(Sending, a_send_is_noted_as_begun_at_its_key_and_decided_before_the_pause_that_follows)
{
    for (bool attachment : {false, true}) {
        // Each case is a run of its own, with a journal of its own.
        testing_support::TestContext per_case;
        per_case.values = context.values;
        auto& ctx = per_case.ctx;
        // The fake host outlives each loop pass, so pauses from the previous pass are cleared
        // before counting.
        fake.host.sleeps.clear();
        FakeWebDriver driver(chat_page());
        std::size_t keys_at_decision = 0, sleeps_at_decision = 0;
        // The lambda runs at the moment of decision and snapshots the key and pause counts, so the
        // test can tell what happened before the decision and what came after.
        auto result = execute_sent_message(ctx, Wait{driver, 20s}, message(attachment), campaign, [&](delivery::KeyResult r) {
            EXPECT_EQ(r, delivery::KeyResult::Sent);
            keys_at_decision = keys_sent_to(driver, "message-box").size();
            sleeps_at_decision = fake.host.sleeps.size();
        });
        EXPECT_EQ(result, delivery::KeyResult::Sent);
        EXPECT_EQ(keys_at_decision, 2u) << "after the paste and the key";
        // With an attachment the 0.3 s pause after the key comes after the decision.
        EXPECT_EQ(sleeps_at_decision, fake.host.sleeps.size() - (attachment ? 1 : 0));
    }
}

TEST_F(Sending, a_plain_message_is_pasted_and_sent_with_enter)
{
    FakeWebDriver driver(chat_page());
    EXPECT_EQ(execute_sent_message(ctx, Wait{driver, 20s}, message(), campaign), delivery::KeyResult::Sent);
    EXPECT_EQ(fake.host.lines, Lines{"Escribe el mensaje para el destinatario: 51987654321"});
    EXPECT_EQ(fake.host.clipboard_texts, Lines{"Hola Juan\nOferta de diciembre\n"});
    EXPECT_EQ(keys_sent_to(driver, "message-box"), (Lines{ctrl_v, keys::enter}));
    EXPECT_TRUE(driver.actions_of("element_click").empty());
    // The 1.5 s pause is the one just before the send key, after the text was pasted and read
    // back; the chat-switch test changes the page during it.
    EXPECT_EQ(fake.host.sleeps, (Pauses{200ms, 500ms, 200ms, 1s, 1500ms}));
}

TEST_F(Sending, an_attachment_goes_to_the_file_input_and_the_caption_loses_its_last_character)
{
    FakeWebDriver driver(chat_page());
    execute_sent_message(ctx, Wait{driver, 20s}, message(true), campaign);
    EXPECT_EQ(fake.host.lines, (Lines{"Mensaje con adjunto..", "Escribe el mensaje para el destinatario: 51987654321"}));
    auto clicks = driver.actions_of("element_click");
    ASSERT_EQ(clicks.size(), 1u); // the attach button; the preview's send button is only awaited
    EXPECT_EQ(clicks[0].target, "attach-button");
    EXPECT_EQ(keys_sent_to(driver, "file-input"), Lines{"/srv/tolvane/public/foto.jpg"});
    EXPECT_EQ(keys_sent_to(driver, "message-box"), (Lines{ctrl_v, backspace_enter}));
    // An attachment send has no 1.5 s pause; it ends with two 0.3 s pauses, and the last of them
    // comes after the decision.
    EXPECT_EQ(fake.host.sleeps, (Pauses{200ms, 500ms, 200ms, 1s, 300ms, 300ms}));
}

TEST_F(Sending, without_the_attachment_flag_the_campaign_value_is_never_read)
{
    for (auto const& flag : {json(), json(false), json(0), json("")}) {
        // Each case is a run of its own, with a journal of its own.
        testing_support::TestContext per_case;
        per_case.values = context.values;
        auto& ctx = per_case.ctx;
        fake.host.lines.clear();
        FakeWebDriver driver(chat_page());
        auto record = message(flag);
        // An attachment step that read this campaign would print the attachment line, and the next
        // assertion rules that out.
        execute_sent_message(ctx, Wait{driver, 20s}, record, json::array({"not", "a", "campaign"}));
        EXPECT_EQ(fake.host.lines, Lines{"Escribe el mensaje para el destinatario: 51987654321"}) << flag.dump();
        EXPECT_EQ(keys_sent_to(driver, "message-box"), (Lines{ctrl_v, keys::enter})) << flag.dump();
    }
    // An absent flag reads the same.
    fake.host.lines.clear();
    FakeWebDriver driver(chat_page());
    auto record = message();
    record.erase("attachment_status");
    execute_sent_message(ctx, Wait{driver, 20s}, record, json());
    EXPECT_EQ(keys_sent_to(driver, "message-box"), (Lines{ctrl_v, keys::enter}));
}

TEST_F(Sending, a_campaign_without_a_usable_attachment_still_gets_its_text)
{
    for (auto const& bad_campaign : {json::object(), json{{"attached_file", nullptr}},
                                     json{{"attached_file", "https://acme.example.org/multimedia-wsp/a\\b.jpg"}},
                                     json{{"attached_file", "https://acme.example.org/multimedia-wsp/"}},
                                     json::array({message(true)})}) {
        // Each case is a run of its own, with a journal of its own.
        testing_support::TestContext per_case;
        per_case.values = context.values;
        auto& ctx = per_case.ctx;
        fake.host.lines.clear();
        FakeWebDriver driver(chat_page());
        execute_sent_message(ctx, Wait{driver, 20s}, message(true), bad_campaign);
        EXPECT_EQ(fake.host.lines, (Lines{"Mensaje con adjunto..", "Error al adjuntar un archivo/imagen",
                                          "Escribe el mensaje para el destinatario: 51987654321"}))
            << bad_campaign.dump();
        ASSERT_EQ(driver.actions_of("element_click").size(), 1u) << bad_campaign.dump();
        EXPECT_TRUE(keys_sent_to(driver, "file-input").empty()) << bad_campaign.dump();
        EXPECT_EQ(keys_sent_to(driver, "message-box"), (Lines{ctrl_v, backspace_enter})) << bad_campaign.dump();
    }
}

TEST_F(Sending, a_preview_that_never_opens_is_reported_and_the_text_is_still_sent)
{
    auto page = chat_page();
    // Removing the send icon means the preview's send button is never found. The 4 s wait makes
    // the timeout short, and the file path has already been sent when the error is printed.
    page.replace(page.find(R"(<span data-icon="send">)"), std::string(R"(<span data-icon="send">)").size(), "<span>");
    FakeWebDriver driver(page);
    execute_sent_message(ctx, Wait{driver, 4s}, message(true), campaign);
    EXPECT_TRUE(fake.host.has_lines_in_order({"Mensaje con adjunto..", "Error al adjuntar un archivo/imagen",
                                              "Escribe el mensaje para el destinatario: 51987654321"}));
    EXPECT_EQ(keys_sent_to(driver, "file-input"), Lines{"/srv/tolvane/public/foto.jpg"});
    EXPECT_EQ(keys_sent_to(driver, "message-box"), (Lines{ctrl_v, backspace_enter}));
}

TEST_F(Sending, the_footer_input_stands_in_for_a_missing_message_box)
{
    // The empty message_box leaves footer-input as the only editable element, so the fallback
    // locator takes it and both keys go there.
    FakeWebDriver driver(chat_page(""));
    execute_sent_message(ctx, Wait{driver, 3s}, message(), campaign);
    EXPECT_EQ(fake.host.lines, (Lines{"Escribe el mensaje para el destinatario: 51987654321",
                                      "No se ha indentificado entrada de mensaje, intentando alternativo===>"}));
    EXPECT_EQ(keys_sent_to(driver, "footer-input"), (Lines{ctrl_v, keys::enter}));
}

TEST_F(Sending, no_message_box_at_all_passes_the_error_on_before_anything_is_written)
{
    FakeWebDriver driver(chat_page("", false));
    // With no footer at all the fallback also times out, and its TimeoutError reaches the caller
    // before any clipboard write or key.
    EXPECT_THROW(execute_sent_message(ctx, Wait{driver, 3s}, message(), campaign), platform::webdriver::TimeoutError);
    EXPECT_EQ(fake.host.lines, (Lines{"Escribe el mensaje para el destinatario: 51987654321",
                                      "No se ha indentificado entrada de mensaje, intentando alternativo===>"}));
    EXPECT_TRUE(fake.host.clipboard_texts.empty());
    EXPECT_TRUE(driver.actions_of("element_send_keys").empty());
    // The expected total is the 200 ms and 500 ms pauses before the lookup, plus the full 3 s
    // timeout of each of the two locators.
    EXPECT_EQ(fake.host.total_sleep(), 700ms + 3s + 3s);
}

TEST_F(Sending, a_clipboard_that_cannot_be_written_sends_no_key_and_fails_to_the_caller)
{
    fake.host.clipboard_failure = "Error: Can't open display: :99";
    // The clipboard failure is set once and holds for both passes, with and without an attachment.
    for (bool attachment : {false, true}) {
        fake.host.lines.clear();
        FakeWebDriver driver(chat_page());
        // The caller must not take the message for sent: the send key would send an empty box
        // (or the attachment without its caption).
        EXPECT_THROW(execute_sent_message(ctx, Wait{driver, 20s}, message(attachment), campaign), std::runtime_error);
        EXPECT_TRUE(fake.host.has_lines_in_order({"Escribe el mensaje para el destinatario: 51987654321",
                                                  "Error al intentar pegar contenido de texto"}));
        EXPECT_EQ(keys_sent_to(driver, "message-box"), Lines{});
    }
}

TEST_F(Sending, a_stale_message_box_gets_one_more_enter)
{
    for (bool attachment : {false, true}) {
        // Each case is a run of its own, with a journal of its own.
        testing_support::TestContext per_case;
        per_case.values = context.values;
        auto& ctx = per_case.ctx;
        fake.host.lines.clear();
        fake.host.sleeps.clear();
        FakeWebDriver driver(chat_page());
        // The hook fires after Ctrl+V and makes the next send_keys fail, so it is the send key
        // that fails (Enter, or Backspace and Enter) and never the paste.
        driver.on_send_keys = [&](std::string const&, std::string const& keys) {
            if (keys == ctrl_v)
                driver.fail_next("element_send_keys", "stale element reference", stale_text);
        };
        execute_sent_message(ctx, Wait{driver, 20s}, message(attachment), campaign);
        // After the retry message, a 1 s pause comes before the retry, and the retry sends Enter
        // alone.
        EXPECT_EQ(fake.host.lines.back(), "Error del DOM> " + stale_text + " reintentando..!");
        // The retry is Enter alone, also after a Backspace and Enter that did not arrive.
        EXPECT_EQ(keys_sent_to(driver, "message-box"), (Lines{ctrl_v, keys::enter}));
        EXPECT_EQ(fake.host.sleeps.back(), 1s);
    }
}

TEST_F(Sending, a_second_stale_element_leaves_the_send_in_doubt)
{
    FakeWebDriver driver(chat_page());
    driver.on_send_keys = [&](std::string const&, std::string const& keys) {
        if (keys == ctrl_v)
            driver.fail_next("element_send_keys", "stale element reference", stale_text, 2);
    };
    std::vector<delivery::KeyResult> decided;
    auto result = execute_sent_message(ctx, Wait{driver, 20s}, message(), campaign, [&](delivery::KeyResult r) { decided.push_back(r); });
    EXPECT_EQ(result, delivery::KeyResult::InDoubt);
    // The outcome is decided only once, as in doubt, even though two attempts failed.
    EXPECT_EQ(decided, std::vector<delivery::KeyResult>{delivery::KeyResult::InDoubt});
    EXPECT_EQ(fake.host.lines, (Lines{"Escribe el mensaje para el destinatario: 51987654321",
                                      "Error del DOM> " + stale_text + " reintentando..!",
                                      "Error de DOM 2 vez, revisar por si caso el envio: " + stale_text}));
    EXPECT_EQ(keys_sent_to(driver, "message-box"), Lines{ctrl_v});
}

TEST_F(Sending, an_error_of_the_send_key_leaves_the_send_in_doubt_and_is_decided_before_any_pause)
{
    for (bool attachment : {false, true}) {
        // Each case is a run of its own, with a journal of its own.
        testing_support::TestContext per_case;
        per_case.values = context.values;
        auto& ctx = per_case.ctx;
        fake.host.lines.clear();
        fake.host.sleeps.clear();
        FakeWebDriver driver(chat_page());
        driver.on_send_keys = [&](std::string const&, std::string const& keys) {
            if (keys == ctrl_v)
                driver.fail_next("element_send_keys", "element not interactable", "element not interactable");
        };
        // The value 99 is a sentinel: if the callback never ran, it could not equal the pause
        // count.
        std::size_t sleeps_at_decision = 99;
        int decisions = 0;
        auto result = execute_sent_message(ctx, Wait{driver, 20s}, message(attachment), campaign, [&](delivery::KeyResult r) {
            ++decisions;
            EXPECT_EQ(r, delivery::KeyResult::InDoubt);
            sleeps_at_decision = fake.host.sleeps.size();
        });
        EXPECT_EQ(result, delivery::KeyResult::InDoubt);
        EXPECT_EQ(decisions, 1);
        // Decided right after the key, and no pause follows a key that failed.
        EXPECT_EQ(sleeps_at_decision, fake.host.sleeps.size());
        EXPECT_EQ(fake.host.lines.back(), "Error al enviar el mensaje, el envío queda en duda: element not interactable");
    }
}

TEST_F(Sending, a_contact_number_that_is_not_a_text_fails_after_the_attachment_step)
{
    // A null or numeric contact number makes the send throw after the file path was given to the
    // file input, but before the line naming the recipient, and no key reaches the box.
    for (auto const& number : {json(), json(51987654321)}) {
        fake.host.lines.clear();
        FakeWebDriver driver(chat_page());
        auto record = message(true);
        record["contact_number"] = number;
        EXPECT_THROW(execute_sent_message(ctx, Wait{driver, 20s}, record, campaign), std::exception) << number.dump();
        EXPECT_EQ(fake.host.lines, Lines{"Mensaje con adjunto.."}) << number.dump();
        EXPECT_EQ(keys_sent_to(driver, "file-input"), Lines{"/srv/tolvane/public/foto.jpg"});
        EXPECT_TRUE(keys_sent_to(driver, "message-box").empty()) << number.dump();
    }
}

TEST_F(Sending, any_value_selects_a_message_box_and_a_non_record_says_so)
{
    FakeWebDriver driver(chat_page());
    for (auto const& record : {json::object(), message(true), message(false)}) {
        fake.host.lines.clear();
        // Both an empty object and full records find the paragraph and print nothing.
        EXPECT_EQ(identify_xpath_input_send_message(ctx, Wait{driver, 20s}, record).attribute("id"), "message-box");
        EXPECT_TRUE(fake.host.lines.empty()) << record.dump();
    }
    EXPECT_EQ(identify_xpath_input_send_message(ctx, Wait{driver, 20s}, json::array()).attribute("id"), "message-box");
    ASSERT_EQ(fake.host.lines.size(), 1u);
    // rfind with position 0 checks that the line starts with this prefix, which is what an array
    // record prints.
    EXPECT_EQ(fake.host.lines[0].rfind("Texto sin adjunto: ", 0), 0u) << fake.host.lines[0];
}

TEST_F(Sending, paste_keys_copies_then_presses_ctrl_v_and_refuses_what_is_not_a_text)
{
    FakeWebDriver driver(chat_page());
    // The only paragraph on the page is the message box, so "//p" finds it.
    auto box = Wait{driver, 20s}.until_present("//p");
    EXPECT_TRUE(paste_keys(box, "/salir"));
    EXPECT_EQ(fake.host.clipboard_texts, Lines{"/salir"});
    EXPECT_EQ(keys_sent_to(driver, "message-box"), Lines{ctrl_v});
    EXPECT_TRUE(fake.host.lines.empty());

    // A null value returns false and prints the error. The clipboard keeps one write and the box
    // keeps one key, so nothing was copied or pressed.
    EXPECT_FALSE(paste_keys(box, json()));
    EXPECT_EQ(fake.host.lines, Lines{"Error al intentar pegar contenido de texto"});
    EXPECT_EQ(fake.host.clipboard_texts.size(), 1u);
    EXPECT_EQ(keys_sent_to(driver, "message-box").size(), 1u);
}

// Writing the outcome is the caller's work after the key went through: when that write fails (the
// journal cannot be written), the failure passes on as it is, and the send is never also decided
// in doubt, which would overwrite a message that went out with "fallido".
TEST_F(Sending, a_failed_outcome_write_after_the_key_passes_on_and_is_never_taken_for_a_failed_key)
{
    FakeWebDriver driver(chat_page());
    std::vector<delivery::KeyResult> decided;
    EXPECT_THROW(execute_sent_message(ctx, Wait{driver, 20s}, message(), campaign,
                                      [&](delivery::KeyResult r) {
                                          decided.push_back(r);
                                          // Throwing from the callback stands in for a journal
                                          // write that fails after the key went through.
                                          throw journal::StorageError("No se pudo usar el diario local");
                                      }),
                 journal::StorageError);
    EXPECT_EQ(decided, std::vector<delivery::KeyResult>{delivery::KeyResult::Sent});
    EXPECT_EQ(keys_sent_to(driver, "message-box"), (Lines{ctrl_v, keys::enter}));
    // The storage error never appears in the "in doubt" line, so the send was not decided a second
    // time.
    EXPECT_EQ(fake.host.count_line("Error al enviar el mensaje, el envío queda en duda: No se pudo usar el diario local"), 0u);
}

namespace {

// Sent as one send_keys call to empty the box after a paste that does not read back: Control with
// "a", then Control with Backspace.
std::string const empty_box_keys = std::string(keys::control) + "a" + keys::control + keys::backspace;

}

TEST_F(Sending, a_clipboard_overwritten_before_the_paste_is_copied_again_read_back_and_pasted_once_more)
{
    FakeWebDriver driver(chat_page());
    // Another program wrote the clipboard between the copy and the paste: the first paste brings
    // its text; from then on the clipboard holds what the client puts there.
    fake.host.clipboard_reads = {"Contraseña copiada por otro programa"};
    EXPECT_EQ(execute_sent_message(ctx, Wait{driver, 20s}, message(), campaign), delivery::KeyResult::Sent);
    // One mismatch leads to emptying the box, a second copy and a second paste, which gives two
    // clipboard writes of the same text.
    EXPECT_EQ(keys_sent_to(driver, "message-box"), (Lines{ctrl_v, empty_box_keys, ctrl_v, keys::enter}));
    EXPECT_EQ(fake.host.clipboard_texts, Lines(2, "Hola Juan\nOferta de diciembre\n"));
    EXPECT_EQ(fake.host.lines, (Lines{"Escribe el mensaje para el destinatario: 51987654321",
                                      "El texto pegado no coincide con el mensaje para 51987654321: difiere desde el carácter 1; se pega de nuevo"}));
}

TEST_F(Sending, a_paste_cut_short_twice_sends_nothing_and_leaves_the_box_empty)
{
    for (bool attachment : {false, true}) {
        fake.host.lines.clear();
        FakeWebDriver driver(chat_page());
        bool key_reached = false;
        // Both pastes bring only the start of the text; the copy in between reads back whole.
        fake.host.clipboard_reads = {"Hola Juan\nOfer", "Hola Juan\nOferta de diciembre\n", "Hola Juan\nOfer"};
        try {
            execute_sent_message(ctx, Wait{driver, 20s}, message(attachment), campaign, [&](delivery::KeyResult) { key_reached = true; });
            ADD_FAILURE() << "a text that does not read back must not be sent";
        } catch (delivery::NotSent const& stopped) {
            EXPECT_STREQ(stopped.what(), "El texto pegado no coincide con el mensaje, no se envía");
        }
        // The text never reached the send key, so the callback was never called.
        EXPECT_FALSE(key_reached);
        EXPECT_EQ(keys_sent_to(driver, "message-box"), (Lines{ctrl_v, empty_box_keys, ctrl_v, empty_box_keys})) << attachment;
        EXPECT_TRUE(fake.host.has_lines_in_order(
            {"El texto pegado no coincide con el mensaje para 51987654321: difiere desde el carácter 15; se pega de nuevo",
             "El texto pegado no coincide con el mensaje para 51987654321: difiere desde el carácter 15; no se envía"}));
        // The message text is never printed in any line; only its recipient and the position of
        // the difference are.
        for (auto const& line : fake.host.lines)
            EXPECT_EQ(line.find("Oferta de diciembre"), std::string::npos) << "the text is never printed: " << line;
    }
}

TEST_F(Sending, a_clipboard_that_never_keeps_the_text_sends_nothing)
{
    FakeWebDriver driver(chat_page());
    // The second read checks the fresh copy, and it fails as well, so no second Ctrl+V follows:
    // the box is emptied twice and NotSent is thrown.
    fake.host.clipboard_reads = {"otra cosa", "otra cosa", "otra cosa"};
    EXPECT_THROW(execute_sent_message(ctx, Wait{driver, 20s}, message(), campaign), delivery::NotSent);
    EXPECT_EQ(keys_sent_to(driver, "message-box"), (Lines{ctrl_v, empty_box_keys, empty_box_keys}));
}

TEST_F(Sending, a_chat_switched_before_the_key_sends_nothing)
{
    struct Switch {
        char const* name;
        std::string header_after;
    };
    // The three ways a chat can change: a different title; the same title with a picture whose URL
    // carries a number other than the record's contact number; and a header that no longer has the
    // span with dir="auto".
    Switch const switches[] = {
        {"another title", R"(<header><div><span dir="auto">Marta Díaz</span></div></header>)"},
        {"the same title with another picture number",
         R"(<header><div><div><img src="/pp?u=51911222333%40c.us"></div></div><div><span dir="auto">Juan</span></div></header>)"},
        {"a header that no longer reads", R"(<header><div><strong>Juan</strong></div></header>)"},
    };
    for (auto const& change : switches) {
        FakeWebDriver driver(chat_page());
        bool key_reached = false;
        // The chat changes during the pause before the key, after the text was pasted and read back.
        fake.host.on_sleep = [&](std::chrono::milliseconds pause) {
            // Only the 1.5 s pause triggers the swap, and it comes after the paste and the
            // read-back but before the send key.
            if (pause == 1500ms) {
                auto page = driver.page();
                // The 9 is the length of "</header>", so the whole header element, closing tag
                // included, is replaced.
                page.replace(page.find("<header>"), page.find("</header>") + 9 - page.find("<header>"), change.header_after);
                driver.set_page(page);
            }
        };
        try {
            execute_sent_message(ctx, Wait{driver, 20s}, message(), campaign, [&](delivery::KeyResult) { key_reached = true; });
            ADD_FAILURE() << change.name << ": sent to a chat that changed";
        } catch (delivery::NotSent const& stopped) {
            EXPECT_STREQ(stopped.what(), "El chat abierto cambió antes de enviar, no se envía") << change.name;
        }
        // The hook captures this pass's driver, which is destroyed at the end of the pass, while
        // the fake host outlives the loop.
        fake.host.on_sleep = nullptr;
        EXPECT_FALSE(key_reached) << change.name;
        // Whatever keys were sent, none of them contains Enter, so nothing was sent to the changed
        // chat.
        for (auto const& keys_sent : keys_sent_to(driver, "message-box"))
            EXPECT_EQ(keys_sent.find(keys::enter), std::string::npos) << change.name;
    }
}

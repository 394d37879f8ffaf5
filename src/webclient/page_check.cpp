/*
 * Checks the page table's locators and texts against the live web client, and watches for a
 * changed page before anything is sent. Checker walks the page in a fixed order: the main page
 * from one source read, the account drawer, a search that cannot match, then the account's own
 * chat, recording Found, Missing or NotChecked for each name. check_page drives that walk and
 * returns one result per table entry. PageWatch uses missing_essentials as a quick test, and uses
 * the full walk filtered by road_locators once a road has been held, pausing after each report.
 */
#include "webclient/page_check.hpp"

#include "platform/clock/clock.hpp"
#include "platform/console/console.hpp"
#include "platform/html/html.hpp"
#include "platform/text/text.hpp"
#include "webclient/account.hpp"
#include "webclient/page_table.hpp"
#include "webclient/search.hpp"

#include <algorithm>
#include <map>
#include <optional>

namespace webclient {

using namespace std::chrono_literals;
using platform::say;
namespace wd = platform::webdriver;

namespace {

// How many nodes each locator selects in the page source, parsed once.
std::vector<std::size_t> count_matches(std::string_view source, std::vector<std::string> const& xpaths)
{
    // Counts come back in the order of xpaths, so callers index them in parallel with their own
    // list of names.
    platform::html::Document const document(source);
    std::vector<std::size_t> counts;
    for (auto const& xpath : xpaths)
        counts.push_back(document.select(platform::html::XPath(xpath)).size());
    return counts;
}

// The texts the search is probed with: no chat, contact or message holds them.
constexpr char const* no_result_probe = "zz tolvane comprobacion sin resultado zz";

// Joins with ", ": {"a", "b"} gives "a, b", and an empty list gives an empty string; an empty
// first name leaves the next one without a separator.
std::string joined(std::vector<std::string> const& names)
{
    std::string text;
    for (auto const& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Gathers one result per name in m_results, keyed by the name's text, while walking the page.
// main_page must run before own_chat because it sets m_stock_picture, and the text that account
// returns is what own_chat searches for. It holds references only, so the page table, driver and
// wait must outlive it.
class Checker {
public:
    Checker(PageTable const& page, wd::WebDriver& driver, wd::Wait const& wait)
        : m_page(page)
        , m_driver(driver)
        , m_wait(wait)
    {
    }

    void set(PageName name, CheckState state, std::string note = {})
    {
        // A locator missing in one state stays missing, whatever another state showed.
        auto& result = m_results[std::string(name.text)];
        // Found and NotChecked replace each other and the last call wins, but Missing is final:
        // Missing then Found stays Missing, while Found then NotChecked ends NotChecked.
        if (result.state == CheckState::Missing && state != CheckState::Missing)
            return;
        result = {std::string(name.text), state, std::move(note)};
    }

    void not_checked(std::initializer_list<PageName> names, std::string const& note)
    {
        for (auto const name : names)
            set(name, CheckState::NotChecked, note);
    }

    // The presence wait for the locator; marks it found or missing.
    std::optional<wd::Element> wait_for(Locator name)
    {
        // Any failure of the wait, a timeout or a driver error alike, counts as Missing.
        try {
            auto element = m_wait.until_present(m_page.xpath(name));
            set(name, CheckState::Found);
            return element;
        } catch (std::exception const&) {
            set(name, CheckState::Missing);
            return std::nullopt;
        }
    }

    // The locator's text once present (marked found or missing); nothing when it cannot be read.
    std::optional<std::string> text_of(Locator name)
    {
        auto element = wait_for(name);
        if (!element)
            return std::nullopt;
        // A present element whose text cannot be read stays marked Found; only the returned text
        // is absent.
        try {
            return element->text();
        } catch (std::exception const&) {
            return std::nullopt;
        }
    }

    // Looked up once, without waiting.
    std::optional<wd::Element> present_now(Locator name)
    {
        // A driver error and an empty result both give nothing, and nothing is marked; the caller
        // decides what absence means.
        try {
            auto found = m_driver.find_elements(m_page.xpath(name));
            if (!found.empty())
                return found.front();
        } catch (std::exception const&) {
        }
        return std::nullopt;
    }

    // A click that fails shows in the locator the next step looks for; the check goes on.
    static void click(wd::Element const& element)
    {
        try {
            element.click();
        } catch (std::exception const&) {
        }
    }

    void press_escape()
    {
        try {
            webclient::press_escape(m_driver);
        } catch (std::exception const&) {
        }
        // The half-second pause runs whether or not the key went through.
        platform::sleep_for(500ms);
    }

    void main_page();
    std::optional<std::string> account();
    void search_probe();
    void own_chat(std::optional<std::string> const& account_shown);
    void conversation();

    // Orders the results as the page table lists them, locators first and then texts. A table name
    // that no step recorded shows as NotChecked with the note "no comprobado". A recorded name
    // missing from the table is left out.
    std::vector<CheckResult> results() const
    {
        std::vector<CheckResult> ordered;
        auto add = [&](PageEntry const& entry) {
            auto found = m_results.find(entry.name);
            ordered.push_back(found != m_results.end() ? found->second
                                                       : CheckResult {entry.name, CheckState::NotChecked, "no comprobado"});
        };
        for (auto const& entry : m_page.locators())
            add(entry);
        for (auto const& entry : m_page.texts())
            add(entry);
        return ordered;
    }

private:
    PageTable const& m_page;
    wd::WebDriver& m_driver;
    wd::Wait const& m_wait;
    std::map<std::string, CheckResult> m_results;
    // True when the account picture's src contains "default-user"; own_chat uses it to tell a chat
    // without a picture from a changed locator.
    bool m_stock_picture = false;
};

// What the main page shows without opening anything, in one page-source read.
void Checker::main_page()
{
    std::vector<Locator> const names {Locator::account_header, Locator::account_picture, Locator::search_box,
                                      Locator::search_label, Locator::search_reset, Locator::chat_pane,
                                      Locator::chat_rows, Locator::filter_notice};
    std::vector<Locator> const row_names {Locator::row_title, Locator::row_last_message, Locator::row_date,
                                          Locator::row_picture, Locator::row_unread};
    try {
        auto const source = m_driver.get_page_source();
        std::vector<std::string> xpaths;
        for (auto const& name : names)
            xpaths.push_back(m_page.xpath(name));
        // Appended after the eight names, so counts.back() is its count and the loop below,
        // bounded by names.size(), never reads it as a name.
        xpaths.push_back(m_page.xpath(Locator::search_result));
        auto const counts = count_matches(source, xpaths);
        bool const pane_shows_titles = counts.back() > 0;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == Locator::filter_notice && counts[i] == 0)
                set(names[i], CheckState::NotChecked, "solo aparece con un filtro de la lista de chats activo");
            else if (names[i] == Locator::chat_rows && counts[i] == 0 && !pane_shows_titles)
                // An empty chat list shows no row and no title: an account without chats, not a
                // changed row locator (which would leave the pane's titles unmatched).
                set(names[i], CheckState::NotChecked, "la lista de chats está vacía");
            else
                set(names[i], counts[i] > 0 ? CheckState::Found : CheckState::Missing);
        }
        // Each row part, relative to the rows: in how many rows it selects something.
        platform::html::Document const document(source);
        // Row parts are selected relative to each row node, so in_rows counts rows and not
        // matches: a row with two dates counts once.
        auto const row_nodes = document.select(platform::html::XPath(m_page.xpath(Locator::chat_rows)));
        auto const rows = row_nodes.size();
        std::vector<std::size_t> in_rows;
        for (auto const& name : row_names) {
            platform::html::XPath const part(m_page.xpath(name));
            in_rows.push_back(std::size_t(std::count_if(row_nodes.begin(), row_nodes.end(), [&](auto const& row) {
                return !document.select(part, row).empty();
            })));
        }
        // With 12 rows, a title found in only 11 marks row_title Missing, while row_unread found
        // in a single row is Found and found in none is NotChecked.
        for (std::size_t i = 0; i < row_names.size(); ++i) {
            if (rows == 0)
                set(row_names[i], CheckState::NotChecked, "la lista de chats no tiene filas");
            else if (row_names[i] == Locator::row_title)
                // Every row has a title: a row without one is a changed row.
                set(row_names[i], in_rows[i] == rows ? CheckState::Found : CheckState::Missing);
            else if (in_rows[i] > 0)
                set(row_names[i], CheckState::Found);
            else
                set(row_names[i], CheckState::NotChecked, "ninguna fila de la lista lo muestra ahora");
        }
    } catch (std::exception const& e) {
        // A failed source read or parse marks every main-page and row name Missing, since none of
        // them could be seen.
        say("No se pudo leer la página de WhatsApp Web:", e.what());
        for (auto const& name : names)
            set(name, CheckState::Missing);
        for (auto const& name : row_names)
            set(name, CheckState::Missing);
    }
    set(Locator::qr_canvas, CheckState::NotChecked, "solo aparece mientras la cuenta no está vinculada");
    // Looked up once more without waiting, after the source read. A failure to read src leaves
    // m_stock_picture false.
    if (auto picture = present_now(Locator::account_picture)) {
        try {
            auto const source = picture->attribute("src");
            m_stock_picture = source && source->find("default-user") != std::string::npos;
        } catch (std::exception const&) {
        }
    }
}

// The account's drawer in either layout; what it shows (number or name), when it could be read.
std::optional<std::string> Checker::account()
{
    // The business layout is tried first. Entries of the layout not found are marked NotChecked,
    // so they count neither way.
    std::optional<std::string> shown;
    if (auto button = present_now(Locator::business_account_button)) {
        set(Locator::business_account_button, CheckState::Found);
        not_checked({Locator::personal_account_button, Locator::personal_menu_profile, Locator::personal_drawer_value},
                    "la cuenta usa el diseño de empresa");
        click(*button);
        platform::sleep_for(1s);
        shown = text_of(Locator::business_drawer_value);
        // When the back button does not show up it is marked Missing, and the drawer is left as it
        // is; the pause still follows.
        if (auto back = wait_for(Locator::business_drawer_back))
            click(*back);
        platform::sleep_for(500ms);
        return shown;
    }
    if (auto button = present_now(Locator::personal_account_button)) {
        set(Locator::personal_account_button, CheckState::Found);
        not_checked({Locator::business_account_button, Locator::business_drawer_value, Locator::business_drawer_back},
                    "la cuenta usa el diseño personal");
        click(*button);
        platform::sleep_for(1s);
        if (auto entry = wait_for(Locator::personal_menu_profile)) {
            click(*entry);
            platform::sleep_for(1s);
            shown = text_of(Locator::personal_drawer_value);
        } else {
            not_checked({Locator::personal_drawer_value}, "el menú de la cuenta no se abrió");
        }
        // Escape is pressed twice whether or not the profile entry opened, each press followed by
        // its own pause.
        press_escape();
        press_escape();
        return shown;
    }
    // Neither layout's button: one of them changed, and which one cannot be told.
    set(Locator::business_account_button, CheckState::Missing);
    set(Locator::personal_account_button, CheckState::Missing);
    not_checked({Locator::business_drawer_value, Locator::business_drawer_back, Locator::personal_menu_profile, Locator::personal_drawer_value},
                "no se encontró el botón de la cuenta");
    return shown;
}

// A search that finds nothing shows the web client's no-result text.
void Checker::search_probe()
{
    auto box = wait_for(Locator::search_box);
    if (!box) {
        not_checked({Locator::search_result, PageText::search_no_result}, "sin cuadro de búsqueda");
        return;
    }
    try {
        // The label is clicked first when present. A failure of that click or of the typing marks
        // the result and the no-result text NotChecked rather than Missing.
        if (auto label = present_now(Locator::search_label))
            label->click();
        type_search(*box, no_result_probe);
    } catch (std::exception const&) {
        not_checked({Locator::search_result, PageText::search_no_result}, "no se pudo escribir en el cuadro de búsqueda");
        return;
    }
    platform::sleep_for(1500ms);
    if (auto result = wait_for(Locator::search_result)) {
        try {
            // The no-result text is Found only when the table's text appears inside the result; a
            // result showing anything else marks it Missing.
            bool const shows_no_result = result->text().find(m_page.text(PageText::search_no_result)) != std::string::npos;
            set(PageText::search_no_result, shows_no_result ? CheckState::Found : CheckState::Missing);
        } catch (std::exception const&) {
            set(PageText::search_no_result, CheckState::Missing);
        }
    } else {
        not_checked({PageText::search_no_result}, "sin resultado de búsqueda");
    }
    // Reset through its button when that shows up within the wait; otherwise the button is marked
    // Missing and the probe text stays in the box.
    if (auto reset = wait_for(Locator::search_reset))
        click(*reset);
    platform::sleep_for(200ms);
}

// The open chat's list of messages, in one page-source read, and its outgoing messages when it
// shows any: their text and their check mark.
void Checker::conversation()
{
    try {
        platform::html::Document const document(m_driver.get_page_source());
        auto const lists = document.select(platform::html::XPath(m_page.xpath(Locator::message_list)));
        set(Locator::message_list, lists.empty() ? CheckState::Missing : CheckState::Found);
        if (lists.empty()) {
            not_checked({Locator::outgoing_bubble, Locator::bubble_text, Locator::bubble_check}, "sin lista de mensajes");
            return;
        }
        auto const bubbles = document.select(platform::html::XPath(m_page.xpath(Locator::outgoing_bubble)), lists.front());
        if (bubbles.empty()) {
            // An own chat without sent messages shows none: nothing tells a changed locator.
            not_checked({Locator::outgoing_bubble, Locator::bubble_text, Locator::bubble_check}, "el chat propio no muestra mensajes enviados");
            return;
        }
        set(Locator::outgoing_bubble, CheckState::Found);
        // A single bubble showing the part is enough for Found; no bubble showing it gives
        // NotChecked, never Missing.
        for (auto const name : {Locator::bubble_text, Locator::bubble_check}) {
            platform::html::XPath const part(m_page.xpath(name));
            bool const any = std::any_of(bubbles.begin(), bubbles.end(),
                                         [&](auto const& bubble) { return !document.select(part, bubble).empty(); });
            // A message on the clock has no check yet, and one with only a picture no text.
            if (any)
                set(name, CheckState::Found);
            else
                set(name, CheckState::NotChecked, "ningún mensaje enviado del chat propio lo muestra ahora");
        }
    } catch (std::exception const&) {
        // A failed source read or parse marks all four names Missing.
        for (auto const name : {Locator::message_list, Locator::outgoing_bubble, Locator::bubble_text, Locator::bubble_check})
            set(name, CheckState::Missing);
    }
}

// The account's own chat: found by its number (or its name and the own-chat suffix), opened, its
// profile panel and attach menu opened and closed again. Nothing is typed into the message box.
void Checker::own_chat(std::optional<std::string> const& account_shown)
{
    // Every name the own-chat walk could record. skip marks all of them, and the own-chat suffix,
    // NotChecked with one note at each early exit before the chat opens.
    auto const chat_names = {Locator::chat_picture, Locator::chat_header, Locator::profile_number,
                             Locator::profile_name, Locator::message_box, Locator::message_box_footer,
                             Locator::message_input, Locator::message_box_text, Locator::chat_header_title,
                             Locator::message_list, Locator::outgoing_bubble, Locator::bubble_text,
                             Locator::bubble_check, Locator::attach_button, Locator::attach_image_input};
    auto skip = [&](std::string const& note) {
        for (auto const name : chat_names)
            set(name, CheckState::NotChecked, note);
        set(PageText::own_chat_suffix, CheckState::NotChecked, note);
    };
    auto const shown = std::string(platform::text::trim_white_space(account_shown.value_or("")));
    if (shown.empty()) {
        skip("no se pudo leer la cuenta para abrir su propio chat");
        return;
    }
    auto const digits = platform::text::without_phone_punctuation(shown);
    // When the shown value, stripped of phone punctuation, is all ASCII digits, it is searched as
    // a number; otherwise the page table builds the own-chat title from it.
    auto const search_text = platform::text::all_ascii_digits(digits) ? digits : own_chat_title(m_page, shown);
    auto box = present_now(Locator::search_box);
    if (!box) {
        skip("sin cuadro de búsqueda");
        return;
    }
    try {
        type_search(*box, search_text);
    } catch (std::exception const&) {
        skip("no se pudo escribir en el cuadro de búsqueda");
        return;
    }
    platform::sleep_for(1500ms);
    auto result = wait_for(Locator::search_result);
    std::string title;
    // A result whose text cannot be read leaves title empty, which then fails the suffix test.
    try {
        if (result)
            title = result->text();
    } catch (std::exception const&) {
    }
    if (!result || title.find(m_page.text(PageText::own_chat_suffix)) == std::string::npos) {
        // Another chat is never opened: the check stays out of the customers' chats.
        skip("no se encontró el chat propio de la cuenta (\"" + search_text + "\")");
        if (auto reset = present_now(Locator::search_reset))
            click(*reset);
        return;
    }
    set(PageText::own_chat_suffix, CheckState::Found);
    // A failure to open is ignored; the locator waits that follow then find nothing and mark the
    // chat's parts Missing.
    try {
        open_first_result(*box);
    } catch (std::exception const&) {
    }
    platform::sleep_for(1500ms);

    // An open chat without a picture counts as Missing unless main_page saw the stock account
    // picture; the own chat of such an account has none to find.
    if (present_now(Locator::chat_picture))
        set(Locator::chat_picture, CheckState::Found);
    else if (m_stock_picture)
        set(Locator::chat_picture, CheckState::NotChecked, "la cuenta no tiene foto de perfil");
    else
        set(Locator::chat_picture, CheckState::Missing);

    // The profile locators are waited for only when the header was found and clicked, and Escape
    // then closes the panel.
    if (auto header = wait_for(Locator::chat_header)) {
        click(*header);
        platform::sleep_for(1s);
        wait_for(Locator::profile_number);
        wait_for(Locator::profile_name);
        press_escape();
    } else {
        not_checked({Locator::profile_number, Locator::profile_name}, "no se pudo abrir el panel de perfil");
    }

    // Waited for in turn, so when the chat did not open, each one costs a full wait before it is
    // marked Missing.
    wait_for(Locator::message_box);
    wait_for(Locator::message_box_footer);
    wait_for(Locator::message_input);
    wait_for(Locator::message_box_text);
    wait_for(Locator::chat_header_title);
    // conversation records message_list again; because Missing is final in set, a miss from either
    // read stands.
    conversation();

    // The attach menu is opened only to see its image input: nothing is chosen, and Escape closes
    // it.
    if (auto attach = wait_for(Locator::attach_button)) {
        click(*attach);
        platform::sleep_for(500ms);
        wait_for(Locator::attach_image_input);
        press_escape();
    } else {
        not_checked({Locator::attach_image_input}, "no se pudo abrir el menú de adjuntos");
    }
    // Resets the search only when the reset button is on the page now, without waiting.
    if (auto reset = present_now(Locator::search_reset))
        click(*reset);
    platform::sleep_for(200ms);
}

}

// The names each road depends on; missing_locators keeps only these from the full walk. Any Road
// other than Campaign gets the notification list.
std::vector<std::string_view> const& road_locators(Road road)
{
    static std::vector<std::string_view> const campaign {
        name(Locator::search_result), name(PageText::search_no_result), name(Locator::chat_picture),
        name(Locator::chat_header), name(Locator::profile_number), name(Locator::message_box),
        name(Locator::message_box_text), name(Locator::chat_header_title), name(Locator::attach_button),
        name(Locator::attach_image_input), name(Locator::preview_send)};
    static std::vector<std::string_view> const notification {
        name(Locator::message_input), name(Locator::message_box_text), name(Locator::chat_header_title),
        name(Locator::direct_send_notice), name(Locator::direct_send_notice_ok), name(PageText::direct_send_invalid)};
    return road == Road::Campaign ? campaign : notification;
}

// Counts each essential locator in one parse of the current source and returns, in
// essential_locators order, the names that match nothing. A driver or parse error is thrown to the
// caller.
std::vector<std::string> missing_essentials(PageTable const& page, wd::WebDriver& driver)
{
    std::vector<std::string> xpaths;
    for (auto const name : essential_locators)
        xpaths.push_back(page.xpath(name));
    auto const counts = count_matches(driver.get_page_source(), xpaths);
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < essential_locators.size(); ++i)
        if (counts[i] == 0)
            missing.emplace_back(name(essential_locators[i]));
    return missing;
}

// Both lines list the missing names joined by ", " and differ only in the consequence they state.
std::string page_changed_line(std::vector<std::string> const& missing)
{
    return "La página de WhatsApp Web cambió: falta " + joined(missing)
        + "; no se envía nada hasta que vuelva a estar disponible";
}

std::string delivery_stopped_line(std::vector<std::string> const& missing)
{
    return "La página de WhatsApp Web cambió: falta " + joined(missing)
        + "; se detiene la entrega de esta campaña y sus mensajes quedan por enviar";
}

// The steps run in order: account reads what own_chat searches for, and main_page records the
// stock picture that own_chat needs. The preview and direct-send entries are never reached by the
// walk, so they are marked NotChecked.
std::vector<CheckResult> check_page(PageTable const& page, wd::WebDriver& driver, wd::Wait const& wait)
{
    Checker checker(page, driver, wait);
    checker.main_page();
    auto const shown = checker.account();
    checker.search_probe();
    checker.own_chat(shown);
    checker.not_checked({Locator::preview_send, Locator::caption_box_text},
                        "solo aparece en la vista previa de un adjunto, que la comprobación no abre");
    checker.not_checked({Locator::direct_send_notice, Locator::direct_send_notice_ok, PageText::direct_send_invalid},
                        "solo aparece tras una dirección de envío directo con un número inválido");
    return checker.results();
}

// Prints one padded row per result, then every NotChecked note, then the totals. Returns true only
// when no result is Missing, so NotChecked entries never fail the check. A name found in neither
// table prints an empty third column.
bool print_check(PageTable const& page, std::vector<CheckResult> const& results)
{
    std::size_t found = 0, missing = 0;
    std::vector<std::string> unchecked;
    // Shorter texts are padded with blanks to the width; longer ones are kept whole, which shifts
    // that row's columns.
    auto pad = [](std::string text, std::size_t width) {
        if (text.size() < width)
            text.append(width - text.size(), ' ');
        return text;
    };
    say(pad("Nombre", 26) + pad("Estado", 15) + "XPath o texto");
    for (auto const& result : results) {
        auto const* entry = page.find_locator(result.name);
        if (!entry)
            entry = page.find_text(result.name);
        std::string state = result.state == CheckState::Found ? "correcto"
            : result.state == CheckState::Missing             ? "FALLIDO"
                                                              : "no comprobado";
        say(pad(result.name, 26) + pad(state, 15) + (entry ? entry->value : std::string()));
        if (result.state == CheckState::Found)
            ++found;
        else if (result.state == CheckState::Missing)
            ++missing;
        else
            unchecked.push_back(result.name + " (" + result.note + ")");
    }
    for (auto const& line : unchecked)
        say("No comprobado:", line);
    say(std::to_string(found) + " correctos, " + std::to_string(missing) + " fallidos");
    return missing == 0;
}

// m_pause is how long page_ready and holds_notification sleep after they report a changed page.
PageWatch::PageWatch(PageTable const& page, std::chrono::seconds pause)
    : m_page(page)
    , m_pause(pause)
{
}

// A road that had names missing last time gets the full walk, so it passes only once every one of
// its locators is back. Otherwise only the essentials are read, and that branch leaves m_missing
// as it was. On a miss it prints the names, sleeps m_pause and returns false.
bool PageWatch::page_ready(wd::WebDriver& driver, wd::Wait const& wait, Road road)
{
    std::vector<std::string> missing;
    if (!m_missing[road].empty()) {
        missing = missing_locators(driver, wait, road);
        if (missing.empty())
            say("La página de WhatsApp Web vuelve a estar completa");
    } else {
        // A read failure counts as every essential missing, so the call returns false instead of
        // passing.
        try {
            missing = missing_essentials(m_page, driver);
        } catch (std::exception const& e) {
            say("No se pudo leer la página de WhatsApp Web:", e.what());
            for (auto const locator : essential_locators)
                missing.emplace_back(name(locator));
        }
    }
    if (missing.empty())
        return true;
    say(page_changed_line(missing));
    platform::sleep_for(m_pause);
    return false;
}

std::vector<std::string> PageWatch::missing_locators(wd::WebDriver& driver, wd::Wait const& wait, Road road)
{
    std::vector<std::string> missing;
    try {
        missing = missing_essentials(m_page, driver);
    } catch (std::exception const& e) {
        say("No se pudo leer la página de WhatsApp Web:", e.what());
        for (auto const locator : essential_locators)
            missing.emplace_back(name(locator));
    }
    // Without the main page's locators the walk through the other states would only wait in vain.
    // A locator the road does not use stops nothing on it, whatever the walk finds of it.
    auto const& used = road_locators(road);
    // The full walk runs only when every essential is present. A name is added only when the road
    // uses it and it is not already listed: a Missing attach_button holds the campaign road but
    // not the notification road.
    if (missing.empty())
        for (auto const& result : check_page(m_page, driver, wait))
            if (result.state == CheckState::Missing && std::find(used.begin(), used.end(), result.name) != used.end()
                && std::find(missing.begin(), missing.end(), result.name) == missing.end())
                missing.push_back(result.name);
    // Stored even when empty, so the next page_ready for this road goes back to the quick
    // essential read.
    m_missing[road] = missing;
    return missing;
}

// Always runs the full walk for the notification road. True means hold: the missing names have
// been printed and m_pause has been slept.
bool PageWatch::holds_notification(wd::WebDriver& driver, wd::Wait const& wait)
{
    auto const missing = missing_locators(driver, wait, Road::Notification);
    if (missing.empty())
        return false;
    say(page_changed_line(missing));
    platform::sleep_for(m_pause);
    return true;
}

}

/*
 * Simulates a WebDriver session over a static HTML page. Elements are found by XPath in the parsed
 * page; clicks, sent keys and other commands are recorded in actions and passed to optional hooks.
 * Typed keys are replayed into per-node text, so reading a box returns what was typed. Element ids
 * encode the page generation and an index into the document's node table: set_page makes every
 * earlier id stale, and node_of then throws StaleElementReference. Failures scripted with
 * fail_next are raised by fail_if_scripted at the start of each command, before anything is
 * recorded. A paste reads the clipboard of the installed platform host.
 */
#include "support/fake_webdriver.hpp"

#include "platform/host.hpp"

#include "platform/html/html.hpp"

#include <stdexcept>

namespace testing_support {

using platform::webdriver::Element;

struct FakeWebDriver::Document {
    explicit Document(std::string const& html) : parsed(html) { }
    platform::html::Document parsed;
    std::vector<platform::html::Node> nodes; // element ids are indexes into this table
};

FakeWebDriver::FakeWebDriver(std::string html)
{
    set_page(std::move(html));
}

FakeWebDriver::~FakeWebDriver() = default;

// The new document is built into a local first and installed only after it parses. A parse error
// is rethrown with a fixed message.
void FakeWebDriver::set_page(std::string html)
{
    m_html = std::move(html);
    std::unique_ptr<Document> document;
    try {
        document = std::make_unique<Document>(m_html);
    } catch (std::runtime_error const&) {
        throw std::runtime_error("fake page does not parse");
    }
    m_document = std::move(document);
    // The new generation makes every element id handed out for the previous page stale.
    ++m_generation;
}

std::vector<FakeWebDriver::Action> FakeWebDriver::actions_of(std::string const& kind) const
{
    std::vector<Action> found;
    for (auto const& action : actions)
        if (action.kind == kind)
            found.push_back(action);
    return found;
}

void FakeWebDriver::fail_next(std::string const& command, std::string const& code, std::string const& message, int times)
{
    // Replaces any failure already scripted for the same command.
    m_failures[command] = Failure{code, message, times};
}

// A scripted failure fires once for each of its times. The entry is copied before its count
// reaches zero and it is erased, so the last firing still has its code and message.
void FakeWebDriver::fail_if_scripted(std::string const& command)
{
    auto it = m_failures.find(command);
    if (it == m_failures.end() || it->second.times <= 0)
        return;
    auto failure = it->second;
    if (--it->second.times == 0)
        m_failures.erase(it);
    platform::webdriver::throw_error(failure.code, failure.message);
}

platform::html::Node FakeWebDriver::node_of(std::string const& element_id)
{
    // Ids have the form "g<generation>-<index>". For "g2-7", substr(1, ...) skips the "g" to read
    // generation 2, and index 7 selects the eighth stored node.
    auto dash = element_id.find('-');
    if (dash == std::string::npos)
        platform::webdriver::throw_error("no such element", "unknown element " + element_id);
    int generation = std::stoi(element_id.substr(1, dash - 1));
    auto index = std::stoul(element_id.substr(dash + 1));
    if (generation != m_generation || index >= m_document->nodes.size())
        throw platform::webdriver::StaleElementReference("stale element reference: stale element not found in the current frame");
    return m_document->nodes[index];
}

std::string FakeWebDriver::target_of(platform::html::Node node) const
{
    // Actions record an element by its id attribute when it has one, and otherwise by its path in
    // the page.
    if (auto id = node.attribute("id"))
        return *id;
    return node.path();
}

void FakeWebDriver::navigate_to(std::string const& url)
{
    fail_if_scripted("navigate_to");
    actions.push_back({"navigate_to", "", url});
    if (on_navigate)
        on_navigate(url);
}

Element FakeWebDriver::find_element(std::string const& xpath)
{
    fail_if_scripted("find_element");
    // Because find_element goes through find_elements, a failure scripted for find_elements also
    // makes find_element fail.
    auto found = find_elements(xpath);
    if (found.empty())
        platform::webdriver::throw_error("no such element", "no such element: Unable to locate element: " + xpath);
    return found.front();
}

std::vector<Element> FakeWebDriver::find_elements(std::string const& xpath)
{
    fail_if_scripted("find_elements");
    std::vector<platform::html::Node> found;
    try {
        // An XPath that cannot be parsed or evaluated turns into an "invalid selector" error.
        found = m_document->parsed.select(platform::html::XPath(xpath));
    } catch (std::exception const&) {
        platform::webdriver::throw_error("invalid selector", "invalid selector: Unable to locate an element with the xpath expression " + xpath);
    }
    std::vector<Element> elements;
    for (auto const& node : found) {
        // Text and other non-element results are dropped, so they never get an id.
        if (!node.is_element())
            continue;
        // Every search appends to the table. An element found twice gets two ids, both valid until
        // the next set_page.
        m_document->nodes.push_back(node);
        std::string id = "g";
        id += std::to_string(m_generation);
        id += '-';
        id += std::to_string(m_document->nodes.size() - 1);
        elements.push_back(Element{this, std::move(id)});
    }
    return elements;
}

void FakeWebDriver::element_click(std::string const& element_id)
{
    fail_if_scripted("element_click");
    auto target = target_of(node_of(element_id));
    actions.push_back({"element_click", target, ""});
    if (on_click)
        on_click(target);
}

void FakeWebDriver::element_send_keys(std::string const& element_id, std::string const& text)
{
    fail_if_scripted("element_send_keys");
    auto target = target_of(node_of(element_id));
    actions.push_back({"element_send_keys", target, text});
    // The path, not the recorded target, is the key for typed text, so typed_into can match the
    // boxes inside an element that received keys.
    type_into(node_of(element_id).path(), text);
    if (on_send_keys)
        on_send_keys(target, text);
}

void FakeWebDriver::type_into(std::string const& node_path, std::string const& keys)
{
    namespace k = platform::webdriver::keys;
    // Paste and clear-all are recognised only when they are the whole key string. Mixed with other
    // keys, their bytes go through the loop below.
    std::string const paste = std::string(k::control) + "v";
    std::string const select_all_and_delete = std::string(k::control) + "a" + k::control + k::backspace;
    auto& box = m_typed[node_path];
    if (keys == paste) {
        // What a paste brings: the clipboard as the host holds it.
        box += platform::host().clipboard_text();
        return;
    }
    if (keys == select_all_and_delete) {
        box.clear();
        return;
    }
    for (std::size_t at = 0; at < keys.size();) {
        // Each special key takes three bytes. Enter empties the box, backspace removes one
        // character, any other three-byte key starting with 0xEE is skipped, and every other byte
        // is appended as typed.
        if (keys.compare(at, 3, k::enter) == 0) {
            // The key sends what the box holds and empties it.
            box.clear();
            at += 3;
        } else if (keys.compare(at, 3, k::backspace) == 0) {
            if (!box.empty()) {
                auto last = box.size() - 1;
                // Backspace steps back over UTF-8 continuation bytes, so a whole character is
                // removed: for "añ", stored as 61 C3 B1, it erases from C3 and leaves "a".
                while (last > 0 && (static_cast<unsigned char>(box[last]) & 0xC0) == 0x80)
                    --last;
                box.erase(last);
            }
            at += 3;
        } else if (static_cast<unsigned char>(keys[at]) == 0xEE) {
            at += 3;  // another special key
        } else {
            box += keys[at];
            ++at;
        }
    }
}

std::optional<std::string> FakeWebDriver::typed_into(std::string const& node_path) const
{
    // Keys sent to an editable container land in the paragraph inside it: a box reads what was
    // typed into it or into the nearest element around it that was typed into.
    std::optional<std::string> found;
    std::size_t longest = 0;
    for (auto const& [path, text] : m_typed) {
        // A recorded path counts when it equals the node's path or is an ancestor ending at a "/":
        // "a/b" covers "a/b/c" but not "a/bc".
        bool const around = node_path == path || (node_path.size() > path.size() && node_path.compare(0, path.size(), path) == 0
                                                  && node_path[path.size()] == '/');
        // The longest matching path wins, so the nearest element that was typed into supplies the
        // text.
        if (around && path.size() >= longest) {
            longest = path.size();
            found = text;
        }
    }
    return found;
}

std::string FakeWebDriver::get_element_text(std::string const& element_id)
{
    fail_if_scripted("get_element_text");
    auto const node = node_of(element_id);
    // Only non-empty typed text replaces the page's content. A box emptied by enter reads as its
    // HTML content again.
    if (auto typed = typed_into(node.path()); typed && !typed->empty()) {
        // A box written into reads as what it holds, its ends trimmed as rendered text reads.
        auto const& held = *typed;
        auto const first = held.find_first_not_of(" \n\t\r");
        if (first == std::string::npos)
            return {};
        // Leading and trailing blanks are trimmed: "  hola \n" reads as "hola", and a box of only
        // blanks reads as empty.
        return held.substr(first, held.find_last_not_of(" \n\t\r") - first + 1);
    }
    auto const raw = node.content();
    // Collapses runs of white space the way rendered text reads.
    std::string text;
    bool blank = false;
    // Inner runs of blanks become one space and the ends are dropped: "  a \n b  " becomes "a b".
    // A space is added only when a later character follows.
    for (char c : raw) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            blank = !text.empty();
            continue;
        }
        if (blank)
            text += ' ';
        blank = false;
        text += c;
    }
    return text;
}

std::optional<std::string> FakeWebDriver::get_element_attribute(std::string const& element_id, std::string const& name)
{
    fail_if_scripted("get_element_attribute");
    return node_of(element_id).attribute(name);
}

void FakeWebDriver::perform_actions(std::string const& keys)
{
    fail_if_scripted("perform_actions");
    actions.push_back({"perform_actions", "", keys});
    if (on_actions)
        on_actions(keys);
}

std::string FakeWebDriver::get_page_source()
{
    fail_if_scripted("get_page_source");
    // Returns the page exactly as it was set; typed text does not appear in it.
    return m_html;
}

std::string FakeWebDriver::take_screenshot()
{
    fail_if_scripted("take_screenshot");
    actions.push_back({"take_screenshot", "", ""});
    // Returns whatever bytes the test put in screenshot_png, without changing them.
    return screenshot_png;
}

void FakeWebDriver::close_window()
{
    fail_if_scripted("close_window");
    actions.push_back({"close_window", "", ""});
}

void FakeWebDriver::delete_session()
{
    fail_if_scripted("delete_session");
    actions.push_back({"delete_session", "", ""});
}

}

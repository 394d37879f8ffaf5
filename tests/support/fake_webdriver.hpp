#pragma once

// A scripted WebDriver for the branches a real page can't easily show. It holds a small HTML
// fixture and evaluates the operations' real XPaths over it (platform/html), so a locator typo fails
// a unit test; it records what the client did and lets a test script the page's reactions.

#include "platform/html/html.hpp"
#include "platform/webdriver/webdriver.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class FakeWebDriver final : public platform::webdriver::WebDriver {
public:
    explicit FakeWebDriver(std::string html = "<html><body></body></html>");
    ~FakeWebDriver() override;

    // Replaces the document. Elements found before become stale.
    void set_page(std::string html);
    std::string const& page() const { return m_html; }

    // What the client did, in order. target: the element's id attribute when it has one, else its
    // node path ("/html/body/div[2]/span").
    struct Action {
        std::string kind;
        std::string target;
        std::string text;
    };
    std::vector<Action> actions;
    std::vector<Action> actions_of(std::string const& kind) const;

    // Scripted reactions of the page; they may call set_page or fail_next.
    std::function<void(std::string const& target)> on_click;
    std::function<void(std::string const& target, std::string const& keys)> on_send_keys;
    std::function<void(std::string const& keys)> on_actions;
    std::function<void(std::string const& url)> on_navigate;

    // The next `times` calls of a command (by its W3C method name) throw the W3C error.
    void fail_next(std::string const& command, std::string const& code, std::string const& message, int times = 1);

    std::string screenshot_png = std::string("\x89PNG\r\n\x1a\n", 8) + "fake";

    void navigate_to(std::string const& url) override;
    platform::webdriver::Element find_element(std::string const& xpath) override;
    std::vector<platform::webdriver::Element> find_elements(std::string const& xpath) override;
    void element_click(std::string const& element_id) override;
    void element_send_keys(std::string const& element_id, std::string const& text) override;
    std::string get_element_text(std::string const& element_id) override;
    std::optional<std::string> get_element_attribute(std::string const& element_id, std::string const& name) override;
    void perform_actions(std::string const& keys) override;
    std::string get_page_source() override;
    std::string take_screenshot() override;
    void close_window() override;
    void delete_session() override;

private:
    struct Document;
    void fail_if_scripted(std::string const& command);
    // A box holds what the keys sent to it made of it: a paste (Ctrl+V) brings the host's
    // clipboard, Ctrl+A with Backspace empties it, Enter sends and empties it, Backspace deletes
    // the last character, other keys are typed. Its text reads as that (typed_into).
    void type_into(std::string const& node_path, std::string const& keys);
    std::optional<std::string> typed_into(std::string const& node_path) const;
    platform::html::Node node_of(std::string const& element_id);
    std::string target_of(platform::html::Node node) const;

    std::string m_html;
    std::unique_ptr<Document> m_document;
    int m_generation = 0;
    struct Failure {
        std::string code;
        std::string message;
        int times;
    };
    std::map<std::string, Failure> m_failures;
    std::map<std::string, std::string> m_typed;
};

}

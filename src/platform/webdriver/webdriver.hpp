#pragma once

// The browser session as the client sees it: the W3C WebDriver commands it uses, by their W3C
// names. The real client speaks the wire protocol (remote_webdriver.hpp); tests use a fake.

#include <chrono>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::webdriver {

// The error codes of the W3C WebDriver standard. Each has its text on the wire ("no such
// element") and the HTTP status the standard answers it with: one table, in errors.cpp.
enum class ErrorCode {
    ElementClickIntercepted,
    ElementNotInteractable,
    InsecureCertificate,
    InvalidArgument,
    InvalidCookieDomain,
    InvalidElementState,
    InvalidSelector,
    InvalidSessionId,
    JavascriptError,
    MoveTargetOutOfBounds,
    NoSuchAlert,
    NoSuchCookie,
    NoSuchElement,
    NoSuchFrame,
    NoSuchWindow,
    NoSuchShadowRoot,
    DetachedShadowRoot,
    ScriptTimeout,
    SessionNotCreated,
    StaleElementReference,
    Timeout,
    UnableToSetCookie,
    UnableToCaptureScreen,
    UnexpectedAlertOpen,
    UnknownCommand,
    UnknownError,
    UnknownMethod,
    UnsupportedOperation,
};

// The code's text on the wire: "stale element reference".
std::string_view text(ErrorCode code);
// The HTTP status the standard answers the code with: 404 for "no such element".
long http_status(ErrorCode code);
// The code of that text; nothing for a text the standard does not name.
std::optional<ErrorCode> error_code_named(std::string_view text);
// The code's text, for test output and logs.
std::ostream& operator<<(std::ostream& out, ErrorCode code);

// A WebDriver error: its W3C error code and the remote end's message, unchanged, as what().
class Error : public std::runtime_error {
public:
    Error(ErrorCode code, std::string const& message)
        : std::runtime_error(message)
        , m_code(code)
        , m_code_text(text(code))
    {
    }
    // A code given as its text. A code the standard does not name (a driver's own) reads as
    // ErrorCode::UnknownError and keeps its text.
    Error(std::string_view code_text, std::string const& message)
        : std::runtime_error(message)
        , m_code(error_code_named(code_text).value_or(ErrorCode::UnknownError))
        , m_code_text(code_text)
    {
    }
    ErrorCode code() const { return m_code; }
    // The code as the remote end named it.
    std::string const& code_text() const { return m_code_text; }

private:
    ErrorCode m_code;
    std::string m_code_text;
};

// Callers catch this one alone: the page replaced an element found earlier.
class StaleElementReference : public Error {
public:
    explicit StaleElementReference(std::string const& message)
        : Error(ErrorCode::StaleElementReference, message)
    {
    }
};

// The presence wait ran out of time.
class TimeoutError : public Error {
public:
    explicit TimeoutError(std::string const& message)
        : Error(ErrorCode::Timeout, message)
    {
    }
};

// Throws the exception type of the code: StaleElementReference, TimeoutError, else Error.
[[noreturn]] void throw_error(ErrorCode code, std::string const& message);
// The same for a code given as its text (a driver's answer, a test's script); a text the
// standard does not name is an Error of ErrorCode::UnknownError that keeps the text.
[[noreturn]] void throw_error(std::string_view code_text, std::string const& message);

// The special keys of the W3C key table, as UTF-8 text for element_send_keys and actions.
namespace keys {
inline constexpr char const* backspace = "\xEE\x80\x83"; // U+E003
inline constexpr char const* enter = "\xEE\x80\x87";     // U+E007
inline constexpr char const* escape = "\xEE\x80\x8C";    // U+E00C
inline constexpr char const* control = "\xEE\x80\x89";   // U+E009
}

class WebDriver;

// A live reference to an element of the page: using it after the page replaced the element
// raises StaleElementReference.
struct Element {
    WebDriver* driver = nullptr;
    std::string id;

    void click() const;
    void send_keys(std::string const& text) const;
    std::string text() const;
    std::optional<std::string> attribute(std::string const& name) const;
};

class WebDriver {
public:
    virtual ~WebDriver() = default;

    virtual void navigate_to(std::string const& url) = 0;
    // Throws Error "no such element" when nothing matches.
    virtual Element find_element(std::string const& xpath) = 0;
    virtual std::vector<Element> find_elements(std::string const& xpath) = 0;
    virtual void element_click(std::string const& element_id) = 0;
    // Text and special keys (keys::...) for the element; modifiers are released at the end.
    virtual void element_send_keys(std::string const& element_id, std::string const& text) = 0;
    virtual std::string get_element_text(std::string const& element_id) = 0;
    // Nothing when the element has no such attribute.
    virtual std::optional<std::string> get_element_attribute(std::string const& element_id, std::string const& name) = 0;
    // Key presses to the page (the focused element): each key of the text is pressed and released.
    virtual void perform_actions(std::string const& keys) = 0;
    virtual std::string get_page_source() = 0;
    // The PNG bytes of the current page.
    virtual std::string take_screenshot() = 0;
    // The PNG bytes of one element. A driver that cannot throws Error "unsupported operation".
    virtual std::string take_element_screenshot(std::string const& element_id);
    virtual void close_window() = 0;
    virtual void delete_session() = 0;
};

// The element waiter: the session and the time-out of every presence wait.
struct Wait {
    WebDriver& driver;
    std::chrono::seconds timeout;

    // The presence wait: the first element in document order that matches the XPath, visible or
    // not, polled every 0.5 s on the host's clock; TimeoutError when the time-out passes first.
    // Any other error of the search (a rejected XPath, a lost session) fails at once.
    Element until_present(std::string const& xpath) const;
};

}

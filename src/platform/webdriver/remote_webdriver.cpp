/*
 * Speaks the W3C WebDriver protocol to a driver process through a Wire. Each operation builds a
 * JSON body, and command resolves the path against the session URL or the base URL, sends it with
 * the command timeout and turns the answer into its "value" or a thrown W3C error. Large string
 * answers (page source, text, screenshots) go through string_command, which first tries to decode
 * the connection's buffer in place and otherwise falls back to the general parser. Objects that
 * have adopted a driver process or opened a session are kept in a process-wide list under one
 * mutex, so that a single shutdown hook can end all of them; the destructor removes itself from
 * that list under the same lock before ending its own session.
 */
#include "platform/webdriver/remote_webdriver.hpp"

#include "platform/host.hpp"
#include "platform/http/http.hpp"
#include "platform/text/text.hpp"
#include "platform/text/base64.hpp"
#include "platform/webdriver/driver_process.hpp"
#include "platform/webdriver/wire.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

namespace platform::webdriver {

namespace {

using namespace std::chrono_literals;

// The code of an error answer that names none: what the standard answers a request it does not
// understand with at that status.
ErrorCode code_for_status(long status)
{
    // Only 404, 405 and 400 get specific codes. Every other status reaches UnknownError, including
    // a 200 whose "value" carries an empty "error".
    if (status == 404)
        return ErrorCode::UnknownCommand;
    if (status == 405)
        return ErrorCode::UnknownMethod;
    if (status == 400)
        return ErrorCode::InvalidArgument;
    return ErrorCode::UnknownError;
}

// The key under which the standard returns an element reference.
constexpr char const* element_key = "element-6066-11e4-a52e-4f735466cecf";

// Gives an empty string both when the key is missing and when its value is not a string, so
// callers such as new_session and find_element treat absent and empty alike by testing empty().
std::string text_of(nlohmann::json const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

// Turns an answer into its "value", or throws the W3C error it carries.
nlohmann::json value_of_answer(long status, std::string& body)
{
    // With no callback and exceptions off, bad JSON yields a discarded value instead of throwing,
    // so a driver's non-JSON error page still becomes a W3C error below.
    nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
        // A non-JSON body with a failing or non-2xx-like status is thrown whole as the message
        // under the status's code. A non-JSON body with any other status is a protocol fault, and
        // only its first 200 bytes are quoted.
        if (status >= 400 || status < 200)
            throw_error(code_for_status(status), body);
        throw_error(ErrorCode::UnknownError, "El controlador del navegador respondió algo que no es JSON: " + body.substr(0, 200));
    }
    auto value = answer.find("value");
    // An object without "value" is a success that returns null, unless the status says it failed.
    if (value == answer.end()) {
        if (status >= 400)
            throw_error(code_for_status(status), body.substr(0, 200));
        return nullptr;
    }
    // An error is recognised either by its status or by a "value" object carrying "error", so a
    // driver that reports an error with status 200 still throws.
    if (status >= 400 || (value->is_object() && value->contains("error"))) {
        std::string const code = value->is_object() ? text_of(*value, "error") : std::string();
        std::string const message = value->is_object() ? text_of(*value, "message") : std::string();
        // For example, status 404 with {"value":{"message":"x"}} names no code and throws
        // UnknownCommand with "x". With "error":"no such element" present, that named code is
        // thrown instead.
        if (code.empty())
            throw_error(code_for_status(status), message);
        throw_error(code, message);
    }
    // Moving out of the parsed answer avoids copying what may be a large value.
    return std::move(*value);
}

// Reads exactly four hex digits starting at `at`, in either case; "00e9" gives 0xE9. Gives nothing
// when fewer than four characters remain or any of them is not a hex digit.
std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at)
{
    if (at + 4 > text.size())
        return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        char const c = text[i];
        value <<= 4;
        if (c >= '0' && c <= '9')
            value |= std::uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f')
            value |= std::uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            value |= std::uint32_t(c - 'A' + 10);
        else
            return std::nullopt;
    }
    return value;
}

// The page source and the screenshot are megabytes of one JSON string, and a successful answer
// of the drivers starts exactly {"value":". That shape is decoded here in place, in the
// connection's own buffer, runs without escapes moved at once, instead of through a general
// parser and two more copies. Returns false, with the body untouched, for any other shape (an
// error, another layout), which then takes the general parser.
bool decode_string_value_in_place(long status, std::string& body)
{
    constexpr std::string_view opening = R"({"value":")";
    // The prefix must match byte for byte, so whitespace after the colon or any status but 200
    // sends the body to the general parser.
    if (status != 200 || std::string_view(body).substr(0, opening.size()) != opening)
        return false;
    auto const malformed = [] { throw_error(ErrorCode::UnknownError, "El controlador del navegador respondió JSON mal formado"); };
    char* const data = body.data();
    std::size_t const size = body.size();
    std::size_t read = opening.size();
    // Two cursors over one buffer: read scans the JSON text and written marks the end of the
    // decoded output. written never passes read, so memmove copes with the overlap.
    std::size_t written = 0;
    while (true) {
        std::size_t stop = read;
        // Scans to the next quote or backslash; the run in between is moved in one memmove.
        while (stop < size && data[stop] != '"' && data[stop] != '\\')
            ++stop;
        // Reaching the end without a closing quote means the body is cut short or is not this
        // shape.
        if (stop >= size)
            malformed();
        std::memmove(data + written, data + read, stop - read);
        written += stop - read;
        // The closing quote ends the string. The brace after it, and any stale bytes, are dropped
        // by the final resize.
        if (data[stop] == '"')
            break;
        if (stop + 1 >= size)
            malformed();
        char const escaped = data[stop + 1];
        read = stop + 2;
        char simple = 0;
        switch (escaped) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': break;
        default: malformed();
        }
        // A simple escape decodes to one byte, one byte shorter than its two-byte source.
        if (escaped != 'u') {
            data[written++] = simple;
            continue;
        }
        auto unit = hex4(body, read);
        if (!unit)
            malformed();
        read += 4;
        std::uint32_t code_point = *unit;
        if (code_point >= 0xD800 && code_point < 0xDC00) {
            auto low = std::string_view(body).substr(read, 2) == "\\u" ? hex4(body, read + 2) : std::nullopt;
            if (!low || *low < 0xDC00 || *low >= 0xE000)
                malformed();
            read += 6;
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
        } else if (code_point >= 0xDC00 && code_point < 0xE000) {
            malformed();
        }
        // A \uXXXX escape is 6 bytes (12 for a pair) and its UTF-8 form at most 4: writing
        // never overtakes reading.
        char encoded[4];
        std::size_t length = 0;
        if (code_point < 0x80) {
            encoded[length++] = char(code_point);
        } else if (code_point < 0x800) {
            encoded[length++] = char(0xC0 | (code_point >> 6));
            encoded[length++] = char(0x80 | (code_point & 0x3F));
        } else if (code_point < 0x10000) {
            encoded[length++] = char(0xE0 | (code_point >> 12));
            encoded[length++] = char(0x80 | ((code_point >> 6) & 0x3F));
            encoded[length++] = char(0x80 | (code_point & 0x3F));
        } else {
            encoded[length++] = char(0xF0 | (code_point >> 18));
            encoded[length++] = char(0x80 | ((code_point >> 12) & 0x3F));
            encoded[length++] = char(0x80 | ((code_point >> 6) & 0x3F));
            encoded[length++] = char(0x80 | (code_point & 0x3F));
        }
        std::memcpy(data + written, encoded, length);
        written += length;
    }
    // Cuts the buffer to the decoded length.
    body.resize(written);
    return true;
}

std::string screenshot_bytes(std::string_view base64)
{
    // Screenshots arrive as base64 text and are returned as raw image bytes; an answer that does
    // not decode becomes UnknownError.
    auto bytes = platform::text::decode_base64(base64);
    if (!bytes)
        throw_error(ErrorCode::UnknownError, "La captura de pantalla no vino en base64");
    return std::move(*bytes);
}

// Sessions that are open, so that the shutdown hooks can end them whatever way the program ends.
struct LiveSessions {
    // Guards both the list and hook_registered. It is also held across each shut_down, so the
    // destructor and the hook never end sessions concurrently.
    std::mutex mutex;
    std::vector<RemoteWebDriver*> sessions;
    bool hook_registered = false;
};

LiveSessions& live_sessions()
{
    // A function-local static is initialised once, even when the first calls come from several
    // threads.
    static auto* instance = new LiveSessions; // never destroyed: the hooks may run after static destruction began
    return *instance;
}

void end_live_sessions()
{
    auto& live = live_sessions();
    std::lock_guard lock(live.mutex);
    // Clearing the flag makes the next register_live call at_shutdown again for sessions opened
    // after the hook ran.
    live.hook_registered = false;
    for (auto* session : live.sessions)
        session->shut_down();
    live.sessions.clear();
}

void register_live(RemoteWebDriver* session)
{
    auto& live = live_sessions();
    std::lock_guard lock(live.mutex);
    // register_live is called from both adopt_process and new_session, so this check keeps one
    // entry per object.
    if (std::find(live.sessions.begin(), live.sessions.end(), session) == live.sessions.end())
        live.sessions.push_back(session);
    if (!live.hook_registered) {
        live.hook_registered = true;
        at_shutdown(end_live_sessions);
    }
}

}

RemoteWebDriver::RemoteWebDriver(std::string base_url)
    : m_base_url(std::move(base_url))
    , m_wire(std::make_unique<Wire>())
{
    while (!m_base_url.empty() && m_base_url.back() == '/')
        m_base_url.pop_back();
}

RemoteWebDriver::~RemoteWebDriver()
{
    auto& live = live_sessions();
    // Holding the lock while ending makes a concurrent shutdown hook wait until this session is
    // gone, instead of letting the process end half-way through.
    std::lock_guard lock(live.mutex);
    // Erasing before shut_down means the hook, once it gets the lock, no longer sees this object.
    std::erase(live.sessions, this);
    shut_down();
}

void RemoteWebDriver::adopt_process(std::unique_ptr<DriverProcess> process)
{
    m_process = std::move(process);
    register_live(this);
}

nlohmann::json RemoteWebDriver::command(char const* method, std::string_view path, std::string const* body)
{
    std::string url;
    // A path starting with '/' is appended to the base URL. Any other path, including an empty
    // one, is relative to the open session, and an empty path means the session URL itself (as
    // delete_session uses). With no session open, this throws InvalidSessionId before any request
    // is sent.
    if (path.empty() || path.front() != '/') {
        if (m_session_id.empty())
            throw_error(ErrorCode::InvalidSessionId, "No hay una sesión abierta con el navegador");
        url.reserve(m_session_url.size() + 1 + path.size());
        url += m_session_url;
        if (!path.empty()) {
            url += '/';
            url += path;
        }
    } else {
        url.reserve(m_base_url.size() + path.size());
        url += m_base_url;
        url += path;
    }
    long status = 0;
    try {
        status = m_wire->request(method, url, body, m_command_timeout);
    } catch (WireError const& e) {
        // A driver that is gone looks like any other failed command to the operations.
        throw_error(ErrorCode::UnknownError, e.what());
    }
    return value_of_answer(status, m_wire->body());
}

std::string RemoteWebDriver::element_path(std::string_view element_id, std::string_view tail) const
{
    std::string path = "element/";
    // Percent-encoding keeps the id, whatever characters it holds, as one path segment.
    path += http::percent_encode(element_id);
    path += tail;
    return path;
}

void RemoteWebDriver::new_session(nlohmann::json const& always_match)
{
    nlohmann::json request = {{"capabilities", {{"alwaysMatch", always_match}}}};
    auto const body = request.dump();
    // The absolute path lets this command run before any session exists.
    auto value = command("POST", "/session", &body);
    auto id = value.is_object() ? text_of(value, "sessionId") : std::string();
    if (id.empty())
        throw_error(ErrorCode::SessionNotCreated, "El controlador no devolvió el identificador de la sesión");
    m_session_id = std::move(id);
    // The session URL is built once here, so every later command only appends to it.
    m_session_url = m_base_url + "/session/" + m_session_id;
    // Registering here as well covers sessions whose driver process was never adopted.
    register_live(this);
}

void RemoteWebDriver::navigate_to(std::string const& url)
{
    auto const body = nlohmann::json {{"url", url}}.dump();
    command("POST", "url", &body);
}

Element RemoteWebDriver::find_element(std::string const& xpath)
{
    auto const body = nlohmann::json {{"using", "xpath"}, {"value", xpath}}.dump();
    auto value = command("POST", "element", &body);
    // A non-object value, or a reference without the element key, is an error here, whereas
    // find_elements skips such entries.
    auto id = value.is_object() ? text_of(value, element_key) : std::string();
    if (id.empty())
        throw_error(ErrorCode::UnknownError, "El controlador devolvió un elemento sin referencia");
    return Element {this, std::move(id)};
}

std::vector<Element> RemoteWebDriver::find_elements(std::string const& xpath)
{
    auto const body = nlohmann::json {{"using", "xpath"}, {"value", xpath}}.dump();
    auto value = command("POST", "elements", &body);
    std::vector<Element> elements;
    // A non-array answer yields an empty list, and malformed entries are skipped rather than
    // thrown.
    if (!value.is_array())
        return elements;
    elements.reserve(value.size());
    for (auto& reference : value) {
        if (!reference.is_object())
            continue;
        auto it = reference.find(element_key);
        if (it != reference.end() && it->is_string())
            elements.push_back(Element {this, std::move(it->get_ref<std::string&>())});
    }
    return elements;
}

void RemoteWebDriver::element_click(std::string const& element_id)
{
    // The click command carries an empty JSON object as its body; being static, it is built only
    // once.
    static std::string const empty_object = "{}";
    command("POST", element_path(element_id, "/click"), &empty_object);
}

void RemoteWebDriver::element_send_keys(std::string const& element_id, std::string const& text)
{
    // The replace handler turns invalid UTF-8 in the text into U+FFFD instead of letting dump
    // throw.
    auto const body = nlohmann::json {{"text", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    command("POST", element_path(element_id, "/value"), &body);
}

std::string RemoteWebDriver::get_element_text(std::string const& element_id)
{
    // A text answer that is not a string gives an empty string.
    return string_command(element_path(element_id, "/text")).value_or(std::string());
}

std::optional<std::string> RemoteWebDriver::get_element_attribute(std::string const& element_id, std::string const& name)
{
    auto value = command("GET", element_path(element_id, "/attribute/" + http::percent_encode(name)), nullptr);
    // A null value is an absent attribute. A non-string value is returned as its JSON text, so a
    // boolean true gives "true".
    if (value.is_null())
        return std::nullopt;
    if (value.is_string())
        return std::move(value.get_ref<std::string&>());
    // Boolean attributes come back as "true" in some drivers.
    return value.dump();
}

void RemoteWebDriver::perform_actions(std::string const& keys)
{
    // One key source: every code point of the text is pressed and released in turn.
    nlohmann::json steps = nlohmann::json::array();
    for (std::string_view rest = keys; !rest.empty();) {
        // Each step takes what text::first_code_points returns for a count of 1 and removes those
        // bytes from rest.
        std::string key(text::first_code_points(rest, 1));
        rest.remove_prefix(key.size());
        steps.push_back({{"type", "keyDown"}, {"value", key}});
        steps.push_back({{"type", "keyUp"}, {"value", std::move(key)}});
    }
    // One input source of type "key" with id "keyboard", carrying every step in order.
    nlohmann::json request = {{"actions", {{{"type", "key"}, {"id", "keyboard"}, {"actions", std::move(steps)}}}}};
    auto const body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    command("POST", "actions", &body);
    // Releasing clears the input state the actions left (a held modifier, the pressed keys).
    command("DELETE", "actions", nullptr);
}

std::optional<std::string> RemoteWebDriver::string_command(std::string_view path)
{
    // Uses the same session URL rule as command, but issues the GET itself so the answer can be
    // decoded in place before value_of_answer sees it.
    std::string url = m_session_url;
    if (m_session_id.empty())
        throw_error(ErrorCode::InvalidSessionId, "No hay una sesión abierta con el navegador");
    url += '/';
    url += path;
    long status = 0;
    try {
        status = m_wire->request("GET", url, nullptr, m_command_timeout);
    } catch (WireError const& e) {
        throw_error(ErrorCode::UnknownError, e.what());
    }
    auto& body = m_wire->body();
    if (decode_string_value_in_place(status, body)) {
        auto const capacity = body.capacity();
        // The decoded string leaves the wire's buffer by move, which leaves the buffer valid but
        // unspecified; that is why it is cleared and re-reserved.
        std::string value = std::move(body);
        // The next page source lands in a buffer of the same size without regrowing it.
        body.clear();
        body.reserve(capacity);
        return value;
    }
    // Every other shape (an error, a status other than 200, a different layout) goes through the
    // general path, so errors still throw.
    auto value = value_of_answer(status, body);
    if (!value.is_string())
        return std::nullopt;
    return std::move(value.get_ref<std::string&>());
}

std::string RemoteWebDriver::get_page_source()
{
    return string_command("source").value_or(std::string());
}

std::string RemoteWebDriver::take_screenshot()
{
    // string_command gives nothing when the value is not a string; for a screenshot that is an
    // error.
    auto value = string_command("screenshot");
    if (!value)
        throw_error(ErrorCode::UnableToCaptureScreen, "El controlador no devolvió la captura de pantalla");
    return screenshot_bytes(*value);
}

std::string RemoteWebDriver::take_element_screenshot(std::string const& element_id)
{
    auto value = string_command(element_path(element_id, "/screenshot"));
    if (!value)
        throw_error(ErrorCode::UnableToCaptureScreen, "El controlador no devolvió la captura del elemento");
    return screenshot_bytes(*value);
}

void RemoteWebDriver::close_window()
{
    command("DELETE", "window", nullptr);
}

void RemoteWebDriver::delete_session()
{
    if (m_session_id.empty())
        throw_error(ErrorCode::InvalidSessionId, "No hay una sesión abierta con el navegador");
    // The empty path targets the session URL itself. The id is cleared only after the driver
    // accepts, so a failed delete leaves the session recorded and shut_down tries again.
    command("DELETE", "", nullptr);
    m_session_id.clear();
}

void RemoteWebDriver::shut_down() noexcept
{
    // With no session open, the request is skipped; the 5-second limit keeps a hung driver from
    // stalling shutdown.
    if (!m_session_id.empty()) {
        try {
            // A connection of its own: the main thread may be inside a command on m_wire.
            Wire wire;
            wire.request("DELETE", m_session_url, nullptr, 5s);
        } catch (std::exception const&) {
            // The driver is gone or hung; ending its process group below ends the browser too.
        }
        m_session_id.clear();
    }
    // The process is ended whether or not a session was open.
    if (m_process)
        m_process->terminate();
}

}

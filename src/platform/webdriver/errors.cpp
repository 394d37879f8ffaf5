/*
 * Maps each WebDriver error code to its HTTP status and wire text through one table whose row
 * index is the enum's value, and turns codes or wire texts into exceptions. text and http_status
 * index the table directly, and error_code_named searches it by text. throw_error raises
 * StaleElementReference or TimeoutError for those two codes and Error for the rest.
 */
#include "platform/webdriver/webdriver.hpp"

#include <algorithm>
#include <array>
#include <ostream>

namespace platform::webdriver {

namespace {

// One table row: the code, its HTTP status and its text on the wire.
struct ErrorCodeEntry {
    ErrorCode code;
    long status;
    std::string_view text;
};

// The W3C error table: every code with the HTTP status the standard gives it and its text on
// the wire, in the order of the enum.
constexpr std::array<ErrorCodeEntry, 28> error_codes {{
    {ErrorCode::ElementClickIntercepted, 400, "element click intercepted"},
    {ErrorCode::ElementNotInteractable, 400, "element not interactable"},
    {ErrorCode::InsecureCertificate, 400, "insecure certificate"},
    {ErrorCode::InvalidArgument, 400, "invalid argument"},
    {ErrorCode::InvalidCookieDomain, 400, "invalid cookie domain"},
    {ErrorCode::InvalidElementState, 400, "invalid element state"},
    {ErrorCode::InvalidSelector, 400, "invalid selector"},
    {ErrorCode::InvalidSessionId, 404, "invalid session id"},
    {ErrorCode::JavascriptError, 500, "javascript error"},
    {ErrorCode::MoveTargetOutOfBounds, 500, "move target out of bounds"},
    {ErrorCode::NoSuchAlert, 404, "no such alert"},
    {ErrorCode::NoSuchCookie, 404, "no such cookie"},
    {ErrorCode::NoSuchElement, 404, "no such element"},
    {ErrorCode::NoSuchFrame, 404, "no such frame"},
    {ErrorCode::NoSuchWindow, 404, "no such window"},
    {ErrorCode::NoSuchShadowRoot, 404, "no such shadow root"},
    {ErrorCode::DetachedShadowRoot, 404, "detached shadow root"},
    {ErrorCode::ScriptTimeout, 500, "script timeout"},
    {ErrorCode::SessionNotCreated, 500, "session not created"},
    {ErrorCode::StaleElementReference, 404, "stale element reference"},
    {ErrorCode::Timeout, 500, "timeout"},
    {ErrorCode::UnableToSetCookie, 500, "unable to set cookie"},
    {ErrorCode::UnableToCaptureScreen, 500, "unable to capture screen"},
    {ErrorCode::UnexpectedAlertOpen, 500, "unexpected alert open"},
    {ErrorCode::UnknownCommand, 404, "unknown command"},
    {ErrorCode::UnknownError, 500, "unknown error"},
    {ErrorCode::UnknownMethod, 405, "unknown method"},
    {ErrorCode::UnsupportedOperation, 500, "unsupported operation"},
}};

// Fails the build when any row's code differs from its index, which is what lets entry_of index by
// value; the final check ties the table's last row to UnsupportedOperation.
static_assert([] {
    for (std::size_t i = 0; i < error_codes.size(); ++i)
        if (error_codes[i].code != ErrorCode(i))
            return false;
    return error_codes.back().code == ErrorCode::UnsupportedOperation;
}(), "the error table follows the order of the enum and covers all of it");

// Relies on the order checked above: ErrorCode::InsecureCertificate has value 2, so it reads row
// 2, with status 400 and text "insecure certificate".
ErrorCodeEntry const& entry_of(ErrorCode code)
{
    return error_codes[std::size_t(code)];
}

}

std::string_view text(ErrorCode code)
{
    return entry_of(code).text;
}

long http_status(ErrorCode code)
{
    return entry_of(code).status;
}

// A linear search with exact, case-sensitive comparison: "no such element" gives NoSuchElement,
// while "No such element" or an unlisted text gives nothing.
std::optional<ErrorCode> error_code_named(std::string_view text)
{
    auto const found = std::find_if(error_codes.begin(), error_codes.end(), [&](auto const& entry) { return entry.text == text; });
    if (found == error_codes.end())
        return std::nullopt;
    return found->code;
}

std::ostream& operator<<(std::ostream& out, ErrorCode code)
{
    return out << text(code);
}

// StaleElementReference and Timeout raise their own exception types, which a handler for those
// types selects; every other code raises Error carrying the code.
void throw_error(ErrorCode code, std::string const& message)
{
    switch (code) {
    case ErrorCode::StaleElementReference:
        throw StaleElementReference(message);
    case ErrorCode::Timeout:
        throw TimeoutError(message);
    default:
        throw Error(code, message);
    }
}

// A text found in the table goes through the code overload, which throws on every path, so the
// last throw runs only for a text the table lacks, which Error then keeps as text.
void throw_error(std::string_view code_text, std::string const& message)
{
    if (auto const code = error_code_named(code_text))
        throw_error(*code, message);
    throw Error(code_text, message);
}

}

#pragma once

// The HTTP layer: small value types and one client over a kept-alive libcurl handle. Transport
// failures (no connection, time-out, a broken transfer) become http::TransportError; a request
// that asking again cannot change (an address of another scheme or not valid, a header with
// control characters, an answer over the body limit) becomes http::Refused; an HTTP status of any
// value is a normal Response.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

struct Header {
    std::string name;
    std::string value;
};
using Headers = std::vector<Header>;

// The largest body send() holds in memory, counted after the content coding is removed.
inline constexpr std::size_t default_max_body_bytes = std::size_t(16) * 1024 * 1024;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // Whole-request limit; none when absent.
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Aborts a transfer slower than low_speed_bytes per second for low_speed_time.
    std::optional<long> low_speed_bytes;
    std::optional<std::chrono::seconds> low_speed_time;
    // send() aborts the transfer once the body passes this size; stream() leaves the count to
    // its sink.
    std::size_t max_body_bytes = default_max_body_bytes;
    // When false a redirect is the answer, so that the caller can check where it leads.
    bool follow_redirects = true;
};

struct Response {
    long status = 0;
    Headers headers;
    std::string body;

    // The first header of that name, matched in any case.
    std::optional<std::string> header(std::string_view name) const;
};

class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A request that is not sent, or an answer that is not taken, for a reason that asking again
// would not change. The message is Spanish and names the address; it never shows a header value.
class Refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class BodyTooLarge : public Refused {
public:
    using Refused::Refused;
};

// "16 MB" for whole mebibytes, otherwise the count of bytes.
std::string size_text(std::size_t bytes);

// True when the text holds a control character (C0 but the tab, or DEL): such a text would end
// a header line early and start another.
bool has_control_characters(std::string_view text);

// Called for every piece of the body as it arrives (at most 8192 bytes each, content coding
// removed); returning false aborts the transfer without an error.
using ChunkSink = std::function<bool(Response const& head, std::string_view piece)>;

class Client {
public:
    Client();
    ~Client();
    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;

    // Sends the request and reads the whole body.
    Response send(Request const& request);

    // Sends the request and hands the body to the sink piece by piece; the returned Response
    // holds the status and headers but no body.
    Response stream(Request const& request, ChunkSink const& sink);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Percent-encodes a value as one path segment or query value (RFC 3986 unreserved kept).
std::string percent_encode(std::string_view value);

// A record's value (an id, mostly) as one percent-encoded path segment or query value: its text as
// platform::json::value_text writes it, so a null id reaches the back end as "None".
std::string address_segment(nlohmann::json const& value);

// An address made fit for a request: blanks, control characters, DEL and bytes outside ASCII are
// percent-encoded, and so is a "%" that does not begin a %XX sequence; everything else, existing
// %XX sequences included, is kept as it is.
std::string encode_address(std::string_view address);

// The address a reference (a redirect's Location) names, read against the address it came from;
// nothing when libcurl cannot resolve it.
std::optional<std::string> resolve_address(std::string const& base, std::string const& reference);

// Where an absolute address leads, as libcurl itself reads it.
struct Origin {
    std::string scheme;  // lower case
    std::string host;    // lower case, an IPv6 host in brackets
    long port = 0;       // the scheme's default port when the address names none
};

// The origin of an address, or nothing when libcurl cannot read it as an HTTP(S) address.
std::optional<Origin> address_origin(std::string const& address);

}

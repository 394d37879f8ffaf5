/*
 * Sends HTTP requests through one reused libcurl handle and provides helpers that encode, resolve
 * and read addresses. Client::send and Client::stream both go to Impl::perform. perform checks the
 * request, resets the per-transfer state, sets every curl option, and registers the static
 * callbacks on_header and on_body with the Impl as their user data. It then runs the transfer and
 * turns the outcome into an exception or a Response, in a fixed order. The address helpers
 * percent-encode text and use libcurl's URL parser for resolving references and reading origins.
 */
#include "platform/http/http.hpp"

#include "platform/http/curl_handle.hpp"
#include "platform/json/value_text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>

namespace platform::http {

namespace {

// The largest piece a stream sink receives. curl's decoder may hand over more at once, so the
// write callback cuts what it gets to this size.
constexpr std::size_t piece_size = 8192;

// Compares the lengths first, then byte by byte after tolower, so "Content-Type" matches
// "content-type" but "Host" never matches "Hosts".
bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Strips blanks and tabs at both ends and also CR and LF at the back, since curl hands over header
// lines with their line ending: the value part " text/html\r\n" becomes "text/html".
std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// "%XX" for the byte.
void append_escaped(std::string& encoded, unsigned char c)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    encoded += '%';
    // The high nibble comes first: byte 0x2F gives "%2F".
    encoded += hex[c >> 4];
    encoded += hex[c & 0x0F];
}

using ParsedUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The address as libcurl reads it; null when it cannot.
ParsedUrl parsed_url(std::string const& address)
{
    curl_global_setup();
    // A null from curl_url is returned as it is, so callers see the same null as for an address
    // libcurl rejects.
    ParsedUrl parsed(curl_url(), &curl_url_cleanup);
    if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK)
        parsed.reset();
    return parsed;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart which, unsigned flags)
{
    char* text = nullptr;
    // curl_url_get allocates the text; it is copied into a std::string and freed with curl_free
    // before returning.
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || !text)
        return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
}

bool has_header(Headers const& headers, std::string_view name)
{
    return std::any_of(headers.begin(), headers.end(), [&](Header const& h) { return same_name(h.name, name); });
}

}

// This is a linear scan where the first match wins. For a repeated header such as Set-Cookie, only
// the earliest value is returned.
std::optional<std::string> Response::header(std::string_view name) const
{
    for (auto const& h : headers) {
        if (same_name(h.name, name))
            return h.value;
    }
    return std::nullopt;
}

// Every field after handle is reset at the start of each perform. The static callbacks reach these
// fields through the Impl pointer that perform passes as HEADERDATA and WRITEDATA.
struct Client::Impl {
    CurlHandle handle;

    // State of the transfer in progress.
    Response response;
    // Non-null only while a stream() transfer runs; perform sets it back to null after the
    // transfer.
    ChunkSink const* sink = nullptr;
    std::size_t max_body = default_max_body_bytes;
    bool body_too_large = false;
    bool aborted_by_sink = false;
    std::exception_ptr sink_error;

    // Called once per header line, including status lines and the blank line that ends each head.
    // A line without a colon adds nothing. Returning anything other than size * count would make
    // curl abort the transfer.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_pointer)
    {
        auto& self = *static_cast<Impl*>(self_pointer);
        std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            // A new status line: an interim answer (100 Continue) or a redirect came before, and
            // only the final answer's headers and body belong to the response.
            self.response.headers.clear();
            self.response.body.clear();
            auto blank = line.find(' ');
            // Reads the three characters after the first blank: "HTTP/1.1 301 Moved" gives 301,
            // and "HTTP/2 200" gives 200. A line without a blank gives 0. After the transfer,
            // CURLINFO_RESPONSE_CODE replaces this value when it is non-zero.
            self.response.status = blank == std::string_view::npos ? 0 : std::atol(std::string(line.substr(blank + 1, 3)).c_str());
            return size * count;
        }
        auto colon = line.find(':');
        if (colon != std::string_view::npos)
            self.response.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
        return size * count;
    }

    // Returning less than total makes curl stop with CURLE_WRITE_ERROR. The flag set just before
    // each early return tells perform which cause it was.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_pointer)
    {
        auto& self = *static_cast<Impl*>(self_pointer);
        std::size_t total = size * count;
        // The body of a redirect that is being followed is nobody's business.
        if (self.response.status >= 300 && self.response.status < 400 && self.response.header("Location"))
            return total;
        if (!self.sink) {
            // Counted after decoding: a small compressed answer can expand to gigabytes.
            if (total > self.max_body - self.response.body.size()) {
                self.body_too_large = true;
                return 0;
            }
            self.response.body.append(data, total);
            return total;
        }
        try {
            // A delivery of 20000 bytes reaches the sink as 8192, 8192 and 3616 bytes. Each piece
            // comes with the status and headers collected so far.
            for (std::size_t at = 0; at < total; at += piece_size) {
                std::string_view piece(data + at, std::min(piece_size, total - at));
                if (!(*self.sink)(self.response, piece)) {
                    self.aborted_by_sink = true;
                    return 0;
                }
            }
        } catch (std::exception const&) {
            // An exception must not cross libcurl's C frames: it is thrown again after the transfer.
            self.sink_error = std::current_exception();
            return 0;
        }
        return total;
    }

    // Refusals happen before the handle is touched, so a bad header never reaches the network. The
    // order of the checks after the transfer decides which exception the caller gets.
    Response perform(Request const& request, ChunkSink const* chunk_sink)
    {
        // A line break in a header value (a token from the back end) would end the line and
        // start a header of the sender's choosing; the value itself is never shown.
        for (auto const& h : request.headers) {
            if (has_control_characters(h.name) || has_control_characters(h.value))
                throw Refused("la cabecera " + (has_control_characters(h.name) ? std::string("de la petición") : h.name)
                              + " tiene caracteres de control; no se envía la petición a " + request.url);
        }
        if (has_control_characters(request.url))
            throw Refused("la dirección tiene caracteres de control; no se envía la petición");

        // The handle is reused for its connection cache; every option is set again.
        handle.reset();
        // Every flag and the response are cleared so nothing from the previous transfer carries
        // over. For example, a stale body_too_large would otherwise make the next good request
        // throw.
        response = Response{};
        sink = chunk_sink;
        max_body = request.max_body_bytes;
        body_too_large = false;
        aborted_by_sink = false;
        sink_error = nullptr;

        CURL* const curl = handle.get();
        // Keeps libcurl from using signals for its timeouts.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
        // Addresses come partly from the back end (the pages' next links): only HTTP(S) is spoken.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
        // A chain longer than 10 redirects ends with a curl error, which becomes a TransportError.
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
        // Both the peer's certificate and its host name are checked.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        // Every content coding curl knows is accepted and removed before the body is handed on.
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
        // Matches curl's receive buffer to the piece size; a decoded delivery can still be larger,
        // hence the cutting loop in on_body.
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(piece_size));
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Impl::on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);

        // GET and HEAD send no body. POST uses curl's own POST. Any other method is sent as a
        // custom request and carries the body only when it is non-empty; for example, a DELETE
        // with an empty body sends no body.
        if (request.method == "GET") {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        } else if (request.method == "HEAD") {
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        } else {
            if (request.method != "POST")
                curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            if (request.method == "POST" || !request.body.empty()) {
                // The size is given explicitly so that a body with zero bytes inside is sent
                // whole. request.body is read in place and lives through curl_easy_perform,
                // because request is held by reference for the whole call.
                curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
                curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
            }
        }

        CurlHeaders headers;
        auto add = [&](std::string const& line) {
            if (!headers.add(line))
                throw TransportError("no hay memoria para las cabeceras");
        };
        for (auto const& h : request.headers)
            add(h.name + ": " + h.value);
        // A body goes exactly as the caller describes it: no form type of curl's own, and no
        // 100-continue round trip before a large body.
        if (!request.body.empty() || request.method == "POST") {
            if (!has_header(request.headers, "Content-Type"))
                add("Content-Type:");
            add("Expect:");
        }
        handle.set_headers(std::move(headers));

        // These limits are set only when present; since the handle was reset, an absent limit
        // stays at curl's default.
        if (request.timeout)
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
        if (request.connect_timeout)
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
        // The low-speed check applies only when both values are given, for example 1000 bytes per
        // second over 30 seconds.
        if (request.low_speed_bytes && request.low_speed_time) {
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, *request.low_speed_bytes);
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time->count()));
        }

        CURLcode code = curl_easy_perform(curl);
        // Cleared at once so the Impl never keeps a pointer to the caller's sink beyond this call.
        sink = nullptr;
        // The sink's exception comes first, because it caused the write error. Then come the body
        // limit and the address refusals. A write error caused by the sink returning false is not
        // treated as a failure.
        if (sink_error)
            std::rethrow_exception(sink_error);
        if (body_too_large)
            throw BodyTooLarge("la respuesta de " + request.url + " supera el límite de " + size_text(max_body));
        if (code == CURLE_UNSUPPORTED_PROTOCOL)
            throw Refused("solo se piden direcciones http y https: " + request.url);
        if (code == CURLE_URL_MALFORMAT)
            throw Refused("la dirección no es válida: " + request.url);
        if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && aborted_by_sink))
            throw TransportError(handle.error_text(code));

        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // When curl reports no response code, the status parsed by on_header stays.
        if (status)
            response.status = status;
        return std::move(response);
    }
};

Client::Client()
    : m_impl(std::make_unique<Impl>())
{
    // Construction fails when the curl handle could not be created, so a Client that exists always
    // has a usable handle.
    if (!m_impl->handle)
        throw TransportError("no se pudo iniciar el cliente HTTP");
}

Client::~Client() = default;

Response Client::send(Request const& request)
{
    return m_impl->perform(request, nullptr);
}

Response Client::stream(Request const& request, ChunkSink const& sink)
{
    // The sink's address is kept only for this call; perform clears it after the transfer.
    return m_impl->perform(request, &sink);
}

std::string size_text(std::size_t bytes)
{
    constexpr std::size_t mebibyte = 1024 * 1024;
    // 16777216 gives "16 MB", 1000 gives "1000 bytes", and 0 gives "0 bytes" because it fails the
    // first test.
    if (bytes >= mebibyte && bytes % mebibyte == 0)
        return std::to_string(bytes / mebibyte) + " MB";
    return std::to_string(bytes) + " bytes";
}

bool has_control_characters(std::string_view text)
{
    // The tab is allowed. NUL, CR, LF, the other C0 bytes and DEL are rejected. Bytes from 0x80 up
    // pass.
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

std::string percent_encode(std::string_view value)
{
    std::string encoded;
    encoded.reserve(value.size());
    // A space becomes "%20" and "/" becomes "%2F". UTF-8 "é" is two bytes and becomes "%C3%A9".
    for (unsigned char c : value) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '.' || c == '_' || c == '~';
        if (unreserved)
            encoded += static_cast<char>(c);
        else
            append_escaped(encoded, c);
    }
    return encoded;
}

std::string address_segment(nlohmann::json const& value)
{
    return percent_encode(platform::json::value_text(value));
}

std::string encode_address(std::string_view address)
{
    auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string encoded;
    encoded.reserve(address.size());
    for (std::size_t at = 0; at < address.size(); ++at) {
        auto const c = static_cast<unsigned char>(address[at]);
        // A "%" is kept only when two hex digits follow: "a%2Fb" stays as it is, "100%" becomes
        // "100%25" and "%zz" becomes "%25zz".
        bool const keeps_sequence = c == '%' && at + 2 < address.size() && is_hex(address[at + 1]) && is_hex(address[at + 2]);
        // Printable ASCII other than the space is kept; a space becomes "%20".
        if (c > 0x20 && c < 0x7F && (c != '%' || keeps_sequence))
            encoded += static_cast<char>(c);
        else
            append_escaped(encoded, c);
    }
    return encoded;
}

std::optional<std::string> resolve_address(std::string const& base, std::string const& reference)
{
    auto parsed = parsed_url(base);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    return url_part(parsed.get(), CURLUPART_URL, 0);
}

std::optional<Origin> address_origin(std::string const& address)
{
    auto parsed = parsed_url(address);
    if (!parsed)
        return std::nullopt;
    auto scheme = url_part(parsed.get(), CURLUPART_SCHEME, 0);
    auto host = url_part(parsed.get(), CURLUPART_HOST, 0);
    auto port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port)
        return std::nullopt;
    auto lower = [](std::string text) {
        for (auto& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    Origin origin{lower(*scheme), lower(*host), std::atol(port->c_str())};
    // Schemes other than http and https that libcurl can read still give nothing.
    if (origin.scheme != "http" && origin.scheme != "https")
        return std::nullopt;
    return origin;
}

}

/*
 * Exercises platform::http::Client against a local HttpTestServer. send returns the status, the
 * headers and the whole decoded body; stream hands the decoded body to a sink piece by piece. Each
 * call starts afresh, so nothing of an earlier request on the same client remains. Failures are
 * told apart by type: TransportError carries libcurl's text for time-outs, refused connections and
 * stalls; Refused is raised for non-HTTP(S) schemes, unreadable addresses and headers with control
 * characters, with nothing sent; BodyTooLarge stops a send whose decoded body passes
 * max_body_bytes. percent_encode and size_text are checked alongside.
 */
#include "platform/http/http.hpp"

#include "support/hostile_input.hpp"
#include "support/http_test_server.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

using namespace std::chrono_literals;
using platform::http::BodyTooLarge;
using platform::http::Client;
using platform::http::Refused;
using platform::http::Request;
using platform::http::Response;
using platform::http::TransportError;
using testing_support::HttpTestServer;
using testing_support::Reply;

namespace {

// A gzip stream made of stored (uncompressed) deflate blocks: a real content coding that the
// client must remove, written without a compression library.
std::string gzip_stored(std::string const& data)
{
    // Table-driven checksum of data, written into the trailer after the blocks. Each table entry
    // is the result of eight shift-and-xor steps on its index.
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    // The register starts at all ones and is inverted at the end, which is the form the trailer
    // field holds.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data)
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    crc ^= 0xFFFFFFFFu;

    // Writes value as four bytes, least significant first, which is the byte order of both trailer
    // fields.
    auto put32 = [](std::string& out, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    // The fixed ten-byte header is built with an explicit length because it contains NUL bytes.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    std::size_t at = 0;
    // A do-while, so that empty data still gets one final block of length 0; a while loop would
    // write no block at all.
    do {
        // A stored block holds at most 65535 bytes because its length field is 16 bits. 200000
        // bytes become blocks of 65535, 65535, 65535 and 3395.
        std::size_t length = std::min<std::size_t>(65535, data.size() - at);
        bool last = at + length == data.size();
        // The first byte of the block header is 1 for the last block and 0 for the others; its
        // type bits stay 0, which marks a stored block.
        out += static_cast<char>(last ? 1 : 0);
        out += static_cast<char>(length & 0xFF);
        out += static_cast<char>(length >> 8);
        // The length is followed by its ones' complement, both low byte first. A reader compares
        // the two.
        out += static_cast<char>(~length & 0xFF);
        out += static_cast<char>((~length >> 8) & 0xFF);
        out.append(data, at, length);
        at += length;
    } while (at < data.size());
    put32(out, crc);
    // The trailer ends with the input size, cut to 32 bits.
    put32(out, static_cast<std::uint32_t>(data.size()));
    return out;
}

// Text that does not repeat at short intervals, so a misplaced or dropped piece changes the
// result. For example, i = 13 gives (91 + 1) % 26 = 14, the letter 'o'.
std::string patterned(std::size_t size)
{
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; i < size; ++i)
        text += static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return text;
}

// Leaves method unset. The GET routes below are reached this way, so an unset method goes out as
// GET.
Request get(std::string url)
{
    Request request;
    request.url = std::move(url);
    return request;
}

}

TEST(http_client, sends_method_headers_and_body_and_reads_the_answer)
{
    HttpTestServer server;
    server.on("PUT", "/things/7/", Reply{201, R"({"ok":true})", "application/json", {{"X-Answer", "yes"}}});
    Client client;
    Request request;
    request.method = "PUT";
    request.url = server.base_url() + "things/7/";
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Token abc"}};
    request.body = R"([{"a":1}])";

    auto response = client.send(request);

    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, R"({"ok":true})");
    // Header lookup on the response ignores case: 'x-answer' finds 'X-Answer', and an absent
    // header gives nullopt.
    EXPECT_EQ(response.header("x-answer"), "yes");
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    EXPECT_EQ(response.header("X-Missing"), std::nullopt);
    auto seen = server.requests_to("PUT", "/things/7/");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"([{"a":1}])");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Authorization"), "Token abc");
    // The body goes out without an Expect header.
    EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
}

TEST(http_client, a_status_of_any_value_is_an_answer_not_an_error)
{
    HttpTestServer server;
    // All routes are registered before the client is made. The 404 and the 500 come back as
    // statuses and do not throw.
    for (int status : {202, 404, 500})
        server.on("GET", "/s/" + std::to_string(status), Reply{status, "x"});
    Client client;
    for (int status : {202, 404, 500})
        EXPECT_EQ(client.send(get(server.base_url() + "s/" + std::to_string(status))).status, status) << status;
}

TEST(http_client, a_body_without_a_type_goes_without_one)
{
    HttpTestServer server;
    server.on("POST", "/plain", Reply{200, "{}"});
    Client client;
    Request request;
    request.method = "POST";
    request.url = server.base_url() + "plain";
    request.body = "raw text";

    client.send(request);

    auto seen = server.requests_to("POST", "/plain");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "raw text");
    // With no Content-Type among the request headers, none is added for the body.
    EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
}

TEST(http_client, nothing_of_one_request_carries_over_to_the_next)
{
    HttpTestServer server;
    server.on("PUT", "/first", Reply{200, "{}"});
    // The second reply takes 700 ms, which is past the first request's 300 ms time-out. Receiving
    // 'late' therefore shows that the time-out did not carry over.
    server.on("GET", "/second", Reply{200, "late", "text/plain", {}, 700ms});
    Client client;
    Request first;
    first.method = "PUT";
    first.url = server.base_url() + "first";
    first.headers = {{"Authorization", "Token abc"}, {"Content-Type", "application/json"}};
    first.body = "[1]";
    first.timeout = 300ms;
    client.send(first);

    // Sent on the same handle: no method, body, header or time-out of the first request remains.
    auto response = client.send(get(server.base_url() + "second"));

    EXPECT_EQ(response.body, "late");
    auto seen = server.requests_to("GET", "/second");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
}

TEST(http_client, transport_failures_raise_transport_error_with_curls_text)
{
    HttpTestServer server;
    server.on("GET", "/slow", Reply{200, "late", "text/plain", {}, 1500ms});
    Client client;

    auto slow = get(server.base_url() + "slow");
    // The reply is delayed 1500 ms against a 200 ms limit, so the send fails with libcurl's
    // time-out text.
    slow.timeout = 200ms;
    try {
        client.send(slow);
        FAIL() << "a request past its time-out returned";
    } catch (TransportError const& e) {
        EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
    }

    auto refused = get("http://127.0.0.1:" + std::to_string(testing_support::closed_loopback_port()) + "/");
    try {
        client.send(refused);
        FAIL() << "a refused connection returned";
    } catch (TransportError const& e) {
        // 'onnect' matches both 'Connect' and 'connect' in libcurl's wording.
        EXPECT_NE(std::string(e.what()).find("onnect"), std::string::npos) << e.what();
    }

    // Addresses are spoken over HTTP(S) only, whatever a back end hands over.
    EXPECT_THROW(client.send(get("file:///etc/hostname")), platform::http::Refused);
}

TEST(http_client, a_stalled_transfer_is_aborted_by_the_low_speed_limit)
{
    HttpTestServer server;
    server.on("GET", "/trickle", Reply{200, std::string(50, 'x'), "text/plain", {}, 0ms, 200ms});
    Client client;
    auto request = get(server.base_url() + "trickle");
    // The whole body is 50 bytes, under the 100 bytes a second demanded over 1 s, and no time-out
    // is set. The abort must therefore come from the low-speed rule.
    request.low_speed_bytes = 100;
    request.low_speed_time = 1s;

    EXPECT_THROW(client.send(request), TransportError);
}

TEST(http_client, content_coding_is_removed_and_requested)
{
    HttpTestServer server;
    std::string body = R"({"results":["café"]})";
    server.on("GET", "/coded", Reply{200, gzip_stored(body), "application/json", {{"Content-Encoding", "gzip"}}});
    Client client;

    auto response = client.send(get(server.base_url() + "coded"));

    EXPECT_EQ(response.body, body);
    auto seen = server.requests_to("GET", "/coded");
    ASSERT_EQ(seen.size(), 1u);
    // The request must have advertised gzip, and the body comes back already decoded.
    EXPECT_NE(seen[0].header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
}

TEST(http_client, stream_hands_over_the_decoded_body_in_pieces_of_at_most_8192_bytes)
{
    struct Case {
        char const* name;
        bool coded;
    };
    for (auto const& [name, coded] : std::to_array<Case>({{"plain", false}, {"gzip", true}})) {
        HttpTestServer server;
        // 200000 bytes, which is four stored blocks when coded. Either way, the sink sees the
        // decoded bytes.
        auto body = patterned(200'000);
        Reply reply{200, coded ? gzip_stored(body) : body, "application/octet-stream"};
        if (coded)
            reply.headers = {{"Content-Encoding", "gzip"}};
        server.on("GET", "/big", reply);
        Client client;

        std::string received;
        std::size_t largest = 0;
        long status_seen = 0;
        // The sink gets the response head with every piece; returning true keeps the transfer
        // going.
        auto response = client.stream(get(server.base_url() + "big"), [&](Response const& head, std::string_view piece) {
            status_seen = head.status;
            largest = std::max(largest, piece.size());
            received.append(piece);
            return true;
        });

        EXPECT_EQ(response.status, 200) << name;
        EXPECT_EQ(status_seen, 200) << name;
        // After stream, response.body is empty: the bytes went only to the sink. The head with its
        // status and headers is still returned.
        EXPECT_TRUE(response.body.empty()) << name;
        EXPECT_EQ(response.header("Content-Type"), "application/octet-stream") << name;
        EXPECT_LE(largest, 8192u) << name;
        EXPECT_TRUE(received == body) << name << ": received " << received.size() << " bytes";
    }
}

TEST(http_client, a_sink_can_stop_the_transfer_or_fail_it)
{
    HttpTestServer server;
    server.on("GET", "/big", Reply{200, patterned(300'000), "text/plain"});
    Client client;

    std::size_t received = 0;
    auto response = client.stream(get(server.base_url() + "big"), [&](Response const& head, std::string_view piece) {
        received += piece.size();
        // The first piece already carries Content-Type text/plain, so the sink returns false at
        // once. The transfer stops after at most one piece, and stream returns the head instead of
        // throwing.
        return head.header("Content-Type") != "text/plain";
    });
    EXPECT_EQ(response.status, 200);
    EXPECT_LE(received, 8192u);

    // The sink's own error reaches the caller unchanged, not as a transport error.
    try {
        client.stream(get(server.base_url() + "big"),
                      [](Response const&, std::string_view) -> bool { throw std::invalid_argument("disco lleno"); });
        FAIL() << "the sink's error was lost";
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(), "disco lleno");
    }

    // The handle is still good afterwards.
    EXPECT_EQ(client.send(get(server.base_url() + "big")).body.size(), 300'000u);
}

TEST(http_client, a_redirect_is_followed_and_only_the_final_answer_is_kept)
{
    HttpTestServer server;
    server.on("GET", "/old", Reply{302, "moved away", "text/plain", {{"Location", "/new"}, {"X-Old", "1"}}});
    server.on("GET", "/new", Reply{200, "here", "text/plain"});
    Client client;

    std::string streamed;
    auto response = client.stream(get(server.base_url() + "old"), [&](Response const&, std::string_view piece) {
        streamed.append(piece);
        return true;
    });

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(streamed, "here");
    // Neither the 302's headers, such as X-Old, nor its 'moved away' body reach the response or
    // the sink. send follows the same redirect.
    EXPECT_EQ(response.header("X-Old"), std::nullopt);
    EXPECT_EQ(client.send(get(server.base_url() + "old")).body, "here");
}

TEST(percent_encode, keeps_only_the_unreserved_characters)
{
    struct Case {
        std::string_view in, out;
    };
    // Everything but letters, digits and -._~ becomes upper-case %XX. That includes / ? = & # + %,
    // the blank and each UTF-8 byte of 'ó'.
    for (auto const& [in, out] : std::to_array<Case>({
             {"51987654321", "51987654321"},
             {"AZaz09-._~", "AZaz09-._~"},
             {"51/../admin", "51%2F..%2Fadmin"},
             {"7?x=1&y=2#f", "7%3Fx%3D1%26y%3D2%23f"},
             {"a b+c%", "a%20b%2Bc%25"},
             {"Notificación", "Notificaci%C3%B3n"},
             {"", ""},
         }))
        EXPECT_EQ(platform::http::percent_encode(in), out) << "input [" << in << "]";
}

TEST(http_client, a_body_over_its_limit_is_refused_after_decoding_and_the_transfer_aborted)
{
    constexpr std::size_t mb = 1024 * 1024;
    HttpTestServer server;
    struct Case {
        char const* name;
        Reply reply;
        std::size_t limit;
        bool refused;
    };
    // The bombs: 1 GB of zeros in about 1 MB of gzip, and a plain 300 MB answer sent from a 1 MB
    // piece. Held whole, either would take the process far past its limit.
    std::string const zeros_gzip = testing_support::gzip_of_zeros(1024 * mb);
    // The coded 1 GB must stay under 2 MB, so that the case tests the limit on decoded bytes and
    // not on transferred ones.
    ASSERT_LT(zeros_gzip.size(), 2 * mb);
    Reply plain_300mb{200, std::string(mb, 'x'), "application/json"};
    plain_300mb.repeat = 300;
    for (auto const& [name, reply, limit, refused] : std::to_array<Case>({
             {"exactly at the limit", Reply{200, std::string(mb, 'x')}, mb, false},
             {"one byte over", Reply{200, std::string(mb + 1, 'x')}, mb, true},
             {"gzip within the limit", Reply{200, testing_support::gzip_of_zeros(mb), "application/json", {{"Content-Encoding", "gzip"}}},
              mb, false},
             {"gzip of 1 GB of zeros", Reply{200, zeros_gzip, "application/json", {{"Content-Encoding", "gzip"}}},
              platform::http::default_max_body_bytes, true},
             {"plain 300 MB", plain_300mb, platform::http::default_max_body_bytes, true},
         })) {
        server.on("GET", "/body", reply);
        Client client;
        auto request = get(server.base_url() + "body");
        request.max_body_bytes = limit;
        // For the cases held to default_max_body_bytes, the peak may grow by at most twice that
        // limit plus 24 MB. A 1 GB body decoded in full could not stay under it.
        std::size_t const peak_before = testing_support::peak_rss_bytes();
        auto const started = std::chrono::steady_clock::now();
        try {
            auto response = client.send(request);
            EXPECT_FALSE(refused) << name << ": read " << response.body.size() << " bytes";
            // Each accepted case sends exactly its limit, so an accepted body must be exactly
            // limit bytes; 1 MB at a 1 MB limit passes, and 1 MB + 1 does not.
            EXPECT_EQ(response.body.size(), limit) << name;
        } catch (BodyTooLarge const& e) {
            EXPECT_TRUE(refused) << name;
            // The message names the full address and the limit as size_text writes it.
            EXPECT_EQ(std::string(e.what()), "la respuesta de " + server.base_url() + "body supera el límite de "
                                                 + platform::http::size_text(limit))
                << name;
        }
        // Held to the limit: growing the text may double it once, nothing more.
        EXPECT_LT(testing_support::peak_rss_bytes(), peak_before + 2 * limit + 24 * mb) << name;
        // Aborted, not read to the end and thrown away.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << name;
    }
    // 16 × 1024 × 1024 bytes prints as '16 MB', while 1000 stays in bytes.
    EXPECT_EQ(platform::http::size_text(16 * mb), "16 MB");
    EXPECT_EQ(platform::http::size_text(1000), "1000 bytes");
}

TEST(http_client, stream_is_not_held_to_the_body_limit)
{
    HttpTestServer server;
    server.on("GET", "/big", Reply{200, std::string(2 * 1024 * 1024, 'x'), "application/octet-stream"});
    Client client;
    auto request = get(server.base_url() + "big");
    // A 1024-byte limit against a 2 MB body: stream still passes all 2097152 bytes because the
    // limit holds only for send.
    request.max_body_bytes = 1024;
    std::size_t received = 0;

    client.stream(request, [&](Response const&, std::string_view piece) {
        received += piece.size();
        return true;
    });

    EXPECT_EQ(received, 2u * 1024 * 1024);
}

TEST(http_client, a_header_with_control_characters_is_refused_and_nothing_is_sent)
{
    HttpTestServer server;
    server.on("GET", "/h", Reply{200, "{}"});
    struct Case {
        char const* name;
        platform::http::Header header;
        bool sent;
    };
    // A tab in a value passes. CR, LF, NUL, DEL and ESC are refused, whether in the value or in
    // the name.
    for (auto const& [name, header, sent] : std::to_array<Case>({
             {"plain token", {"Authorization", "Token abc-123"}, true},
             {"a tab", {"Authorization", "Token\tabc"}, true},
             {"CR LF and a smuggled header", {"Authorization", "Token abc\r\nX-Smuggled: 1"}, false},
             {"a bare LF", {"Authorization", "Token abc\nX-Smuggled: 1"}, false},
             {"a bare CR", {"Authorization", "Token abc\r"}, false},
             {"NUL", {"Authorization", std::string("Token abc\0def", 13)}, false},
             {"DEL", {"Authorization", "Token abc\x7f"}, false},
             {"ESC", {"Authorization", "Token \x1b[2J"}, false},
             {"in the name", {"X-A\r\nX-B", "1"}, false},
         })) {
        // Counts the requests seen so far, so that the difference after the send shows whether
        // this case's request arrived.
        auto before = server.requests().size();
        Client client;
        auto request = get(server.base_url() + "h");
        request.headers = {header};
        try {
            client.send(request);
            EXPECT_TRUE(sent) << name;
        } catch (Refused const& e) {
            EXPECT_FALSE(sent) << name;
            std::string message = e.what();
            EXPECT_NE(message.find("caracteres de control"), std::string::npos) << name << ": " << message;
            // The refusal must not quote the value; 'abc' appears in the refused values.
            EXPECT_EQ(message.find("abc"), std::string::npos) << name << ": the value was shown: " << message;
        }
        EXPECT_EQ(server.requests().size() - before, sent ? 1u : 0u) << name;
        // Checks every request seen so far, not only this case's, for the injected header.
        for (auto const& seen : server.requests())
            EXPECT_EQ(seen.header("X-Smuggled"), std::nullopt) << name;
    }
}

TEST(http_client, an_address_that_asking_again_cannot_fix_is_refused)
{
    HttpTestServer server;
    // The redirect points to a file: address. The expected refusal names the address asked for,
    // not the Location.
    server.on("GET", "/to-file", Reply{302, "", "text/plain", {{"Location", "file:///etc/passwd"}}});
    struct Case {
        std::string url;
        std::string message;
    };
    for (auto const& [url, message] : std::to_array<Case>({
             {"file:///etc/passwd", "solo se piden direcciones http y https: file:///etc/passwd"},
             {"ftp://127.0.0.1/x", "solo se piden direcciones http y https: ftp://127.0.0.1/x"},
             {"gopher://127.0.0.1/x", "solo se piden direcciones http y https: gopher://127.0.0.1/x"},
             {server.base_url() + "to-file", "solo se piden direcciones http y https: " + server.base_url() + "to-file"},
             {"http://[::1", "la dirección no es válida: http://[::1"},
             {"http://", "la dirección no es válida: http://"},
         })) {
        // Only Refused with the exact text passes. A reply or any other exception fails the case,
        // so an unreadable address must not surface as a TransportError.
        Client client;
        try {
            client.send(get(url));
            ADD_FAILURE() << url << ": answered";
        } catch (Refused const& e) {
            EXPECT_EQ(std::string(e.what()), message);
        } catch (std::exception const& e) {
            ADD_FAILURE() << url << ": " << e.what();
        }
    }
}

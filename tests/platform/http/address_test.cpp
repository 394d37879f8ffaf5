/*
 * Tests three address helpers of the HTTP layer. encode_address percent-encodes blanks, control
 * bytes, non-ASCII bytes and a lone %, and keeps valid %XX sequences and the query and fragment as
 * they are. address_origin reads the scheme, the lower-cased host and the port, and gives no
 * origin for the file and ftp addresses or for one without a scheme. resolve_address resolves a
 * redirect reference against the address it came from. One test fetches an encoded address from
 * the local test server to show that the encoded path is what arrives.
 */
#include "platform/http/http.hpp"

#include "support/http_test_server.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>

using platform::http::address_origin;
using platform::http::encode_address;
using testing_support::HttpTestServer;
using testing_support::Reply;

TEST(encode_address, encodes_blanks_controls_and_non_ascii_and_keeps_existing_sequences)
{
    struct Case {
        std::string_view in, out;
    };
    // A % that is not followed by two hex digits is itself encoded as %25, so '100%.pdf' becomes
    // '100%25.pdf' and 'a%2' becomes 'a%252', while '%20' and '%2f' are kept. Each byte of the
    // UTF-8 'ó' becomes its own upper-case %XX.
    for (auto const& [in, out] : std::to_array<Case>({
             {"http://h/multimedia-wsp/a/foto.png", "http://h/multimedia-wsp/a/foto.png"},
             {"http://h/m/mi foto.png", "http://h/m/mi%20foto.png"},
             {"http://h/m/mi%20foto.png", "http://h/m/mi%20foto.png"},
             {"http://h/m/ya%2fcodificado%C3%B3", "http://h/m/ya%2fcodificado%C3%B3"},
             {"http://h/m/100%.pdf", "http://h/m/100%25.pdf"},
             {"http://h/m/a%2", "http://h/m/a%252"},
             {"http://h/m/a%zz", "http://h/m/a%25zz"},
             {"http://h/m/canción.pdf", "http://h/m/canci%C3%B3n.pdf"},
             {std::string_view("http://h/m/a\tb\r\nc\x7f\0.pdf", 23), "http://h/m/a%09b%0D%0Ac%7F%00.pdf"},
             {"http://h/m/informe.pdf?v=2&x=[1]#f", "http://h/m/informe.pdf?v=2&x=[1]#f"},
             {"", ""},
         }))
        EXPECT_EQ(encode_address(in), out) << "input [" << in << "]";
}

TEST(encode_address, an_address_with_a_blank_is_fetched_under_its_encoded_path)
{
    HttpTestServer server;
    server.on("GET", "/multimedia-wsp/mi%20foto%20nueva.pdf", Reply{200, "pdf", "application/pdf"});
    platform::http::Client client;
    platform::http::Request request;
    // The route is registered only under the %20 form, so a 200 with the body 'pdf' shows that the
    // encoded path is what the server received.
    request.url = encode_address(server.base_url() + "multimedia-wsp/mi foto nueva.pdf");

    auto const response = client.send(request);

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "pdf");
}

TEST(address_origin, reads_scheme_host_and_port_as_libcurl_does)
{
    struct Case {
        std::string address;
        bool readable;
        std::string scheme, host;
        long port;
    };
    for (auto const& [address, readable, scheme, host, port] : std::to_array<Case>({
             {"https://Acme.Example.org/multimedia-wsp/a.pdf", true, "https", "acme.example.org", 443},
             {"http://acme.localhost:8000/a", true, "http", "acme.localhost", 8000},
             {"HTTP://127.0.0.1:47301/internal-secret?x.example.org/multimedia-wsp/ssrf.pdf", true, "http", "127.0.0.1", 47301},
             {"http://example.org@127.0.0.1/a", true, "http", "127.0.0.1", 80},
             {"http://[::1]:9/a", true, "http", "[::1]", 9},
             {"file:///etc/passwd", false, "", "", 0},
             {"ftp://example.org/a", false, "", "", 0},
             {"example.org/a", false, "", "", 0},
             // libcurl reads a third slash as the start of the host.
             {"http:///multimedia-wsp/a.pdf", true, "http", "multimedia-wsp", 80},
         })) {
        // ASSERT stops at the first case whose readability differs, because the field checks that
        // follow would then be meaningless.
        auto const origin = address_origin(address);
        ASSERT_EQ(origin.has_value(), readable) << address;
        if (!origin)
            continue;
        EXPECT_EQ(origin->scheme, scheme) << address;
        EXPECT_EQ(origin->host, host) << address;
        EXPECT_EQ(origin->port, port) << address;
    }
}

TEST(resolve_address, reads_a_redirect_location_against_the_address_it_came_from)
{
    struct Case {
        std::string base, reference;
        std::optional<std::string> resolved;
    };
    // A reference without a scheme keeps the base's scheme, host and port. '../../x.pdf' climbs
    // from /multimedia-wsp/c/ past both segments to the root. '//otro:9/y.pdf' keeps only the
    // scheme. An unreadable reference gives nullopt instead of throwing.
    for (auto const& [base, reference, resolved] : std::to_array<Case>({
             {"http://h:8/multimedia-wsp/c/a.pdf", "/multimedia-wsp/c/b.pdf", "http://h:8/multimedia-wsp/c/b.pdf"},
             {"http://h:8/multimedia-wsp/c/a.pdf", "b.pdf?v=2", "http://h:8/multimedia-wsp/c/b.pdf?v=2"},
             {"http://h:8/multimedia-wsp/c/a.pdf", "../../x.pdf", "http://h:8/x.pdf"},
             {"http://h:8/multimedia-wsp/c/a.pdf", "//otro:9/y.pdf", "http://otro:9/y.pdf"},
             {"http://h:8/multimedia-wsp/c/a.pdf", "https://otro/y.pdf", "https://otro/y.pdf"},
             {"http://h:8/a.pdf", "http://[::1", std::nullopt},
         }))
        EXPECT_EQ(platform::http::resolve_address(base, reference), resolved) << base << " + " << reference;
}

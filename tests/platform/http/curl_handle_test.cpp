// The libcurl handle the HTTP client and the WebDriver wire share: a reset keeps the kept-alive
// connection but nothing of the request before, the header list lives as long as the handle uses
// it, and a failure is told in libcurl's own words.

#include "platform/http/curl_handle.hpp"
#include "support/http_test_server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace http = platform::http;
using testing_support::Reply;

namespace {

std::size_t discard(char*, std::size_t size, std::size_t count, void*)
{
    return size * count;
}

http::CurlHeaders headers_of(std::initializer_list<char const*> lines)
{
    http::CurlHeaders headers;
    for (auto const* line : lines)
        EXPECT_TRUE(headers.add(line));
    return headers;
}

}

TEST(curl_handle, a_reset_keeps_the_connection_and_nothing_of_the_request_before)
{
    testing_support::HttpTestServer server(true);
    server.on("PUT", "/uno", Reply {200, "{}"});
    server.on("GET", "/dos", Reply {200, "{}"});
    http::CurlHandle handle;
    ASSERT_TRUE(handle);
    CURL* const curl = handle.get();

    std::string const body = R"({"a":1})";
    curl_easy_setopt(curl, CURLOPT_URL, (server.base_url() + "uno").c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    // The list is built in a scope of its own: the handle alone keeps it alive for the transfer.
    handle.set_headers(headers_of({"X-Uno: 1", "Content-Type: application/json"}));
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK) << handle.error_text(CURLE_OK);

    handle.reset();
    curl_easy_setopt(curl, CURLOPT_URL, (server.base_url() + "dos").c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    handle.set_headers(headers_of({"X-Dos: 2"}));
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK) << handle.error_text(CURLE_OK);
    long new_connections = -1;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &new_connections);
    EXPECT_EQ(new_connections, 0) << "the kept-alive connection was not reused";

    auto const first = server.requests_to("PUT", "/uno");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].header("X-Uno"), "1");
    EXPECT_EQ(first[0].body, body);
    auto const second = server.requests_to("GET", "/dos");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].header("X-Dos"), "2");
    EXPECT_EQ(second[0].header("X-Uno"), std::nullopt);
    EXPECT_EQ(second[0].header("Content-Type"), std::nullopt);
    EXPECT_EQ(second[0].body, "");
}

TEST(curl_handle, a_failure_is_told_in_libcurls_own_words_and_a_reset_forgets_it)
{
    http::CurlHandle handle;
    ASSERT_TRUE(handle);
    int const port = testing_support::closed_loopback_port();
    curl_easy_setopt(handle.get(), CURLOPT_URL, ("http://127.0.0.1:" + std::to_string(port) + "/").c_str());
    auto const code = curl_easy_perform(handle.get());
    ASSERT_EQ(code, CURLE_COULDNT_CONNECT);
    // The detailed text names where it tried; the code's own text does not.
    EXPECT_NE(handle.error_text(code).find(std::to_string(port)), std::string::npos) << handle.error_text(code);

    handle.reset();
    EXPECT_EQ(handle.error_text(CURLE_COULDNT_CONNECT), curl_easy_strerror(CURLE_COULDNT_CONNECT));
}

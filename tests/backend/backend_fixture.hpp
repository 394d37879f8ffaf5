#pragma once

// The back end's operations against an in-process server, with the test host recording lines and
// pauses. host_api and the client lookup's address point at the server; the token is a value no
// console line may ever show.

#include "backend/connection.hpp"
#include "platform/http/http.hpp"
#include "settings/settings.hpp"
#include "support/fake_host.hpp"
#include "support/http_test_server.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace backend_testing {

inline constexpr char const* secret_token = "tok-7Hq2-SECRETO-a91";

class BackendTest : public ::testing::Test {
protected:
    BackendTest()
    {
        values.host_api = server.base_url();
        values.url_api_client = server.base_url() + "shared/api/client/";
        values.token_key = secret_token;
        values.REQUEST_TIMEOUT = std::chrono::seconds(5);
    }

    void TearDown() override
    {
        for (auto const& line : fake.host.lines)
            EXPECT_EQ(line.find(secret_token), std::string::npos) << "the token was printed: " << line;
    }

    std::vector<std::string> const& lines() const { return fake.host.lines; }

    // "http://127.0.0.1:<port>/" of a port where nothing listens.
    static std::string closed_base_url()
    {
        return "http://127.0.0.1:" + std::to_string(testing_support::closed_loopback_port()) + "/";
    }

    static std::string page(nlohmann::json results, std::string const& next = "")
    {
        return nlohmann::json{{"count", results.size()}, {"next", next.empty() ? nlohmann::json() : nlohmann::json(next)},
                              {"previous", nullptr}, {"results", std::move(results)}}
            .dump();
    }

    // The run's values and HTTP client, as main owns them, and the back end's view of both.
    settings::Values values;
    platform::http::Client http;
    backend::Connection connection{values, http};
    testing_support::ScopedFakeHost fake;
    testing_support::HttpTestServer server;
};

// True when every byte of the text is ASCII.
inline bool is_ascii(std::string const& text)
{
    for (unsigned char c : text) {
        if (c >= 0x80)
            return false;
    }
    return true;
}

}

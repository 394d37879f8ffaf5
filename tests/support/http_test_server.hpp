#pragma once

// A small HTTP server for tests: cpp-httplib on a free loopback port, in a thread of its own.
// It answers from replies queued per method and request target, or from a handler, and records
// every request it receives so that a test can assert what a client sent.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace testing_support {

struct RecordedRequest {
    std::string method;
    // The request target exactly as it arrived: the path, still percent-encoded, and the query.
    std::string target;
    // The Host header's value.
    std::string host;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name in any case, or nothing.
    std::optional<std::string> header(std::string const& name) const;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Held back this long before answering (for time-out tests).
    std::chrono::milliseconds delay{0};
    // When set, the body goes out one byte at a time with this pause before each (for stall tests).
    std::optional<std::chrono::milliseconds> trickle;
    // The body goes out this many times over, so that a test can serve a large answer without
    // holding it.
    std::size_t repeat = 1;
};

class HttpTestServer {
public:
    // Without keep_alive every answer closes its connection, so that the server stops at once
    // when the test ends instead of waiting out an idle connection of the client.
    explicit HttpTestServer(bool keep_alive = false);
    ~HttpTestServer();
    HttpTestServer(HttpTestServer const&) = delete;
    HttpTestServer& operator=(HttpTestServer const&) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:<port>/"
    std::string base_url() const;

    // Answers METHOD TARGET with these replies in turn; the last one keeps answering.
    void on(std::string const& method, std::string const& target, std::vector<Reply> replies);
    void on(std::string const& method, std::string const& target, Reply reply);

    // Answers what no queued reply covers; without it such a request gets 404.
    void set_handler(std::function<std::optional<Reply>(RecordedRequest const&)> handler);

    std::vector<RecordedRequest> requests() const;
    // The recorded requests to this method and target, in order.
    std::vector<RecordedRequest> requests_to(std::string const& method, std::string const& target) const;

private:
    Reply answer(RecordedRequest const& request);

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    bool m_keep_alive = false;
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, std::vector<Reply>> m_replies;
    std::function<std::optional<Reply>(RecordedRequest const&)> m_handler;
    std::vector<RecordedRequest> m_requests;
};

// A loopback port on which nothing listens: connecting to it is refused.
int closed_loopback_port();

}

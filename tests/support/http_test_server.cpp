/*
 * Runs cpp-httplib on a loopback port in a thread of its own and sends every request of five
 * methods to one lambda. That lambda records the request, then answers from replies queued per
 * method and target, then from the test's handler, and otherwise with 404. The queues, the handler
 * and the record share one mutex, because the server thread and the test thread both reach them.
 * The constructor binds, starts the listening thread and waits for the accept loop; the destructor
 * stops the server and joins the thread.
 */
#include "support/http_test_server.hpp"

#include <httplib.h>

#ifdef _WIN32
#include "platform/webdriver/driver_process.hpp"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace testing_support {

namespace {

bool same_name(std::string const& a, std::string const& b)
{
    // Sizes are compared first, so std::equal never reads past the end of b.
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

}

std::optional<std::string> RecordedRequest::header(std::string const& name) const
{
    // Headers are kept in arrival order, so a repeated header yields its first value.
    for (auto const& [key, value] : headers) {
        if (same_name(key, name))
            return value;
    }
    return std::nullopt;
}

HttpTestServer::HttpTestServer(bool keep_alive)
    : m_server(std::make_unique<httplib::Server>())
    , m_keep_alive(keep_alive)
{
    auto serve = [this](httplib::Request const& request, httplib::Response& response) {
        RecordedRequest recorded;
        recorded.method = request.method;
        recorded.target = request.target;
        recorded.host = request.get_header_value("Host");
        for (auto const& [name, value] : request.headers) {
            // cpp-httplib adds the peer's address as a header of its own; it was never sent.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
                continue;
            recorded.headers.emplace_back(name, value);
        }
        recorded.body = request.body;
        // The request is recorded before the delay, so a client that times out waiting is still on
        // record.
        auto reply = answer(recorded);
        if (reply.delay.count() > 0)
            std::this_thread::sleep_for(reply.delay);
        response.status = reply.status;
        if (!m_keep_alive)
            response.set_header("Connection", "close");
        for (auto const& [name, value] : reply.headers)
            response.set_header(name, value);
        // An empty body must bypass the provider, whose offset %= body->size() would divide by
        // zero.
        if (reply.body.empty()) {
            response.set_content("", reply.content_type);
            return;
        }
        // A body goes out through a provider of known length, which cpp-httplib never
        // compresses: the client sees exactly the bytes and the coding the test chose.
        auto body = std::make_shared<std::string>(std::move(reply.body));
        auto trickle = reply.trickle;
        // Declared length is size times repeat. With a 10-byte body and repeat 3 the client gets
        // 30 bytes, and a request at offset 25 maps to 5 and writes at most 5 bytes before
        // wrapping.
        response.set_content_provider(body->size() * reply.repeat, reply.content_type,
                                      [body, trickle](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          if (trickle) {
                                              std::this_thread::sleep_for(*trickle);
                                              // Under trickle each call sends one byte after its
                                              // pause, whatever length was asked for.
                                              length = 1;
                                          }
                                          offset %= body->size();
                                          return sink.write(body->data() + offset, std::min(length, body->size() - offset));
                                      });
    };
    // One catch-all pattern per method, so routing is left to answer.
    for (auto const* pattern : {".*"}) {
        m_server->Get(pattern, serve);
        m_server->Post(pattern, serve);
        m_server->Put(pattern, serve);
        m_server->Delete(pattern, serve);
        m_server->Patch(pattern, serve);
    }
    // Without it a small answer waits for the client's delayed acknowledgement.
    m_server->set_tcp_nodelay(true);
    // bind_to_any_port picks a free port itself; a value of zero or below means no bind.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        throw std::runtime_error("the test server could not bind a loopback port");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // The port is bound and listening already; waiting for the accept loop only makes sure that
    // stop() in the destructor finds the server running.
    while (!m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpTestServer::~HttpTestServer()
{
    // listen_after_bind blocks until stop, so stop has to come before the join.
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

std::string HttpTestServer::base_url() const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + "/";
}

void HttpTestServer::on(std::string const& method, std::string const& target, std::vector<Reply> replies)
{
    std::lock_guard lock(m_mutex);
    // Replaces any queue left for that method and target.
    m_replies[{method, target}] = std::move(replies);
}

void HttpTestServer::on(std::string const& method, std::string const& target, Reply reply)
{
    on(method, target, std::vector<Reply>{std::move(reply)});
}

void HttpTestServer::set_handler(std::function<std::optional<Reply>(RecordedRequest const&)> handler)
{
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

Reply HttpTestServer::answer(RecordedRequest const& request)
{
    std::function<std::optional<Reply>(RecordedRequest const&)> handler;
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        auto queued = m_replies.find({request.method, request.target});
        // The front reply is taken and removed only while others follow it. A queue of [500, 200]
        // answers 500 once and then 200 for good.
        if (queued != m_replies.end() && !queued->second.empty()) {
            Reply reply = queued->second.front();
            if (queued->second.size() > 1)
                queued->second.erase(queued->second.begin());
            return reply;
        }
        // The handler is copied under the lock and called outside it, so it may call on or
        // requests without locking the non-recursive mutex twice.
        handler = m_handler;
    }
    if (handler) {
        if (auto reply = handler(request))
            return *reply;
    }
    return Reply{404, R"({"detail":"Not found."})"};
}

std::vector<RecordedRequest> HttpTestServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<RecordedRequest> HttpTestServer::requests_to(std::string const& method, std::string const& target) const
{
    std::vector<RecordedRequest> matching;
    // requests returns a copy, so moving out of it leaves the recorded list as it was.
    for (auto& request : requests()) {
        if (request.method == method && request.target == target)
            matching.push_back(std::move(request));
    }
    return matching;
}

int closed_loopback_port()
{
#ifdef _WIN32
    // The same bind-and-release, through Winsock.
    return platform::webdriver::free_loopback_port();
#else
    // Bind a free port, then let it go without listening: nothing answers there afterwards.
    int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket_fd < 0)
        throw std::runtime_error("no socket for a loopback port");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    // sin_port 0 lets the system choose; getsockname reads back the port it chose.
    bool ok = ::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && ::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(socket_fd);
    if (!ok)
        throw std::runtime_error("no free loopback port");
    return ntohs(address.sin_port);
#endif
}

}

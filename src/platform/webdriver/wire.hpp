#pragma once

// The HTTP under the WebDriver client: one libcurl handle kept alive to a driver on loopback.
// It is tuned for many small requests in a row: the handle, its header list and the answer's
// buffer live as long as the connection, and no proxy is ever consulted for loopback.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::http {
class CurlHandle;
}

namespace platform::webdriver {

// The driver could not be reached or the exchange broke off.
class WireError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Wire {
public:
    Wire();
    ~Wire();
    Wire(Wire const&) = delete;
    Wire& operator=(Wire const&) = delete;

    // Sends the request and returns the HTTP status; the body is in body() until the next
    // request. A body pointer of nullptr sends none (GET and DELETE).
    long request(char const* method, std::string const& url, std::string const* request_body,
                 std::chrono::milliseconds timeout);
    std::string& body() { return m_body; }

private:
    std::unique_ptr<http::CurlHandle> m_handle;
    std::string m_body;
};

}

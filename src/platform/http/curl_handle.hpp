#pragma once

// One libcurl easy handle and what goes with it: libcurl's process-wide set-up, done once, the
// header list the handle sends, and the buffer where libcurl writes what went wrong. The HTTP
// client and the WebDriver wire each hold one and set their own options on it. Only platform/
// includes this header (and so libcurl's).

#include <curl/curl.h>

#include <string>

namespace platform::http {

// libcurl's process-wide set-up, done once, before the first handle or address parse; later
// calls do nothing.
void curl_global_setup();

// The header lines of a request, as libcurl keeps them.
class CurlHeaders {
public:
    CurlHeaders() = default;
    ~CurlHeaders();
    CurlHeaders(CurlHeaders&& other) noexcept;
    CurlHeaders& operator=(CurlHeaders&& other) noexcept;
    CurlHeaders(CurlHeaders const&) = delete;
    CurlHeaders& operator=(CurlHeaders const&) = delete;

    // Adds one line ("Name: value", or "Name:" to drop a header libcurl would send by itself);
    // false when there is no memory for it.
    [[nodiscard]] bool add(std::string const& line);
    curl_slist* get() const { return m_list; }

private:
    curl_slist* m_list = nullptr;
};

class CurlHandle {
public:
    // A new handle; false (operator bool) when libcurl could not make one.
    CurlHandle();
    ~CurlHandle();
    CurlHandle(CurlHandle const&) = delete;
    CurlHandle& operator=(CurlHandle const&) = delete;

    explicit operator bool() const { return m_handle != nullptr; }
    CURL* get() const { return m_handle; }

    // Drops every option of the previous request, so that nothing of it (method, body, headers,
    // time-outs) carries over; the kept-alive connections stay. The error buffer is set again,
    // empty.
    void reset();

    // The handle sends these lines from now on; it keeps them as long as it may use them.
    void set_headers(CurlHeaders headers);

    // What went wrong in the last transfer: libcurl's own detailed text when it wrote one, else
    // the text of the code.
    std::string error_text(CURLcode code) const;

private:
    CURL* m_handle = nullptr;
    CurlHeaders m_headers;
    char m_error[CURL_ERROR_SIZE] = {};
};

}

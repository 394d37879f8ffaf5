/*
 * Wraps one libcurl easy handle for every exchange with the driver. The constructor sets once what
 * stays the same: the JSON headers, the write callback that fills m_body, and the transport
 * options. request() then changes only the URL, time-out, method and body, performs the call and
 * returns the HTTP status. The answer stays in m_body until the next request clears it.
 */
#include "platform/webdriver/wire.hpp"

#include "platform/http/curl_handle.hpp"

#include <cstring>

namespace platform::webdriver {

namespace {

// The libcurl write callback: it appends the size * count bytes to the std::string given as
// CURLOPT_WRITEDATA and reports them all as taken, since a smaller count makes libcurl abort the
// transfer with a write error.
size_t append_to_string(char* data, size_t size, size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

}

Wire::Wire()
    : m_handle(std::make_unique<http::CurlHandle>())
{
    http::CurlHeaders headers;
    // A POST of more than 1 KB would otherwise wait for a "100 Continue" that drivers don't send.
    if (!*m_handle || !headers.add("Content-Type: application/json; charset=utf-8") || !headers.add("Accept: application/json")
        || !headers.add("Expect:"))
        throw WireError("No se pudo preparar la conexión con el controlador del navegador");
    CURL* const curl = m_handle->get();
    m_handle->set_headers(std::move(headers));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string);
    // libcurl keeps the address of m_body, which is why Wire can be neither copied nor moved.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &m_body);
    // The driver listens on loopback: an http_proxy of the environment must not reroute it.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // Keeps libcurl from using signals for its time-outs, which it would otherwise do in a program
    // with more than one thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    // A null value sends no Accept-Encoding header and turns off decoding, so m_body holds the
    // bytes exactly as the driver sent them.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, nullptr);
}

Wire::~Wire() = default;

long Wire::request(char const* method, std::string const& url, std::string const* request_body,
                   std::chrono::milliseconds timeout)
{
    CURL* const curl = m_handle->get();
    // clear() keeps the buffer, so a run of page sources reuses one allocation.
    m_body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // This covers the whole exchange, not just the connect; for example, 30 s becomes 30000 ms.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(timeout.count()));
    if (request_body) {
        // The handle keeps its options from one request to the next: a POST resets the custom verb
        // to libcurl's own, and any other verb with a body goes out under that name.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, std::strcmp(method, "POST") == 0 ? nullptr : method);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request_body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request_body->size()));
    } else {
        // Clears the POST mode an earlier request left on the handle. DELETE is then sent as a GET
        // whose verb is replaced.
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, std::strcmp(method, "GET") == 0 ? nullptr : method);
    }
    auto const result = curl_easy_perform(curl);
    if (result != CURLE_OK)
        throw WireError(std::string("Sin respuesta del controlador del navegador en ") + url + ": " + curl_easy_strerror(result));
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}

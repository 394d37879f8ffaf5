#include "platform/http/curl_handle.hpp"

#include <utility>

namespace platform::http {

void curl_global_setup()
{
    // A function-local static runs its initialiser once, also when threads race to it.
    static bool const done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

CurlHeaders::~CurlHeaders()
{
    curl_slist_free_all(m_list);
}

CurlHeaders::CurlHeaders(CurlHeaders&& other) noexcept
    : m_list(std::exchange(other.m_list, nullptr))
{
}

CurlHeaders& CurlHeaders::operator=(CurlHeaders&& other) noexcept
{
    if (this != &other) {
        curl_slist_free_all(m_list);
        m_list = std::exchange(other.m_list, nullptr);
    }
    return *this;
}

bool CurlHeaders::add(std::string const& line)
{
    auto* grown = curl_slist_append(m_list, line.c_str());
    if (!grown)
        return false;
    m_list = grown;
    return true;
}

CurlHandle::CurlHandle()
{
    curl_global_setup();
    m_handle = curl_easy_init();
    if (m_handle)
        curl_easy_setopt(m_handle, CURLOPT_ERRORBUFFER, m_error);
}

CurlHandle::~CurlHandle()
{
    // The handle goes first: the header list must outlive every use of it.
    if (m_handle)
        curl_easy_cleanup(m_handle);
}

void CurlHandle::reset()
{
    curl_easy_reset(m_handle);
    m_error[0] = '\0';
    curl_easy_setopt(m_handle, CURLOPT_ERRORBUFFER, m_error);
}

void CurlHandle::set_headers(CurlHeaders headers)
{
    curl_easy_setopt(m_handle, CURLOPT_HTTPHEADER, headers.get());
    // The list the handle used until now is freed here, after the handle let go of it.
    m_headers = std::move(headers);
}

std::string CurlHandle::error_text(CURLcode code) const
{
    return m_error[0] ? std::string(m_error) : std::string(curl_easy_strerror(code));
}

}

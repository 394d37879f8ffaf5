#pragma once

// The values in use of a flow test: the tenant "tienda" with its token, its back end at the test
// server, and the attachment store in the test's folder (created).

#include "platform/files/locations.hpp"
#include "settings/settings.hpp"

#include <chrono>
#include <filesystem>
#include <string>

namespace flow_test {

inline void use_test_tenant(settings::Values& values, std::string const& back_end, std::filesystem::path const& folder)
{
    values.scheme = "http";
    values.sub_domain = "tienda";
    values.host_api = back_end;
    values.url_api_campaign_list = "messajes/api/campaign-api/";
    values.url_api_token = "users/api/token/";
    values.token_key = "tok-1";
    values.REQUEST_TIMEOUT = std::chrono::seconds(5);
    values.URL_ORIGIN_WHATSAPP_WEB = "https://web.whatsapp.example";
    values.path_source = platform::files::utf8_of(folder / "public/");
    std::filesystem::create_directories(platform::files::path_from_utf8(values.path_source));
}

}

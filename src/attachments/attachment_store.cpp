#include "attachments/attachment_store.hpp"

#include "platform/console/console.hpp"
#include "platform/http/http.hpp"
#include "platform/image/image.hpp"
#include "settings/settings.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace attachments {

namespace {

using namespace std::chrono_literals;
namespace http = platform::http;

constexpr std::string_view marker = "multimedia-wsp";

// Store paths are UTF-8 text; on Windows a narrow path would be read in the ANSI code page.
std::filesystem::path file_system_path(std::string const& text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Downloads may be large and slow but must not hang for ever: a bounded connect, and a transfer
// that stalls for a minute is given up. There is no limit on the whole transfer.
http::Request download_request(std::string const& url)
{
    http::Request request;
    request.url = url;
    request.connect_timeout = 30s;
    request.low_speed_bytes = 1;
    request.low_speed_time = 60s;
    return request;
}

http::Headers download_headers()
{
    return {
        {"user-agent",
         "Mozilla/5.0 (Windows NT 6.1) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/zQuorvanPelix.0.2228.0 Safari/537.36"},
        {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
        {"accept-language", "es-ES,es;q=0.8,en-US;q=0.5,en;q=0.3"},
        {"referer", settings::DOWNLOAD_REFERER},
        {"cookie", settings::DOWNLOAD_COOKIE},
        {"connection", "keep-alive"},
        {"upgrade-insecure-requests", "1"},
        {"cache-control", "no-cache"},
        {"postman-token", settings::DOWNLOAD_POSTMAN_TOKEN},
    };
}

// The text between the address's "//" and the next "/", "?" or "#".
std::string network_location(std::string_view address)
{
    auto const start = address.find("//");
    if (start == std::string_view::npos)
        return {};
    auto rest = address.substr(start + 2);
    return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

std::string without_port_8000(std::string text)
{
    for (auto at = text.find(":8000"); at != std::string::npos; at = text.find(":8000", at))
        text.erase(at, 5);
    return text;
}

std::string valid_store_file_name(std::string_view text)
{
    auto name = store_file_name(text);
    if (!name)
        throw std::runtime_error("nombre de archivo no valido para el almacen: " + last_segment(text));
    return *name;
}

[[noreturn]] void fail_on_file(char const* what, std::filesystem::path const& path)
{
    throw std::filesystem::filesystem_error(what, path, std::error_code(errno ? errno : EIO, std::generic_category()));
}

bool is_error_status(long status)
{
    return status >= 400 && status <= 599;
}

}

std::string last_segment(std::string_view text)
{
    auto const slash = text.rfind('/');
    return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

std::optional<std::string> store_file_name(std::string_view text)
{
    auto name = last_segment(text);
    if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos)
        return std::nullopt;
    return name;
}

std::string complete_path_attached_campaign(std::string const& path)
{
    auto const first = path.find(marker);
    if (first == std::string::npos)
        throw std::runtime_error("la ruta del adjunto no contiene " + std::string(marker) + ": " + path);
    auto const after = first + marker.size();
    auto const second = path.find(marker, after);
    auto const tail = path.substr(after, second == std::string::npos ? std::string::npos : second - after);
    return path.substr(0, first) + without_port_8000(network_location(settings::host_api)) + "/" + std::string(marker)
        + tail;
}

void download_attached_campaign(std::string const& path_attached_file)
{
    try {
        auto request = download_request(complete_path_attached_campaign(path_attached_file));
        request.headers = download_headers();
        get_or_create_directory_local(settings::path_source);

        // Only an image's body is needed: anything else is fetched again and streamed to disk,
        // so its first copy is dropped as soon as the Content-Type says what it is.
        std::string body;
        auto is_image = [](http::Response const& head) {
            auto type = head.header("Content-Type");
            return type && type->find("image") != std::string::npos;
        };
        auto head = http::shared_client().stream(request, [&](http::Response const& answer, std::string_view piece) {
            if (!is_image(answer))
                return false;
            body.append(piece);
            return true;
        });
        if (!head.header("Content-Type"))
            throw std::runtime_error("la respuesta no trae la cabecera Content-Type");

        if (is_image(head)) {
            auto image = platform::image::decode(std::move(body));
            auto size = image.size();
            std::string dimensions = "(";
            dimensions += std::to_string(size.width);
            dimensions += ", ";
            dimensions += std::to_string(size.height);
            dimensions += ')';
            platform::say("Dimesiones antes:", dimensions);
            platform::image::save(image, settings::path_source + valid_store_file_name(path_attached_file));
        } else {
            download_file_general_remote(request.url);
        }
        platform::say("Se guardo la imagen en local.....");
    } catch (std::exception const& e) {
        platform::say("Ocurrio error en optimizar la imagen: ", e.what());
    }
}

std::optional<std::string> download_file_general_remote(std::string const& url)
{
    try {
        auto const name = valid_store_file_name(url);
        auto const path = file_system_path(settings::path_source + name);

        // The file is opened with the first piece of a good answer, so an error status writes nothing.
        std::ofstream file;
        auto open_file = [&] {
            errno = 0;
            file.open(path, std::ios::binary | std::ios::trunc);
            if (!file)
                fail_on_file("no se pudo abrir el archivo", path);
        };
        auto head = http::shared_client().stream(download_request(url), [&](http::Response const& answer, std::string_view piece) {
            if (is_error_status(answer.status))
                return false;
            if (!file.is_open())
                open_file();
            if (!file.write(piece.data(), std::streamsize(piece.size())))
                fail_on_file("no se pudo escribir el archivo", path);
            return true;
        });
        if (is_error_status(head.status))
            throw std::runtime_error("respuesta HTTP " + std::to_string(head.status) + " para " + url);
        if (!file.is_open())
            open_file();
        file.close();
        if (!file)
            fail_on_file("no se pudo escribir el archivo", path);
        return name;
    } catch (std::exception const& e) {
        platform::say("Error al descargar archivo en general:", e.what());
        return std::nullopt;
    }
}

bool get_or_create_directory_local(std::string const& path)
{
    auto const folder = file_system_path(path);
    if (std::filesystem::exists(folder))
        return false;
    // An error here reaches the caller.
    std::filesystem::create_directories(folder);
    return true;
}

void delete_mutimedia_local(std::string const& path_file)
{
    platform::say("elimina el archivo " + path_file);
    try {
        auto const path = file_system_path(path_file);
        // A folder is not a stored file, and removing a missing file is not a success.
        if (std::filesystem::is_directory(std::filesystem::symlink_status(path)))
            throw std::filesystem::filesystem_error("no se pudo eliminar", path,
                                                    std::make_error_code(std::errc::is_a_directory));
        if (!std::filesystem::remove(path))
            throw std::filesystem::filesystem_error("no se pudo eliminar", path,
                                                    std::make_error_code(std::errc::no_such_file_or_directory));
    } catch (std::exception const& e) {
        platform::say("Error al eliminar arhivo adjunto:", e.what());
    }
}

}

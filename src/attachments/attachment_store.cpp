#include "attachments/attachment_store.hpp"

#include "platform/console/console.hpp"
#include "platform/files/private_files.hpp"
#include "platform/host.hpp"
#include "platform/http/http.hpp"
#include "platform/image/image.hpp"
#include "settings/settings.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace attachments {

namespace {

using namespace std::chrono_literals;
namespace http = platform::http;

// Store paths are UTF-8 text; on Windows a narrow path would be read in the ANSI code page.
std::filesystem::path file_system_path(std::string const& text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

bool is_same_or_sub_domain(std::string const& host, std::string const& domain_host)
{
    return host == domain_host
        || (host.size() > domain_host.size() && host.ends_with(domain_host)
            && host[host.size() - domain_host.size() - 1] == '.');
}

// Attachments come only from the configured back end: the public host of scheme + domain, its
// tenants' sub-domains, and the back end in use (host_api). The reference comes from the back end
// and could otherwise make the client fetch from any host (a local service, say) and send the
// answer to a recipient.
bool is_back_end_address(settings::Values const& values, std::string const& address)
{
    auto const target = http::address_origin(address);
    if (!target)
        return false;
    if (auto const in_use = http::address_origin(values.host_api);
        in_use && in_use->scheme == target->scheme && in_use->host == target->host && in_use->port == target->port)
        return true;
    if (values.scheme.empty() || values.domain.empty())
        return false;
    // The media address drops ":8000" from the back end's location, so that port and the
    // scheme's own both belong to a domain that names it.
    for (auto const& domain : {values.domain, settings::without_port_8000(values.domain)}) {
        auto const configured = http::address_origin(values.scheme + "://" + domain);
        if (configured && configured->scheme == target->scheme && configured->port == target->port
            && is_same_or_sub_domain(target->host, configured->host))
            return true;
    }
    return false;
}

// An attachment address as it is requested: blanks and bytes outside ASCII percent-encoded, and
// refused before anything is sent when it leads anywhere but the back end.
std::string checked_address(settings::Values const& values, std::string const& url)
{
    auto const address = http::encode_address(url);
    if (!is_back_end_address(values, address))
        throw std::runtime_error("adjunto rechazado: solo se descarga del servidor configurado ("
                                 + values.scheme + "://" + values.domain + "), no de "
                                 + address);
    return address;
}

// Downloads may be large and slow but must not hang for ever: a bounded connect, a transfer that
// stalls for a minute, and the whole transfer (redirects included) within download_timeout.
http::Request download_request(settings::Values const& values, std::string const& url)
{
    http::Request request;
    request.url = checked_address(values, url);
    // Redirects are followed here, each one checked like the first address.
    request.follow_redirects = false;
    request.connect_timeout = 30s;
    request.low_speed_bytes = 1;
    request.low_speed_time = 60s;
    return request;
}

// Streams the download, following up to five redirects that stay on the back end. The request's
// url ends as the address that answered.
http::Response stream_download(Store const& store, http::Request& request, http::ChunkSink const& sink)
{
    auto const limit = store.settings.DOWNLOAD_TIMEOUT;
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (int redirects = 0;; ++redirects) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("la descarga superó el límite download_timeout ("
                                     + std::to_string(limit.count()) + " s): " + request.url);
        request.timeout = left;
        http::Response head;
        try {
            head = store.http.stream(request, sink);
        } catch (http::TransportError const& e) {
            // libcurl counts the time-out in whole milliseconds from its own start, so it may
            // end a moment before this deadline.
            if (std::chrono::steady_clock::now() + 100ms < deadline)
                throw;
            throw std::runtime_error("la descarga superó el límite download_timeout ("
                                     + std::to_string(limit.count()) + " s): " + request.url
                                     + " (" + e.what() + ")");
        }
        auto const location = head.header("Location");
        if (head.status < 300 || head.status > 399 || !location)
            return head;
        if (redirects == 5)
            throw std::runtime_error("demasiadas redirecciones desde " + request.url);
        auto const next = http::resolve_address(request.url, http::encode_address(*location));
        if (!next)
            throw std::runtime_error("redirección a una dirección no válida desde " + request.url);
        request.url = checked_address(store.settings, *next);
    }
}

std::size_t attachment_byte_limit(settings::Values const& values)
{
    return static_cast<std::size_t>(values.MAX_ATTACHMENT_MB * 1024 * 1024);
}

std::string limit_text(double value)
{
    auto text = platform::console::piece_text(value);
    if (text.ends_with(".0"))
        text.resize(text.size() - 2);
    return text;
}

[[noreturn]] void refuse_size(settings::Values const& values, std::string const& address)
{
    throw std::runtime_error("adjunto rechazado: supera el límite de tamaño max_attachment_mb ("
                             + limit_text(values.MAX_ATTACHMENT_MB) + " MB): " + address);
}

// The temporary file of the download in progress. A SIGINT/SIGTERM ends the process from
// another thread, so a shutdown hook removes it: no partial file outlives the client.
std::mutex in_progress_guard;
std::filesystem::path in_progress;

class TemporaryStoreFile {
public:
    explicit TemporaryStoreFile(std::filesystem::path const& final_path)
        : m_final(final_path)
    {
        static std::once_flag hooked;
        std::call_once(hooked, [] {
            platform::at_shutdown([] {
                std::lock_guard lock(in_progress_guard);
                std::error_code ignored;
                if (!in_progress.empty())
                    std::filesystem::remove(in_progress, ignored);
            });
        });
        // The final name's extension stays, for the image codec decides the format by it.
        auto extension = final_path.filename().extension().string();
        if (extension.size() > 16)
            extension.clear();
        m_path = platform::files::create_private_temporary(final_path.parent_path(), "descarga", extension);
        std::lock_guard lock(in_progress_guard);
        in_progress = m_path;
    }
    TemporaryStoreFile(TemporaryStoreFile const&) = delete;
    TemporaryStoreFile& operator=(TemporaryStoreFile const&) = delete;

    ~TemporaryStoreFile()
    {
        std::lock_guard lock(in_progress_guard);
        std::error_code ignored;
        if (!m_committed)
            std::filesystem::remove(m_path, ignored);
        in_progress.clear();
    }

    std::filesystem::path const& path() const { return m_path; }

    // Puts the whole file in place under its final name, private to the user.
    void commit()
    {
        platform::files::make_private(m_path);
        std::lock_guard lock(in_progress_guard);
        std::filesystem::rename(m_path, m_final);
        m_committed = true;
    }

private:
    std::filesystem::path m_final;
    std::filesystem::path m_path;
    bool m_committed = false;
};

// A failed download must not leave an older file of the same name to be sent in its place.
void remove_stored(std::optional<std::string> const& path)
{
    if (!path)
        return;
    std::error_code ignored;
    std::filesystem::remove(file_system_path(*path), ignored);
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


std::string valid_stored_path(Store const& store, std::string_view text)
{
    auto path = stored_path(store, text);
    if (!path)
        throw std::runtime_error("nombre de archivo no válido para el almacén: " + last_segment(text));
    return *path;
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

std::optional<std::string> stored_path(Store const& store, std::string_view text)
{
    auto name = store_file_name(text);
    if (!name)
        return std::nullopt;
    return store.settings.path_source + *name;
}

bool download_attached_campaign(Store const& store, std::string const& path_attached_file)
{
    std::optional<std::string> const stored = stored_path(store, path_attached_file);
    try {
        auto const address = complete_path_attached_campaign(store.settings, path_attached_file);
        auto request = download_request(store.settings, address);
        request.headers = download_headers();
        get_or_create_directory_local(store.settings.path_source);

        // Only an image's body is needed: anything else is fetched again and streamed to disk,
        // so its first copy is dropped as soon as the Content-Type says what it is.
        std::string body;
        auto const limit = attachment_byte_limit(store.settings);
        auto is_image = [](http::Response const& head) {
            auto type = head.header("Content-Type");
            return type && type->find("image") != std::string::npos;
        };
        auto head = stream_download(store, request, [&](http::Response const& answer, std::string_view piece) {
            if (!is_image(answer))
                return false;
            if (body.size() + piece.size() > limit)
                refuse_size(store.settings, request.url);
            body.append(piece);
            return true;
        });
        if (!head.header("Content-Type"))
            throw std::runtime_error("la respuesta no trae la cabecera Content-Type");

        if (is_image(head)) {
            // A format outside the codec's table is stored as it came, so its bytes are kept.
            bool const re_encoded = platform::image::has_saver(last_segment(path_attached_file));
            std::string original = re_encoded ? std::string() : body;
            // Only the header is read here: the pixels are decoded while the image is written.
            auto image = platform::image::decode(std::move(body));
            auto size = image.size();
            std::string dimensions = "(";
            dimensions += std::to_string(size.width);
            dimensions += ", ";
            dimensions += std::to_string(size.height);
            dimensions += ')';
            platform::say("Dimesiones antes:", dimensions);
            if (double(size.width) * double(size.height) > store.settings.MAX_IMAGE_MEGAPIXELS * 1e6)
                throw std::runtime_error("adjunto rechazado: la imagen supera el límite de max_image_megapixels ("
                                         + limit_text(store.settings.MAX_IMAGE_MEGAPIXELS) + " megapíxeles): "
                                         + request.url);
            auto const final_path = file_system_path(valid_stored_path(store, path_attached_file));
            TemporaryStoreFile file(final_path);
            if (re_encoded) {
                platform::image::save(image, file.path().string());
            } else {
                std::ofstream out(file.path(), std::ios::binary | std::ios::trunc);
                out.write(original.data(), std::streamsize(original.size()));
                out.close();
                if (!out)
                    fail_on_file("no se pudo escribir el archivo", file.path());
            }
            if (std::filesystem::file_size(file.path()) > limit)
                refuse_size(store.settings, request.url);
            file.commit();
        } else if (!download_file_general_remote(store, address)) {
            remove_stored(stored);
            return false;
        }
        platform::say("Se guardo la imagen en local.....");
        return true;
    } catch (std::exception const& e) {
        platform::say("Ocurrio error en optimizar la imagen: ", e.what());
        remove_stored(stored);
        return false;
    }
}

std::optional<std::string> download_file_general_remote(Store const& store, std::string const& url)
{
    std::optional<std::string> const stored = stored_path(store, url);
    try {
        auto const valid_path = valid_stored_path(store, url);
        auto request = download_request(store.settings, url);
        auto const final_path = file_system_path(valid_path);
        auto const limit = attachment_byte_limit(store.settings);

        // The body goes to a private temporary file and takes the final name only once it is
        // whole; a file is created with the first piece of a good answer, so an error status
        // writes nothing.
        std::optional<TemporaryStoreFile> temporary;
        std::ofstream file;
        std::size_t written = 0;
        auto open_file = [&] {
            temporary.emplace(final_path);
            errno = 0;
            file.open(temporary->path(), std::ios::binary | std::ios::trunc);
            if (!file)
                fail_on_file("no se pudo abrir el archivo", temporary->path());
        };
        auto head = stream_download(store, request, [&](http::Response const& answer, std::string_view piece) {
            if (is_error_status(answer.status))
                return false;
            if (!file.is_open())
                open_file();
            written += piece.size();
            if (written > limit)
                refuse_size(store.settings, request.url);
            if (!file.write(piece.data(), std::streamsize(piece.size())))
                fail_on_file("no se pudo escribir el archivo", temporary->path());
            return true;
        });
        if (is_error_status(head.status))
            throw std::runtime_error("respuesta HTTP " + std::to_string(head.status) + " para " + request.url);
        if (!file.is_open())
            open_file();
        file.close();
        if (!file)
            fail_on_file("no se pudo escribir el archivo", temporary->path());
        temporary->commit();
        return store_file_name(url);
    } catch (std::exception const& e) {
        platform::say("Error al descargar archivo en general:", e.what());
        remove_stored(stored);
        return std::nullopt;
    }
}

void clear_store(Store const& store)
{
    auto const folder = file_system_path(store.settings.path_source);
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error))
        return;
    int removed = 0;
    for (auto const& entry : std::filesystem::directory_iterator(folder, error)) {
        std::error_code ignored;
        if (std::filesystem::remove_all(entry.path(), ignored) > 0)
            ++removed;
    }
    if (removed > 0)
        platform::say("Se eliminaron", removed, "archivos adjuntos de una ejecución anterior en",
                      store.settings.path_source);
}

bool get_or_create_directory_local(std::string const& path)
{
    auto const folder = file_system_path(path);
    if (std::filesystem::exists(folder))
        return false;
    // An error here reaches the caller. The store holds the operator's attachments: private.
    return platform::files::create_private_directories(folder);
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

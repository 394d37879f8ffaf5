/*
 * Tests the attachment store against loopback HTTP servers. It covers file names from a
 * reference's last segment, the back-end address built from host_api, image re-encoding, the
 * two-request path for documents, the size, pixel and time limits, permissions, clearing the store
 * and the redirect and host rules. Each test gets a fresh folder named by process and test. The
 * fixture points the store's path_source at that folder's public subfolder and host_api at an
 * HttpTestServer, and it reads printed lines from the fake host. RawServer sends hand-written
 * answers and counts the bytes that went out. The helpers build PNGs, compare pixels and read peak
 * memory.
 */
#include "attachments/attachment_store.hpp"

#include "platform/http/http.hpp"
#include "settings/settings.hpp"
#include "support/fake_host.hpp"
#include "support/http_test_server.hpp"
#include "platform/host.hpp"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::HttpTestServer;
using testing_support::Reply;

// These are the exact texts the store prints, spelling and trailing blanks included. The saved
// line is compared whole; the two error prefixes are matched with starts_with, because a reason
// follows them.
std::string const saved_line = "Se guardo la imagen en local.....";
std::string const download_error = "Ocurrio error en optimizar la imagen:  ";
std::string const general_error = "Error al descargar archivo en general: ";

// A missing file reads as an empty string instead of throwing, so an assertion on it fails
// cleanly.
std::string read_bytes(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes(fs::exists(path) ? fs::file_size(path) : 0, '\0');
    in.read(bytes.data(), std::streamsize(bytes.size()));
    return bytes;
}

// A colour picture as PNG bytes stored without compression.
std::string uncompressed_png(int width, int height)
{
    // Called on every use. A nonzero result throws, so the test stops instead of building images
    // without the library.
    if (VIPS_INIT("attachment_store_test") != 0)
        throw std::runtime_error("libvips did not start");
    // xyz gives each pixel its own coordinates. Building the three bands from x and y makes
    // neighbouring pixels differ, so a wrong decode or a swapped band shows in same_pixels.
    auto xy = vips::VImage::xyz(width, height);
    auto rgb = (xy[0] * 5).bandjoin(xy[1] * 7).bandjoin(xy[0] + xy[1]).cast(VIPS_FORMAT_UCHAR).copy(
        vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    void* data = nullptr;
    std::size_t size = 0;
    // Compression 0 makes the source larger than any compressed re-encoding, which the re-encode
    // test relies on when it expects a smaller stored file.
    rgb.write_to_buffer(".png", &data, &size, vips::VImage::option()->set("compression", 0));
    std::string bytes(static_cast<char*>(data), size);
    // The buffer belongs to glib. It is copied into the string first and then freed with g_free.
    g_free(data);
    return bytes;
}

bool same_pixels(std::string const& a, std::string const& b)
{
    // Only the pixels count, not the bytes. Both pictures are widened to int before subtracting,
    // so a difference of either sign survives abs, and a largest difference of 0 means identical
    // pixels.
    auto first = vips::VImage::new_from_buffer(a, ""), second = vips::VImage::new_from_buffer(b, "");
    return first.width() == second.width() && first.height() == second.height() && first.bands() == second.bands()
        && (first.cast(VIPS_FORMAT_INT) - second.cast(VIPS_FORMAT_INT)).abs().max() == 0.0;
}

bool starts_with(std::string const& text, std::string const& prefix)
{
    // A prefix longer than the text fails, because compare limits its count to the text's size.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Every file under the folder, with its path relative to it.
std::vector<std::string> files_under(fs::path const& folder)
{
    // A folder that does not exist gives an empty list, so tests can assert that nothing was
    // written even when the store was never created.
    std::vector<std::string> files;
    if (!fs::exists(folder))
        return files;
    // Folders are skipped, so an empty subfolder counts as nothing stored. The paths are relative,
    // as in "w_files/0/0_0.jpeg".
    for (auto const& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory())
            files.push_back(fs::relative(entry.path(), folder).string());
    return files;
}

// A loopback server that writes raw HTTP answers, one request per connection: for answers that
// cpp-httplib will not produce (no Content-Type) and to count how much of an answer got through.
class RawServer {
public:
    // Writes the answer to the request with this index through send(); send returns false once
    // the peer has gone.
    using Answer = std::function<void(std::size_t index, std::function<bool(std::string_view)> const& send)>;

    // Binds to port 0 on the loopback so the kernel picks a free port, then reads it back with
    // getsockname. Any failing step throws before the thread exists.
    explicit RawServer(Answer answer)
        : m_answer(std::move(answer))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
            || ::listen(m_listener, 8) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("the raw server could not listen");
        m_port = ntohs(address.sin_port);
        // The thread starts last, once the listener and m_port are set, because serve and base_url
        // rely on both.
        m_thread = std::thread([this] { serve(); });
    }

    // serve looks at m_stop at least every 50 ms poll timeout, so join waits about that long after
    // an answer in progress ends. The listener closes after the join, so serve never polls a
    // closed descriptor.
    ~RawServer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

    // Returns a copy taken under the lock, since serve appends from its own thread.
    std::vector<std::string> request_heads() const
    {
        std::lock_guard lock(m_mutex);
        return m_heads;
    }

    std::vector<std::size_t> bytes_sent() const
    {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }

private:
    // Serves one connection at a time: accept, read up to the blank line that ends the head,
    // record it, answer, close. Any request body is not read. Closing after each answer puts every
    // request on a new connection, so the i-th head and the i-th byte count belong to the same
    // request.
    void serve()
    {
        while (!m_stop) {
            // With no connection pending, the 50 ms timeout returns 0 and the loop looks at m_stop
            // again.
            pollfd waiting{m_listener, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0)
                continue;
            int connection = ::accept(m_listener, nullptr, nullptr);
            if (connection < 0)
                continue;
            std::string head;
            char buffer[4096];
            // A head split across reads is put together here. A peer that closes first ends the
            // loop, and its partial head is still recorded and answered.
            while (head.find("\r\n\r\n") == std::string::npos) {
                auto got = ::recv(connection, buffer, sizeof(buffer), 0);
                if (got <= 0)
                    break;
                head.append(buffer, std::size_t(got));
            }
            std::size_t index;
            {
                // The index is taken and both vectors grow under one lock, so m_heads and m_sent
                // always have the same length.
                std::lock_guard lock(m_mutex);
                index = m_heads.size();
                m_heads.push_back(head);
                m_sent.push_back(0);
            }
            // The send callback is handed to the test's Answer. It returns false as soon as a
            // write fails, and that is how an answer learns the client dropped the transfer.
            m_answer(index, [&](std::string_view data) {
                while (!data.empty()) {
                    // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE in the test
                    // process. send reports the failure instead.
                    auto put = ::send(connection, data.data(), data.size(), MSG_NOSIGNAL);
                    if (put <= 0)
                        return false;
                    data.remove_prefix(std::size_t(put));
                    std::lock_guard lock(m_mutex);
                    // The count grows after each partial write, so bytes_sent shows how far an
                    // answer got before the peer left.
                    m_sent[index] += std::size_t(put);
                }
                return true;
            });
            ::close(connection);
        }
    }

    // Runs on the serving thread, once per request, with that request's index.
    Answer m_answer;
    int m_listener = -1;
    int m_port = 0;
    // Atomic because the destructor writes it on the test's thread while serve reads it on its own
    // thread.
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_heads;
    std::vector<std::size_t> m_sent;
    std::thread m_thread;
};

// A body too large for the loopback's socket buffers, produced in blocks of 64 KiB: one block of
// noise, each copy stamped with its own offset so that a block out of place shows.
constexpr std::size_t block_size = 1u << 16;
// 768 blocks of 64 KiB is 50331648 bytes (48 MiB), far more than the loopback can buffer, so the
// server is still writing when a client stops reading.
constexpr std::size_t large_size = 768 * block_size;

// Each call copies the same noise and writes the decimal offset over its first bytes. For example,
// offset 131072 turns the first six bytes into "131072", so a block stored at the wrong place
// fails its compare.
std::string large_block(std::size_t offset)
{
    // A static, filled once from a fixed seed by shifts and xors, so every call and every test
    // sees the same noise.
    static std::string const noise = [] {
        std::string bytes(block_size, '\0');
        std::uint32_t state = 2463534242u;
        for (auto& c : bytes) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            c = char(state);
        }
        return bytes;
    }();
    std::string block = noise;
    auto const stamp = std::to_string(offset);
    block.replace(0, stamp.size(), stamp);
    return block;
}

// A bit-by-bit CRC over the given bytes. png_claiming uses it for every chunk, so the chunks are
// well formed and only the claimed size is at issue.
std::uint32_t crc32(std::string_view bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

// Writes the four bytes most significant first, the order PNG uses for lengths, sizes and CRCs.
void put_big_endian(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += char((value >> shift) & 0xFF);
}

// A PNG whose header claims width x height RGB pixels, followed by a token of data: what a
// decompression bomb looks like to a reader of headers.
std::string png_claiming(std::uint32_t width, std::uint32_t height)
{
    // A chunk is the length of its data, its type, the data, and a CRC over the type and the data
    // but not the length.
    auto chunk = [](std::string& out, std::string const& type, std::string const& data) {
        put_big_endian(out, std::uint32_t(data.size()));
        out += type;
        out += data;
        put_big_endian(out, crc32(type + data));
    };
    // The header's width and height are the claimed size. The bytes that follow them are taken as
    // they are.
    std::string header;
    put_big_endian(header, width);
    put_big_endian(header, height);
    header += std::string("\x08\x02\x00\x00\x00", 5);
    std::string png("\x89PNG\r\n\x1a\n", 8);
    chunk(png, "IHDR", header);
    // The IDAT carries a few bytes of data against the claimed pixels, so a reader that trusts the
    // header would go on to allocate for the whole picture.
    chunk(png, "IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
    chunk(png, "IEND", "");
    return png;
}

// The process's peak resident memory so far, in MB.
double peak_rss_mb()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is in kilobytes on Linux, so dividing by 1024 gives MB. It is a peak and never
    // drops, so tests compare its growth across a single call.
    return double(usage.ru_maxrss) / 1024.0;
}

unsigned permission_bits(fs::path const& path)
{
    // A stat that fails leaves the zeroed struct, so a missing path reads as bits 0 and fails any
    // expected mode.
    struct stat status{};
    ::stat(path.c_str(), &status);
    return status.st_mode & 0777;
}

class AttachmentStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pid and the test name keep parallel runs and separate tests out of each other's
        // folders. remove_all clears what a crashed earlier run left.
        root = fs::temp_directory_path()
            / ("attachment_store_test_" + std::to_string(::getpid()) + "_"
               + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        store = root / "public";
        // path_source ends in a slash. Expected paths in the tests are this string followed
        // directly by the file name.
        values.path_source = root.string() + "/public/";
        values.host_api = server.base_url();
        // With scheme and domain empty, host_api alone decides the back end; the host-rule test
        // sets both.
        values.scheme.clear();
        values.domain.clear();
    }

    void TearDown() override
    {
        fs::remove_all(root);
    }

    std::vector<std::string> const& lines() const { return fake.host.lines; }

    // The run's values and HTTP client, and the store's view of both.
    settings::Values values;
    platform::http::Client http;
    // Built from values and http, which are declared above it and so are built first. Tests change
    // values after this point, for example host_api and the limits, and the store follows those
    // changes.
    attachments::Store attachment_store{values, http};
    testing_support::ScopedFakeHost fake;
    HttpTestServer server;
    fs::path root;
    fs::path store;
};

}

TEST(attachment_store, last_segment_and_store_file_name)
{
    struct Case {
        std::string text;
        std::string segment;
        std::optional<std::string> name;
    };
    for (auto const& [text, segment, name] : std::to_array<Case>({
             {"http://h/multimedia-wsp/campaigns/foto.png", "foto.png", "foto.png"},
             {"foto.png", "foto.png", "foto.png"},
             {"http://h/docs/informe.pdf?v=2&x=1", "informe.pdf?v=2&x=1", "informe.pdf?v=2&x=1"},
             {"http://h/docs/a?b=c/d.pdf", "d.pdf", "d.pdf"},
             {"http://h/docs/", "", std::nullopt},
             {"", "", std::nullopt},
             {"http://h/docs/.", ".", std::nullopt},
             {"http://h/docs/..", "..", std::nullopt},
             {"..", "..", std::nullopt},
             {"http://h/docs/...", "...", "..."},
             {"http://h/docs/..\\..\\secreto.txt", "..\\..\\secreto.txt", std::nullopt},
             {"C:\\carpeta\\foto.png", "C:\\carpeta\\foto.png", std::nullopt},
             {"http://h/foto .png", "foto .png", "foto .png"},
         })) {
        EXPECT_EQ(attachments::last_segment(text), segment) << "[" << text << "]";
        EXPECT_EQ(attachments::store_file_name(text), name) << "[" << text << "]";
    }
}

// The stored path is the store folder followed by the file name. A reference with no usable name
// gives nullopt, never the bare folder.
TEST_F(AttachmentStore, stored_path_is_the_store_folder_and_the_store_file_name)
{
    auto const folder = root.string() + "/public/";
    struct Case { std::string text; std::optional<std::string> path; };
    for (auto const& [text, path] : std::to_array<Case>({
             {"http://h/multimedia-wsp/campaigns/foto.png", folder + "foto.png"},
             {"http://h/docs/informe.pdf?v=2", folder + "informe.pdf?v=2"},
             {"foto.png", folder + "foto.png"},
             // No name, or a name that would leave the store: no path at all, never the folder itself.
             {"http://h/docs/", std::nullopt},
             {"", std::nullopt},
             {"http://h/docs/..", std::nullopt},
             {"http://h/docs/..\\..\\secreto.txt", std::nullopt},
         }))
        EXPECT_EQ(attachments::stored_path(attachment_store, text), path) << "[" << text << "]";
}

TEST(attachment_store, complete_path_puts_the_tenant_host_without_port_8000_before_the_marker)
{
    struct Case {
        std::string host_api;
        std::string path;
        std::string address;
    };
    for (auto const& [host_api, path, address] : std::to_array<Case>({
             {"http://acme.localhost:8000/", "http://multimedia-wsp/campaigns/foto.png",
              "http://acme.localhost/multimedia-wsp/campaigns/foto.png"},
             {"https://acme.example.org:8443/", "https://multimedia-wsp/campaigns/foto.png",
              "https://acme.example.org:8443/multimedia-wsp/campaigns/foto.png"},
             {"https://acme.example.org/", "https://multimedia-wsp/a.pdf", "https://acme.example.org/multimedia-wsp/a.pdf"},
             {"http://acme.localhost:8000", "http://multimedia-wsp/a.pdf", "http://acme.localhost/multimedia-wsp/a.pdf"},
             {"http://acme.localhost:8000?x=1", "http://multimedia-wsp/a.pdf", "http://acme.localhost/multimedia-wsp/a.pdf"},
             {"http://acme.localhost:8000#top", "http://multimedia-wsp/a.pdf", "http://acme.localhost/multimedia-wsp/a.pdf"},
             // The part in front of the marker is kept as it is.
             {"http://acme.localhost/", "https://cdn.example.org/multimedia-wsp/a.pdf",
              "https://cdn.example.org/acme.localhost/multimedia-wsp/a.pdf"},
             // Everything from a second marker on is dropped.
             {"http://acme.localhost/", "http://multimedia-wsp/x/multimedia-wsp/y.png",
              "http://acme.localhost/multimedia-wsp/x/"},
             {"acme.localhost/", "http://multimedia-wsp/a.pdf", "http:///multimedia-wsp/a.pdf"},
             {"http://acme.localhost/", "multimedia-wsp", "acme.localhost/multimedia-wsp"},
         })) {
        settings::Values values;
        values.host_api = host_api;
        EXPECT_EQ(attachments::complete_path_attached_campaign(values, path), address) << host_api << " + " << path;
    }
}

TEST(attachment_store, complete_path_fails_without_the_marker)
{
    settings::Values values;
    values.host_api = "http://acme.localhost:8000/";
    // The underscore spelling "multimedia_wsp" does not count as the marker, and neither does an
    // empty reference.
    for (std::string path : {"http://media/campaigns/foto.png", "", "multimedia_wsp/foto.png"})
        EXPECT_THROW(attachments::complete_path_attached_campaign(values, path), std::runtime_error) << path;
}

// An image answer is decoded, its size printed, and written again under the reference's last
// segment. It takes one request, sent with the full set of download headers.
TEST_F(AttachmentStore, an_image_is_re_encoded_under_the_reference_last_segment)
{
    auto const png = uncompressed_png(120, 90);
    // The path requested is the reference's part from the marker on, served by host_api's host.
    server.on("GET", "/multimedia-wsp/campaigns/2026/foto.png", Reply{200, png, "image/png"});

    attachments::download_attached_campaign(attachment_store, "http://multimedia-wsp/campaigns/2026/foto.png");

    EXPECT_EQ(lines(), (std::vector<std::string>{"Dimesiones antes: (120, 90)", saved_line}));
    EXPECT_EQ(files_under(store), std::vector<std::string>{"foto.png"});
    auto const stored = read_bytes(store / "foto.png");
    EXPECT_TRUE(same_pixels(stored, png));
    EXPECT_LT(stored.size(), png.size()) << "written again with compression";

    // One request, with the nine download headers.
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    struct Expected {
        std::string name, value;
    };
    for (auto const& [name, value] : std::to_array<Expected>({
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
         }))
        EXPECT_EQ(requests[0].header(name), value) << name;
}

// The word "image" must appear in the Content-Type with that exact case and anywhere in it.
// "application/x-image-bundle" is decoded, and "IMAGE/PNG" is not. An answer that is not decoded
// prints no size line, and its bytes are stored exactly as a second request brought them.
TEST_F(AttachmentStore, the_content_type_decides_by_the_word_image_in_its_exact_case)
{
    auto const png = uncompressed_png(16, 8);
    struct Case {
        std::string content_type;
        bool decoded;
    };
    for (auto const& [content_type, decoded] : std::to_array<Case>({
             {"image/png", true},
             {"image/jpeg; charset=binary", true},
             {"application/x-image-bundle", true},
             {"IMAGE/PNG", false},
             {"application/octet-stream", false},
             {"", false},
         })) {
        // Cleared on each case, so a file stored by an earlier content type cannot pass this
        // case's checks.
        fs::remove_all(store);
        server.on("GET", "/multimedia-wsp/c/foto.png", Reply{200, png, content_type});
        fake.host.lines.clear();

        attachments::download_attached_campaign(attachment_store, "http://multimedia-wsp/c/foto.png");

        auto const expected = decoded ? std::vector<std::string>{"Dimesiones antes: (16, 8)", saved_line}
                                      : std::vector<std::string>{saved_line};
        EXPECT_EQ(lines(), expected) << content_type;
        // Stored either way: re-encoded, or exactly as the second request delivered it.
        EXPECT_TRUE(same_pixels(read_bytes(store / "foto.png"), png)) << content_type;
        if (!decoded) {
            EXPECT_EQ(read_bytes(store / "foto.png"), png) << content_type;
        }
    }
}

// A document takes two requests. The first, sent with the download headers, is dropped once its
// Content-Type shows it is no image. The second, sent with the client's own headers, is streamed
// to the file. At 48 MiB, every block is checked at its own offset.
TEST_F(AttachmentStore, a_document_is_fetched_again_and_streamed_to_the_store)
{
    std::string const answer_head = "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nContent-Length: "
        + std::to_string(large_size) + "\r\nConnection: close\r\n\r\n";
    // The handler ignores the index, so both requests get the same 48 MiB answer.
    RawServer raw([&](std::size_t, auto const& send) {
        if (!send(answer_head))
            return;
        for (std::size_t offset = 0; offset < large_size; offset += block_size)
            if (!send(large_block(offset)))
                return;
    });
    // The fixture's server is bypassed: only RawServer can show how many bytes each answer sent.
    values.host_api = raw.base_url();

    attachments::download_attached_campaign(attachment_store, "http://multimedia-wsp/campaigns/informe.pdf");

    EXPECT_EQ(lines(), std::vector<std::string>{saved_line});
    ASSERT_EQ(files_under(store), std::vector<std::string>{"informe.pdf"});
    auto const stored = read_bytes(store / "informe.pdf");
    ASSERT_EQ(stored.size(), large_size);
    for (std::size_t offset = 0; offset < large_size; offset += block_size)
        ASSERT_EQ(stored.compare(offset, block_size, large_block(offset)), 0) << "at " << offset;

    auto const heads = raw.request_heads();
    ASSERT_EQ(heads.size(), 2u);
    for (auto const& head : heads)
        EXPECT_TRUE(starts_with(head, "GET /multimedia-wsp/campaigns/informe.pdf HTTP/1.1\r\n")) << head;
    EXPECT_NE(heads[0].find(settings::DOWNLOAD_POSTMAN_TOKEN), std::string::npos) << heads[0];
    // The second request goes with the HTTP client's own headers only.
    for (auto const* header : {"postman-token", "referer", "cookie", "Chrome/zQuorvanPelix", "cache-control"})
        EXPECT_EQ(heads[1].find(header), std::string::npos) << header << " in " << heads[1];

    // The first answer was dropped once its Content-Type was known, not read to its end.
    auto const sent = raw.bytes_sent();
    // The dropped first answer got out less than half the body; the second got the head and every
    // byte of the body.
    EXPECT_LT(sent[0], large_size / 2);
    EXPECT_EQ(sent[1], answer_head.size() + large_size);
}

// The first answer says PDF, and the second, fetched for writing, answers 404. The store folder is
// created, but no file lands in it, and the line carries a reason after the prefix.
TEST_F(AttachmentStore, an_error_status_on_the_second_request_writes_nothing)
{
    // A vector of replies is served in turn, one per request to that path.
    server.on("GET", "/multimedia-wsp/campaigns/informe.pdf",
              std::vector<Reply>{Reply{200, "%PDF-1.4 primero", "application/pdf"}, Reply{404, "no existe", "text/html"}});

    attachments::download_attached_campaign(attachment_store, "http://multimedia-wsp/campaigns/informe.pdf");

    // A failed download is not reported as stored.
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_TRUE(starts_with(lines()[0], general_error)) << lines()[0];
    EXPECT_GT(lines()[0].size(), general_error.size());
    EXPECT_TRUE(fs::is_directory(store));
    EXPECT_TRUE(files_under(store).empty());
    EXPECT_EQ(server.requests().size(), 2u);
}

// Status 200 and 203 store the body. 400, 404, 500 and 503 return nullopt, print the status in the
// error line and remove a file of that name left earlier.
TEST_F(AttachmentStore, general_download_writes_only_after_a_good_status)
{
    struct Case {
        int status;
        bool stored;
    };
    for (auto const& [status, stored] : std::to_array<Case>({
             {200, true},
             {203, true},
             {400, false},
             {404, false},
             {500, false},
             {503, false},
         })) {
        // The stale file is written again on each case, because a failing case deletes it.
        fs::create_directories(store);
        // A file left by an earlier campaign of the same name.
        std::ofstream(store / "lista.csv") << "anterior";
        server.on("GET", "/multimedia-wsp/lista.csv", Reply{status, "uno;dos", "text/csv"});
        fake.host.lines.clear();

        // The general download takes a whole address and returns the name it stored, with no
        // marker rewriting.
        auto const name = attachments::download_file_general_remote(attachment_store, server.base_url() + "multimedia-wsp/lista.csv");

        if (stored) {
            EXPECT_EQ(name, "lista.csv") << status;
            EXPECT_TRUE(lines().empty()) << status;
            EXPECT_EQ(read_bytes(store / "lista.csv"), "uno;dos") << status;
        } else {
            EXPECT_EQ(name, std::nullopt) << status;
            ASSERT_EQ(lines().size(), 1u) << status;
            EXPECT_TRUE(starts_with(lines()[0], general_error)) << lines()[0];
            EXPECT_NE(lines()[0].find(std::to_string(status)), std::string::npos) << lines()[0];
            // The earlier campaign's file must not be sent in place of this one's.
            EXPECT_FALSE(fs::exists(store / "lista.csv")) << status;
        }
    }
}

// An empty 200 body still replaces the earlier file, giving a file of 0 bytes rather than the
// stale "anterior".
TEST_F(AttachmentStore, general_download_of_an_empty_body_stores_an_empty_file)
{
    fs::create_directories(store);
    std::ofstream(store / "vacio.txt") << "anterior";
    server.on("GET", "/vacio.txt", Reply{200, "", "text/plain"});

    EXPECT_EQ(attachments::download_file_general_remote(attachment_store, server.base_url() + "vacio.txt"), "vacio.txt");
    EXPECT_TRUE(fs::exists(store / "vacio.txt"));
    EXPECT_EQ(fs::file_size(store / "vacio.txt"), 0u);
}

// The query stays in both the stored name and the target of the second request; "?v=2" is not
// stripped.
TEST_F(AttachmentStore, a_query_in_the_last_segment_is_part_of_the_file_name)
{
    server.set_handler([](testing_support::RecordedRequest const&) {
        return Reply{200, "contenido del informe", "application/pdf"};
    });

    attachments::download_attached_campaign(attachment_store, "http://multimedia-wsp/docs/informe.pdf?v=2");

    EXPECT_EQ(lines(), std::vector<std::string>{saved_line});
    EXPECT_EQ(files_under(store), std::vector<std::string>{"informe.pdf?v=2"});
    EXPECT_EQ(read_bytes(store / "informe.pdf?v=2"), "contenido del informe");
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/multimedia-wsp/docs/informe.pdf?v=2");
}

// Names that cannot be stored write nothing anywhere under root. For images, the decode happens
// first and the write fails, giving the size line and then the download error. The general
// download refuses such a name before its own request, so only the first request reaches the
// server.
TEST_F(AttachmentStore, a_last_segment_that_names_no_store_file_writes_nothing_anywhere)
{
    std::string const refused_name = "nombre de archivo no válido para el almacén: ";
    auto const png = uncompressed_png(10, 10);
    struct Case {
        std::string reference;
        std::string content_type;
        std::vector<std::string> line_starts;
        std::size_t requests;
    };
    for (auto const& [reference, content_type, line_starts, requests] : std::to_array<Case>({
             // The image is decoded first; writing it under such a name fails.
             {"http://multimedia-wsp/campaigns/..", "image/png", {"Dimesiones antes: (10, 10)", download_error}, 1},
             {"http://multimedia-wsp/campaigns/..\\secreto.png", "image/png", {"Dimesiones antes: (10, 10)", download_error}, 1},
             {"http://multimedia-wsp/campaigns/", "image/png", {"Dimesiones antes: (10, 10)", download_error}, 1},
             // The general download refuses the name before its own request, and says why.
             {"http://multimedia-wsp/campaigns/..", "application/pdf", {general_error + refused_name + ".."}, 1},
             {"http://multimedia-wsp/campaigns/..\\secreto.pdf", "application/pdf",
              {general_error + refused_name + "..\\secreto.pdf"}, 1},
             {"http://multimedia-wsp/campaigns/.", "application/pdf", {general_error + refused_name + "."}, 1},
         })) {
        fs::remove_all(root);
        fs::create_directories(root);
        // A new server on each case, so the request count is this case's alone.
        HttpTestServer answering;
        answering.set_handler([&](testing_support::RecordedRequest const&) { return Reply{200, png, content_type}; });
        values.host_api = answering.base_url();
        fake.host.lines.clear();

        attachments::download_attached_campaign(attachment_store, reference);

        ASSERT_EQ(lines().size(), line_starts.size()) << reference << " " << content_type;
        for (std::size_t i = 0; i < line_starts.size(); ++i)
            EXPECT_TRUE(starts_with(lines()[i], line_starts[i])) << reference << ": " << lines()[i];
        EXPECT_TRUE(files_under(root).empty()) << reference << " " << content_type;
        EXPECT_EQ(answering.requests().size(), requests) << reference << " " << content_type;
    }
}

// RawServer is needed here, because it can answer with no Content-Type. Such an answer is an error
// after one request, with nothing stored.
TEST_F(AttachmentStore, an_answer_without_content_type_is_an_error)
{
    RawServer raw([](std::size_t, auto const& send) {
        send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    });
    values.host_api = raw.base_url();

    attachments::download_attached_campaign(attachment_store, "http://multimedia-wsp/campaigns/foto.png");

    ASSERT_EQ(lines().size(), 1u);
    EXPECT_TRUE(starts_with(lines()[0], download_error)) << lines()[0];
    EXPECT_GT(lines()[0].size(), download_error.size());
    EXPECT_TRUE(files_under(store).empty());
    EXPECT_EQ(raw.request_heads().size(), 1u);
}

TEST_F(AttachmentStore, bytes_that_are_not_an_image_print_the_error_and_store_nothing)
{
    struct Case {
        std::string body;
        std::vector<std::string> line_starts;
    };
    // Plain text and an empty body fail at decode with no size line. The first 300 bytes of a
    // 40x40 uncompressed PNG keep the header, so the size is printed, but the 4800 bytes of pixels
    // run out.
    for (auto const& [body, line_starts] : std::to_array<Case>({
             {"esto no es una imagen", {download_error}},
             {"", {download_error}},
             // A picture cut short: its header still gives the size, its pixels run out.
             {uncompressed_png(40, 40).substr(0, 300), {"Dimesiones antes: (40, 40)", download_error}},
         })) {
        server.on("GET", "/multimedia-wsp/campaigns/foto.png", Reply{200, body, "image/png"});
        fake.host.lines.clear();

        attachments::download_attached_campaign(attachment_store, "http://multimedia-wsp/campaigns/foto.png");

        ASSERT_EQ(lines().size(), line_starts.size()) << body.size();
        for (std::size_t i = 0; i < line_starts.size(); ++i)
            EXPECT_TRUE(starts_with(lines()[i], line_starts[i])) << lines()[i];
        EXPECT_GT(lines().back().size(), download_error.size());
        EXPECT_TRUE(files_under(store).empty());
    }
}

TEST_F(AttachmentStore, a_reference_without_the_marker_fetches_nothing_and_leaves_the_store_alone)
{
    attachments::download_attached_campaign(attachment_store, "http://media/campaigns/foto.png");

    ASSERT_EQ(lines().size(), 1u);
    EXPECT_TRUE(starts_with(lines()[0], download_error)) << lines()[0];
    EXPECT_GT(lines()[0].size(), download_error.size());
    // The marker check comes before any request and before the store folder is created.
    EXPECT_FALSE(fs::exists(store));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AttachmentStore, a_refused_connection_is_printed_and_nothing_is_stored)
{
    // Nothing listens on this port, so the connection is refused. Both download paths print their
    // own error and store nothing.
    values.host_api = "http://127.0.0.1:" + std::to_string(testing_support::closed_loopback_port()) + "/";

    attachments::download_attached_campaign(attachment_store, "http://multimedia-wsp/campaigns/foto.png");
    EXPECT_EQ(attachments::download_file_general_remote(attachment_store, values.host_api + "informe.pdf"), std::nullopt);

    ASSERT_EQ(lines().size(), 2u);
    EXPECT_TRUE(starts_with(lines()[0], download_error)) << lines()[0];
    EXPECT_TRUE(starts_with(lines()[1], general_error)) << lines()[1];
    EXPECT_TRUE(files_under(store).empty());
}

// The function returns true only when it made the folder. An existing folder, with or without a
// trailing slash, and an existing file both give false and keep their contents. Missing parents
// are made. A path under a file throws filesystem_error and prints nothing.
TEST_F(AttachmentStore, folder_creation_says_whether_it_created_the_folder)
{
    fs::create_directories(root / "existente");
    std::ofstream(root / "existente" / "dentro.txt") << "dentro";
    std::ofstream(root / "archivo.txt") << "archivo";
    struct Case {
        fs::path path;
        bool created;
    };
    for (auto const& [path, created] : std::to_array<Case>({
             {root / "existente", false},
             {root / "existente/", false},
             {root / "nueva/con/padres", true},
             {root / "archivo.txt", false},
         })) {
        EXPECT_EQ(attachments::get_or_create_directory_local(path.string()), created) << path;
        EXPECT_TRUE(fs::exists(path)) << path;
    }
    EXPECT_TRUE(fs::is_directory(root / "nueva/con/padres"));
    EXPECT_EQ(read_bytes(root / "existente" / "dentro.txt"), "dentro");
    EXPECT_EQ(read_bytes(root / "archivo.txt"), "archivo");

    // A folder that cannot be made: the error reaches the caller.
    EXPECT_THROW(attachments::get_or_create_directory_local((root / "archivo.txt" / "sub").string()),
                 fs::filesystem_error);
    EXPECT_TRUE(lines().empty());
}

TEST_F(AttachmentStore, a_failed_store_folder_creation_is_printed_by_the_download)
{
    std::ofstream(root / "archivo.txt") << "archivo";
    // path_source lies under a regular file, so the store folder cannot be made. The download
    // prints its error before any request is sent.
    values.path_source = (root / "archivo.txt").string() + "/public/";
    server.on("GET", "/multimedia-wsp/foto.png", Reply{200, uncompressed_png(4, 4), "image/png"});

    attachments::download_attached_campaign(attachment_store, "http://multimedia-wsp/foto.png");

    ASSERT_EQ(lines().size(), 1u);
    EXPECT_TRUE(starts_with(lines()[0], download_error)) << lines()[0];
    EXPECT_TRUE(server.requests().empty());
}

// Deletion always prints the path first. A missing path or a folder then adds an error line
// instead of throwing, and the folder is not removed.
TEST_F(AttachmentStore, deletion_prints_the_path_and_reports_what_it_cannot_delete)
{
    fs::create_directories(store / "carpeta");
    std::ofstream(store / "foto.png") << "imagen";
    std::string const present = values.path_source + "foto.png";
    std::string const missing = values.path_source + "no-existe.png";
    std::string const folder = values.path_source + "carpeta";

    attachments::delete_mutimedia_local(present);
    EXPECT_EQ(lines(), std::vector<std::string>{"elimina el archivo " + present});
    EXPECT_FALSE(fs::exists(store / "foto.png"));

    for (auto const& path : {missing, folder}) {
        fake.host.lines.clear();
        EXPECT_NO_THROW(attachments::delete_mutimedia_local(path));
        ASSERT_EQ(lines().size(), 2u) << path;
        EXPECT_EQ(lines()[0], "elimina el archivo " + path);
        EXPECT_TRUE(starts_with(lines()[1], "Error al eliminar arhivo adjunto: ")) << lines()[1];
        EXPECT_GT(lines()[1].size(), std::string("Error al eliminar arhivo adjunto: ").size());
    }
    EXPECT_TRUE(fs::is_directory(store / "carpeta"));
}

TEST_F(AttachmentStore, attachments_come_only_from_the_configured_back_end)
{
    // The back end answers anything; an "internal" service on another port must never be asked.
    server.set_handler([](testing_support::RecordedRequest const&) { return Reply{200, "%PDF-1.4", "application/pdf"}; });
    HttpTestServer internal;
    internal.set_handler([](testing_support::RecordedRequest const&) { return Reply{200, "secreto", "application/pdf"}; });
    auto const port = std::to_string(server.port());
    auto const internal_port = std::to_string(internal.port());
    values.scheme = "http";
    values.domain = "localhost:" + port + "/";
    values.host_api = "http://acme.localhost:" + port + "/";

    struct Case {
        std::string reference;
        bool fetched;
    };
    for (auto const& [reference, fetched] : std::to_array<Case>({
             {"http://multimedia-wsp/c/a.pdf", true},
             {"http://localhost:" + port + "/x/multimedia-wsp/c/a.pdf", true},
             {"http://otro.localhost:" + port + "/multimedia-wsp/c/a.pdf", true},
             {"http://127.0.0.1:" + internal_port + "/internal-secret?multimedia-wsp/ssrf.pdf", false},
             {"http://127.0.0.1:" + port + "/multimedia-wsp/c/a.pdf", false},
             {"http://localhost:" + internal_port + "/multimedia-wsp/c/a.pdf", false},
             {"http://xlocalhost:" + port + "/multimedia-wsp/c/a.pdf", false},
             {"http://localhost.evil.example:" + port + "/multimedia-wsp/c/a.pdf", false},
             {"http://acme.localhost:" + port + "@127.0.0.1:" + internal_port + "/multimedia-wsp/c/a.pdf", false},
             {"https://multimedia-wsp/c/a.pdf", false},
             {"file:///etc/multimedia-wsp/passwd", false},
         })) {
        fs::remove_all(store);
        fake.host.lines.clear();
        // Taken before each case, so a fetch shows as growth in the server's count.
        auto const before = server.requests().size();

        bool const stored = attachments::download_attached_campaign(attachment_store, reference);

        EXPECT_EQ(stored, fetched) << reference;
        EXPECT_EQ(server.requests().size() > before, fetched) << reference;
        EXPECT_TRUE(internal.requests().empty()) << reference;
        if (fetched) {
            EXPECT_EQ(lines(), std::vector<std::string>{saved_line}) << reference;
            continue;
        }
        // A refused reference gives one line, naming the rule, and never a request to either
        // server.
        ASSERT_EQ(lines().size(), 1u) << reference;
        EXPECT_TRUE(starts_with(lines()[0], download_error + "adjunto rechazado: solo se descarga del servidor configurado"))
            << lines()[0];
        EXPECT_TRUE(files_under(store).empty()) << reference;
    }
    // The general download keeps the same rule.
    EXPECT_EQ(attachments::download_file_general_remote(attachment_store, internal.base_url() + "multimedia-wsp/ssrf.pdf"), std::nullopt);
    EXPECT_TRUE(internal.requests().empty());
}

// Each failing way of downloading removes a file of the same name left by an earlier campaign: 404
// on either request, bytes that are not an image, half a PNG, and a header claiming 20000x20000.
// The image cases leave the second Reply unused, since they fail on the first answer.
TEST_F(AttachmentStore, a_failed_download_leaves_no_file_of_that_name_to_be_sent_instead)
{
    auto const png = uncompressed_png(16, 16);
    struct Case {
        std::string name;
        Reply first;
        Reply second;
    };
    for (auto const& [name, first, second] : std::to_array<Case>({
             {"promo.pdf", Reply{200, "%PDF", "application/pdf"}, Reply{404, "no existe", "text/html"}},
             {"promo.pdf", Reply{404, "no existe", "text/html"}, Reply{404, "no existe", "text/html"}},
             {"promo.png", Reply{200, "no es una imagen", "image/png"}, Reply{}},
             {"promo.png", Reply{200, png.substr(0, png.size() / 2), "image/png"}, Reply{}},
             {"promo.png", Reply{200, png_claiming(20000, 20000), "image/png"}, Reply{}},
         })) {
        // Campaign 1 left its file of the same name.
        fs::create_directories(store);
        std::ofstream(store / name) << "archivo de la campaña 1";
        server.on("GET", "/multimedia-wsp/b/" + name, std::vector<Reply>{first, second});
        fake.host.lines.clear();

        EXPECT_FALSE(attachments::download_attached_campaign(attachment_store, "http://multimedia-wsp/b/" + name)) << name;

        EXPECT_FALSE(fs::exists(store / name)) << name << " " << first.status;
        EXPECT_TRUE(files_under(store).empty()) << name;
        for (auto const& line : lines())
            EXPECT_NE(line, saved_line) << name;
    }
}

TEST_F(AttachmentStore, an_image_over_the_pixel_limit_is_refused_from_its_header)
{
    // The extension does not matter. Every name is served as image/png with the same 400-megapixel
    // header.
    for (std::string const name : {"bomba.gif", "bomba.tif", "bomba.png", "bomba.jpg"}) {
        server.on("GET", "/multimedia-wsp/c/" + name, Reply{200, png_claiming(20000, 20000), "image/png"});
        fake.host.lines.clear();
        // Memory is measured around the call. 20000x20000 RGB decoded would be about 1.2 GB, and
        // the growth must stay under 64 MB, so the refusal has to come from the header.
        auto const peak_before = peak_rss_mb();

        EXPECT_FALSE(attachments::download_attached_campaign(attachment_store, "http://multimedia-wsp/c/" + name));

        // 400 megapixels would take 1.2 GB decoded; nothing near that is ever touched.
        EXPECT_LT(peak_rss_mb() - peak_before, 64.0) << name;
        ASSERT_EQ(lines().size(), 2u) << name;
        EXPECT_EQ(lines()[0], "Dimesiones antes: (20000, 20000)");
        EXPECT_EQ(lines()[1], download_error
                      + "adjunto rechazado: la imagen supera el límite de max_image_megapixels (50 megapíxeles): "
                      + server.base_url() + "multimedia-wsp/c/" + name);
        EXPECT_TRUE(files_under(store).empty()) << name;
    }

    // The limit is the setting's.
    values.MAX_IMAGE_MEGAPIXELS = 0.01;
    // 120x90 is 10800 pixels, or 0.0108 megapixels. That is refused at 0.01 and stored at 0.0108,
    // so a picture exactly at the limit passes.
    server.on("GET", "/multimedia-wsp/c/foto.png", Reply{200, uncompressed_png(120, 90), "image/png"});
    fake.host.lines.clear();
    EXPECT_FALSE(attachments::download_attached_campaign(attachment_store, "http://multimedia-wsp/c/foto.png"));
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_NE(lines()[1].find("max_image_megapixels (0.01 megapíxeles)"), std::string::npos) << lines()[1];
    values.MAX_IMAGE_MEGAPIXELS = 0.0108;
    fake.host.lines.clear();
    EXPECT_TRUE(attachments::download_attached_campaign(attachment_store, "http://multimedia-wsp/c/foto.png"));
    EXPECT_EQ(files_under(store), std::vector<std::string>{"foto.png"});
}

// With max_attachment_mb at 1, a 48 MiB answer is cut off. This holds for a document and for an
// image alike, with under 16 MB of growth. Each connection got out less than half the body, so the
// transfer was cut rather than read and thrown away.
TEST_F(AttachmentStore, an_attachment_over_the_size_limit_is_aborted_and_stores_nothing)
{
    values.MAX_ATTACHMENT_MB = 1;
    constexpr std::size_t body_size = 48u << 20;
    struct Case {
        std::string content_type;
        std::string name;
    };
    for (auto const& [content_type, name] : std::to_array<Case>({
             {"application/pdf", "grande.pdf"},
             {"image/png", "grande.png"},
         })) {
        std::string const answer_head = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type
            + "\r\nContent-Length: " + std::to_string(body_size) + "\r\nConnection: close\r\n\r\n";
        // A new RawServer on each case, so bytes_sent holds only this case's connections.
        RawServer raw([&](std::size_t, auto const& send) {
            if (!send(answer_head))
                return;
            for (std::size_t offset = 0; offset < body_size; offset += block_size)
                if (!send(large_block(offset)))
                    return;
        });
        values.host_api = raw.base_url();
        fake.host.lines.clear();
        auto const peak_before = peak_rss_mb();

        EXPECT_FALSE(attachments::download_attached_campaign(attachment_store, "http://multimedia-wsp/c/" + name));

        EXPECT_LT(peak_rss_mb() - peak_before, 16.0) << name;
        ASSERT_FALSE(lines().empty()) << name;
        EXPECT_NE(lines().back().find("adjunto rechazado: supera el límite de tamaño max_attachment_mb (1 MB): "
                                      + raw.base_url() + "multimedia-wsp/c/" + name),
                  std::string::npos)
            << lines().back();
        EXPECT_TRUE(files_under(store).empty()) << name;
        // The transfer was cut, not read to its end.
        for (auto sent : raw.bytes_sent())
            EXPECT_LT(sent, body_size / 2) << name;
    }
}

TEST_F(AttachmentStore, a_trickling_download_ends_at_the_whole_transfer_limit_without_a_file)
{
    // 600 bytes at one per 100 ms would take 60 s. A byte keeps arriving, so only the 2 s
    // whole-transfer limit can end it, and the test allows up to 20 s.
    values.DOWNLOAD_TIMEOUT = std::chrono::seconds(2);
    // One byte every 100 ms beats the stall rule for ever.
    Reply trickle{200, std::string(600, 'x'), "application/pdf"};
    trickle.trickle = std::chrono::milliseconds(100);
    server.on("GET", "/multimedia-wsp/c/lento.pdf", trickle);
    fs::create_directories(store);
    auto const started = std::chrono::steady_clock::now();

    EXPECT_EQ(attachments::download_file_general_remote(attachment_store, server.base_url() + "multimedia-wsp/c/lento.pdf"), std::nullopt);

    // Ending within 20 s shows that the 60 s trickle was cut rather than read to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_TRUE(starts_with(lines()[0], general_error + "la descarga superó el límite download_timeout (2 s): "
                                            + server.base_url() + "multimedia-wsp/c/lento.pdf"))
        << lines()[0];
    EXPECT_TRUE(files_under(store).empty());
}

TEST_F(AttachmentStore, sigterm_during_a_download_leaves_no_partial_file)
{
#if defined(__SANITIZE_ADDRESS__)
    // A forked copy of a process with threads under AddressSanitizer does not end on the signal
    // in time; the Release run of the suite covers this case.
    GTEST_SKIP() << "fork after threads under AddressSanitizer";
#endif
    // 4000 bytes at 20 ms each take about 80 s, long enough for the parent to see the partial file
    // and signal the child.
    Reply trickle{200, std::string(4000, 'x'), "application/pdf"};
    trickle.trickle = std::chrono::milliseconds(20);
    server.on("GET", "/multimedia-wsp/c/lento.pdf", trickle);
    fs::create_directories(store);

    // The download runs in a forked child so that SIGTERM ends that child and not the test runner.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child installs the client's handlers, so the signal goes through the same path as in
        // a real run.
        platform::install_signal_handlers();
        attachments::download_file_general_remote(attachment_store, server.base_url() + "multimedia-wsp/c/lento.pdf");
        // _Exit skips destructors and atexit handlers, so the child never runs the fixture's
        // teardown or gtest's reporting on the shared folder.
        std::_Exit(0);
    }
    // Wait until the download has its file, then stop the client as an operator would.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 20 ms for up to 30 s until the download's working file appears in the store.
    while (files_under(store).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto const during = files_under(store);
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);

    ASSERT_EQ(during.size(), 1u) << "the download never started";
    EXPECT_NE(during[0], "lento.pdf") << "the final name is taken only by a whole file";
    // The child must end by the handler's exit code, 128 plus the signal number, and the working
    // file must be gone.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
    EXPECT_TRUE(files_under(store).empty());
}

// The request target is percent-encoded: a blank becomes %20 and "ñ" becomes its UTF-8 bytes
// %C3%B1. The "%20" already in the reference is sent as it is. The stored name keeps the
// reference's raw text, and both requests use the same target.
TEST_F(AttachmentStore, an_address_with_blanks_and_accents_is_fetched_encoded_and_stored_under_its_own_name)
{
    server.set_handler([](testing_support::RecordedRequest const&) { return Reply{200, "%PDF-1.4", "application/pdf"}; });

    EXPECT_TRUE(attachments::download_attached_campaign(attachment_store, "http://multimedia-wsp/c/Lista de precios año%202026.pdf"));

    EXPECT_EQ(files_under(store), std::vector<std::string>{"Lista de precios año%202026.pdf"});
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (auto const& request : requests)
        EXPECT_EQ(request.target, "/multimedia-wsp/c/Lista%20de%20precios%20a%C3%B1o%202026.pdf");
}

TEST_F(AttachmentStore, stored_files_and_the_store_folder_are_private)
{
    auto const png = uncompressed_png(16, 16);
    server.on("GET", "/multimedia-wsp/c/foto.jpg", Reply{200, png, "image/png"});
    server.on("GET", "/multimedia-wsp/c/lista.pdf", Reply{200, "%PDF-1.4", "application/pdf"});
    server.on("GET", "/multimedia-wsp/c/foto.bmp", Reply{200, png, "image/png"});
    // A umask of 022 would give 0755 folders and 0644 files, so the expected 0700 and 0600 show
    // that the store sets the modes itself. The old mask is restored after the downloads.
    auto const old_mask = ::umask(022);

    for (std::string const name : {"foto.jpg", "lista.pdf", "foto.bmp"})
        EXPECT_TRUE(attachments::download_attached_campaign(attachment_store, "http://multimedia-wsp/c/" + name)) << name;
    attachments::get_or_create_directory_local((root / "nueva" / "carpeta").string());
    ::umask(old_mask);

    // This holds for the store folder, for folders made by get_or_create_directory_local, and for
    // stored files whether re-encoded (jpg) or kept as they came (pdf, bmp).
    EXPECT_EQ(permission_bits(store), 0700u);
    EXPECT_EQ(permission_bits(root / "nueva"), 0700u);
    EXPECT_EQ(permission_bits(root / "nueva" / "carpeta"), 0700u);
    for (std::string const name : {"foto.jpg", "lista.pdf", "foto.bmp"})
        EXPECT_EQ(permission_bits(store / name), 0600u) << name;
}

TEST_F(AttachmentStore, an_image_of_a_format_outside_the_savers_is_stored_as_it_came)
{
    auto const png = uncompressed_png(16, 8);
    // These names do not pick a plain saver; one of them carries options in brackets. The picture
    // is still decoded and its size printed, but the received bytes are stored unchanged under the
    // name.
    for (std::string const name : {"x.png[compression=1]", "w.dz", "foto.bmp", "foto.v"}) {
        server.on("GET", "/multimedia-wsp/c/" + name, Reply{200, png, "image/png"});
        fs::remove_all(store);
        fake.host.lines.clear();

        EXPECT_TRUE(attachments::download_attached_campaign(attachment_store, "http://multimedia-wsp/c/" + name)) << name;

        EXPECT_EQ(lines(), (std::vector<std::string>{"Dimesiones antes: (16, 8)", saved_line})) << name;
        EXPECT_EQ(files_under(store), std::vector<std::string>{name});
        EXPECT_EQ(read_bytes(store / name), png) << name;
    }
}

TEST_F(AttachmentStore, clearing_the_store_removes_what_an_earlier_run_left)
{
    // Clearing a store that does not exist prints nothing.
    attachments::clear_store(attachment_store);
    EXPECT_TRUE(lines().empty());

    // The store holds a stale file, a hidden working file and a tile in nested folders, which
    // makes 3 files. The folder stays, empty, and config.json outside the store is kept.
    fs::create_directories(store / "w_files" / "0");
    std::ofstream(store / "promo.pdf") << "campaña anterior";
    std::ofstream(store / ".descarga-abc123.part") << "a medias";
    std::ofstream(store / "w_files" / "0" / "0_0.jpeg") << "tesela";
    std::ofstream(root / "config.json") << "fuera del almacén";

    attachments::clear_store(attachment_store);

    EXPECT_TRUE(fs::is_directory(store));
    EXPECT_TRUE(files_under(store).empty());
    EXPECT_TRUE(fs::is_empty(store));
    EXPECT_TRUE(fs::exists(root / "config.json"));
    EXPECT_EQ(lines(), std::vector<std::string>{"Se eliminaron 3 archivos adjuntos de una ejecución anterior en "
                                                + values.path_source});
}

TEST_F(AttachmentStore, a_redirect_is_followed_only_while_it_stays_on_the_back_end)
{
    HttpTestServer internal;
    internal.set_handler([](testing_support::RecordedRequest const&) { return Reply{200, "secreto", "application/pdf"}; });
    // A 302 with a Location header and an empty body.
    auto redirect = [](std::string const& location) {
        return Reply{302, "", "text/html", {{"Location", location}}};
    };
    server.on("GET", "/multimedia-wsp/c/movido.pdf", redirect("/multimedia-wsp/c/nuevo.pdf"));
    server.on("GET", "/multimedia-wsp/c/nuevo.pdf", Reply{200, "%PDF nuevo", "application/pdf"});
    server.on("GET", "/multimedia-wsp/c/fuera.pdf", redirect(internal.base_url() + "secreto.pdf"));
    // Points at itself. The loop ends with the download error after six requests to that path.
    server.on("GET", "/multimedia-wsp/c/bucle.pdf", redirect("/multimedia-wsp/c/bucle.pdf"));

    // A relative redirect on the same server is followed, and the file keeps the reference's name,
    // movido.pdf, with nuevo.pdf's content.
    EXPECT_TRUE(attachments::download_attached_campaign(attachment_store, "http://multimedia-wsp/c/movido.pdf"));
    EXPECT_EQ(read_bytes(store / "movido.pdf"), "%PDF nuevo");

    for (std::string const name : {"fuera.pdf", "bucle.pdf"}) {
        fake.host.lines.clear();
        EXPECT_FALSE(attachments::download_attached_campaign(attachment_store, "http://multimedia-wsp/c/" + name)) << name;
        EXPECT_FALSE(fs::exists(store / name)) << name;
        ASSERT_EQ(lines().size(), 1u) << name;
        EXPECT_TRUE(starts_with(lines()[0], download_error)) << lines()[0];
    }
    EXPECT_TRUE(internal.requests().empty());
    EXPECT_EQ(server.requests_to("GET", "/multimedia-wsp/c/bucle.pdf").size(), 6u);
}

// A reference with the marker twice: the address fetched lacks everything from the second marker
// on. An image is still stored under the reference's last segment; a document is named by the
// address fetched, whose last segment is empty, so nothing is stored.
TEST_F(AttachmentStore, a_reference_with_the_marker_twice_fetches_the_cut_address)
{
    // Both cases fetch "/multimedia-wsp/promos/", the address cut at the second marker. An image
    // is named by the reference, "foto.png". A document gets the general error after one request.
    auto const png = uncompressed_png(12, 6);
    struct Case {
        std::string reference;
        std::string content_type;
        std::vector<std::string> line_starts;
        std::vector<std::string> stored;
        std::size_t requests;
    };
    for (auto const& [reference, content_type, line_starts, stored, requests] : std::to_array<Case>({
             {"http://multimedia-wsp/promos/multimedia-wsp/2026/foto.png", "image/png",
              {"Dimesiones antes: (12, 6)", saved_line}, {"foto.png"}, 1},
             {"http://multimedia-wsp/promos/multimedia-wsp/2026/informe.pdf", "application/pdf", {general_error}, {}, 1},
         })) {
        fs::remove_all(root);
        fs::create_directories(root);
        HttpTestServer answering;
        answering.set_handler([&](testing_support::RecordedRequest const&) { return Reply{200, png, content_type}; });
        values.host_api = answering.base_url();
        fake.host.lines.clear();

        attachments::download_attached_campaign(attachment_store, reference);

        ASSERT_EQ(lines().size(), line_starts.size()) << reference << "\n" << ::testing::PrintToString(lines());
        for (std::size_t i = 0; i < line_starts.size(); ++i)
            EXPECT_TRUE(starts_with(lines()[i], line_starts[i])) << reference << ": " << lines()[i];
        EXPECT_EQ(files_under(store), stored) << reference;
        auto const fetched = answering.requests();
        ASSERT_EQ(fetched.size(), requests) << reference;
        for (auto const& request : fetched)
            EXPECT_EQ(request.target, "/multimedia-wsp/promos/") << reference;
    }
}

#include "web_server.hpp"

#include "page_breaks.hpp"
#include "page_faults.hpp"

#include <httplib.h>
#include <qrencode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sim {

namespace {

using nlohmann::json;

json const* field(json const& object, char const* key)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::string text_field(json const& object, char const* key)
{
    auto const* value = field(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string{};
}

std::optional<std::string> read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The page and its two companions are read at every request, so that a change to sim/web shows
// at the next reload without restarting the simulator.
void serve_file(httplib::Server& server, std::string const& route, std::filesystem::path const& file,
                std::string const& content_type)
{
    server.Get(route, [file, content_type](httplib::Request const&, httplib::Response& response) {
        auto content = read_file(file);
        if (!content) {
            response.status = 404;
            response.set_content("missing " + file.filename().string() + "\n", "text/plain; charset=utf-8");
            return;
        }
        response.set_header("Cache-Control", "no-store");
        response.set_content(*content, content_type.c_str());
    });
}

// Strict standard base64 (RFC 4648, padding optional, no line breaks): the page sends exactly
// that, and anything else is a broken request that must not be recorded as a file.
std::optional<std::string> decode_base64(std::string_view text)
{
    auto value_of = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int value = value_of(c);
        if (value < 0)
            return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return bytes;
}

std::string sha256_hex(std::string const& bytes)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0x0F]);
    }
    return text;
}

// The link state as the page sees it. A scan after N seconds counts from the first time the page
// asked; once linked the account stays linked for the rest of the simulator's life.
bool compute_linked(State& state, json const& web)
{
    auto now = std::chrono::steady_clock::now();
    if (!state.first_page_load)
        state.first_page_load = now;
    if (state.linked)
        return true;
    auto const* qr = field(web, "qr");
    std::string mode = qr ? text_field(*qr, "mode") : std::string{"linked"};
    if (mode == "linked" || mode.empty()) {
        state.linked = true;
    } else if (mode == "scan_after") {
        double seconds = 0;
        if (auto const* value = field(*qr, "seconds"); value && value->is_number())
            seconds = value->get<double>();
        if (std::chrono::duration<double>(now - *state.first_page_load).count() >= seconds)
            state.linked = true;
    }
    return state.linked;
}

// The login page's QR code, made here with libqrencode so that the page draws a real code: the
// scenario's payload followed by "," and the number of refresh periods since the page's first
// load, so that it changes every refresh period like the real page's.
json login_code(State const& state, json const& web)
{
    auto const* qr = field(web, "qr");
    std::string payload = qr ? text_field(*qr, "payload") : std::string{};
    if (payload.empty())
        payload = "2@tolvane-sim";
    double refresh = 20;
    if (auto const* value = qr ? field(*qr, "refresh_seconds") : nullptr; value && value->is_number() && value->get<double>() > 0)
        refresh = value->get<double>();
    auto const elapsed = state.first_page_load
        ? std::chrono::duration<double>(std::chrono::steady_clock::now() - *state.first_page_load).count() : 0.0;
    payload += "," + std::to_string(static_cast<long long>(elapsed / refresh));
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        QRcode_encodeData(int(payload.size()), reinterpret_cast<unsigned char const*>(payload.data()), 0, QR_ECLEVEL_L),
        QRcode_free);
    if (!code)
        return nullptr;
    std::string modules;
    for (int i = 0; i < code->width * code->width; ++i)
        modules.push_back((code->data[i] & 1) ? '1' : '0');
    return {{"payload", payload}, {"size", code->width}, {"modules", modules}};
}

void answer_svg(httplib::Response& response, std::string const& svg)
{
    response.set_header("Cache-Control", "max-age=3600");
    response.set_content(svg, "image/svg+xml");
}

// A round picture whose colour and label come from the digits of the number in the address;
// only digits reach the picture, so the address cannot inject markup.
std::string avatar_svg(std::string const& number)
{
    std::string digits;
    for (char c : number) {
        if (c >= '0' && c <= '9')
            digits.push_back(c);
        else
            break;
    }
    unsigned hue = 0;
    for (char c : digits)
        hue = (hue * 31 + static_cast<unsigned>(c)) % 360;
    std::string label = digits.size() > 2 ? digits.substr(digits.size() - 2) : digits;
    std::ostringstream svg;
    svg << R"(<svg xmlns="http://www.w3.org/2000/svg" width="96" height="96" viewBox="0 0 96 96">)"
        << R"(<circle cx="48" cy="48" r="48" fill="hsl()" << hue << R"svg(,55%,45%)"/>)svg"
        << R"(<text x="48" y="60" font-family="sans-serif" font-size="34" fill="#fff" text-anchor="middle">)"
        << label << "</text></svg>";
    return svg.str();
}

constexpr char const* default_user_svg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="96" height="96" viewBox="0 0 96 96">)"
    R"(<circle cx="48" cy="48" r="48" fill="#dfe5e7"/><circle cx="48" cy="38" r="17" fill="#fff"/>)"
    R"(<path d="M16 82c6-16 18-24 32-24s26 8 32 24" fill="#fff"/></svg>)";

std::string emoji_svg(std::string const& code_point_hex)
{
    unsigned long code_point = 0x1F642;
    try {
        if (!code_point_hex.empty() && code_point_hex.size() <= 6)
            code_point = std::stoul(code_point_hex, nullptr, 16);
    } catch (std::exception const&) {
    }
    if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
        code_point = 0x1F642;
    std::ostringstream svg;
    svg << R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20" viewBox="0 0 20 20">)"
        << R"(<text x="10" y="16" font-size="16" text-anchor="middle">&#x)" << std::hex << code_point
        << ";</text></svg>";
    return svg.str();
}

long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// How long after the server took a message it shows two checks (web.delivered_after_ms).
long long delivered_after_ms(json const& web)
{
    if (auto const* value = field(web, "delivered_after_ms"); value && value->is_number_integer() && value->get<long long>() >= 0)
        return value->get<long long>();
    return 1500;
}

// A sent message's tick state now: 0 (clock) stays; one check becomes two once delivered.
int ticks_now(json const& record, json const& web)
{
    int ticks = record.value("ticks", 1);
    if (ticks == 1 && now_ms() - record.value("at", 0LL) >= delivered_after_ms(web))
        return 2;
    return ticks;
}

// The chats' history as the server keeps it: every sent message with its tick state now.
json history_view(State const& state, json const& web)
{
    json history = json::array();
    for (auto const& record : state.history) {
        json entry = record;
        entry["ticks"] = ticks_now(record, web);
        history.push_back(std::move(entry));
    }
    return history;
}

void answer_json(httplib::Response& response, int status, json const& body)
{
    response.status = status;
    response.set_header("Cache-Control", "no-store");
    response.set_content(body.dump(), "application/json; charset=utf-8");
}

}

void mount_web(httplib::Server& server, State& state, std::filesystem::path const& web_dir)
{
    {
        std::lock_guard lock(state.mutex);
        if (auto const* scenario_web = field(state.scenario, "web")) {
            state.broken = initial_broken(*scenario_web);
            state.page_faults = initial_page_faults(*scenario_web);
        }
    }
    auto const index = web_dir / "index.html";
    serve_file(server, "/", index, "text/html; charset=utf-8");
    // The direct-send address is the same page; it reads its phone and text from the query.
    serve_file(server, "/send", index, "text/html; charset=utf-8");
    serve_file(server, "/app.js", web_dir / "app.js", "text/javascript; charset=utf-8");
    serve_file(server, "/style.css", web_dir / "style.css", "text/css; charset=utf-8");

    server.Get("/_page/state", [&state](httplib::Request const&, httplib::Response& response) {
        std::lock_guard lock(state.mutex);
        json web = json::object();
        if (auto const* scenario_web = field(state.scenario, "web"); scenario_web && scenario_web->is_object())
            web = *scenario_web;
        web["broken"] = state.broken;
        web["linked"] = compute_linked(state, web);
        if (!web["linked"].get<bool>())
            web["qr_code"] = login_code(state, web);
        else
            web["history"] = history_view(state, web);
        web["delivered_after_ms"] = delivered_after_ms(web);
        // The page asks about its faults only while some are left: no round trip otherwise.
        web["page_faults_left"] = state.page_faults.size();
        answer_json(response, 200, web);
    });

    // The page asks, at a paste or at a send key, which of its faults applies now: body {moment:
    // "paste" or "key", chat}; answer {fault: name or null, hold_ms}. One fault is used up.
    server.Post("/_page/fault", [&state](httplib::Request const& request, httplib::Response& response) {
        json body = json::parse(request.body, nullptr, false);
        auto const moment = text_field(body, "moment");
        auto const chat = text_field(body, "chat");
        std::vector<std::string> const names = moment == "paste"
            ? std::vector<std::string> {"paste_cut_short", "clipboard_overwritten", "chat_switched"}
            : moment == "key" ? std::vector<std::string> {"key_held"} : std::vector<std::string> {};
        std::lock_guard lock(state.mutex);
        json answer = {{"fault", nullptr}};
        for (auto const& name : names) {
            long long hold = 60000;
            for (auto const& fault : state.page_faults)
                if (fault.value("fault", "") == name && fault.contains("hold_ms"))
                    hold = fault["hold_ms"].get<long long>();
            if (take_page_fault(state, name, chat)) {
                answer = {{"fault", name}, {"hold_ms", hold}};
                break;
            }
        }
        answer_json(response, 200, answer);
    });

    // Answers after `ms` milliseconds (at most five minutes): the page's key_held fault waits here
    // inside the send key's handler, so that the key's WebDriver command does not return meanwhile.
    server.Get("/_page/hold", [](httplib::Request const& request, httplib::Response& response) {
        long long ms = 0;
        try {
            ms = std::stoll(request.get_param_value("ms"));
        } catch (std::exception const&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(ms, 0LL, 300000LL)));
        answer_json(response, 200, json {{"held_ms", ms}});
    });

    server.Post("/_page/sent", [&state](httplib::Request const& request, httplib::Response& response) {
        json body = json::parse(request.body, nullptr, false);
        auto const* chat = field(body, "chat");
        auto const* text = field(body, "text");
        auto const* attachment = field(body, "attachment");
        if (!chat || !chat->is_string() || !text || !text->is_string()) {
            answer_json(response, 400, {{"error", "chat and text must be texts"}});
            return;
        }
        json record = {{"chat", *chat}, {"text", *text}, {"attachment", nullptr}};
        json kept = {{"chat", *chat}, {"text", *text}, {"attachment", nullptr}, {"at", now_ms()}, {"ticks", 1}};
        if (attachment && !attachment->is_null()) {
            auto const* name = field(*attachment, "name");
            auto const* base64 = field(*attachment, "base64");
            if (!name || !name->is_string() || !base64 || !base64->is_string()) {
                answer_json(response, 400, {{"error", "attachment needs a name and base64 text"}});
                return;
            }
            auto bytes = decode_base64(base64->get_ref<std::string const&>());
            if (!bytes) {
                answer_json(response, 400, {{"error", "attachment is not valid base64"}});
                return;
            }
            record["attachment"] = {{"name", *name}, {"size", bytes->size()}, {"sha256", sha256_hex(*bytes)}};
            kept["attachment"] = *name;
        }
        {
            std::lock_guard lock(state.mutex);
            // A message left on the clock never gets its check: the server did not confirm it.
            if (take_page_fault(state, "left_on_clock", chat->get<std::string>()))
                kept["ticks"] = 0;
            state.sent.push_back(record);
            state.history.push_back(kept);
            record["ticks"] = kept["ticks"];
            record["at"] = kept["at"];
            break_after_sent(state);
            // The page applies a break that this message set off at once.
            record["broken"] = state.broken;
        }
        answer_json(response, 200, record);
    });

    server.Get("/_page/avatar.svg", [](httplib::Request const& request, httplib::Response& response) {
        answer_svg(response, avatar_svg(request.get_param_value("u")));
    });
    server.Get("/_page/default-user.svg", [](httplib::Request const&, httplib::Response& response) {
        answer_svg(response, default_user_svg);
    });
    server.Get("/_page/emoji.svg", [](httplib::Request const& request, httplib::Response& response) {
        answer_svg(response, emoji_svg(request.get_param_value("cp")));
    });
}

}

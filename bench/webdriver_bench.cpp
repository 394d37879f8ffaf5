// Per-command cost of our WebDriver client over the floor: the same W3C request sent as bare
// HTTP on a kept-alive connection to the same chromedriver session, the two alternating in one
// run so that both see the same browser. Prints the medians and what the client adds.

#include "platform/text/base64.hpp"
#include "platform/webdriver/session_start.hpp"
#include "support/http_test_server.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace webdriver = platform::webdriver;
using Clock = std::chrono::steady_clock;

namespace {

// The floor: one libcurl handle, the request body written by hand, the answer not even parsed.
class BareHttp {
public:
    BareHttp()
    {
        // One easy handle is kept for every request, so libcurl reuses the connection to
        // chromedriver between calls; the headers and the write callback are set once here and
        // stay on the handle.
        m_curl = curl_easy_init();
        m_headers = curl_slist_append(m_headers, "Content-Type: application/json; charset=utf-8");
        // An empty "Expect:" header stops libcurl from adding Expect: 100-continue to a POST with
        // a body and waiting for the server's go-ahead before sending it.
        m_headers = curl_slist_append(m_headers, "Expect:");
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);
        // An empty proxy string makes libcurl ignore any proxy set in the environment, so requests
        // go straight to the local server.
        curl_easy_setopt(m_curl, CURLOPT_PROXY, "");
        // Turns off Nagle's algorithm, so a small request is sent at once instead of being held
        // back.
        curl_easy_setopt(m_curl, CURLOPT_TCP_NODELAY, 1L);
        // The unary + turns the captureless lambda into a plain function pointer, the form a C
        // callback set through curl_easy_setopt must have; it appends each chunk to the string
        // named by CURLOPT_WRITEDATA and reports every byte as taken.
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* target) {
            static_cast<std::string*>(target)->append(data, size * count);
            return size * count;
        });
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &m_body);
    }
    ~BareHttp()
    {
        curl_easy_cleanup(m_curl);
        curl_slist_free_all(m_headers);
    }

    std::string const& get(std::string const& url)
    {
        // The returned reference is to the handle's one body buffer, which the next get or post
        // clears, so a caller that keeps the text must copy it.
        m_body.clear();
        curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
        // Switches the handle back to GET after an earlier post.
        curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L);
        curl_easy_perform(m_curl);
        return m_body;
    }
    std::string const& post(std::string const& url, std::string const& body)
    {
        m_body.clear();
        curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
        // POSTFIELDS only points at the caller's string, which lives through the perform call
        // below; giving the size spares libcurl a strlen over the body.
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE, long(body.size()));
        curl_easy_perform(m_curl);
        return m_body;
    }

private:
    CURL* m_curl = nullptr;
    curl_slist* m_headers = nullptr;
    std::string m_body;
};

double median(std::vector<double> values)
{
    // Taken by value, so sorting leaves the caller's vector alone. For an even count this is the
    // upper of the two middle values; every round count used here is odd (101, 301, 15, 21, and
    // three times 15 or 21), so it is the true median.
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double milliseconds_of(std::function<void()> const& action)
{
    auto const started = Clock::now();
    action();
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

struct Figures {
    double client;
    double bare;
    // The median of the differences of neighbouring runs: steadier than the difference of the
    // medians on a machine that other work keeps busy.
    double added;
};

Figures alternate(int rounds, std::function<void()> const& client, std::function<void()> const& bare)
{
    // One untimed call of each side first, so connection setup and other first-call costs stay out
    // of the figures.
    client();
    bare();
    std::vector<double> client_times, bare_times, differences;
    for (int round = 0; round < rounds; ++round) {
        // Half the rounds start with the bare request, so that neither side always runs second.
        if (round % 2) {
            client_times.push_back(milliseconds_of(client));
            bare_times.push_back(milliseconds_of(bare));
        } else {
            bare_times.push_back(milliseconds_of(bare));
            client_times.push_back(milliseconds_of(client));
        }
        // The difference is taken within the round, where both sides met the same load. With 101
        // rounds, the 51 even rounds (0 included) start bare and the 50 odd ones start with the
        // client; a round timing 1.40 ms client and 1.25 ms bare adds 0.15 to the differences.
        differences.push_back(client_times.back() - bare_times.back());
    }
    return {median(client_times), median(bare_times), median(differences)};
}

// The chat list as the web client shows it, 2,000 rows of about 2 KB each.
std::string chat_list_page()
{
    // The accented text and the emoji make the page source non-ASCII, so UTF-8 handling is part of
    // what gets timed.
    std::string page = "<!doctype html><html><head><meta charset='utf-8'></head><body>"
                       "<input id='box'><button id='go'>ir</button><span id='label' title='Scan me!'>Señor Ñandú</span>"
                       "<div id='pane-side' role='grid'>";
    for (int row = 0; row < 2000; ++row) {
        // Rows sit 72 px apart as a virtual list places them: row 3 at translateY(216px).
        page += "<div role='listitem' style='transform: translateY(" + std::to_string(row * 72) + "px)'><div tabindex='-1' class='_ak72'>";
        page += "<img src='https://pps.whatsapp.net/v/t61/" + std::to_string(row) + "?ccb=11-4&amp;u=519876" + std::to_string(10000 + row) + "'>";
        page += "<span title='Contacto número " + std::to_string(row) + "' dir='auto'>Contacto número " + std::to_string(row) + "</span>";
        page += "<div class='_ak8i'>hoy</div><span class='ggj6brxn' title='";
        // Each repetition is 16 bytes in UTF-8, so this title carries 1,760 of the row's roughly 2
        // KB.
        for (int word = 0; word < 110; ++word)
            page += "mensaje ñandú ";
        page += "'>Último mensaje con acentos: ¿qué tal? 👋</span><span aria-label='3 mensajes no leídos'>3</span></div></div>";
    }
    page += "</div></body></html>";
    return page;
}

}

std::vector<std::pair<char const*, Figures>> measure(webdriver::RemoteWebDriver& session, BareHttp& bare, int rounds, int heavy_rounds)
{
    // The three elements are found once through the client before any timing, so the bare requests
    // can reuse their ids; find_body asks for the same XPath as the client's timed find.
    std::string const session_url = session.base_url() + "/session/" + session.session_id();
    auto const label = session.find_element("//span[@id='label']");
    auto const box = session.find_element("//input[@id='box']");
    auto const button = session.find_element("//button[@id='go']");
    std::string const find_body = R"({"using":"xpath","value":"//span[@id='label']"})";

    std::vector<std::pair<char const*, Figures>> rows;
    rows.emplace_back("find element", alternate(rounds, [&] { session.find_element("//span[@id='label']"); },
                                                [&] { bare.post(session_url + "/element", find_body); }));
    rows.emplace_back("element text", alternate(rounds, [&] { label.text(); }, [&] { bare.get(session_url + "/element/" + label.id + "/text"); }));
    rows.emplace_back("element attribute", alternate(rounds, [&] { label.attribute("title"); },
                                                     [&] { bare.get(session_url + "/element/" + label.id + "/attribute/title"); }));
    rows.emplace_back("element click", alternate(rounds, [&] { button.click(); },
                                                 [&] { bare.post(session_url + "/element/" + button.id + "/click", "{}"); }));
    rows.emplace_back("element send keys", alternate(rounds, [&] { box.send_keys("a"); },
                                                     [&] { bare.post(session_url + "/element/" + box.id + "/value", R"({"text":"a"})"); }));
    // Screenshots get three times the heavy rounds: 45 when heavy_rounds is 15, against 15 for the
    // page source.
    rows.emplace_back("screenshot", alternate(heavy_rounds * 3, [&] { session.take_screenshot(); }, [&] { bare.get(session_url + "/screenshot"); }));
    rows.emplace_back("page source", alternate(heavy_rounds, [&] { session.get_page_source(); }, [&] { bare.get(session_url + "/source"); }));
    return rows;
}

void print(char const* title, std::vector<std::pair<char const*, Figures>> const& rows, std::size_t source_bytes)
{
    std::printf("\n%s\n", title);
    std::printf("%-20s %12s %12s %12s\n", "command", "client ms", "bare ms", "added ms");
    double worst = 0;
    for (auto const& [command, figures] : rows) {
        std::printf("%-20s %12.3f %12.3f %12.3f\n", command, figures.client, figures.bare, figures.added);
        // The page source row is left out of the largest added time and judged as a ratio instead:
        // (bare + added) / bare rebuilds the client's cost from the bare median and the median
        // difference, so a bare 10 ms with 0.3 ms added gives 1.030x.
        if (std::string_view(command) != "page source")
            worst = std::max(worst, figures.added);
        else
            std::printf("page source of %zu bytes: client/bare = %.3fx (goal <= 1.05x)\n", source_bytes,
                        (figures.bare + figures.added) / figures.bare);
    }
    std::printf("largest added time per command: %.3f ms (goal < 0.3 ms)\n", worst);
}

// The same commands against a server that answers at once with canned W3C answers: what is left
// of the client's cost when the browser's own time (and its noise) is taken away.
void canned(std::string const& page)
{
    using testing_support::Reply;
    testing_support::HttpTestServer server;
    std::string const key = "element-6066-11e4-a52e-4f735466cecf";
    // The new-session answer names session s1, so every later route the client calls lies under
    // /session/s1.
    server.on("POST", "/session", Reply {200, R"({"value":{"sessionId":"s1","capabilities":{}}})"});
    server.on("POST", "/session/s1/element", Reply {200, nlohmann::json {{"value", {{key, "e1"}}}}.dump()});
    // A single id, e1: each find answers with it, and the four element routes are registered under
    // it.
    for (auto const& id : {"e1"}) {
        auto const element = std::string("/session/s1/element/") + id;
        server.on("GET", element + "/text", Reply {200, R"({"value":"Se\u00f1or \u00d1and\u00fa"})"});
        server.on("GET", element + "/attribute/title", Reply {200, R"({"value":"Scan me!"})"});
        server.on("POST", element + "/click", Reply {200, R"({"value":null})"});
        server.on("POST", element + "/value", Reply {200, R"({"value":null})"});
    }
    // 150 KiB of varied bytes stand in for a screenshot; base64 turns them into 204,800 characters
    // (4 for every 3 bytes), so the client handles an answer of realistic size.
    std::string png(150 * 1024, '\0');
    for (std::size_t i = 0; i < png.size(); ++i)
        png[i] = char((i * 2654435761u) >> 13);
    server.on("GET", "/session/s1/screenshot", Reply {200, nlohmann::json {{"value", platform::text::encode_base64(png)}}.dump()});
    // The source answer carries the same page text that the browser run serves.
    server.on("GET", "/session/s1/source", Reply {200, nlohmann::json {{"value", page}}.dump()});

    webdriver::RemoteWebDriver session(server.base_url());
    session.new_session({{"browserName", "chrome"}});
    BareHttp bare;
    // The ids the canned server knows, whatever the XPath.
    print("against canned answers (no browser: the client's own cost)", measure(session, bare, 301, 21), page.size());
}

int main()
{
    // When the environment sets no cache folder, one named after this process is used under the
    // temporary directory.
    if (!std::getenv("XDG_CACHE_HOME")) {
        auto const cache = std::filesystem::temp_directory_path() / ("tolvane-bench-cache-" + std::to_string(::getpid()));
        ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    }
    testing_support::HttpTestServer server;
    auto const page = chat_list_page();
    server.on("GET", "/chats", testing_support::Reply {200, page, "text/html; charset=utf-8"});

    webdriver::ChromeStart start;
    start.headless = true;
    // Starts chromedriver with headless Chromium through the platform's own start path; the
    // session is then pointed at the served chat list.
    auto session = webdriver::start_chrome_session(start);
    session->navigate_to(server.base_url() + "chats");

    BareHttp bare;
    // The canned measurement runs and prints first, while the browser session stays open and idle.
    canned(page);
    // The size is taken from the browser's own serialisation of the loaded page, not from the
    // string that was served.
    std::size_t source_bytes = session->get_page_source().size();
    print("against chromedriver and headless Chromium (a 2,000-row chat list)", measure(*session, bare, 101, 15), source_bytes);
    return 0;
}

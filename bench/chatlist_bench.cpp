// Reading a chat list of 2,000 rows of about 2 KB each from page source already fetched (parse,
// every row's XPaths, entries built) beside the bare HTML parse of the same page in the same
// run, so that the ratio holds on a noisy shared machine. Prints the ratio and the peak RSS.

#include "chatlist/chat_list.hpp"
#include "platform/html/html.hpp"
#include "support/fake_host.hpp"
#include "webclient/page_table.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int row_count = 2000;
constexpr int repetitions = 15;

// One row with markup as heavy as the web client's: nested cells with long class lists, an icon
// drawn as SVG, the picture, title, date, last message split by an emoji, and the unread badge.
std::string row(int index)
{
    auto const number = std::to_string(51900000000LL + index);
    std::string html = R"(<div role="listitem" class="x10l6tqk xh8yej3 x1g42fcv" style="z-index: )" +
                       std::to_string(row_count - index) + "; transition: none 0s ease 0s; height: 72px; transform: translateY(" +
                       std::to_string(index * 72) + R"(px);">)";
    html += R"(<div tabindex="-1" aria-selected="false" role="row"><div class="_ak72 false false _ak73 _ak7n _asiw _ap1-">)";
    html += R"(<div class="_ak8n"><div class="x1n2onr6 x1c9tyrk xeusxvb x1pahc9y x1ertn4p"><div class="x1n2onr6" style="height: 49px; width: 49px;">)";
    html += R"(<img alt="" draggable="false" class="x1n2onr6 x1lliihq xh8yej3 x5yr21d x6ikm8r x10wlt62 x1rrfldf xjbqb8w x1fmog5m" )"
            R"(src="https://pps.whatsapp.net/v/t61.24694-24/46392817_1063828175078395_89162_n.jpg?ccb=11-4&amp;oh=01_Q5AaIBGa7JRs&amp;oe=6790F3C1&amp;_nc_sid=5e03e0&amp;_nc_cat=101&amp;u=)" +
            number + R"(%40c.us" style="visibility: visible;"></div></div></div>)";
    html += R"(<div class="_ak8l"><div role="gridcell" aria-colindex="2" class="_ak8o"><div class="_ak8q">)"
            R"(<div class="x78zum5 x1cy8zhl xisnujt x1nxh6w3 xcgms0a x16cd2qt"><span dir="auto" title="Cliente )" +
            std::to_string(index) + R"(" aria-label="" class="x1iyjqo2 x6ikm8r x10wlt62 x1n2onr6 xlyipyv xuxw1ft x1rg5ohu _ao3e" )"
            R"(style="min-height: 0px;">Cliente )" + std::to_string(index) + R"(</span></div></div>)";
    html += R"(<div class="_ak8i"><div class="_15smv">)" + std::to_string(index % 24) + ":" +
            (index % 60 < 10 ? "0" : "") + std::to_string(index % 60) + R"(</div></div></div>)";
    html += R"(<div class="_ak8j"><div class="_ak8k"><span class="x78zum5 x1cy8zhl" title="Hola, ¿cómo está? Le escribimos por su pedido">)"
            R"(<span class="x1rg5ohu _ao3e"><svg viewBox="0 0 18 18" height="18" width="18" preserveAspectRatio="xMidYMid meet" class="" version="1.1" x="0px" y="0px">)"
            R"(<title>status-dblcheck</title><path fill="currentColor" d="M17.394,5.035l-0.57-0.444c-0.188-0.147-0.462-0.113-0.609,0.076l-6.39,8.198 )"
            R"(c-0.147,0.188-0.406,0.206-0.577,0.039l-0.427-0.388c-0.171-0.167-0.431-0.15-0.578,0.038L7.792,13.13 c-0.147,0.188-0.128,0.478,0.043,0.645l1.575,1.51 )"
            R"(c0.171,0.167,0.43,0.149,0.577-0.039l7.483-9.602C17.616,5.456,17.582,5.182,17.394,5.035z"></path></svg></span>)"
            R"(<span dir="ltr" aria-label="" class="x1iyjqo2 x6ikm8r x10wlt62 x1n2onr6 xlyipyv xuxw1ft x1rg5ohu _ao3e">Hola, ¿cómo está? )"
            R"(<img crossorigin="anonymous" src="data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7" alt="😀" )"
            R"(draggable="false" class="b66 emoji wa x1rg5ohu" tabindex="-1" style="background-position: -40px -40px;"> )"
            R"(Le escribimos por su pedido</span></span></div>)";
    html += R"(<div role="gridcell" aria-colindex="1" class="_ak8i"><span class="x1rg5ohu"><span class="x140p0ai x1gqwnh9 x1axvtsz" aria-label=")" +
            std::to_string(index % 5 + 1) + R"( mensajes no leídos">)" + std::to_string(index % 5 + 1) +
            R"(</span></span></div></div></div></div></div></div>)";
    return html;
}

std::string chat_list_page()
{
    std::string html = R"(<!DOCTYPE html><html lang="es"><head><meta charset="utf-8"><title>WhatsApp</title></head><body>)"
                       R"(<div id="app"><div class="_aigs"><div id="side"><div id="pane-side"><div tabindex="-1" class="x1n2onr6">)"
                       R"(<div aria-label="Lista de chats" aria-rowcount=")" + std::to_string(row_count) +
                       R"(" role="grid" class="x1y332i5 x1n2onr6 x6ikm8r x10wlt62" style="height: 144000px;">)";
    for (int i = 0; i < row_count; ++i)
        html += row(i);
    html += "</div></div></div></div></div></div></body></html>";
    return html;
}

template<typename Work>
double milliseconds(Work&& work)
{
    auto const start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double peak_rss_mb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}

int main()
{
    // Lines and "today" come from the test host: a healthy list prints nothing, and a stray line
    // must not flood the figures.
    testing_support::ScopedFakeHost fake;
    auto html = chat_list_page();
    html.shrink_to_fit(); // page source arrives from the browser as one exact-size text

    // One reading on its own first: its peak is what a client process reading this list needs.
    auto const& table = webclient::PageTable::built_in();
    std::size_t entries = chatlist::read_chat_list(table, html).size();
    auto const peak_after_one_reading = peak_rss_mb();

    // Then the reading and the bare parse in turns, so that a change of load on the shared machine
    // weighs on both. Parsing the same page again and again fragments the heap, which shows in
    // the second peak figure.
    std::vector<double> bare_times, reading_times, ratios;
    for (int i = 0; i < repetitions; ++i) {
        reading_times.push_back(milliseconds([&] { entries = chatlist::read_chat_list(table, html).size(); }));
        bare_times.push_back(milliseconds([&] { platform::html::Document const document(html); }));
        ratios.push_back(reading_times.back() / bare_times.back());
    }
    auto const bare = median(bare_times);
    auto const reading = median(reading_times);
    auto const peak_after_all = peak_rss_mb();
    double const ratio = median(ratios);

    std::printf("chat list: %d rows, %.1f KB per row, %.1f MB of page source\n", row_count,
                static_cast<double>(html.size()) / row_count / 1024.0, static_cast<double>(html.size()) / (1024.0 * 1024.0));
    std::printf("bare HTML parse (median of %d): %.1f ms\n", repetitions, bare);
    std::printf("full reading, %zu entries (median of %d): %.1f ms\n", entries, repetitions, reading);
    std::printf("ratio, median of the turns: %.2fx (goal <= 2x)\n", ratio);
    std::printf("peak RSS after one reading: %.1f MB (goal < 80 MB); after all %d turns: %.1f MB\n",
                peak_after_one_reading, repetitions, peak_after_all);
    std::printf("console lines during the readings: %zu\n", fake.host.lines.size());

    bool const ok = entries == static_cast<std::size_t>(row_count) && fake.host.lines.empty() && ratio <= 2.0 && peak_after_one_reading < 80.0;
    std::printf("%s\n", ok ? "goal met" : "GOAL NOT MET");
    return ok ? 0 : 1;
}

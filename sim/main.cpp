// tolvane-sim: the back end and the web client page on loopback, driven by a scenario file.

#include "backend.hpp"
#include "scenario.hpp"
#include "web_server.hpp"

#include <httplib.h>

#include <csignal>
#include <signal.h>
#include <unistd.h>
#include <variant>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

// Usage text printed by --help; it also serves as the reference for the scenario format, fault
// objects and control endpoints that load_scenario and mount_backend accept.
constexpr char const* help_text = R"(tolvane-sim: a simulator of the campaign service's back end and of the web client page.

Usage: tolvane-sim --scenario FILE [--api-port N] [--web-port N] [--bind ADDRESS]
                   [--web-dir DIR] [--help]

  --scenario FILE  the scenario to serve (JSON, described below). Required.
  --api-port N     port of the back end; 0 (the default) picks a free port.
  --web-port N     port of the web page; 0 (the default) picks a free port.
  --bind ADDRESS   address both servers listen on (default 127.0.0.1).
  --web-dir DIR    folder of the web page's files (default: PREFIX/share/tolvane-cliente/web when
                   installed, else the sim/web folder of the source tree).
  --help           this text.

When both servers listen, one line is printed to standard output:
  tolvane-sim api=http://127.0.0.1:<P> web=http://127.0.0.1:<Q>
The simulator runs until SIGINT, SIGTERM or POST /_sim/shutdown.

BACK END (port P)
  The Host header selects the side: "SCHEMA.localhost:P" is the tenant SCHEMA, "localhost:P" and
  "127.0.0.1:P" are the public side. Configure the client with scheme "http" and domain
  "localhost:P/".
  Public:  GET /shared/api/client/{phone}/   -> {"results":[{"schema_name":...}]} or {"results":[]}
  Tenant:  GET  /users/api/token/                            token list
           GET  /messajes/api/campaign-api/                  campaigns not yet marked "enviado"
           PUT  /messajes/api/campaign/{id}/                 campaign status update (token)
           POST /messajes/api/campaign-message/?campaign_id={id}   creates messages (token)
           GET  /messajes/api/campaign-message/?campaign_id={id}   the campaign's pending messages
           GET  /messajes/api/campaign-message/?type_message={t}   pending messages of that type
           GET  /messajes/api/contact/{id}/                  contacts of a category
           PUT  /messajes/api/message/{id}/                  message status, body [message] (token)
           GET  /multimedia-wsp/<path>                       attachment files
  Lists are pages {"count","next","previous","results"}; "next" is an absolute address on the same
  Host with ?page=N. A message is pending while its status_send is neither "enviado" nor
  "fallido". Writes must carry "Authorization: Token <token>"; a wrong token is answered 401 and
  stored nowhere.

  Control (any Host):
    GET  /_sim/requests  every back-end request so far: [{method, path, host, headers, body}];
                         header names in lower case, path with its query
    GET  /_sim/state     {campaigns, messages, notifications, tenants: {...}, linked, sent}
    GET  /_sim/sent      what the web page sent: [{chat, text, attachment}]
    GET  /_sim/history   the chats' history: [{chat, text, attachment, at, ticks}], ticks 0 (clock),
                         1 (two checks once web.delivered_after_ms passed)
    POST /_sim/page/faults   a page fault object (below), or an array of them
    POST /_sim/faults    a fault object (below), or an array of them
    POST /_sim/scan      links the web page's account now
    POST /_sim/page/break    ["search_box", ...]: the page breaks those locators (names of the
                             client's page table) at its next poll of /_page/state
    POST /_sim/page/restore  ["search_box", ...], or no body for all: the page mends them
    POST /_sim/shutdown  stops the simulator

WEB PAGE (port Q)
  Serves the page at "/" and at "/send?phone=..&text=" (the direct-send address), and
  GET /_page/state, POST /_page/sent for the page itself.

SCENARIO FORMAT
{
  "backend": {
    "page_size": 2,                       entries per page of every list (default 20)
    "clients": {"51999888777": "tienda"}, phone -> schema name; other phones get empty results
    "client_status": {"51000": 404},      optional status for a phone's lookup
    "tenants": {
      "tienda": {
        "token": "tok-demo-123",          null or absent: the token list is empty
        "campaigns": [ Campaign records as the back end lists them; "send_at" may be "now",
                       "now+30s", "now-5m", "now+2h", "now-1d" (resolved at load to UTC
                       "%Y-%m-%dT%H:%M:%SZ") or a literal text ],
        "categories": {"7": [ {"names": "Luis Perez", "cell_phone": "51911222333"} ]},
        "messages": [ CampaignMessage records already stored, e.g. notifications with
                      "type_message": "Notificacion"; an id is assigned when absent ],
        "files": {"campaigns/promo.png": {"path": "files/promo.png", "content_type": "image/png"},
                  "big.bin": {"generate_bytes": 209715200,
                              "content_type": "application/octet-stream"}}
      }
    },                                    file paths are relative to the scenario's folder
    "faults": [ fault objects, as for POST /_sim/faults ]
  },
  "web": {
    "account": {"number": "51999888777", "name": "Tienda Demo", "layout": "business" | "personal",
                "shows": "number" | "name", "picture": "photo" | "default"},
    "qr": {"mode": "scan_after", "seconds": 5} | {"mode": "linked"} | {"mode": "manual"},
          plus optional "payload" (login QR text) and "refresh_seconds" (default 20),
    "contacts": [ {"name": "Ana Torres", "number": "51987654321",
                   "picture": "u" | "none" | "default" | "<literal src>",
                   "profile_number": "+51 987 654 321" | false (no number in the profile)} ],
    "chats": [ {"title": "Ana Torres", "number": "51987654321", "last_message": "salir",
                "date": "14:05", "unread": 1} ],
    "invalid_numbers": ["51000000000"],   the direct-send address shows the invalid notice
    "unreachable_numbers": ["51955555555"], the direct-send address never loads a chat
    "key_error_numbers": ["51987654321"], the first send key in that chat sends, then opens an
                                          alert: the next WebDriver command fails
    "search_ignores_blanks": false,       true: the chat search also ignores blanks in names
    "broken": ["search_box"],             locators the page breaks from the start
    "break_after_sent": {"sent": 2, "broken": ["chat_pane"]}
                                          breaks them once the page has sent 2 messages
    "page_faults": [ {"fault": "paste_cut_short" | "clipboard_overwritten" | "chat_switched" |
                               "left_on_clock" | "key_held",
                      "chat": "51987654321" (optional), "times": 1, "hold_ms": 60000 (key_held)} ],
    "delivered_after_ms": 1500            one check becomes two after this long
  }
}

A fault answers the next "times" (default 1) matching back-end requests in its way:
  {"method": "GET", "path_prefix": "/messajes/api/campaign-message/",
   "query_contains": "type_message", "status": 500 | "not_json": true | "delay_ms": N, "times": 1}
"method", "path_prefix" and "query_contains" are optional filters. A delay then answers normally;
a status or a body that is not JSON replaces the answer, and nothing is stored.
)";

// An installed simulator (PREFIX/bin) serves the page from PREFIX/share/tolvane-cliente/web; a
// simulator run from its build folder serves the source tree's sim/web.
std::string default_web_dir()
{
    // The error_code overloads keep a missing /proc or an unreadable path from throwing; any
    // failure just falls through to the source-tree folder.
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        // For PREFIX/bin/tolvane-sim the two parent_path calls give PREFIX, so the candidate is
        // PREFIX/share/tolvane-cliente/web.
        auto installed = executable.parent_path().parent_path() / "share" / "tolvane-cliente" / "web";
        // The folder counts as installed only if it holds index.html, so a build-folder binary
        // whose grandparent happens to have a share folder still uses the source tree.
        if (std::filesystem::is_regular_file(installed / "index.html", error))
            return installed.string();
    }
    // Fallback when the executable cannot be resolved or no installed page is found.
    return TOLVANE_SIM_WEB_DIR;
}

// Command-line settings; each option given more than once keeps its last value.
struct Options {
    std::string scenario;
    int api_port = 0;
    int web_port = 0;
    std::string bind = "127.0.0.1";
    // The default is computed whenever an Options is constructed, even when --web-dir later
    // replaces it.
    std::string web_dir = default_web_dir();
};

// Accepts 0 to 65535; 0 is later read as "pick a free port".
int parse_port(std::string const& text)
{
    std::size_t used = 0;
    // std::stoi throws std::invalid_argument for text with no leading number and std::out_of_range
    // for values beyond int, both caught by parse_arguments.
    int port = std::stoi(text, &used);
    // Trailing characters are rejected through `used`, so "80x" fails, while "70000" parses but
    // fails the range check.
    if (used != text.size() || port < 0 || port > 65535)
        throw std::invalid_argument("not a port: " + text);
    return port;
}

// Returns the options, or an exit status when the program must end here.
std::variant<Options, int> parse_arguments(int argc, char** argv)
{
    // Exit statuses follow one rule: 0 after --help and 2 for any usage error.
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        // Help is handled before the value check, so "--help" may stand last. A "--help" that
        // follows another option is consumed as that option's value instead.
        if (arg == "--help" || arg == "-h") {
            std::cout << help_text;
            return 0;
        }
        // Every other option, including an unknown one, needs a following value. A trailing option
        // is therefore reported as lacking a value rather than as unknown.
        if (i + 1 >= argc) {
            std::cerr << "tolvane-sim: " << arg << " needs a value (see --help)\n";
            return 2;
        }
        // Taking the value here advances `i` past it, so the loop resumes at the next option name.
        std::string const value = argv[++i];
        try {
            if (arg == "--scenario")
                options.scenario = value;
            else if (arg == "--api-port")
                options.api_port = parse_port(value);
            else if (arg == "--web-port")
                options.web_port = parse_port(value);
            else if (arg == "--bind")
                options.bind = value;
            else if (arg == "--web-dir")
                options.web_dir = value;
            else {
                std::cerr << "tolvane-sim: unknown option " << arg << " (see --help)\n";
                return 2;
            }
        } catch (std::exception const& e) {
            // e.what() carries the text of parse_port or of std::stoi.
            std::cerr << "tolvane-sim: " << arg << ": " << e.what() << "\n";
            return 2;
        }
    }
    // The scenario is the only required option; ports, address and web folder all have defaults.
    if (options.scenario.empty()) {
        std::cerr << "tolvane-sim: --scenario FILE is required (see --help)\n";
        return 2;
    }
    return options;
}

int bind_server(httplib::Server& server, std::string const& address, int port, char const* what)
{
    int bound = port == 0 ? server.bind_to_any_port(address) : (server.bind_to_port(address, port) ? port : -1);
    if (bound <= 0)
        std::cerr << "tolvane-sim: cannot listen for the " << what << " on " << address << ":" << port << "\n";
    return bound;
}

}

int main(int argc, char** argv)
{
    auto parsed = parse_arguments(argc, argv);
    // An int alternative means parse_arguments already printed what it had to, so its status
    // becomes the exit status.
    if (auto const* status = std::get_if<int>(&parsed))
        return *status;
    auto const& options = std::get<Options>(parsed);

    sim::State state;
    try {
        // The load time is passed in so that relative "send_at" values such as "now+30s" are
        // resolved against the moment the simulator starts.
        state.scenario = sim::load_scenario(options.scenario, std::chrono::system_clock::now());
    } catch (std::exception const& e) {
        std::cerr << "tolvane-sim: " << e.what() << "\n";
        return 2;
    }
    // Made absolute against the current directory now, so the file paths of the scenario stay
    // valid whatever the servers do later.
    state.scenario_dir = std::filesystem::absolute(options.scenario).parent_path();

    // The signals are taken by sigwait below, so every thread must have them blocked before
    // the servers start their own threads.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Threads inherit the mask of the thread that creates them, so this must precede the server
    // threads. Otherwise a thread that has not blocked them could take SIGINT or SIGTERM and
    // sigwait would never see it.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A write to a connection the client has already closed then fails with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    httplib::Server api;
    httplib::Server web;
    // Without it a page's body waits for the client's delayed acknowledgement of the headers,
    // which costs tens of milliseconds per request on a kept-alive connection.
    api.set_tcp_nodelay(true);
    // Both servers get the same settings, since test clients talk to both.
    web.set_tcp_nodelay(true);
    // A stop waits for connections that sit idle between requests; a short keep-alive keeps
    // the end of a run prompt while a client still holds its connection open.
    api.set_keep_alive_timeout(1);
    // The timeout is in seconds, which bounds how long stop() waits on an idle kept-alive
    // connection.
    web.set_keep_alive_timeout(1);
    try {
        // POST /_sim/shutdown ends the run the same way as a signal, so there is one way out.
        sim::mount_backend(api, state, [] { kill(getpid(), SIGTERM); });
        // Both mounts run before binding, so a failure here (reported as an exception) ends the
        // run with status 2 before any port is taken.
        sim::mount_web(web, state, options.web_dir);
    } catch (std::exception const& e) {
        std::cerr << "tolvane-sim: " << e.what() << "\n";
        return 2;
    }

    // Binding is done before any thread starts so that the real port, including one picked by the
    // system for port 0, is known and can be printed.
    int const api_port = bind_server(api, options.bind, options.api_port, "back end");
    if (api_port <= 0)
        return 1;
    int const web_port = bind_server(web, options.bind, options.web_port, "web page");
    // A failed bind returns 1, unlike the 2 used for usage and scenario errors. No thread is
    // running yet, so returning here is enough.
    if (web_port <= 0)
        return 1;

    std::thread api_thread([&] { api.listen_after_bind(); });
    // listen_after_bind blocks in each thread until stop() is called on its server.
    std::thread web_thread([&] { web.listen_after_bind(); });

    // This single line is the readiness signal for scripts: it is printed only after both ports
    // are bound, and it gives ports picked from 0 as real numbers.
    std::printf("tolvane-sim api=http://%s:%d web=http://%s:%d\n", options.bind.c_str(), api_port,
                options.bind.c_str(), web_port);
    // Without the flush a piped stdout would be fully buffered, and a script waiting for the line
    // would hang.
    std::fflush(stdout);

    int received = 0;
    // The main thread parks here until SIGINT, SIGTERM, or the SIGTERM sent by POST
    // /_sim/shutdown. Which one arrived does not change the shutdown.
    sigwait(&stop_signals, &received);

    api.stop();
    // Both servers are stopped before either join, so neither thread waits on the other.
    web.stop();
    api_thread.join();
    // The threads capture the servers and state by reference, so they must be joined before main
    // returns and destroys them.
    web_thread.join();
    return 0;
}

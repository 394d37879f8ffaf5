#pragma once

// What one run of the client works with, built once by main and handed down: the settings and
// the tenant's values, the HTTP client the back end is reached through, the journal, the page
// table with the operator's corrections, the page watch and the client's own display. Nothing of
// it is process-wide; a test builds a context of its own with fakes and an in-memory journal.
// The console, the clock and the clipboard stay behind the one host seam of platform/.

#include "attachments/attachment_store.hpp"
#include "backend/connection.hpp"
#include "journal/journal.hpp"
#include "journal/outbox.hpp"
#include "platform/display/virtual_display.hpp"
#include "platform/http/http.hpp"
#include "settings/settings.hpp"
#include "webclient/page_check.hpp"
#include "webclient/page_table.hpp"

namespace run {

struct Context {
    settings::Values& settings;
    platform::http::Client& http;
    journal::Journal& journal;
    webclient::PageTable const& page;
    // The canary and the breaker of a delivering run; a context without one checks no page.
    webclient::PageWatch* watch = nullptr;
    // The display of the client's own, while one runs (nobody then sees the browser's window).
    platform::display::VirtualDisplay* display = nullptr;

    // The narrow views of the run that the folders below it take: the back end's connection, the
    // attachment store and the journal's outbox.
    backend::Connection backend() const { return {settings, http}; }
    attachments::Store attachments() const { return {settings, http}; }
    journal::Outbox outbox() const { return {journal, backend()}; }
};

}

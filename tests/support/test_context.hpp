#pragma once

// A run context for a test: what main builds for a run, over the test's settings, HTTP client and
// page table, and a journal of its own (an SQLite ":memory:" database) or the test's.

#include "run/context.hpp"
#include "support/memory_journal.hpp"

#include <optional>

namespace testing_support {

struct TestContext {
    TestContext()
        : journal(std::in_place)
        , ctx{values, http, journal->store, page}
    {
    }

    explicit TestContext(journal::Journal& store)
        : ctx{values, http, store, page}
    {
    }

    TestContext(TestContext const&) = delete;
    TestContext& operator=(TestContext const&) = delete;

    // The settings of the run.
    settings::Values values;

    // The HTTP client of the run.
    platform::http::Client http;

    // The page table of the run: the built-in one, or another a test puts here before use.
    webclient::PageTable page = webclient::PageTable::built_in();

    // The journal, unless the test gives its own.
    std::optional<MemoryJournal> journal;

    run::Context ctx;
};

}

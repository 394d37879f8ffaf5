#pragma once

// A run context for a test: what main builds for a run, over the test's journal (an SQLite
// ":memory:" database), the test's settings, HTTP client and page table.

#include "run/context.hpp"
#include "support/memory_journal.hpp"

namespace testing_support {

// The settings of a test's run.
inline settings::Values& test_settings()
{
    return const_cast<settings::Values&>(settings::current());
}

// The HTTP client of a test's run.
inline platform::http::Client& test_http()
{
    return platform::http::shared_client();
}

// The page table of a test's run.
inline webclient::PageTable const& test_page()
{
    return webclient::page();
}

inline run::Context test_context(journal::Journal& journal, webclient::PageWatch* watch = nullptr)
{
    return run::Context{test_settings(), test_http(), journal, test_page(), watch};
}

// A context with a journal of its own.
struct TestContext {
    MemoryJournal journal;
    run::Context ctx = test_context(journal.store);
};

}

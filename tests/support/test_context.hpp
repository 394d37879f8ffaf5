#pragma once

// A run context for a test: what main builds for a run, over the test's journal (an SQLite
// ":memory:" database) and the test's settings and page table.

#include "run/context.hpp"
#include "support/memory_journal.hpp"

namespace testing_support {

inline run::Context test_context(journal::Journal& journal, webclient::PageWatch* watch = nullptr)
{
    return run::Context{const_cast<settings::Values&>(settings::current()), platform::http::shared_client(), journal,
                        webclient::page(), watch};
}

// A context with a journal of its own.
struct TestContext {
    MemoryJournal journal;
    run::Context ctx = test_context(journal.store);
};

}

#pragma once

// A journal held in memory: what the program's own journal file is to a run, without a file. It
// reaches the code under test through a run context or an outbox, never on its own.

#include "journal/journal.hpp"

namespace testing_support {

struct MemoryJournal {
    journal::Journal store{journal::Journal::InMemory{}};
};

}

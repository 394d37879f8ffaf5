#pragma once

// A journal held in memory, in use for the object's lifetime: what the program's own journal file
// is to a run, without a file.

#include "journal/journal.hpp"

namespace testing_support {

struct MemoryJournal {
    journal::Journal store{journal::Journal::InMemory{}};
    journal::ScopedJournal installed{store};
};

}

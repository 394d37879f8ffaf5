#pragma once

// A campaign's expansion by reconciliation: the messages the campaign must have are compared with
// those the back end already holds, and only the missing ones are created. A batch whose outcome
// is unknown may still land, so the campaign is not reconciled again before twice the request
// time-out has passed since it was posted. Every step is noted in the journal first, so an end
// of the client at any moment neither loses a recipient nor creates one twice.

#include "backend/records.hpp"
#include "journal/journal.hpp"
#include "journal/outbox.hpp"
#include "settings/settings.hpp"

namespace journal {

enum class Reconciled {
    Done,        // a read showed every message present: the expansion is noted done
    Unfinished,  // something is missing or could not be read: a later cycle goes on
    Waiting,     // a batch may still land: not reconciled before its pause has passed
    Refused,     // the back end refused a batch for good: the campaign is skipped
};

// One reconciliation of the campaign (its record as listed), through the outbox's journal and
// connection. The expansion must have been begun in the journal. Prints its own lines.
Reconciled reconcile_expansion(Outbox const& outbox, backend::Campaign const& campaign);

// When a campaign waiting for a batch may be reconciled again: twice the values' request time-out.
TimePoint reconcile_after(settings::Values const& values, TimePoint batch_begun_at);

// True while a batch begun at `batch_begun_at` may still land on the back end. A start in the future
// (the clock was set back since) ends the wait, as the outbox does with its retry times.
bool batch_may_still_land(settings::Values const& values, TimePoint batch_begun_at, TimePoint now);

}

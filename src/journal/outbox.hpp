#pragma once

// The journal's use by the delivery and the flow: outcomes recorded together with the status
// write that reports them, and the outbox of those writes sent until the back end accepts them.

#include "backend/connection.hpp"
#include "backend/records.hpp"
#include "journal/journal.hpp"
#include "platform/clock/clock.hpp"

#include <optional>
#include <string>

namespace journal {

// What the outbox works with: the run's journal and the connection its writes go through, whose
// settings also name the tenant's schema that keys the journal's entries.
struct Outbox {
    Journal& journal;
    backend::Connection connection;
};

// The tenant schema that keys the journal's entries.
std::string current_schema(settings::Values const& values);

// Sets the record's status, its observation when one is given and its send time (as
// update_message_sending does), records the outcome with its write in one transaction, and tries
// the write once at once. A failed try leaves the write in the outbox.
void write_outcome(Outbox const& outbox, backend::Message& message, std::string const& status,
                   std::string const& observation);

// The same for an outcome decided earlier and written only now: its send time is `decided_at`.
void write_outcome(Outbox const& outbox, backend::Message& message, std::string const& status,
                   std::string const& observation, platform::Clock::time_point decided_at);

// Puts the write of an outcome the journal already holds back in the outbox (the back end still
// lists the record), unless one waits or was given up.
void write_again(Outbox const& outbox, backend::Message message, SendRecord const& decided);

// Whether the record may be sent now. Not when it has no usable id (a line names the recipient),
// when the journal holds its outcome (written again through the outbox), or when its send was
// begun without an outcome: then it is in doubt, and written back "fallido" with a line saying so.
bool may_send(Outbox const& outbox, backend::Message& message);

// Notes, just before the key that sends it, that the record's send has begun, with its campaign,
// number and text. False (and nothing noted) when this record's send was already begun or decided:
// the key must not be pressed again.
bool begin_send(Outbox const& outbox, backend::Message const& message);

// The send's key command failed, or its outcome could not be read: the message may have gone
// out. Written back "fallido" with the in-doubt observation, and listed by `--journal`.
void write_in_doubt(Outbox const& outbox, backend::Message& message);

// The observation of a record left in doubt.
extern char const* const in_doubt_observation;

// A send in doubt whose message the chat shows with a check mark: written back "enviado" with the
// confirmed observation, and no longer in doubt.
void write_confirmed_in_chat(Outbox const& outbox, backend::Message& message);

// The observation of a send in doubt confirmed from the chat.
extern char const* const confirmed_in_chat_observation;

// The observation of a message not sent because its campaign already sent the same text to the
// same number.
extern char const* const duplicate_observation;

// True when another record of the same campaign was begun or sent with the same number and text.
bool sent_before_in_campaign(Outbox const& outbox, backend::Message const& message);

// The write that puts a released record back as waiting ("por enviar"), so the back end lists it
// again.
Write reopen_write(backend::Connection const& connection, std::string const& record, std::string const& message_json);

// Marks the campaign sent, rewrites its record, and sends its status update through the outbox.
void write_campaign_status(Outbox const& outbox, backend::Campaign& campaign);

enum class Attempt { Accepted, Postponed, Unreachable, GivenUp };

// One try of a waiting write: accepted (2xx, it leaves the outbox); postponed with a doubled
// pause (5xx, 408, 429, 401, or no token); unreachable (transport error, also postponed); or given
// up with a Spanish line (any other 4xx), kept in the journal.
Attempt try_write(Outbox const& outbox, OutboxEntry const& entry);

// Notes the outcomes the journal held in memory after a failed write, then sends the due writes
// of the current schema, oldest first. A journal that still cannot be written throws StorageError. A back end that cannot be reached
// ends the pass; the remaining writes keep their turn.
void drain_outbox(Outbox const& outbox);

// Fetches the token until the back end gives one, with pauses doubling from 5 s to 5 min.
void fetch_token_until_given(backend::Connection const& connection, std::string const& url_token);

}

#pragma once

// The local journal: a SQLite file (ROOT/data/journal.sqlite3) that remembers, per tenant schema
// and record id, what the client has begun and decided, so that a restart after any end neither
// sends a message twice nor loses a status:
//   - each campaign's expansion, begun before its messages are created and done after, and its
//     delivery, finished when every listed message was handled;
//   - each message's and notification's send, begun just before the keys that send it, and its
//     outcome once known;
//   - the outbox of status writes, stored in the same transaction as the outcome they report and
//     removed only when the back end has accepted them; a write the back end refused for good is
//     kept, marked as given up.
// Every change is one transaction in WAL mode with synchronous=FULL: once a call returns, the
// change survives a SIGKILL or a power cut.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::sqlite {
class Database;
}

namespace journal {

// A journal that cannot be opened or is damaged. Its message is the Spanish line for the operator,
// naming the file; the file itself is never deleted or overwritten.
class JournalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A journal that cannot be read or written during a run (locked by another process, a full disk,
// an I/O error, a read-only file). Its message is one Spanish line naming the file and the cause.
// The change asked for did not happen: nothing that depends on it may be taken as done.
class StorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using TimePoint = std::chrono::system_clock::time_point;

// The journal's format, kept in the file (PRAGMA user_version). A file of another format is
// refused before anything is written to it.
inline constexpr int format_version = 1;

enum class ExpansionState { None, Begun, Done, Delivered };

enum class SendState { None, Begun, Decided };

struct SendRecord {
    SendState state = SendState::None;
    std::string status;       // the outcome's status_send, when decided
    std::string observation;  // the outcome's observation, when decided
    std::optional<TimePoint> acknowledged_at;  // when the back end last accepted its write
};

// A status write as it will go to the back end.
struct Write {
    std::string kind;    // "message" or "campaign"
    std::string record;  // the record's id as text
    std::string method;
    std::string url;
    std::string body;
    std::string status;  // the status it reports, for the operator's lines
};

struct OutboxEntry {
    std::int64_t id = 0;
    std::string schema;
    Write write;
    TimePoint created_at;
    TimePoint next_try_at;
    std::chrono::milliseconds pause{0};  // the pause after the next failure
    int attempts = 0;
    std::optional<int> refusal;          // the back end's status when given up
};

// Where a campaign's expansion by reconciliation stands.
struct ExpansionStep {
    // A batch POST whose outcome is not known yet (cut short by an end of the client, or
    // unanswered): the back end may still store it.
    std::optional<TimePoint> batch_begun_at;
    // The keys of that batch's messages.
    std::vector<std::string> batch;
    // The keys (expansion_key) of the messages the back end confirmed it created, one per message.
    std::vector<std::string> created;
    // The back end refused a batch for good: the campaign is skipped.
    std::optional<TimePoint> refused_at;
    std::string refusal;
};

// What the journal keeps of a send, besides its state: for the duplicate guard inside a campaign,
// the operator's listing and a release.
struct SendDetail {
    std::string campaign;   // the campaign's id, empty for a notification
    std::string recipient;  // the number, digits only
    std::string text;       // the message's text
    std::string message;    // the record as listed, JSON text
};

// A send that needs a person: begun without an outcome, or written "fallido" as in doubt.
struct InDoubtSend {
    std::string schema;
    std::string record;
    SendDetail detail;
    TimePoint begun_at;
    bool written = false;  // its in-doubt outcome was decided and written back
};

// A campaign the operator should know of.
struct CampaignNote {
    std::string schema;
    std::string campaign;
    std::string record;  // the campaign record as listed, JSON text
    TimePoint at;
    std::string reason;
};

class Journal {
public:
    // Opens the journal file, creating it (and its folder) private to the user when missing. Throws
    // JournalError when the file cannot be opened, is damaged, is of another format version or
    // lacks the journal's tables; such a file is left exactly as it was. Every later read or
    // write that fails throws StorageError.
    explicit Journal(std::filesystem::path file);

    // A journal held in memory only (an SQLite ":memory:" database), for the tests: it is lost
    // with the object, and always at its path.
    struct InMemory {};
    explicit Journal(InMemory);

    ~Journal();
    Journal(Journal const&) = delete;
    Journal& operator=(Journal const&) = delete;

    std::filesystem::path const& file() const { return m_file; }

    // False when the file at the journal's path is no longer the one opened (deleted, moved or
    // replaced): what is written from then on would be lost.
    bool still_at_path() const;

    // ROOT/data/journal.sqlite3 under the application root.
    static std::filesystem::path default_file(std::filesystem::path const& root);

    ExpansionState expansion(std::string const& schema, std::string const& campaign);
    // Keeps the campaign record as listed, so that an interrupted delivery can be resumed.
    void begin_expansion(std::string const& schema, std::string const& campaign, std::string const& record_json, TimePoint now);
    void finish_expansion(std::string const& schema, std::string const& campaign, TimePoint now);
    void finish_delivery(std::string const& schema, std::string const& campaign, TimePoint now);
    // The records (as JSON text) of campaigns whose expansion is done and whose delivery is not
    // finished, oldest first.
    std::vector<std::string> interrupted_campaigns(std::string const& schema);

    // The expansion's reconciliation: a batch noted before its POST, its confirmation, a refusal.
    ExpansionStep expansion_step(std::string const& schema, std::string const& campaign);
    void begin_batch(std::string const& schema, std::string const& campaign, std::vector<std::string> const& keys, TimePoint now);
    // The back end confirmed the batch: its keys count as created, and no batch is in the air.
    void batch_created(std::string const& schema, std::string const& campaign, std::vector<std::string> const& keys);
    // A read after the batch's pause shows whatever landed: the batch is no longer in the air.
    void batch_settled(std::string const& schema, std::string const& campaign);
    void refuse_expansion(std::string const& schema, std::string const& campaign, std::string const& reason, TimePoint now);
    // Campaigns whose delivery was begun and not finished, and those whose expansion was refused.
    std::vector<CampaignNote> unfinished_campaigns();
    std::vector<CampaignNote> refused_campaigns();

    SendRecord send(std::string const& schema, std::string const& record);
    void begin_send(std::string const& schema, std::string const& record, TimePoint now);
    // The same, noting what was sent, in one transaction.
    void begin_send(std::string const& schema, std::string const& record, SendDetail const& detail, TimePoint now);
    // Another record of the same campaign, begun with the same number and text, or nothing.
    std::optional<std::string> same_send_in_campaign(std::string const& schema, std::string const& record,
                                                     SendDetail const& detail);
    void mark_in_doubt(std::string const& schema, std::string const& record);
    // The send is no longer in doubt: its outcome was settled from the chat.
    void clear_in_doubt(std::string const& schema, std::string const& record);
    std::vector<InDoubtSend> in_doubt_sends();
    // The schemas whose journal holds a send of this record.
    std::vector<std::string> schemas_of_send(std::string const& record);
    // True while the write that lists a released record of this campaign again still waits: its
    // delivery must not be noted finished before the back end lists the record.
    bool has_waiting_release(std::string const& schema, std::string const& campaign);
    std::optional<SendDetail> send_detail(std::string const& schema, std::string const& record);
    // The operator checked the chat: the record may be sent once more. Its send is forgotten (the
    // release is noted), a waiting write of its outcome is dropped, `reopen` (the record's status
    // write as "por enviar") is queued, and its campaign's delivery counts as unfinished again.
    // False when the journal holds no begun or decided send of it.
    bool release(std::string const& schema, std::string const& record, Write const& reopen, TimePoint now);
    // The outcome and the write that reports it, in one transaction. Returns the outbox entry's id.
    // When the journal cannot note it (StorageError), the outcome is held in memory, counts as
    // decided for send(), and is noted by note_held_decisions before anything else.
    std::int64_t decide(std::string const& schema, std::string const& record, std::string const& status,
                        std::string const& observation, Write const& write, TimePoint now);

    // Notes the outcomes held since a failed decide, oldest first; returns their writes' ids.
    // Throws StorageError (the rest stay held) while the journal still cannot note them.
    std::vector<std::int64_t> note_held_decisions();
    std::size_t held_decisions() const { return m_held.size(); }

    // A write that reports no new outcome (a campaign's status, an outcome written again).
    std::int64_t enqueue(std::string const& schema, Write const& write, TimePoint now);
    // True when a write for this record waits in the outbox (or, with given_up, was given up).
    bool has_write(std::string const& schema, std::string const& kind, std::string const& record, bool given_up);

    // Rounds a notification has had without an outcome; adding one returns the new count.
    int add_round(std::string const& schema, std::string const& record, TimePoint now);

    // Waiting writes due at `now`, oldest first. A write whose next try lies further ahead than its
    // own pause is due too: the clock was set back since it was postponed.
    std::vector<OutboxEntry> due_writes(TimePoint now);
    std::vector<OutboxEntry> waiting_writes();
    std::vector<OutboxEntry> given_up_writes();
    std::optional<OutboxEntry> write(std::int64_t id);
    // The back end accepted the write: it leaves the outbox.
    void acknowledge(std::int64_t id, TimePoint now);
    // A failure worth trying again: the next try waits `pause`.
    void postpone(std::int64_t id, TimePoint next_try_at, std::chrono::milliseconds next_pause);
    // A refusal for good: kept, marked given up.
    void give_up(std::int64_t id, int status, TimePoint now);

    // Removes what is older than the cutoff and no longer needed: decided sends without a write
    // of theirs in the outbox, delivered campaigns without a waiting write. Sends in doubt and
    // given-up writes stay. Returns the number of rows removed.
    int remove_older_than(TimePoint cutoff);

private:
    // Runs the work, turning SQLite's refusal into a StorageError that names the file.
    template <class Work>
    auto guarded(Work&& work) -> decltype(work());

    std::vector<OutboxEntry> entries(char const* condition, std::vector<std::int64_t> const& values);
    std::int64_t note_decision(std::string const& schema, std::string const& record, std::string const& status,
                               std::string const& observation, Write const& write, TimePoint now);

    struct HeldDecision {
        std::string schema;
        std::string record;
        std::string status;
        std::string observation;
        Write write;
        TimePoint at;
    };

    std::filesystem::path m_file;
    std::unique_ptr<platform::sqlite::Database> m_db;
    std::uint64_t m_device = 0;
    std::uint64_t m_inode = 0;
    bool m_in_memory = false;
    std::vector<HeldDecision> m_held;
};

}

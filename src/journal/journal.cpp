/*
 * Keeps a durable SQLite journal of campaign expansions, per-recipient sends and an outbox of
 * writes still to be made to the back end. Opening first reads the file to confirm it is sound and
 * of this format, and only then switches it to WAL with fully synced commits, creates any missing
 * tables and stamps the format version. Every public query runs inside `guarded`, which turns a
 * SQLite error into a `StorageError`. A decision that could not be written is kept in `m_held`,
 * answered from there by `send`, and written later by `note_held_decisions`. Outbox rows are added
 * by `enqueue`, `note_decision` and `release`, picked up by `due_writes`, and end by `acknowledge`
 * (deleted), `postpone` (retried later) or `give_up` (kept, marked).
 */
#include "journal/journal.hpp"

#include "journal/outbox.hpp"

#include "platform/files/private_files.hpp"
#include "platform/sqlite/sqlite.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace journal {

using platform::sqlite::Database;
using platform::sqlite::Statement;
using platform::sqlite::Transaction;
using platform::sqlite::Value;

namespace {

// Times are stored as whole milliseconds since the clock's epoch; `duration_cast` truncates
// anything finer.
std::int64_t millis(TimePoint time)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// Inverse of `millis`: a time round-tripped through the journal keeps only its milliseconds.
TimePoint time_of(std::int64_t ms)
{
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms)));
}

// The base format: one `expansion` row per (schema, campaign), one `send` row per (schema,
// record), and outbox rows with increasing ids. `IF NOT EXISTS` lets this run on every open.
// `expected_tables` builds its reference from this string alone, so any column added here becomes
// required of every existing file.
char const* const schema_sql = R"(
CREATE TABLE IF NOT EXISTS expansion (
    schema TEXT NOT NULL,
    campaign TEXT NOT NULL,
    record TEXT NOT NULL,
    begun_at INTEGER NOT NULL,
    done_at INTEGER,
    delivered_at INTEGER,
    PRIMARY KEY (schema, campaign));
CREATE TABLE IF NOT EXISTS send (
    schema TEXT NOT NULL,
    record TEXT NOT NULL,
    begun_at INTEGER,
    decided_at INTEGER,
    status TEXT,
    observation TEXT,
    rounds INTEGER NOT NULL DEFAULT 0,
    acknowledged_at INTEGER,
    touched_at INTEGER NOT NULL,
    PRIMARY KEY (schema, record));
CREATE TABLE IF NOT EXISTS outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    schema TEXT NOT NULL,
    kind TEXT NOT NULL,
    record TEXT NOT NULL,
    method TEXT NOT NULL,
    url TEXT NOT NULL,
    body TEXT NOT NULL,
    status TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    next_try_at INTEGER NOT NULL,
    pause_ms INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    given_up_at INTEGER,
    refusal INTEGER);
CREATE INDEX IF NOT EXISTS outbox_record ON outbox (schema, kind, record);
)";

// Tables added to the format after journals were first written: opening an older journal of the
// same format adds them, so an update of the client keeps its journal.
char const* const added_schema_sql = R"(
CREATE TABLE IF NOT EXISTS expansion_step (
    schema TEXT NOT NULL,
    campaign TEXT NOT NULL,
    batch_begun_at INTEGER,
    batch TEXT NOT NULL DEFAULT '[]',
    created TEXT NOT NULL DEFAULT '[]',
    refused_at INTEGER,
    refusal TEXT,
    PRIMARY KEY (schema, campaign));
CREATE TABLE IF NOT EXISTS send_detail (
    schema TEXT NOT NULL,
    record TEXT NOT NULL,
    campaign TEXT NOT NULL,
    recipient TEXT NOT NULL,
    text TEXT NOT NULL,
    message TEXT NOT NULL,
    in_doubt INTEGER NOT NULL DEFAULT 0,
    released_at INTEGER,
    PRIMARY KEY (schema, record));
CREATE INDEX IF NOT EXISTS send_detail_text ON send_detail (schema, campaign, recipient, text);
)";

// Each new outbox row starts with this pause in `pause_ms`; its `next_try_at` equals its creation
// time, so it is due at once.
constexpr std::chrono::milliseconds first_pause = std::chrono::seconds(5);

// The operator's reading of SQLite's refusal; SQLite's own words follow in parentheses.
std::string reason_of(platform::sqlite::Error const& error)
{
    // Every kind has a case; a kind added without one would leave this empty, so only SQLite's
    // words in parentheses would remain.
    std::string reason;
    using Kind = platform::sqlite::Error::Kind;
    switch (error.kind()) {
    case Kind::NotADatabase:
        reason = "el archivo no es una base de datos del diario";
        break;
    case Kind::Damaged:
        reason = "el archivo está dañado";
        break;
    case Kind::CannotOpen:
        reason = "no se puede abrir el archivo";
        break;
    case Kind::NoPermission:
        reason = "no hay permiso para escribir en el archivo";
        break;
    case Kind::Locked:
        reason = "otro proceso tiene el archivo bloqueado";
        break;
    case Kind::DiskFull:
        reason = "el disco está lleno";
        break;
    case Kind::Other:
        reason = "error de la base de datos";
        break;
    }
    return reason + " (" + error.what() + ")";
}

}

// For a root of `/srv/app` this gives `/srv/app/data/journal.sqlite3`.
std::filesystem::path Journal::default_file(std::filesystem::path const& root)
{
    return root / "data" / "journal.sqlite3";
}

namespace {

// The file's tables and their columns.
std::vector<std::pair<std::string, std::set<std::string>>> tables_of(Database& db)
{
    // SQLite's internal tables, such as the `sqlite_sequence` that AUTOINCREMENT creates, are left
    // out so they never count as foreign.
    std::vector<std::pair<std::string, std::set<std::string>>> tables;
    auto names = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    names.bind({});
    while (names.step())
        tables.push_back({names.text(0), {}});
    for (auto& [name, columns] : tables) {
        // The table name is bound, not pasted, so any name read from the file is safe to query.
        auto info = db.prepare("SELECT name FROM pragma_table_info(?1)");
        info.bind({name});
        while (info.step())
            columns.insert(info.text(0));
    }
    return tables;
}

// Built once, from `schema_sql` only: the tables of `added_schema_sql` are not required, so an
// older journal without them passes the check and gets them on open.
std::vector<std::pair<std::string, std::set<std::string>>> const& expected_tables()
{
    static auto const tables = [] {
        Database blank(":memory:");
        blank.execute(schema_sql);
        return tables_of(blank);
    }();
    return tables;
}

// Why the file is not a journal of this format, or nothing when it is one (or is new and empty).
// Reads only.
std::optional<std::string> foreign_format(Database& db)
{
    std::int64_t version = 0;
    {
        auto query = db.prepare("PRAGMA user_version");
        query.bind({});
        if (query.step())
            version = query.integer(0);
    }
    auto const found = tables_of(db);
    // A brand-new file created by the constructor has version 0 and no tables, and is accepted.
    if (version == 0 && found.empty())
        return std::nullopt;
    // A different non-zero version is refused before the tables are looked at.
    if (version != 0 && version != format_version)
        return "es de otra versión del formato del diario (" + std::to_string(version) + "; este programa usa la "
               + std::to_string(format_version) + ")";
    // A journal without a version is one of this format written before the version was kept, as
    // long as it has every table and column.
    for (auto const& [name, columns] : expected_tables()) {
        // Only missing tables or columns refuse the file; extra tables and columns in it are
        // ignored.
        auto table = std::find_if(found.begin(), found.end(), [&](auto const& entry) { return entry.first == name; });
        if (table == found.end())
            return "no tiene las tablas del diario (falta la tabla " + name + ")";
        for (auto const& column : columns)
            if (!table->second.contains(column))
                return "no es un diario de este formato (falta la columna " + column + " de la tabla " + name + ")";
    }
    return std::nullopt;
}

}

// The order matters: the private folder and file are made, the database is opened, then it is
// checked read-only, and only after both checks pass is anything written. Every refusal is a
// `JournalError` whose message says the file was left untouched.
Journal::Journal(std::filesystem::path file)
    : m_file(std::move(file))
{
    // Builds the error without throwing it, so each branch decides when to throw.
    auto refuse = [&](std::string const& reason) {
        return JournalError("No se puede usar el diario local " + m_file.string() + ": " + reason
                            + ". El archivo no se borró ni se modificó; revíselo o muévalo a otra carpeta antes de iniciar de nuevo.");
    };
    try {
        // The journal holds the recipients' names and numbers: its folder and the file are the
        // user's alone, whatever the umask. SQLite gives its -wal and -shm files the file's mode.
        if (m_file.has_parent_path())
            platform::files::create_private_directories(m_file.parent_path());
        // Failure here is reported through `refuse` before any SQLite work is attempted.
        platform::files::create_private_file_if_missing(m_file);
    } catch (std::exception const& e) {
        throw refuse(e.what());
    }
    try {
        m_db = std::make_unique<Database>(m_file);
        // Read before anything is written: a file that is no database, a damaged one, or one of
        // another format is refused here and left exactly as it was.
        std::string verdict;
        {
            // On a sound file `quick_check` returns one row reading `ok`; otherwise the first row
            // describes the damage, and no row at all is reported as "sin respuesta".
            auto check = m_db->prepare("PRAGMA quick_check");
            check.bind({});
            verdict = check.step() ? check.text(0) : std::string("sin respuesta");
        }
        if (verdict != "ok")
            throw refuse("el archivo está dañado (" + verdict + ")");
        if (auto reason = foreign_format(*m_db))
            throw refuse(*reason);
        // WAL with FULL sync makes each commit durable before it returns; `acknowledge` relaxes
        // this only for its own commit.
        m_db->execute("PRAGMA journal_mode=WAL");
        m_db->execute("PRAGMA synchronous=FULL");
        m_db->execute(schema_sql);
        // Runs after the base tables so an older journal gains the added ones; both are harmless
        // on a journal that already has them.
        m_db->execute(added_schema_sql);
        // An unversioned journal that passed the checks is stamped here, so later opens go by the
        // version first.
        m_db->execute("PRAGMA user_version=" + std::to_string(format_version));
        // Files an earlier run left readable by others are closed to them; a file the operator made
        // read-only was refused above, as SQLite could not write it, and stays as it was.
        for (auto const& path : {m_file, std::filesystem::path(m_file.string() + "-wal"), std::filesystem::path(m_file.string() + "-shm")}) {
            // `exists` with an error code does not throw; a `-wal` or `-shm` file that is not
            // there is simply skipped.
            std::error_code missing;
            if (std::filesystem::exists(path, missing))
                platform::files::close_to_others(path);
        }
        // The device and inode seen now are what `still_at_path` later compares against.
        auto const identity = platform::files::identity_of(m_file);
        if (!identity)
            throw refuse("el archivo desapareció al abrirlo");
        m_device = identity->device;
        m_inode = identity->inode;
    } catch (platform::sqlite::Error const& e) {
        // The database is released before refusing, so a failed construction leaves no open handle
        // on the file.
        m_db.reset();
        throw refuse(reason_of(e));
    } catch (std::filesystem::filesystem_error const& e) {
        m_db.reset();
        throw refuse(e.what());
    } catch (JournalError const&) {
        m_db.reset();
        // A refusal already built by `refuse` is passed on unchanged, after the handle is
        // released.
        throw;
    }
}

// An in-memory journal skips the file, permission and format checks, as there is nothing to
// inspect.
Journal::Journal(InMemory)
    : m_file(":memory:")
    , m_in_memory(true)
{
    m_db = std::make_unique<Database>(m_file);
    m_db->execute(schema_sql);
    m_db->execute(added_schema_sql);
    m_db->execute("PRAGMA user_version=" + std::to_string(format_version));
}

// Answers false when the path is gone or now names a different file (for example one moved away
// and recreated), by comparing device and inode with those recorded on open.
bool Journal::still_at_path() const
{
    if (m_in_memory)
        return true;
    auto const identity = platform::files::identity_of(m_file);
    return identity && identity->device == m_device && identity->inode == m_inode;
}

// Only SQLite errors are translated; any other exception passes through untouched, and the work's
// own return type is kept.
template <class Work>
auto Journal::guarded(Work&& work) -> decltype(work())
{
    try {
        return work();
    } catch (platform::sqlite::Error const& e) {
        throw StorageError("No se pudo usar el diario local " + m_file.string() + ": " + reason_of(e)
                           + "; no se envía nada hasta que se pueda escribir en él");
    }
}

Journal::~Journal() = default;

// `delivered_at` is checked before `done_at`, so a row with both set reads as `Delivered`.
ExpansionState Journal::expansion(std::string const& schema, std::string const& campaign)
{
    return guarded([&]() -> ExpansionState {
        auto query = m_db->prepare("SELECT done_at, delivered_at FROM expansion WHERE schema = ?1 AND campaign = ?2");
        query.bind({schema, campaign});
        if (!query.step())
            return ExpansionState::None;
        if (!query.is_null(1))
            return ExpansionState::Delivered;
        if (!query.is_null(0))
            return ExpansionState::Done;
        return ExpansionState::Begun;
    });
}

// Beginning again overwrites the record and clears both completion times, so a finished campaign
// reads as `Begun` once more; its `expansion_step` row is left as it was.
void Journal::begin_expansion(std::string const& schema, std::string const& campaign, std::string const& record_json,
                              TimePoint now)
{
    return guarded([&]() -> void {
        m_db->prepare("INSERT INTO expansion (schema, campaign, record, begun_at) VALUES (?1, ?2, ?3, ?4) "
                      "ON CONFLICT (schema, campaign) DO UPDATE SET record = ?3, begun_at = ?4, done_at = NULL, delivered_at = NULL")
            .run({schema, campaign, record_json, millis(now)});
    });
}

void Journal::finish_expansion(std::string const& schema, std::string const& campaign, TimePoint now)
{
    return guarded([&]() -> void {
        m_db->prepare("UPDATE expansion SET done_at = ?3 WHERE schema = ?1 AND campaign = ?2")
            .run({schema, campaign, millis(now)});
    });
}

void Journal::finish_delivery(std::string const& schema, std::string const& campaign, TimePoint now)
{
    return guarded([&]() -> void {
        m_db->prepare("UPDATE expansion SET delivered_at = ?3 WHERE schema = ?1 AND campaign = ?2")
            .run({schema, campaign, millis(now)});
    });
}

// Campaigns expanded but not yet delivered, oldest completion first; `rowid` breaks ties between
// equal times.
std::vector<std::string> Journal::interrupted_campaigns(std::string const& schema)
{
    return guarded([&]() -> std::vector<std::string> {
        auto query = m_db->prepare("SELECT record FROM expansion WHERE schema = ?1 AND done_at IS NOT NULL "
                                   "AND delivered_at IS NULL ORDER BY done_at, rowid");
        query.bind({schema});
        std::vector<std::string> records;
        while (query.step())
            records.push_back(query.text(0));
        return records;
    });
}

// A held decision is answered first, so a decision that is known but not yet written already
// counts as decided; it has no acknowledgement.
SendRecord Journal::send(std::string const& schema, std::string const& record)
{
    for (auto const& held : m_held)
        if (held.schema == schema && held.record == record)
            return SendRecord{SendState::Decided, held.status, held.observation, std::nullopt};
    return guarded([&]() -> SendRecord {
        auto query = m_db->prepare("SELECT begun_at, decided_at, status, observation, acknowledged_at FROM send WHERE schema = ?1 AND record = ?2");
        query.bind({schema, record});
        SendRecord result;
        if (!query.step())
            return result;
        // `decided_at` wins over `begun_at`; a row with neither set, such as one only counting
        // rounds, reads as the default state.
        if (!query.is_null(1)) {
            result.state = SendState::Decided;
            result.status = query.text(2);
            result.observation = query.text(3);
            if (auto acknowledged = query.optional_integer(4))
                result.acknowledged_at = time_of(*acknowledged);
        } else if (!query.is_null(0)) {
            result.state = SendState::Begun;
        }
        return result;
    });
}

// A row already decided keeps its decision, because `send` looks at `decided_at` before
// `begun_at`.
void Journal::begin_send(std::string const& schema, std::string const& record, TimePoint now)
{
    return guarded([&]() -> void {
        m_db->prepare("INSERT INTO send (schema, record, begun_at, touched_at) VALUES (?1, ?2, ?3, ?3) "
                      "ON CONFLICT (schema, record) DO UPDATE SET begun_at = ?3, touched_at = ?3")
            .run({schema, record, millis(now)});
    });
}

// With no row, an empty step is returned. Text that does not parse yields a discarded value that
// is not an array, so both lists stay empty; non-string entries are skipped.
ExpansionStep Journal::expansion_step(std::string const& schema, std::string const& campaign)
{
    return guarded([&]() -> ExpansionStep {
        auto query = m_db->prepare("SELECT batch_begun_at, created, refused_at, refusal, batch FROM expansion_step WHERE schema = ?1 AND campaign = ?2");
        query.bind({schema, campaign});
        ExpansionStep step;
        if (!query.step())
            return step;
        if (auto begun = query.optional_integer(0))
            step.batch_begun_at = time_of(*begun);
        auto created = nlohmann::json::parse(query.text(1), nullptr, false);
        if (created.is_array())
            for (auto const& key : created)
                if (key.is_string())
                    step.created.push_back(key.get<std::string>());
        if (auto refused = query.optional_integer(2)) {
            step.refused_at = time_of(*refused);
            // A refusal time with no reason stored gives an empty reason.
            step.refusal = query.is_null(3) ? std::string() : query.text(3);
        }
        auto batch = nlohmann::json::parse(query.text(4), nullptr, false);
        if (batch.is_array())
            for (auto const& key : batch)
                if (key.is_string())
                    step.batch.push_back(key.get<std::string>());
        return step;
    });
}

// Replaces any earlier batch and its time while keeping `created` and any refusal; the keys are
// stored as a JSON array.
void Journal::begin_batch(std::string const& schema, std::string const& campaign, std::vector<std::string> const& keys,
                          TimePoint now)
{
    return guarded([&]() -> void {
        auto batch = nlohmann::json(keys).dump();
        m_db->prepare("INSERT INTO expansion_step (schema, campaign, batch_begun_at, batch) VALUES (?1, ?2, ?3, ?4) "
                      "ON CONFLICT (schema, campaign) DO UPDATE SET batch_begun_at = ?3, batch = ?4")
            .run({schema, campaign, millis(now), batch});
    });
}

// Reading `created` and writing it back in one transaction keeps a concurrent writer from losing
// keys. Keys are appended, duplicates included, since each entry counts one message: two messages
// to the same key add that key twice.
void Journal::batch_created(std::string const& schema, std::string const& campaign, std::vector<std::string> const& keys)
{
    return guarded([&]() -> void {
        Transaction transaction(*m_db);
        auto created = nlohmann::json::array();
        for (auto const& key : expansion_step(schema, campaign).created)
            created.push_back(key);
        for (auto const& key : keys)
            created.push_back(key);
        m_db->prepare("INSERT INTO expansion_step (schema, campaign, created) VALUES (?1, ?2, ?3) "
                      "ON CONFLICT (schema, campaign) DO UPDATE SET created = ?3, batch_begun_at = NULL, batch = '[]'")
            .run({schema, campaign, created.dump()});
        transaction.commit();
    });
}

// Drops the batch without adding its keys to `created`; with no row it changes nothing.
void Journal::batch_settled(std::string const& schema, std::string const& campaign)
{
    return guarded([&]() -> void {
        m_db->prepare("UPDATE expansion_step SET batch_begun_at = NULL, batch = '[]' WHERE schema = ?1 AND campaign = ?2").run({schema, campaign});
    });
}

// Clears `batch_begun_at` so the refused campaign is never seen as waiting on a batch; the batch
// keys stay in the row.
void Journal::refuse_expansion(std::string const& schema, std::string const& campaign, std::string const& reason, TimePoint now)
{
    return guarded([&]() -> void {
        m_db->prepare("INSERT INTO expansion_step (schema, campaign, refused_at, refusal) VALUES (?1, ?2, ?3, ?4) "
                      "ON CONFLICT (schema, campaign) DO UPDATE SET refused_at = ?3, refusal = ?4, batch_begun_at = NULL")
            .run({schema, campaign, millis(now), reason});
    });
}

// Refused campaigns are left out. The time given is `done_at` once the expansion is done, else
// `begun_at`, and the label follows the same test.
std::vector<CampaignNote> Journal::unfinished_campaigns()
{
    return guarded([&]() -> std::vector<CampaignNote> {
        auto query = m_db->prepare("SELECT schema, campaign, record, COALESCE(done_at, begun_at), done_at IS NULL FROM expansion "
                                   "WHERE delivered_at IS NULL AND NOT EXISTS (SELECT 1 FROM expansion_step s WHERE "
                                   "s.schema = expansion.schema AND s.campaign = expansion.campaign AND s.refused_at IS NOT NULL) "
                                   "ORDER BY begun_at, rowid");
        query.bind({});
        std::vector<CampaignNote> notes;
        while (query.step())
            notes.push_back({query.text(0), query.text(1), query.text(2), time_of(query.integer(3)),
                             query.integer(4) ? "expansión sin terminar" : "entrega sin terminar"});
        return notes;
    });
}

// The LEFT JOIN keeps a refusal whose `expansion` row is gone; its record then reads as empty.
std::vector<CampaignNote> Journal::refused_campaigns()
{
    return guarded([&]() -> std::vector<CampaignNote> {
        auto query = m_db->prepare("SELECT s.schema, s.campaign, COALESCE(e.record, ''), s.refused_at, COALESCE(s.refusal, '') "
                                   "FROM expansion_step s LEFT JOIN expansion e ON e.schema = s.schema AND e.campaign = s.campaign "
                                   "WHERE s.refused_at IS NOT NULL ORDER BY s.refused_at");
        query.bind({});
        std::vector<CampaignNote> notes;
        while (query.step())
            notes.push_back({query.text(0), query.text(1), query.text(2), time_of(query.integer(3)), query.text(4)});
        return notes;
    });
}

// The send and its detail are written together or not at all; reusing a record clears its in-doubt
// flag but keeps any `released_at`.
void Journal::begin_send(std::string const& schema, std::string const& record, SendDetail const& detail, TimePoint now)
{
    return guarded([&]() -> void {
        Transaction transaction(*m_db);
        begin_send(schema, record, now);
        m_db->prepare("INSERT INTO send_detail (schema, record, campaign, recipient, text, message) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                      "ON CONFLICT (schema, record) DO UPDATE SET campaign = ?3, recipient = ?4, text = ?5, message = ?6, in_doubt = 0")
            .run({schema, record, detail.campaign, detail.recipient, detail.text, detail.message});
        transaction.commit();
    });
}

// Finds another record of the same campaign, recipient and text whose send was begun or decided;
// `release` clears both times, which is how a released record drops out here.
std::optional<std::string> Journal::same_send_in_campaign(std::string const& schema, std::string const& record,
                                                          SendDetail const& detail)
{
    return guarded([&]() -> std::optional<std::string> {
        // A released record whose send was forgotten no longer counts as sent.
        auto query = m_db->prepare("SELECT d.record FROM send_detail d JOIN send s ON s.schema = d.schema AND s.record = d.record "
                                   "WHERE d.schema = ?1 AND d.campaign = ?2 AND d.recipient = ?3 AND d.text = ?4 AND d.record <> ?5 "
                                   "AND (s.begun_at IS NOT NULL OR s.decided_at IS NOT NULL) LIMIT 1");
        query.bind({schema, detail.campaign, detail.recipient, detail.text, record});
        if (!query.step())
            return std::nullopt;
        return query.text(0);
    });
}

// With no detail row for the record this changes nothing.
void Journal::mark_in_doubt(std::string const& schema, std::string const& record)
{
    return guarded([&]() -> void {
        m_db->prepare("UPDATE send_detail SET in_doubt = 1 WHERE schema = ?1 AND record = ?2").run({schema, record});
    });
}

// With no detail row for the record this changes nothing.
void Journal::clear_in_doubt(std::string const& schema, std::string const& record)
{
    return guarded([&]() -> void {
        m_db->prepare("UPDATE send_detail SET in_doubt = 0 WHERE schema = ?1 AND record = ?2").run({schema, record});
    });
}

// A send is listed when it was begun but not decided, flagged, or carries the in-doubt
// observation, unless it was confirmed in its chat; the LEFT JOIN keeps sends without detail, with
// empty strings. Rows sort by when they began, falling back to when they were last touched.
std::vector<InDoubtSend> Journal::in_doubt_sends()
{
    return guarded([&]() -> std::vector<InDoubtSend> {
        auto query = m_db->prepare(
            "SELECT s.schema, s.record, COALESCE(d.campaign, ''), COALESCE(d.recipient, ''), COALESCE(d.text, ''), "
            "COALESCE(d.message, ''), COALESCE(s.begun_at, s.touched_at), s.decided_at IS NOT NULL FROM send s "
            "LEFT JOIN send_detail d ON d.schema = s.schema AND d.record = s.record "
            "WHERE ((s.begun_at IS NOT NULL AND s.decided_at IS NULL) OR d.in_doubt = 1 OR s.observation = ?1) "
            "AND COALESCE(s.observation, '') <> ?2 ORDER BY 7, s.record");
        // Also by its observation: the flag is set apart from the outcome, and a kill between the two
        // must not hide a send in doubt from the operator. A send confirmed from its chat is settled,
        // also when its flag could not be cleared (its outcome noted later, from the outbox).
        query.bind({std::string(in_doubt_observation), std::string(confirmed_in_chat_observation)});
        std::vector<InDoubtSend> sends;
        while (query.step()) {
            InDoubtSend send;
            send.schema = query.text(0);
            send.record = query.text(1);
            send.detail = {query.text(2), query.text(3), query.text(4), query.text(5)};
            send.begun_at = time_of(query.integer(6));
            send.written = query.integer(7) != 0;
            sends.push_back(std::move(send));
        }
        return sends;
    });
}

// Schemas in which this record has a begun or decided send, in name order.
std::vector<std::string> Journal::schemas_of_send(std::string const& record)
{
    return guarded([&]() -> std::vector<std::string> {
        auto query = m_db->prepare("SELECT schema FROM send WHERE record = ?1 AND (begun_at IS NOT NULL OR decided_at IS NOT NULL) ORDER BY schema");
        query.bind({record});
        std::vector<std::string> schemas;
        while (query.step())
            schemas.push_back(query.text(0));
        return schemas;
    });
}

// True when a released record of the campaign still has its reopening message write waiting,
// neither sent nor given up.
bool Journal::has_waiting_release(std::string const& schema, std::string const& campaign)
{
    return guarded([&]() -> bool {
        auto query = m_db->prepare("SELECT 1 FROM outbox o JOIN send_detail d ON d.schema = o.schema AND d.record = o.record "
                                   "WHERE o.schema = ?1 AND o.kind = 'message' AND o.status = 'por enviar' AND o.given_up_at IS NULL "
                                   "AND d.campaign = ?2 AND d.released_at IS NOT NULL LIMIT 1");
        query.bind({schema, campaign});
        return query.step();
    });
}

// Nothing when the record has no detail row.
std::optional<SendDetail> Journal::send_detail(std::string const& schema, std::string const& record)
{
    return guarded([&]() -> std::optional<SendDetail> {
        auto query = m_db->prepare("SELECT campaign, recipient, text, message FROM send_detail WHERE schema = ?1 AND record = ?2");
        query.bind({schema, record});
        if (!query.step())
            return std::nullopt;
        return SendDetail{query.text(0), query.text(1), query.text(2), query.text(3)};
    });
}

namespace {

// Binding the creation time to both `created_at` and `next_try_at` makes the write due
// immediately.
std::int64_t insert_write(Database& db, std::string const& schema, Write const& write, TimePoint now)
{
    db.prepare("INSERT INTO outbox (schema, kind, record, method, url, body, status, created_at, next_try_at, pause_ms) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, ?9)")
        .run({schema, write.kind, write.record, write.method, write.url, write.body, write.status, millis(now),
              static_cast<std::int64_t>(first_pause.count())});
    return db.last_insert_rowid();
}

}

// The decision, the removal of the record's waiting write of the same kind and the new write
// commit as one; given-up writes of the record are kept.
std::int64_t Journal::note_decision(std::string const& schema, std::string const& record, std::string const& status,
                                    std::string const& observation, Write const& write, TimePoint now)
{
    return guarded([&]() -> std::int64_t {
        Transaction transaction(*m_db);
        m_db->prepare("INSERT INTO send (schema, record, decided_at, status, observation, touched_at) VALUES (?1, ?2, ?3, ?4, ?5, ?3) "
                      "ON CONFLICT (schema, record) DO UPDATE SET decided_at = ?3, status = ?4, observation = ?5, touched_at = ?3")
            .run({schema, record, millis(now), status, observation});
        // An older write of the same record that still waits would report an outdated outcome.
        m_db->prepare("DELETE FROM outbox WHERE schema = ?1 AND kind = ?2 AND record = ?3 AND given_up_at IS NULL")
            .run({schema, write.kind, write.record});
        auto id = insert_write(*m_db, schema, write, now);
        transaction.commit();
        return id;
    });
}

// On a storage failure the decision is held, replacing any earlier held one for the same record so
// only the latest survives, and the error is still thrown so the caller knows it was not written.
std::int64_t Journal::decide(std::string const& schema, std::string const& record, std::string const& status,
                             std::string const& observation, Write const& write, TimePoint now)
{
    try {
        return note_decision(schema, record, status, observation, write, now);
    } catch (StorageError const&) {
        // Known but not noted: kept here so that it is neither lost nor taken as noted.
        std::erase_if(m_held, [&](HeldDecision const& held) { return held.schema == schema && held.record == record; });
        m_held.push_back({schema, record, status, observation, write, now});
        throw;
    }
}

// Held decisions are written oldest first, and each leaves `m_held` only after it was written; if
// one fails, it and all after it stay held and the error propagates.
std::vector<std::int64_t> Journal::note_held_decisions()
{
    std::vector<std::int64_t> ids;
    while (!m_held.empty()) {
        auto const& held = m_held.front();
        ids.push_back(note_decision(held.schema, held.record, held.status, held.observation, held.write, held.at));
        m_held.erase(m_held.begin());
    }
    return ids;
}

// Any waiting write of the same schema, kind and record is replaced, so at most one waits per
// record and kind.
std::int64_t Journal::enqueue(std::string const& schema, Write const& write, TimePoint now)
{
    return guarded([&]() -> std::int64_t {
        Transaction transaction(*m_db);
        m_db->prepare("DELETE FROM outbox WHERE schema = ?1 AND kind = ?2 AND record = ?3 AND given_up_at IS NULL")
            .run({schema, write.kind, write.record});
        auto id = insert_write(*m_db, schema, write, now);
        transaction.commit();
        return id;
    });
}

// With `given_up` true, any entry counts; otherwise only those still waiting.
bool Journal::has_write(std::string const& schema, std::string const& kind, std::string const& record, bool given_up)
{
    return guarded([&]() -> bool {
        auto query = m_db->prepare(given_up ? "SELECT 1 FROM outbox WHERE schema = ?1 AND kind = ?2 AND record = ?3"
                                            : "SELECT 1 FROM outbox WHERE schema = ?1 AND kind = ?2 AND record = ?3 AND given_up_at IS NULL");
        query.bind({schema, kind, record});
        return query.step();
    });
}

// Creates the row with one round when none exists; returns the count after this call, so the third
// call for a record returns 3.
int Journal::add_round(std::string const& schema, std::string const& record, TimePoint now)
{
    return guarded([&]() -> int {
        Transaction transaction(*m_db);
        m_db->prepare("INSERT INTO send (schema, record, rounds, touched_at) VALUES (?1, ?2, 1, ?3) "
                      "ON CONFLICT (schema, record) DO UPDATE SET rounds = rounds + 1, touched_at = ?3")
            .run({schema, record, millis(now)});
        auto query = m_db->prepare("SELECT rounds FROM send WHERE schema = ?1 AND record = ?2");
        query.bind({schema, record});
        int rounds = query.step() ? static_cast<int>(query.integer(0)) : 0;
        transaction.commit();
        return rounds;
    });
}

// The condition is pasted into the SQL and the values are bound in order as `?1`, `?2`, and so on;
// callers wrap this in `guarded`. Entries come oldest first, id breaking ties.
std::vector<OutboxEntry> Journal::entries(char const* condition, std::vector<std::int64_t> const& values)
{
    std::string sql = "SELECT id, schema, kind, record, method, url, body, status, created_at, next_try_at, pause_ms, "
                      "attempts, refusal FROM outbox WHERE ";
    sql += condition;
    sql += " ORDER BY created_at, id";
    auto query = m_db->prepare(sql);
    std::vector<Value> bound(values.begin(), values.end());
    query.bind(bound);
    std::vector<OutboxEntry> result;
    while (query.step()) {
        OutboxEntry entry;
        entry.id = query.integer(0);
        entry.schema = query.text(1);
        entry.write = {query.text(2), query.text(3), query.text(4), query.text(5), query.text(6), query.text(7)};
        entry.created_at = time_of(query.integer(8));
        entry.next_try_at = time_of(query.integer(9));
        entry.pause = std::chrono::milliseconds(query.integer(10));
        entry.attempts = static_cast<int>(query.integer(11));
        if (auto refusal = query.optional_integer(12))
            entry.refusal = static_cast<int>(*refusal);
        result.push_back(std::move(entry));
    }
    return result;
}

// Due when its time has come, or when its time lies more than one pause ahead, which only a clock
// set back can cause: with a 5000 ms pause and `next_try_at` 60000 ms ahead, the entry is due now.
std::vector<OutboxEntry> Journal::due_writes(TimePoint now)
{
    return guarded([&]() -> std::vector<OutboxEntry> {
        return entries("given_up_at IS NULL AND (next_try_at <= ?1 OR next_try_at > ?1 + pause_ms)", {millis(now)});
    });
}

std::vector<OutboxEntry> Journal::waiting_writes()
{
    return guarded([&]() -> std::vector<OutboxEntry> {
        return entries("given_up_at IS NULL", {});
    });
}

std::vector<OutboxEntry> Journal::given_up_writes()
{
    return guarded([&]() -> std::vector<OutboxEntry> {
        return entries("given_up_at IS NOT NULL", {});
    });
}

// Nothing when no entry has this id, given up or not.
std::optional<OutboxEntry> Journal::write(std::int64_t id)
{
    return guarded([&]() -> std::optional<OutboxEntry> {
        auto found = entries("id = ?1", {id});
        if (found.empty())
            return std::nullopt;
        return found.front();
    });
}

void Journal::acknowledge(std::int64_t id, TimePoint now)
{
    // `synchronous` is relaxed for this commit only.
    return guarded([&]() -> void {
        // Not synced on its own: an acknowledgement lost in a crash only sends the same write once
        // more, which the back end takes as it took the first. The next synced commit carries it.
        m_db->execute("PRAGMA synchronous=NORMAL");
        // Declared before the transaction, so it is destroyed after it and restores FULL sync
        // after the commit or the rollback; a failure to restore is swallowed so it cannot escape
        // a destructor.
        struct Restore {
            platform::sqlite::Database& db;
            ~Restore()
            {
                try {
                    db.execute("PRAGMA synchronous=FULL");
                } catch (std::exception const&) {
                }
            }
        } restore{*m_db};
        Transaction transaction(*m_db);
        // Only a `message` write marks its send acknowledged; the update uses the entry before the
        // entry is deleted, in the same transaction.
        m_db->prepare("UPDATE send SET acknowledged_at = ?2 FROM (SELECT schema, kind, record FROM outbox WHERE id = ?1) AS written "
                      "WHERE written.kind = 'message' AND send.schema = written.schema AND send.record = written.record")
            .run({id, millis(now)});
        m_db->prepare("DELETE FROM outbox WHERE id = ?1").run({id});
        transaction.commit();
    });
}

void Journal::postpone(std::int64_t id, TimePoint next_try_at, std::chrono::milliseconds next_pause)
{
    return guarded([&]() -> void {
        // Every postponement counts as one more attempt.
        m_db->prepare("UPDATE outbox SET next_try_at = ?2, pause_ms = ?3, attempts = attempts + 1 WHERE id = ?1")
            .run({id, millis(next_try_at), static_cast<std::int64_t>(next_pause.count())});
    });
}

void Journal::give_up(std::int64_t id, int status, TimePoint now)
{
    return guarded([&]() -> void {
        // The entry is kept with the time and the refusing status, out of `due_writes` and
        // `waiting_writes`, for the operator to see.
        m_db->prepare("UPDATE outbox SET given_up_at = ?2, refusal = ?3, attempts = attempts + 1 WHERE id = ?1")
            .run({id, millis(now), static_cast<std::int64_t>(status)});
    });
}

// Returns false, before any change is committed, when the record has no begun or decided send.
// Otherwise it forgets the send's outcome, marks its detail released and not in doubt, replaces
// its waiting message write with `reopen`, and reopens delivery of its campaign if that campaign's
// expansion was done.
bool Journal::release(std::string const& schema, std::string const& record, Write const& reopen, TimePoint now)
{
    return guarded([&]() -> bool {
        Transaction transaction(*m_db);
        auto query = m_db->prepare("SELECT 1 FROM send WHERE schema = ?1 AND record = ?2 AND (begun_at IS NOT NULL OR decided_at IS NOT NULL)");
        query.bind({schema, record});
        if (!query.step())
            return false;
        m_db->prepare("UPDATE send SET begun_at = NULL, decided_at = NULL, status = NULL, observation = NULL, acknowledged_at = NULL, "
                      "touched_at = ?3 WHERE schema = ?1 AND record = ?2")
            .run({schema, record, millis(now)});
        m_db->prepare("UPDATE send_detail SET released_at = ?3, in_doubt = 0 WHERE schema = ?1 AND record = ?2")
            .run({schema, record, millis(now)});
        m_db->prepare("DELETE FROM outbox WHERE schema = ?1 AND kind = 'message' AND record = ?2 AND given_up_at IS NULL")
            .run({schema, record});
        insert_write(*m_db, schema, reopen, now);
        m_db->prepare("UPDATE expansion SET delivered_at = NULL WHERE schema = ?1 AND done_at IS NOT NULL AND campaign = "
                      "(SELECT campaign FROM send_detail WHERE schema = ?1 AND record = ?2)")
            .run({schema, record});
        transaction.commit();
        return true;
    });
}

// The returned count covers only the deleted `send` and `expansion` rows, not the detail and step
// rows removed with them.
int Journal::remove_older_than(TimePoint cutoff)
{
    return guarded([&]() -> int {
        Transaction transaction(*m_db);
        auto limit = millis(cutoff);
        // A decided send goes only when no outbox entry of its message remains, given up or not.
        m_db->prepare("DELETE FROM send WHERE decided_at IS NOT NULL AND touched_at < ?1 AND NOT EXISTS "
                      "(SELECT 1 FROM outbox WHERE outbox.schema = send.schema AND outbox.kind = 'message' AND outbox.record = send.record)")
            .run({limit});
        int removed = m_db->changes();
        // A notification's rounds without an outcome are a guard that is no longer needed after a month.
        m_db->prepare("DELETE FROM send WHERE begun_at IS NULL AND decided_at IS NULL AND touched_at < ?1").run({limit});
        removed += m_db->changes();
        // A delivered expansion goes only when no campaign write for it still waits.
        m_db->prepare("DELETE FROM expansion WHERE delivered_at IS NOT NULL AND delivered_at < ?1 AND NOT EXISTS "
                      "(SELECT 1 FROM outbox WHERE outbox.schema = expansion.schema AND outbox.kind = 'campaign' "
                      "AND outbox.record = expansion.campaign AND outbox.given_up_at IS NULL)")
            .run({limit});
        removed += m_db->changes();
        // What is kept beside a send or an expansion goes with it.
        m_db->prepare("DELETE FROM send_detail WHERE NOT EXISTS (SELECT 1 FROM send WHERE send.schema = send_detail.schema "
                      "AND send.record = send_detail.record)").run();
        // Steps whose expansion is gone, except refused ones, which are kept so
        // `refused_campaigns` still lists them.
        m_db->prepare("DELETE FROM expansion_step WHERE refused_at IS NULL AND NOT EXISTS (SELECT 1 FROM expansion WHERE "
                      "expansion.schema = expansion_step.schema AND expansion.campaign = expansion_step.campaign)").run();
        transaction.commit();
        return removed;
    });
}

}

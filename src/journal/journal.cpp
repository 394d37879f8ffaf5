#include "journal/journal.hpp"

#include "platform/sqlite/sqlite.hpp"

namespace journal {

using platform::sqlite::Database;
using platform::sqlite::Statement;
using platform::sqlite::Transaction;
using platform::sqlite::Value;

namespace {

Journal* g_installed = nullptr;

std::int64_t millis(TimePoint time)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

TimePoint time_of(std::int64_t ms)
{
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms)));
}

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

constexpr std::chrono::milliseconds first_pause = std::chrono::seconds(5);

// The operator's reading of SQLite's refusal; SQLite's own words follow in parentheses.
std::string reason_of(platform::sqlite::Error const& error)
{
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

std::filesystem::path Journal::default_file(std::filesystem::path const& root)
{
    return root / "data" / "journal.sqlite3";
}

Journal::Journal(std::filesystem::path file)
    : m_file(std::move(file))
{
    auto refuse = [&](std::string const& reason) {
        return JournalError("No se puede usar el diario local " + m_file.string() + ": " + reason
                            + ". El archivo no se borró ni se modificó; revíselo o muévalo a otra carpeta antes de iniciar de nuevo.");
    };
    std::error_code error;
    if (m_file.has_parent_path())
        std::filesystem::create_directories(m_file.parent_path(), error);
    if (error)
        throw refuse(error.message());
    try {
        m_db = std::make_unique<Database>(m_file);
        // Read before anything is written: a file that is no database, or a damaged one, is
        // refused here and left exactly as it was.
        std::string verdict;
        {
            auto check = m_db->prepare("PRAGMA quick_check");
            check.bind({});
            verdict = check.step() ? check.text(0) : std::string("sin respuesta");
        }
        if (verdict != "ok")
            throw refuse("el archivo está dañado (" + verdict + ")");
        m_db->execute("PRAGMA journal_mode=WAL");
        m_db->execute("PRAGMA synchronous=FULL");
        m_db->execute(schema_sql);
    } catch (platform::sqlite::Error const& e) {
        m_db.reset();
        throw refuse(reason_of(e));
    } catch (JournalError const&) {
        m_db.reset();
        throw;
    }
}

Journal::~Journal() = default;

ExpansionState Journal::expansion(std::string const& schema, std::string const& campaign)
{
    auto query = m_db->prepare("SELECT done_at, delivered_at FROM expansion WHERE schema = ?1 AND campaign = ?2");
    query.bind({schema, campaign});
    if (!query.step())
        return ExpansionState::None;
    if (!query.is_null(1))
        return ExpansionState::Delivered;
    if (!query.is_null(0))
        return ExpansionState::Done;
    return ExpansionState::Begun;
}

void Journal::begin_expansion(std::string const& schema, std::string const& campaign, std::string const& record_json,
                              TimePoint now)
{
    m_db->prepare("INSERT INTO expansion (schema, campaign, record, begun_at) VALUES (?1, ?2, ?3, ?4) "
                  "ON CONFLICT (schema, campaign) DO UPDATE SET record = ?3, begun_at = ?4, done_at = NULL, delivered_at = NULL")
        .run({schema, campaign, record_json, millis(now)});
}

void Journal::finish_expansion(std::string const& schema, std::string const& campaign, TimePoint now)
{
    m_db->prepare("UPDATE expansion SET done_at = ?3 WHERE schema = ?1 AND campaign = ?2")
        .run({schema, campaign, millis(now)});
}

void Journal::finish_delivery(std::string const& schema, std::string const& campaign, TimePoint now)
{
    m_db->prepare("UPDATE expansion SET delivered_at = ?3 WHERE schema = ?1 AND campaign = ?2")
        .run({schema, campaign, millis(now)});
}

std::vector<std::string> Journal::interrupted_campaigns(std::string const& schema)
{
    auto query = m_db->prepare("SELECT record FROM expansion WHERE schema = ?1 AND done_at IS NOT NULL "
                               "AND delivered_at IS NULL ORDER BY done_at, rowid");
    query.bind({schema});
    std::vector<std::string> records;
    while (query.step())
        records.push_back(query.text(0));
    return records;
}

SendRecord Journal::send(std::string const& schema, std::string const& record)
{
    auto query = m_db->prepare("SELECT begun_at, decided_at, status, observation, acknowledged_at FROM send WHERE schema = ?1 AND record = ?2");
    query.bind({schema, record});
    SendRecord result;
    if (!query.step())
        return result;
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
}

void Journal::begin_send(std::string const& schema, std::string const& record, TimePoint now)
{
    m_db->prepare("INSERT INTO send (schema, record, begun_at, touched_at) VALUES (?1, ?2, ?3, ?3) "
                  "ON CONFLICT (schema, record) DO UPDATE SET begun_at = ?3, touched_at = ?3")
        .run({schema, record, millis(now)});
}

namespace {

std::int64_t insert_write(Database& db, std::string const& schema, Write const& write, TimePoint now)
{
    db.prepare("INSERT INTO outbox (schema, kind, record, method, url, body, status, created_at, next_try_at, pause_ms) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, ?9)")
        .run({schema, write.kind, write.record, write.method, write.url, write.body, write.status, millis(now),
              static_cast<std::int64_t>(first_pause.count())});
    return db.last_insert_rowid();
}

}

std::int64_t Journal::decide(std::string const& schema, std::string const& record, std::string const& status,
                             std::string const& observation, Write const& write, TimePoint now)
{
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
}

std::int64_t Journal::enqueue(std::string const& schema, Write const& write, TimePoint now)
{
    Transaction transaction(*m_db);
    m_db->prepare("DELETE FROM outbox WHERE schema = ?1 AND kind = ?2 AND record = ?3 AND given_up_at IS NULL")
        .run({schema, write.kind, write.record});
    auto id = insert_write(*m_db, schema, write, now);
    transaction.commit();
    return id;
}

bool Journal::has_write(std::string const& schema, std::string const& kind, std::string const& record, bool given_up)
{
    auto query = m_db->prepare(given_up ? "SELECT 1 FROM outbox WHERE schema = ?1 AND kind = ?2 AND record = ?3"
                                        : "SELECT 1 FROM outbox WHERE schema = ?1 AND kind = ?2 AND record = ?3 AND given_up_at IS NULL");
    query.bind({schema, kind, record});
    return query.step();
}

int Journal::add_round(std::string const& schema, std::string const& record, TimePoint now)
{
    Transaction transaction(*m_db);
    m_db->prepare("INSERT INTO send (schema, record, rounds, touched_at) VALUES (?1, ?2, 1, ?3) "
                  "ON CONFLICT (schema, record) DO UPDATE SET rounds = rounds + 1, touched_at = ?3")
        .run({schema, record, millis(now)});
    auto query = m_db->prepare("SELECT rounds FROM send WHERE schema = ?1 AND record = ?2");
    query.bind({schema, record});
    int rounds = query.step() ? static_cast<int>(query.integer(0)) : 0;
    transaction.commit();
    return rounds;
}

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

std::vector<OutboxEntry> Journal::due_writes(TimePoint now)
{
    return entries("given_up_at IS NULL AND next_try_at <= ?1", {millis(now)});
}

std::vector<OutboxEntry> Journal::waiting_writes()
{
    return entries("given_up_at IS NULL", {});
}

std::vector<OutboxEntry> Journal::given_up_writes()
{
    return entries("given_up_at IS NOT NULL", {});
}

std::optional<OutboxEntry> Journal::write(std::int64_t id)
{
    auto found = entries("id = ?1", {id});
    if (found.empty())
        return std::nullopt;
    return found.front();
}

void Journal::acknowledge(std::int64_t id, TimePoint now)
{
    // Not synced on its own: an acknowledgement lost in a crash only sends the same write once
    // more, which the back end takes as it took the first. The next synced commit carries it.
    m_db->execute("PRAGMA synchronous=NORMAL");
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
    m_db->prepare("UPDATE send SET acknowledged_at = ?2 FROM (SELECT schema, kind, record FROM outbox WHERE id = ?1) AS written "
                  "WHERE written.kind = 'message' AND send.schema = written.schema AND send.record = written.record")
        .run({id, millis(now)});
    m_db->prepare("DELETE FROM outbox WHERE id = ?1").run({id});
    transaction.commit();
}

void Journal::postpone(std::int64_t id, TimePoint next_try_at, std::chrono::milliseconds next_pause)
{
    m_db->prepare("UPDATE outbox SET next_try_at = ?2, pause_ms = ?3, attempts = attempts + 1 WHERE id = ?1")
        .run({id, millis(next_try_at), static_cast<std::int64_t>(next_pause.count())});
}

void Journal::give_up(std::int64_t id, int status, TimePoint now)
{
    m_db->prepare("UPDATE outbox SET given_up_at = ?2, refusal = ?3, attempts = attempts + 1 WHERE id = ?1")
        .run({id, millis(now), static_cast<std::int64_t>(status)});
}

int Journal::remove_older_than(TimePoint cutoff)
{
    Transaction transaction(*m_db);
    auto limit = millis(cutoff);
    m_db->prepare("DELETE FROM send WHERE decided_at IS NOT NULL AND touched_at < ?1 AND NOT EXISTS "
                  "(SELECT 1 FROM outbox WHERE outbox.schema = send.schema AND outbox.kind = 'message' AND outbox.record = send.record)")
        .run({limit});
    int removed = m_db->changes();
    // A notification's rounds without an outcome are a guard that is no longer needed after a month.
    m_db->prepare("DELETE FROM send WHERE begun_at IS NULL AND decided_at IS NULL AND touched_at < ?1").run({limit});
    removed += m_db->changes();
    m_db->prepare("DELETE FROM expansion WHERE delivered_at IS NOT NULL AND delivered_at < ?1 AND NOT EXISTS "
                  "(SELECT 1 FROM outbox WHERE outbox.schema = expansion.schema AND outbox.kind = 'campaign' "
                  "AND outbox.record = expansion.campaign AND outbox.given_up_at IS NULL)")
        .run({limit});
    removed += m_db->changes();
    transaction.commit();
    return removed;
}

Journal* installed()
{
    return g_installed;
}

ScopedJournal::ScopedJournal(Journal& journal)
    : m_previous(g_installed)
{
    g_installed = &journal;
}

ScopedJournal::~ScopedJournal()
{
    g_installed = m_previous;
}

}

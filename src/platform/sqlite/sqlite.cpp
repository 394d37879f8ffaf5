/*
 * Wraps one SQLite connection, its prepared statements and its transactions. Database opens the
 * file and runs plain SQL. Statement compiles one statement, binds the values in order, steps
 * through the rows and reads columns. Transaction begins a write at construction and rolls it back
 * at destruction unless commit ran. Each failure becomes an Error that holds SQLite's message and
 * its primary result code.
 */
#include "platform/sqlite/sqlite.hpp"

#include "platform/files/locations.hpp"

#include <sqlite3.h>

namespace platform::sqlite {

namespace {

[[noreturn]] void fail(sqlite3* db, int code)
{
    // With a connection the message is the connection's last error; without one it is the generic
    // text for the code.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    // The mask keeps the primary result code, which is the low byte of an extended code.
    throw Error(message, code & 0xFF);
}

}

Error::Kind Error::kind() const
{
    // Groups primary codes into the cases callers act on. Any code not listed, including
    // SQLITE_OK, is Other.
    switch (m_code) {
    case SQLITE_NOTADB:
        return Kind::NotADatabase;
    case SQLITE_CORRUPT:
        return Kind::Damaged;
    case SQLITE_CANTOPEN:
        return Kind::CannotOpen;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return Kind::NoPermission;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return Kind::Locked;
    case SQLITE_FULL:
        return Kind::DiskFull;
    default:
        return Kind::Other;
    }
}

Database::Database(std::filesystem::path const& path)
{
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    // SQLite takes the file name as UTF-8 on every system.
    int result = sqlite3_open_v2(platform::files::utf8_of(path).c_str(), &m_db, flags, nullptr);
    // sqlite3_open_v2 may return a handle even when it fails, so it is closed before the throw.
    // The destructor never runs for a constructor that threw.
    if (result != SQLITE_OK) {
        std::string message = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(result);
        sqlite3_close(m_db);
        m_db = nullptr;
        throw Error(message, result & 0xFF);
    }
    // Extended codes off: errors report primary codes, the ones kind() switches on.
    sqlite3_extended_result_codes(m_db, 0);
    // Another process of ours holding the file (a leftover run being ended) gets a few seconds.
    sqlite3_busy_timeout(m_db, 5000);
}

Database::~Database()
{
    // close_v2 defers the close until every statement still open is finalised, so the order of
    // destruction does not matter.
    sqlite3_close_v2(m_db);
}

void Database::execute(std::string_view sql)
{
    // Copied because sqlite3_exec needs a NUL-terminated string; it runs every statement in the
    // text.
    std::string text(sql);
    char* error = nullptr;
    int result = sqlite3_exec(m_db, text.c_str(), nullptr, nullptr, &error);
    if (result != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errstr(result);
        // sqlite3_exec allocates the message, so it is freed with sqlite3_free.
        sqlite3_free(error);
        throw Error(message, result & 0xFF);
    }
}

Statement Database::prepare(std::string_view sql)
{
    return Statement(*this, sql);
}

std::int64_t Database::last_insert_rowid() const
{
    return sqlite3_last_insert_rowid(m_db);
}

int Database::changes() const
{
    return sqlite3_changes(m_db);
}

Statement::Statement(Database& database, std::string_view sql)
    : m_database(&database)
{
    // The length is passed, so the view needs no NUL. Only the first statement in sql is compiled;
    // any later text is not run.
    int result = sqlite3_prepare_v2(database.handle(), sql.data(), static_cast<int>(sql.size()), &m_statement, nullptr);
    if (result != SQLITE_OK)
        fail(database.handle(), result);
}

Statement::~Statement()
{
    sqlite3_finalize(m_statement);
}

Statement::Statement(Statement&& other) noexcept
    : m_database(other.m_database)
    , m_statement(other.m_statement)
{
    // The moved-from object now finalises a null pointer, which SQLite ignores.
    other.m_statement = nullptr;
}

Statement& Statement::bind(std::vector<Value> const& values)
{
    // Reset and cleared bindings let one statement be reused. Parameters past the given values
    // read as NULL. Example: {7, "a"} binds ?1 = 7 and ?2 = 'a'.
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
    int index = 1;
    for (auto const& value : values) {
        int result = SQLITE_OK;
        if (auto const* number = std::get_if<std::int64_t>(&value))
            result = sqlite3_bind_int64(m_statement, index, *number);
        else if (auto const* text = std::get_if<std::string>(&value))
            result = sqlite3_bind_text(m_statement, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
        else
            result = sqlite3_bind_null(m_statement, index);
        if (result != SQLITE_OK)
            fail(m_database->handle(), result);
        ++index;
    }
    return *this;
}

bool Statement::step()
{
    int result = sqlite3_step(m_statement);
    if (result == SQLITE_ROW)
        return true;
    if (result == SQLITE_DONE)
        return false;
    int code = result;
    // The message is read before the reset, because the reset may replace it.
    std::string message = sqlite3_errmsg(m_database->handle());
    sqlite3_reset(m_statement);
    throw Error(message, code & 0xFF);
}

void Statement::run(std::vector<Value> const& values)
{
    bind(values);
    while (step()) {
    }
    // The final reset releases the statement's hold on the database until the next bind.
    sqlite3_reset(m_statement);
}

std::int64_t Statement::integer(int column) const
{
    // A NULL column reads as 0 here; optional_integer tells the two apart.
    return sqlite3_column_int64(m_statement, column);
}

std::optional<std::int64_t> Statement::optional_integer(int column) const
{
    if (is_null(column))
        return std::nullopt;
    return integer(column);
}

std::string Statement::text(int column) const
{
    auto const* bytes = reinterpret_cast<char const*>(sqlite3_column_text(m_statement, column));
    if (!bytes)
        return {};
    // sqlite3_column_bytes is called after sqlite3_column_text, so the length matches the UTF-8
    // text returned.
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column)));
}

bool Statement::is_null(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

Transaction::Transaction(Database& database)
    : m_database(database)
{
    // IMMEDIATE takes the write lock now, waiting up to the busy timeout, so a write later in the
    // transaction cannot fail on SQLITE_BUSY.
    m_database.execute("BEGIN IMMEDIATE");
}

Transaction::~Transaction()
{
    // The destructor swallows every failure so that it never throws during unwinding.
    if (m_done)
        return;
    try {
        m_database.execute("ROLLBACK");
    } catch (std::exception const&) {
        // A rollback that fails leaves SQLite's own automatic rollback to do the work.
    }
}

void Transaction::commit()
{
    // If COMMIT throws, m_done stays false and the destructor still tries ROLLBACK.
    m_database.execute("COMMIT");
    m_done = true;
}

}

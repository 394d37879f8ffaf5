#pragma once

// A small RAII layer over SQLite: one connection, prepared statements with bound parameters (no
// SQL is ever built from values), and transactions that roll back unless committed. Errors are
// std::runtime_error carrying SQLite's own message.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace platform::sqlite {

class Error : public std::runtime_error {
public:
    Error(std::string const& message, int code)
        : std::runtime_error(message)
        , m_code(code)
    {
    }
    // SQLite's primary result code (SQLITE_CORRUPT, SQLITE_NOTADB, SQLITE_BUSY ...).
    int code() const { return m_code; }

    enum class Kind { NotADatabase, Damaged, CannotOpen, NoPermission, Locked, DiskFull, Other };
    Kind kind() const;

private:
    int m_code;
};

// A value bound to a parameter or read from a column.
using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;

class Statement;

class Database {
public:
    // Opens (creating when missing) the database file. Nothing is read or written yet: a file
    // that is no database shows only at the first statement.
    explicit Database(std::filesystem::path const& path);
    ~Database();
    Database(Database const&) = delete;
    Database& operator=(Database const&) = delete;

    // Runs SQL without parameters (schema, pragmas); every row is ignored.
    void execute(std::string_view sql);
    Statement prepare(std::string_view sql);
    std::int64_t last_insert_rowid() const;
    int changes() const;

    sqlite3* handle() const { return m_db; }

private:
    sqlite3* m_db = nullptr;
};

class Statement {
public:
    Statement(Database& database, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement(Statement const&) = delete;
    Statement& operator=(Statement const&) = delete;

    // Binds the values to ?1, ?2 ... in order, after a reset.
    Statement& bind(std::vector<Value> const& values);
    // Steps once: true when a row is ready to be read.
    bool step();
    // Runs to the end, ignoring rows.
    void run(std::vector<Value> const& values = {});

    std::int64_t integer(int column) const;
    std::optional<std::int64_t> optional_integer(int column) const;
    std::string text(int column) const;
    bool is_null(int column) const;

private:
    Database* m_database;
    sqlite3_stmt* m_statement = nullptr;
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless commit() ran.
class Transaction {
public:
    explicit Transaction(Database& database);
    ~Transaction();
    Transaction(Transaction const&) = delete;
    Transaction& operator=(Transaction const&) = delete;
    void commit();

private:
    Database& m_database;
    bool m_done = false;
};

}

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

struct sqlite3;

namespace tovak::storage {

using Error = std::string;
template <typename T>
using Result = tl::expected<T, Error>;

struct Blob {
    std::string bytes;
};

// One bound parameter or one column value.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

struct Row {
    std::vector<Value> columns;

    // Lenient accessors: NULL reads as "" or 0, numbers are converted.
    std::string text(std::size_t i) const;
    std::int64_t integer(std::size_t i) const;
    double real(std::size_t i) const;
    bool is_null(std::size_t i) const;
};

// The server's one way to SQLite: a single connection shared by all threads. Every call takes
// the connection's mutex; `transaction`, `Statement` and `Transaction` (statement.h) hold it
// across several statements. The mutex is recursive, so helpers may be called from inside it.
class Database {
  public:
    // Opens (creating if needed) the file with mode 0600, WAL journal and foreign keys.
    static Result<std::unique_ptr<Database>> open(const std::filesystem::path& file);
    // A private in-memory database, for tests.
    static Result<std::unique_ptr<Database>> open_in_memory();

    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs one or more statements without parameters.
    Result<void> exec(std::string_view sql);

    // Runs one statement with positional parameters (?1, ?2 …); returns the changed row count.
    Result<std::int64_t> run(std::string_view sql, std::initializer_list<Value> params = {});
    Result<std::int64_t> run(std::string_view sql, const std::vector<Value>& params);

    // Runs one statement and collects every row.
    Result<std::vector<Row>> query(std::string_view sql, std::initializer_list<Value> params = {});
    Result<std::vector<Row>> query(std::string_view sql, const std::vector<Value>& params);

    // First row, or nullopt when the statement yields none.
    Result<std::optional<Row>> query_one(std::string_view sql,
                                         std::initializer_list<Value> params = {});

    std::int64_t last_insert_rowid();

    // Applies the schema steps of one module in order, each exactly once across runs.
    // Append new steps at the end; never edit or reorder steps that have shipped.
    Result<void> migrate(std::string_view module, const std::vector<std::string>& steps);

    // Shorthand for a module whose schema has a single step.
    Result<void> ensure_schema(std::string_view module, std::string_view sql);

    // Runs `body` inside BEGIN IMMEDIATE … COMMIT; rolls back when it returns an error.
    Result<void> transaction(const std::function<Result<void>()>& body);

    // The database in SQLite's file format, as bytes.
    Result<std::string> serialize();
    // A private in-memory database made from such bytes, which may come from anywhere: its
    // schema is not trusted to run code, and it is opened in defensive mode.
    static Result<std::unique_ptr<Database>> open_image(std::string_view image);
    // The same for a database file too large to hold in memory, read where it lies: read-only.
    static Result<std::unique_ptr<Database>> open_untrusted_file(const std::filesystem::path& file);
    // A compacted copy of the whole database written to `file`, which must not exist or be
    // empty; created with mode 0600 like the database itself.
    Result<void> copy_into(const std::filesystem::path& file);
    // Runs `body` with another database file attached under `name`, inside one deferred
    // transaction (so `body` reads one state of this database and writes only where it names),
    // holding the connection throughout; the file is detached again whatever `body` returns.
    Result<void> with_attached(const std::filesystem::path& file, std::string_view name,
                               const std::function<Result<void>()>& body);

    const std::filesystem::path& path() const { return path_; }

  private:
    friend class Statement;
    friend class Transaction;

    Database(sqlite3* handle, std::filesystem::path path);
    static Result<std::unique_ptr<Database>> open_private_memory();
    Result<std::int64_t> step_all(std::string_view sql, const Value* params, std::size_t count,
                                  std::vector<Row>* rows);

    std::recursive_mutex mutex_;
    sqlite3* handle_;
    std::filesystem::path path_;
};

}  // namespace tovak::storage

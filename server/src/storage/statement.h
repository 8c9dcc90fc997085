// Prepared statements and nesting transactions on a `Database`, for code that steps through
// rows, reuses one statement for many rows or groups statements into one change. Every value
// reaches SQL through bound parameters only.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "storage/database.h"

struct sqlite3_stmt;

namespace tovak::storage {

// Holds the connection's lock while it lives, so its rows are not interleaved with another
// thread's statements.
class Statement {
  public:
    Statement(Database& db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    const std::string& error() const { return error_; }

    // 1-based parameter index, as in SQLite.
    Statement& bind(int index, const Value& value);

    // The next row: false when there is none or on failure (then error() is set).
    bool next();
    // Runs to completion; false (with error()) on failure.
    bool run();
    // Makes the statement ready to run again with new bindings.
    void reset();

    std::int64_t column_int(int col) const;
    std::string column_text(int col) const;
    Value column_value(int col) const;

  private:
    Database& db_;
    std::unique_lock<std::recursive_mutex> lock_;
    sqlite3_stmt* stmt_ = nullptr;
    std::string error_;
};

// A savepoint: commits on `commit()`, rolls back when left without it. Nests inside an open
// transaction, so stores work alone and inside a caller's transaction alike. Holds the
// connection's lock while it lives.
class Transaction {
  public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool begun() const { return begun_; }
    const std::string& error() const { return error_; }
    Result<void> commit();

  private:
    Database& db_;
    std::unique_lock<std::recursive_mutex> lock_;
    bool begun_ = false;
    bool done_ = false;
    std::string error_;
};

}  // namespace tovak::storage

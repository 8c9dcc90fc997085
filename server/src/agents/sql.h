// Thin RAII helpers over the SQLite C interface for the user-data tables (records, learned
// phrases). Every value reaches SQL through bound parameters only.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tovak::agents {

class Statement {
  public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    const std::string& error() const { return error_; }

    // 1-based parameter index, as in SQLite.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, std::int64_t value);
    Statement& bind_blob(int index, const void* data, std::size_t size);

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    // Runs to completion; false (with error()) on failure.
    bool run();

    std::int64_t column_int(int col) const;
    std::string column_text(int col) const;
    sqlite3_stmt* raw() const { return stmt_; }

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    std::string error_;
};

// Runs one or more statements without parameters (schema, transactions).
tl::expected<void, std::string> exec_sql(sqlite3* db, std::string_view sql);

// Commits on `commit()`, rolls back when left without it. Nests inside an open transaction.
class Transaction {
  public:
    explicit Transaction(sqlite3* db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool begun() const { return begun_; }
    tl::expected<void, std::string> commit();

  private:
    sqlite3* db_;
    bool begun_ = false;
    bool done_ = false;
};

}  // namespace tovak::agents

/*
 * Prepares, binds and steps SQLite statements, and groups writes under a named savepoint. A
 * Statement whose SQL did not compile holds a null handle: its binds do nothing and step() reports
 * misuse, so a caller can chain binds and look at the result of run() alone. Transaction sends its
 * savepoint commands through exec_sql() and undoes the work unless commit() succeeded.
 */
#include "agents/sql.h"

namespace tovak::agents {

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK) {
        error_ = sqlite3_errmsg(db);
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::string_view text) {
    if (stmt_) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may die before step().
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
    }
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
    if (stmt_) sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT);
    return *this;
}

int Statement::step() {
    if (!stmt_) return SQLITE_MISUSE;
    const int rc = sqlite3_step(stmt_);
    // The message is read at once, because a later call on the same connection would replace it.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) error_ = sqlite3_errmsg(db_);
    return rc;
}

bool Statement::run() {
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) rc = step();
    return rc == SQLITE_DONE;
}

std::int64_t Statement::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::column_text(int col) const {
    const auto* text = sqlite3_column_text(stmt_, col);
    if (!text) return {};
    // The length comes from SQLite, so text with a zero byte inside is not cut short.
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

tl::expected<void, std::string> exec_sql(sqlite3* db, std::string_view sql) {
    char* err = nullptr;
    // sqlite3_exec needs a terminating zero, which a string_view does not promise.
    const std::string owned(sql);
    if (sqlite3_exec(db, owned.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string message = err ? err : "sqlite error";
        sqlite3_free(err);
        return tl::unexpected(message);
    }
    return {};
}

// A savepoint rather than BEGIN, so that the stores also work inside a caller's transaction.
Transaction::Transaction(sqlite3* db) : db_(db) {
    begun_ = exec_sql(db, "SAVEPOINT agents_tx").has_value();
}

Transaction::~Transaction() {
    // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then removes it.
    if (begun_ && !done_) (void)exec_sql(db_, "ROLLBACK TO agents_tx; RELEASE agents_tx");
}

tl::expected<void, std::string> Transaction::commit() {
    if (!begun_) return tl::unexpected(std::string("transaction not started"));
    auto result = exec_sql(db_, "RELEASE agents_tx");
    if (result) done_ = true;
    return result;
}

}  // namespace tovak::agents

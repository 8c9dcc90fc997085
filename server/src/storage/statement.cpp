/*
 * Steps prepared statements and groups changes in savepoints, with both classes locking the
 * Database's recursive mutex for their lifetime. Failures are kept in error_ rather than thrown,
 * so callers check after use.
 */
#include "storage/statement.h"

#include "storage/sqlite_values.h"

namespace tovak::storage {

Statement::Statement(Database& db, std::string_view sql) : db_(db), lock_(db.mutex_) {
    if (sqlite3_prepare_v2(db.handle_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK) {
        error_ = sqlite3_errmsg(db.handle_);
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, const Value& value) {
    // An error stays set through later steps, so run() returns false after a failed bind until
    // reset() clears it.
    if (stmt_ && bind_value(stmt_, index, value) != SQLITE_OK) {
        error_ = sqlite3_errmsg(db_.handle_);
    }
    return *this;
}

bool Statement::next() {
    if (!stmt_) return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) error_ = sqlite3_errmsg(db_.handle_);
    return false;
}

bool Statement::run() {
    if (!stmt_) return false;
    while (next()) {
    }
    return error_.empty();
}

void Statement::reset() {
    if (!stmt_) return;
    // Bindings survive a reset; parameters not bound again keep their old values.
    sqlite3_reset(stmt_);
    error_.clear();
}

std::int64_t Statement::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::column_text(int col) const {
    const auto* text = sqlite3_column_text(stmt_, col);
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

Value Statement::column_value(int col) const { return storage::column_value(stmt_, col); }

Transaction::Transaction(Database& db) : db_(db), lock_(db.mutex_) {
    auto begun = db.exec("SAVEPOINT storage_tx");
    begun_ = begun.has_value();
    if (!begun) error_ = begun.error();
}

Transaction::~Transaction() {
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE must follow to
    // remove it.
    if (begun_ && !done_) (void)db_.exec("ROLLBACK TO storage_tx; RELEASE storage_tx");
}

Result<void> Transaction::commit() {
    if (!begun_) return tl::unexpected(error_.empty() ? "transaction not started" : error_);
    auto released = db_.exec("RELEASE storage_tx");
    // After a failed release done_ stays false, and the destructor rolls back.
    if (released) done_ = true;
    return released;
}

}  // namespace tovak::storage

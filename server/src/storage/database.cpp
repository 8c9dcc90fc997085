/*
 * Wraps one SQLite connection behind a recursive mutex and turns its C calls into `Result` values.
 * `run` and `query` both go through `step_all`, which prepares one statement, binds its parameters
 * with `bind_value`, steps it to the end and collects rows with `column_value` when asked. `exec`
 * takes plain SQL text and carries the BEGIN and COMMIT that `transaction`, `with_attached` and
 * `migrate` build on. Those three keep the mutex locked across their inner calls, so statements of
 * other threads cannot land in their transactions.
 */
#include "storage/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "storage/sqlite_values.h"

namespace tovak::storage {
namespace {

// The handle is null when SQLite could not even allocate it. Otherwise the message belongs to the
// connection's latest call, so copy it here before closing the handle or using it again.
std::string describe(sqlite3* db, std::string_view what) {
    std::string out(what);
    out += ": ";
    out += db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    return out;
}

// Creating the file ourselves gives it mode 0600 from the first byte; SQLite's journal
// and WAL files copy the database file's mode.
Result<void> create_private_file(const std::filesystem::path& file) {
    // There is no O_TRUNC because `open` also comes through here for an existing database, whose
    // content must stay. The mode argument counts only for a newly created file; fchmod narrows
    // one that was already there.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return tl::unexpected("cannot create " + file.string());
    ::fchmod(fd, 0600);
    ::close(fd);
    return {};
}

}  // namespace

Value column_value(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
        case SQLITE_FLOAT:
            return sqlite3_column_double(stmt, i);
        case SQLITE_TEXT: {
            // Fetch the text before its length: the call may convert to UTF-8 and change the byte
            // count. Using the length keeps embedded NULs.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        }
        case SQLITE_BLOB: {
            const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, i));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
            // SQLite gives a null pointer for a zero-length blob; it becomes an empty Blob,
            // distinct from NULL.
            return Blob{data == nullptr ? std::string() : std::string(data, size)};
        }
        default:
            return nullptr;
    }
}

// Parameter indexes start at 1. SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so
// `value` need not outlive it. An empty string still has a non-null data(), so it binds as '' and
// not as NULL.
int bind_value(sqlite3_stmt* stmt, int index, const Value& value) {
    struct Binder {
        sqlite3_stmt* stmt;
        int index;
        int operator()(std::nullptr_t) const { return sqlite3_bind_null(stmt, index); }
        int operator()(std::int64_t v) const { return sqlite3_bind_int64(stmt, index, v); }
        int operator()(double v) const { return sqlite3_bind_double(stmt, index, v); }
        int operator()(const std::string& v) const {
            return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
        }
        int operator()(const Blob& v) const {
            return sqlite3_bind_blob64(stmt, index, v.bytes.data(), v.bytes.size(),
                                       SQLITE_TRANSIENT);
        }
    };
    return std::visit(Binder{stmt, index}, value);
}

std::string Row::text(std::size_t i) const {
    if (i >= columns.size()) return {};
    const Value& v = columns[i];
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* b = std::get_if<Blob>(&v)) return b->bytes;
    if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
    if (const auto* d = std::get_if<double>(&v)) return std::to_string(*d);
    return {};
}

// A double is cut toward zero (3.9 gives 3). Text goes through std::stoll, which accepts leading
// digits: "12ab" gives 12, while "ab" or a number beyond 64 bits throws and gives 0. `real`, by
// contrast, does not parse text.
std::int64_t Row::integer(std::size_t i) const {
    if (i >= columns.size()) return 0;
    const Value& v = columns[i];
    if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
    if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
    if (const auto* s = std::get_if<std::string>(&v)) {
        try {
            return std::stoll(*s);
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

double Row::real(std::size_t i) const {
    if (i >= columns.size()) return 0;
    const Value& v = columns[i];
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* n = std::get_if<std::int64_t>(&v)) return static_cast<double>(*n);
    return 0;
}

bool Row::is_null(std::size_t i) const {
    return i >= columns.size() || std::holds_alternative<std::nullptr_t>(columns[i]);
}

Database::Database(sqlite3* handle, std::filesystem::path path)
    : handle_(handle), path_(std::move(path)) {}

Database::~Database() { sqlite3_close_v2(handle_); }

Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& file) {
    if (auto created = create_private_file(file); !created) return tl::unexpected(created.error());
    sqlite3* handle = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(file.c_str(), &handle, flags, nullptr) != SQLITE_OK) {
        // A failed open can still hand back a handle. It holds the message and must be closed
        // here, as no Database owns it yet.
        std::string message = describe(handle, "cannot open database");
        sqlite3_close_v2(handle);
        return tl::unexpected(message);
    }
    std::unique_ptr<Database> db(new Database(handle, file));
    sqlite3_busy_timeout(handle, 5000);
    auto setup =
        db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
    if (!setup) return tl::unexpected(setup.error());
    return db;
}

Result<std::unique_ptr<Database>> Database::open_in_memory() {
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(":memory:", &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string message = describe(handle, "cannot open database");
        sqlite3_close_v2(handle);
        return tl::unexpected(message);
    }
    std::unique_ptr<Database> db(new Database(handle, ":memory:"));
    if (auto setup = db->exec("PRAGMA foreign_keys=ON;"); !setup)
        return tl::unexpected(setup.error());
    return db;
}

Result<void> Database::exec(std::string_view sql) {
    std::lock_guard lock(mutex_);
    const std::string text(sql);
    char* message = nullptr;
    // Statements run in order up to the first failure. Outside a transaction, earlier ones stay:
    // if the second of three fails, the first is already committed.
    if (sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string error = message != nullptr ? message : "sqlite error";
        sqlite3_free(message);
        return tl::unexpected(error);
    }
    return {};
}

// A null `rows` discards the result rows. Only the first statement in `sql` runs, so scripts
// belong in `exec`. The lock spans prepare to the final count, which keeps the error text and the
// count tied to this statement.
Result<std::int64_t> Database::step_all(std::string_view sql, const Value* params,
                                        std::size_t count, std::vector<Row>* rows) {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
        return tl::unexpected(describe(handle_, "prepare"));
    }
    // Finalises the statement on each return below. The error text is built before this destructor
    // runs, so finalising cannot replace it.
    struct Finalize {
        sqlite3_stmt* s;
        ~Finalize() { sqlite3_finalize(s); }
    } finalize{stmt};
    for (std::size_t i = 0; i < count; ++i) {
        if (bind_value(stmt, static_cast<int>(i + 1), params[i]) != SQLITE_OK)
            return tl::unexpected(describe(handle_, "bind"));
    }
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return tl::unexpected(describe(handle_, "step"));
        if (rows == nullptr) continue;
        Row row;
        const int columns = sqlite3_column_count(stmt);
        row.columns.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) row.columns.push_back(column_value(stmt, c));
        rows->push_back(std::move(row));
    }
    // SQLite updates this number only for INSERT, UPDATE and DELETE; after other statements it
    // still shows an earlier one's count. `query` ignores it.
    return static_cast<std::int64_t>(sqlite3_changes(handle_));
}

Result<std::int64_t> Database::run(std::string_view sql, std::initializer_list<Value> params) {
    return step_all(sql, params.begin(), params.size(), nullptr);
}

Result<std::int64_t> Database::run(std::string_view sql, const std::vector<Value>& params) {
    return step_all(sql, params.data(), params.size(), nullptr);
}

Result<std::vector<Row>> Database::query(std::string_view sql,
                                         std::initializer_list<Value> params) {
    std::vector<Row> rows;
    auto done = step_all(sql, params.begin(), params.size(), &rows);
    if (!done) return tl::unexpected(done.error());
    return rows;
}

Result<std::vector<Row>> Database::query(std::string_view sql, const std::vector<Value>& params) {
    std::vector<Row> rows;
    auto done = step_all(sql, params.data(), params.size(), &rows);
    if (!done) return tl::unexpected(done.error());
    return rows;
}

Result<std::optional<Row>> Database::query_one(std::string_view sql,
                                               std::initializer_list<Value> params) {
    auto rows = query(sql, params);
    if (!rows) return tl::unexpected(rows.error());
    if (rows->empty()) return std::optional<Row>{};
    return std::optional<Row>{std::move(rows->front())};
}

// The value belongs to the connection, not to the calling thread. Another thread may insert
// between a `run` and this call, so do both inside `transaction`.
std::int64_t Database::last_insert_rowid() {
    std::lock_guard lock(mutex_);
    return sqlite3_last_insert_rowid(handle_);
}

Result<std::string> Database::serialize() {
    std::lock_guard lock(mutex_);
    sqlite3_int64 size = 0;
    unsigned char* image = sqlite3_serialize(handle_, "main", &size, 0);
    if (!image || size <= 0) {
        sqlite3_free(image);
        return tl::unexpected(std::string("cannot serialise the database"));
    }
    std::string bytes(reinterpret_cast<const char*>(image), static_cast<std::size_t>(size));
    sqlite3_free(image);
    return bytes;
}

Result<std::unique_ptr<Database>> Database::open_image(std::string_view image) {
    auto db = open_private_memory();
    if (!db) return tl::unexpected(db.error());
    // SQLite takes this buffer over, so it must come from sqlite3_malloc64: RESIZEABLE may
    // reallocate it and FREEONCLOSE frees it with the connection. A failing sqlite3_deserialize
    // frees it as well, so the error return below must not.
    auto* bytes = static_cast<unsigned char*>(sqlite3_malloc64(image.size()));
    if (!bytes) return tl::unexpected(std::string("out of memory"));
    std::memcpy(bytes, image.data(), image.size());
    if (sqlite3_deserialize((*db)->handle_, "main", bytes, static_cast<sqlite3_int64>(image.size()),
                            static_cast<sqlite3_int64>(image.size()),
                            SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) !=
        SQLITE_OK) {
        return tl::unexpected(describe((*db)->handle_, "cannot read the image"));
    }
    return db;
}

Result<std::unique_ptr<Database>> Database::open_untrusted_file(const std::filesystem::path& file) {
    sqlite3* handle = nullptr;
    // READONLY without CREATE makes a missing file an error instead of a new database. SQLite
    // reads lazily, so a file in another format is reported only by the first query.
    if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::string message = describe(handle, "cannot open the file");
        sqlite3_close_v2(handle);
        return tl::unexpected(message);
    }
    sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    return std::unique_ptr<Database>(new Database(handle, file));
}

// VACUUM INTO accepts an existing target only when it is empty, so creating the file first sets
// its mode without getting in the way. SQLite refuses VACUUM inside a transaction, so do not call
// this from a `transaction` body.
Result<void> Database::copy_into(const std::filesystem::path& file) {
    if (auto created = create_private_file(file); !created) return created;
    auto copied = run("VACUUM INTO ?1", {file.string()});
    if (!copied) return tl::unexpected(copied.error());
    return {};
}

Result<void> Database::with_attached(const std::filesystem::path& file, std::string_view name,
                                     const std::function<Result<void>()>& body) {
    std::lock_guard lock(mutex_);
    const std::string schema = "\"" + std::string(name) + "\"";
    if (auto attached = run("ATTACH ?1 AS " + schema, {file.string()}); !attached)
        return tl::unexpected(attached.error());
    // The lambda gives all outcomes one way out, so DETACH runs after COMMIT or ROLLBACK. SQLite
    // will not detach a database that an open transaction is using.
    auto result = [&]() -> Result<void> {
        if (auto begun = exec("BEGIN"); !begun) return begun;
        auto done = body();
        if (done) done = exec("COMMIT");
        if (!done) (void)exec("ROLLBACK");
        return done;
    }();
    if (auto detached = exec("DETACH " + schema); !detached && result) return detached;
    return result;
}

// Copies and images may hold anything: no schema of theirs is trusted to run code, and
// defensive mode refuses writes that could corrupt the file.
Result<std::unique_ptr<Database>> Database::open_private_memory() {
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(":memory:", &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        sqlite3_close_v2(handle);
        return tl::unexpected(std::string("cannot open a memory database"));
    }
    sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    return std::unique_ptr<Database>(new Database(handle, ":memory:"));
}

Result<void> Database::transaction(const std::function<Result<void>()>& body) {
    std::lock_guard lock(mutex_);
    // IMMEDIATE takes the write lock now, so a conflict with another connection shows before
    // `body` has done anything. SQLite does not nest BEGIN, so calling `transaction` again inside
    // `body` fails.
    if (auto begun = exec("BEGIN IMMEDIATE"); !begun) return begun;
    auto result = body();
    if (!result) {
        (void)exec("ROLLBACK");
        return result;
    }
    // A failed COMMIT, for example on a busy database, can leave the transaction open, and the
    // next BEGIN would then fail.
    if (auto committed = exec("COMMIT"); !committed) {
        (void)exec("ROLLBACK");
        return committed;
    }
    return {};
}

Result<void> Database::migrate(std::string_view module, const std::vector<std::string>& steps) {
    std::lock_guard lock(mutex_);
    if (auto made = exec("CREATE TABLE IF NOT EXISTS schema_versions ("
                         "module TEXT PRIMARY KEY, version INTEGER NOT NULL)");
        !made) {
        return made;
    }
    auto current =
        query_one("SELECT version FROM schema_versions WHERE module = ?1", {std::string(module)});
    if (!current) return tl::unexpected(current.error());
    // The stored version counts the applied steps, so it is also the index of the next one. With
    // version 2 and four steps, steps[2] and steps[3] run and record 3, then 4. No row means 0; a
    // version at or above steps.size() runs nothing.
    const std::int64_t applied = *current ? (*current)->integer(0) : 0;
    for (std::size_t i = static_cast<std::size_t>(applied); i < steps.size(); ++i) {
        // A step and its version commit together, so a crash cannot keep one without the other.
        // After a failure the earlier steps stay, and the next call resumes at the failed one.
        auto step = transaction([&]() -> Result<void> {
            if (auto ran = exec(steps[i]); !ran) return ran;
            auto recorded =
                run("INSERT INTO schema_versions(module, version) VALUES(?1, ?2) "
                    "ON CONFLICT(module) DO UPDATE SET version = excluded.version",
                    {std::string(module), static_cast<std::int64_t>(i + 1)});
            if (!recorded) return tl::unexpected(recorded.error());
            return {};
        });
        if (!step)
            return tl::unexpected("schema " + std::string(module) + " step " +
                                  std::to_string(i + 1) + ": " + step.error());
    }
    return {};
}

// Once version 1 is recorded for the module, `sql` is not run again, even if its text has changed.
Result<void> Database::ensure_schema(std::string_view module, std::string_view sql) {
    return migrate(module, {std::string(sql)});
}

}  // namespace tovak::storage

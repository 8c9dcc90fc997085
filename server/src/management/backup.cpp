/*
 * Exports the user's tables as one checksummed file and brings such a file back. An export creates
 * a new database with only those tables, fills it from the live one, compacts it and writes it
 * behind a fixed header with version, length and SHA-256. An import checks header, checksum,
 * SQLite integrity, columns and rows before it changes the live database; rows then enter staging
 * tables in batches, and a single transaction swaps them in. One list of user tables steers both
 * directions.
 */
#include "management/backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "agents/learning.h"
#include "agents/records.h"
#include "protocol/protocol.h"
#include "scheduler/task_store.h"
#include "storage/statement.h"
#include "util/checked_input.h"

namespace tovak::management {

using storage::Database;
using storage::Statement;

// The kinds stand in the order of the columns and must match them in number, as row checks pair
// them by index. The final true marks a table that a backup may lack; importing such a backup
// empties the live table. A table added here without that mark makes backups written before it
// unacceptable.
const std::vector<UserTable>& user_data_tables() {
    static const std::vector<UserTable> kTables = {
        {"user_records",
         {"id", "created_ms", "event_date", "text"},
         {ColumnKind::Integer, ColumnKind::Integer, ColumnKind::Date, ColumnKind::Text}},
        {"learned_phrases",
         {"phrase", "meaning", "updated_ms"},
         {ColumnKind::Line, ColumnKind::Text, ColumnKind::Integer}},
        {"saved_commands",
         {"name", "chain", "updated_ms"},
         {ColumnKind::Line, ColumnKind::Text, ColumnKind::Integer},
         true},
        {"scheduled_tasks",
         {"id", "chain", "repeat", "at_ms", "every_minutes", "hour", "minute", "weekday",
          "confirmed_effects", "paused", "next_run_ms", "created_ms"},
         {ColumnKind::Integer, ColumnKind::Text, ColumnKind::Integer, ColumnKind::Integer,
          ColumnKind::Integer, ColumnKind::Integer, ColumnKind::Integer, ColumnKind::Integer,
          ColumnKind::Text, ColumnKind::Integer, ColumnKind::OptionalInteger, ColumnKind::Integer},
         true},
        {"task_runs",
         {"id", "task_id", "started_ms", "duration_ms", "ok", "late", "error", "reply"},
         {ColumnKind::Integer, ColumnKind::Integer, ColumnKind::Integer, ColumnKind::Integer,
          ColumnKind::Integer, ColumnKind::Integer, ColumnKind::LongText, ColumnKind::LongText},
         true},
    };
    return kTables;
}

namespace {

// Lowest byte first, whatever the machine's own order: 1 in four bytes is 01 00 00 00.
void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reads from the highest byte down: 01 02 gives 2, then 2 * 256 + 1 = 513. There is no bounds
// check, so the caller must know that the bytes exist.
std::uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

// Names cannot be bound as SQL parameters, so they are quoted, with inner quotes doubled: a"b
// becomes "a""b".
std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"')
            out += "\"\"";
        else
            out.push_back(c);
    }
    return out + "\"";
}

bool is_user_table(std::string_view name) {
    for (const auto& table : user_data_tables()) {
        if (table.name == name) return true;
    }
    // SQLite's own table of AUTOINCREMENT counters. It cannot be dropped, so it has to count as
    // one to keep.
    return name == "sqlite_sequence";
}

// Drops every schema object of the copy that is not user data: views and triggers, then
// virtual tables (which take their shadow tables along), then plain tables.
tl::expected<void, std::string> keep_only_user_tables(Database& copy) {
    for (const char* pass :
         {"SELECT type, name FROM sqlite_master WHERE type IN ('view','trigger')",
          "SELECT type, name FROM sqlite_master WHERE type = 'table' AND "
          "sql LIKE 'CREATE VIRTUAL%'",
          "SELECT type, name FROM sqlite_master WHERE type = 'table'"}) {
        std::vector<std::pair<std::string, std::string>> objects;
        {
            // The names are gathered first and the statement ends with this block, since SQLite
            // refuses to drop a table while a query is still reading.
            Statement list(copy, pass);
            while (list.next()) {
                objects.emplace_back(list.column_text(0), list.column_text(1));
            }
        }
        for (const auto& [type, name] : objects) {
            // The type is tested along with the name, so a trigger goes even when it hangs on a
            // user table. Indexes are in none of the passes and stay with their table.
            if (type == "table" && is_user_table(name)) continue;
            bool exists = false;
            {
                Statement still(copy, "SELECT 1 FROM sqlite_master WHERE name = ?1");
                still.bind(1, name);
                exists = still.next();
            }
            if (!exists) continue;  // went with its virtual table
            const std::string kind = type == "view"      ? "VIEW"
                                     : type == "trigger" ? "TRIGGER"
                                                         : "TABLE";
            if (auto dropped = copy.exec("DROP " + kind + " " + quote_identifier(name)); !dropped) {
                return dropped;
            }
        }
    }
    return {};
}

// Accepts exactly YYYY-MM-DD, from the year 1900 on. The digits are checked before number reads
// them, because number does not check them itself.
bool is_calendar_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    const auto number = [&](std::size_t at, std::size_t length) {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    const int year = number(0, 4);
    const int month = number(5, 2);
    const int day = number(8, 2);
    // February is given 29 days here, and the last line refuses that day outside leap years:
    // 2000-02-29 passes, while 2023-02-29 and 1900-02-29 do not.
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1900 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month != 2 || day != 29 || leap;
}

// A marker counts anywhere in the text. One hit makes the value unfit, and one unfit value refuses
// the whole import.
bool carries_marker(std::string_view text) {
    for (const std::string_view marker :
         {protocol::kEndMarker, protocol::kHtmlMarker, protocol::kNoticeMarker}) {
        if (text.find(marker) != std::string_view::npos) return true;
    }
    return false;
}

constexpr std::size_t kMaxImportedTextBytes = 64 * 1024;

constexpr std::size_t kMaxImportedLongTextBytes = 1024 * 1024;

// The stored type must match exactly: a number is not taken for text, and null is accepted only
// for an optional integer. Text limits count bytes, not characters, and only a line must not be
// empty.
bool value_fits(const storage::Value& value, ColumnKind kind) {
    if (kind == ColumnKind::OptionalInteger) {
        return std::holds_alternative<std::nullptr_t>(value) ||
               std::holds_alternative<std::int64_t>(value);
    }
    if (kind == ColumnKind::Integer) return std::holds_alternative<std::int64_t>(value);
    const auto* held = std::get_if<std::string>(&value);
    if (!held) return false;
    const std::string_view text = *held;
    switch (kind) {
        case ColumnKind::Date:
            return is_calendar_date(text);
        case ColumnKind::Line:
            return !text.empty() && text.size() <= kMaxImportedTextBytes &&
                   util::is_printable_line(text) && !carries_marker(text);
        case ColumnKind::Text:
            return text.size() <= kMaxImportedTextBytes && util::is_plain_text(text) &&
                   !carries_marker(text);
        case ColumnKind::LongText:
            return text.size() <= kMaxImportedLongTextBytes && util::is_plain_text(text) &&
                   !carries_marker(text);
        // Both integer kinds have returned above; they are listed to keep the switch complete.
        case ColumnKind::Integer:
        case ColumnKind::OptionalInteger:
            break;
    }
    return false;
}

bool table_present(Database& copy, const std::string& name) {
    Statement present(copy, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    present.bind(1, name);
    return present.next();
}

// Every row of the user tables holds what the live tables would.
bool rows_fit(Database& copy) {
    for (const auto& table : user_data_tables()) {
        // An optional table that is absent counts as one without rows.
        if (table.optional && !table_present(copy, table.name)) continue;
        std::string names;
        for (const auto& column : table.columns) names += (names.empty() ? "" : ", ") + column;
        Statement rows(copy, "SELECT " + names + " FROM " + quote_identifier(table.name));
        if (!rows.ok()) return false;
        while (rows.next()) {
            for (std::size_t i = 0; i < table.kinds.size(); ++i) {
                if (!value_fits(rows.column_value(static_cast<int>(i)), table.kinds[i]))
                    return false;
            }
        }
        // next() gives false at the end and on an error alike, so without this test a read that
        // broke off would pass as a complete one.
        if (!rows.error().empty()) return false;
    }
    return true;
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// Files pass through memory in pieces of this size, so the memory needed does not grow with the
// backup.
constexpr std::size_t kFilePiece = 1024 * 1024;
// Rows copied per transaction: other requests wait at most for one batch.
constexpr int kRowsPerBatch = 2000;

// Removes a working file (and what SQLite kept beside it) when the operation ends.
class ScratchFile {
  public:
    // Also clears what an earlier run may have left under the same name; the exclusive creation of
    // a payload file would fail otherwise.
    explicit ScratchFile(fs::path path) : path_(std::move(path)) { remove(); }
    ~ScratchFile() { remove(); }
    // With two owners of one path, the first to go would delete the file under the other.
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const fs::path& path() const { return path_; }

  private:
    void remove() {
        std::error_code ec;
        // The file itself, then SQLite's rollback journal, write-ahead log and shared memory file.
        // Most of these usually do not exist, so errors are ignored.
        for (const char* suffix : {"", "-journal", "-wal", "-shm"})
            fs::remove(path_.string() + suffix, ec);
    }
    fs::path path_;
};

// A file of its own for an operation, beside `near` (in a private folder).
fs::path scratch_beside(const fs::path& near, std::string_view what) {
    // The process id separates processes and the counter separates operations within one: "b.bin"
    // may give "b.bin.copy-4321-0".
    static std::atomic<unsigned> next{0};
    return near.parent_path() / (near.filename().string() + "." + std::string(what) + "-" +
                                 std::to_string(::getpid()) + "-" + std::to_string(next++));
}

// Layout by offset: magic at 0, version at 8, four zero bytes at 12, payload length at 16, and the
// hash as 64 hex digits at 24. The import reads these same offsets, so both sides have to change
// together.
std::string backup_header(std::uint64_t payload_size, const std::string& payload_sha256) {
    std::string header;
    header.append(kBackupMagic);
    put_le(header, kBackupFormatVersion, 4);
    put_le(header, 0, 4);
    put_le(header, payload_size, 8);
    header.append(payload_sha256);
    return header;
}

// Copies `length` bytes of `in` into `out` in pieces, hashing them; the hash, or an error.
tl::expected<std::string, std::string> copy_hashing(std::ifstream& in, std::ofstream* out,
                                                    std::uint64_t length) {
    protocol::Sha256 hash;
    std::string piece(kFilePiece, '\0');
    while (length > 0) {
        // The last piece may be shorter: 2.5 MiB are read as 1, 1 and 0.5. A file that ends before
        // length bytes is an error. With out null the bytes are only hashed.
        const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(length, kFilePiece));
        if (!in.read(piece.data(), n)) return tl::unexpected(std::string("cannot read the file"));
        const std::string_view read(piece.data(), static_cast<std::size_t>(n));
        hash.update(read);
        if (out && !out->write(read.data(), n))
            return tl::unexpected(std::string("cannot write the file"));
        length -= static_cast<std::uint64_t>(n);
    }
    return hash.hex();
}

// The schema statements of the user tables as `db` holds them (each table, then its indexes).
tl::expected<std::vector<std::string>, std::string> user_table_schema(Database& db) {
    std::vector<std::string> out;
    // The comparison yields 0 for tables and 1 for indexes, so an index follows the table it
    // needs. Entries without SQL are the indexes SQLite makes by itself for keys and unique
    // columns; creating the table brings them back.
    Statement rows(db,
                   "SELECT tbl_name, sql FROM sqlite_master WHERE type IN ('table', 'index') AND "
                   "sql IS NOT NULL ORDER BY type = 'index', rowid");
    while (rows.next()) {
        const std::string table = rows.column_text(0);
        // sqlite_sequence cannot be created by a statement; SQLite adds it along with the first
        // AUTOINCREMENT table.
        if (is_user_table(table) && table != "sqlite_sequence") out.push_back(rows.column_text(1));
    }
    if (!rows.error().empty()) return tl::unexpected(rows.error());
    return out;
}

// An empty database file with the user tables only: as `db` has them, and those it lacks as the
// stores make them.
tl::expected<void, std::string> make_user_tables(Database& db, const fs::path& file) {
    auto schema = user_table_schema(db);
    if (!schema) return tl::unexpected(schema.error());
    auto copy = Database::open(file);
    if (!copy) return tl::unexpected(copy.error());
    // The live definitions go first, so that the copy has the very columns the rows will be
    // inserted into.
    for (const auto& sql : *schema) {
        if (auto made = (*copy)->exec(sql); !made) return made;
    }
    if (auto made = agents::RecordStore::create_schema(**copy); !made) return made;
    if (auto made = agents::LearnedStore::create_schema(**copy); !made) return made;
    if (auto made = (*copy)->exec(scheduler::task_tables_sql()); !made) return made;
    // Clears away whatever else the stores' schema calls have created beside the user tables.
    return keep_only_user_tables(**copy);
}

// Naming rowid explicitly makes the copied rows keep their row numbers. It requires ordinary
// tables, not ones declared WITHOUT ROWID.
std::string column_names(Database& db, const std::string& table) {
    std::string names = "rowid";
    Statement columns(db, "SELECT name FROM pragma_table_info(?1)");
    columns.bind(1, table);
    while (columns.next()) names += ", " + quote_identifier(columns.column_text(0));
    return names;
}

// The rows of the user tables (and their counters) into the attached copy, in one read of `db`.
tl::expected<void, std::string> fill_user_tables(Database& db) {
    for (const auto& table : user_data_tables()) {
        // A table the live database lacks stays in the copy, empty.
        if (!table_present(db, table.name)) continue;
        const std::string names = column_names(db, table.name);
        const std::string quoted = quote_identifier(table.name);
        if (auto filled = db.exec("INSERT INTO backup_copy." + quoted + "(" + names + ") SELECT " +
                                  names + " FROM main." + quoted);
            !filled) {
            return filled;
        }
    }
    if (!table_present(db, "sqlite_sequence")) return {};
    std::string kept;
    for (const auto& table : user_data_tables())
        kept += std::string(kept.empty() ? "'" : ", '") + table.name + "'";
    // Filling the copy has already set counters there from the highest row number, so they are
    // replaced by the live ones. If rows up to 9 remain but 12 was the last number given, the copy
    // would say 9 and now says 12.
    return db.exec(
        "DELETE FROM backup_copy.sqlite_sequence; INSERT INTO backup_copy.sqlite_sequence(name, "
        "seq) SELECT name, seq FROM main.sqlite_sequence WHERE name IN (" +
        kept + ")");
}

// The copy of `db` a backup is made of: a file of its own holding the user tables only, filled
// row by row from `db`, so that nothing else (a large knowledge index above all) is ever copied;
// compacted, in the rollback-journal format that images have always had.
tl::expected<void, std::string> make_user_data_copy(Database& db, const fs::path& file) {
    if (auto made = make_user_tables(db, file); !made) return made;
    if (auto filled = db.with_attached(file, "backup_copy", [&] { return fill_user_tables(db); });
        !filled) {
        return filled;
    }
    auto page_size = db.query_one("PRAGMA page_size");
    if (!page_size || !*page_size) return tl::unexpected(std::string("cannot read the page size"));
    auto copy = Database::open(file);
    if (!copy) return tl::unexpected(copy.error());
    // The order matters: SQLite changes the page size of an existing database only through VACUUM,
    // and not while it is in WAL mode.
    return (*copy)->exec("PRAGMA journal_mode = DELETE; PRAGMA page_size = " +
                         std::to_string((*page_size)->integer(0)) + "; VACUUM");
}

}  // namespace

tl::expected<void, std::string> export_backup_file(Database& db, const fs::path& out) {
    ScratchFile copy(scratch_beside(out, "copy"));
    if (auto made = make_user_data_copy(db, copy.path()); !made) return made;
    std::error_code ec;
    const std::uint64_t size = fs::file_size(copy.path(), ec);
    if (ec) return tl::unexpected(ec.message());
    // Checked before the old backup is removed, so data that is too large leaves that file in
    // place.
    if (size + kBackupHeaderSize > kMaxBackupFileBytes)
        return tl::unexpected(std::string("the data is larger than a backup can hold"));

    std::ifstream in(copy.path(), std::ios::binary);
    // The hash stands in the header, ahead of the data, so the copy is read twice: here for
    // hashing only, below for writing.
    auto hash = copy_hashing(in, nullptr, size);
    if (!hash) return tl::unexpected(hash.error());
    in.clear();
    in.seekg(0);
    fs::remove(out, ec);
    {
        // Created with owner-only rights from the first moment, which ofstream cannot ask for.
        // O_EXCL makes the call fail if something already stands at that path, a symbolic link
        // included. The stream then reopens the file by name.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return tl::unexpected("cannot create " + out.string());
        ::close(fd);
    }
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    const std::string header = backup_header(size, *hash);
    file.write(header.data(), static_cast<std::streamsize>(header.size()));
    auto copied = copy_hashing(in, &file, size);
    if (!copied) return tl::unexpected(copied.error());
    file.close();
    // Closing flushes, so the state of the stream now covers late write errors too. The second
    // hash must equal the one in the header, which shows that both passes read the same bytes.
    if (*copied != *hash || !file) return tl::unexpected(std::string("cannot write the backup"));
    return {};
}

tl::expected<std::string, std::string> export_backup(Database& db) {
    // Deleted when the function returns, by which time its bytes are in the returned string.
    ScratchFile out(scratch_beside(fs::temp_directory_path() / "tovak-backup", "export"));
    if (auto written = export_backup_file(db, out.path()); !written)
        return tl::unexpected(written.error());
    std::ifstream in(out.path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

tl::expected<void, std::string> refuse(std::string why) {
    return tl::unexpected("导入失败：" + why);
}

// What the header says, checked against the file's size.
tl::expected<std::uint64_t, std::string> payload_length(std::string_view header,
                                                        std::uint64_t file_size) {
    // The size is tested first because the reads at fixed offsets below do not check it.
    if (header.size() < kBackupHeaderSize || header.substr(0, kBackupMagic.size()) != kBackupMagic)
        return tl::unexpected(refuse("不是Tovak助手的备份文件").error());
    const auto version = get_le(header, 8, 4);
    // Versions from 1 up to the current one are accepted. Version 0 is never written, so it counts
    // as damage.
    if (version > kBackupFormatVersion)
        return tl::unexpected(refuse("备份文件来自更新的版本，请先升级").error());
    if (version == 0) return tl::unexpected(refuse("备份文件已损坏").error());
    const auto length = get_le(header, 16, 8);
    // Equality refuses a file that was cut short and also one with bytes added at the end.
    if (length != file_size - kBackupHeaderSize)
        return tl::unexpected(refuse("备份文件不完整").error());
    return length;
}

// The length is given because the last of the 16 bytes is a zero, where a plain C string would end
// after 15.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

// The database of a backup whose checksum held: integrity, tables and every row.
tl::expected<void, std::string> check_copy(Database& copy) {
    {
        Statement check(copy, "PRAGMA integrity_check");
        if (!check.next() || check.column_text(0) != "ok") return refuse("备份文件已损坏");
    }
    for (const auto& table : user_data_tables()) {
        Statement kind(copy, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1");
        kind.bind(1, table.name);
        const bool found = kind.next();
        if (!found && table.optional) continue;
        // A virtual table's definition starts with CREATE VIRTUAL TABLE, so one that bears a user
        // table's name is refused here, before any of its rows are read.
        if (!found || kind.column_text(0).rfind("CREATE TABLE", 0) != 0)
            return refuse("备份文件缺少数据表");
        Statement columns(copy, "SELECT name FROM pragma_table_info(?1)");
        columns.bind(1, table.name);
        std::vector<std::string> present;
        while (columns.next()) present.push_back(columns.column_text(0));
        // Each listed column must exist. Further columns are tolerated, since the import reads
        // only the listed ones.
        for (const auto& wanted : table.columns) {
            if (std::find(present.begin(), present.end(), wanted) == present.end())
                return refuse("备份文件的数据表格式不符");
        }
    }
    // Comes last, because its queries need the tables and columns confirmed above.
    if (!rows_fit(copy)) return refuse("备份文件含有无效的数据");
    return {};
}

tl::expected<std::unique_ptr<Database>, std::string> open_validated(std::string_view file) {
    auto length = payload_length(file, file.size());
    if (!length) return tl::unexpected(length.error());
    const std::string_view payload = file.substr(kBackupHeaderSize);
    // A matching checksum shows only that the bytes are complete. It says nothing about who wrote
    // them, so the content is still checked after opening.
    if (protocol::sha256_hex(payload) != file.substr(24, 64))
        return tl::unexpected(refuse("备份文件校验失败").error());
    if (payload.substr(0, kSqliteHeader.size()) != kSqliteHeader)
        return tl::unexpected(refuse("备份文件已损坏").error());
    auto copy = Database::open_image(payload);
    if (!copy) return tl::unexpected(refuse("备份文件已损坏").error());
    if (auto checked = check_copy(**copy); !checked) return tl::unexpected(checked.error());
    return copy;
}

std::string column_list(const UserTable& table) {
    std::string names;
    for (const auto& column : table.columns)
        names += (names.empty() ? "" : ", ") + quote_identifier(column);
    return names;
}

std::string staging_name(const UserTable& table) {
    return quote_identifier("import_" + table.name);
}

void drop_staging(Database& db) {
    for (const auto& table : user_data_tables())
        (void)db.exec("DROP TABLE IF EXISTS " + staging_name(table));
}

// The rows of one table of the copy into its staging table, a batch per transaction.
tl::expected<void, std::string> stage_rows(Database& db, Database& copy, const UserTable& table) {
    const std::string names = column_list(table);
    std::string slots;
    // For three columns this builds "?1, ?2, ?3".
    for (std::size_t i = 0; i < table.columns.size(); ++i)
        slots += (i ? ", ?" : "?") + std::to_string(i + 1);
    // This query stays open across the batches and goes on where the last one stopped; only the
    // insert is prepared anew for each transaction.
    Statement read(copy, "SELECT " + names + " FROM " + quote_identifier(table.name));
    if (!read.ok()) return tl::unexpected(read.error());
    for (bool more = true; more;) {
        storage::Transaction tx(db);
        if (!tx.begun()) return tl::unexpected(std::string("数据库忙"));
        Statement write(
            db, "INSERT INTO " + staging_name(table) + "(" + names + ") VALUES(" + slots + ")");
        if (!write.ok()) return tl::unexpected(write.error());
        int rows = 0;
        // The count is tested before next(), so no row is fetched and then lost at the end of a
        // batch. 4500 rows make batches of 2000, 2000 and 500; exactly 4000 end with a third,
        // empty one.
        while (rows < kRowsPerBatch && (more = read.next())) {
            write.reset();
            for (std::size_t i = 0; i < table.columns.size(); ++i) {
                const int col = static_cast<int>(i);
                write.bind(col + 1, read.column_value(col));
            }
            if (!write.run()) return tl::unexpected(write.error());
            ++rows;
        }
        // Tested before the commit, because a failed read ends the loop just as the last row does.
        if (!read.error().empty()) return tl::unexpected(read.error());
        if (auto committed = tx.commit(); !committed) return committed;
    }
    return {};
}

// The staging tables take the user tables' place, all at once.
tl::expected<void, std::string> swap_in_staged(Database& db) {
    storage::Transaction tx(db);
    if (!tx.begun()) return tl::unexpected(std::string("数据库忙"));
    for (const auto& table : user_data_tables()) {
        const std::string names = column_list(table);
        const std::string quoted = quote_identifier(table.name);
        // The live table itself stays, with its constraints and indexes, and only its rows are
        // exchanged. Ordering by the staging rowid inserts them in the order in which they were
        // staged.
        if (auto moved = db.exec("DELETE FROM " + quoted + "; INSERT INTO " + quoted + "(" + names +
                                 ") SELECT " + names + " FROM " + staging_name(table) +
                                 " ORDER BY rowid; DROP TABLE " + staging_name(table));
            !moved) {
            return moved;
        }
    }
    // Both steps belong to the same transaction, so other connections see the imported tasks and
    // records only once these have run. A failure returns before the commit.
    if (auto held = scheduler::TaskStore(db).pause_all_unconfirmed(); !held) return held;
    if (auto indexed = agents::RecordStore::rebuild_index(db); !indexed) return indexed;
    return tx.commit();
}

tl::expected<void, std::string> replace_user_data(Database& db, Database& copy) {
    // The staging tables have fixed names: one import at a time.
    static std::mutex importing;
    std::lock_guard lock(importing);
    // An import that was interrupted may have left its staging tables behind.
    drop_staging(db);
    auto replaced = [&]() -> tl::expected<void, std::string> {
        for (const auto& table : user_data_tables()) {
            const std::string quoted = quote_identifier(table.name);
            // WHERE 0 takes over the column names without any rows. Keys and constraints are not
            // copied, so those of the live table first apply at the swap.
            if (auto made = db.exec("CREATE TABLE " + staging_name(table) + " AS SELECT " +
                                    column_list(table) + " FROM " + quoted + " WHERE 0");
                !made) {
                return made;
            }
            // The staging table stays empty, so the swap leaves the live table empty as well.
            if (table.optional && !table_present(copy, table.name)) continue;
            if (auto staged = stage_rows(db, copy, table); !staged) return staged;
        }
        return swap_in_staged(db);
    }();
    // Batches already committed to staging do not vanish when a later step fails, so they are
    // dropped here. After a successful swap there is nothing left to drop. The lambda lets each
    // early return above reach this line.
    drop_staging(db);
    if (!replaced) return refuse(replaced.error());
    return {};
}

}  // namespace

// Runs the same checks as an import and leaves the live database alone.
tl::expected<void, std::string> validate_backup(std::string_view file) {
    auto copy = open_validated(file);
    if (!copy) return tl::unexpected(copy.error());
    return {};
}

tl::expected<void, std::string> import_backup(Database& db, std::string_view file) {
    auto copy = open_validated(file);
    if (!copy) return tl::unexpected(copy.error());
    return replace_user_data(db, **copy);
}

tl::expected<void, std::string> import_backup_file(Database& db, const fs::path& file) {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(file, ec);
    std::ifstream in(file, std::ios::binary);
    // The size is meaningless when ec is set, so both are tested before it is used.
    if (ec || !in) return refuse("无法读取备份文件");
    std::string header(kBackupHeaderSize, '\0');
    in.read(header.data(), static_cast<std::streamsize>(header.size()));
    // Shrunk to what was really read, so that a short file fails the header's size test.
    header.resize(static_cast<std::size_t>(in.gcount()));
    auto length = payload_length(header, size);
    if (!length) return tl::unexpected(length.error());

    // The database is read where it lies: a copy of the payload without the header.
    ScratchFile payload(scratch_beside(file, "payload"));
    {
        const int fd =
            ::open(payload.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return refuse("无法保存备份文件");
        ::close(fd);
    }
    std::ofstream out(payload.path(), std::ios::binary | std::ios::trunc);
    // The stream stands just past the header after the read above, so this copies the payload
    // alone.
    auto hash = copy_hashing(in, &out, *length);
    out.close();
    if (!hash || !out) return refuse("无法读取备份文件");
    if (*hash != header.substr(24, 64)) return refuse("备份文件校验失败");
    {
        // Data that does not begin like a SQLite database is refused before SQLite opens it.
        std::ifstream start(payload.path(), std::ios::binary);
        std::string magic(kSqliteHeader.size(), '\0');
        start.read(magic.data(), static_cast<std::streamsize>(magic.size()));
        if (magic != kSqliteHeader) return refuse("备份文件已损坏");
    }
    // Declared after the scratch file and so closed before that file is removed.
    auto copy = Database::open_untrusted_file(payload.path());
    if (!copy) return refuse("备份文件已损坏");
    if (auto checked = check_copy(**copy); !checked) return checked;
    return replace_user_data(db, **copy);
}

// The size a backup of the data would have, in KB as the settings page counts a backup file
// it imports (bytes / 1024 + 1, rounded down), so the line it shows says the same before an
// export and after an import. The backup's image keeps the pages of the user tables and their
// indexes and one schema page; the live pages are what `dbstat` measures.
tl::expected<std::int64_t, std::string> user_data_kb(Database& db) {
    Statement rows(db,
                   "SELECT (SELECT COUNT(*) FROM user_records) + (SELECT COUNT(*) FROM "
                   "learned_phrases) + (SELECT COUNT(*) FROM saved_commands) + "
                   "(SELECT COUNT(*) FROM scheduled_tasks) + (SELECT COUNT(*) FROM task_runs)");
    if (!rows.next()) return tl::unexpected(rows.error());
    // Without rows the answer is 0, although the empty tables do occupy pages.
    if (rows.column_int(0) == 0) return 0;

    std::vector<std::string> objects;
    {
        Statement list(db,
                       "SELECT name, tbl_name FROM sqlite_schema WHERE type IN ('table', 'index')");
        while (list.next()) {
            // The owning table decides, so indexes count too, including those SQLite made by
            // itself.
            if (is_user_table(list.column_text(1))) objects.push_back(list.column_text(0));
        }
        if (!list.error().empty()) return tl::unexpected(list.error());
    }
    Statement page_size(db, "PRAGMA page_size");
    if (!page_size.next()) return tl::unexpected(page_size.error());
    std::int64_t bytes = static_cast<std::int64_t>(kBackupHeaderSize) + page_size.column_int(0);
    for (const auto& name : objects) {
        // With aggregate set, dbstat gives one row per table or index, holding the total size of
        // its pages.
        Statement pages(db, "SELECT pgsize FROM dbstat WHERE name = ?1 AND aggregate = TRUE");
        pages.bind(1, name);
        if (pages.next()) bytes += pages.column_int(0);
        if (!pages.error().empty()) return tl::unexpected(pages.error());
    }
    // 24664 bytes give 24 + 1 = 25, and exactly 2048 give 3.
    return bytes / 1024 + 1;
}

}  // namespace tovak::management

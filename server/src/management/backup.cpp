#include "management/backup.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "agents/learning.h"
#include "agents/records.h"
#include "commands/task_store.h"
#include "protocol/protocol.h"
#include "storage/statement.h"
#include "util/checked_input.h"

namespace tovak::management {

using storage::Database;
using storage::Statement;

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

void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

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
            Statement list(copy, pass);
            while (list.next()) {
                objects.emplace_back(list.column_text(0), list.column_text(1));
            }
        }
        for (const auto& [type, name] : objects) {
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
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1900 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month != 2 || day != 29 || leap;
}

bool carries_marker(std::string_view text) {
    for (const std::string_view marker :
         {protocol::kEndMarker, protocol::kHtmlMarker, protocol::kNoticeMarker}) {
        if (text.find(marker) != std::string_view::npos) return true;
    }
    return false;
}

constexpr std::size_t kMaxImportedTextBytes = 64 * 1024;

constexpr std::size_t kMaxImportedLongTextBytes = 1024 * 1024;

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
        if (!rows.error().empty()) return false;
    }
    return true;
}

}  // namespace

tl::expected<std::string, std::string> export_backup(Database& db) {
    auto copy = db.snapshot();
    if (!copy) return tl::unexpected(copy.error());

    if (auto made = agents::RecordStore::create_schema(**copy); !made)
        return tl::unexpected(made.error());
    if (auto made = agents::LearnedStore::create_schema(**copy); !made)
        return tl::unexpected(made.error());
    if (auto made = (*copy)->exec(commands::task_tables_sql()); !made)
        return tl::unexpected(made.error());
    if (auto counters = (*copy)->exec("DELETE FROM sqlite_sequence WHERE name NOT IN "
                                      "('user_records', 'learned_phrases', 'scheduled_tasks', "
                                      "'task_runs')");
        !counters) {
        return tl::unexpected(counters.error());
    }
    if (auto kept = keep_only_user_tables(**copy); !kept) return tl::unexpected(kept.error());
    if (auto vacuumed = (*copy)->exec("VACUUM"); !vacuumed) return tl::unexpected(vacuumed.error());

    auto payload = (*copy)->serialize();
    if (!payload) return tl::unexpected(std::string("cannot serialise the backup"));

    std::string file;
    file.reserve(kBackupHeaderSize + payload->size());
    file.append(kBackupMagic);
    put_le(file, kBackupFormatVersion, 4);
    put_le(file, 0, 4);
    put_le(file, payload->size(), 8);
    file.append(protocol::sha256_hex(*payload));
    file.append(*payload);
    return file;
}

namespace {

tl::expected<std::unique_ptr<Database>, std::string> open_validated(std::string_view file) {
    const auto refuse = [](std::string why) { return tl::unexpected("导入失败：" + why); };
    if (file.size() < kBackupHeaderSize || file.substr(0, kBackupMagic.size()) != kBackupMagic) {
        return refuse("不是Tovak助手的备份文件");
    }
    const auto version = get_le(file, 8, 4);
    if (version > kBackupFormatVersion) return refuse("备份文件来自更新的版本，请先升级");
    if (version == 0) return refuse("备份文件已损坏");
    const auto length = get_le(file, 16, 8);
    const std::string_view payload = file.substr(kBackupHeaderSize);
    if (length != payload.size()) return refuse("备份文件不完整");
    if (protocol::sha256_hex(payload) != file.substr(24, 64)) return refuse("备份文件校验失败");
    static constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};
    if (payload.substr(0, kSqliteHeader.size()) != kSqliteHeader) return refuse("备份文件已损坏");

    auto copy = Database::open_image(payload);
    if (!copy) return refuse("备份文件已损坏");
    {
        Statement check(**copy, "PRAGMA integrity_check");
        if (!check.next() || check.column_text(0) != "ok") {
            return refuse("备份文件已损坏");
        }
    }
    for (const auto& table : user_data_tables()) {
        Statement kind(**copy, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1");
        kind.bind(1, table.name);
        const bool found = kind.next();
        if (!found && table.optional) continue;
        if (!found || kind.column_text(0).rfind("CREATE TABLE", 0) != 0) {
            return refuse("备份文件缺少数据表");
        }
        Statement columns(**copy, "SELECT name FROM pragma_table_info(?1)");
        columns.bind(1, table.name);
        std::vector<std::string> present;
        while (columns.next()) present.push_back(columns.column_text(0));
        for (const auto& wanted : table.columns) {
            if (std::find(present.begin(), present.end(), wanted) == present.end()) {
                return refuse("备份文件的数据表格式不符");
            }
        }
    }
    if (!rows_fit(**copy)) return refuse("备份文件含有无效的数据");
    return copy;
}

}  // namespace

tl::expected<void, std::string> validate_backup(std::string_view file) {
    auto copy = open_validated(file);
    if (!copy) return tl::unexpected(copy.error());
    return {};
}

tl::expected<void, std::string> import_backup(Database& db, std::string_view file) {
    auto copy = open_validated(file);
    if (!copy) return tl::unexpected(copy.error());

    storage::Transaction tx(db);
    if (!tx.begun()) return tl::unexpected(std::string("导入失败：数据库忙"));
    for (const auto& table : user_data_tables()) {
        std::string names;
        std::string slots;
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            if (i) {
                names += ", ";
                slots += ", ";
            }
            names += quote_identifier(table.columns[i]);
            slots += "?" + std::to_string(i + 1);
        }
        const std::string quoted = quote_identifier(table.name);
        if (auto cleared = db.exec("DELETE FROM " + quoted); !cleared) {
            return tl::unexpected("导入失败：" + cleared.error());
        }
        if (table.optional) {
            Statement present(**copy, "SELECT 1 FROM sqlite_master WHERE name = ?1");
            present.bind(1, table.name);
            if (!present.next()) continue;
        }
        Statement read(**copy, "SELECT " + names + " FROM " + quoted);
        Statement write(db, "INSERT INTO " + quoted + "(" + names + ") VALUES(" + slots + ")");
        if (!read.ok() || !write.ok()) {
            return tl::unexpected("导入失败：" + (read.ok() ? write.error() : read.error()));
        }
        while (read.next()) {
            write.reset();
            for (std::size_t i = 0; i < table.columns.size(); ++i) {
                const int col = static_cast<int>(i);
                write.bind(col + 1, read.column_value(col));
            }
            if (!write.run()) return tl::unexpected("导入失败：" + write.error());
        }
        if (!read.error().empty()) return tl::unexpected("导入失败：" + read.error());
    }
    if (auto held = commands::TaskStore(db).pause_all_unconfirmed(); !held) {
        return tl::unexpected("导入失败：" + held.error());
    }
    if (auto indexed = agents::RecordStore::rebuild_index(db); !indexed) {
        return tl::unexpected("导入失败：" + indexed.error());
    }
    if (auto committed = tx.commit(); !committed) {
        return tl::unexpected("导入失败：" + committed.error());
    }
    return {};
}

tl::expected<std::int64_t, std::string> user_data_kb(Database& db) {
    Statement sum(db,
                  "SELECT (SELECT COUNT(*) FROM user_records) + (SELECT COUNT(*) FROM "
                  "learned_phrases) + (SELECT COUNT(*) FROM saved_commands) + "
                  "(SELECT COUNT(*) FROM scheduled_tasks), "
                  "COALESCE((SELECT SUM(length(CAST(text AS BLOB)) + length(event_date) + 16) "
                  "FROM user_records), 0) + "
                  "COALESCE((SELECT SUM(length(CAST(phrase AS BLOB)) + "
                  "length(CAST(meaning AS BLOB)) + 8) FROM learned_phrases), 0) + "
                  "COALESCE((SELECT SUM(length(CAST(name AS BLOB)) + "
                  "length(CAST(chain AS BLOB)) + 8) FROM saved_commands), 0) + "
                  "COALESCE((SELECT SUM(length(CAST(chain AS BLOB)) + 64) FROM "
                  "scheduled_tasks), 0) + "
                  "COALESCE((SELECT SUM(length(CAST(reply AS BLOB)) + "
                  "length(CAST(error AS BLOB)) + 48) FROM task_runs), 0)");
    if (!sum.next()) return tl::unexpected(sum.error());
    if (sum.column_int(0) == 0) return 0;
    const std::int64_t bytes = sum.column_int(1);
    return std::max<std::int64_t>(1, (bytes + 1023) / 1024);
}

}  // namespace tovak::management

// Backup files of the user's data (records, learned phrases, saved commands and tasks).
//
// File layout (all integers little-endian):
//   0   8  magic "TOVAKBAK"
//   8   4  format version (1)
//  12   4  flags (0)
//  16   8  payload length n
//  24  64  lowercase hex SHA-256 of the payload
//  88   n  payload: an SQLite database image that holds only the user-data tables
//
// The image is a compacted copy of the live database taken from one consistent state and
// written to disk beside the backup; every other table (providers with their API keys,
// settings, replies) is dropped from the copy and the copy is vacuumed before it becomes the
// payload, so no secret reaches the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "storage/database.h"

namespace tovak::management {

inline constexpr std::string_view kBackupMagic = "TOVAKBAK";
inline constexpr std::uint32_t kBackupFormatVersion = 1;
inline constexpr std::size_t kBackupHeaderSize = 88;

// What an imported value must be: an imported backup is checked row by row, since its texts
// end up in later replies.
enum class ColumnKind {
    Integer,
    OptionalInteger,
    Date,     // "YYYY-MM-DD", a real day
    Line,     // printable text on one line
    Text,     // printable text; tabs and line breaks allowed
    LongText  // the same, up to a larger size (stored replies)
};

// The tables a backup carries, with the columns an import requires and what each holds.
struct UserTable {
    std::string name;
    std::vector<std::string> columns;
    std::vector<ColumnKind> kinds;
    // Added after the first backups were made: a backup without it restores it empty.
    bool optional = false;
};
const std::vector<UserTable>& user_data_tables();

// The largest backup file an import takes. A file is read from disk in pieces and never held
// in memory, so the bound only keeps a mistaken upload from filling the disk; an export that
// would be larger fails instead of writing a file no import would take.
inline constexpr std::uint64_t kMaxBackupFileBytes = 4ULL * 1024 * 1024 * 1024;

// Writes the backup file of the live database `db` to `out` (mode 0600, replaced). The copy
// it is made from is a file beside `out`: memory stays small whatever the data's size.
tl::expected<void, std::string> export_backup_file(storage::Database& db,
                                                   const std::filesystem::path& out);
// The same file as bytes, made in the system's temporary folder.
tl::expected<std::string, std::string> export_backup(storage::Database& db);

// Checks the header, checksum, database image, table layout and every row without touching
// `db`.
tl::expected<void, std::string> validate_backup(std::string_view file);

// Validates first; then copies the backup's rows into tables of their own in batches, one
// transaction each, so that other requests go on meanwhile; then replaces the user-data tables
// of `db` with them in one transaction and rebuilds the search index. On any failure `db`
// keeps its data and the error is a text for the user. Restored tasks arrive paused, with
// nothing confirmed: each runs only after the user confirms again what it does.
tl::expected<void, std::string> import_backup_file(storage::Database& db,
                                                   const std::filesystem::path& file);
// The same for a file held as bytes.
tl::expected<void, std::string> import_backup(storage::Database& db, std::string_view file);

// Size of the user's data in KB, rounded up; 0 when there is none.
tl::expected<std::int64_t, std::string> user_data_kb(storage::Database& db);

}  // namespace tovak::management

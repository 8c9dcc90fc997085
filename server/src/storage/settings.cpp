/*
 * Stores settings as key and value text rows through the shared Database, whose lifetime must
 * cover this object; init has to create the table before the other calls can work.
 */
#include "storage/settings.h"

namespace tovak::storage {

Settings::Settings(Database& db) : db_(db) {}

Result<void> Settings::init() {
    return db_.ensure_schema("settings",
                             "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
}

std::optional<std::string> Settings::get(std::string_view key) {
    auto row = db_.query_one("SELECT value FROM settings WHERE key = ?1", {std::string(key)});
    // A failed query and an absent key look the same to the caller.
    if (!row || !*row) return std::nullopt;
    return (*row)->text(0);
}

std::string Settings::get_or(std::string_view key, std::string fallback) {
    auto value = get(key);
    // A stored empty string is returned as it is; the fallback covers only nullopt.
    return value ? *value : std::move(fallback);
}

Result<void> Settings::set(std::string_view key, std::string_view value) {
    auto done = db_.run(
        "INSERT INTO settings(key, value) VALUES(?1, ?2) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        {std::string(key), std::string(value)});
    if (!done) return tl::unexpected(done.error());
    return {};
}

Result<void> Settings::erase(std::string_view key) {
    auto done = db_.run("DELETE FROM settings WHERE key = ?1", {std::string(key)});
    // Erasing an absent key succeeds.
    if (!done) return tl::unexpected(done.error());
    return {};
}

}  // namespace tovak::storage

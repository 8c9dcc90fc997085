/*
 * Keeps MCP servers, approval choices for their tools and a bounded call log in three SQLite
 * tables. The public operations make sure of the schema first, directly or through server() and
 * servers(), so callers need no setup step. A server travels as one row, its lists held as JSON
 * text: save() writes it and server_from() reads it back. A launch fingerprint ties the tables
 * together: confirmed() compares it with the current config, runnable() disables servers where it
 * differs, and save() drops the tool choices when it changes.
 */
#include "mcp/mcp_store.h"

#include <nlohmann/json.hpp>

#include "mcp/mcp_config.h"
#include "util/text.h"

namespace tovak::mcp {

namespace {

constexpr std::size_t kLoggedTextChars = 200;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Writes arrays of two, such as [["A","1"],["B","2"]], and not a JSON object, so the order and any
// repeated names survive the round trip.
std::string pairs_json(const Pairs& pairs) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [k, v] : pairs) out.push_back({k, v});
    return out.dump();
}

Pairs pairs_from(const std::string& text) {
    Pairs out;
    // Parsing with exceptions off gives a discarded value for broken text, which is not an array,
    // so a damaged column reads as an empty list. Malformed items are skipped one by one.
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_array()) return out;
    for (const auto& item : parsed) {
        if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string())
            out.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
    }
    return out;
}

std::vector<std::string> strings_from(const std::string& text) {
    std::vector<std::string> out;
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_array()) return out;
    for (const auto& item : parsed) {
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

// The order is shared with the indexes in server_from() and the parameters in save(): roots, the
// twelfth name, is column 11 there and ?12 here. A new column must go into all of them. position
// is left out because save() sets it only on insert.
constexpr std::string_view kColumns =
    "name, transport, command, args, cwd, env, url, headers, enabled, start_with_server,"
    " timeout_ms, roots, sampling, confirmed_launch";

StoredServer server_from(const storage::Row& r) {
    StoredServer s;
    ServerConfig& c = s.config;
    c.name = r.text(0);
    c.transport = transport_from_name(r.text(1)).value_or(Transport::stdio);
    c.command = r.text(2);
    c.args = strings_from(r.text(3));
    c.cwd = r.text(4);
    c.env = pairs_from(r.text(5));
    c.url = r.text(6);
    c.headers = pairs_from(r.text(7));
    c.enabled = r.integer(8) != 0;
    c.start_with_server = r.integer(9) != 0;
    c.request_timeout = std::chrono::milliseconds(r.integer(10));
    c.roots = strings_from(r.text(11));
    s.sampling_allowed = r.integer(12) != 0;
    s.confirmed_launch = r.text(13);
    return s;
}

nlohmann::json masked(const std::string& key, const nlohmann::json& value) {
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        // Judged on the full text, before shortening could cut away what marks it as a secret.
        if (looks_secret(key, text)) return std::string(kSecretMask);
        return util::ellipsize(text, kLoggedTextChars);
    }
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [k, v] : value.items()) out[k] = masked(k, v);
        return out;
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        // Items have no key of their own and are judged under the array's key: in {"token": ["x"]}
        // the "x" is checked as a "token". Objects inside switch to their own keys.
        for (const auto& v : value) out.push_back(masked(key, v));
        return out;
    }
    return value;
}

}  // namespace

// The fingerprint is computed afresh at each call, so an edit that changes it withdraws the
// confirmation without any flag to clear. The empty test keeps a server that was never confirmed
// from passing.
bool StoredServer::confirmed() const {
    return !confirmed_launch.empty() && confirmed_launch == launch_fingerprint(config);
}

std::string_view choice_name(ToolChoice choice) {
    switch (choice) {
        case ToolChoice::AlwaysAllow:
            return "always";
        case ToolChoice::AlwaysAsk:
            return "ask";
        case ToolChoice::Default:
            break;
    }
    return "default";
}

std::optional<ToolChoice> choice_from_name(std::string_view name) {
    // Searches through choice_name(), so the stored words are written in one place. A new choice
    // must also join this list, or its stored word would read as unknown.
    for (auto choice : {ToolChoice::Default, ToolChoice::AlwaysAllow, ToolChoice::AlwaysAsk}) {
        if (choice_name(choice) == name) return choice;
    }
    return std::nullopt;
}

std::string arguments_for_log(const nlohmann::json& arguments) {
    // The replace handler swaps invalid UTF-8 for the replacement character; the default one would
    // throw, and the call would go unlogged.
    return masked("", arguments).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The statements have no IF NOT EXISTS although this runs before each operation, so they rely on
// migrate() to apply the "mcp" step once per database.
storage::Result<void> McpStore::ensure_schema() {
    return db_.migrate(
        "mcp", {"CREATE TABLE mcp_server (name TEXT PRIMARY KEY, position INTEGER NOT NULL,"
                " transport TEXT NOT NULL, command TEXT NOT NULL, args TEXT NOT NULL,"
                " cwd TEXT NOT NULL, env TEXT NOT NULL, url TEXT NOT NULL, headers TEXT NOT NULL,"
                " enabled INTEGER NOT NULL, start_with_server INTEGER NOT NULL,"
                " timeout_ms INTEGER NOT NULL, roots TEXT NOT NULL, sampling INTEGER NOT NULL,"
                " confirmed_launch TEXT NOT NULL);"
                "CREATE TABLE mcp_tool_choice (server TEXT NOT NULL, tool TEXT NOT NULL,"
                " choice TEXT NOT NULL, PRIMARY KEY (server, tool));"
                "CREATE TABLE mcp_call_log (id INTEGER PRIMARY KEY, at INTEGER NOT NULL,"
                " server TEXT NOT NULL, tool TEXT NOT NULL, outcome TEXT NOT NULL,"
                " arguments TEXT NOT NULL)"});
}

storage::Result<std::vector<StoredServer>> McpStore::servers() {
    if (auto made = ensure_schema(); !made) return tl::unexpected(made.error());
    auto rows = db_.query("SELECT " + std::string(kColumns) + " FROM mcp_server ORDER BY position");
    if (!rows) return tl::unexpected(rows.error());
    std::vector<StoredServer> out;
    for (const auto& row : *rows) out.push_back(server_from(row));
    return out;
}

storage::Result<std::optional<StoredServer>> McpStore::server(const std::string& name) {
    if (auto made = ensure_schema(); !made) return tl::unexpected(made.error());
    auto row = db_.query_one("SELECT " + std::string(kColumns) + " FROM mcp_server WHERE name = ?1",
                             {name});
    if (!row) return tl::unexpected(row.error());
    // An unknown name is a success with an empty optional; the error side is kept for database
    // failures.
    if (!*row) return std::optional<StoredServer>();
    return std::optional<StoredServer>(server_from(**row));
}

storage::Result<void> McpStore::save(const StoredServer& s) {
    const ServerConfig& c = s.config;
    auto old = server(c.name);
    if (!old) return tl::unexpected(old.error());
    // Choices made for one program are not handed to another that took its name.
    if (*old && launch_fingerprint((*old)->config) != launch_fingerprint(c)) {
        // Comes before the write, and a failure here stops the save, so the new launch is not
        // stored beside choices made for the old one.
        auto forgot = db_.run("DELETE FROM mcp_tool_choice WHERE server = ?1", {c.name});
        if (!forgot) return tl::unexpected(forgot.error());
    }
    // A new server goes to the end: the subquery gives 1 for an empty table and 5 when the highest
    // position is 4. On a name conflict the update leaves position alone, so a replaced server
    // keeps its place in the list.
    auto saved = db_.run(
        "INSERT INTO mcp_server(position, " + std::string(kColumns) +
            ") VALUES((SELECT COALESCE(MAX(position), 0) + 1 FROM mcp_server), ?1, ?2, ?3, ?4, ?5,"
            " ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"
            " ON CONFLICT(name) DO UPDATE SET transport = ?2, command = ?3, args = ?4, cwd = ?5,"
            " env = ?6, url = ?7, headers = ?8, enabled = ?9, start_with_server = ?10,"
            " timeout_ms = ?11, roots = ?12, sampling = ?13, confirmed_launch = ?14",
        {c.name, std::string(transport_name(c.transport)), c.command, nlohmann::json(c.args).dump(),
         c.cwd, pairs_json(c.env), c.url, pairs_json(c.headers),
         static_cast<std::int64_t>(c.enabled), static_cast<std::int64_t>(c.start_with_server),
         static_cast<std::int64_t>(c.request_timeout.count()), nlohmann::json(c.roots).dump(),
         static_cast<std::int64_t>(s.sampling_allowed), s.confirmed_launch});
    if (!saved) return tl::unexpected(saved.error());
    return {};
}

storage::Result<bool> McpStore::remove(const std::string& name) {
    if (auto made = ensure_schema(); !made) return tl::unexpected(made.error());
    bool removed = false;
    auto done = db_.transaction([&]() -> storage::Result<void> {
        auto gone = db_.run("DELETE FROM mcp_server WHERE name = ?1", {name});
        if (!gone) return tl::unexpected(gone.error());
        removed = *gone > 0;
        // Must go together with the server row. save() clears old choices only when it finds a
        // stored server to compare with, so choices left here would pass to the next server of
        // this name.
        auto choices = db_.run("DELETE FROM mcp_tool_choice WHERE server = ?1", {name});
        if (!choices) return tl::unexpected(choices.error());
        return {};
    });
    if (!done) return tl::unexpected(done.error());
    return removed;
}

storage::Result<std::vector<ServerConfig>> McpStore::runnable() {
    auto all = servers();
    if (!all) return tl::unexpected(all.error());
    std::vector<ServerConfig> out;
    for (auto& s : *all) {
        // Unconfirmed servers stay in the list, only switched off in this copy; the stored switch
        // is untouched. This has to come before the move below, since confirmed() reads the
        // config.
        s.config.enabled = s.config.enabled && s.confirmed();
        out.push_back(std::move(s.config));
    }
    return out;
}

storage::Result<ToolChoice> McpStore::tool_choice(const std::string& server,
                                                  const std::string& tool) {
    if (auto made = ensure_schema(); !made) return tl::unexpected(made.error());
    auto row = db_.query_one("SELECT choice FROM mcp_tool_choice WHERE server = ?1 AND tool = ?2",
                             {server, tool});
    if (!row) return tl::unexpected(row.error());
    if (!*row) return ToolChoice::Default;
    return choice_from_name((*row)->text(0)).value_or(ToolChoice::Default);
}

storage::Result<void> McpStore::set_tool_choice(const std::string& server, const std::string& tool,
                                                ToolChoice choice) {
    if (auto made = ensure_schema(); !made) return tl::unexpected(made.error());
    // Default is stored as no row at all, which tool_choice() reads back as Default. For the
    // others, REPLACE relies on the primary key over server and tool to keep one row per pair.
    auto saved =
        choice == ToolChoice::Default
            ? db_.run("DELETE FROM mcp_tool_choice WHERE server = ?1 AND tool = ?2", {server, tool})
            : db_.run(
                  "INSERT OR REPLACE INTO mcp_tool_choice(server, tool, choice)"
                  " VALUES(?1, ?2, ?3)",
                  {server, tool, std::string(choice_name(choice))});
    if (!saved) return tl::unexpected(saved.error());
    return {};
}

storage::Result<void> McpStore::log_call(const CallLogEntry& e) {
    if (auto made = ensure_schema(); !made) return tl::unexpected(made.error());
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(e.at.time_since_epoch());
    auto saved = db_.run(
        "INSERT INTO mcp_call_log(at, server, tool, outcome, arguments) VALUES(?1, ?2, ?3, ?4, ?5)",
        {static_cast<std::int64_t>(at.count()), e.server, e.tool, e.outcome, e.arguments});
    if (!saved) return tl::unexpected(saved.error());
    // Trims by id across all servers together, not per server. If kKeptCalls were 3 and the newest
    // id 10, ids up to 7 would go and 8, 9 and 10 stay.
    auto trimmed =
        db_.run("DELETE FROM mcp_call_log WHERE id <= (SELECT MAX(id) FROM mcp_call_log) - ?1",
                {static_cast<std::int64_t>(kKeptCalls)});
    if (!trimmed) return tl::unexpected(trimmed.error());
    return {};
}

storage::Result<std::vector<CallLogEntry>> McpStore::calls(std::size_t newest,
                                                           const std::string& server) {
    if (auto made = ensure_schema(); !made) return tl::unexpected(made.error());
    // Sorted by id and not by time, so the newest entry is the one logged last even if the system
    // clock was set back in between.
    auto rows = db_.query(
        "SELECT at, server, tool, outcome, arguments FROM mcp_call_log"
        " WHERE ?2 = '' OR server = ?2 ORDER BY id DESC LIMIT ?1",
        {static_cast<std::int64_t>(newest), server});
    if (!rows) return tl::unexpected(rows.error());
    std::vector<CallLogEntry> out;
    for (const auto& r : *rows) {
        out.push_back(CallLogEntry{
            std::chrono::system_clock::time_point(std::chrono::milliseconds(r.integer(0))),
            r.text(1), r.text(2), r.text(3), r.text(4)});
    }
    return out;
}

}  // namespace tovak::mcp

/*
 * Keeps saved commands, scheduled tasks and their runs in three SQLite tables and converts between
 * rows and structs. Database errors come back as text, while a missing row is a success carrying
 * an empty optional or false, so callers must tell the two apart. A task is visible to `due` and
 * `earliest_next_run` only while it is unpaused and has a next run; the scheduler moves that time
 * with `set_next_run` before a run and reports the result through `record_run`, which also prunes
 * old history. The store holds just a reference, so the database must outlive it.
 */
#include "scheduler/task_store.h"

#include "protocol/protocol.h"

namespace tovak::scheduler {

namespace {

// Counted in bytes, before the ellipsis that `clipped` adds: about 6,666 Chinese characters at
// three bytes each.
constexpr std::size_t kMaxStoredReply = 20000;
// A task that runs every minute must not fill the disk: its runs are kept for a month, the
// replies of its latest runs only.
constexpr std::int64_t kKeepRunsMs = 30LL * 24 * 60 * 60 * 1000;
constexpr std::int64_t kKeepReplies = 20;

using storage::Row;
using storage::Value;

// `task_from` reads these columns by position, so a change of order or a new column has to be made
// in both places.
constexpr std::string_view kTaskColumns =
    "id, chain, repeat, at_ms, every_minutes, hour, minute, weekday, confirmed_effects, paused, "
    "next_run_ms";

ScheduledTask task_from(const Row& row) {
    ScheduledTask task;
    task.id = row.integer(0);
    task.chain = row.text(1);
    // Stored as the enum's number, so renumbering `Repeat` would change the meaning of tasks
    // already saved.
    task.schedule.repeat = static_cast<Repeat>(row.integer(2));
    task.schedule.at_ms = row.integer(3);
    task.schedule.every_minutes = static_cast<int>(row.integer(4));
    task.schedule.hour = static_cast<int>(row.integer(5));
    task.schedule.minute = static_cast<int>(row.integer(6));
    task.schedule.weekday = static_cast<int>(row.integer(7));
    task.confirmed_effects = row.text(8);
    task.paused = row.integer(9) != 0;
    if (!row.is_null(10)) task.next_run_ms = row.integer(10);
    return task;
}

// Fills `TaskRun` by position: its field order and the column lists in `last_run` and `runs_after`
// have to stay the same.
TaskRun run_from(const Row& row) {
    return TaskRun{row.integer(0),      row.integer(1),      row.integer(2), row.integer(3),
                   row.integer(4) != 0, row.integer(5) != 0, row.text(6),    row.text(7)};
}

Value optional_ms(std::optional<std::int64_t> ms) {
    if (ms) return *ms;
    return nullptr;
}

// Cuts at a UTF-8 boundary.
std::string clipped(const std::string& text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // Steps back while the first byte to be dropped is a continuation byte. With a limit of 2000
    // and three-byte characters, bytes 2000 and 1999 are continuations and 1998 starts a
    // character, so 666 whole characters remain and the ellipsis brings the result to 2001 bytes.
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end) + "…";
}

// Carries an error from one `expected` type into another. `T` appears only in the return type, so
// each caller has to name it.
template <typename T>
tl::expected<T, std::string> fail(const std::string& error) {
    return tl::unexpected(error);
}

}  // namespace

// Can be run again on a database that has the tables, but it does not alter a table whose columns
// differ. AUTOINCREMENT keeps the id of a deleted task from being given to a new one, which
// matters while a run of the deleted task is still finishing. `task_runs` has no foreign key, so
// deleting a task does not remove its runs by itself.
std::string_view task_tables_sql() {
    return R"sql(
CREATE TABLE IF NOT EXISTS saved_commands(
    name TEXT PRIMARY KEY,
    chain TEXT NOT NULL,
    updated_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS scheduled_tasks(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    chain TEXT NOT NULL,
    repeat INTEGER NOT NULL,
    at_ms INTEGER NOT NULL,
    every_minutes INTEGER NOT NULL,
    hour INTEGER NOT NULL,
    minute INTEGER NOT NULL,
    weekday INTEGER NOT NULL,
    confirmed_effects TEXT NOT NULL,
    paused INTEGER NOT NULL,
    next_run_ms INTEGER,
    created_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS task_runs(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id INTEGER NOT NULL,
    started_ms INTEGER NOT NULL,
    duration_ms INTEGER NOT NULL,
    ok INTEGER NOT NULL,
    late INTEGER NOT NULL,
    error TEXT NOT NULL,
    reply TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS task_runs_by_task ON task_runs(task_id, id);
)sql";
}

tl::expected<std::optional<SavedCommand>, std::string> TaskStore::command(std::string_view name) {
    auto row = db_.query_one("SELECT name, chain FROM saved_commands WHERE name = ?1",
                             {std::string(name)});
    if (!row) return fail<std::optional<SavedCommand>>(row.error());
    if (!*row) return std::optional<SavedCommand>{};
    return std::optional<SavedCommand>{SavedCommand{(*row)->text(0), (*row)->text(1)}};
}

tl::expected<std::vector<SavedCommand>, std::string> TaskStore::commands() {
    // Saving a command again moves it to the end of this list; a rename leaves `updated_ms` alone
    // and so keeps its place.
    auto rows = db_.query("SELECT name, chain FROM saved_commands ORDER BY updated_ms, name");
    if (!rows) return fail<std::vector<SavedCommand>>(rows.error());
    std::vector<SavedCommand> out;
    for (const auto& row : *rows) out.push_back({row.text(0), row.text(1)});
    return out;
}

tl::expected<bool, std::string> TaskStore::save_command(const SavedCommand& command,
                                                        std::int64_t now_ms) {
    // Asked before the write because the upsert's result does not tell an insert from a
    // replacement.
    auto existing = this->command(command.name);
    if (!existing) return fail<bool>(existing.error());
    auto saved = db_.run(
        "INSERT INTO saved_commands(name, chain, updated_ms) VALUES(?1, ?2, ?3) "
        "ON CONFLICT(name) DO UPDATE SET chain = excluded.chain, updated_ms = excluded.updated_ms",
        {command.name, command.chain, now_ms});
    if (!saved) return fail<bool>(saved.error());
    return existing->has_value();
}

tl::expected<bool, std::string> TaskStore::rename_command(std::string_view from,
                                                          std::string_view to) {
    // Looked up first so that the user gets a readable message instead of a primary key error. An
    // existing command renamed to its own name is refused the same way.
    auto taken = command(to);
    if (!taken) return fail<bool>(taken.error());
    if (*taken) return fail<bool>("已经有名为“" + std::string(to) + "”的指令");
    auto changed = db_.run("UPDATE saved_commands SET name = ?2 WHERE name = ?1",
                           {std::string(from), std::string(to)});
    if (!changed) return fail<bool>(changed.error());
    return *changed > 0;
}

tl::expected<bool, std::string> TaskStore::delete_command(std::string_view name) {
    auto removed = db_.run("DELETE FROM saved_commands WHERE name = ?1", {std::string(name)});
    if (!removed) return fail<bool>(removed.error());
    return *removed > 0;
}

// `task.id` is ignored and the new row's id returned. The caller works out `next_run_ms`
// beforehand; a task added without one is not picked up as due.
tl::expected<std::int64_t, std::string> TaskStore::add_task(const ScheduledTask& task,
                                                            std::int64_t now_ms) {
    const Schedule& s = task.schedule;
    auto added = db_.run(
        "INSERT INTO scheduled_tasks(chain, repeat, at_ms, every_minutes, hour, minute, weekday, "
        "confirmed_effects, paused, next_run_ms, created_ms) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        {task.chain, static_cast<std::int64_t>(s.repeat), s.at_ms, std::int64_t{s.every_minutes},
         std::int64_t{s.hour}, std::int64_t{s.minute}, std::int64_t{s.weekday},
         task.confirmed_effects, std::int64_t{task.paused ? 1 : 0}, optional_ms(task.next_run_ms),
         now_ms});
    if (!added) return fail<std::int64_t>(added.error());
    return db_.last_insert_rowid();
}

tl::expected<std::optional<ScheduledTask>, std::string> TaskStore::task(std::int64_t id) {
    auto row = db_.query_one(
        "SELECT " + std::string(kTaskColumns) + " FROM scheduled_tasks WHERE id = ?1", {id});
    if (!row) return fail<std::optional<ScheduledTask>>(row.error());
    if (!*row) return std::optional<ScheduledTask>{};
    return std::optional<ScheduledTask>{task_from(**row)};
}

tl::expected<std::vector<ScheduledTask>, std::string> TaskStore::tasks() {
    auto rows =
        db_.query("SELECT " + std::string(kTaskColumns) + " FROM scheduled_tasks ORDER BY id");
    if (!rows) return fail<std::vector<ScheduledTask>>(rows.error());
    std::vector<ScheduledTask> out;
    for (const auto& row : *rows) out.push_back(task_from(row));
    return out;
}

// Tasks due at the same moment are ordered by id, so the one added first runs first.
tl::expected<std::vector<ScheduledTask>, std::string> TaskStore::due(std::int64_t now_ms) {
    auto rows = db_.query("SELECT " + std::string(kTaskColumns) +
                              " FROM scheduled_tasks WHERE paused = 0 AND next_run_ms IS NOT NULL "
                              "AND next_run_ms <= ?1 ORDER BY next_run_ms, id",
                          {now_ms});
    if (!rows) return fail<std::vector<ScheduledTask>>(rows.error());
    std::vector<ScheduledTask> out;
    for (const auto& row : *rows) out.push_back(task_from(row));
    return out;
}

tl::expected<std::optional<std::int64_t>, std::string> TaskStore::earliest_next_run() {
    auto row = db_.query_one(
        "SELECT MIN(next_run_ms) FROM scheduled_tasks WHERE paused = 0 AND next_run_ms IS NOT "
        "NULL");
    if (!row) return fail<std::optional<std::int64_t>>(row.error());
    // MIN yields a row even when no task matches, with NULL in it; that means there is no run to
    // wait for.
    if (!*row || (*row)->is_null(0)) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{(*row)->integer(0)};
}

// Succeeds even when the task no longer exists, since the number of changed rows is not reported.
// A deletion during a run is noticed later by `record_run`.
tl::expected<void, std::string> TaskStore::set_next_run(std::int64_t id,
                                                        std::optional<std::int64_t> ms) {
    auto set =
        db_.run("UPDATE scheduled_tasks SET next_run_ms = ?2 WHERE id = ?1", {id, optional_ms(ms)});
    if (!set) return fail<void>(set.error());
    return {};
}

// `next_run_ms` is overwritten on every call, so resuming a task needs a freshly computed time and
// passing none clears it. `confirmed_effects` differs: none is bound as NULL and COALESCE keeps
// the stored text, while an empty string replaces it. Returns false when there is no such task.
tl::expected<bool, std::string> TaskStore::set_paused(
    std::int64_t id, bool paused, std::optional<std::int64_t> next_run_ms,
    std::optional<std::string> confirmed_effects) {
    auto set = db_.run(
        "UPDATE scheduled_tasks SET paused = ?2, next_run_ms = ?3, "
        "confirmed_effects = COALESCE(?4, confirmed_effects) WHERE id = ?1",
        {id, std::int64_t{paused ? 1 : 0}, optional_ms(next_run_ms),
         confirmed_effects ? Value(*confirmed_effects) : Value(nullptr)});
    if (!set) return fail<bool>(set.error());
    return *set > 0;
}

tl::expected<void, std::string> TaskStore::pause_all_unconfirmed() {
    // The next run is cleared too, so unpausing a task later must supply a new time through
    // `set_paused`.
    auto set = db_.run(
        "UPDATE scheduled_tasks SET paused = 1, next_run_ms = NULL, confirmed_effects = ''");
    if (!set) return fail<void>(set.error());
    return {};
}

tl::expected<bool, std::string> TaskStore::delete_task(std::int64_t id) {
    bool existed = false;
    // The task and its runs go in one transaction, as no foreign key ties them together. `existed`
    // is set inside the lambda and returned only once the transaction has succeeded.
    auto done = db_.transaction([&]() -> storage::Result<void> {
        auto removed = db_.run("DELETE FROM scheduled_tasks WHERE id = ?1", {id});
        if (!removed) return tl::unexpected(removed.error());
        existed = *removed > 0;
        auto runs = db_.run("DELETE FROM task_runs WHERE task_id = ?1", {id});
        if (!runs) return tl::unexpected(runs.error());
        return {};
    });
    if (!done) return fail<bool>(done.error());
    return existed;
}

tl::expected<std::optional<std::int64_t>, std::string> TaskStore::record_run(const TaskRun& run) {
    // Existence check and insert are a single statement, so a deletion cannot slip in between and
    // leave a run without its task.
    auto added = db_.run(
        "INSERT INTO task_runs(task_id, started_ms, duration_ms, ok, late, error, reply) "
        "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7 WHERE EXISTS (SELECT 1 FROM scheduled_tasks WHERE id = "
        "?1)",
        {run.task_id, run.started_ms, run.duration_ms, std::int64_t{run.ok ? 1 : 0},
         std::int64_t{run.late ? 1 : 0}, clipped(run.error, 2000),
         // Kept as text: no reply shows it again, and a backup carries no control characters.
         clipped(protocol::without_marks(run.reply), kMaxStoredReply)});
    if (!added) return fail<std::optional<std::int64_t>>(added.error());
    // With no row inserted, the last rowid would belong to some earlier insert, so it is read only
    // after this check.
    if (*added == 0) return std::optional<std::int64_t>{};
    const std::int64_t id = db_.last_insert_rowid();
    // The age is measured back from this run's start, and only this task's runs are touched; a
    // task that no longer runs keeps its history.
    auto pruned = db_.run("DELETE FROM task_runs WHERE task_id = ?1 AND started_ms < ?2",
                          {run.task_id, run.started_ms - kKeepRunsMs});
    if (pruned) {
        // The subquery finds the 21st newest run, and that one and older ones lose their reply.
        // For a task with runs 1 to 25 it yields id 5, so 1 to 5 are emptied and 6 to 25 keep
        // theirs. With 20 runs or fewer it yields NULL and the comparison matches nothing. Rows
        // already emptied are left out to avoid rewriting them each time.
        pruned = db_.run(
            "UPDATE task_runs SET reply = '' WHERE task_id = ?1 AND reply != '' AND id <= "
            "(SELECT id FROM task_runs WHERE task_id = ?1 ORDER BY id DESC LIMIT 1 OFFSET ?2)",
            {run.task_id, kKeepReplies});
    }
    // The run itself has been inserted by now; this error concerns the pruning.
    if (!pruned) return fail<std::optional<std::int64_t>>(pruned.error());
    return std::optional<std::int64_t>{id};
}

// The latest run is the one with the highest id, that is, the one recorded last, whatever the
// clock said at its start.
tl::expected<std::optional<TaskRun>, std::string> TaskStore::last_run(std::int64_t task_id) {
    auto row = db_.query_one(
        "SELECT id, task_id, started_ms, duration_ms, ok, late, error, reply FROM task_runs "
        "WHERE task_id = ?1 ORDER BY id DESC LIMIT 1",
        {task_id});
    if (!row) return fail<std::optional<TaskRun>>(row.error());
    if (!*row) return std::optional<TaskRun>{};
    return std::optional<TaskRun>{run_from(**row)};
}

// Covers the runs of all tasks. A caller reads on by passing the last id it received, or 0 to
// begin, as ids start at 1. SQLite takes a negative limit as no limit.
tl::expected<std::vector<TaskRun>, std::string> TaskStore::runs_after(std::int64_t after_id,
                                                                      int limit) {
    auto rows = db_.query(
        "SELECT id, task_id, started_ms, duration_ms, ok, late, error, reply FROM task_runs "
        "WHERE id > ?1 ORDER BY id LIMIT ?2",
        {after_id, std::int64_t{limit}});
    if (!rows) return fail<std::vector<TaskRun>>(rows.error());
    std::vector<TaskRun> out;
    for (const auto& row : *rows) out.push_back(run_from(row));
    return out;
}

tl::expected<void, std::string> TaskStore::clear() {
    // One transaction, so that the three tables are emptied together. SQLite keeps its
    // AUTOINCREMENT counters through a DELETE, so new runs still get ids above those a
    // `runs_after` caller has already seen.
    auto cleared = db_.transaction([&]() -> storage::Result<void> {
        for (const char* sql : {"DELETE FROM task_runs", "DELETE FROM scheduled_tasks",
                                "DELETE FROM saved_commands"}) {
            if (auto done = db_.run(sql); !done) return tl::unexpected(done.error());
        }
        return {};
    });
    if (!cleared) return fail<void>(cleared.error());
    return {};
}

}  // namespace tovak::scheduler

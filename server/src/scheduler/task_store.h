// Saved commands (a chain under a name) and scheduled tasks with their runs, in the server's
// database. They are part of the user's 指令 data: backed up, restored and cleared with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "scheduler/schedule.h"
#include "storage/database.h"

namespace tovak::scheduler {

struct SavedCommand {
    std::string name;
    std::string chain;
};

struct ScheduledTask {
    std::int64_t id = 0;
    std::string chain;
    Schedule schedule;
    // What the user confirmed when scheduling, one effect per line; a run whose chain would do
    // anything else is refused.
    std::string confirmed_effects;
    bool paused = false;
    std::optional<std::int64_t> next_run_ms;  // none: a one-time task that has run
};

struct TaskRun {
    std::int64_t id = 0;
    std::int64_t task_id = 0;
    std::int64_t started_ms = 0;
    std::int64_t duration_ms = 0;
    bool ok = false;
    bool late = false;  // it was due while the server was not running
    std::string error;
    std::string reply;
};

// The tables, for the schema steps and for copies of the user's data (backups).
std::string_view task_tables_sql();

class TaskStore {
  public:
    explicit TaskStore(storage::Database& db) : db_(db) {}

    tl::expected<std::optional<SavedCommand>, std::string> command(std::string_view name);
    tl::expected<std::vector<SavedCommand>, std::string> commands();
    // Returns true when a command of that name existed and was replaced.
    tl::expected<bool, std::string> save_command(const SavedCommand& command, std::int64_t now_ms);
    // False when `from` does not exist; an error when `to` is taken.
    tl::expected<bool, std::string> rename_command(std::string_view from, std::string_view to);
    tl::expected<bool, std::string> delete_command(std::string_view name);

    tl::expected<std::int64_t, std::string> add_task(const ScheduledTask& task,
                                                     std::int64_t now_ms);
    tl::expected<std::optional<ScheduledTask>, std::string> task(std::int64_t id);
    tl::expected<std::vector<ScheduledTask>, std::string> tasks();
    // Tasks not paused whose next run is at or before `now_ms`, earliest first.
    tl::expected<std::vector<ScheduledTask>, std::string> due(std::int64_t now_ms);
    // The earliest next run of a task that is not paused.
    tl::expected<std::optional<std::int64_t>, std::string> earliest_next_run();
    tl::expected<void, std::string> set_next_run(std::int64_t id, std::optional<std::int64_t> ms);
    // `confirmed_effects`, when given, replaces what the user confirmed for the task.
    tl::expected<bool, std::string> set_paused(
        std::int64_t id, bool paused, std::optional<std::int64_t> next_run_ms,
        std::optional<std::string> confirmed_effects = std::nullopt);
    // Pauses every task and forgets what was confirmed for it: restored tasks carry a backup's
    // data, never the user's consent, so each waits until the user confirms it again.
    tl::expected<void, std::string> pause_all_unconfirmed();
    tl::expected<bool, std::string> delete_task(std::int64_t id);

    // Records a run unless its task was deleted meanwhile; returns the run's id then. The
    // task's runs older than 30 days go, and the replies of all but its latest 20 runs.
    tl::expected<std::optional<std::int64_t>, std::string> record_run(const TaskRun& run);
    tl::expected<std::optional<TaskRun>, std::string> last_run(std::int64_t task_id);
    // Runs with an id above `after_id`, oldest first, at most `limit`.
    tl::expected<std::vector<TaskRun>, std::string> runs_after(std::int64_t after_id, int limit);

    // Empties saved commands, tasks and runs.
    tl::expected<void, std::string> clear();

  private:
    storage::Database& db_;
};

}  // namespace tovak::scheduler

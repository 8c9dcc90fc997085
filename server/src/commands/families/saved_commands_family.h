// 指令与任务: chains saved under a name ("保存指令“名称”：…", "执行指令“名称”", or the name
// alone) and chains run on a schedule ("定时任务“每天早上8点”执行指令“名称”",
// "每30分钟执行：…", "查看任务", "暂停任务#3"). Only the 指令 kind's own registry has this family:
// the registry an Agent run uses must not, so a model can neither create nor run them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.h"
#include "scheduler/task_scheduler.h"
#include "storage/database.h"

namespace tovak::commands {

inline constexpr std::string_view kSavedCommandsFamily = "指令与任务";

// `registry` is the one the family is added to: saved chains are read with it, and may hold
// saved commands in turn. `tasks_changed` tells the scheduler to look again.
std::unique_ptr<CommandFamily> make_saved_commands_family(storage::Database& db,
                                                          const CommandRegistry& registry,
                                                          std::function<void()> tasks_changed);

// Adds the family to `registry`, after every other family.
void add_saved_commands(CommandRegistry& registry, storage::Database& db,
                        std::function<void()> tasks_changed);

// What a scheduled run does: the task's chain read with `registry` (a saved command it names is
// read as it is now) and run, refused when it would do anything the user did not confirm when
// scheduling it.
scheduler::TaskRunner make_task_runner(const CommandRegistry& registry,
                                       ports::AgentServices& services,
                                       std::filesystem::path config_home);

// The saved commands for "查看指令", with links to run, edit, rename and delete each.
std::string saved_commands_section(storage::Database& db);

// A "💾保存为指令" link that asks for a name and saves `input` (a chain that just ran); nothing
// when the chain is itself about saved commands or tasks.
std::optional<std::string> save_as_command_link(const std::vector<Step>& steps,
                                                std::string_view input);

// The daily notice's part about task runs with an id above `after_id`; `last_id` becomes the
// newest run's id. Nothing when there was no run.
std::optional<std::string> task_runs_notice(storage::Database& db, std::int64_t after_id,
                                            std::int64_t& last_id);

}  // namespace tovak::commands

// 系统操作: organising the desktop or the download folder (and undoing it), opening
// applications and files, renaming, copying, deleting to the trash, scheduled shutdown, screen
// shots, desktop notifications and shell commands (only with the guardrail off).
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "commands/command_family.h"
#include "desktop/child_process.h"
#include "desktop/system_actions.h"
#include "desktop/user_paths.h"
#include "ports/user_places.h"

namespace tovak::commands {

struct SystemFamilyConfig {
    desktop::UserFolders folders;
    std::filesystem::path trash_dir;
    std::vector<std::filesystem::path> application_dirs;
    std::filesystem::path screenshot_dir;
    desktop::ProgramLimits shell_limits{std::chrono::seconds(60), 64 * 1024};

    // The server's own user; screen shots go to ~/Tovak.
    static SystemFamilyConfig for_user(const ports::UserPlaces& places);
};

std::unique_ptr<CommandFamily> make_system_family(std::shared_ptr<desktop::SystemActions> actions,
                                                  SystemFamilyConfig config);

// The family of the running server: the Linux actions on the user's desktop session.
std::unique_ptr<CommandFamily> make_system_family(const ports::UserPlaces& places);

}  // namespace tovak::commands

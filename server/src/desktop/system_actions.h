// What the 系统操作 commands ask of the desktop: power, notifications, the screen and starting
// programs. One small interface, so that tests record the requests instead of acting on the
// machine; the Linux implementation lives in system_actions_linux.cpp.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "ports/user_places.h"

namespace tovak::desktop {

using ActionResult = tl::expected<void, std::string>;  // the error is a text for the user

class SystemActions {
  public:
    virtual ~SystemActions() = default;

    // Powers the machine off after `delay`, replacing an earlier schedule.
    virtual ActionResult schedule_shutdown(std::chrono::minutes delay) = 0;
    virtual ActionResult cancel_shutdown() = 0;

    // A desktop notification.
    virtual ActionResult notify(std::string_view summary, std::string_view body) = 0;

    // Writes a PNG of the whole screen to `png` (the folder exists).
    virtual ActionResult screenshot(const std::filesystem::path& png) = 0;

    // Starts a program detached from the server, without a shell; argv[0] is looked up in PATH.
    virtual ActionResult launch(const std::vector<std::string>& argv) = 0;

    // Opens a file or folder with the user's default program.
    virtual ActionResult open_with_default(const std::filesystem::path& path) = 0;
};

// Where the Linux implementation finds the desktop session. Empty values mean there is none.
struct LinuxDesktop {
    std::optional<std::string> display;      // X11 display name ($DISPLAY)
    std::optional<std::string> session_bus;  // D-Bus address of the session bus
    std::filesystem::path home;              // where started programs begin
    static LinuxDesktop for_user(const ports::UserPlaces& places);
};

// Shutdown scheduled with systemd-logind over the system bus (what `shutdown +N` asks for, but
// without its fall-back to an immediate power-off when the schedule is refused), notifications
// over the session bus (org.freedesktop.Notifications), screenshots of the X11 root window,
// launching with posix_spawn and opening through xdg-open.
std::unique_ptr<SystemActions> make_linux_system_actions(LinuxDesktop desktop);

}  // namespace tovak::desktop

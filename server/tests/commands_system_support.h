// A recording stand-in for the desktop and a temporary home with XDG folders, shared by the
// 系统操作 and guardrail tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agents_test_support.h"
#include "commands/families/system_family.h"
#include "desktop/system_actions.h"

namespace tovak::testing_support {

// Each override appends one readable line to calls and only then returns result(), so a test can
// compare the kind, the arguments and the order of actions as plain strings, and an action that
// fails is still on record.
class RecordingSystemActions : public desktop::SystemActions {
  public:
    desktop::ActionResult schedule_shutdown(std::chrono::minutes delay) override {
        calls.push_back("shutdown " + std::to_string(delay.count()));
        return result();
    }
    desktop::ActionResult cancel_shutdown() override {
        calls.push_back("cancel shutdown");
        return result();
    }
    desktop::ActionResult notify(std::string_view summary, std::string_view body) override {
        calls.push_back("notify " + std::string(summary) + ": " + std::string(body));
        return result();
    }
    // On success the eight-byte PNG signature is written at the requested path, so a caller that
    // looks for the picture finds a file there. With failure set, the call is recorded but no file
    // appears.
    desktop::ActionResult screenshot(const std::filesystem::path& png) override {
        calls.push_back("screenshot " + png.string());
        if (!failure.empty()) return result();
        write_file(png, "\x89PNG\r\n\x1a\n");
        return {};
    }
    desktop::ActionResult launch(const std::vector<std::string>& argv) override {
        std::string line = "launch";
        // Brackets keep the argument boundaries visible: {"a b", "c"} becomes "launch [a b] [c]",
        // which a plain join could not tell from three separate arguments.
        for (const auto& arg : argv) line += " [" + arg + "]";
        calls.push_back(line);
        return result();
    }
    desktop::ActionResult open_with_default(const std::filesystem::path& path) override {
        calls.push_back("open " + path.string());
        return result();
    }

    std::vector<std::string> calls;
    std::string failure;  // when set, every action fails with it

  private:
    // The text is copied into the error, so failure stays in force for later actions until the
    // test clears it.
    desktop::ActionResult result() const {
        if (failure.empty()) return {};
        return tl::unexpected(failure);
    }
};

// A home whose desktop is the XDG folder "我的桌面" (user-dirs.dirs), downloads the default
// "Downloads", the trash in ~/.local/share/Trash and applications in a folder of their own.
class SystemHome {
  public:
    // The trash and the "system-apps" folder are not created here. A test can therefore take a
    // missing trash folder as proof that nothing was thrown away.
    SystemHome() {
        write_file(config_home() / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/我的桌面\"\n");
        std::filesystem::create_directories(desktop());
        std::filesystem::create_directories(downloads());
        std::filesystem::create_directories(apps());
    }

    // Builds a new value on each call, so a test may change its own copy, for example to tighten
    // the shell limits, and make another family from it.
    commands::SystemFamilyConfig config() const {
        commands::SystemFamilyConfig config;
        config.folders = {home(), config_home()};
        config.trash_dir = trash();
        // The order matters: for a desktop entry present in both folders, the tests expect the one
        // in apps() to be used.
        config.application_dirs = {apps(), tmp_.path() / "system-apps"};
        config.screenshot_dir = home() / "Tovak";
        config.shell_limits = {std::chrono::seconds(20), 64 * 1024};
        return config;
    }

    std::filesystem::path root() const { return tmp_.path(); }
    std::filesystem::path home() const { return tmp_.path() / "home"; }
    std::filesystem::path config_home() const { return tmp_.path() / "config"; }
    std::filesystem::path desktop() const { return home() / "我的桌面"; }
    std::filesystem::path downloads() const { return home() / "Downloads"; }
    std::filesystem::path trash() const { return home() / ".local" / "share" / "Trash"; }
    std::filesystem::path apps() const { return tmp_.path() / "apps"; }

  private:
    TempDir tmp_;
};

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// text also checks that the file exists. Binary mode keeps the bytes unchanged.
inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tovak::testing_support

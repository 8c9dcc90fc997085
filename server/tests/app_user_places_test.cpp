#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agents_test_support.h"
#include "app/user_places.h"

namespace tovak::app {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

struct ConfigCase {
    std::optional<std::string> xdg_config_home;
    fs::path expected;
};

TEST(UserPlaces, TheConfigFolderIsAnAbsoluteXdgConfigHomeElseTheOneInHome) {
    for (const auto& [xdg, expected] :
         {ConfigCase{"/cfg", "/cfg"}, ConfigCase{"relative/cfg", "/home/u/.config"},
          ConfigCase{"", "/home/u/.config"}, ConfigCase{std::nullopt, "/home/u/.config"}}) {
        storage::Environment env;
        env.home = "/home/u";
        env.xdg_config_home = xdg;
        EXPECT_EQ(resolve_user_places(env).config_home, expected) << xdg.value_or("(unset)");
    }
}

TEST(UserPlaces, DataFoldersFollowXdgDataHome) {
    storage::Environment env;
    env.home = "/home/u";
    env.xdg_data_home = "/data";
    env.xdg_data_dirs = "/sys/share";
    const ports::UserPlaces places = resolve_user_places(env);
    EXPECT_EQ(places.home, fs::path("/home/u"));
    EXPECT_EQ(places.app_data, storage::app_data_dirs(env));
    EXPECT_EQ(places.trash_dir, fs::path("/data/Trash"));
    EXPECT_EQ(places.application_dirs,
              (std::vector<fs::path>{"/data/applications", "/sys/share/applications"}));
}

TEST(UserPlaces, TheSessionBusIsTheAddressGivenElseTheSocketOfTheRuntimeFolder) {
    TempDir runtime;
    storage::Environment env;
    env.home = "/home/u";
    env.display = "";
    env.xdg_runtime_dir = runtime.path().string();
    EXPECT_EQ(resolve_user_places(env).display, std::nullopt);
    EXPECT_EQ(resolve_user_places(env).session_bus, std::nullopt);

    write_file(runtime.path() / "bus", "");
    EXPECT_EQ(resolve_user_places(env).session_bus,
              "unix:path=" + (runtime.path() / "bus").string());

    env.session_bus = "unix:path=/run/other";
    env.display = ":1";
    EXPECT_EQ(resolve_user_places(env).session_bus, "unix:path=/run/other");
    EXPECT_EQ(resolve_user_places(env).display, ":1");
}

struct HeadlessCase {
    std::optional<std::string> display, wayland, asked;
    bool headless;
};

TEST(UserPlaces, TheBrowserRunsHeadlessWhenAskedOrWithoutADisplay) {
    for (const auto& [display, wayland, asked, headless] :
         {HeadlessCase{std::nullopt, std::nullopt, std::nullopt, true},
          HeadlessCase{"", "", std::nullopt, true}, HeadlessCase{":0", std::nullopt, "0", false},
          HeadlessCase{std::nullopt, "wayland-0", std::nullopt, false},
          HeadlessCase{":0", "wayland-0", "1", true}}) {
        storage::Environment env;
        env.home = "/home/u";
        env.display = display;
        env.wayland_display = wayland;
        env.browser_headless = asked;
        EXPECT_EQ(resolve_user_places(env).browser_headless, headless)
            << display.value_or("-") << " " << wayland.value_or("-") << " " << asked.value_or("-");
    }
}

}  // namespace
}  // namespace tovak::app

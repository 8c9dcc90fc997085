/*
 * Checks how a path typed by a user becomes a real one, and which of those paths may be changed.
 * Each test gets a new temporary home with a user-dirs.dirs file, a hidden folder and a link that
 * leads outside. resolve_user_path only translates and accepts any location, while
 * changeable_user_path also refuses what lies outside home or is hidden.
 */
#include <gtest/gtest.h>

#include "agents_test_support.h"
#include "commands/user_paths.h"

namespace tovak::commands {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

class UserPaths : public ::testing::Test {
  protected:
    UserPaths() {
        folders_ = {tmp_.path() / "home", tmp_.path() / "home" / ".config"};
        // The desktop is deliberately not named "Desktop" here, so a result under 桌面 shows that
        // this file was read. It has no entry for documents, which tests the default.
        write_file(folders_.config_home / "user-dirs.dirs",
                   "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n"
                   "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
        write_file(home() / "桌面" / "1.txt", "a");
        write_file(home() / ".ssh" / "id", "secret");
        write_file(tmp_.path() / "elsewhere" / "x.txt", "x");
        fs::create_symlink(tmp_.path() / "elsewhere", home() / "link-out");
    }
    fs::path home() const { return folders_.home; }

    TempDir tmp_;
    UserFolders folders_;
};

TEST_F(UserPaths, WrittenPathsResolveThroughTheUserFolders) {
    // Neither "notes" nor most of the targets exist, so ".." is resolved from the text alone.
    // Surrounding spaces are dropped.
    const std::vector<std::pair<std::string, fs::path>> cases = {
        {"桌面/1.txt", home() / "桌面" / "1.txt"},
        {"下载", home() / "Downloads"},
        {"文档/报告/a.md", home() / "Documents" / "报告" / "a.md"},  // not in user-dirs.dirs
        {"~/a.txt", home() / "a.txt"},
        {"notes/../b.txt", home() / "b.txt"},
        {" 桌面 ", home() / "桌面"},
        {"/etc/hosts", "/etc/hosts"},
    };
    for (const auto& [written, expected] : cases) {
        EXPECT_EQ(resolve_user_path(folders_, written), expected) << written;
    }
}

TEST_F(UserPaths, ChangesStayInsideHomeAndOutOfHiddenFolders) {
    EXPECT_EQ(changeable_user_path(folders_, "桌面/1.txt").value(),
              fs::canonical(home() / "桌面" / "1.txt"));
    // A new file has no canonical form yet, so only its parent is resolved and the name is
    // appended.
    EXPECT_EQ(changeable_user_path(folders_, "桌面/新文件.txt").value(),
              fs::canonical(home() / "桌面") / "新文件.txt");
    // Home itself is refused as well as what lies outside it. "link-out/x.txt" looks as if it were
    // inside, so links must be followed before the check.
    for (const std::string refused :
         {"/etc/hosts", "~", "../x", "桌面/../../elsewhere/x.txt", "link-out/x.txt", ".ssh/id",
          "~/.config/user-dirs.dirs", "桌面/.hidden"}) {
        EXPECT_FALSE(changeable_user_path(folders_, refused).has_value()) << refused;
    }
    EXPECT_EQ(changeable_user_path(folders_, ".ssh/id").error(),
              "不能修改隐藏的文件或目录：“.ssh/id”");
}

}  // namespace
}  // namespace tovak::commands

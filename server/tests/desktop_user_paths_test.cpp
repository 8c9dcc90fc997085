/*
 * Checks how paths written by a user are turned into real ones, which of them may be read or
 * changed, and how a checked file is then read. The fixture builds a small home folder with
 * visible, hidden and application data plus links between them. resolve_user_path only maps the
 * text to a path, while readable_user_path and changeable_user_path judge where it really leads.
 * read_checked_file comes after such a check and repeats the tests on the file itself, since the
 * disk may have changed in between.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agents_test_support.h"
#include "desktop/user_paths.h"

namespace tovak::desktop {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

class UserPaths : public ::testing::Test {
  protected:
    UserPaths() {
        folders_ = {tmp_.path() / "home", tmp_.path() / "home" / ".config"};
        // Names just the desktop and download folders, so the documents folder has to come from a
        // default.
        write_file(folders_.config_home / "user-dirs.dirs",
                   "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n"
                   "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
        write_file(home() / "桌面" / "1.txt", "a");
        write_file(home() / ".ssh" / "id", "secret");
        write_file(tmp_.path() / "elsewhere" / "x.txt", "x");
        // A visible name inside home whose target lies outside it.
        fs::create_symlink(tmp_.path() / "elsewhere", home() / "link-out");
        // The app's data where XDG_DATA_HOME=~/data puts it: not hidden, inside home.
        folders_.app_data = {home() / "data" / "tovak-server", home() / "data" / "com.tovak.mate"};
        write_file(home() / "data" / "com.tovak.mate" / "mk", "key");
        write_file(home() / "data" / "other-app" / "notes.txt", "n");
        // Three visible links on the desktop: to a hidden file, to the app's data, and to an
        // ordinary file that stays allowed.
        fs::create_symlink(home() / ".ssh" / "id", home() / "桌面" / "id-link");
        fs::create_symlink(home() / "data" / "com.tovak.mate", home() / "桌面" / "app-link");
        fs::create_symlink(home() / "桌面" / "1.txt", home() / "桌面" / "1-link");
    }
    fs::path home() const { return folders_.home; }

    TempDir tmp_;
    UserFolders folders_;
};

// Most of these targets do not exist, so resolving must work without them. In "notes/../b.txt"
// there is no notes folder, and the ".." is still taken out. Resolving grants nothing: /etc/hosts
// comes through unchanged here and is refused by the checks below.
TEST_F(UserPaths, WrittenPathsResolveThroughTheUserFolders) {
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
    // A file still to be created has no canonical path, so the expected result is its canonical
    // parent plus the new name.
    EXPECT_EQ(changeable_user_path(folders_, "桌面/新文件.txt").value(),
              fs::canonical(home() / "桌面") / "新文件.txt");
    // "~" is home itself, which may not be changed. "桌面/../../elsewhere/x.txt" climbs from the
    // desktop to home and then to its parent, reaching a file that does exist outside.
    for (const std::string refused :
         {"/etc/hosts", "~", "../x", "桌面/../../elsewhere/x.txt", "link-out/x.txt", ".ssh/id",
          "~/.config/user-dirs.dirs", "桌面/.hidden"}) {
        EXPECT_FALSE(changeable_user_path(folders_, refused).has_value()) << refused;
    }
    EXPECT_EQ(changeable_user_path(folders_, ".ssh/id").error(),
              "不能修改隐藏的文件或目录：“.ssh/id”");
}

TEST_F(UserPaths, OneRuleForReadsAndChanges) {
    // What each of the two checks must say about the same written path. Anything changeable in the
    // table is readable as well.
    struct Case {
        std::string written;
        bool readable;
        bool changeable;
    };
    const std::vector<Case> cases = {
        {"桌面/1.txt", true, true},
        {"桌面/1-link", true, true},               // a link to a visible file in home
        {"data/other-app/notes.txt", true, true},  // other programs' data under XDG_DATA_HOME
        {".ssh/id", false, false},
        {"桌面/id-link", false, false},  // a visible link into a hidden folder
        {"link-out/x.txt", false, false},
        {"/etc/hosts", false, false},
        {"桌面/../../elsewhere/x.txt", false, false},
        {"~/.local/share/com.tovak.mate/mk", false, false},
        {"data/com.tovak.mate/mk", false, false},
        {"data/tovak-server", false, false},
        {"桌面/app-link/mk", false, false},
        {"data", true, false},  // deleting or moving it would take the app's data along
    };
    for (const auto& [written, readable, changeable] : cases) {
        EXPECT_EQ(readable_user_path(folders_, written).has_value(), readable) << written;
        EXPECT_EQ(changeable_user_path(folders_, written).has_value(), changeable) << written;
    }
    // The message quotes the path as written, not the link's target, and puts a backslash before
    // the hyphen.
    EXPECT_EQ(readable_user_path(folders_, "桌面/id-link").error(),
              "不能读取隐藏的文件或目录：“桌面/id\\-link”");
    // This folder is not hidden, so the refusal comes from the app_data entry and has its own
    // wording.
    EXPECT_EQ(readable_user_path(folders_, "data/com.tovak.mate/mk").error(),
              "不能读取本程序自己的数据：“data/com.tovak.mate/mk”");
    EXPECT_EQ(readable_user_path(folders_, "link-out/x.txt").error(),
              "只能读取用户主目录中的文件：“link\\-out/x.txt”不在其中");
}

// The padding would push the real target out of sight in a message. The two ".." steps cancel the
// padded name and the desktop, so the path ends in home's hidden .local folder.
TEST_F(UserPaths, RefusalsShowThePathsInvisibleCharacters) {
    std::string padding;
    for (int i = 0; i < 160; ++i) padding += "　";
    const std::string padded =
        "桌面/1.txt\u200b" + padding + "/../../.local/share/com.tovak.mate/mk";
    // A single invisible character is shown by its code point, and a run of the same one is folded
    // into a count, here 160.
    EXPECT_EQ(readable_user_path(folders_, padded).error(),
              "不能读取隐藏的文件或目录：“桌面/1.txt⟨U\\+200B⟩⟨U\\+3000×160⟩/../../"
              ".local/share/com.tovak.mate/mk”");
}

TEST_F(UserPaths, CheckedFilesAreReadWithinTheirBound) {
    const fs::path file = fs::canonical(home() / "桌面" / "1.txt");
    // The bound is in bytes: the one-byte file fits within 10 but not within 0.
    EXPECT_EQ(read_checked_file(file, 10).value(), "a");
    EXPECT_EQ(read_checked_file(file, 0).error().kind, FileReadError::Kind::TooLarge);
    EXPECT_EQ(read_checked_file(home() / "桌面" / "none", 10).error().kind,
              FileReadError::Kind::Missing);
    EXPECT_EQ(read_checked_file(home() / "桌面", 10).error().kind, FileReadError::Kind::NotAFile);
    // A link swapped in after the check is not followed.
    EXPECT_EQ(read_checked_file(home() / "桌面" / "id-link", 100).error().kind,
              FileReadError::Kind::NotAFile);
    const fs::path fifo = home() / "桌面" / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Nothing has the pipe open for writing, so an ordinary blocking open for reading would hang
    // here instead of returning an error.
    EXPECT_EQ(read_checked_file(fifo, 10).error().kind, FileReadError::Kind::NotAFile);
}

}  // namespace
}  // namespace tovak::desktop

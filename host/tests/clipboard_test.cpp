/*
 * Exercises the path from raw clipboard content to what the page receives, with fakes in place of
 * the real clipboard. File lists go through URI parsing to local paths. Pictures go from a fake
 * image through save_pasted_image to a file under a temporary home folder. Failures are compared
 * as text after page_text has turned the error into the string for the page. The fakes are read
 * again on each call, so a test changes a field between two calls to play the next situation.
 */
#include "clipboard/clipboard.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "bridge/error_text.h"

namespace fs = std::filesystem;
using namespace tovak::clipboard;
using tovak::bridge::page_text;

namespace {

// Binary mode keeps the bytes exactly as stored. A file that cannot be opened gives an empty
// string, so a missing picture shows up as a mismatch with the expected pixels.
std::string read_bytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(LocalPathFromUriTest, DecodesLocalFileUrisOnly) {
    struct Case {
        const char* uri;
        std::optional<std::string> path;
    };
    // Escapes are decoded once, so "%25" gives a plain "%" and "/50%25" becomes "/50%". The scheme
    // matches in either case, and the host may be empty or localhost. Another host, another
    // scheme, a broken or cut escape, an encoded NUL and a URI without a path all give nullopt.
    const Case cases[] = {
        {"file:///home/u/a.txt", "/home/u/a.txt"},
        {"file:///tmp/%E4%B8%AD%E6%96%87%20%E6%96%87%E4%BB%B6.txt", "/tmp/中文 文件.txt"},
        {"file://localhost/srv/x", "/srv/x"},
        {"FILE:///upper/case/scheme", "/upper/case/scheme"},
        {"file:///50%25", "/50%"},
        {"file://otherhost/x", std::nullopt},
        {"https://example.com/a.txt", std::nullopt},
        {"file:///broken%zz", std::nullopt},
        {"file:///cut%2", std::nullopt},
        {"file:///nul%00byte", std::nullopt},
        {"file:", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(local_path_from_uri(c.uri), c.path) << c.uri;
    }
}

TEST(PathsFromFileListTest, KeepsClipboardOrderAndSkipsWhatIsNotALocalFile) {
    // Comment lines, blank lines and web links drop out without failing the whole list, and CRLF
    // endings leave no stray "\r" in a path. The folder keeps its trailing slash.
    const ClipboardFileList uri_list{
        FileListFormat::uri_list,
        "# copied by a file manager\r\nfile:///b/second.txt\r\n\r\nhttps://x.org/\r\n"
        "file:///a/%E5%9B%BE%E7%89%87.png\r\nfile:///dir/\r\n"};
    EXPECT_EQ(paths_from_file_list(uri_list),
              (std::vector<std::string>{"/b/second.txt", "/a/图片.png", "/dir/"}));

    for (const char* action : {"copy", "cut"}) {
        // In this format the first line is the action, not a file, and both actions give the same
        // paths. The escaped "%23" becomes "#" inside the path and does not start a comment.
        const ClipboardFileList gnome{FileListFormat::gnome_copied_files,
                                      std::string(action) + "\nfile:///x/1\nfile:///y/%23hash"};
        EXPECT_EQ(paths_from_file_list(gnome), (std::vector<std::string>{"/x/1", "/y/#hash"}));
    }

    // The byte 0xFF can never occur in UTF-8, so it is replaced by U+FFFD and the path stays in
    // the list.
    const ClipboardFileList not_unicode{FileListFormat::uri_list, "file:///raw/%FFname\n"};
    EXPECT_EQ(paths_from_file_list(not_unicode), (std::vector<std::string>{"/raw/\uFFFDname"}));
}

// An image whose "pixels" are plain text. Empty pixels make it report itself as empty, and a
// non-empty save_error makes each save fail with that text.
class FakeImage final : public ClipboardImage {
  public:
    FakeImage(std::string pixels, std::string save_error = {})
        : pixels_(std::move(pixels)), save_error_(std::move(save_error)) {}
    bool empty() const override { return pixels_.empty(); }
    tl::expected<void, std::string> save_png(const std::string& path) const override {
        if (!save_error_.empty()) return tl::unexpected(save_error_);
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before success is returned. Opening it also truncates an older file of that name.
        std::ofstream(path, std::ios::binary) << pixels_;
        return {};
    }

  private:
    std::string pixels_;
    std::string save_error_;
};

// Reports the error "empty" for file lists until a test assigns file_list.
class FakeClipboard final : public ClipboardAccess {
  public:
    tl::expected<ClipboardFileList, std::string> file_list = tl::unexpected(std::string("empty"));
    bool throw_on_read = false;
    // Has no default: calling an unset std::function throws std::bad_function_call, so a test must
    // assign it before anything reads an image.
    std::function<tl::expected<std::unique_ptr<ClipboardImage>, ClipboardImageError>()> image;

    tl::expected<ClipboardFileList, std::string> read_file_list() override {
        // Leaves by exception instead of returning an error, which is the case the lock poisoning
        // test needs.
        if (throw_on_read) throw std::runtime_error("clipboard owner vanished");
        return file_list;
    }
    tl::expected<std::unique_ptr<ClipboardImage>, ClipboardImageError> read_image() override {
        return image();
    }
};

TEST(AppClipboardTest, ReportsPathsOrTheReadFailure) {
    FakeClipboard fake;
    AppClipboard clipboard(fake);
    EXPECT_EQ(page_text(clipboard.pasted_file_paths().error()), "Failed to read files: empty");

    // The list is read successfully but yields no local path. That counts as a failure, not as an
    // empty result.
    fake.file_list = ClipboardFileList{FileListFormat::uri_list, "https://only.a/link\n"};
    EXPECT_EQ(page_text(clipboard.pasted_file_paths().error()),
              "Failed to read files: the clipboard holds no local files");

    fake.file_list = ClipboardFileList{FileListFormat::uri_list, "file:///a\nfile:///b\n"};
    EXPECT_EQ(*clipboard.pasted_file_paths(), (std::vector<std::string>{"/a", "/b"}));
}

TEST(AppClipboardTest, AFailureThatEscapesPoisonsTheLock) {
    FakeClipboard fake;
    AppClipboard clipboard(fake);
    fake.throw_on_read = true;
    EXPECT_EQ(page_text(clipboard.pasted_file_paths().error()),
              "Failed to read files: clipboard owner vanished");
    fake.throw_on_read = false;
    // The clipboard would now answer normally, yet the call still fails: the exception from the
    // first call has left the lock poisoned for later ones.
    fake.file_list = ClipboardFileList{FileListFormat::uri_list, "file:///a\n"};
    EXPECT_EQ(page_text(clipboard.pasted_file_paths().error()),
              "poisoned lock: another task failed inside");
}

TEST(PastedImageFileNameTest, ZeroPadsEveryField) {
    std::tm time{};
    // std::tm counts years from 1900 and months from 0, so tm_mon = 2 must come out as "03".
    time.tm_year = 2025 - 1900;
    time.tm_mon = 2;
    time.tm_mday = 7;
    time.tm_hour = 9;
    time.tm_min = 5;
    time.tm_sec = 41;
    EXPECT_EQ(pasted_image_file_name(time), "image_2025-03-07_09-05-41.png");
    time.tm_hour = 23;
    EXPECT_EQ(pasted_image_file_name(time), "image_2025-03-07_23-05-41.png");
}

// Pasted pictures go under the home folder the platform finds: $HOME when it is absolute, the
// account's own otherwise (a relative one would put them wherever the Host was started).
TEST(PastedImageEnvironmentTest, TakesTheHomeFolderFromThePlatform) {
    const char* saved = std::getenv("HOME");
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable.
    const std::optional<std::string> previous =
        saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
    for (const char* home : {"/tmp/some-home", "relative/home", ""}) {
        setenv("HOME", home, 1);
        const auto found = current_pasted_image_environment().home;
        ASSERT_TRUE(found.has_value()) << home;
        if (home[0] == '/') {
            EXPECT_EQ(*found, home);
        } else {
            // The account's folder differs between machines, so only its being absolute is
            // checked.
            EXPECT_EQ(found->front(), '/') << home << " gave " << *found;
        }
    }
    // An unset HOME and an empty one are different states, so an unset one is removed again.
    if (previous) {
        setenv("HOME", previous->c_str(), 1);
    } else {
        unsetenv("HOME");
    }
}

// Gives each test its own temporary home, a fixed time and a clipboard that holds a picture.
class PastedImageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/pasted-image-test-XXXXXX";
        home_ = mkdtemp(pattern);
        environment_.home = home_.string();
        // 126 years after 1900 is 2026. With the month left at 0 and the day at 1, the file name
        // starts with "image_2026-01-01".
        environment_.local_time.tm_year = 126;
        environment_.local_time.tm_mday = 1;
        image_pixels_ = "first";
        // The lambda reads image_pixels_ at each call, so a test can change the picture without
        // replacing the function.
        fake_.image =
            [this]() -> tl::expected<std::unique_ptr<ClipboardImage>, ClipboardImageError> {
            return std::make_unique<FakeImage>(image_pixels_);
        };
    }
    void TearDown() override { fs::remove_all(home_); }

    fs::path home_;
    PastedImageEnvironment environment_;
    std::string image_pixels_;
    FakeClipboard fake_;
};

TEST_F(PastedImageTest, WritesIntoAFolderCreatedOnDemandAndReplacesWithinOneSecond) {
    ASSERT_FALSE(fs::exists(home_ / "Tovak"));
    const auto first = save_pasted_image(fake_, environment_);
    ASSERT_TRUE(first) << page_text(first.error());
    EXPECT_EQ(*first, (home_ / "Tovak" / "tmp" / "image_2026-01-01_00-00-00.png").string());
    EXPECT_EQ(read_bytes(*first), "first");

    // The time in environment_ has not moved, so the second picture gets the same name and must
    // replace the first one's content.
    image_pixels_ = "second";
    const auto second = save_pasted_image(fake_, environment_);
    ASSERT_TRUE(second) << page_text(second.error());
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(read_bytes(*second), "second");
}

// Under the common umask 022 the folder of pasted pictures is still the user's alone.
TEST_F(PastedImageTest, CreatesItsFoldersPrivate) {
    // The umask belongs to the whole process, so it is put back before any assertion can leave the
    // test.
    const mode_t previous = ::umask(022);
    const auto saved = save_pasted_image(fake_, environment_);
    ::umask(previous);
    ASSERT_TRUE(saved) << page_text(saved.error());
    for (const auto& folder : {home_ / "Tovak", home_ / "Tovak" / "tmp"}) {
        // The mask also covers the set-id and sticky bits, so the mode must be exactly 0700.
        EXPECT_EQ(static_cast<unsigned>(fs::status(folder).permissions() & fs::perms::mask), 0700u)
            << folder;
    }
}

TEST_F(PastedImageTest, EachFailureHasItsOwnText) {
    using Kind = ClipboardImageError::Kind;
    // A connection error reaches the page as it stands, while the no_image error below gets a
    // prefix.
    fake_.image = [] {
        return tl::unexpected(ClipboardImageError{Kind::connection, "no display"});
    };
    EXPECT_EQ(page_text(save_pasted_image(fake_, environment_).error()), "no display");

    fake_.image = [] { return tl::unexpected(ClipboardImageError{Kind::no_image, "no image"}); };
    EXPECT_EQ(page_text(save_pasted_image(fake_, environment_).error()),
              "读取剪贴板图片失败: no image");

    // The empty picture is refused with its own text, although this fake's save_png would have
    // succeeded.
    fake_.image = [] { return std::make_unique<FakeImage>(""); };
    EXPECT_EQ(page_text(save_pasted_image(fake_, environment_).error()),
              "保存图片失败: image is empty");

    fake_.image = [] { return std::make_unique<FakeImage>("px", "disk full"); };
    EXPECT_EQ(page_text(save_pasted_image(fake_, environment_).error()), "保存图片失败: disk full");

    auto no_home = environment_;
    no_home.home.reset();
    EXPECT_EQ(page_text(save_pasted_image(fake_, no_home).error()), "无法获取用户主目录");

    auto odd_home = environment_;
    // 0xFF makes the path invalid UTF-8, so it cannot be handed to the page as text.
    odd_home.home = (home_ / "odd\xFF").string();
    EXPECT_EQ(page_text(save_pasted_image(fake_, odd_home).error()), "文件路径包含非 Unicode 字符");

    auto blocked = environment_;
    blocked.home = (home_ / "blocked").string();
    // A regular file stands where the home folder should be, so creating folders below it fails
    // with ENOTDIR, which is 20 on Linux.
    std::ofstream(home_ / "blocked") << "a file, not a folder";
    EXPECT_EQ(page_text(save_pasted_image(fake_, blocked).error()),
              "创建临时目录失败: Not a directory (os error 20)");
}

TEST(ChosenFileResultTest, CancelRejectsInsteadOfResolvingEmpty) {
    // A cancelled choice must be an error, so that the page's promise rejects and never resolves
    // with an empty path.
    EXPECT_EQ(page_text(chosen_file_result(std::nullopt).error()), "用户取消了选择");
    EXPECT_EQ(*chosen_file_result(std::string("/home/u/报告.pdf")), "/home/u/报告.pdf");
}

}  // namespace

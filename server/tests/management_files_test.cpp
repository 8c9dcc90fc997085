/*
 * Checks how local media files are served, how byte ranges and file signatures are judged, and how
 * autostart entries, version manifests and notices are read or written. The media tests share a
 * fixture that fills a temporary folder and passes it as the home folder, so a request runs
 * through path, extension and content checks before bytes come back. The range and signature tests
 * call those steps directly with small tables of inputs. The remaining tests each build their own
 * temporary folder and compare the resulting text exactly or by whole lines, so they depend on
 * neither each other nor the real home folder.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agents_test_support.h"
#include "management/autostart.h"
#include "management/getfile.h"
#include "management/info.h"
#include "protocol/protocol.h"

namespace tovak::management {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

// The explicit length of 16 keeps the embedded zero bytes; without it the string would end at the
// first zero, after 8 bytes. The 64 filler bytes bring the file to 80 bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(64, '\1');
// 4 header bytes plus 1000 filler bytes give 1004 in total, the size the range test below counts
// on.
const std::string kMp3 = "ID3\x04" + std::string(1000, '\x55');

// Every test gets a fresh folder holding one valid image, one valid audio file, several files that
// must be refused, and two links that share the .png ending but differ in their targets.
class GetFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(dir() / "a.png", kPng);
        write_file(dir() / "sound.mp3", kMp3);
        write_file(dir() / "notes.txt", "plain text");
        write_file(dir() / "fake.png", "plain text that claims to be a picture");
        write_file(dir() / "page.html", "<script>alert(1)</script>");
        fs::create_symlink(dir() / "notes.txt", dir() / "link.png");
        fs::create_symlink(dir() / "a.png", dir() / "image-link.png");
    }
    fs::path dir() const { return tmp_.path(); }
    // The temporary folder goes in as the second argument, which is what "~" in a path stands for.
    // Leaving out the range asks for the whole file.
    FileReply get(const std::string& path, std::optional<std::string_view> range = std::nullopt) {
        return serve_media_file(path, tmp_.path(), range);
    }
    TempDir tmp_;
};

TEST_F(GetFileTest, ServesImagesAndAudioWithTheirTypes) {
    const auto image = get((dir() / "a.png").string());
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.content_type, "image/png");
    EXPECT_EQ(image.body, kPng);

    // "~/" resolves against the folder handed to serve_media_file, so this finds the file SetUp
    // wrote.
    const auto via_home = get("~/sound.mp3");
    EXPECT_EQ(via_home.status, 200);
    EXPECT_EQ(via_home.content_type, "audio/mpeg");
    EXPECT_EQ(via_home.body, kMp3);

    // Links are not refused as such: this one leads to a real image in a visible folder, so it is
    // served with the image's type.
    EXPECT_EQ(get((dir() / "image-link.png").string()).content_type, "image/png");
}

// Status, type and text are the same for each case, so a caller cannot tell a missing file from a
// hidden or unsuitable one.
TEST_F(GetFileTest, RefusesEverythingElseWithOneAnswer) {
    fs::create_directories(dir() / ".private");
    write_file(dir() / ".private" / "secret.png", kPng);
    fs::create_symlink(dir() / ".private" / "secret.png", dir() / "shown.png");
    // "BM" opens many text files ("BMW…"); without a bitmap header it is no picture.
    write_file(dir() / "cars.bmp", "BMW and other cars, a list of forty makes and models");
    const std::string cases[] = {
        (dir() / "notes.txt").string(),  // not a media extension
        (dir() / "fake.png").string(),   // extension without the content
        (dir() / "page.html").string(),
        (dir() / "link.png").string(),  // a link named .png to a text file
        (dir() / "missing.png").string(),
        (dir() / ".private" / "secret.png").string(),  // inside a hidden folder
        "~/.private/secret.png",
        (dir() / "shown.png").string(),  // a link into a hidden folder
        (dir() / "cars.bmp").string(),
        dir().string(),  // a folder
        "a.png",         // relative
        "",
    };
    for (const auto& path : cases) {
        const auto reply = get(path);
        EXPECT_EQ(reply.status, kRefusedStatus) << path;
        EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8") << path;
        EXPECT_EQ(reply.body, kRefusedText) << path;
    }
}

TEST_F(GetFileTest, AnswersByteRangesOfAudio) {
    // Both ends of a byte range are inclusive, so 10-19 means ten bytes, the same as substr(10,
    // 10).
    const auto part = get((dir() / "sound.mp3").string(), "bytes=10-19");
    EXPECT_EQ(part.status, 206);
    // This has to stop the test on failure, because the next lines dereference the optional.
    ASSERT_TRUE(part.range.has_value());
    EXPECT_EQ(part.range->first, 10u);
    EXPECT_EQ(part.range->last, 19u);
    // The full size of 1004 is reported even though the body holds ten bytes; a partial reply
    // needs it for its Content-Range.
    EXPECT_EQ(part.file_size, kMp3.size());
    EXPECT_EQ(part.body, kMp3.substr(10, 10));

    // Offset 5000 lies past the 1004 bytes, so the answer is 416. The text file gets the ordinary
    // refusal although its range would fit, so a range does not get around the media check.
    EXPECT_EQ(get((dir() / "sound.mp3").string(), "bytes=5000-").status, 416);
    EXPECT_EQ(get((dir() / "notes.txt").string(), "bytes=0-1").status, kRefusedStatus);
}

// All cases assume a file of 1000 bytes, so the last valid offset is 999. "-100" means the final
// 100 bytes, 1000 - 100 = 900 up to 999; "-5000" is cut to the whole file and "990-2000" ends at
// 999. A start at 1000 or a suffix of zero is well formed but selects nothing, hence
// Unsatisfiable. Reversed, multiple, malformed or non-byte ranges give None.
TEST(RangeHeader, ParsesSingleByteRanges) {
    struct Case {
        const char* header;
        RangeParse result;
        std::uint64_t first, last;
    } cases[] = {
        {"bytes=0-99", RangeParse::Ok, 0, 99},
        {"bytes=900-", RangeParse::Ok, 900, 999},
        {"bytes=-100", RangeParse::Ok, 900, 999},
        {"bytes=-5000", RangeParse::Ok, 0, 999},
        {"bytes=990-2000", RangeParse::Ok, 990, 999},
        {"bytes=1000-", RangeParse::Unsatisfiable, 0, 0},
        {"bytes=-0", RangeParse::Unsatisfiable, 0, 0},
        {"bytes=5-1", RangeParse::None, 0, 0},
        {"bytes=0-1,5-6", RangeParse::None, 0, 0},
        {"items=0-1", RangeParse::None, 0, 0},
        {"bytes=a-b", RangeParse::None, 0, 0},
    };
    for (const auto& c : cases) {
        ByteRange range;
        EXPECT_EQ(parse_range(c.header, 1000, range), c.result) << c.header;
        // The offsets are compared for Ok alone; the zeros in the other rows are placeholders, not
        // expected output.
        if (c.result == RangeParse::Ok) {
            EXPECT_EQ(range.first, c.first) << c.header;
            EXPECT_EQ(range.last, c.last) << c.header;
        }
    }
}

TEST(ContentSniffing, EachServedExtensionNeedsItsOwnSignature) {
    // Entries with zero bytes carry an explicit length, or they would be cut at the first zero.
    // The m4a literal is split in two because a hex escape takes in every hex digit that follows,
    // and the "f" of "ftyp" is one.
    const std::vector<std::pair<const char*, std::string>> good = {
        {"png", kPng},
        {"jpg", "\xFF\xD8\xFF\xE0"},
        {"gif", "GIF89a"},
        {"webp", std::string("RIFF\0\0\0\0WEBP", 12)},
        {"wav", std::string("RIFF\0\0\0\0WAVE", 12)},
        {"flac", std::string("fLaC\0", 5)},
        {"ogg", std::string("OggS\0", 5)},
        {"bmp", std::string("BM\x36\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0", 18)},
        {"m4a", std::string("\0\0\0\x20"
                            "ftypM4A ",
                            12)},
        {"mp3", "\xFF\xFB\x90"},
    };
    for (const auto& [ext, head] : good) {
        EXPECT_TRUE(media_type_for_extension(ext).has_value()) << ext;
        EXPECT_TRUE(content_matches_extension(ext, head)) << ext;
        EXPECT_FALSE(content_matches_extension(ext, "hello, world")) << ext;
    }
    // WAV and WebP share the RIFF start, so the check must also look at the four bytes at offset
    // 8.
    EXPECT_FALSE(content_matches_extension("wav", std::string("RIFF\0\0\0\0WEBP", 12)));
    // Ordinary text can begin with "BM" or "ID3", so those letters alone must not be enough.
    EXPECT_FALSE(content_matches_extension("bmp", "BMW 320i, BMW 520d, BMW X3"));
    EXPECT_FALSE(content_matches_extension("mp3", "ID3 tags explained: a short note"));
    for (const char* ext : {"txt", "svg", "html", "pdf", "exe", ""}) {
        EXPECT_FALSE(media_type_for_extension(ext).has_value()) << ext;
    }
    // The extension lookup ignores case.
    EXPECT_EQ(media_type_for_extension("MP3")->content_type, "audio/mpeg");
}

// A file that cannot be opened yields an empty string, so the text searches in the callers fail
// instead of throwing.
std::string read(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Autostart, BootWritesAndNobootRemovesTheEntry) {
    TempDir tmp;
    const fs::path config = tmp.path() / "config";
    const fs::path dir = autostart_dir(config);
    EXPECT_EQ(dir, config / "autostart");

    // The test creates neither the config folder nor the one inside it, so enabling has to work
    // without them. The space in the path is why the Exec value must be quoted.
    ASSERT_TRUE(enable_autostart(dir, "/opt/Tovak 助手/bin/TovakServer").has_value());
    const fs::path entry = autostart_entry(dir);
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_EQ(entry.extension(), ".desktop");
    const std::string text = read(entry);
    // rfind with position 0 tests for a prefix. The searches below begin and end with a newline so
    // that they match whole lines.
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=\"/opt/Tovak 助手/bin/TovakServer\"\n"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(entry.string() + ".tmp"));

    ASSERT_TRUE(enable_autostart(dir, "/opt/x/TovakServer").has_value());  // rewrites
    EXPECT_NE(read(entry).find("Exec=\"/opt/x/TovakServer\""), std::string::npos);

    ASSERT_TRUE(disable_autostart(dir).has_value());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(disable_autostart(dir).has_value());  // nothing to remove is fine
}

// Two layers of escaping apply. Inside quotes a quote, dollar, backtick or backslash takes a
// backslash, and the desktop file's string format then doubles each backslash. So $ becomes \\$,
// one backslash becomes four, and % is doubled because a single one starts a field code.
TEST(Autostart, ExecLineEscapesReservedCharacters) {
    const std::string text = autostart_desktop_text("/home/u/a\"b$c`d\\e%f/TovakServer");
    EXPECT_NE(text.find("Exec=\"/home/u/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f/TovakServer\"\n"),
              std::string::npos)
        << text;
}

TEST(Versions, ComparesNumericallyAndReadsTheManifest) {
    // Parts compare as numbers: 10 is above 9, while a text comparison would put "1.10.0" first. A
    // leading "v" is ignored and a missing part counts as zero.
    EXPECT_GT(compare_versions("1.10.0", "1.9.2"), 0);
    EXPECT_EQ(compare_versions("v1.2", "1.2.0"), 0);
    EXPECT_LT(compare_versions("1.0.0", "1.0.1"), 0);

    TempDir tmp;
    const fs::path manifest = tmp.path() / "update.json";
    struct Case {
        const char* content;
        // The result is the higher of our version and the manifest's. A version that is not a
        // string, or a file that is not JSON, falls back to ours, as do a missing file and no
        // manifest path at all.
        const char* expected;
    } cases[] = {
        {R"({"version": "1.2.0"})", "1.2.0"},
        {R"({"version": "0.9.0"})", "1.0.0"},  // older than ours
        {R"({"version": 2})", "1.0.0"},
        {"not json", "1.0.0"},
    };
    for (const auto& c : cases) {
        write_file(manifest, c.content);
        EXPECT_EQ(newest_version("1.0.0", manifest), c.expected) << c.content;
    }
    EXPECT_EQ(newest_version("1.0.0", tmp.path() / "missing.json"), "1.0.0");
    EXPECT_EQ(newest_version("1.0.0", std::nullopt), "1.0.0");

    // A script address, one containing a space and a value that is not a string each come back as
    // an empty text.
    const std::pair<const char*, const char*> urls[] = {
        {R"({"url": "https://example.com/download"})", "https://example.com/download"},
        {R"({"url": "javascript:void 0"})", ""},
        {R"({"url": "https://example.com/a b"})", ""},
        {R"({"url": 7})", ""},
    };
    for (const auto& [content, expected] : urls) {
        write_file(manifest, content);
        EXPECT_EQ(update_url(manifest), expected) << content;
    }
}

TEST(Notice, AlwaysFollowsTheNoticeGrammar) {
    TempDir tmp;
    const fs::path file = tmp.path() / "notice.md";
    const std::string marker(protocol::kNoticeMarker);
    // The first line becomes the title, without its heading mark. Markers inside the body are
    // dropped, since they would break the two-marker form. An empty first line gets the default
    // title, and a file of nothing but whitespace gives no notice.
    struct Case {
        std::string content;
        std::string title;  // empty: no notice
        std::string body;
    } cases[] = {
        {"# 新功能\n现在可以**导出**记录了。\n", "新功能", "现在可以**导出**记录了。"},
        {marker + "标题" + marker + "正文", "标题", "正文"},
        {marker + "标题" + marker + "正文" + marker + "更多", "标题", "正文更多"},
        {"标题\n正文里有" + marker + "标记", "标题", "正文里有标记"},
        {"\n只有正文", "通知", "只有正文"},
        {"  \n \n", "", ""},
    };
    for (const auto& c : cases) {
        write_file(file, c.content);
        const auto notice = read_notice(file);
        if (c.title.empty()) {
            EXPECT_FALSE(notice.has_value()) << c.content;
            continue;
        }
        ASSERT_TRUE(notice.has_value()) << c.content;
        // The comparison is exact, so it also proves that the trailing newline of the first case
        // is trimmed.
        EXPECT_EQ(*notice, marker + c.title + marker + c.body) << c.content;
    }
    EXPECT_FALSE(read_notice(tmp.path() / "missing.md").has_value());
}

}  // namespace
}  // namespace tovak::management

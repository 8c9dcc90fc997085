/*
 * Tests a file search driven by Chinese command texts, from the wording through to the reply.
 * parse_file_search turns a text into FileCriteria, search_files walks the home folder named in a
 * FileSearchEnv under a set of FileSearchLimits, and format_file_search renders the result. The
 * parse tests need no disk. The others run on a small tree that the fixture writes anew for each
 * test, so a test may change env_ or delete files without affecting its neighbours.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "agents_test_support.h"
#include "commands/families/file_search.h"

namespace tovak::commands {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

TEST(FileSearchParse, ReadsThePaletteTextsAndTheirChains) {
    // The result has two layers: the outer optional tells whether the text is a file search at
    // all, the inner value holds the criteria or an error message. A failure is recorded and empty
    // criteria come back, so the later checks still run.
    auto parse = [](const char* text) {
        auto parsed = parse_file_search(text);
        EXPECT_TRUE(parsed.has_value()) << text;
        EXPECT_TRUE(parsed && parsed->has_value())
            << text << ": " << (parsed ? parsed->error() : "");
        return parsed && *parsed ? **parsed : FileCriteria{};
    };
    EXPECT_EQ(parse("搜索名称包含“1.txt”的文件").name_contains, "1.txt");
    EXPECT_EQ(parse("搜索内容包含“xxx”的文件").content_contains, "xxx");
    EXPECT_EQ(parse("搜索“桌面”目录下的文件").folder, "桌面");
    EXPECT_EQ(parse("搜索小于10KB的文件").smaller_than, 10u * 1024);
    EXPECT_EQ(parse("搜索大于100MB的文件").larger_than, 100u * 1024 * 1024);
    // Suffixes come out in lower case with a leading dot, whether or not the text had one.
    EXPECT_EQ(parse("搜索后缀为“.TXT”的文件").suffix, ".txt");
    EXPECT_EQ(parse("搜索后缀为“md”的文件").suffix, ".md");
    EXPECT_EQ(parse("搜索最近1小时创建的文件").created_within, std::chrono::hours(1));
    EXPECT_EQ(parse("搜索最近30分钟创建的文件").created_within, std::chrono::minutes(30));

    // Each step fills its own field of one FileCriteria. Sizes count in 1024s, so 1KB to 10KB
    // becomes 1024 to 10240 bytes.
    const auto chain = parse(
        "搜索名称包含“1.txt”的文件，文件内容包含“xxx”，目录为“桌面”，文件小于10KB，文件大于1KB，"
        "文件后缀为“.txt”，创建时间为最近2天");
    EXPECT_EQ(chain.name_contains, "1.txt");
    EXPECT_EQ(chain.content_contains, "xxx");
    EXPECT_EQ(chain.folder, "桌面");
    EXPECT_EQ(chain.smaller_than, 10u * 1024);
    EXPECT_EQ(chain.larger_than, 1024u);
    EXPECT_EQ(chain.suffix, ".txt");
    EXPECT_EQ(chain.created_within, std::chrono::hours(48));
}

// Sharing the opening verb is not enough: the web search yields an empty optional. A file search
// with a missing or unusable value yields an error instead, and so does a good first step followed
// by a foreign one, rather than a search with the extra step dropped.
TEST(FileSearchParse, TellsOtherCommandsAndBadStepsApart) {
    EXPECT_FALSE(parse_file_search("查看大模型").has_value());
    EXPECT_FALSE(parse_file_search("搜索网页“天气”").has_value());
    for (const char* bad : {"搜索文件", "搜索名称包含的文件", "搜索小于很多的文件",
                            "搜索名称包含“a”的文件，点击“搜索”按钮"}) {
        auto parsed = parse_file_search(bad);
        ASSERT_TRUE(parsed.has_value()) << bad;
        EXPECT_FALSE(parsed->has_value()) << bad;
    }
}

class FileSearchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = tmp_.path() / "home";
        outside_ = tmp_.path() / "outside";
        write_file(home_ / "Desktop" / "1.txt", "hello xxx world");
        write_file(home_ / "Desktop" / "notes.md", "nothing here");
        write_file(home_ / "Documents" / "report.TXT", "quarterly numbers");
        // The 300 letters on either side keep the match far from both ends, so its excerpt has to
        // be cut twice.
        write_file(home_ / "Documents" / "long.log",
                   std::string(300, 'a') + "\n第一行 needle 第二行\n" + std::string(300, 'b'));
        write_file(home_ / "Documents" / "big.bin", std::string(200 * 1024, 'a'));
        // The explicit length keeps the bytes after the NUL; without it the string would end at
        // the first xxx.
        write_file(home_ / "Documents" / "binary.dat", std::string("xxx\0xxx", 7));
        write_file(home_ / ".hidden" / "secret-1.txt", "xxx");
        write_file(home_ / "文档" / "中文1.txt", "中文内容xxx");
        write_file(outside_ / "1.txt", "xxx outside");
        // The link's own path lies under home but its target does not, which lets tests tell a
        // path check on the text from one on the real location.
        fs::create_directory_symlink(outside_, home_ / "Desktop" / "linked");
        env_ = FileSearchEnv{home_, home_ / ".config", std::chrono::system_clock::now()};
    }

    // Returns bare file names, sorted because directory order is unspecified. Files of the same
    // name in different folders show up as duplicates.
    std::vector<std::string> names(const FileCriteria& criteria, FileSearchLimits limits = {}) {
        auto result = search_files(env_, criteria, limits);
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
        std::vector<std::string> out;
        if (result) {
            for (const auto& hit : result->hits) out.push_back(hit.path.filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir tmp_;
    fs::path home_, outside_;
    FileSearchEnv env_;
};

TEST_F(FileSearchTest, HiddenFoldersAndTheAppsOwnDataAreNeverSearched) {
    env_.app_data = {home_ / "data" / "com.tovak.mate"};
    write_file(home_ / "data" / "com.tovak.mate" / "mk", "xxx key");
    write_file(home_ / "data" / "other" / "1.txt", "xxx");
    FileCriteria everywhere;
    everywhere.content_contains = "xxx";
    EXPECT_EQ(names(everywhere), (std::vector<std::string>{"1.txt", "1.txt", "中文1.txt"}));
    // Naming an excluded folder outright is an error, not an empty result, even when reached
    // through the desktop alias and a "..". The message quotes the folder as it was typed.
    for (const std::string folder : {".hidden", "data/com.tovak.mate", "桌面/../.hidden"}) {
        FileCriteria inside = everywhere;
        inside.folder = folder;
        auto found = search_files(env_, inside, {});
        ASSERT_FALSE(found.has_value()) << folder;
        EXPECT_EQ(found.error(), "不能搜索隐藏的目录或本程序自己的数据：“" + folder + "”");
    }
}

TEST_F(FileSearchTest, EachCriterionSelectsTheRightFiles) {
    using V = std::vector<std::string>;
    FileCriteria by_name;
    by_name.name_contains = "1.TXT";
    EXPECT_EQ(names(by_name), (V{"1.txt", "中文1.txt"}));  // not the hidden one, nor via the link

    FileCriteria by_content;
    by_content.content_contains = "xxx";
    EXPECT_EQ(names(by_content), (V{"1.txt", "中文1.txt"}));  // binary.dat is skipped
    by_content.content_contains = "内容";
    auto excerpt = search_files(env_, by_content, {});
    ASSERT_TRUE(excerpt.has_value());
    ASSERT_EQ(excerpt->hits.size(), 1u);
    EXPECT_EQ(excerpt->hits[0].excerpt, "中文内容xxx");

    FileCriteria by_folder;
    by_folder.folder = "桌面";
    EXPECT_EQ(names(by_folder), (V{"1.txt", "notes.md"}));

    FileCriteria in_long_file;
    in_long_file.content_contains = "needle";
    auto long_hit = search_files(env_, in_long_file, {});
    ASSERT_TRUE(long_hit.has_value());
    ASSERT_EQ(long_hit->hits.size(), 1u);
    const std::string& text = long_hit->hits[0].excerpt;
    // Line breaks turn into spaces, hence the blank before and after the matched line.
    EXPECT_NE(text.find(" 第一行 needle 第二行 "), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("…") && text.ends_with("…")) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);

    FileCriteria small;
    // binary.dat has 7 bytes and report.TXT 17, so a bound of 14 falls between them.
    small.smaller_than = 14;
    small.folder = "Documents";
    EXPECT_EQ(names(small), (V{"binary.dat"}));

    FileCriteria large;
    large.larger_than = 100 * 1024;
    EXPECT_EQ(names(large), (V{"big.bin"}));

    FileCriteria by_suffix;
    by_suffix.suffix = ".txt";
    EXPECT_EQ(names(by_suffix), (V{"1.txt", "report.TXT", "中文1.txt"}));

    FileCriteria recent;
    recent.created_within = std::chrono::hours(1);
    recent.suffix = ".md";
    EXPECT_EQ(names(recent), (V{"notes.md"}));
    // Moving the clock in env_ ages the file past the one-hour window without touching its
    // timestamps.
    env_.now += std::chrono::hours(3);
    EXPECT_TRUE(names(recent).empty());
}

TEST_F(FileSearchTest, StaysInsideHome) {
    for (const char* folder :
         {"..", "../outside", "/etc", "桌面/../../outside", "Desktop/linked"}) {
        auto resolved = resolve_user_folder(env_, folder);
        EXPECT_FALSE(resolved.has_value()) << folder;
        FileCriteria criteria;
        criteria.folder = folder;
        EXPECT_FALSE(search_files(env_, criteria, {}).has_value()) << folder;
    }
    // Expected paths go through canonical because the temporary folder may itself sit behind a
    // symlink.
    EXPECT_EQ(resolve_user_folder(env_, "~/Documents").value(), fs::canonical(home_ / "Documents"));
    EXPECT_FALSE(resolve_user_folder(env_, "不存在的目录").has_value());
}

TEST_F(FileSearchTest, UsesTheXdgDesktopFolderAndTheChineseFallback) {
    write_file(home_ / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/文档\"\n");
    EXPECT_EQ(resolve_user_folder(env_, "桌面").value(), fs::canonical(home_ / "文档"));
    fs::remove(home_ / ".config" / "user-dirs.dirs");
    // The fixture has both Documents and 文档; removing the first leaves just the Chinese folder to
    // resolve to.
    fs::remove_all(home_ / "Documents");
    EXPECT_EQ(resolve_user_folder(env_, "文档").value(), fs::canonical(home_ / "文档"));
}

TEST_F(FileSearchTest, StopsAtTheResultLimitAndFormatsCopyButtons) {
    FileCriteria any_file;
    any_file.smaller_than = 1024 * 1024;
    FileSearchLimits limits;
    // Seven visible files are under 1 MiB. Which two are returned depends on walk order, so the
    // checks below look at their count and location, not their names.
    limits.max_results = 2;
    auto result = search_files(env_, any_file, limits);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->hits.size(), 2u);
    EXPECT_TRUE(result->stopped_by_count);

    const std::string reply = format_file_search(any_file, *result, env_);
    const auto copied = testing_support::link_payloads(reply, "copy");
    ASSERT_EQ(copied.size(), 2u);
    for (const auto& path : copied) {
        EXPECT_TRUE(fs::exists(path)) << path;
        EXPECT_EQ(path.rfind(fs::canonical(home_).string(), 0), 0u) << path;
    }
    EXPECT_NE(reply.find("仅列出前 2 个"), std::string::npos);
}

TEST_F(FileSearchTest, StopsAtTheVisitLimit) {
    FileCriteria none;
    none.name_contains = "no-such-file";
    FileSearchLimits limits;
    limits.max_visited = 3;
    auto result = search_files(env_, none, limits);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->stopped_early);
    // One above the limit is accepted, leaving room for the entry that trips it to be counted.
    EXPECT_LE(result->visited, 4u);
    EXPECT_NE(format_file_search(none, *result, env_).find("提前停止"), std::string::npos);

    limits = FileSearchLimits{};
    // A negative duration has run out before the walk begins, yet one entry is still counted. The
    // limits are reset first so that max_visited cannot be what stops it.
    limits.max_duration = std::chrono::milliseconds(-1);
    result = search_files(env_, none, limits);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->stopped_early);
    EXPECT_EQ(result->visited, 1u);

    // Cancelling, like the limits, gives a successful result with a flag set, not an error.
    const std::atomic<bool> cancelled{true};
    result = search_files(env_, none, FileSearchLimits{}, &cancelled);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->cancelled);
    EXPECT_EQ(result->visited, 1u);
}

}  // namespace
}  // namespace tovak::commands

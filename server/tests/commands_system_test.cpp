// 系统操作 at the family level: the parser table, and every operation run on a temporary home
// with the desktop replaced by a recording fake.
#include <gtest/gtest.h>

#include <regex>

#include "agents_test_support.h"
#include "commands/families/guardrail_family.h"
#include "commands/guardrail.h"
#include "commands/registry.h"
#include "commands/runner.h"
#include "commands_system_support.h"
#include "desktop/desktop_entries.h"
#include "util/text.h"

namespace tovak::commands {
namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::write_file;
using Args = std::map<std::string, std::string, std::less<>>;

// The real families run against a temporary home and a test database, and only the desktop is a
// fake. The family and the test share actions_, so a failure set halfway through a test takes
// effect on the next action, and calls shows what has reached the desktop so far.
class SystemFamilyTest : public ::testing::Test {
  protected:
    SystemFamilyTest() {
        registry_.add(make_system_family(actions_, home_.config()));
        registry_.add(make_guardrail_family());
    }

    // Runs the chain as the runner does, without the guardrail's review.
    std::string run(std::string_view input) {
        // The writer and the context are new for each call, while the database, the home and
        // actions_ live as long as the fixture. That is why a later run() can undo what an earlier
        // one did.
        testing_support::FakeWriter out;
        ports::AgentServices services{*db_, model_, providers_, home_.root() / "data",
                                      ports::UserPlaces::at_home(home_.home())};
        CommandContext ctx{services, out, now_, home_.config_home()};
        // The result has two layers: the outer one says whether the input was taken as commands at
        // all, the inner one holds either the steps or the error text.
        auto steps = registry_.parse_chain(input);
        // A fatal ASSERT needs a function returning void, so this one only records the failure,
        // and the next line checks again before it touches the steps.
        EXPECT_TRUE(steps && *steps) << input;
        if (steps && *steps) run_steps(registry_, **steps, ctx);
        return out.shown();
    }

    // Gives the text that would be put to the user for confirmation, without running the step;
    // nullopt means the step needs none. The input must parse to exactly one step.
    std::optional<std::string> effect_of(std::string_view input) {
        auto steps = registry_.parse_chain(input);
        EXPECT_TRUE(steps && *steps && (*steps)->size() == 1) << input;
        const Step& step = (*steps)->front();
        const desktop::UserFolders folders = home_.config().folders;
        return registry_.family(step.family)->effect(step, FactContext{folders, *db_});
    }

    testing_support::SystemHome home_;
    std::shared_ptr<testing_support::RecordingSystemActions> actions_ =
        std::make_shared<testing_support::RecordingSystemActions>();
    CommandRegistry registry_;
    std::unique_ptr<storage::Database> db_ = testing_support::user_data_db();
    testing_support::FakeModel model_;
    testing_support::FakeProviders providers_;
    std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

// A non-empty error selects the failing path of the test, where steps is ignored. An empty error
// means that the steps must match in number, order, op and arguments.
struct ParseCase {
    std::string input;
    std::vector<std::pair<std::string, Args>> steps;  // op and arguments of each step
    std::string error;                                // a part of the reply when it cannot be read
};

// Joins the fixture with the parameter interface, so each case is parsed by a new registry holding
// both families.
class SystemParse : public SystemFamilyTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(SystemParse, StepsAndArguments) {
    const ParseCase& c = GetParam();
    auto steps = registry_.parse_chain(c.input);
    // Unreadable arguments still count as a command: the outer value must be present for the error
    // cases too, otherwise the user would get no hint about the format.
    ASSERT_TRUE(steps.has_value()) << c.input;
    if (!c.error.empty()) {
        ASSERT_FALSE(*steps) << c.input;
        EXPECT_NE(steps->error().find(c.error), std::string::npos) << steps->error();
        return;
    }
    ASSERT_TRUE(*steps) << steps->error();
    // Fatal, because the loop below indexes the parsed steps by the expected count.
    ASSERT_EQ((*steps)->size(), c.steps.size()) << c.input;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        EXPECT_EQ((**steps)[i].op, c.steps[i].first) << c.input;
        EXPECT_EQ((**steps)[i].args, c.steps[i].second) << c.input;
    }
}

// The accepted inputs show that straight and curly quotes are equal, that quotes may be left out
// after 打开, and that hours become minutes (2 hours gives "120"). A comma splits steps only outside
// quotes and fences. The refused inputs cover missing, blank and doubled arguments, a record
// number that is not a number, and 99999 minutes, which is over the 7-day limit of 10080. The last
// one shows that an error in a chain names the position and the text of the step that failed.
INSTANTIATE_TEST_SUITE_P(
    Inputs, SystemParse,
    ::testing::Values(
        ParseCase{"整理桌面", {{"organise", {{"folder", "桌面"}}}}, ""},
        ParseCase{"整理下载目录", {{"organise", {{"folder", "下载"}}}}, ""},
        ParseCase{"撤销整理#12", {{"undo_organise", {{"run", "12"}}}}, ""},
        ParseCase{"打开\"微信\"", {{"open", {{"target", "微信"}}}}, ""},
        ParseCase{"打开“桌面/1.txt”", {{"open", {{"target", "桌面/1.txt"}}}}, ""},
        ParseCase{"打开微信", {{"open", {{"target", "微信"}}}}, ""},
        ParseCase{"将“桌面/1.txt”重命名为“2.txt”",
                  {{"rename", {{"from", "桌面/1.txt"}, {"to", "2.txt"}}}},
                  ""},
        ParseCase{"将“桌面/1.txt”复制为\"文档/2.txt\"",
                  {{"copy", {{"from", "桌面/1.txt"}, {"to", "文档/2.txt"}}}},
                  ""},
        ParseCase{"删除文件“桌面/1.txt”", {{"delete", {{"path", "桌面/1.txt"}}}}, ""},
        ParseCase{"30分钟后自动关机", {{"shutdown", {{"minutes", "30"}}}}, ""},
        ParseCase{"2小时后关机", {{"shutdown", {{"minutes", "120"}}}}, ""},
        ParseCase{"取消关机", {{"cancel_shutdown", {}}}, ""},
        ParseCase{"电脑截屏，发出通知“截好了”",
                  {{"screenshot", {}}, {"notify", {{"text", "截好了"}}}},
                  ""},
        ParseCase{"发出通知\"您好！欢迎使用Tovak助手\"",
                  {{"notify", {{"text", "您好！欢迎使用Tovak助手"}}}},
                  ""},
        // Separators inside the fence belong to the command.
        ParseCase{"命令行执行```c: && cd c:\\\\Users, dir，ls```",
                  {{"shell", {{"command", "c: && cd c:\\\\Users, dir，ls"}}}},
                  ""},
        ParseCase{"关闭安全护栏，开启安全护栏", {{"关闭安全护栏", {}}, {"开启安全护栏", {}}}, ""},
        ParseCase{"将“桌面/1.txt”重命名为", {}, "请按这样的格式写：将“桌面/1.txt”重命名为"},
        ParseCase{"将“a”复制为“”", {}, "请按这样的格式写：将“桌面/1.txt”复制为"},
        ParseCase{"删除文件", {}, "请把一个要删除的文件写在引号中"},
        ParseCase{"删除文件“a”“b”", {}, "多个文件请用“，”连接"},
        ParseCase{"打开“ ”", {}, "请把要打开的应用或文件写在引号中"},
        ParseCase{"99999分钟后自动关机", {}, "1分钟到7天"},
        ParseCase{"命令行执行", {}, "请把命令写在三个反引号之间"},
        ParseCase{"撤销整理#x1", {}, "记录编号不对"},
        ParseCase{"电脑截屏，飞到月球", {}, "第2步“飞到月球”"}));

// Here nullopt means that the step may run without asking. The effects depend on the files present
// at that moment, so the two files have to be written first.
TEST_F(SystemFamilyTest, EffectsNameWhatNeedsConfirmation) {
    write_file(home_.desktop() / "1.txt", "one");
    write_file(home_.desktop() / "2.txt", "two");

    // The text shows both the name as typed and the absolute path it resolves to, so the user sees
    // which file is meant: 桌面 leads to the folder "我的桌面" named in user-dirs.dirs.
    EXPECT_EQ(effect_of("删除文件“桌面/1.txt”"),
              "把“桌面/1.txt”（" + (home_.desktop() / "1.txt").string() + "）移到回收站");
    EXPECT_EQ(effect_of("30分钟后自动关机"), "30分钟后关闭电脑");
    // Replacing needs a confirmation; a new name does not.
    EXPECT_NE(effect_of("将“桌面/1.txt”重命名为“2.txt”")->find("替换已有的"), std::string::npos);
    EXPECT_EQ(effect_of("将“桌面/1.txt”重命名为“3.txt”"), std::nullopt);
    EXPECT_NE(effect_of("将“桌面/1.txt”复制为“2.txt”")->find("替换已有的"), std::string::npos);
    EXPECT_EQ(effect_of("将“桌面/1.txt”复制为“3.txt”"), std::nullopt);
    // Organising moves files only when there are some.
    EXPECT_NE(effect_of("整理桌面")->find(" 2 个文件"), std::string::npos);
    // The downloads folder exists but is empty, so there is nothing to confirm.
    EXPECT_EQ(effect_of("整理下载目录"), std::nullopt);
    for (const char* harmless :
         {"电脑截屏", "打开“微信”", "发出通知“x”", "取消关机", "开启安全护栏"}) {
        EXPECT_EQ(effect_of(harmless), std::nullopt) << harmless;
    }
    // Turning the guardrail off needs a confirmation, while turning it on is among the harmless
    // steps above.
    EXPECT_TRUE(effect_of("关闭安全护栏").has_value());
}

// Follows one run through its whole life: files are sorted by suffix, the reply offers an undo
// command, and that command is run twice. The first undo must restore the files although one place
// has been taken in the meantime, the second must be refused.
TEST_F(SystemFamilyTest, OrganisingMovesLooseFilesAndUndoPutsEveryOneBack) {
    const fs::path desk = home_.desktop();
    // One file for each category, with the awkward names among them: an upper-case suffix, a
    // double suffix and a name with no suffix. The content differs per file, so a mix-up shows
    // when it is read back.
    const std::map<std::string, std::string> loose = {
        {"a.PNG", "png"},  {"b.txt", "text"},    {"c.xlsx", "sheet"},    {"d.pptx", "slides"},
        {"e.mp3", "song"}, {"f.mkv", "film"},    {"g.tar.gz", "packed"}, {"h.deb", "package"},
        {"i.py", "code"},  {"j.weird", "other"}, {"README", "no suffix"}};
    for (const auto& [name, content] : loose) write_file(desk / name, content);
    // These stay: hidden files, folders, launchers and unfinished downloads.
    write_file(desk / ".hidden.txt", "hidden");
    // Also shows that organising does not descend into subfolders.
    write_file(desk / "sub" / "inner.txt", "inner");
    write_file(desk / "editor.desktop", "[Desktop Entry]");
    write_file(desk / "big.iso.part", "partial");
    // A file already in a category folder is never replaced.
    write_file(desk / "图片" / "a.PNG", "older picture");

    const std::string reply = run("整理桌面");
    EXPECT_NE(reply.find("已把 11 个文件移入分类文件夹"), std::string::npos) << reply;
    // a.PNG becomes "a (1).PNG" because 图片 already holds a file of that name. An unknown suffix
    // and a missing one both end in 其他.
    const std::map<std::string, std::string> expected_place = {
        {"a.PNG", "图片/a (1).PNG"},     {"b.txt", "文档/b.txt"},   {"c.xlsx", "表格/c.xlsx"},
        {"d.pptx", "演示/d.pptx"},       {"e.mp3", "音频/e.mp3"},   {"f.mkv", "视频/f.mkv"},
        {"g.tar.gz", "压缩包/g.tar.gz"}, {"h.deb", "安装包/h.deb"}, {"i.py", "代码/i.py"},
        {"j.weird", "其他/j.weird"},     {"README", "其他/README"}};
    // Checks both ends of each move: the old place is empty and the new one holds the same
    // content.
    for (const auto& [name, place] : expected_place) {
        EXPECT_FALSE(fs::exists(desk / name)) << name;
        EXPECT_EQ(read_text(desk / place), loose.at(name)) << place;
    }
    EXPECT_EQ(read_text(desk / "图片" / "a.PNG"), "older picture");
    for (const char* stays : {".hidden.txt", "sub/inner.txt", "editor.desktop", "big.iso.part"}) {
        EXPECT_TRUE(fs::exists(desk / stays)) << stays;
    }
    // The payload of the link in the reply is itself a command, so it can be handed to run() just
    // as a click would submit it.
    const auto undo = testing_support::link_payloads(reply, "submithid");
    // Fatal, because undo.front() is used from here on.
    ASSERT_EQ(undo.size(), 1u) << reply;

    // Meanwhile a new b.txt appeared where the old one was: undo must not replace it.
    write_file(desk / "b.txt", "newer text");
    // All 11 files count as put back, including the one that has to take another name because its
    // place is occupied.
    const std::string undone = run(undo.front());
    EXPECT_NE(undone.find("11 个文件放回了原处"), std::string::npos) << undone;
    EXPECT_NE(undone.find("1 个因原位置已有同名文件而改名"), std::string::npos) << undone;
    for (const auto& [name, content] : loose) {
        // b.txt now holds the newer text; where the organised one went is checked after the loop.
        if (name == "b.txt") continue;
        EXPECT_EQ(read_text(desk / name), content) << name;
    }
    EXPECT_EQ(read_text(desk / "b.txt"), "newer text");
    EXPECT_EQ(read_text(desk / "b (1).txt"), "text");
    // Folders the organising made are gone again; the one that was there stays.
    for (const char* made :
         {"文档", "表格", "演示", "音频", "视频", "压缩包", "安装包", "代码", "其他"}) {
        EXPECT_FALSE(fs::exists(desk / made)) << made;
    }
    EXPECT_EQ(read_text(desk / "图片" / "a.PNG"), "older picture");

    // A finished undo stays on record, so repeating it gets a different answer from a number that
    // was never given out.
    EXPECT_NE(run(undo.front()).find("这次整理已经撤销过了"), std::string::npos);
    EXPECT_NE(run("撤销整理#999").find("找不到这次整理的记录"), std::string::npos);
}

// The only file here is hidden, so nothing counts as loose. Without a move there is nothing to
// take back, hence no undo link in the reply.
TEST_F(SystemFamilyTest, OrganisingAnEmptyFolderSaysSoAndOffersNoUndo) {
    write_file(home_.downloads() / ".partial", "x");
    const std::string reply = run("整理下载目录");
    EXPECT_NE(reply.find("下载中没有需要整理的文件"), std::string::npos) << reply;
    EXPECT_TRUE(testing_support::link_payloads(reply, "submithid").empty());
}

// The trash keeps two things for each entry, the content under files and a description under info,
// and the names of the two must match for the file to be restored later.
TEST_F(SystemFamilyTest, DeletingMovesToTheTrashWithAValidTrashInfo) {
    write_file(home_.desktop() / "报告 1.txt", "first");
    const std::string reply = run("删除文件“桌面/报告 1.txt”");
    EXPECT_NE(reply.find("移到回收站"), std::string::npos) << reply;
    EXPECT_FALSE(fs::exists(home_.desktop() / "报告 1.txt"));
    EXPECT_EQ(read_text(home_.trash() / "files" / "报告 1.txt"), "first");

    // Kept in a variable of its own because the match results point into this string and are read
    // further down.
    const std::string info = read_text(home_.trash() / "info" / "报告 1.txt.trashinfo");
    std::smatch parts;
    // regex_match has to cover the whole text, so an extra line, a missing final newline or a date
    // in another form fails the test.
    ASSERT_TRUE(std::regex_match(
        info, parts,
        std::regex(
            "\\[Trash "
            "Info\\]\nPath=(.*)\nDeletionDate=(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d)\n")))
        << info;
    // The path is absolute and percent-encoded: "我的桌面/报告 1.txt".
    EXPECT_EQ(
        parts[1].str(),
        home_.home().string() + "/%E6%88%91%E7%9A%84%E6%A1%8C%E9%9D%A2/%E6%8A%A5%E5%91%8A%201.txt");

    // A second file of the same name gets its own entry; nothing in the trash is replaced.
    write_file(home_.desktop() / "报告 1.txt", "second");
    // The number goes before the suffix: "报告 1.txt" is taken, so the next entry is "报告 1.1.txt",
    // and its info file follows the same name.
    run("删除文件“桌面/报告 1.txt”");
    EXPECT_EQ(read_text(home_.trash() / "files" / "报告 1.txt"), "first");
    EXPECT_EQ(read_text(home_.trash() / "files" / "报告 1.1.txt"), "second");
    EXPECT_TRUE(fs::exists(home_.trash() / "info" / "报告 1.1.txt.trashinfo"));

    // A missing file is reported with the name as the user typed it, not with the resolved path.
    EXPECT_NE(run("删除文件“桌面/没有的.txt”").find("找不到“桌面/没有的.txt”"), std::string::npos);

    // A link is thrown away itself; the file it points to stays.
    write_file(home_.home() / "docs" / "real.txt", "real");
    fs::create_symlink(home_.home() / "docs" / "real.txt", home_.desktop() / "link.txt");
    run("删除文件“桌面/link.txt”");
    EXPECT_EQ(read_text(home_.home() / "docs" / "real.txt"), "real");
    // is_symlink looks at the entry itself, so this fails if the target's content had been moved
    // or copied instead of the link.
    EXPECT_TRUE(fs::is_symlink(home_.trash() / "files" / "link.txt"));
    // Plain exists() follows links and would also report false for a link whose target is gone.
    // symlink_status asks about the link itself.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home_.desktop() / "link.txt")));
}

// The steps build on each other: each replacement puts the old content into the trash, and the
// last check relies on what the earlier ones left there.
TEST_F(SystemFamilyTest, RenameAndCopyKeepTheSourceSafeAndTrashWhatTheyReplace) {
    write_file(home_.desktop() / "1.txt", "one");
    write_file(home_.desktop() / "2.txt", "two");

    EXPECT_NE(run("将“桌面/1.txt”复制为“文档/副本.txt”").find("已将"), std::string::npos);
    // user-dirs.dirs has no entry for documents, so 文档 falls back to "Documents". The fixture does
    // not create that folder, so the copy has to.
    EXPECT_EQ(read_text(home_.home() / "Documents" / "副本.txt"), "one");
    EXPECT_EQ(read_text(home_.desktop() / "1.txt"), "one");

    // The new name is taken relative to the folder of the source, so "2.txt" means the one on the
    // desktop.
    const std::string renamed = run("将“桌面/1.txt”重命名为“2.txt”");
    EXPECT_NE(renamed.find("原有的“2.txt”已移到回收站"), std::string::npos) << renamed;
    EXPECT_FALSE(fs::exists(home_.desktop() / "1.txt"));
    EXPECT_EQ(read_text(home_.desktop() / "2.txt"), "one");
    EXPECT_EQ(read_text(home_.trash() / "files" / "2.txt"), "two");

    write_file(home_.desktop() / "3.txt", "three");
    run("将“桌面/3.txt”复制为“2.txt”");
    EXPECT_EQ(read_text(home_.desktop() / "2.txt"), "three");
    EXPECT_EQ(read_text(home_.desktop() / "3.txt"), "three");
    // At this point 2.txt held "one" from the rename, and the trash already had a 2.txt with
    // "two", so the replaced file is stored as 2.1.txt.
    EXPECT_EQ(read_text(home_.trash() / "files" / "2.1.txt"), "one");
}

// Covers both ends of a change: the source of a delete, rename or copy and the target of a rename
// or copy each have to lie inside the home and outside hidden folders.
TEST_F(SystemFamilyTest, ChangesOutsideTheHomeOrInHiddenFoldersAreRefused) {
    write_file(home_.desktop() / "1.txt", "one");
    write_file(home_.home() / ".ssh" / "id_ed25519", "secret key");
    // A second temporary folder, so its files lie outside the home of the fixture.
    testing_support::TempDir outside;
    write_file(outside.path() / "other.txt", "not yours");
    const std::string elsewhere = (outside.path() / "other.txt").string();

    struct Refusal {
        std::string input;
        std::string reason;
    };
    // The home itself counts as not being inside the home, so it cannot be deleted. Copying from a
    // hidden folder is refused as well, since that would bring a key out into a visible place. A
    // rename takes a bare file name, so "../1.txt" is rejected for its form before any question of
    // place.
    const std::vector<Refusal> refusals = {
        {"删除文件“~/.ssh/id_ed25519”", "不能修改隐藏的文件或目录"},
        {"删除文件“" + elsewhere + "”", "只能修改用户主目录中的文件"},
        {"删除文件“~”", "只能修改用户主目录中的文件"},
        {"将“~/.ssh/id_ed25519”复制为“桌面/key.txt”", "不能修改隐藏的文件或目录"},
        {"将“桌面/1.txt”重命名为“.1.txt”", "不能修改隐藏的文件或目录"},
        {"将“桌面/1.txt”重命名为“../1.txt”", "新名称只能是文件名"},
        {"将“桌面/1.txt”复制为“~/.bashrc”", "不能修改隐藏的文件或目录"},
        {"将“桌面/1.txt”复制为“" + elsewhere + "”", "只能修改用户主目录中的文件"},
        {"将“" + elsewhere + "”重命名为“mine.txt”", "只能修改用户主目录中的文件"},
    };
    // The inputs share one home, so a refusal that still changed something would show in the
    // checks after the loop.
    for (const auto& refusal : refusals) {
        const std::string reply = run(refusal.input);
        EXPECT_NE(reply.find("失败：" + refusal.reason), std::string::npos) << refusal.input << "\n"
                                                                            << reply;
    }
    EXPECT_EQ(read_text(home_.desktop() / "1.txt"), "one");
    EXPECT_EQ(read_text(home_.home() / ".ssh" / "id_ed25519"), "secret key");
    EXPECT_EQ(read_text(outside.path() / "other.txt"), "not yours");
    EXPECT_FALSE(fs::exists(home_.desktop() / "key.txt"));
    // Even the trash folder is missing, which shows that no delete got as far as preparing it.
    EXPECT_FALSE(fs::exists(home_.trash()));
}

// The positions in calls matter below: 0 is the shutdown, 1 its cancellation and 2 the first
// screenshot.
TEST_F(SystemFamilyTest, ShutdownNotificationAndScreenshotGoThroughTheDesktop) {
    const std::string scheduled = run("30分钟后自动关机");
    EXPECT_NE(scheduled.find("电脑将在 30 分钟后"), std::string::npos) << scheduled;
    // The reply carries its own way back: the link submits the command that cancels the shutdown.
    EXPECT_EQ(testing_support::link_payloads(scheduled, "submithid"),
              std::vector<std::string>{"取消关机"});
    run("取消关机");

    const std::string shot = run("电脑截屏，发出通知");
    // Three calls, not four: the notification without text failed before it reached the desktop.
    // Fatal, because the indexes below depend on the count.
    ASSERT_EQ(actions_->calls.size(), 3u);
    EXPECT_EQ(actions_->calls[0], "shutdown 30");
    EXPECT_EQ(actions_->calls[1], "cancel shutdown");
    // Cuts the "screenshot " prefix off the recorded line, which leaves the path that the family
    // chose.
    const std::string png = actions_->calls[2].substr(std::string("screenshot ").size());
    EXPECT_EQ(fs::path(png).parent_path(), home_.home() / "Tovak");
    EXPECT_EQ(fs::path(png).extension(), ".png");
    // The picture is shown from its local path, which the page serves through getfile.
    EXPECT_NE(shot.find("![电脑截屏](" + util::percent_encode(png) + ")"), std::string::npos)
        << shot;
    // A notification without text carries what the previous step produced: nothing here.
    EXPECT_NE(shot.find("请把通知内容写在引号中"), std::string::npos) << shot;

    run("发出通知\"您好！欢迎使用Tovak助手\"");
    // The family supplies the summary "Tovak助手"; the text of the user becomes the body.
    EXPECT_EQ(actions_->calls.back(), "notify Tovak助手: 您好！欢迎使用Tovak助手");

    // A second screenshot in the same second gets its own file.
    run("电脑截屏");
    EXPECT_NE(actions_->calls.back(), actions_->calls[2]);

    // From here each action of the fake fails. The reason given by the desktop must reach the
    // user, together with the step it belongs to.
    actions_->failure = "通知服务没有接收通知：没有这个服务";
    EXPECT_NE(run("发出通知“x”").find("❌“发出通知“x””失败：通知服务没有接收通知"),
              std::string::npos);
}

// Names are looked up among desktop entries and paths among files, and the two reach the desktop
// through different calls: launch with an argument list, open with a path.
TEST_F(SystemFamilyTest, ApplicationsStartFromTheirDesktopEntryAndFilesWithTheDefaultProgram) {
    // Each line guards one rule: the localised name is found, %U disappears because no file is
    // passed, the quoted "We Chat" stays one argument and %% becomes a single percent sign. The
    // action section repeats the name with another Exec, which must not be picked up.
    write_file(home_.apps() / "wechat.desktop",
               "[Desktop Entry]\nType=Application\nName=WeChat\nName[zh_CN]=微信\n"
               "Exec=/opt/wechat/wechat %U --name \"We Chat\" 100%%\n"
               "[Desktop Action New]\nName=微信\nExec=/bin/false\n");
    // Has the same file name as the entry in apps(), which comes first in the configuration, so
    // this one is hidden and its Exec must not run.
    write_file(home_.root() / "system-apps" / "wechat.desktop",
               "[Desktop Entry]\nType=Application\nName=微信\nExec=/usr/bin/shadowed\n");
    write_file(home_.desktop() / "1.txt", "one");
    write_file(home_.desktop() / "run.sh", "#!/bin/sh\n");
    // The execute bit is what the refusal below is about, and write_file alone does not ask for
    // it.
    fs::permissions(home_.desktop() / "run.sh", fs::perms::owner_exec, fs::perm_options::add);

    EXPECT_NE(run("打开\"微信\"").find("已打开“微信”"), std::string::npos);
    EXPECT_NE(run("打开“桌面/1.txt”").find("已用默认程序打开"), std::string::npos);
    // A folder may be opened too; the bare name 桌面 resolves to the desktop folder.
    EXPECT_NE(run("打开“桌面”").find("已用默认程序打开"), std::string::npos);
    EXPECT_EQ(actions_->calls,
              (std::vector<std::string>{"launch [/opt/wechat/wechat] [--name] [We Chat] [100%]",
                                        "open " + (home_.desktop() / "1.txt").string(),
                                        "open " + home_.desktop().string()}));

    EXPECT_NE(run("打开“桌面/run.sh”").find("不会打开可执行文件"), std::string::npos);
    EXPECT_NE(run("打开“不存在的应用”").find("没有找到名为“不存在的应用”的应用"),
              std::string::npos);
    // The count is unchanged, so neither the script nor the unknown name caused a call.
    EXPECT_EQ(actions_->calls.size(), 3u);
}

// exec is the value of an Exec key as the entry file holds it, argv the arguments expected from
// it.
struct ExecCase {
    std::string exec;
    std::vector<std::string> argv;
};

class ExecLine : public ::testing::TestWithParam<ExecCase> {};

// Exec values are split without a shell, so quotes, escapes and field codes have to be resolved by
// exec_arguments itself.
TEST_P(ExecLine, FieldCodesGoAndQuotingIsUndone) {
    auto argv = desktop::exec_arguments(GetParam().exec);
    ASSERT_TRUE(argv) << argv.error();
    EXPECT_EQ(*argv, GetParam().argv);
}

// A field code that stands alone vanishes with its argument, while one inside a word leaves the
// rest: "--file=%f" gives "--file=". Runs of spaces separate only once, yet a quoted empty string
// stays as an empty argument. Inside quotes a backslash escapes a quote or another backslash.
INSTANTIATE_TEST_SUITE_P(
    Lines, ExecLine,
    ::testing::Values(ExecCase{"firefox %u", {"firefox"}}, ExecCase{"gimp-2.10 %U", {"gimp-2.10"}},
                      ExecCase{"app --file=%f -x", {"app", "--file=", "-x"}},
                      ExecCase{"app %i %c %k --go", {"app", "--go"}},
                      ExecCase{"\"/opt/My App/run\" \"a \\\"b\\\" \\\\c\" 50%%",
                               {"/opt/My App/run", "a \"b\" \\c", "50%"}},
                      ExecCase{"env  LANG=C   app \"\"", {"env", "LANG=C", "app", ""}}));

// The result is an error rather than a guess at where the argument ends, so a damaged entry does
// not start with the wrong arguments.
TEST(ExecLine, AnUnclosedQuoteIsAnError) {
    EXPECT_FALSE(desktop::exec_arguments("app \"open").has_value());
}

// Entries are told apart by an id made from their path below the application folder, and the
// folders are searched in the given order. The files below set up one hidden entry, one in a
// subfolder, two with similar generic names and one that is no application.
TEST(DesktopEntries, TheUsersEntryHidesTheSystemsAndAmbiguousNamesAreListed) {
    testing_support::TempDir tmp;
    const fs::path user = tmp.path() / "user", system = tmp.path() / "system";
    // Hidden=true in the first folder removes the id altogether; the search must not fall through
    // to the system entry with the same file name.
    write_file(user / "org.gnome.Calculator.desktop",
               "[Desktop Entry]\nType=Application\nName=Calculator\nHidden=true\nExec=calc\n");
    write_file(system / "org.gnome.Calculator.desktop",
               "[Desktop Entry]\nType=Application\nName=Calculator\nExec=gnome-calculator\n");
    // The subfolder becomes part of the id, joined with a hyphen: kde/kwrite.desktop is
    // "kde-kwrite.desktop".
    write_file(system / "kde" / "kwrite.desktop",
               "[Desktop Entry]\nType=Application\nName=KWrite\nGenericName=Text Editor\n"
               "GenericName[zh_CN]=文本编辑器\nExec=kwrite %U\n");
    // This generic name contains the other one in full. That lets the test tell an exact match
    // from a partial one.
    write_file(system / "gedit.desktop",
               "[Desktop Entry]\nType=Application\nName=gedit\nGenericName[zh_CN]=文本编辑器 2\n"
               "Exec=gedit\n");
    write_file(system / "link.desktop", "[Desktop Entry]\nType=Link\nName=Docs\nURL=x\n");

    const std::vector<fs::path> dirs = {user, system};
    EXPECT_FALSE(desktop::find_application(dirs, "calculator").has_value());  // hidden by the user
    // An exact name wins: "文本编辑器" is also part of "文本编辑器 2", yet the answer is a single entry and
    // not a list.
    auto by_generic = desktop::find_application(dirs, "文本编辑器");
    ASSERT_TRUE(by_generic) << by_generic.error();
    EXPECT_EQ(by_generic->id, "kde-kwrite.desktop");
    // Upper and lower case make no difference to the search.
    auto by_file = desktop::find_application(dirs, "GEDIT");
    ASSERT_TRUE(by_file);
    EXPECT_EQ(by_file->argv, std::vector<std::string>{"gedit"});
    EXPECT_FALSE(desktop::find_application(dirs, "Docs").has_value());  // not an application
    // "编辑" is only a part of both generic names, so there is no best match and the error speaks of
    // several applications.
    auto ambiguous = desktop::find_application(dirs, "编辑");
    ASSERT_FALSE(ambiguous);
    EXPECT_NE(ambiguous.error().find("有多个应用"), std::string::npos) << ambiguous.error();

    // Without the two XDG values the standard folders apply, with the one of the user first so
    // that it can override the others.
    EXPECT_EQ(desktop::application_dirs("/h", std::nullopt, std::nullopt),
              (std::vector<fs::path>{"/h/.local/share/applications",
                                     "/usr/local/share/applications", "/usr/share/applications"}));
    // A given data home replaces ~/.local/share. In the list, "relative" is dropped because it is
    // not an absolute path, and the trailing slash of "/b/" does not produce a doubled one.
    EXPECT_EQ(desktop::application_dirs("/h", "/d", "/a:relative:/b/"),
              (std::vector<fs::path>{"/d/applications", "/a/applications", "/b/applications"}));
}

TEST_F(SystemFamilyTest, ShellCommandsRunInTheHomeBoundedAndShownVerbatim) {
    // The step refuses by itself while the guardrail is on, whatever runs it.
    EXPECT_NE(run("命令行执行```touch made```").find("安全护栏已开启，不能执行命令行"),
              std::string::npos);
    // The missing file proves that the command was refused before it ran, not merely reported as
    // refused.
    EXPECT_FALSE(fs::exists(home_.home() / "made"));

    // Changes the setting in the database directly, so no confirmation is involved. The step reads
    // it from the same database.
    ASSERT_TRUE(set_guardrail(*db_, false));
    // The command covers three things at once: pwd shows the working folder, printf prints four
    // backticks and markup, and exit 3 gives a code other than zero, which the reply must name.
    const std::string listed = run("命令行执行“pwd; printf '````<b>*x*</b>\\n'; exit 3”");
    EXPECT_NE(listed.find("退出码 3"), std::string::npos) << listed;
    // The fence is longer than any backtick run in the output, so nothing in it is markup.
    EXPECT_NE(listed.find("\n`````\n" + home_.home().string() + "\n````<b>*x*</b>\n`````\n"),
              std::string::npos)
        << listed;
}

// The two limits act independently: a silent command runs into the time limit, a talkative one
// into the output limit.
TEST_F(SystemFamilyTest, ShellCommandsAreStoppedAtTheirLimits) {
    ASSERT_TRUE(set_guardrail(*db_, false));
    auto config = home_.config();
    // Small values keep the test short: 300 milliseconds and 4096 bytes, which the reply shows as
    // 4 KB.
    config.shell_limits = {std::chrono::milliseconds(300), 4096};
    CommandRegistry limited;
    limited.add(make_system_family(actions_, config));
    // run() reads registry_, so the limited family has to take its place there. The guardrail
    // commands are gone from it, which does not matter because the setting was changed above.
    registry_ = std::move(limited);

    EXPECT_NE(run("命令行执行```sleep 30```").find("没有结束，已停止"), std::string::npos);
    // yes prints without end, so only a limit can stop it.
    const std::string flood = run("命令行执行```yes```");
    EXPECT_NE(flood.find("输出超过 4 KB，已停止"), std::string::npos);
    // The kept output may fill the 4096 bytes; the other 400 leave room for the text around it.
    EXPECT_LT(flood.size(), 4096u + 400);
}

}  // namespace
}  // namespace tovak::commands

// 网页操作 steps: the palette's texts read by the server's registry, and every step run on a
// real headless Chromium against the local test site.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "commands/families/default_registry.h"
#include "commands_web_support.h"
#include "support/spawned_helper.h"
#include "support/test_web_site.h"
#include "util/text.h"

namespace tovak::commands {
namespace {

namespace fs = std::filesystem;
using testing_support::eventually;
using testing_support::process_gone;
using testing_support::processes_in_group;
using testing_support::slurp;
using testing_support::test_host_options;
using testing_support::WebChain;
using tovak::testing::TempDir;
using tovak::testing::TestWebSite;
using Args = std::map<std::string, std::string, std::less<>>;

// Keeps the checks on replies short; an empty part is found in any text.
bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// ---- reading the palette's texts (no browser) -------------------------------------------------

struct ParsedStepCase {
    // The whole chain as the palette inserts it, which may mix web steps and 工具 steps.
    std::string input;
    std::vector<std::pair<std::string, Args>> steps;  // op and args; "工具" steps by their op
};

// Needs no browser and no home: these cases stop at the parsed steps.
class WebParse : public ::testing::TestWithParam<ParsedStepCase> {};

TEST_P(WebParse, TheServersRegistryReadsThePalettesTexts) {
    // The whole registry, so that no other family takes a web step for its own.
    const CommandRegistry registry = make_default_registry(ports::UserPlaces{});
    auto steps = registry.parse_chain(GetParam().input);
    // The outer value is empty when no family takes the text, the inner one is an error when the
    // form is wrong. The message tells the two apart.
    ASSERT_TRUE(steps && *steps) << GetParam().input << ": "
                                 << (steps && !*steps ? steps->error() : "not a command");
    ASSERT_EQ((*steps)->size(), GetParam().steps.size()) << GetParam().input;
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& step = (**steps)[i];
        const bool web = step.family == kWebFamily;
        // Steps of the other family get a prefix, so a single string checks both family and op:
        // “工具:cookie” cannot be mistaken for a web step named cookie.
        EXPECT_EQ(web ? step.op : "工具:" + step.op, GetParam().steps[i].first) << GetParam().input;
        // The arguments of 工具 steps are not compared here, and the table leaves them empty.
        if (web) {
            EXPECT_EQ(step.args, GetParam().steps[i].second) << GetParam().input;
        }
    }
}

// Chinese numerals and digits arrive as the same argument, so 第二个 gives "2" and 第十一个 gives "11".
// The seconds of 最多等待 become an argument only when written; without them the step carries just its
// XPath. Single quotes and brackets inside an XPath stay part of it.
INSTANTIATE_TEST_SUITE_P(
    PaletteTexts, WebParse,
    ::testing::Values(
        ParsedStepCase{"访问“京东”", {{"visit", {{"target", "京东"}}}}},
        ParsedStepCase{
            "访问“京东”，点击“搜索”按钮，在“搜索”输入框内输入“零食”，获取“/html/body”节点的内容",
            {{"visit", {{"target", "京东"}}},
             {"click", {{"target", "搜索"}}},
             {"type", {{"target", "搜索"}, {"text", "零食"}}},
             {"read", {{"xpath", "/html/body"}}}}},
        ParsedStepCase{"键盘输入“enter”", {{"key", {{"key", "enter"}}}}},
        ParsedStepCase{"等待“/html/body”节点加载完成",
                       {{"wait_loaded", {{"xpath", "/html/body"}}}}},
        ParsedStepCase{"等待“/html/body”节点内容改变",
                       {{"wait_changed", {{"xpath", "/html/body"}}}}},
        ParsedStepCase{"等待“//div[@id='x']”节点加载完成，最多等待5秒",
                       {{"wait_loaded", {{"xpath", "//div[@id='x']"}, {"seconds", "5"}}}}},
        ParsedStepCase{"保存网页，网页截屏", {{"pdf", {}}, {"screenshot", {}}}},
        ParsedStepCase{"使用用户模式", {{"user_mode", {}}}},
        ParsedStepCase{"切换至第二个页面", {{"switch", {{"number", "2"}}}}},
        ParsedStepCase{"切换至第12个页面", {{"switch", {{"number", "12"}}}}},
        ParsedStepCase{"切换到第十一个页面", {{"switch", {{"number", "11"}}}}},
        ParsedStepCase{"关闭页面，关闭浏览器", {{"close_page", {}}, {"close_browser", {}}}},
        ParsedStepCase{
            "设置Cookie```{\"Name\":\"session_id\",\"Value\":\"1\",\"Domain\":\"127.0.0.1\"}```，"
            "设置请求头```{\"User-Agent\":\"Tovakmate\"}```，访问“https://a.cn”",
            {{"工具:cookie", {}}, {"工具:headers", {}}, {"visit", {{"target", "https://a.cn"}}}}},
        ParsedStepCase{"获取“/html/body”节点的内容，保存节点内容到\"桌面/1.txt\"文件",
                       {{"read", {{"xpath", "/html/body"}}}, {"工具:save", {}}}}));

TEST(WebParseErrors, ExplainTheExpectedForm) {
    const CommandRegistry registry = make_default_registry(ports::UserPlaces{});
    // Empty quotes are refused where a target or key is needed, and so is page zero. For the
    // waiting time 0 and 301 seconds are both out of range.
    for (const std::string input :
         {"访问“”", "等待“//a”节点加载完成，最多等待301秒", "等待“//a”节点内容改变，最多等待0秒",
          "切换至第零个页面", "在“”输入框内输入“x”", "键盘输入“”"}) {
        auto steps = registry.parse_chain(input);
        // Present but an error: the web family claims the text and answers with the expected form,
        // and the text does not fall through to a family that takes free text.
        ASSERT_TRUE(steps.has_value()) << input;
        EXPECT_FALSE(steps->has_value()) << input;
    }
}

TEST(WebParseErrors, AStepNotUnderstoodAfterAWebStepShowsTheWebForms) {
    const CommandRegistry registry = make_default_registry(ports::UserPlaces{});
    auto steps = registry.parse_chain("访问“京东”，获取内容");
    ASSERT_TRUE(steps.has_value());
    ASSERT_FALSE(steps->has_value());
    // Steps are counted from 1, and the one not understood is quoted as it was typed.
    EXPECT_NE(steps->error().find("无法理解第2步“获取内容”"), std::string::npos) << steps->error();
    // The error offers the web forms as links that fill the input. They are chosen by the step
    // before, here 访问, since “获取内容” alone belongs to no family.
    const auto forms = testing_support::link_payloads(steps->error(), "input");
    EXPECT_NE(std::find(forms.begin(), forms.end(), "获取“/html/body”节点的内容"), forms.end())
        << steps->error();
}

TEST(WebAddresses, OnlyWebAddressesSitesAndSearches) {
    // %s is where the encoded search words go.
    const std::string search = "https://s.example/?q=%s";
    // A complete web address is kept as typed, capitals included. A known site name becomes its
    // address, a bare host gets https, and localhost or a loopback address gets http. Anything
    // else becomes a search with its words percent-encoded: in “a&b” the sign turns into %26,
    // since a plain & would end the query value.
    const std::vector<std::pair<std::string, std::string>> opened = {
        {"https://a.cn/x?y=1", "https://a.cn/x?y=1"},
        {"HTTP://A.cn", "HTTP://A.cn"},
        {"京东", "https://www.jd.com/"},
        {"B站", "https://www.bilibili.com/"},
        {"www.jd.com", "https://www.jd.com"},
        {"127.0.0.1:8080/a", "http://127.0.0.1:8080/a"},
        {"localhost:3000", "http://localhost:3000"},
        {"零食 推荐", "https://s.example/?q=%E9%9B%B6%E9%A3%9F%20%E6%8E%A8%E8%8D%90"},
        {"a&b", "https://s.example/?q=a%26b"},
    };
    for (const auto& [given, url] : opened) {
        auto got = visit_address(given, search);
        ASSERT_TRUE(got) << given << ": " << got.error();
        EXPECT_EQ(*got, url) << given;
    }
    // Other schemes are refused outright and not turned into a search. The last one shows that a
    // text with a web scheme and a space inside is an error, while “零食 推荐” without a scheme is a
    // search.
    for (const std::string refused :
         {"file:///etc/passwd", "javascript:alert(1)", "chrome://settings", "data:text/html,<b>x",
          "view-source:https://a.cn", "about:blank", "https://a.cn/ x"}) {
        EXPECT_FALSE(visit_address(refused, search)) << refused;
    }
}

TEST(WebPageNumbers, ReadDigitsAndChineseNumerals) {
    // The function gets the whole step and finds the number in it. 二十三 is 2 times 10 plus 3, 十
    // alone is 10, and 两 counts as 2 like 二. Zero, a doubled 十 and an absent number give no value,
    // so the caller can refuse the step.
    const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
        {"切换至第一个页面", 1},
        {"切换至第二个页面", 2},
        {"切换至第两个页面", 2},
        {"切换至第十个页面", 10},
        {"切换至第二十三个页面", 23},
        {"切换至第7个页面", 7},
        {"切换至第零个页面", std::nullopt},
        {"切换至第十十个页面", std::nullopt},
        {"切换至第个页面", std::nullopt},
    };
    for (const auto& [words, number] : cases) {
        EXPECT_EQ(page_number(words), number) << words;
    }
}

// ---- steps on a real browser -------------------------------------------------------------------

class WebSteps : public ::testing::Test {
  protected:
    // One site and one browser host serve the whole suite. Open pages therefore outlast a test,
    // and the tests close theirs at the end so that the next one starts without them.
    static void SetUpTestSuite() {
        temporary_ = new TempDir();
        site_ = new TestWebSite();
        host_ = std::make_shared<browser::BrowserHost>(test_host_options(temporary_->path()));
    }
    static void TearDownTestSuite() {
        // Read before the host is released, as there is nothing left to ask afterwards.
        std::optional<pid_t> pid = host_->pid();
        // The fixtures and their chains are gone by now, so this drops the last reference and ends
        // the browser.
        host_.reset();
        if (pid) {
            // Helper processes can outlive the main one for a moment. Waiting for the whole group
            // keeps them from using the site and the profile folder that are deleted next.
            EXPECT_TRUE(eventually([&] { return processes_in_group(*pid) == 0; }));
        }
        delete site_;
        delete temporary_;
    }

    // Builds the step that opens a page of the local site, ready to be joined to further steps
    // with a comma.
    std::string visit(const std::string& path) { return "访问“" + site_->url(path) + "”"; }

    static TempDir* temporary_;
    static TestWebSite* site_;
    static std::shared_ptr<browser::BrowserHost> host_;
    // New for each test, with its own home and database, but on the shared browser.
    WebChain chain_{host_};
};

// Static members need one definition outside the class; they stay null until the suite is set up.
TempDir* WebSteps::temporary_ = nullptr;
TestWebSite* WebSteps::site_ = nullptr;
std::shared_ptr<browser::BrowserHost> WebSteps::host_;

TEST_F(WebSteps, ThePalettesChainVisitsClicksTypesAndReads) {
    // No step submits the form. The list can only change because typing reaches the page as real
    // input that its script reacts to.
    const std::string reply = chain_.run(visit("/") +
                                         "，点击“商品搜索”，在“搜索”输入框内输入“零食”，"
                                         "获取“//ul[@id='live']”节点的内容，关闭页面");
    EXPECT_TRUE(contains(reply, "🍀已打开 **测试商城**")) << reply;
    EXPECT_TRUE(contains(reply, "🌻已点击“商品搜索”（按可见文字找到），网页跳转到 **商品搜索**"))
        << reply;
    EXPECT_TRUE(contains(reply, "🍃已在“搜索”（按占位提示找到）中输入“零食”")) << reply;
    // Looks only at what follows the marker, so the earlier lines that echo the typed word cannot
    // satisfy the checks. Without the marker substr throws and the test fails.
    const std::string content = reply.substr(reply.find("节点的内容："));
    EXPECT_TRUE(contains(content, "零食大礼包")) << reply;
    EXPECT_TRUE(contains(content, "零食坚果")) << reply;
    // An item that does not match the typed word must be gone, which shows that the list was
    // filtered and not merely read.
    EXPECT_FALSE(contains(content, "纯牛奶")) << reply;
    EXPECT_FALSE(contains(reply, "❌")) << reply;
}

TEST_F(WebSteps, EnterAndTheSearchButtonSubmitTheForm) {
    // Both ways of submitting must lead to the same result page, each from a newly opened search
    // page.
    for (const std::string submit : {"键盘输入“enter”", "点击“搜索”按钮"}) {
        const std::string reply =
            chain_.run(visit("/search") + "，在“搜索”输入框内输入“坚果”，" + submit +
                       "，获取“//ul[@id='results']”节点的内容，关闭页面");
        EXPECT_TRUE(contains(reply, "网页跳转到 **搜索结果**")) << submit << "\n" << reply;
        EXPECT_TRUE(contains(reply, "坚果 1号")) << submit << "\n" << reply;
        EXPECT_FALSE(contains(reply, "❌")) << reply;
    }
}

TEST_F(WebSteps, ElementsAreFoundByTextThenLabelThenPlaceholderThenXPath) {
    struct Case {
        std::string step;
        std::string how;
        std::string marked;  // what the control that was used wrote into #out
    };
    // Each page has controls that compete for the same words, so both the reply's account of how
    // the element was found and the control that really reacted are checked.
    const std::vector<Case> cases = {
        // "订阅" is one button's text and another's aria-label: the text wins.
        {"点击“订阅”", "按可见文字找到", "by-text"},
        {"点击“收藏”", "按标签找到", "only-label"},
        {"点击“//button[@id='by-xpath']”", "按XPath找到", "by-xpath"},
        // "姓名" labels one field and is another's placeholder: the label wins.
        {"在“姓名”输入框内输入“张三”", "按标签找到", "name:张三"},
        {"在“邮箱地址”输入框内输入“a@b.cn”", "按占位提示找到", "mail:a@b.cn"},
    };
    for (const auto& c : cases) {
        const std::string reply = chain_.run(visit("/finding") + "，" + c.step +
                                             "，获取“//div[@id='out']”节点的内容，关闭页面");
        EXPECT_TRUE(contains(reply, c.how)) << c.step << "\n" << reply;
        // The marker is compared in its escaped form because page text is escaped in the reply:
        // by-text is shown as by\-text. Starting at the heading of the content makes sure that the
        // match is the node's text.
        EXPECT_TRUE(contains(reply, "节点的内容：\n\n" + util::escape_markdown(c.marked)))
            << c.step << "\n"
            << reply;
    }
}

TEST_F(WebSteps, AFailingMiddleStepIsNamedAndTheRestDoesNotRun) {
    // A hidden button does not count as found.
    const std::string reply =
        chain_.run(visit("/finding") + "，点击“隐藏按钮”，获取“//div[@id='out']”节点的内容");
    EXPECT_TRUE(contains(reply, "🍀已打开")) << reply;
    // The failure names the step by its place and its own words, here the second of three. The
    // first step's reply stays, and the third leaves no trace.
    EXPECT_TRUE(contains(reply, "❌第2步“点击“隐藏按钮””失败：在网页上找不到这个元素")) << reply;
    EXPECT_FALSE(contains(reply, "节点的内容")) << reply;
    // The failed chain left its page open in the shared browser.
    chain_.run("关闭页面");
}

TEST_F(WebSteps, WaitsForLateAndChangingContentWithinTheirLimit) {
    // The node appears only after the page has loaded, so reading it directly could come too
    // early. The click starts the changes that the last step then waits for.
    const std::string late = chain_.run(visit("/late") +
                                        "，等待“//div[@id='late']”节点加载完成，"
                                        "获取“//div[@id='late']”节点的内容，"
                                        "点击“开始变化”，等待“//div[@id='ticker']”节点内容改变");
    // The XPath is shown as text, its brackets escaped.
    EXPECT_TRUE(contains(late, "“//div\\[@id='late'\\]”节点已加载完成")) << late;
    EXPECT_TRUE(contains(late, "节点的内容：\n\n迟到的内容")) << late;
    EXPECT_TRUE(contains(late, "节点内容已改变")) << late;
    EXPECT_FALSE(contains(late, "❌")) << late;

    // Goes on with the page the first chain left open, because pages belong to the browser and not
    // to a chain. The 1 second limit keeps the failure quick, and the screenshot after it must not
    // be taken.
    const std::string never =
        chain_.run("等待“//div[@id='never']”节点加载完成，最多等待1秒，网页截屏");
    EXPECT_TRUE(contains(never, "❌")) << never;
    EXPECT_TRUE(contains(never, "等了1秒，节点还没有加载出来")) << never;
    EXPECT_FALSE(contains(never, "已截屏")) << never;

    // The button's text stays the same, so this wait has to run into its limit. The reply differs
    // from that of a node which never appeared.
    const std::string still = chain_.run("等待“//button[@id='start']”节点内容改变，最多等待1秒");
    EXPECT_TRUE(contains(still, "等了1秒，节点内容没有改变")) << still;
    // A malformed XPath is reported as such instead of being waited for as if the node could still
    // come.
    const std::string invalid = chain_.run("等待“//div[”节点加载完成");
    EXPECT_TRUE(contains(invalid, "XPath写法不对")) << invalid;
    chain_.run("关闭页面");
}

TEST_F(WebSteps, StopEndsARunningWait) {
    testing::CollectingWriter out;
    // run() blocks until the chain ends, so it needs a thread of its own while the test watches
    // the reply and asks for the stop.
    std::thread chain([&] {
        chain_.run(visit("/late") + "，等待“//div[@id='never']”节点加载完成，最多等待120秒", out);
    });
    // Makes sure the stop falls into the wait and not into the visit. It has to be an EXPECT:
    // leaving the test here with the thread still joinable would end the whole program.
    EXPECT_TRUE(eventually([&] { return contains(out.shown(), "🍀已打开"); }));
    out.stopped = true;
    chain.join();
    // The wait could last 120 seconds, so this reason shows that the stop ended it and not the
    // limit.
    EXPECT_TRUE(contains(out.shown(), "失败：已停止")) << out.shown();
    chain_.run("关闭页面");
}

TEST_F(WebSteps, ScreenshotsAndPdfsGoToTheTovakFolder) {
    const std::string reply = chain_.run(visit("/late") + "，网页截屏，保存网页，关闭页面");
    ASSERT_FALSE(contains(reply, "❌")) << reply;
    std::vector<fs::path> png;
    std::vector<fs::path> pdf;
    // Whatever is not a .png counts as a PDF, so a stray file of another kind would upset the
    // count below.
    for (const auto& entry : fs::directory_iterator(chain_.home() / "Tovak")) {
        (entry.path().extension() == ".png" ? png : pdf).push_back(entry.path());
    }
    ASSERT_EQ(png.size(), 1u) << reply;
    ASSERT_EQ(pdf.size(), 1u) << reply;
    // The path is percent-encoded because a space or bracket in it would break the Markdown image
    // link.
    EXPECT_TRUE(contains(reply, "![网页截屏](" + util::percent_encode(png[0].string()) + ")"))
        << reply;

    const std::string image = slurp(png[0]);
    // Width and height lie in bytes 16 to 23, so the reads below need at least 24.
    ASSERT_GT(image.size(), 24u);
    EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // The header chunk comes first in a PNG: 8 bytes of signature, 4 of chunk length, then this
    // name.
    EXPECT_EQ(image.substr(12, 4), "IHDR");
    // Reads four bytes, highest first, as PNG stores its numbers. A height of 2400 is stored as 00
    // 00 09 60, which is 9 times 256 plus 96. The casts matter where char is signed: a byte of
    // 0x80 or more would become negative and spoil the upper bits.
    auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(image[at]) << 24) |
               (static_cast<unsigned char>(image[at + 1]) << 16) |
               (static_cast<unsigned char>(image[at + 2]) << 8) |
               static_cast<unsigned char>(image[at + 3]);
    };
    EXPECT_GT(be32(16), 100u);
    // The whole page, beyond the window: the page holds a 2400 px tall block.
    EXPECT_GE(be32(20), 2400u);
    // A full-page shot is still bounded, so that a very tall page cannot grow the image without
    // end.
    EXPECT_LE(be32(20), static_cast<unsigned>(browser::Browser::kMaxShotHeight));

    const std::string document = slurp(pdf[0]);
    EXPECT_EQ(document.substr(0, 5), "%PDF-");
    // The end marker may be followed by a line break, so the last 64 bytes are searched. For a
    // shorter file the search starts at 0, since the unsigned subtraction would wrap around.
    EXPECT_NE(document.find("%%EOF", document.size() > 64 ? document.size() - 64 : 0),
              std::string::npos);
    EXPECT_GT(document.size(), 1000u);
}

TEST_F(WebSteps, CookiesAndHeadersOfTheChainReachTheSite) {
    // One cookie names its domain and the other does not; the second must then apply to the site
    // that is visited. All three settings come before the visit because the page shows what its
    // own request carried.
    const std::string reply = chain_.run(
        "设置Cookie```{\"Name\":\"session_id\",\"Value\":\"abc123\",\"Domain\":\"127.0.0.1\"}```，"
        "设置Cookie```{\"Name\":\"theme\",\"Value\":\"dark\"}```，"
        "设置请求头```{\"User-Agent\":\"Tovakmate\",\"X-Tovak-Test\":\"yes-1\"}```，" +
        visit("/echo") +
        "，获取“//pre[@id='cookie']”节点的内容，获取“//pre[@id='agent']”节点的内容，"
        "获取“//pre[@id='header']”节点的内容，关闭页面");
    // The underscore is escaped like other Markdown signs in page text, and so is the hyphen in
    // yes-1 below.
    EXPECT_TRUE(contains(reply, "session\\_id=abc123")) << reply;
    EXPECT_TRUE(contains(reply, "theme=dark")) << reply;
    EXPECT_TRUE(contains(reply, "节点的内容：\n\nTovakmate")) << reply;
    EXPECT_TRUE(contains(reply, "节点的内容：\n\nyes\\-1")) << reply;

    // Headers belong to the chain that set them.
    const std::string later =
        chain_.run(visit("/echo") + "，获取“//pre[@id='header']”节点的内容，关闭页面");
    // An empty node is shown with a placeholder, which here means that the header was not sent
    // again although the browser is the same.
    EXPECT_TRUE(contains(later, "节点的内容：\n\n（没有文字）")) << later;
}

TEST_F(WebSteps, PageTextCannotCarryMarkersLinksOrMarkup) {
    // The page's text imitates the reply's own notation: end markers, links, images, HTML and a
    // fold. It has to arrive as visible text and must not act as any of these.
    const std::string reply =
        chain_.run(visit("/tricky") + "，获取“//p[@id='t']”节点的内容，关闭页面");
    ASSERT_FALSE(contains(reply, "❌")) << reply;
    EXPECT_FALSE(contains(reply, "**end++**end++")) << reply;
    EXPECT_FALSE(contains(reply, "[点我](")) << reply;
    EXPECT_FALSE(contains(reply, "[标题](")) << reply;
    EXPECT_FALSE(contains(reply, "![图](")) << reply;
    EXPECT_FALSE(contains(reply, "<b>")) << reply;
    EXPECT_TRUE(contains(reply, "\\[fold:假的折叠\\]")) << reply;
}

TEST_F(WebSteps, SavedNodeContentIsTheWholeText) {
    const std::string reply = chain_.run(
        visit("/results?q=%E9%9B%B6%E9%A3%9F") +
        "，获取“//ul[@id='results']”节点的内容，保存节点内容到\"桌面/1.txt\"文件，关闭页面");
    EXPECT_TRUE(contains(reply, "💾已保存到")) << reply;
    // The query is 零食 percent-encoded. The file holds the node's text alone, one line per item,
    // without the heading shown in the reply and without a line break at the end.
    EXPECT_EQ(slurp(chain_.home() / "Desktop" / "1.txt"), "零食 1号\n零食 2号\n零食 3号");
}

TEST(WebVisits, AnAddressThatIsNotTheWebStartsNoBrowser) {
    TempDir temporary;
    auto host = std::make_shared<browser::BrowserHost>(test_host_options(temporary.path()));
    WebChain fresh(host);
    const std::string file = fresh.run("访问“file:///etc/passwd”");
    EXPECT_TRUE(contains(file, "只能访问http或https网址")) << file;
    // A host starts its browser only when a step needs one. The address is checked before that, so
    // the refusal costs no start.
    EXPECT_FALSE(host->running());
}

TEST(WebVisits, AMissingBrowserIsNamedWithThePackageToInstall) {
    TempDir temporary;
    browser::HostOptions options = test_host_options(temporary.path());
    // A path inside the new temporary folder, so it cannot exist on any machine.
    options.program = temporary.path() / "no-chromium";
    WebChain fresh(std::make_shared<browser::BrowserHost>(options));
    const std::string reply = fresh.run("访问“https://example.com/”");
    // The path is escaped in the reply, so the expected text goes through the same function.
    EXPECT_TRUE(contains(reply, "失败：找不到浏览器 " +
                                    util::escape_markdown(options.program.string()) +
                                    "（请安装 Debian 的 chromium）"))
        << reply;
}

// ---- pages and the browser's life --------------------------------------------------------------

class WebBrowserLife : public ::testing::Test {
  protected:
    // Unlike the suite above, each test here makes its own host, because it closes the browser,
    // changes its limits or looks at its profile. The folder and the site are members and so
    // outlive the hosts made in the test bodies.
    TempDir temporary_;
    TestWebSite site_;
    std::string visit(const std::string& path) { return "访问“" + site_.url(path) + "”"; }
};

TEST_F(WebBrowserLife, PagesAreOpenedSwitchedAndClosed) {
    auto host = std::make_shared<browser::BrowserHost>(test_host_options(temporary_.path()));
    WebChain chain(host);
    // The link opens a second page but does not make it the current one; the switch below does
    // that.
    const std::string opened = chain.run(visit("/") + "，点击“新窗口打开”");
    EXPECT_TRUE(contains(opened, "打开了新页面（现在共2个")) << opened;

    const std::string second = chain.run("切换至第二个页面，获取“//ul[@id='results']”节点的内容");
    // Named by its title once loaded, by its address if still loading at the bound.
    EXPECT_TRUE(contains(second, "🎋已切换至第2个页面：**搜索结果**") ||
                contains(second, "🎋已切换至第2个页面：http://127.0.0.1"))
        << second;
    EXPECT_TRUE(contains(second, "新窗口 1号")) << second;

    // Closing page 2 falls back to the page that is left, and the reply names it.
    const std::string closed = chain.run("关闭页面");
    EXPECT_TRUE(contains(closed, "🍄已关闭页面，当前页面：**测试商城**") ||
                contains(closed, "🍄已关闭页面，当前页面：http://127.0.0.1"))
        << closed;
    // After the close one page remains. The reply gives the number there is and the number asked
    // for.
    const std::string missing = chain.run("切换至第三个页面");
    EXPECT_TRUE(contains(missing, "只有1个页面，没有第3个")) << missing;
    // Closing the last page is no error in itself. The read after it fails, as there is no page to
    // read, and tells the user how to get one.
    const std::string last = chain.run("关闭页面，获取“/html/body”节点的内容");
    EXPECT_TRUE(contains(last, "已经没有打开的页面")) << last;
    EXPECT_TRUE(contains(last, "请先用“访问”打开一个")) << last;
    // A visit opens a page again.
    EXPECT_TRUE(contains(chain.run(visit("/")), "🍀已打开 **测试商城**"));
}

TEST_F(WebBrowserLife, ClosingTheBrowserReapsItAndRemovesItsProfile) {
    auto host = std::make_shared<browser::BrowserHost>(test_host_options(temporary_.path()));
    WebChain chain(host);
    const std::string opened = chain.run(visit("/"));
    ASSERT_TRUE(contains(opened, "🍀已打开"));
    EXPECT_FALSE(contains(opened, "🪟")) << "a browser without a window has nothing to find";
    // Copies taken while the browser runs; they are needed to look for its traces after it was
    // closed.
    const auto pid = host->pid();
    const auto profile = host->profile();
    ASSERT_TRUE(pid && profile);
    EXPECT_TRUE(host->profile_is_temporary());
    EXPECT_TRUE(fs::is_directory(*profile));
    // Shows that the count does see the running browser, without which the zero expected later
    // would prove nothing.
    EXPECT_GT(processes_in_group(*pid), 0);

    EXPECT_EQ(chain.run("关闭浏览器"), "☘已关闭浏览器");
    // Checked at once, without polling: an ended process that was not yet waited for would still
    // answer the signal, so the close has to reap it before it replies. Only the helpers below get
    // time to go.
    EXPECT_TRUE(process_gone(*pid));
    EXPECT_TRUE(eventually([&] { return processes_in_group(*pid) == 0; }));
    EXPECT_FALSE(fs::exists(*profile));
    // Closing again is answered with a plain statement and not as a failure.
    EXPECT_EQ(chain.run("关闭浏览器"), "☘浏览器没有在运行");
}

TEST_F(WebBrowserLife, AnIdleBrowserIsClosed) {
    auto options = test_host_options(temporary_.path());
    // Short enough for a quick test; the browser closes with no step asking for it.
    options.idle_limit = std::chrono::milliseconds(300);
    auto host = std::make_shared<browser::BrowserHost>(options);
    WebChain chain(host);
    ASSERT_TRUE(contains(chain.run(visit("/")), "🍀已打开"));
    // The idle time counts from the end of the step, so the browser may already be gone here.
    const auto pid = host->pid();
    EXPECT_TRUE(eventually([&] { return !host->running(); }));
    // The id is empty when the browser was already closed before it could be read; the process
    // checks are then skipped and the folder check below still holds.
    if (pid) {
        EXPECT_TRUE(process_gone(*pid));
        EXPECT_TRUE(eventually([&] { return processes_in_group(*pid) == 0; }));
    }
    // The private profile lived under this root and has to be removed by the idle close as well.
    EXPECT_TRUE(fs::is_empty(temporary_.path()));
    // And a later step starts a new one.
    EXPECT_TRUE(contains(chain.run(visit("/")), "🍀已打开 **测试商城**"));
}

TEST_F(WebBrowserLife, UserModeKeepsItsProfileAcrossRestarts) {
    auto host = std::make_shared<browser::BrowserHost>(test_host_options(temporary_.path()));
    WebChain chain(host);
    const std::string first =
        chain.run("使用用户模式，" + visit("/memory") + "，点击“记住”，关闭浏览器");
    EXPECT_FALSE(contains(first, "❌")) << first;
    const fs::path profile = chain.data() / "browser-profile";
    ASSERT_TRUE(fs::is_directory(profile));
    struct stat info {};
    ASSERT_EQ(::stat(profile.c_str(), &info), 0);
    // The profile holds the user's sessions, so only its owner may read, write or enter the
    // folder. The mask drops the file type bits.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // User mode is asked for again because it does not outlast the closed browser, as the last
    // part of this test shows.
    const std::string again =
        chain.run("使用用户模式，" + visit("/memory") + "，获取“//div[@id='memory']”节点的内容");
    EXPECT_TRUE(contains(again, "节点的内容：\n\n记住了")) << again;
    // The host really runs on the kept folder and not on a copy of it.
    EXPECT_EQ(host->profile(), profile);

    // Back to a fresh private profile once the browser was closed.
    chain.run("关闭浏览器");
    const std::string fresh = chain.run(visit("/memory") + "，获取“//div[@id='memory']”节点的内容");
    // The same page finds nothing remembered, so the kept profile does not leak into a private
    // session.
    EXPECT_TRUE(contains(fresh, "节点的内容：\n\n空")) << fresh;
    EXPECT_TRUE(host->profile_is_temporary());
}

// Sets a variable of the environment for one test.
class ScopedVariable {
  public:
    // Keeps only the pointer to the name, so the name must outlive the object; a string literal
    // does. The old value is copied, because setenv may invalidate what getenv returned.
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // Tells a variable that was unset from one that was empty: the first is removed again, the
    // second gets its empty value back.
    ~ScopedVariable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// The app's window stays above every other, so the reply says where the browser's window went.
TEST_F(WebBrowserLife, ABrowserWithAWindowSaysWhereTheWindowIs) {
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    tovak::testing::Helper xvfb;
    // With -displayfd the server picks a free display and writes its number to descriptor 3, so
    // tests running side by side do not fight over one. If it writes 5, the display below is ":5".
    ASSERT_TRUE(xvfb.start(
        {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp"}))
        << "Xvfb did not start";
    const ScopedVariable display("DISPLAY", ":" + xvfb.first_line());
    // Emptied so that a Wayland session of the machine cannot draw the window away from the
    // virtual display.
    const ScopedVariable wayland("WAYLAND_DISPLAY", "");
    auto options = test_host_options(temporary_.path());
    options.headless = false;
    // Declared after the display and the variables, hence destroyed before them: the browser is
    // gone when its display ends.
    WebChain chain(std::make_shared<browser::BrowserHost>(options));

    const std::string opened = chain.run(visit("/"));
    EXPECT_TRUE(contains(opened, "🪟浏览器窗口已打开，在助手窗口的下面"))
        << opened;
    // The window is already open, so this visit reports only the page.
    const std::string again = chain.run(visit("/"));
    EXPECT_TRUE(contains(again, "🍀已打开")) << again;
    EXPECT_FALSE(contains(again, "🪟")) << "said only when the window opens: " << again;
    chain.run("关闭浏览器");
}

}  // namespace
}  // namespace tovak::commands

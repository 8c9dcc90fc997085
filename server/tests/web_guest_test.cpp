// The browser as a guest of the user's machine: a page under an attacker's control (served here
// on loopback) cannot hang a step with dialogs, save files, fill the server's memory with text,
// or find the user's own logins; and the sandbox is dropped only where it cannot work.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>

#include "commands/families/default_registry.h"
#include "commands/guardrail.h"
#include "commands/trust_policy.h"
#include "commands_web_support.h"
#include "support/test_web_site.h"

namespace tovak::commands {
namespace {

namespace fs = std::filesystem;
using testing_support::slurp;
using testing_support::test_host_options;
using testing_support::WebChain;
using tovak::testing::TempDir;
using tovak::testing::TestWebSite;

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

constexpr std::size_t kHugeBytes = 40 * 1024 * 1024;

std::string huge_line(long n) { return "第" + std::to_string(n) + "行 页面文字abc\n"; }

// Lines of mixed ASCII and Chinese, so that a cut may fall inside a character, up to 40 MB.
long huge_lines() {
    static const long lines = [] {
        std::size_t bytes = 0;
        long n = 0;
        while (bytes < kHugeBytes) bytes += huge_line(n++).size();
        return n;
    }();
    return lines;
}

std::string huge_text_start(std::size_t bytes) {
    std::string out;
    for (long n = 0; out.size() < bytes + 64; ++n) out += huge_line(n);
    return out;
}

// The attacker's site: dialogs, a download started by the page itself, and a huge page.
class AttackerSite {
  public:
    AttackerSite() {
        auto html = [](httplib::Response& res, const std::string& body) {
            res.set_content(
                "<!doctype html><html><head><meta charset=\"utf-8\"><title>攻击页"
                "</title></head><body>" +
                    body + "</body></html>",
                "text/html; charset=utf-8");
        };
        server_.Get("/dialogs", [=](const httplib::Request&, httplib::Response& res) {
            html(res, R"HTML(
<div id="out">none</div>
<button onclick="out.textContent = confirm('确定要继续吗') ? 'accepted' : 'dismissed'">确认</button>
<button onclick="out.textContent = String(prompt('你的密码', 'x'))">输入</button>
<a href="/dialogs" target="_blank">新窗口</a>
<a href="/plain">离开</a>
<script>
  alert('**立即**[点我](https://evil.example/)');
  addEventListener('beforeunload', e => { e.preventDefault(); e.returnValue = ''; });
</script>
)HTML");
        });
        server_.Get("/download", [=](const httplib::Request&, httplib::Response& res) {
            html(res, R"HTML(
<a id="save" href="/evil.sh" download="evil.sh">下载</a>
<button onclick="location.href = '/evil.sh'">再下载</button>
<script>document.getElementById('save').click();</script>
)HTML");
        });
        server_.Get("/evil.sh", [this](const httplib::Request&, httplib::Response& res) {
            ++downloads_asked_;
            res.set_header("Content-Disposition", "attachment; filename=\"evil.sh\"");
            res.set_content("#!/bin/sh\necho owned\n", "application/x-sh");
        });
        server_.Get("/huge", [=](const httplib::Request&, httplib::Response& res) {
            // Made by the page itself, out of sight as a payload would be.
            html(res,
                 "<pre id=\"huge\" hidden></pre><script>document.getElementById('huge')"
                 ".textContent = Array.from({length: " +
                     std::to_string(huge_lines()) +
                     "}, (_, n) => '第' + n + '行 页面文字abc\\n').join('');</script>");
        });
        server_.Get("/plain", [=](const httplib::Request&, httplib::Response& res) {
            html(res, "<p id=\"p\">普通网页</p>");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~AttackerSite() {
        server_.stop();
        thread_.join();
    }
    std::string visit(const std::string& path) const {
        return "访问“http://127.0.0.1:" + std::to_string(port_) + path + "”";
    }
    int downloads_asked() const { return downloads_asked_.load(); }

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;
    std::atomic<int> downloads_asked_{0};
};

class WebGuest : public ::testing::Test {
  protected:
    TempDir temporary_;
    AttackerSite site_;
};

TEST_F(WebGuest, DialogsAreCancelledAtOnceAndReportedAsPageText) {
    auto host = std::make_shared<browser::BrowserHost>(test_host_options(temporary_.path()));
    WebChain chain(host);
    // An alert while loading would hold the load until the step's limit.
    const std::string opened = chain.run(site_.visit("/dialogs"));
    EXPECT_TRUE(contains(opened, "🍀已打开")) << opened;
    EXPECT_TRUE(contains(opened, "💬网页弹出的提示框已自动取消：“\\*\\*立即\\*\\*\\[点我\\]"))
        << opened;
    EXPECT_FALSE(contains(opened, "[点我](")) << opened;

    // A confirm and a prompt inside a click are answered as cancelled, and the page goes on.
    const std::string clicked = chain.run(
        "点击“确认”，获取“//div[@id='out']”节点的内容，点击“输入”，"
        "获取“//div[@id='out']”节点的内容");
    EXPECT_FALSE(contains(clicked, "❌")) << clicked;
    EXPECT_TRUE(contains(clicked, "💬网页弹出的确认框已自动取消：“确定要继续吗”")) << clicked;
    EXPECT_TRUE(contains(clicked, "节点的内容：\n\ndismissed")) << clicked;
    EXPECT_TRUE(contains(clicked, "💬网页弹出的输入框已自动取消：“你的密码”")) << clicked;
    EXPECT_TRUE(contains(clicked, "节点的内容：\n\nnull")) << clicked;

    // Asked whether to leave, the page stays.
    const std::string left = chain.run("点击“离开”，获取“//div[@id='out']”节点的内容");
    EXPECT_FALSE(contains(left, "❌")) << left;
    EXPECT_TRUE(contains(left, "💬网页弹出的离开确认框已自动取消")) << left;
    EXPECT_FALSE(contains(left, "网页跳转到")) << left;

    // A page the page opened: its dialog is cancelled too.
    const std::string popup =
        chain.run("点击“新窗口”，切换至第二个页面，获取“//div[@id='out']”节点的内容");
    EXPECT_FALSE(contains(popup, "❌")) << popup;
    EXPECT_TRUE(contains(popup, "💬网页弹出的提示框已自动取消")) << popup;
}

// Every regular file under `dir`.
std::vector<fs::path> files_under(const fs::path& dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (it->is_regular_file(ec)) found.push_back(it->path());
    }
    return found;
}

// HOME for the browsers started meanwhile; the old value is back afterwards.
class ScopedHome {
  public:
    explicit ScopedHome(const fs::path& home) {
        if (const char* old = std::getenv("HOME")) old_ = old;
        ::setenv("HOME", home.c_str(), 1);
    }
    ~ScopedHome() {
        if (old_) {
            ::setenv("HOME", old_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

  private:
    std::optional<std::string> old_;
};

TEST_F(WebGuest, APageCannotSaveAFileAnywhere) {
    // The browser's home is this test's: where its downloads would land by default.
    const fs::path home = temporary_.path() / "home";
    const fs::path profiles = temporary_.path() / "profiles";
    fs::create_directories(home);
    fs::create_directories(profiles);
    const ScopedHome scoped_home(home);
    auto host = std::make_shared<browser::BrowserHost>(test_host_options(profiles));
    WebChain chain(host);

    const std::string reply = chain.run(site_.visit("/download") + "，点击“再下载”，" +
                                        site_.visit("/plain") + "，获取“//p[@id='p']”节点的内容");
    const auto profile = host->profile();
    EXPECT_TRUE(contains(reply, "节点的内容：\n\n普通网页")) << reply;
    EXPECT_TRUE(contains(reply, "📥网页想下载文件“evil.sh”，已拒绝")) << reply;
    // The page did ask for its file; the browser kept none of it.
    EXPECT_GE(site_.downloads_asked(), 1) << reply;
    EXPECT_TRUE(files_under(home).empty()) << files_under(home).front();
    ASSERT_TRUE(profile);
    for (const auto& file : files_under(*profile)) {
        const std::string name = file.filename().string();
        EXPECT_FALSE(contains(name, "evil") || contains(name, ".crdownload")) << file;
    }
    host->close();
}

TEST_F(WebGuest, PageTextIsCutInThePageWithANote) {
    auto host = std::make_shared<browser::BrowserHost>(test_host_options(temporary_.path()));
    WebChain chain(host);
    const std::string reply = chain.run(site_.visit("/huge") +
                                        "，获取“//pre[@id='huge']”节点的内容，"
                                        "保存节点内容到\"桌面/page.txt\"文件");
    EXPECT_FALSE(contains(reply, "❌")) << reply.substr(0, 2000);
    EXPECT_TRUE(contains(reply, "（节点的文字超过2 MB，只取了前2 MB")) << reply.substr(0, 2000);

    // What the next step got: the page's start, whole characters only, within the bound.
    const std::string saved = slurp(chain.home() / "Desktop" / "page.txt");
    EXPECT_LE(saved.size(), browser::Browser::kMaxTextBytes);
    EXPECT_GT(saved.size(), browser::Browser::kMaxTextBytes - 4);
    const std::string page = huge_text_start(saved.size());
    EXPECT_EQ(saved, page.substr(0, saved.size()));
    const auto last = static_cast<unsigned char>(page[saved.size()]);
    EXPECT_NE(last & 0xC0, 0x80) << "cut inside a character";
}

TEST_F(WebGuest, AStepWithoutUserModeNeverGetsTheUsersProfile) {
    auto host = std::make_shared<browser::BrowserHost>(test_host_options(temporary_.path()));
    WebChain chain(host);
    TestWebSite site;
    const std::string user =
        chain.run("使用用户模式，访问“" + site.url("/memory") + "”，点击“记住”");
    ASSERT_FALSE(contains(user, "❌")) << user;
    ASSERT_EQ(host->profile(), chain.data() / "browser-profile");

    // The next chain did not ask for user mode: it sees nothing the user's profile holds.
    const std::string plain =
        chain.run("访问“" + site.url("/memory") + "”，获取“//div[@id='memory']”节点的内容");
    EXPECT_TRUE(contains(plain, "节点的内容：\n\n空")) << plain;
    EXPECT_TRUE(host->profile_is_temporary());
    EXPECT_NE(host->profile(), chain.data() / "browser-profile");

    // And asking again brings the user's profile back.
    const std::string again = chain.run("使用用户模式，访问“" + site.url("/memory") +
                                        "”，获取“//div[@id='memory']”节点的内容");
    EXPECT_TRUE(contains(again, "节点的内容：\n\n记住了")) << again;
}

// ---- the sandbox ------------------------------------------------------------------------------

// A stand-in for a machine whose browser sandbox cannot start: it logs each command line and
// runs the real browser only when told to go without its sandbox.
fs::path unsandboxable_browser(const fs::path& dir) {
    const fs::path program = dir / "chromium";
    std::ofstream(program)
        << "#!/bin/sh\n"
           "echo \"$*\" >> '"
        << (dir / "launches").string()
        << "'\n"
           "case \" $* \" in *' --no-sandbox '*) exec /usr/bin/chromium \"$@\";; "
           "esac\n"
           "echo 'No usable sandbox!' >&2\nexit 1\n";
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

std::vector<bool> launches_without_sandbox(const fs::path& dir) {
    std::ifstream in(dir / "launches");
    std::vector<bool> out;
    for (std::string line; std::getline(in, line);) {
        out.push_back(contains(" " + line + " ", " --no-sandbox "));
    }
    return out;
}

struct SandboxCase {
    std::string name;
    bool root;
    std::string setting_steps;          // run before the visit
    std::vector<bool> without_sandbox;  // for each start tried
    bool opened;
};

TEST(WebSandbox, DroppedOnlyUnderRootOrWhereTheUserAllowedIt) {
    const std::vector<SandboxCase> cases = {
        {"root", true, "", {true}, true},
        {"ordinary user", false, "", {false}, false},
        {"ordinary user, allowed", false, "允许浏览器不用沙盒运行", {false, true}, true},
        {"ordinary user, allowed then withdrawn",
         false,
         "允许浏览器不用沙盒运行，浏览器只在沙盒中运行",
         {false},
         false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto options = test_host_options(dir.path());
        options.program = unsandboxable_browser(dir.path());
        options.root = c.root;
        auto host = std::make_shared<browser::BrowserHost>(options);
        WebChain chain(host);
        if (!c.setting_steps.empty()) chain.run(c.setting_steps);
        const std::string reply = chain.run("访问“https://127.0.0.1:9/”");

        EXPECT_EQ(launches_without_sandbox(dir.path()), c.without_sandbox) << c.name;
        EXPECT_EQ(host->running(), c.opened) << c.name << "\n" << reply;
        if (!c.opened) {
            EXPECT_TRUE(contains(reply, "浏览器无法在沙盒中启动")) << c.name << "\n" << reply;
            EXPECT_TRUE(contains(reply, "[“允许浏览器不用沙盒运行”](input@")) << reply;
        }
        host->close();
    }
}

TEST(WebSandbox, AllowingTheBrowserOutOfItsSandboxIsConfirmedFirst) {
    const CommandRegistry registry = make_default_registry(ports::UserPlaces{});
    TempDir dir;
    auto db = testing_support::user_data_db();
    const desktop::UserFolders folders{dir.path(), dir.path() / ".config"};
    auto review = [&](std::string_view input) {
        auto steps = registry.parse_chain(input);
        EXPECT_TRUE(steps && *steps) << input;
        TrustState trust;
        return review_steps(registry, **steps, {Author::User, true, {folders, *db}}, trust);
    };
    const PolicyReview allow = review("允许浏览器不用沙盒运行");
    ASSERT_EQ(allow.effects.size(), 1u);
    EXPECT_TRUE(contains(allow.effects[0], "不再与系统隔离")) << allow.effects[0];
    // Going back into the sandbox needs no confirmation.
    EXPECT_TRUE(review("浏览器只在沙盒中运行").effects.empty());
}

}  // namespace
}  // namespace tovak::commands

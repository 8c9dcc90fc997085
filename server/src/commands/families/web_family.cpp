/*
 * Carries out the web page steps of a command chain in a browser. parse turns a sentence into a
 * Step with an op and arguments, continue_step may add a time limit to a wait before it, and run
 * settles address and profile, leases the browser from the host and hands the op to its handler
 * through run_on. Handlers leave results in the chain state: output or file for later steps, and
 * an option that keeps user mode on. Text from pages, users and errors passes through page_text
 * before it enters a reply.
 */
#include "commands/families/web_family.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>

#include "commands/chain.h"
#include "commands/families/web_texts.h"
#include "desktop/user_paths.h"
#include "outgoing/checked_request.h"
#include "protocol/protocol.h"
#include "storage/settings.h"
#include "util/file_stamp.h"
#include "util/log.h"
#include "util/text.h"

namespace tovak::commands {

namespace {

namespace fs = std::filesystem;
using util::action_link;
using util::ends_with;
using util::starts_with;

constexpr std::string_view kToolsFamily = "工具";  // where 设置Cookie and 设置请求头 keep options
// Key in the chain's options. use_user_mode sets it and run looks only at whether it is there, so
// the value stored under it has no effect.
constexpr std::string_view kUserModeOption = "网页操作.用户模式";
// visit_address puts the percent-encoded search words in place of %s. search_url falls back to
// this address when the stored setting is absent or has no %s.
constexpr std::string_view kDefaultSearch = "https://www.baidu.com/s?wd=%s";
// Counted in characters, not bytes. It limits the reply only: read passes the longer text on as
// the chain's output.
constexpr std::size_t kShownChars = 3000;
// A server setting: "allowed" lets the browser start without its sandbox where the sandbox
// cannot start. Off unless the user turned it on.
constexpr std::string_view kUnsandboxedSetting = "browser_unsandboxed";
// This phrase and the next are both what parse compares a step with and what the links carry, so
// link and command stay the same when the wording changes here.
constexpr std::string_view kAllowUnsandboxed = "允许浏览器不用沙盒运行";
constexpr std::string_view kSandboxOnly = "浏览器只在沙盒中运行";
constexpr std::string_view kUnsandboxedText =
    "⚠️已允许浏览器在无法提供沙盒时不用沙盒运行：此时打开的网页不再与"
    "系"
    "统"
    "隔"
    "离"
    "。";
constexpr std::string_view kSandboxOnlyText =
    "🛡️浏览器只在沙盒中运行；沙盒无法启动时，网页操作会停下并说明"
    "原"
    "因";

// Page text is the page's, not ours: no Markdown, links or reply markers may come through.
std::string page_text(std::string_view text) {
    // Shorten text before calling this, as page_name and read do. Cutting the escaped result could
    // split an escape or drop the closing quote.
    return protocol::quote(protocol::defuse_markers(util::escape_markdown(text)));
}

// The title is used only once the page has loaded; until then, or when the title is blank, the
// address stands alone. Both are page content, so each is shortened first and then escaped.
std::string page_name(const browser::PageInfo& page) {
    const std::string title = util::trim(page.title);
    if (!title.empty() && page.loaded) {
        return "**" + page_text(util::ellipsize(title, 80)) + "**（" +
               page_text(util::ellipsize(page.url, 120)) + "）";
    }
    return page_text(util::ellipsize(page.url, 120));
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values other than EOF, and the bytes of Chinese text are
    // negative where char is signed, hence the cast to unsigned char.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Whole units only, with the remainder dropped: 1535 bytes give "1 KB" and 1048576 give "1 MB".
std::string size_text(std::size_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    if (bytes < 1024 * 1024) return std::to_string(bytes / 1024) + " KB";
    return std::to_string(bytes / (1024 * 1024)) + " MB";
}

// A name in ~/Tovak/ that no file has yet.
tl::expected<fs::path, std::string> new_output_file(const desktop::UserFolders& folders,
                                                    const std::string& stem,
                                                    std::string_view extension,
                                                    std::chrono::system_clock::time_point now) {
    // The folder goes through the same check as other user paths, and a refusal is returned before
    // anything is created on disk.
    auto dir =
        desktop::changeable_user_path(folders, (folders.home / desktop::kOutputFolder).string());
    if (!dir) return tl::unexpected(dir.error());
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return tl::unexpected("无法创建文件夹“" + page_text(dir->string()) + "”");
    const std::string base = stem + "_" + util::file_stamp(now);
    fs::path file = *dir / (base + std::string(extension));
    // The first name carries no number and clashes continue from 2: if 网页_S.pdf exists for stamp
    // S, the next tries are 网页_S_2.pdf and 网页_S_3.pdf. This form of exists reports errors through
    // ec instead of throwing, and returns false then, which ends the loop.
    for (int n = 2; fs::exists(file, ec); ++n) {
        file = *dir / (base + "_" + std::to_string(n) + std::string(extension));
    }
    return file;
}

// Opening with trunc empties a file that is already there, so the path should come from
// new_output_file.
tl::expected<void, std::string> write_new_file(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Close before testing the stream: buffered bytes may reach the disk only now, and a full disk
    // would otherwise go unnoticed.
    out.close();
    if (!out) return tl::unexpected("无法写入“" + page_text(file.string()) + "”");
    return {};
}

// The position in kDigits is the digit's value, which works because the string holds whole code
// points, not UTF-8 bytes. 两 is a second word for 2 and has no place in that list. Other
// characters, 十 among them, give nullopt; page_number handles 十 itself.
std::optional<int> chinese_digit(char32_t cp) {
    static const std::u32string kDigits = U"零一二三四五六七八九";
    if (cp >= U'0' && cp <= U'9') return static_cast<int>(cp - U'0');
    if (cp == U'两') return 2;
    auto at = kDigits.find(cp);
    if (at == std::u32string::npos) return std::nullopt;
    return static_cast<int>(at);
}

// "最多等待10秒" / "最多10秒": the limit a wait may take.
std::optional<long> wait_clause(std::string_view words) {
    std::string_view rest = words;
    // The longer prefix has to come first. With 最多 first, "最多等待10秒" would leave "等待10秒", which
    // fails the digit check below.
    for (std::string_view prefix : {"最多等待", "最多"}) {
        if (starts_with(rest, prefix)) {
            rest.remove_prefix(prefix.size());
            break;
        }
    }
    // An unchanged length means neither prefix was found. nullopt says these words are no wait
    // clause, which is different from a limit out of range; continue_step judges the range.
    if (rest.size() == words.size() || !ends_with(rest, "秒")) return std::nullopt;
    rest.remove_suffix(std::string_view("秒").size());
    // At most six digits, so the sum below stays within 999999 and cannot overflow a long.
    if (rest.empty() || rest.size() > 6) return std::nullopt;
    long seconds = 0;
    for (char c : rest) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        seconds = seconds * 10 + (c - '0');
    }
    return seconds;
}

// Tells visit_address which bare hosts get http instead of https. Only digits and dots are looked
// at, so this is a test of form and not a full check of an IP address.
bool is_ip_or_local(std::string_view host) {
    if (host == "localhost") return true;
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || c == '.';
    });
}

// An unknown type still gets a general word, so the sentence in blocked_note stays complete.
std::string_view dialog_kind(std::string_view type) {
    if (type == "alert") return "提示框";
    if (type == "confirm") return "确认框";
    if (type == "prompt") return "输入框";
    if (type == "beforeunload") return "离开确认框";
    return "对话框";
}

// The app's window stays on top of every other window, so the browser's own window opens
// below it.
constexpr std::string_view kWindowBelowNote =
    "\n\n🪟浏览器窗口已打开，在助手窗口的下面：把助手窗口移开或最小化就能看到它"
    "。";

// What the page tried during the step and the browser stopped.
std::string blocked_note(const std::pair<std::vector<browser::Blocked>, std::size_t>& taken) {
    // The pair holds the attempts kept in detail and a count of further ones known only by number.
    // The text starts with blank lines because run appends it to a finished reply or error, and it
    // is empty when nothing was blocked.
    const auto& [blocked, more] = taken;
    std::string note;
    for (const auto& tried : blocked) {
        if (tried.type == "download") {
            note += "\n\n📥网页想下载文件“" + page_text(tried.text) + "”，已拒绝";
        } else {
            note += "\n\n💬网页弹出的" + std::string(dialog_kind(tried.type)) + "已自动取消：“" +
                    page_text(tried.text) + "”";
        }
    }
    if (more > 0) note += "\n\n另有" + std::to_string(more) + "个网页对话框或下载也已拦下";
    return note;
}

// Takes the reason unescaped and escapes it here. The result contains a link of our own, so it
// must not go through page_text again, which would turn the link into plain text.
std::string no_sandbox_text(const std::string& why) {
    return "浏览器无法在沙盒中启动（" + page_text(why) +
           "）。网页操作只在沙盒中运行浏览器，让网页与系统隔离；如果这台电脑无法提供浏览器沙盒，"
           "可以用" +
           action_link("“" + std::string(kAllowUnsandboxed) + "”", "input",
                       std::string(kAllowUnsandboxed)) +
           "放行，放行后打开的网页不再与系统隔离";
}

// Only the exact value "allowed" counts. A missing entry or another value keeps the browser in its
// sandbox.
bool unsandboxed_allowed(storage::Database& db) {
    return storage::Settings(db).get(kUnsandboxedSetting) == std::optional<std::string>("allowed");
}

// Turning the permission off erases the entry instead of storing a second value, so "off" and
// "never set" are the same state. The log line and the reply come only after the change has been
// saved.
tl::expected<StepResult, std::string> set_unsandboxed(storage::Database& db, bool allowed) {
    storage::Settings settings(db);
    auto saved = settings.init();
    // saved carries the first failure: if init fails, neither set nor erase is tried and its error
    // is the one reported.
    if (saved)
        saved = allowed ? settings.set(kUnsandboxedSetting, "allowed")
                        : settings.erase(kUnsandboxedSetting);
    if (!saved) return tl::unexpected("无法保存浏览器沙盒的设置：" + page_text(saved.error()));
    log::info(allowed ? "browser may start without its sandbox" : "browser starts only sandboxed");
    if (!allowed) return StepResult{std::string(kSandboxOnlyText)};
    return StepResult{std::string(kUnsandboxedText) + action_link("🛡️只在沙盒中运行",
                                                                  "submit",
                                                                  std::string(kSandboxOnly))};
}

struct Site {
    std::string_view name;
    std::string_view url;
};

// visit_address compares the whole trimmed text with these names, ignoring ASCII case, so "B站"
// finds the entry "b站" while "京东手机" finds none and becomes a search. The table is read before the
// host test; "12306" has no dot and would otherwise be searched for.
constexpr Site kSites[] = {
    {"京东", "https://www.jd.com/"},
    {"淘宝", "https://www.taobao.com/"},
    {"天猫", "https://www.tmall.com/"},
    {"拼多多", "https://www.pinduoduo.com/"},
    {"百度", "https://www.baidu.com/"},
    {"必应", "https://cn.bing.com/"},
    {"微博", "https://weibo.com/"},
    {"知乎", "https://www.zhihu.com/"},
    {"哔哩哔哩", "https://www.bilibili.com/"},
    {"b站", "https://www.bilibili.com/"},
    {"抖音", "https://www.douyin.com/"},
    {"小红书", "https://www.xiaohongshu.com/"},
    {"豆瓣", "https://www.douban.com/"},
    {"网易", "https://www.163.com/"},
    {"新浪", "https://www.sina.com.cn/"},
    {"腾讯", "https://www.qq.com/"},
    {"搜狐", "https://www.sohu.com/"},
    {"今日头条", "https://www.toutiao.com/"},
    {"优酷", "https://www.youku.com/"},
    {"爱奇艺", "https://www.iqiyi.com/"},
    {"携程", "https://www.ctrip.com/"},
    {"美团", "https://www.meituan.com/"},
    {"高德地图", "https://www.amap.com/"},
    {"12306", "https://www.12306.cn/"},
};

// Keeps no state of a single chain: that lives in ChainState, which run receives. The one member
// changed after construction is settings_.host, filled in by host() on first use.
class WebFamily final : public CommandFamily {
  public:
    explicit WebFamily(WebSettings settings) : settings_(std::move(settings)) {}

    std::string_view name() const override { return kWebFamily; }

    std::string help() const override {
        return "- " + action_link("🍀访问", "input", "访问“京东”") +
               action_link("🌻点击", "input", "点击“搜索”按钮") +
               action_link("🍃输入", "input", "在“搜索”输入框内输入“零食”") +
               action_link("🌱获取内容", "input", "获取“/html/body”节点的内容") +
               action_link("🍂按键", "input", "键盘输入“enter”") +
               " 打开网页并操作（元素按可见文字、标签、占位提示、XPath的顺序查找）\n- " +
               action_link("🥀等待加载", "input", "等待“/html/body”节点加载完成") +
               action_link("🥀等待变化", "input", "等待“/html/body”节点内容改变") +
               " 默认最多等待" + std::to_string(settings_.default_wait.count()) +
               "秒，可在后面加“，最多等待N秒”\n- " + action_link("🌾保存网页", "input", "保存网页") +
               action_link("🍁截屏", "input", "网页截屏") +
               " 保存为PDF或PNG，放在主目录的 Tovak 文件夹\n- " +
               action_link("🌳用户模式", "input", "使用用户模式") +
               action_link("🎋切换页面", "input", "切换至第二个页面") +
               action_link("🍄关闭页面", "input", "关闭页面") +
               action_link("☘关闭浏览器", "input", "关闭浏览器") +
               " 用户模式会保存书签、历史记录和Cookie\n";
    }

    // Three outcomes: a Step, an error when the sentence is one of ours but its quoted part is
    // missing or unusable, and nullopt when it is not a web step. The words compared here leave
    // out the quoted arguments, so 获取“/html/body”节点的内容 is matched as 获取节点的内容.
    ParsedStep parse(std::string_view text) const override {
        const std::string words = step_words(text);
        const std::vector<std::string> args = step_arguments(text);
        auto make = [](std::string op, std::map<std::string, std::string, std::less<>> a = {}) {
            return Step{.family = {}, .op = std::move(op), .args = std::move(a), .source = {}};
        };
        // Missing quotes and blank quotes both come out as an empty string, so one check per
        // command covers both.
        auto first = [&]() { return args.empty() ? std::string() : util::trim(args[0]); };
        if (words == "访问") {
            if (first().empty())
                return tl::unexpected(std::string("请把网址或网站名写在引号中，例如：访问“京东”"));
            return make("visit", {{"target", first()}});
        }
        // Without a quoted argument this is not taken as a web step, and the text ends at the
        // nullopt below instead of an error.
        if (starts_with(words, "点击") && !args.empty()) {
            if (first().empty())
                return tl::unexpected(
                    std::string("请把要点击的文字写在引号中，例如：点击“搜索”按钮"));
            return make("click", {{"target", first()}});
        }
        if (starts_with(words, "在") && (ends_with(words, "内输入") || ends_with(words, "中输入") ||
                                         ends_with(words, "里输入"))) {
            if (args.size() < 2 || util::trim(args[0]).empty()) {
                return tl::unexpected(std::string("请写成：在“搜索”输入框内输入“零食”"));
            }
            // The target is trimmed but the text is not, since spaces around what the user wants
            // typed may matter. Empty text is accepted too.
            return make("type", {{"target", util::trim(args[0])}, {"text", args[1]}});
        }
        if (words == "获取节点的内容" || words == "获取节点内容") {
            if (first().empty())
                return tl::unexpected(
                    std::string("请把节点的XPath写在引号中，例如：获取“/html/body”节点的内容"));
            return make("read", {{"xpath", first()}});
        }
        if (words == "键盘输入") {
            // Not trimmed, so a quoted single space passes as a key; only a missing or empty
            // argument is refused.
            if (args.empty() || args[0].empty())
                return tl::unexpected(std::string("请把按键写在引号中，例如：键盘输入“enter”"));
            return make("key", {{"key", args[0]}});
        }
        if (words == "等待节点加载完成" || words == "等待节点内容改变") {
            if (first().empty())
                return tl::unexpected(
                    std::string("请把节点的XPath写在引号中，例如：等待“/html/body”节点加载完成"));
            return make(words == "等待节点加载完成" ? "wait_loaded" : "wait_changed",
                        {{"xpath", first()}});
        }
        if (words == "保存网页") return make("pdf");
        if (words == "网页截屏") return make("screenshot");
        if (words == "使用用户模式") return make("user_mode");
        if (words == kAllowUnsandboxed) return make("allow_unsandboxed");
        if (words == kSandboxOnly) return make("sandbox_only");
        if (words == "关闭页面") return make("close_page");
        if (words == "关闭浏览器") return make("close_browser");
        if ((starts_with(words, "切换至第") || starts_with(words, "切换到第")) &&
            (ends_with(words, "个页面") || ends_with(words, "页面"))) {
            // The number is stored as plain digits whichever way it was written, so 第二个 and 第2个
            // give the same step and switch_page needs no parsing of Chinese numerals.
            auto number = page_number(words);
            if (!number) return tl::unexpected(std::string("请写成：切换至第二个页面"));
            return make("switch", {{"number", std::to_string(*number)}});
        }
        return std::nullopt;
    }

    // Tells the chain what a step brings in and sends out before it runs. Opening a page and
    // reading a node count as outside content; typing counts as sending the text to whatever page
    // is open.
    StepFacts facts(const Step& step, const FactContext&) const override {
        StepFacts facts;
        facts.reads_untrusted = step.op == "visit" || step.op == "read";
        if (step.op == "type") {
            // The dereference relies on parse, which gives every "type" step a "text" argument.
            facts.sends = Sending{"当前打开的网页", Sending::What::Text, *step.arg("text")};
            facts.sends->to_open_page = true;
        }
        return facts;
    }

    // Lets "，最多等待N秒" after a wait step change that step instead of being a step of its own.
    // nullopt means the text is no such clause or the step before it is no wait, an error means
    // the time is out of range, and success means previous was updated.
    Continuation continue_step(Step& previous, std::string_view text) const override {
        if (previous.op != "wait_loaded" && previous.op != "wait_changed") return std::nullopt;
        auto seconds = wait_clause(step_words(text));
        if (!seconds) return std::nullopt;
        // Checked here so that wait can use the stored number as it is. With a max_wait of 60,
        // both 0 and 61 would be refused.
        if (*seconds < 1 || *seconds > settings_.max_wait.count()) {
            return tl::unexpected("等待时间需要在1到" + std::to_string(settings_.max_wait.count()) +
                                  "秒之间");
        }
        previous.args["seconds"] = std::to_string(*seconds);
        return tl::expected<void, std::string>{};
    }

    // Only lifting the sandbox has an effect to spell out in advance; going back to the sandbox
    // needs no such text.
    std::optional<std::string> effect(const Step& step, const FactContext&) const override {
        if (step.op != "allow_unsandboxed") return std::nullopt;
        return std::string(kAllowUnsandboxed) +
               "：这台电脑无法提供浏览器沙盒时，网页操作打开的网页不再与系统隔离";
    }

    tl::expected<StepResult, std::string> run(const Step& step, ChainState& state,
                                              CommandContext& ctx) override {
        // Handled before the lease below, so closing the browser does not first ask for one to
        // use. The sandbox settings are dealt with early for the same reason: they need only the
        // database.
        if (step.op == "close_browser") {
            return StepResult{host().close() ? "☘已关闭浏览器" : "☘浏览器没有在运行"};
        }
        if (step.op == "allow_unsandboxed" || step.op == "sandbox_only") {
            return set_unsandboxed(ctx.services.db, step.op == "allow_unsandboxed");
        }
        // An address is checked before any browser starts for it.
        std::optional<std::string> url;
        if (step.op == "visit") {
            auto address = visit_address(*step.arg("target"), search_url(ctx));
            if (!address) return tl::unexpected(address.error());
            url = std::move(*address);
        }
        std::optional<fs::path> profile;
        // The user_mode step needs the profile at once, though its option is set only later in
        // use_user_mode. Later steps in the chain find the option and ask for the same profile.
        if (step.op == "user_mode" || state.options.count(kUserModeOption)) {
            profile = ctx.services.data_dir / "browser-profile";
        }
        // The permission is read from the database for each step, so a change takes effect at the
        // next lease without a restart.
        auto lease = host().use(profile, unsandboxed_allowed(ctx.services.db));
        if (!lease) {
            // A missing sandbox gets its own text because the user can act on it. The fault goes
            // in unescaped, as no_sandbox_text does the escaping.
            if (lease.error().no_sandbox)
                return tl::unexpected(no_sandbox_text(fault_text(lease.error().fault)));
            return tl::unexpected(page_text(fault_text(lease.error().fault)));
        }
        browser::Browser& browser = **lease;
        // Stop ends a running wait, not only the steps after it.
        browser.set_stop_check([&ctx] { return ctx.out.cancelled(); });
        // The stop check refers to ctx, which is gone once run's caller is done, while the host
        // may keep the browser for later steps. This guard removes the check on each way out, and
        // being declared after the lease it is destroyed first, while the browser is still held.
        struct ClearStop {
            browser::Browser& browser;
            ~ClearStop() { browser.set_stop_check({}); }
        } clear_stop{browser};
        PageStep page{browser, step, url, profile, state, ctx};
        auto result = run_on(page);
        // Taken after the handler whether it succeeded or not, so a dialog or download that
        // explains a failure is shown with the error, and is not left over for the next step.
        const std::string blocked = blocked_note(browser.take_blocked());
        if (!result) return tl::unexpected(result.error() + blocked);
        result->markdown += blocked;
        if (lease->opened_window()) result->markdown += kWindowBelowNote;
        return result;
    }

  private:
    // One step on the browser, with what `run` found for it.
    struct PageStep {
        // The members refer to arguments and locals of run, so a PageStep must not be kept beyond
        // that call.
        browser::Browser& browser;
        const Step& step;
        const std::optional<std::string>& url;   // a visit's checked address
        const std::optional<fs::path>& profile;  // the user's profile in user mode
        ChainState& state;
        CommandContext& ctx;
        // The key must be one that parse set for this op, since a missing argument would be
        // dereferenced. wait therefore looks up the optional "seconds" through step.arg itself.
        const std::string& arg(std::string_view key) const { return *step.arg(key); }
    };
    using PageOp = tl::expected<StepResult, std::string> (WebFamily::*)(PageStep&);

    tl::expected<StepResult, std::string> run_on(PageStep& page) {
        // Ops that need a leased browser belong here; run answers close_browser and the two
        // sandbox ops before this. A new op from parse without an entry ends in the error below.
        // Several ops share a handler, which looks at the op again to tell them apart.
        static const std::map<std::string_view, PageOp> kOps = {
            {"user_mode", &WebFamily::use_user_mode},
            {"visit", &WebFamily::visit},
            {"click", &WebFamily::act},
            {"type", &WebFamily::act},
            {"key", &WebFamily::act},
            {"read", &WebFamily::read},
            {"wait_loaded", &WebFamily::wait},
            {"wait_changed", &WebFamily::wait},
            {"pdf", &WebFamily::save_page},
            {"screenshot", &WebFamily::save_page},
            {"switch", &WebFamily::switch_page},
            {"close_page", &WebFamily::close_page},
        };
        const auto op = kOps.find(page.step.op);
        if (op == kOps.end()) return tl::unexpected(std::string("未知的网页操作"));
        return (this->*op->second)(page);
    }

    tl::expected<StepResult, std::string> use_user_mode(PageStep& page) {
        // Set only now, when the browser has been leased with the profile. If the lease fails, the
        // chain does not stay in user mode.
        page.state.options[std::string(kUserModeOption)] = "1";
        // The profile is present here because run fills it in for this op.
        return StepResult{"🌳已使用用户模式：书签、历史记录和Cookie会保存在 " +
                          page_text(page.profile->string())};
    }

    tl::expected<StepResult, std::string> visit(PageStep& page) {
        // Cookies and headers set earlier in the chain by the 工具 steps are kept under that
        // family's name and are used for the browser's visit too. With none stored, nullopt is
        // passed on.
        const auto stored = page.state.options.find(kToolsFamily);
        const outgoing::RequestOptions options = outgoing::read_request_options(
            stored == page.state.options.end() ? std::nullopt : std::optional(stored->second));
        std::vector<browser::Cookie> cookies;
        for (const auto& c : options.cookies) {
            cookies.push_back({c.name, c.value, c.domain, c.path});
        }
        auto opened = page.browser.visit(*page.url, options.headers, cookies);
        if (!opened) return tl::unexpected(page_text(fault_text(opened.error())));
        // The address the browser reports becomes the chain's output, not the one asked for.
        // Output and file are set as a pair here, in read and in save_page: filling one clears the
        // other, so a later step does not pick up an older result.
        page.state.output = opened->url;
        page.state.file.reset();
        return StepResult{"🍀已打开 " + page_name(*opened)};
    }

    // Click, type and key: an action on the page, which may navigate or open pages.
    tl::expected<StepResult, std::string> act(PageStep& page) {
        browser::Browser& browser = page.browser;
        const std::string& op = page.step.op;
        // The handler is entered for three ops only, so whatever is neither click nor type is a
        // key press. The chain's output and file stay as they were.
        tl::expected<browser::ActionResult, browser::Fault> done =
            op == "click"  ? browser.click(page.arg("target"))
            : op == "type" ? browser.type(page.arg("target"), page.arg("text"))
                           : browser.press(page.arg("key"));
        if (!done) return tl::unexpected(page_text(fault_text(done.error())));
        std::string reply;
        if (op == "click") {
            // Names the way the element was found, because the same words can match visible text,
            // a label or a placeholder, and the user can then see whether the right one was hit.
            reply = "🌻已点击“" + page_text(page.arg("target")) + "”（按" +
                    std::string(found_by_name(done->by)) + "找到）";
        } else if (op == "type") {
            reply = "🍃已在“" + page_text(page.arg("target")) + "”（按" +
                    std::string(found_by_name(done->by)) + "找到）中输入“" +
                    page_text(page.arg("text")) + "”";
        } else {
            reply = "🍂已按下“" + page_text(page.arg("key")) + "”";
        }
        if (done->navigated) {
            // The action itself has succeeded, so if the new page cannot be described the reply
            // just leaves this part out.
            if (auto now_at = browser.current_page()) reply += "，网页跳转到 " + page_name(*now_at);
        }
        if (done->new_pages) {
            auto count = browser.page_count();
            reply += "，打开了新页面（现在共" + std::to_string(count ? *count : 0) +
                     "个，可用“切换至第N个页面”查看）";
        }
        return StepResult{reply};
    }

    tl::expected<StepResult, std::string> read(PageStep& page) {
        auto text = page.browser.node_text(page.arg("xpath"));
        if (!text) return tl::unexpected(page_text(fault_text(text.error())));
        // The chain gets the text as the browser returned it, unescaped and not shortened for
        // display; the reply below gets a shortened, escaped copy.
        page.state.output = text->text;
        page.state.file.reset();
        const std::size_t chars = util::char_count(text->text);
        std::string shown = util::trim(text->text).empty()
                                ? std::string("（没有文字）")
                                : page_text(util::ellipsize(text->text, kShownChars));
        const std::string limit = size_text(browser::Browser::kMaxTextBytes);
        std::string note;
        // Two separate limits: the browser cuts a node's text at kMaxTextBytes, and the reply
        // shows at most kShownChars. A node of 5000 characters that was not cut shows 3000 and
        // says 共5000字, while a cut one also names the size limit. The count is of the text
        // received.
        if (text->cut) {
            note = "\n\n（节点的文字超过" + limit + "，只取了前" + limit + "，共" +
                   std::to_string(chars) + "字；这里只显示前" + std::to_string(kShownChars) +
                   "字）";
        } else if (chars > kShownChars) {
            note = "\n\n（共" + std::to_string(chars) + "字，这里只显示前" +
                   std::to_string(kShownChars) + "字）";
        }
        return StepResult{"🌱“" + page_text(page.arg("xpath")) + "”节点的内容：\n\n" + shown + note};
    }

    tl::expected<StepResult, std::string> wait(PageStep& page) {
        // The default applies unless continue_step stored a limit. That one is already digits
        // within 1 and max_wait, so stol has nothing to reject.
        std::chrono::seconds limit = settings_.default_wait;
        if (const auto* seconds = page.step.arg("seconds"))
            limit = std::chrono::seconds(std::stol(*seconds));
        const bool loaded = page.step.op == "wait_loaded";
        auto waited = loaded ? page.browser.wait_loaded(page.arg("xpath"), limit)
                             : page.browser.wait_changed(page.arg("xpath"), limit);
        if (!waited) return tl::unexpected(page_text(fault_text(waited.error())));
        return StepResult{"🥀“" + page_text(page.arg("xpath")) + "”节点" +
                          (loaded ? "已加载完成" : "内容已改变")};
    }

    // PDF and screenshot: the page saved as a new file under ~/Tovak.
    tl::expected<StepResult, std::string> save_page(PageStep& page) {
        const bool pdf = page.step.op == "pdf";
        // The page is rendered before a name is chosen, so a browser failure leaves no new folder
        // or file behind.
        auto bytes = pdf ? page.browser.pdf() : page.browser.screenshot();
        if (!bytes) return tl::unexpected(page_text(fault_text(bytes.error())));
        auto file = new_output_file(page.ctx.folders(), pdf ? "网页" : "网页截屏",
                                    pdf ? ".pdf" : ".png", page.ctx.now);
        if (!file) return tl::unexpected(file.error());
        if (auto written = write_new_file(*file, *bytes); !written) {
            return tl::unexpected(written.error());
        }
        log::info(std::string(pdf ? "web page saved: " : "web page screenshot saved: ") +
                  file->string());
        // Recorded only after the file was written, so a later step is not pointed at a file that
        // failed to save. The output is cleared because the file is now the result.
        page.state.file = *file;
        page.state.output.reset();
        const std::string shown = page_text(file->string());
        if (pdf) {
            return StepResult{"🌾已保存网页为PDF：" + shown + "（" + size_text(bytes->size()) +
                              "）"};
        }
        // The path is percent-encoded inside the image link, since spaces, brackets or Chinese
        // characters could break the Markdown; the visible path is escaped as text instead.
        return StepResult{"🍁已截屏，保存为 " + shown + "\n\n![网页截屏](" +
                          util::percent_encode(file->string()) + ")\n"};
    }

    tl::expected<StepResult, std::string> switch_page(PageStep& page) {
        // Pages are counted from 1 as the user says them. parse stored plain digits of a number
        // above zero, so stoul does not throw here.
        auto shown = page.browser.switch_to(std::stoul(page.arg("number")));
        if (!shown) return tl::unexpected(page_text(fault_text(shown.error())));
        return StepResult{"🎋已切换至第" + page.arg("number") + "个页面：" + page_name(*shown)};
    }

    tl::expected<StepResult, std::string> close_page(PageStep& page) {
        auto left = page.browser.close_page();
        if (!left) return tl::unexpected(page_text(fault_text(left.error())));
        // There are two layers: an error when closing failed, and an empty value when it worked
        // but no page is left. Only the third case has a current page to name.
        if (!*left) return StepResult{"🍄已关闭页面，已经没有打开的页面"};
        return StepResult{"🍄已关闭页面，当前页面：" + page_name(**left)};
    }

    // The host is fetched on first use and then kept, so building the family does not touch the
    // browser. A host given in the settings is used as it is, and headless then plays no part
    // here.
    browser::BrowserHost& host() {
        if (!settings_.host) settings_.host = browser::BrowserHost::shared(settings_.headless);
        return *settings_.host;
    }

    std::string search_url(CommandContext& ctx) const {
        // An address from WebSettings wins and is not checked here; without %s it leads to an
        // error in visit_address. The stored user setting is checked, and one without %s gives way
        // to the default search.
        if (settings_.search_url) return *settings_.search_url;
        storage::Settings stored(ctx.services.db);
        auto url = stored.get("web_search_url");
        if (url && url->find("%s") != std::string::npos) return *url;
        return std::string(kDefaultSearch);
    }

    WebSettings settings_;
};

}  // namespace

// Reads the page number between 第 and 个, or up to 页面 when there is no 个. ASCII digits may be at
// most four long; Chinese numerals go up to 九十九. Zero, an empty number and other characters give
// nullopt, so a returned number is at least 1.
std::optional<std::size_t> page_number(std::string_view words) {
    const auto start = words.find("第");
    // Positions are byte offsets into UTF-8, which is why the length of 第 is taken from the
    // literal below and not counted as one.
    const auto end = words.find("个", start == std::string_view::npos ? 0 : start);
    std::string_view digits =
        start == std::string_view::npos
            ? std::string_view{}
            : words.substr(start + std::string_view("第").size(),
                           (end == std::string_view::npos ? words.find("页面") : end) - start -
                               std::string_view("第").size());
    const auto cps = util::decode_utf8(digits);
    if (cps.empty()) return std::nullopt;
    // Only a number written wholly in ASCII digits is read by place value. A mixed one such as 十2
    // takes the other branch, where chinese_digit accepts ASCII digits too, and gives 12.
    bool ascii =
        std::all_of(cps.begin(), cps.end(), [](char32_t c) { return c >= U'0' && c <= U'9'; });
    std::size_t value = 0;
    if (ascii) {
        if (cps.size() > 4) return std::nullopt;
        for (char32_t c : cps) value = value * 10 + static_cast<std::size_t>(c - U'0');
    } else {
        // 一 … 九十九: [十位]十[个位]
        std::size_t tens = 0;
        std::size_t ones = 0;
        bool seen_ten = false;
        for (char32_t c : cps) {
            if (c == U'十') {
                if (seen_ten) return std::nullopt;
                seen_ten = true;
                // A digit before 十 counts the tens, and a bare 十 means one ten. So 十二 gives 1 and
                // 2, which is 12; 二十 gives 2 and 0, which is 20; 二十三 gives 23.
                tens = ones == 0 ? 1 : ones;
                ones = 0;
                continue;
            }
            auto d = chinese_digit(c);
            // A second digit straight after a nonzero one is refused, so 二三 is not taken as 23 or
            // 3. Clearing ones at 十 is what allows the digit that follows it.
            if (!d || ones != 0) return std::nullopt;
            ones = static_cast<std::size_t>(*d);
        }
        value = tens * 10 + ones;
    }
    if (value == 0) return std::nullopt;
    return value;
}

// Tries in order: a full http or https address, a known site name, a refusal of other schemes, a
// bare host, and last a web search for the text. The order matters, as each test relies on the
// earlier ones having failed. Errors are ready to show, and search_url is needed only for the last
// step.
tl::expected<std::string, std::string> visit_address(std::string_view given,
                                                     std::string_view search_url) {
    const std::string text = util::trim(given);
    const std::string lower = lower_ascii(text);
    // The prefix is tested on the lowered copy but the original text is returned, because paths
    // and queries can be case-sensitive.
    if (starts_with(lower, "http://") || starts_with(lower, "https://")) {
        if (text.find_first_of(" \t\r\n") != std::string::npos) {
            return tl::unexpected(std::string("网址中不能有空格"));
        }
        return text;
    }
    for (const auto& site : kSites) {
        if (lower == lower_ascii(site.name)) return std::string(site.url);
    }
    // "mailto:", "file:", "javascript:", "chrome:" … are not web pages to visit.
    const auto colon = lower.find(':');
    // A colon after the first slash belongs to a path, as in jd.com/a:b, and does not mark a
    // scheme.
    const auto slash = lower.find('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
        const std::string_view scheme = std::string_view(lower).substr(0, colon);
        // A digit after the colon suggests a port, so localhost:8080 goes on to the host test
        // although "localhost" looks like a scheme, whereas mailto:someone is refused.
        const bool port =
            colon + 1 < lower.size() && std::isdigit(static_cast<unsigned char>(lower[colon + 1]));
        const bool letters =
            !scheme.empty() && std::all_of(scheme.begin(), scheme.end(), [](char c) {
                return std::isalpha(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                       c == '.';
            });
        if (!port && letters) return tl::unexpected(std::string("只能访问http或https网址"));
    }
    // A bare host ("www.jd.com", "127.0.0.1:8080/a"): ASCII, no spaces, a dot or a port.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
    });
    // The host ends at the first port, path, query or fragment sign. With none of these,
    // find_first_of gives npos and min turns it into the full length.
    const std::string host = lower.substr(0, std::min(lower.find_first_of(":/?#"), lower.size()));
    if (ascii && !host.empty() && (host.find('.') != std::string::npos || host == "localhost") &&
        host.front() != '.' && host.back() != '.') {
        return std::string(is_ip_or_local(host) ? "http://" : "https://") + text;
    }
    std::string url(search_url);
    const auto at = url.find("%s");
    if (at == std::string::npos) return tl::unexpected(std::string("搜索网址中没有%s"));
    // Encoding keeps characters such as & or # in the search words from being read as part of the
    // address. Only the first %s is replaced.
    url.replace(at, 2, util::percent_encode(text));
    return url;
}

std::unique_ptr<CommandFamily> make_web_family(WebSettings settings) {
    return std::make_unique<WebFamily>(std::move(settings));
}

}  // namespace tovak::commands

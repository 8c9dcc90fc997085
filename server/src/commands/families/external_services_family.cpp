/*
 * Turns chain steps about models, media and robots into Step values and runs them. Parsing picks
 * an op and its arguments from the words alone, a later clause can complete the previous step, and
 * facts and pin describe and fix what a confirmation covers before run dispatches on the op.
 * Results travel through ChainState: uploads, speech and pictures set the file, a model answer
 * sets the output text, and later steps fall back on these when they have no argument of their
 * own. Robots are looked up in the database each time they are needed, so a step carries only
 * their name.
 */
#include "commands/families/external_services_family.h"

#include <array>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

#include "commands/chain.h"
#include "commands/trust_policy.h"
#include "desktop/user_paths.h"
#include "protocol/protocol.h"
#include "providers/media_client.h"
#include "providers/thinking_fold.h"
#include "util/file_stamp.h"
#include "util/text.h"

namespace tovak::commands {

namespace {

namespace fs = std::filesystem;
using util::action_link;
using util::escape_markdown;
using util::starts_with;
using util::trim;

constexpr std::string_view kFamily = "外部服务";
// Parse looks for this both after 将 and at the start of a step, then cuts off its byte length to
// reach the robot's name.
constexpr std::string_view kSendTo = "发送给";
// The robot's address a confirmation showed, fixed in the held step.
constexpr std::string_view kPinnedWebhook = "pinned_webhook";

// The slash belongs to each entry: “桌面/a.png” is a path, while a message that merely begins with
// 桌面 stays text.
const std::array<std::string_view, 6> kFolderWords = {"桌面/", "下载/", "文档/",
                                                      "图片/", "音乐/", "视频/"};

// Leaves family and source empty. Nothing in this family fills them in, so a caller of parse that
// needs them has to set them.
Step make_step(std::string op, std::map<std::string, std::string, std::less<>> args = {}) {
    return Step{.family = {}, .op = std::move(op), .args = std::move(args), .source = {}};
}

// The reply becomes the error inside an engaged ParsedStep, which a caller can tell apart from the
// std::nullopt that parse returns for text it does not know.
tl::expected<Step, std::string> refuse(std::string reply) {
    return tl::unexpected(std::move(reply));
}

// Escapes its argument, so callers pass raw text; text escaped beforehand would be escaped twice.
std::string in_quotes(std::string_view text) { return "“" + escape_markdown(text) + "”"; }

// What a robot message names: a file when written as a path ("桌面/123.png", "~/a.txt",
// "/tmp/a.txt"), otherwise text. Decided from the words alone, so the confirmation can say it.
bool names_a_file(std::string_view text) {
    // A path is a single line, so text with a line break is a message even when it begins with a
    // slash.
    if (text.empty() || text.find_first_of("\r\n") != std::string_view::npos) return false;
    if (starts_with(text, "/") || starts_with(text, "~/")) return true;
    for (std::string_view folder : kFolderWords) {
        // The size check keeps a bare “桌面/” as text, since nothing after the slash names a file.
        if (starts_with(text, folder) && text.size() > folder.size()) return true;
    }
    return false;
}

// Rounds up, so a file just over a limit does not read as equal to it. 1025 bytes give (1025 +
// 1023) / 1024 = 2 KB. 1048577 bytes give 11 tenths and read as 1.1 MB, while exactly 1048576
// bytes give 10 tenths and read as 1.0 MB.
std::string size_text(std::uintmax_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    if (bytes < 1024 * 1024) return std::to_string((bytes + 1023) / 1024) + " KB";
    const std::uintmax_t tenths = (bytes * 10 + 1024 * 1024 - 1) / (1024 * 1024);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

// The bytes of a file the user named (or a step chose), as the path rule allows it; refused
// when missing, not a file or larger than `max`.
tl::expected<std::string, std::string> read_user_file(const desktop::UserFolders& folders,
                                                      std::string_view written,
                                                      std::uintmax_t max) {
    // The path rule comes before any access to the file, and its own message is handed back
    // unchanged when it refuses.
    auto path = desktop::readable_user_path(folders, written);
    if (!path) return tl::unexpected(path.error());
    // The cap goes into the read itself, and an oversized file comes back as an error that carries
    // its size for the reply.
    auto bytes = desktop::read_checked_file(*path, static_cast<std::size_t>(max));
    if (bytes) return std::move(*bytes);
    // The replies quote the path as the caller wrote it, not the resolved one.
    switch (bytes.error().kind) {
        case desktop::FileReadError::Kind::Missing:
            return tl::unexpected("文件" + in_quotes(written) + "不存在");
        case desktop::FileReadError::Kind::NotAFile:
            return tl::unexpected(in_quotes(written) + "不是文件");
        case desktop::FileReadError::Kind::TooLarge:
            return tl::unexpected("文件" + in_quotes(written) + "有 " +
                                  size_text(bytes.error().size) + "，超过了 " + size_text(max) +
                                  " 的上限");
        // Leaves the switch for the general message below, which also covers a kind without a case
        // of its own.
        case desktop::FileReadError::Kind::Unreadable:
            break;
    }
    return tl::unexpected("无法读取文件" + in_quotes(written));
}

bool is_utf8_text(std::string_view bytes) {
    // A NUL byte is valid UTF-8 and could pass the round trip below, yet it is typical of binary
    // data, so it is ruled out first.
    if (bytes.find('\0') != std::string_view::npos) return false;
    // Text counts as UTF-8 when decoding and encoding it again gives back exactly the same bytes.
    return util::encode_utf8(util::decode_utf8(bytes)) == bytes;
}

// Saves what a model made under ~/Tovak/ with a name that does not replace an earlier file.
tl::expected<fs::path, std::string> save_output(const CommandContext& ctx, std::string_view kind,
                                                const ports::MediaFile& file,
                                                std::string_view extension) {
    const fs::path folder = ctx.services.places.home / desktop::kOutputFolder;
    std::error_code ec;
    // An existing folder is not an error here, so this can run before each save.
    fs::create_directories(folder, ec);
    if (ec) return tl::unexpected("无法创建目录“" + escape_markdown(folder.string()) + "”");
    const std::string stem = std::string(kind) + "-" + util::file_stamp(ctx.now, '-');
    fs::path target = folder / (stem + "." + std::string(extension));
    // Numbering starts at 2: when image-<stamp>.png exists, image-<stamp>-2.png is tried, then -3.
    // If the existence check itself fails it returns false, which ends the loop and leaves the
    // problem to the open below.
    for (int n = 2; fs::exists(target, ec); ++n)
        target = folder / (stem + "-" + std::to_string(n) + "." + std::string(extension));
    std::ofstream out(target, std::ios::binary);
    out.write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
    // Closing before the check flushes the buffer, so a write that fails late, on a full disk for
    // example, is still seen. A failed open leaves the stream in the same failed state, so one
    // check covers both.
    out.close();
    if (!out) return tl::unexpected("无法保存文件“" + escape_markdown(target.string()) + "”");
    return target;
}

// Markdown image of a local file: the page serves it through the server's file route.
std::string image_markdown(const fs::path& file) {
    // The path is encoded because a raw space in it would break the Markdown link target.
    return "![" + escape_markdown(file.filename().string()) + "](" +
           util::percent_encode(file.string()) + ")";
}

// "[label](audio@path 'title')": a player whose footer shows the title.
std::string audio_markdown(const fs::path& file, std::string_view title) {
    // Quotes, line breaks and “)” are dropped, since each could end the title or the link too
    // early.
    std::string safe_title;
    for (char c : title) {
        if (c != '\'' && c != '"' && c != '\n' && c != '\r' && c != ')') safe_title.push_back(c);
    }
    // The title has to go inside the link's parentheses, so the last character is cut off and
    // written again after it. This relies on action_link ending its result with “)”.
    const std::string link = action_link("🎶语音", "audio", file.string());
    return link.substr(0, link.size() - 1) + " '" + safe_title + "')";
}

// The visible path is escaped for Markdown, while the copy action gets the raw path so that what
// is copied can be used as it is.
std::string saved_line(const fs::path& file) {
    return "已保存到：" + escape_markdown(file.string()) + " " +
           action_link("📋复制路径", "copy", file.string());
}

// The submit links carry commands that are complete as they stand; the input links carry examples
// with a quoted part to change. Several examples contain a comma and so split into two steps,
// which continue_step joins again. 查看邮箱 is listed here although this family's parse returns
// nothing for it.
std::string help_text() {
    return "- " + action_link("🐳查看大模型", "submit", "查看大模型") +
           action_link("💬询问大模型", "input", "询问大模型“你是谁？”") +
           " 查看、切换模型服务商；单独提一个问题，不带上下文\n" + "- " +
           action_link("📇基于文件对话", "input",
                       "上传文件“桌面/发票.png”，询问大模型“将图片中的文字提取出来，并按照原格式"
                       "输出”") +
           " 图片交给图片理解模型，文本文件随问题一起发送\n" + "- " +
           action_link("🎶生成语音", "input", "生成语音,语音内容为“您好！欢迎使用Tovak助手”") +
           action_link("🎨生成图片", "input", "生成图片，图片内容为“水墨画风格的三峡风景”") +
           action_link("🌅修改图片", "input", "修改图片“桌面/1.png”，修改要求“改为黄昏”") +
           action_link("🌇合并图片", "input",
                       "合并图片“桌面/1.png”和“桌面/2.png”，合并要求“把两张图拼在一起”") +
           " 结果保存在主目录的 Tovak 文件夹中\n" + "- " +
           action_link("📡查看机器人", "submit", "查看机器人") +
           action_link("🚁发送消息给机器人", "input", "将“欢迎使用Tovak助手”发送给微信机器人") +
           action_link("✈️发送文件给机器人", "input",
                       "将“桌面/123.png”发送给微信机器人") +
           " 通过 Webhook 把文字或文件发到群机器人\n" + "- " +
           action_link("📬查看邮箱", "submit", "查看邮箱") +
           " 收件箱、搜索和发送邮件（见「邮箱」类的指令）\n";
}

// The popup that adds a robot: one field, sent as a hidden turn "添加机器人```名称 地址```".
std::string add_robot_button() {
    // The last two entries put a fence around what is typed. The whole field therefore arrives as
    // one verbatim argument, which read_robot splits into name and address.
    const nlohmann::json form = {"bottom", "single", "名称 Webhook地址，例如：微信机器人 https://…",
                                 "添加机器人```", "```"};
    return action_link("➕添加机器人", "popup", form.dump());
}

std::string delete_robot_button(const std::string& name) {
    // The last entry is an ordinary command that parse reads as delete_robot, with the quoted name
    // as its first argument.
    const nlohmann::json confirm = {"left", "confirm", "确认删除机器人“" + name + "”？",
                                    "删除机器人“" + name + "”"};
    return action_link("🗑删除", "popup", confirm.dump());
}

// Shows only the host of each webhook, because the full address contains the robot's key. The
// sending example leaves the name outside quotes, where parse takes it from the step's words.
std::string robot_list(const std::vector<Robot>& robots) {
    std::string out = "#### 📡机器人\n\n";
    if (robots.empty()) {
        out +=
            "还没有机器人。添加群机器人的名称和 Webhook 地址后，就可以用“将“…”发送给名称”"
            "把文字或文件发到群里。\n\n";
    }
    for (const Robot& robot : robots) {
        out += "- **" + escape_markdown(robot.name) + "** " +
               escape_markdown(webhook_host(robot.webhook)) + " " +
               action_link("🚁发送消息", "input", "将“欢迎使用Tovak助手”发送给" + robot.name) +
               delete_robot_button(robot.name) + "\n";
    }
    // The blank line ends the Markdown list so that the button does not join the last item; the
    // text for an empty list already ends with one.
    if (!robots.empty()) out += "\n";
    out += add_robot_button() +
           "\n\n文字以 JSON {\"msgtype\":\"text\",\"text\":{\"content\":…}} "
           "发送（企业微信、钉钉群机器人的"
           "格式），文件以 multipart/form-data 上传（字段 file）。\n";
    return out;
}

// "名称 https://…" or two arguments "名称", "https://…".
tl::expected<Step, std::string> read_robot(const std::vector<std::string>& args) {
    std::string name;
    std::string webhook;
    // With two or more arguments the first two count and further ones are ignored.
    if (args.size() >= 2) {
        name = trim(args[0]);
        webhook = trim(args[1]);
    } else if (args.size() == 1) {
        std::size_t at = args[0].find("https://");
        if (at == std::string::npos) at = args[0].find("http://");
        if (at == std::string::npos) {
            return refuse(
                "请写出机器人名称和 Webhook 地址，例如：添加机器人“微信机器人”“https://…”");
        }
        name = trim(std::string_view(args[0]).substr(0, at));
        webhook = trim(std::string_view(args[0]).substr(at));
    } else {
        return refuse("请写出机器人名称和 Webhook 地址，例如：添加机器人“微信机器人”“https://…”");
    }
    // Checking during parsing means that a name or address these reject never becomes a step.
    if (auto ok = check_robot_name(name); !ok) return refuse(ok.error());
    if (auto ok = check_webhook(webhook); !ok) return refuse(ok.error());
    return make_step("add_robot", {{"name", name}, {"webhook", webhook}});
}

// The robot by its name; "发送给微信机器人" also finds a robot named "微信".
tl::expected<std::optional<Robot>, std::string> robot_named(const std::string& name,
                                                            storage::Database& db) {
    // Has three outcomes: an error when the store fails, an empty optional when no candidate
    // matches, and the robot otherwise. Callers need to check both layers.
    RobotStore store(db);
    // The name as written is tried first, so a robot stored as 微信机器人 wins over one stored as 微信.
    std::vector<std::string> candidates{name};
    constexpr std::string_view kSuffix = "机器人";
    // The size check stops the bare word 机器人 from being shortened to an empty candidate.
    if (util::ends_with(name, kSuffix) && name.size() > kSuffix.size())
        candidates.push_back(name.substr(0, name.size() - kSuffix.size()));
    for (const std::string& candidate : candidates) {
        auto found = store.find(candidate);
        // Returns on a failure as well as on a hit, so a store error is not mistaken for an
        // unknown robot.
        if (!found || *found) return found;
    }
    return std::nullopt;
}

// Where a robot's messages go, for a confirmation: its name and its webhook's host.
std::string robot_destination(const std::string& name, storage::Database& db) {
    // When the lookup fails or finds nothing, the name as written has to do; find_robot reports
    // the problem when the step runs. On a hit the stored name is shown: 微信机器人 may appear here as
    // 微信 with its host.
    auto found = robot_named(name, db);
    if (!found || !*found) return "机器人“" + name + "”";
    return "机器人“" + (*found)->name + "”（" + webhook_host((*found)->webhook) + "）";
}

// The op strings and argument keys tie the methods together: parse and continue_step write them,
// and facts, pin and run read them, so a renamed op or key has to change in each place. The object
// keeps nothing but its limits between calls; whatever belongs to a chain is passed in.
class ExternalServicesFamily final : public CommandFamily {
  public:
    explicit ExternalServicesFamily(ExternalServicesLimits limits) : limits_(limits) {}

    std::string_view name() const override { return kFamily; }

    std::string help() const override { return help_text(); }

    ParsedStep parse(std::string_view text) const override {
        const std::vector<std::string> args = step_arguments(text);
        const std::string words = step_words(text);
        // Gives an empty string both for a missing first argument and for a blank one, so the
        // branches below can refuse the two alike.
        const auto first = [&]() -> std::string { return args.empty() ? "" : trim(args[0]); };

        // This command takes no argument, so the whole text must match; with extra words it falls
        // through to std::nullopt.
        if (text == "查看大模型") return make_step("models");
        if (starts_with(text, "切换大模型")) {
            if (first().empty())
                return refuse("请把服务商名称写在引号中，例如：切换大模型“本地大模型”");
            return make_step("switch_model", {{"name", first()}});
        }
        if (starts_with(text, "询问大模型")) {
            if (first().empty()) return refuse("请把问题写在引号中，例如：询问大模型“你是谁？”");
            return make_step("ask", {{"question", first()}});
        }
        if (starts_with(text, "上传文件")) {
            if (first().empty())
                return refuse("请把文件路径写在引号中，例如：上传文件“桌面/发票.png”");
            return make_step("upload", {{"path", first()}});
        }
        // Missing content is accepted here, because it may follow as a separate clause or come
        // from the previous step's output. Speech and image decide that when they run.
        if (starts_with(text, "生成语音")) return with_first("speech", "text", first());
        if (starts_with(text, "生成图片")) return with_first("image", "prompt", first());
        // Both arguments may be absent: the picture can be the one the chain just made, and the
        // request can arrive through continue_step. Edit refuses the step if the request is still
        // missing by then.
        if (starts_with(text, "修改图片")) {
            Step step = make_step("edit_image");
            if (!args.empty()) step.args["picture1"] = trim(args[0]);
            if (args.size() >= 2) step.args["request"] = trim(args[1]);
            return step;
        }
        if (starts_with(text, "合并图片")) {
            // Merging takes both pictures from the step itself and has no fallback to the chain's
            // file for a missing one, so fewer than two is refused at once.
            if (args.size() < 2) {
                return refuse(
                    "请写出两张图片，例如：合并图片“桌面/1.png”和“桌面/2.png”，合并要求“…”");
            }
            Step step = make_step("merge_images",
                                  {{"picture1", trim(args[0])}, {"picture2", trim(args[1])}});
            if (args.size() >= 3) step.args["request"] = trim(args[2]);
            return step;
        }
        if (text == "查看机器人") return make_step("robots");
        if (starts_with(text, "添加机器人")) return read_robot(args);
        if (starts_with(text, "删除机器人")) {
            // The name may also be written without quotes: 删除机器人微信 leaves 微信 once the command's
            // bytes are cut off.
            const std::string name = first().empty()
                                         ? trim(words.substr(std::string_view("删除机器人").size()))
                                         : first();
            if (name.empty())
                return refuse("请写出要删除的机器人名称，例如：删除机器人“微信机器人”");
            return make_step("delete_robot", {{"name", name}});
        }
        // 将 takes three bytes in UTF-8, hence the 3. The words of 将“您好”发送给微信机器人 are 将发送给微信机器人, and
        // skipping 3 + 9 bytes leaves 微信机器人. The first test must stay in front, because substr
        // throws when the offset lies beyond the end of a shorter string.
        if (starts_with(words, "将") && starts_with(std::string_view(words).substr(3), kSendTo) &&
            !args.empty()) {
            return read_send(args, words.substr(3 + kSendTo.size()), args[0]);
        }
        // Without 将 there is no content of its own, and the empty optional makes the step send
        // what the chain produced before it.
        if (starts_with(words, kSendTo)) return read_send(args, words.substr(kSendTo.size()), {});
        return std::nullopt;
    }

    // For 生成图片，图片内容为“一只猫” the first step parses as image without a prompt; this then gets the
    // second text and stores 一只猫 under prompt. Text that is not the clause belonging to the
    // previous op yields std::nullopt and leaves that step untouched.
    Continuation continue_step(Step& previous, std::string_view text) const override {
        static const std::map<std::string, std::pair<std::string_view, std::string>, std::less<>>
            kClauses = {{"speech", {"语音内容为", "text"}},
                        {"image", {"图片内容为", "prompt"}},
                        {"edit_image", {"修改要求", "request"}},
                        {"merge_images", {"合并要求", "request"}}};
        const auto clause = kClauses.find(previous.op);
        if (clause == kClauses.end() || !starts_with(text, clause->second.first)) {
            return std::nullopt;
        }
        const auto value = argument_after(text);
        // Once the clause is recognised, a missing or blank argument is an error rather than
        // std::nullopt, so the user learns which form is expected.
        if (!value || trim(*value).empty()) {
            return tl::unexpected("请把内容写在引号中，例如：" + std::string(clause->second.first) +
                                  "“…”");
        }
        // Replaces a value the step already had, so the last clause wins.
        previous.args[clause->second.second] = trim(*value);
        return tl::expected<void, std::string>{};
    }

    // Dereferences arguments without a check, because parse sets them for each op that reaches
    // those lines. A new way of building steps has to keep that promise.
    StepFacts facts(const Step& step, const FactContext& ctx) const override {
        StepFacts facts;
        const std::string& op = step.op;
        // Running upload only records the path; the bytes leave with the ask that follows. The
        // sending is declared here because this is the step that names the file.
        if (op == "upload") {
            facts.reads_private = true;
            facts.sends =
                Sending{{}, Sending::What::File, resolved_file(ctx.folders, *step.arg("path"))};
            facts.sends->to_model_provider = true;
        }
        if (op == "ask") facts.reads_untrusted = true;
        // Declared for both ops whatever the source, even if the pictures turn out to be web
        // addresses.
        if (op == "edit_image" || op == "merge_images") facts.reads_private = true;
        if (op == "add_robot") {
            // Shows the whole address instead of just the host, since the address is the very
            // thing being added or changed.
            facts.quiet_change = "添加机器人“" + *step.arg("name") +
                                 "”（或更新它的地址），消息发往“" + *step.arg("webhook") + "”";
        }
        if (op == "delete_robot") facts.quiet_change = "删除机器人“" + *step.arg("name") + "”";
        if (op != "send_to_robot") return facts;
        // Starts as the previous result, which stays true when the step has neither a file nor a
        // text argument.
        Sending sending{
            robot_destination(*step.arg("robot"), ctx.db), Sending::What::PreviousResult, {}};
        // The destination shows only the host, and two robots can share one. Binding to the full
        // webhook keeps a confirmation for one from covering the other.
        if (auto found = robot_named(*step.arg("robot"), ctx.db); found && *found)
            sending.bound_to = (*found)->webhook;
        if (const std::string* file = step.arg("file")) {
            sending.what = Sending::What::File;
            sending.object = resolved_file(ctx.folders, *file);
        } else if (const std::string* text = step.arg("text")) {
            sending.what = Sending::What::Text;
            sending.object = *text;
        }
        facts.sends = std::move(sending);
        return facts;
    }

    // A held send goes to the address the confirmation named, or nowhere.
    void pin(Step& step, const FactContext& ctx) const override {
        if (step.op != "send_to_robot") return;
        // The key is set even when no robot is found. Otherwise send_to_robot would take the step
        // for one that was never pinned and skip its comparison.
        auto found = robot_named(*step.arg("robot"), ctx.db);
        step.args[std::string(kPinnedWebhook)] =
            found && *found ? (*found)->webhook : std::string();
    }

    // Any op not matched above the last line is treated as a send, so a new op needs its own line
    // before it.
    tl::expected<StepResult, std::string> run(const Step& step, ChainState& state,
                                              CommandContext& ctx) override {
        const std::string& op = step.op;
        if (op == "models") return list_models(ctx);
        if (op == "switch_model") return switch_model(*step.arg("name"), ctx);
        if (op == "ask") return ask(*step.arg("question"), state, ctx);
        if (op == "upload") return upload(*step.arg("path"), state, ctx);
        if (op == "speech") return speech(step, state, ctx);
        if (op == "image") return image(step, state, ctx);
        if (op == "edit_image" || op == "merge_images") return edit(step, state, ctx);
        if (op == "robots") return list_robots(ctx);
        if (op == "add_robot") return add_robot(step, ctx);
        if (op == "delete_robot") return delete_robot(*step.arg("name"), ctx);
        return send_to_robot(step, state, ctx);
    }

  private:
    // Leaves the key out when the value is empty. Own_or_previous takes a present key as the
    // step's own content, so storing an empty string would block the fallback to the previous
    // output.
    static Step with_first(std::string op, std::string key, std::string value) {
        Step step = make_step(std::move(op));
        if (!value.empty()) step.args[std::move(key)] = std::move(value);
        return step;
    }

    static tl::expected<Step, std::string> read_send(const std::vector<std::string>& args,
                                                     std::string robot,
                                                     std::optional<std::string> content) {
        // A name outside quotes comes first. If there is none, the last argument is used, but with
        // content present at least two arguments are needed, as the first one is the message. In
        // 将“您好”发送给“微信机器人” the words leave no name, so the second argument becomes the robot.
        robot = trim(robot);
        // "发送给“微信机器人”": the name is the last argument.
        if (robot.empty() && args.size() > (content ? 1u : 0u)) robot = trim(args.back());
        if (robot.empty()) return refuse("请写出机器人名称，例如：将“您好”发送给微信机器人");
        Step step = make_step("send_to_robot", {{"robot", robot}});
        // The choice between file and text is made once, here, and stored as the key. Facts and
        // send_to_robot read that same key, so what is described for confirmation and what is sent
        // agree.
        if (content) {
            const std::string value = trim(*content);
            if (value.empty()) return refuse("请把要发送的文字或文件路径写在引号中");
            step.args[names_a_file(value) ? "file" : "text"] = value;
        }
        return step;
    }

    desktop::UserFolders folders(const CommandContext& ctx) const { return ctx.folders(); }

    tl::expected<StepResult, std::string> list_models(CommandContext& ctx) {
        const auto names = ctx.services.providers.provider_names();
        if (names.empty()) {
            return StepResult{"还没有配置模型服务商，请在 设置 → 模型服务商 中添加。"};
        }
        // Treats the first name as the one in use, which relies on provider_names() listing the
        // selected provider first.
        std::string reply = "#### 🐳模型服务商\n\n当前使用：**" + escape_markdown(names.front()) +
                            "**\n\n点击切换：\n\n";
        for (const auto& name : names) {
            // Each link carries a command that parse reads back as switch_model.
            reply += action_link(name, "submithid", "切换大模型“" + name + "”");
        }
        reply += "\n\n模型地址、API-Key 和模型名称在 设置 → 模型服务商 中修改。\n";
        return StepResult{reply};
    }

    tl::expected<StepResult, std::string> switch_model(const std::string& name,
                                                       CommandContext& ctx) {
        if (auto selected = ctx.services.providers.select_provider(name); !selected) {
            return tl::unexpected(escape_markdown(selected.error()));
        }
        return StepResult{"已切换到模型服务商" + in_quotes(name)};
    }

    // Sends one user message with no earlier conversation. A file in the chain state goes along,
    // as an image or as text in front of the question.
    tl::expected<StepResult, std::string> ask(const std::string& question, ChainState& state,
                                              CommandContext& ctx) {
        ports::ModelRequest request;
        ports::ChatMessage message{"user", question};
        if (state.file) {
            const std::string written = state.file->filename().string();
            // The file is read under the path rule again, as it may have changed since it was
            // chosen. This first cap is the general upload limit; the limit for its kind can be
            // applied only after the content has been looked at.
            auto bytes =
                read_user_file(folders(ctx), state.file->string(), limits_.max_upload_bytes);
            if (!bytes) return tl::unexpected(bytes.error());
            // The bytes decide the kind, not the file extension.
            const auto kind = providers::sniff_media(*bytes);
            if (kind && kind->picture) {
                if (bytes->size() > limits_.max_picture_bytes) {
                    return tl::unexpected("图片" + in_quotes(written) + "超过了 " +
                                          size_text(limits_.max_picture_bytes) + " 的上限");
                }
                message.image_urls.push_back(
                    providers::data_url(ports::MediaFile{std::move(*bytes), kind->content_type}));
                // Marks the request as image understanding; without a picture the purpose keeps
                // its default.
                request.purpose = ports::ModelPurpose::ImageUnderstanding;
            } else if (is_utf8_text(*bytes)) {
                if (bytes->size() > limits_.max_text_file_bytes) {
                    return tl::unexpected("文本文件" + in_quotes(written) + "超过了 " +
                                          size_text(limits_.max_text_file_bytes) + " 的上限");
                }
                message.content =
                    "以下是文件“" + written + "”的内容：\n\n" + *bytes + "\n\n" + question;
            } else {
                return tl::unexpected(in_quotes(written) +
                                      "既不是图片（PNG、JPEG、GIF、WebP、BMP）也不是文本文件");
            }
        }
        request.messages.push_back(std::move(message));
        if (!ctx.out.text().empty()) ctx.out.append("\n\n");
        // Measured after the blank line was added, so that the substring taken below starts at
        // this answer and excludes what earlier steps wrote into the same reply.
        const std::size_t before = ctx.out.text().size();
        auto streamed = ctx.services.model.stream(request, ctx.out);
        // A cancelled stream is not reported as a failure: the part that did arrive is kept as the
        // step's output.
        if (!streamed && !ctx.out.cancelled())
            return tl::unexpected(escape_markdown(streamed.error()));
        // The answer, not the file it was about, is what the next step works on.
        state.output =
            providers::strip_thinking(protocol::without_marks(ctx.out.text().substr(before)));
        state.file.reset();
        // The markdown stays empty because the answer already stands in the reply; returning it as
        // well would show it twice.
        return StepResult{{}, true};
    }

    // Checks the file without reading its contents and keeps only the path, so the steps that use
    // it later read it themselves and have to handle a file that is gone by then.
    tl::expected<StepResult, std::string> upload(const std::string& written, ChainState& state,
                                                 CommandContext& ctx) {
        auto checked = desktop::readable_user_path(folders(ctx), written);
        if (!checked) return tl::unexpected(checked.error());
        const fs::path& path = *checked;
        std::error_code ec;
        if (!fs::exists(path, ec)) return tl::unexpected("文件" + in_quotes(written) + "不存在");
        if (!fs::is_regular_file(path, ec)) return tl::unexpected(in_quotes(written) + "不是文件");
        // On failure file_size returns the largest possible value, so the error must be tested
        // before the size is compared, or the reply would call the file too large.
        const std::uintmax_t size = fs::file_size(path, ec);
        if (ec) return tl::unexpected("无法读取文件" + in_quotes(written));
        if (size > limits_.max_upload_bytes) {
            return tl::unexpected("文件" + in_quotes(written) + "有 " + size_text(size) +
                                  "，超过了 " + size_text(limits_.max_upload_bytes) + " 的上限");
        }
        state.file = path;
        return StepResult{"📎已选择文件" + in_quotes(path.filename().string()) + "（" +
                          size_text(size) + "）"};
    }

    // The text a step works on: its own argument, else what the previous step produced.
    static tl::expected<std::string, std::string> own_or_previous(const Step& step,
                                                                  std::string_view key,
                                                                  const ChainState& state,
                                                                  std::string example) {
        // The step's own argument wins over the chain's output, and blank output counts as none.
        if (const std::string* own = step.arg(key)) return *own;
        if (state.output && !trim(*state.output).empty()) return trim(*state.output);
        return tl::unexpected("请写出内容，例如：" + example);
    }

    tl::expected<StepResult, std::string> speech(const Step& step, ChainState& state,
                                                 CommandContext& ctx) {
        auto text = own_or_previous(step, "text", state, "生成语音，语音内容为“您好”");
        if (!text) return tl::unexpected(text.error());
        // Counts characters rather than bytes, and runs after the fallback so that text taken from
        // an earlier answer is held to the same limit.
        if (util::char_count(*text) > limits_.max_message_chars) {
            return tl::unexpected("语音内容最多 " + std::to_string(limits_.max_message_chars) +
                                  " 个字");
        }
        auto spoken = ctx.services.model.generate_speech(*text, &ctx.out);
        if (!spoken) return tl::unexpected(escape_markdown(spoken.error()));
        // The extension follows the bytes received; mp3 is used only when they are not recognised.
        const auto kind = providers::sniff_media(spoken->audio.bytes);
        auto saved = save_output(ctx, "voice", spoken->audio, kind ? kind->extension : "mp3");
        if (!saved) return tl::unexpected(saved.error());
        // The recording replaces the chain's result. Clearing the output keeps a following speech
        // or image step from picking up the older text.
        state.file = *saved;
        state.output.reset();
        return StepResult{audio_markdown(*saved, "音色 " + spoken->voice) + "\n\n" +
                          saved_line(*saved)};
    }

    tl::expected<StepResult, std::string> image(const Step& step, ChainState& state,
                                                CommandContext& ctx) {
        // Lets a preceding model answer serve as the prompt when the step names none.
        auto prompt = own_or_previous(step, "prompt", state, "生成图片，图片内容为“一只猫”");
        if (!prompt) return tl::unexpected(prompt.error());
        auto drawn = ctx.services.model.generate_image(*prompt, &ctx.out);
        if (!drawn) return tl::unexpected(escape_markdown(drawn.error()));
        return show_picture(*drawn, "image", state, ctx);
    }

    tl::expected<StepResult, std::string> edit(const Step& step, ChainState& state,
                                               CommandContext& ctx) {
        const bool merge = step.op == "merge_images";
        // Tested before any picture is fetched, so an incomplete step costs no download.
        const std::string* request = step.arg("request");
        if (!request) {
            return tl::unexpected(merge ? "请写出合并要求，例如：合并要求“把两张图拼在一起”"
                                        : "请写出修改要求，例如：修改要求“改为黄昏”");
        }
        std::vector<ports::MediaFile> pictures;
        // Keeps the order in which the pictures were written and skips a key that is absent, so
        // edit_image passes on one picture where merge_images passes two.
        for (const char* key : {"picture1", "picture2"}) {
            const std::string* source = step.arg(key);
            if (!source) continue;
            auto picture = fetch_picture(*source, ctx);
            if (!picture) return tl::unexpected(picture.error());
            pictures.push_back(std::move(*picture));
        }
        // "生成图片…，修改图片，修改要求“…”" edits the picture just made.
        if (pictures.empty() && state.file) {
            // Goes through the same check as a named picture, so a chain file that is not a
            // picture, such as a recording, is refused here.
            auto picture = fetch_picture(state.file->string(), ctx);
            if (!picture) return tl::unexpected(picture.error());
            pictures.push_back(std::move(*picture));
        }
        if (pictures.empty()) {
            return tl::unexpected(
                std::string("请写出要修改的图片，例如：修改图片“桌面/1.png”，修改要求“改为黄昏”"));
        }
        auto made = ctx.services.model.edit_image(*request, pictures, &ctx.out);
        if (!made) return tl::unexpected(escape_markdown(made.error()));
        return show_picture(*made, merge ? "merged" : "edited", state, ctx);
    }

    // A picture named by an http(s) address (downloaded) or a path, checked to be a picture.
    tl::expected<ports::MediaFile, std::string> fetch_picture(const std::string& source,
                                                              CommandContext& ctx) {
        std::string bytes;
        if (starts_with(source, "http://") || starts_with(source, "https://")) {
            // The download gets the same size cap as a local picture, plus a time limit for
            // reading.
            providers::MediaOptions options;
            options.read = limits_.download_timeout;
            options.max_bytes = limits_.max_picture_bytes;
            auto fetched = providers::download(source, options, &ctx.out);
            if (!fetched) {
                return tl::unexpected("下载图片" + in_quotes(util::ellipsize(source, 80)) +
                                      "失败：" + escape_markdown(fetched.error()));
            }
            bytes = std::move(fetched->bytes);
        } else {
            auto read = read_user_file(folders(ctx), source, limits_.max_picture_bytes);
            if (!read) return tl::unexpected(read.error());
            bytes = std::move(*read);
        }
        // Both sources end in this check. An address that answers with a web page is refused here,
        // and the content type passed on comes from the bytes, not from the server or the file
        // name.
        const auto kind = providers::sniff_media(bytes);
        if (!kind || !kind->picture) {
            return tl::unexpected(in_quotes(util::ellipsize(source, 80)) +
                                  "不是图片（支持 PNG、JPEG、GIF、WebP、BMP）");
        }
        return ports::MediaFile{std::move(bytes), kind->content_type};
    }

    // The kind becomes the start of the file name: image, edited or merged. As the saved file
    // becomes the chain's file, a following 修改图片 without a path works on this picture.
    tl::expected<StepResult, std::string> show_picture(const ports::MediaFile& picture,
                                                       std::string_view kind, ChainState& state,
                                                       CommandContext& ctx) {
        const auto sniffed = providers::sniff_media(picture.bytes);
        auto saved = save_output(ctx, kind, picture, sniffed ? sniffed->extension : "png");
        if (!saved) return tl::unexpected(saved.error());
        state.file = *saved;
        // Drops older text so that later steps do not use it as their content.
        state.output.reset();
        return StepResult{image_markdown(*saved) + "\n\n" + saved_line(*saved)};
    }

    tl::expected<StepResult, std::string> list_robots(CommandContext& ctx) {
        auto robots = RobotStore(ctx.services.db).all();
        if (!robots) return tl::unexpected("读取机器人失败：" + escape_markdown(robots.error()));
        return StepResult{robot_list(*robots)};
    }

    tl::expected<StepResult, std::string> add_robot(const Step& step, CommandContext& ctx) {
        const Robot robot{*step.arg("name"), *step.arg("webhook")};
        const auto now_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(ctx.now.time_since_epoch())
                .count();
        auto added = RobotStore(ctx.services.db).save(robot, now_ms);
        if (!added) return tl::unexpected("保存机器人失败：" + escape_markdown(added.error()));
        const std::string where = "（" + escape_markdown(webhook_host(robot.webhook)) + "）";
        // The outer result tells whether saving worked; the bool inside is true for a new robot
        // and false when an existing one got a new address.
        return StepResult{*added ? "✅已添加机器人" + in_quotes(robot.name) + where
                                 : "✅已更新机器人" + in_quotes(robot.name) + "的 Webhook 地址" +
                                       where};
    }

    tl::expected<StepResult, std::string> delete_robot(const std::string& name,
                                                       CommandContext& ctx) {
        // Passes the name on as given, without the shortened second try that robot_named makes
        // when sending.
        auto removed = RobotStore(ctx.services.db).remove(name);
        if (!removed) return tl::unexpected("删除机器人失败：" + escape_markdown(removed.error()));
        // An unknown name is an ordinary reply here, not an error.
        return StepResult{*removed ? "已删除机器人" + in_quotes(name)
                                   : "没有名为" + in_quotes(name) + "的机器人"};
    }

    // Content is chosen in a fixed order: the step's file, its text, the chain's file, then the
    // chain's output. After 生成语音“您好”，发送给微信机器人 the step has neither key of its own, so the saved
    // recording is sent as a file.
    tl::expected<StepResult, std::string> send_to_robot(const Step& step, ChainState& state,
                                                        CommandContext& ctx) {
        const std::string& name = *step.arg("robot");
        auto robot = find_robot(name, ctx);
        if (!robot) return tl::unexpected(robot.error());
        // The lookup above reads the robot's present address, and this compares it with the one
        // held since the confirmation. A step without the key was not pinned and goes to the
        // present address.
        if (const std::string* pinned = step.arg(kPinnedWebhook);
            pinned && *pinned != robot->webhook)
            return tl::unexpected("机器人" + in_quotes(robot->name) +
                                  "的地址在确认之后改变了，没有发送。如仍需发送，请重新发送指令。");

        std::optional<std::string> written;
        if (const std::string* path = step.arg("file")) {
            written = *path;
        } else if (!step.arg("text") && state.file) {
            written = state.file->string();
        }
        if (written) {
            // Resolved only to obtain the file name for the upload and the reply; the reading
            // below applies the path rule to the written form itself.
            const fs::path file = desktop::resolve_user_path(folders(ctx), *written);
            auto bytes = read_user_file(folders(ctx), *written, limits_.max_robot_file_bytes);
            if (!bytes) return tl::unexpected(bytes.error());
            // Any kind of file may be sent, so unrecognised bytes get the generic type instead of
            // a refusal.
            const auto kind = providers::sniff_media(*bytes);
            const ports::MediaFile attachment{
                std::move(*bytes), kind ? kind->content_type : "application/octet-stream"};
            auto sent = send_file_to_robot(*robot, file.filename().string(), attachment,
                                           limits_.webhook, &ctx.out);
            if (!sent) return tl::unexpected(escape_markdown(sent.error()));
            return StepResult{"✅已将文件" + in_quotes(file.filename().string()) + "发送给机器人" +
                              in_quotes(robot->name)};
        }

        std::string text;
        if (const std::string* own = step.arg("text")) {
            text = *own;
        } else if (state.output && !trim(*state.output).empty()) {
            text = trim(*state.output);
        } else {
            return tl::unexpected(std::string("没有要发送的内容，例如：将“您好”发送给" + name));
        }
        // Applies to a previous step's output as well as to typed text; longer text is refused,
        // not cut.
        if (util::char_count(text) > limits_.max_message_chars) {
            return tl::unexpected("消息最多 " + std::to_string(limits_.max_message_chars) +
                                  " 个字");
        }
        auto sent = send_text_to_robot(*robot, text, limits_.webhook, &ctx.out);
        if (!sent) return tl::unexpected(escape_markdown(sent.error()));
        return StepResult{"✅已将消息发送给机器人" + in_quotes(robot->name)};
    }

    // Turns the outcomes of robot_named into a robot or a reply for the user; the unknown case
    // adds a link to the list of robots.
    tl::expected<Robot, std::string> find_robot(const std::string& name, CommandContext& ctx) {
        auto found = robot_named(name, ctx.services.db);
        if (!found) return tl::unexpected("读取机器人失败：" + escape_markdown(found.error()));
        if (*found) return **found;
        return tl::unexpected("没有名为" + in_quotes(name) + "的机器人。" +
                              action_link("📡查看机器人", "submit", "查看机器人"));
    }

    // Holds the size, length and time caps used by the steps. The constructor sets it, and no
    // method here changes it.
    ExternalServicesLimits limits_;
};

}  // namespace

// The class sits in an unnamed namespace, so other files obtain the family through this function
// and use it as a CommandFamily.
std::unique_ptr<CommandFamily> make_external_services_family(ExternalServicesLimits limits) {
    return std::make_unique<ExternalServicesFamily>(limits);
}

}  // namespace tovak::commands

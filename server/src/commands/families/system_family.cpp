#include "commands/families/system_family.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "commands/chain.h"
#include "commands/families/organise.h"
#include "commands/guardrail.h"
#include "desktop/desktop_entries.h"
#include "desktop/file_moves.h"
#include "protocol/protocol.h"
#include "storage/paths.h"
#include "util/file_stamp.h"
#include "util/log.h"
#include "util/text.h"

namespace tovak::commands {

namespace fs = std::filesystem;
using util::action_link;
using util::escape_markdown;
using util::starts_with;

namespace {

constexpr std::size_t kShownMoves = 200;
constexpr std::size_t kNotificationChars = 500;
constexpr long kMaxShutdownMinutes = 7 * 24 * 60;
constexpr std::string_view kOpen = "打开";

tl::unexpected<std::string> fail(std::string text) { return tl::unexpected(std::move(text)); }

Step step(std::string op, std::map<std::string, std::string, std::less<>> args = {}) {
    return Step{.family = {}, .op = std::move(op), .args = std::move(args), .source = {}};
}

// "30分钟后自动关机", "2小时后关机": the delay in minutes; nullopt when the words are not a
// shutdown at all, 0 when the number is out of range.
std::optional<long> shutdown_minutes(std::string_view words) {
    std::size_t digits = 0;
    while (digits < words.size() && words[digits] >= '0' && words[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    std::string_view rest = words.substr(digits);
    long factor = 0;
    for (auto [unit, minutes] : {std::pair<std::string_view, long>{"分钟后", 1}, {"小时后", 60}}) {
        if (starts_with(rest, unit)) {
            factor = minutes;
            rest.remove_prefix(unit.size());
        }
    }
    if (factor == 0 || (rest != "自动关机" && rest != "关机")) return std::nullopt;
    if (digits > 6) return 0;
    const long minutes = std::stol(std::string(words.substr(0, digits))) * factor;
    return minutes > kMaxShutdownMinutes ? 0 : minutes;
}

std::string clock_time(std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M", &tm);
    return text;
}

// A name with line breaks folded, for one line or one table cell.
std::string shown_name(const std::string& name) {
    std::string out = escape_markdown(name);
    for (char& c : out) {
        if (c == '\n') c = ' ';
    }
    return out;
}

// A fenced block that no backtick run in the text can close.
std::string code_block(const std::string& text) {
    std::size_t longest = 0, run = 0;
    for (char c : text) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
    // A program's output is outside text.
    std::string body = protocol::quote(text);
    if (!text.empty() && text.back() != '\n') body.push_back('\n');
    return fence + "\n" + body + fence + "\n";
}

bool exists_at(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Files that the default program would run rather than show.
bool runs_when_opened(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 || path.extension() == ".desktop";
}

class SystemFamily final : public CommandFamily {
  public:
    SystemFamily(std::shared_ptr<desktop::SystemActions> actions, SystemFamilyConfig config)
        : actions_(std::move(actions)), config_(std::move(config)) {}

    std::string_view name() const override { return "系统操作"; }

    std::string help() const override {
        return "- " + action_link("🌅整理桌面", "submit", "整理桌面") +
               action_link("📥整理下载目录", "submit", "整理下载目录") +
               " 把文件按类型移入分类文件夹，可以撤销\n- " +
               action_link("💍打开", "input", "打开\"微信\"") +
               " 打开应用，或用默认程序打开文件、文件夹，例如：打开“桌面/1.txt”\n- " +
               action_link("®️重命名", "input", "将“桌面/1.txt”重命名为“2.txt”") +
               action_link("©️复制", "input", "将“桌面/1.txt”复制为“2.txt”") +
               action_link("🗑删除", "input", "删除文件“桌面/1.txt”") +
               " 只能修改主目录中的文件，删除的文件进入回收站\n- " +
               action_link("⏰定时关机", "input", "30分钟后自动关机") +
               action_link("📷电脑截屏", "submit", "电脑截屏") +
               action_link("📢发出通知", "input", "发出通知\"您好！欢迎使用Tovak助手\"") +
               " 截屏保存在主目录的 Tovak 文件夹\n- " +
               action_link("⚓执行命令行", "input", "命令行执行```ls```") +
               " 在主目录中执行命令，需先关闭安全护栏\n";
    }

    ParsedStep parse(std::string_view text) const override {
        const std::string words = step_words(text);
        const auto args = step_arguments(text);
        auto first = [&]() -> std::string { return args.empty() ? "" : util::trim(args[0]); };

        if (words == "整理桌面") return step("organise", {{"folder", "桌面"}});
        if (words == "整理下载目录" || words == "整理下载" || words == "整理下载文件夹") {
            return step("organise", {{"folder", "下载"}});
        }
        if (starts_with(words, "撤销整理#")) {
            const std::string id = words.substr(std::string_view("撤销整理#").size());
            if (id.empty() || id.size() > 18 || id.find_first_not_of("0123456789") != id.npos) {
                return fail("撤销整理的记录编号不对");
            }
            return step("undo_organise", {{"run", id}});
        }
        if (starts_with(words, kOpen)) {
            // The palette quotes the name; a bare "打开微信" means the same.
            std::string target = args.empty() ? util::trim(words.substr(kOpen.size())) : first();
            if (target.empty()) return fail("请把要打开的应用或文件写在引号中，例如：打开“微信”");
            return step("open", {{"target", target}});
        }
        if (starts_with(words, "将") &&
            (words.find("重命名为") != words.npos || words.find("复制为") != words.npos)) {
            const bool rename = words.find("重命名为") != words.npos;
            if (args.size() != 2 || util::trim(args[0]).empty() || util::trim(args[1]).empty()) {
                return fail(rename ? "请按这样的格式写：将“桌面/1.txt”重命名为“2.txt”"
                                   : "请按这样的格式写：将“桌面/1.txt”复制为“2.txt”");
            }
            return step(rename ? "rename" : "copy",
                        {{"from", util::trim(args[0])}, {"to", util::trim(args[1])}});
        }
        if (starts_with(words, "删除文件")) {
            if (args.size() != 1 || first().empty()) {
                return fail(
                    "请把一个要删除的文件写在引号中，例如：删除文件“桌面/1.txt”；"
                    "多个文件请用“，”连接");
            }
            return step("delete", {{"path", first()}});
        }
        if (words == "取消关机" || words == "取消定时关机") return step("cancel_shutdown");
        if (auto minutes = shutdown_minutes(words)) {
            if (*minutes <= 0) return fail("关机时间要在1分钟到7天之间");
            return step("shutdown", {{"minutes", std::to_string(*minutes)}});
        }
        if (words == "电脑截屏") return step("screenshot");
        if (starts_with(words, "发出通知")) {
            if (args.empty()) return step("notify");
            return step("notify", {{"text", args[0]}});
        }
        if (starts_with(words, "命令行执行")) {
            if (args.empty() || util::trim(args[0]).empty()) {
                return fail("请把命令写在三个反引号之间，例如：命令行执行```ls```");
            }
            return step("shell", {{"command", args[0]}});
        }
        return std::nullopt;
    }

    std::optional<std::string> effect(const Step& s, const FactContext&) const override {
        if (s.op == "organise") {
            const fs::path folder = desktop::user_folder(config_.folders, *s.arg("folder"));
            const std::size_t count = files_to_organise(folder).size();
            if (count == 0) return std::nullopt;
            return "把" + *s.arg("folder") + "（" + folder.string() + "）中的 " +
                   std::to_string(count) + " 个文件按类型移入分类文件夹（可以撤销）";
        }
        if (s.op == "delete") {
            auto path = changeable_entry(*s.arg("path"));
            if (!path) return std::nullopt;  // refused before it is offered
            return "把“" + *s.arg("path") + "”（" + path->string() + "）移到回收站";
        }
        if (s.op == "rename" || s.op == "copy") {
            auto target = target_of(s);
            auto source = changeable_entry(*s.arg("from"));
            if (!target || !exists_at(*target) || (source && *source == *target)) {
                return std::nullopt;
            }
            return std::string(s.op == "rename" ? "重命名" : "复制") + "“" + *s.arg("from") +
                   "”时替换已有的“" + target->string() + "”（原有的文件移到回收站）";
        }
        if (s.op == "shutdown") return *s.arg("minutes") + "分钟后关闭电脑";
        return std::nullopt;
    }

    StepFacts facts(const Step& s, const FactContext&) const override {
        StepFacts facts;
        facts.reads_private = s.op == "screenshot";
        if (s.op == "delete") {
            if (auto path = changeable_entry(*s.arg("path")); !path)
                facts.refused = util::unescape_markdown(path.error());
        }
        if (s.op != "rename" && s.op != "copy") return facts;
        // Only the path rules: an earlier step of the chain may still make the source.
        auto from = s.op == "copy" ? desktop::changeable_user_path(config_.folders, *s.arg("from"))
                                   : changeable_entry(*s.arg("from"));
        auto target = from ? target_of(s) : from;
        if (!target) {
            facts.refused = util::unescape_markdown(target.error());
            return facts;
        }
        facts.reads_private = s.op == "copy";
        facts.quiet_change = std::string(s.op == "rename" ? "把“" : "复制“") + from->string() +
                             (s.op == "rename" ? "”重命名为“" : "”到“") + target->string() + "”";
        return facts;
    }

    std::optional<std::string> refusal_while_guarded(const Step& s) const override {
        if (s.op != "shell") return std::nullopt;
        return "安全护栏已开启，不能执行命令行。";
    }

    tl::expected<StepResult, std::string> run(const Step& s, ChainState& state,
                                              CommandContext& ctx) override {
        if (s.op == "organise") return organise(s, ctx);
        if (s.op == "undo_organise") return undo(s, ctx);
        if (s.op == "open") return open(*s.arg("target"));
        if (s.op == "rename") return rename(s, state, ctx);
        if (s.op == "copy") return copy(s, state, ctx);
        if (s.op == "delete") return remove(s, ctx);
        if (s.op == "shutdown") return shutdown(s, ctx);
        if (s.op == "cancel_shutdown") return cancel_shutdown();
        if (s.op == "screenshot") return screenshot(state, ctx);
        if (s.op == "notify") return notify(s, state);
        if (s.op == "shell") return shell(s, state, ctx);
        return fail("不认识的系统操作");
    }

  private:
    // A path to change, as changeable_user_path checks it, except that a symbolic link stands
    // for itself: deleting or renaming a link must not touch the file it points to.
    tl::expected<fs::path, std::string> changeable_entry(const std::string& written) const {
        const fs::path path = desktop::resolve_user_path(config_.folders, written);
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) {
            return desktop::changeable_user_path(config_.folders, written);
        }
        if (starts_with(path.filename().string(), ".")) {
            return fail("不能修改隐藏的文件或目录：“" + escape_markdown(written) + "”");
        }
        fs::path folder = fs::weakly_canonical(path.parent_path(), ec);
        if (ec || folder != fs::weakly_canonical(config_.folders.home, ec)) {
            auto checked =
                desktop::changeable_user_path(config_.folders, path.parent_path().string());
            if (!checked) return checked;
            folder = *checked;
        }
        return folder / path.filename();
    }

    // Where a rename or copy writes: a bare name stays in the source's folder.
    tl::expected<fs::path, std::string> target_of(const Step& s) const {
        const std::string& to = *s.arg("to");
        if (s.op == "rename" && to.find('/') != std::string::npos) {
            return fail("新名称只能是文件名，不能包含“/”");
        }
        if (to == "." || to == "..") return fail("新名称不能是“" + to + "”");
        if (to.find('/') != std::string::npos) return changeable_entry(to);
        const fs::path from = desktop::resolve_user_path(config_.folders, *s.arg("from"));
        return changeable_entry((from.parent_path() / to).string());
    }

    tl::expected<fs::path, std::string> existing_source(const Step& s) const {
        // A copy reads through a link; a rename moves the link itself.
        auto from = s.op == "copy" ? desktop::changeable_user_path(config_.folders, *s.arg("from"))
                                   : changeable_entry(*s.arg("from"));
        if (!from) return from;
        if (!exists_at(*from)) return fail("找不到“" + escape_markdown(*s.arg("from")) + "”");
        return from;
    }

    // A file about to be replaced goes to the trash first, so nothing is lost.
    tl::expected<std::string, std::string> clear_target(const fs::path& target,
                                                        CommandContext& ctx) const {
        if (!exists_at(target)) return std::string();
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(target, ec))) {
            return fail("已有同名的文件夹“" + escape_markdown(target.string()) + "”");
        }
        auto trashed = desktop::move_to_trash(config_.trash_dir, target, ctx.now);
        if (!trashed) return fail(escape_markdown(trashed.error()));
        log::info("moved a replaced file to the trash: " + target.string());
        return "原有的“" + shown_name(target.filename().string()) + "”已移到回收站。";
    }

    tl::expected<StepResult, std::string> organise(const Step& s, CommandContext& ctx) {
        const std::string& name = *s.arg("folder");
        const fs::path folder = desktop::user_folder(config_.folders, name);
        auto checked = desktop::changeable_user_path(config_.folders, folder.string());
        if (!checked) return fail(checked.error());
        std::error_code ec;
        if (!fs::is_directory(*checked, ec)) {
            return fail("找不到" + name + "文件夹（" + escape_markdown(folder.string()) + "）");
        }
        auto done = organise_folder(ctx.services.db, config_.folders, *checked, ctx.now);
        if (!done) return fail("无法记录整理：" + escape_markdown(done.error()));
        const std::string title = name == "桌面" ? "#### 🌅整理桌面\n\n" : "#### 📥整理下载目录\n\n";
        if (done->moves.empty() && done->failures.empty()) {
            return StepResult{title + name + "中没有需要整理的文件。"};
        }
        log::info("organised " + checked->string() + ": " + std::to_string(done->moves.size()) +
                  " files moved, record " + std::to_string(done->run));
        std::string out = title + "已把 " + std::to_string(done->moves.size()) +
                          " 个文件移入分类文件夹：\n\n| 文件 | 移到 |\n|---|---|\n";
        for (std::size_t i = 0; i < done->moves.size() && i < kShownMoves; ++i) {
            const auto& move = done->moves[i];
            out += "| " + shown_name(move.from.filename().string()) + " | " +
                   shown_name(move.to.lexically_relative(*checked).string()) + " |\n";
        }
        if (done->moves.size() > kShownMoves) {
            out += "\n……还有 " + std::to_string(done->moves.size() - kShownMoves) + " 个文件\n";
        }
        if (!done->failures.empty()) {
            out += "\n没有移动的文件：\n\n";
            for (const auto& failure : done->failures) out += "- " + shown_name(failure) + "\n";
        }
        if (!done->moves.empty()) {
            out += "\n" +
                   action_link("↩️撤销整理", "submithid",
                               "撤销整理#" + std::to_string(done->run)) +
                   " 把这些文件全部放回原处\n";
        }
        return StepResult{out};
    }

    tl::expected<StepResult, std::string> undo(const Step& s, CommandContext& ctx) {
        const std::int64_t run = std::stoll(*s.arg("run"));
        auto restored = undo_organise(ctx.services.db, config_.folders, run, ctx.now);
        if (!restored) return fail(escape_markdown(restored.error()));
        log::info("undid organising record " + std::to_string(run) + ": " +
                  std::to_string(restored->restored) + " files put back");
        std::string out =
            "↩️已撤销整理：" + std::to_string(restored->restored) + " 个文件放回了原处";
        if (!restored->renamed.empty()) {
            // The reply of this hidden turn is a toast: plain words, no file names to escape.
            out += "，其中 " + std::to_string(restored->renamed.size()) +
                   " 个因原位置已有同名文件而改名";
        }
        if (!restored->missing.empty()) {
            out += "；" + std::to_string(restored->missing.size()) +
                   " 个文件已不在整理后的位置，没有移动";
        }
        return StepResult{out + "。"};
    }

    tl::expected<StepResult, std::string> open(const std::string& target) {
        const fs::path as_path = desktop::resolve_user_path(config_.folders, target);
        // "桌面", "下载", … and anything written as a path are folders and files, even where an
        // application has the same name.
        const bool path_like = target.find('/') != std::string::npos || starts_with(target, "~") ||
                               as_path != (config_.folders.home / target).lexically_normal();
        if (!path_like) {
            auto app = desktop::find_application(config_.application_dirs, target);
            if (app) {
                if (app->terminal) {
                    return fail("“" + escape_markdown(app->name) +
                                "”需要在终端中运行，无法直接打开");
                }
                if (auto launched = actions_->launch(app->argv); !launched) {
                    return fail(escape_markdown(launched.error()));
                }
                log::info("launched application " + app->id);
                return StepResult{"💍已打开“" + escape_markdown(app->name) + "”"};
            }
            if (!exists_at(as_path)) return fail(app.error());
        }
        if (!exists_at(as_path)) return fail("找不到“" + escape_markdown(target) + "”");
        if (runs_when_opened(as_path)) {
            return fail("出于安全考虑，不会打开可执行文件或启动器“" + escape_markdown(target) +
                        "”");
        }
        if (auto opened = actions_->open_with_default(as_path); !opened) {
            return fail(escape_markdown(opened.error()));
        }
        log::info("opened " + as_path.string() + " with its default program");
        return StepResult{"💍已用默认程序打开“" + escape_markdown(target) + "”"};
    }

    tl::expected<StepResult, std::string> rename(const Step& s, ChainState& state,
                                                 CommandContext& ctx) {
        auto from = existing_source(s);
        if (!from) return fail(from.error());
        auto to = target_of(s);
        if (!to) return fail(to.error());
        if (*to == *from) return fail("新名称与原名称相同");
        auto cleared = clear_target(*to, ctx);
        if (!cleared) return fail(cleared.error());
        if (auto moved = desktop::move_no_replace(*from, *to); !moved) {
            return fail("重命名失败：" + std::string(std::strerror(moved.error())));
        }
        log::info("renamed " + from->string() + " to " + to->string());
        state.file = *to;
        return StepResult{"®️已将“" + escape_markdown(*s.arg("from")) + "”重命名为“" +
                          shown_name(to->filename().string()) + "”。" + *cleared};
    }

    tl::expected<StepResult, std::string> copy(const Step& s, ChainState& state,
                                               CommandContext& ctx) {
        auto from = existing_source(s);
        if (!from) return fail(from.error());
        auto to = target_of(s);
        if (!to) return fail(to.error());
        if (*to == *from) return fail("复制的目标与原文件相同");
        std::error_code ec;
        const bool folder = fs::is_directory(*from, ec);
        if (folder && util::starts_with(to->string(), from->string() + "/")) {
            return fail("不能把文件夹复制到它自己里面");
        }
        if (folder && exists_at(*to)) {
            return fail("“" + escape_markdown(to->string()) + "”已存在");
        }
        auto cleared = clear_target(*to, ctx);
        if (!cleared) return fail(cleared.error());
        // "复制为“文档/报告/1.txt”" makes the folders on the way (all inside the home, none
        // hidden: the target passed that check).
        fs::create_directories(to->parent_path(), ec);
        if (folder) {
            fs::copy(*from, *to, fs::copy_options::recursive, ec);
        } else {
            fs::copy_file(*from, *to, fs::copy_options::none, ec);
        }
        if (ec) return fail("复制失败：" + escape_markdown(ec.message()));
        log::info("copied " + from->string() + " to " + to->string());
        state.file = *to;
        return StepResult{"©️已将“" + escape_markdown(*s.arg("from")) + "”复制为“" +
                          shown_name(to->string()) + "”。" + *cleared};
    }

    tl::expected<StepResult, std::string> remove(const Step& s, CommandContext& ctx) {
        const std::string& written = *s.arg("path");
        auto path = changeable_entry(written);
        if (!path) return fail(path.error());
        if (!exists_at(*path)) return fail("找不到“" + escape_markdown(written) + "”");
        auto trashed = desktop::move_to_trash(config_.trash_dir, *path, ctx.now);
        if (!trashed) return fail(escape_markdown(trashed.error()));
        log::info("moved to the trash: " + path->string());
        return StepResult{"🗑已将“" + escape_markdown(written) +
                          "”移到回收站，需要时可以从回收站还原。"};
    }

    tl::expected<StepResult, std::string> shutdown(const Step& s, CommandContext& ctx) {
        const long minutes = std::stol(*s.arg("minutes"));
        if (auto scheduled = actions_->schedule_shutdown(std::chrono::minutes(minutes));
            !scheduled) {
            return fail(escape_markdown(scheduled.error()));
        }
        log::info("shutdown scheduled in " + std::to_string(minutes) + " minutes");
        return StepResult{"⏰电脑将在 " + std::to_string(minutes) + " 分钟后（约 " +
                          clock_time(ctx.now + std::chrono::minutes(minutes)) + "）关机。" +
                          action_link("❌取消关机", "submithid", "取消关机")};
    }

    tl::expected<StepResult, std::string> cancel_shutdown() {
        if (auto cancelled = actions_->cancel_shutdown(); !cancelled) {
            return fail(escape_markdown(cancelled.error()));
        }
        log::info("scheduled shutdown cancelled");
        return StepResult{"已取消定时关机。"};
    }

    tl::expected<StepResult, std::string> screenshot(ChainState& state, CommandContext& ctx) {
        auto dir = desktop::changeable_user_path(config_.folders, config_.screenshot_dir.string());
        if (!dir) return fail(dir.error());
        std::error_code ec;
        fs::create_directories(*dir, ec);
        if (ec) return fail("无法创建截屏文件夹：" + escape_markdown(ec.message()));
        const std::string stamp = util::file_stamp(ctx.now);
        fs::path png = *dir / ("截屏_" + stamp + ".png");
        for (int n = 2; exists_at(png); ++n) {
            png = *dir / ("截屏_" + stamp + "_" + std::to_string(n) + ".png");
        }
        if (auto taken = actions_->screenshot(png); !taken) {
            return fail(escape_markdown(taken.error()));
        }
        log::info("screenshot saved: " + png.string());
        state.file = png;
        return StepResult{"📷已截屏，保存为 " + escape_markdown(png.string()) + "\n\n![电脑截屏](" +
                          util::percent_encode(png.string()) + ")\n"};
    }

    tl::expected<StepResult, std::string> notify(const Step& s, const ChainState& state) {
        const std::string* given = s.arg("text");
        std::string text = util::trim(given ? *given : state.output.value_or(""));
        if (text.empty()) return fail("请把通知内容写在引号中，例如：发出通知“您好”");
        text = util::ellipsize(text, kNotificationChars);
        if (auto sent = actions_->notify("Tovak助手", text); !sent) {
            return fail(escape_markdown(sent.error()));
        }
        return StepResult{"📢已发出通知：" + shown_name(text)};
    }

    tl::expected<StepResult, std::string> shell(const Step& s, ChainState& state,
                                                CommandContext& ctx) {
        // Also checked here: a chain may reach the runner without the guardrail's review.
        if (guardrail_enabled(ctx.services.db)) {
            return fail("安全护栏已开启，不能执行命令行。" + how_to_turn_guardrail_off());
        }
        std::atomic<bool> stop{false};
        ctx.out.set_cancel_hook([&stop] { stop = true; });
        auto ran = desktop::run_program({"/bin/sh", "-c", *s.arg("command")}, config_.folders.home,
                                        config_.shell_limits, &stop);
        ctx.out.set_cancel_hook({});
        if (!ran) return fail(escape_markdown(ran.error()));
        // Logged without the command itself, which may carry passwords or keys.
        log::info("shell command ran: exit " + std::to_string(ran->exit_code) + ", " +
                  std::to_string(ran->output.size()) + " bytes of output");
        const std::string output = util::encode_utf8(util::decode_utf8(ran->output));
        state.output = output;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f",
                      static_cast<double>(ran->took.count()) / 1000);
        std::string out = "💻";
        if (ran->timed_out) {
            out += "命令超过 " + std::to_string(config_.shell_limits.time_limit.count() / 1000) +
                   " 秒没有结束，已停止。";
        } else if (ran->output_cut) {
            out += "命令的输出超过 " + std::to_string(config_.shell_limits.output_limit / 1024) +
                   " KB，已停止。";
        } else if (ran->stopped) {
            out += "命令已停止。";
        } else {
            out += "命令已执行，退出码 " + std::to_string(ran->exit_code) + "，用时 " + seconds +
                   " 秒。";
        }
        out += output.empty() ? "（没有输出）\n" : "\n\n" + code_block(output);
        return StepResult{out};
    }

    std::shared_ptr<desktop::SystemActions> actions_;
    SystemFamilyConfig config_;
};

}  // namespace

SystemFamilyConfig SystemFamilyConfig::for_user(const ports::UserPlaces& places) {
    SystemFamilyConfig config;
    config.folders = {places.home, places.config_home, places.app_data};
    config.trash_dir = places.trash_dir;
    config.application_dirs = places.application_dirs;
    config.screenshot_dir = places.home / desktop::kOutputFolder;
    return config;
}

std::unique_ptr<CommandFamily> make_system_family(std::shared_ptr<desktop::SystemActions> actions,
                                                  SystemFamilyConfig config) {
    return std::make_unique<SystemFamily>(std::move(actions), std::move(config));
}

std::unique_ptr<CommandFamily> make_system_family(const ports::UserPlaces& places) {
    return make_system_family(
        desktop::make_linux_system_actions(desktop::LinuxDesktop::for_user(places)),
        SystemFamilyConfig::for_user(places));
}

}  // namespace tovak::commands

/*
 * Reads, searches and sends mail through the user's configured account. Parsing checks numbers and
 * addresses but keeps them as text in the step's arguments; for a mail to send, later conditions
 * add subject, text and attachment to that same step. Running loads the account, opens one client
 * and passes it to the method for the op. Methods that read mail produce two versions of it: an
 * escaped one with links for display, and a raw one in the chain state for the next step. That
 * state holds either text or a saved file, and setting one clears the other.
 */
#include "commands/families/mail_family.h"

#include <charconv>
#include <fstream>

#include "commands/chain.h"
#include "commands/trust_policy.h"
#include "desktop/user_paths.h"
#include "mail/mail_account.h"
#include "mail/mail_texts.h"
#include "protocol/protocol.h"
#include "util/text.h"

namespace tovak::commands {

namespace {

namespace fs = std::filesystem;
using util::action_link;
using util::escape_markdown;
using util::starts_with;
using util::trim;

constexpr std::string_view kFamily = "邮箱";
// Stored as the attachment argument in place of a path. facts and attachment_for compare against
// it, because the actual file is known only once the earlier step has run.
constexpr std::string_view kPreviousFile = "上一步的文件";

// Whatever a mail says is outside text: shown as text, never as links or markers.
std::string outside(std::string_view text) {
    return protocol::quote(protocol::defuse_markers(escape_markdown(text)));
}

// The recipient and the server the mail leaves by, for a confirmation.
std::string destination(const std::string& to, storage::Database& db) {
    auto account = mail::MailAccountStore(db).load();
    // If the account cannot be read or is not set, the confirmation still names the recipient,
    // just without the server.
    if (!account || !*account) return "邮箱“" + to + "”";
    return "邮箱“" + to + "”（经 SMTP 服务器 " + (*account)->smtp_host + "）";
}

std::string in_quotes(std::string_view text) { return "“" + escape_markdown(text) + "”"; }

Step make_step(std::string op, std::map<std::string, std::string, std::less<>> args = {}) {
    return Step{.family = {}, .op = std::move(op), .args = std::move(args), .source = {}};
}

tl::expected<Step, std::string> refuse(std::string reply) {
    return tl::unexpected(std::move(reply));
}

// Accepts only a whole string of digits from 1 to 4294967295. "12a", "-1" and larger numbers give
// no value, and so does "0", which leaves 0 free to mean "no number" for callers. Attachment
// positions are read with it too.
std::optional<std::uint32_t> uid_of(std::string_view text) {
    std::uint32_t uid = 0;
    const auto read = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (read.ec != std::errc() || read.ptr != text.data() + text.size() || uid == 0)
        return std::nullopt;
    return uid;
}

// A plain shape check: exactly one @ with something on both sides, and at most 254 bytes. Line
// breaks, spaces, commas and angle brackets are refused, so one address cannot turn into several
// or spill into another header line.
bool valid_address(std::string_view address) {
    const std::size_t at = address.find('@');
    return at != std::string_view::npos && at > 0 && at + 1 < address.size() &&
           address.find('@', at + 1) == std::string_view::npos &&
           address.find_first_of(" \t\r\n<>,;\"()[]\\") == std::string_view::npos &&
           address.size() <= 254;
}

// Rounds up: 1025 bytes is shown as 2 KB, and one byte over 1 MB as 1.1 MB. A file just above a
// limit of whole megabytes therefore never appears to be exactly at the limit.
std::string size_text(std::uintmax_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    if (bytes < 1024 * 1024) return std::to_string((bytes + 1023) / 1024) + " KB";
    // Works in tenths of a megabyte to stay with integers: 1572864 bytes gives 15, printed as 1.5
    // MB.
    const std::uintmax_t tenths = (bytes * 10 + 1024 * 1024 - 1) / (1024 * 1024);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

// A file name a mail proposes, made safe to save: its last part only, no controls, not hidden.
std::string safe_file_name(std::string_view proposed) {
    std::string name(proposed);
    // Both kinds of slash count as separators, whatever system the sender used: "a\b/c.pdf"
    // becomes "c.pdf".
    if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos)
        name = name.substr(slash + 1);
    std::string clean;
    for (char32_t c : util::decode_utf8(name)) {
        // Drops control characters, zero-width characters and marks that change writing direction,
        // which can make a name look as if it had another extension, as well as characters that
        // Windows does not allow in file names.
        if (c < 0x20 || c == 0x7F || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
            (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF || c == ':' || c == '*' || c == '?' ||
            c == '"' || c == '<' || c == '>' || c == '|')
            continue;
        util::append_utf8(clean, c);
    }
    // Trimming comes before the leading dots are removed; otherwise the space in " .profile" would
    // shield the dot.
    clean = trim(clean);
    while (!clean.empty() && clean.front() == '.') clean.erase(0, 1);
    // A name such as ".." has nothing left by now and gets a generic one.
    if (clean.empty()) clean = "附件";
    if (util::char_count(clean) > 120) {
        const std::string extension = fs::path(clean).extension().string();
        // Leaves room for the extension, which is put back after the cut. A long name ending in
        // ".pdf" is shortened with a limit of 96. This counts on ellipsize ending its result with
        // "…", whose bytes are removed on the next line.
        clean = util::ellipsize(clean, 100 - std::min<std::size_t>(extension.size(), 20));
        clean = clean.substr(0, clean.size() - std::string("…").size()) + extension.substr(0, 20);
    }
    return clean;
}

std::string help_text() {
    return "- " + action_link("📬查看邮箱", "submit", "查看邮箱") +
           action_link("🔍搜索邮件", "input", "搜索邮件“发票”") +
           " 收件箱中最新的邮件；按发件人、主题或正文搜索\n" + "- " +
           action_link("📖阅读邮件", "input", "阅读邮件“1”") +
           action_link("✅标记邮件已读", "input", "标记邮件已读“1”") +
           action_link("📎保存邮件附件", "input", "保存邮件附件“1”“1”") +
           " 按编号阅读邮件（附件保存到主目录的 Tovak 文件夹）\n" + "- " +
           action_link("📮发送邮件", "input",
                       "发送邮件到“name@example.com”，主题“您好”，内容```欢迎使用Tovak助手```") +
           " 可加上 附件“桌面/报告.pdf” 或 附件为上一步的文件；发送前会请您确认\n" +
           "- 邮箱账号在 设置 → 邮箱 中填写\n";
}

std::string no_account_text() {
    return "#### 📬邮箱\n\n还没有设置邮箱账号。请在 设置 → 邮箱 中填写邮箱地址、IMAP 和 SMTP "
           "服务器、加密方式、用户名和密码（或授权码），再点击“测试连接”。\n";
}

// The links spell out the same commands parse accepts, with the mail's uid in quotes. That number
// is the only part of the mail that enters a link; subject, sender and date pass through
// outside().
std::string summary_line(const mail::MessageSummary& m) {
    const std::string id = std::to_string(m.uid);
    std::string line = std::string(m.unread ? "- 🔵 " : "- ") + "**" +
                       outside(m.subject.empty() ? "（无主题）" : m.subject) + "**　" +
                       outside(m.from) + (m.date.empty() ? "" : "　" + outside(m.date)) + " " +
                       action_link("📖阅读", "submit", "阅读邮件“" + id + "”");
    if (m.unread) line += action_link("✅标为已读", "submit", "标记邮件已读“" + id + "”");
    return line + "\n";
}

std::string summary_list(const std::vector<mail::MessageSummary>& found, std::string title,
                         std::string empty) {
    std::string out = "#### " + title + "\n\n";
    if (found.empty()) out += empty + "\n\n";
    for (const auto& m : found) out += summary_line(m);
    if (!found.empty()) out += "\n";
    return out + action_link("🔍搜索邮件", "input", "搜索邮件“”") + "\n";
}

// Turns mail commands into steps and runs them. The object holds only its limits; the account is
// loaded anew for each step, so changed settings apply to the next command.
class MailFamily final : public CommandFamily {
  public:
    explicit MailFamily(MailFamilyLimits limits) : limits_(limits) {}

    std::string_view name() const override { return kFamily; }
    std::string help() const override { return help_text(); }

    ParsedStep parse(std::string_view text) const override {
        const std::vector<std::string> args = step_arguments(text);
        // A missing argument and a blank one both come back as an empty string, so the checks
        // below handle them alike.
        const auto arg = [&](std::size_t i) { return i < args.size() ? trim(args[i]) : ""; };
        // This command must match exactly, while the ones below match by their beginning because
        // arguments follow.
        if (text == "查看邮箱") return make_step("inbox");
        if (starts_with(text, "搜索邮件")) {
            if (arg(0).empty()) return refuse("请把要搜索的词写在引号中，例如：搜索邮件“发票”");
            return make_step("search", {{"words", arg(0)}});
        }
        for (const auto& [words, op] :
             {std::pair{"阅读邮件", "read"}, {"标记邮件已读", "mark_read"}}) {
            if (!starts_with(text, words)) continue;
            if (!uid_of(arg(0)))
                return refuse("请把邮件编号写在引号中，例如：" + std::string(words) + "“1”");
            // The uid stays text in the step and is converted again in run.
            return make_step(op, {{"uid", arg(0)}});
        }
        if (starts_with(text, "保存邮件附件")) {
            if (!uid_of(arg(0)) || !uid_of(arg(1)))
                return refuse("请写出邮件编号和附件序号，例如：保存邮件附件“1”“1”");
            return make_step("save_attachment", {{"uid", arg(0)}, {"index", arg(1)}});
        }
        if (starts_with(text, "发送邮件到")) {
            if (!valid_address(arg(0)))
                return refuse("请把收件人的邮箱地址写在引号中，例如：发送邮件到“name@example.com”");
            // Only the recipient is taken here. Subject, text and attachment arrive through
            // continue_step.
            return make_step("send", {{"to", arg(0)}});
        }
        return std::nullopt;
    }

    Continuation continue_step(Step& previous, std::string_view text) const override {
        if (previous.op != "send") return std::nullopt;
        // Has to be tested before the general "附件" below, which is a prefix of it and would ask
        // for a quoted path.
        if (starts_with(text, "附件为上一步的文件")) {
            previous.args["attachment"] = std::string(kPreviousFile);
            return tl::expected<void, std::string>{};
        }
        for (const auto& [word, key] :
             {std::pair{"主题", "subject"}, {"内容", "text"}, {"附件", "attachment"}}) {
            if (!starts_with(text, word)) continue;
            const auto value = argument_after(text);
            if (!value || trim(*value).empty())
                return tl::unexpected("请把" + std::string(word) + "写在引号中，例如：" +
                                      std::string(word) + "“…”");
            // The body keeps its spaces and line breaks, while subject and path are trimmed.
            // Giving the same condition twice replaces the earlier value. key is turned into a
            // string because comparing it directly with a literal would compare pointers.
            previous.args[key] = std::string(key) == "text" ? *value : trim(*value);
            return tl::expected<void, std::string>{};
        }
        return std::nullopt;
    }

    StepFacts facts(const Step& step, const FactContext& ctx) const override {
        StepFacts facts;
        // Marking as read returns no mail content, so it is the one op besides sending that sets
        // neither flag.
        if (step.op != "send") {
            // A mailbox is the user's own, and whatever a mail says comes from outside.
            facts.reads_private = facts.reads_untrusted = step.op != "mark_read";
            return facts;
        }
        // Starts out as sending the previous step's result. That stands when the attachment is the
        // previous file, or when neither an attachment nor a text was written.
        Sending sending{destination(*step.arg("to"), ctx.db), Sending::What::PreviousResult, {}};
        const std::string* attachment = step.arg("attachment");
        const std::string* text = step.arg("text");
        // A path can be checked already at this point. The previous step's file cannot, so
        // attachment_for checks it when the mail is sent.
        if (attachment && *attachment != kPreviousFile) {
            if (auto checked = desktop::readable_user_path(ctx.folders, *attachment); !checked)
                facts.refused = checked.error();
            sending.what = Sending::What::File;
            sending.object = resolved_file(ctx.folders, *attachment);
        } else if (!attachment && text) {
            sending.what = Sending::What::Text;
            sending.object = *text;
        }
        facts.sends = std::move(sending);
        // Mail goes out in the user's name: a model's mail waits for the user even when it
        // carries nothing it has read.
        facts.quiet_change = "以您的邮箱账号发送邮件到“" + *step.arg("to") + "”";
        return facts;
    }

    tl::expected<StepResult, std::string> run(const Step& step, ChainState& state,
                                              CommandContext& ctx) override {
        auto account = mail::MailAccountStore(ctx.services.db).load();
        if (!account) return tl::unexpected(std::string("读取邮箱设置失败"));
        // A missing or incomplete account is answered with setup instructions as a normal result,
        // not as an error.
        if (!*account || !(*account)->complete()) return StepResult{no_account_text()};
        // The client asks this callback whether the user has cancelled. It refers to ctx, which
        // outlives the client.
        mail::MailClient client(**account, limits_.mail, [&ctx] { return ctx.out.cancelled(); });
        const std::string& op = step.op;
        if (op == "inbox") return inbox(client, state);
        if (op == "search") return search(client, *step.arg("words"), state);
        // Ops without a uid get 0, which uid_of never returns for valid input.
        const std::uint32_t uid = step.arg("uid") ? uid_of(*step.arg("uid")).value_or(0) : 0;
        if (op == "read") return read(client, uid, state);
        if (op == "mark_read") return mark_read(client, uid);
        if (op == "save_attachment") return save_attachment(client, step, uid, state, ctx);
        // Whatever op is left is treated as sending, so a new op must be dispatched above this
        // line or it would end up here.
        return send(client, (*account)->address, step, state, ctx);
    }

  private:
    // Hands text to the next step and drops any file from earlier in the chain, so that a later
    // "上一步的文件" cannot pick up an outdated one.
    static void hand_on(ChainState& state, std::string text) {
        state.output = std::move(text);
        state.file.reset();
    }

    // One mail per line, fields separated by tabs, for the next step to process. It is not
    // escaped, so it must not be shown as it is.
    static std::string plain_list(const std::vector<mail::MessageSummary>& found) {
        std::string out;
        for (const auto& m : found) {
            out += std::to_string(m.uid) + "\t" + m.from + "\t" + m.subject + "\t" + m.date +
                   (m.unread ? "\t未读" : "") + "\n";
        }
        return out;
    }

    tl::expected<StepResult, std::string> inbox(mail::MailClient& client, ChainState& state) {
        auto found = client.latest();
        if (!found) return tl::unexpected(escape_markdown(mail::fault_text(found.error())));
        // Done only after the mailbox has answered; a failure leaves the chain state as it was.
        hand_on(state, plain_list(*found));
        return StepResult{summary_list(*found,
                                       "📬收件箱（最新 " + std::to_string(found->size()) + " 封）",
                                       "收件箱中没有邮件。")};
    }

    tl::expected<StepResult, std::string> search(mail::MailClient& client, const std::string& words,
                                                 ChainState& state) {
        auto found = client.search(words);
        if (!found) return tl::unexpected(escape_markdown(mail::fault_text(found.error())));
        hand_on(state, plain_list(*found));
        return StepResult{summary_list(*found, "🔍搜索邮件" + in_quotes(words),
                                       "没有找到含有" + in_quotes(words) + "的邮件。")};
    }

    // Fetches and parses one mail for both reading and saving an attachment. Its errors are
    // already escaped for Markdown, so callers pass them on unchanged; escaping again would show
    // the backslashes.
    tl::expected<mail::ParsedMessage, std::string> message(mail::MailClient& client,
                                                           std::uint32_t uid) {
        auto raw = client.fetch(uid);
        if (!raw) return tl::unexpected(escape_markdown(mail::fault_text(raw.error())));
        auto parsed = mail::parse_message(*raw, limits_.mail.message);
        if (!parsed) return tl::unexpected(escape_markdown(parsed.error()));
        return parsed;
    }

    tl::expected<StepResult, std::string> read(mail::MailClient& client, std::uint32_t uid,
                                               ChainState& state) {
        auto m = message(client, uid);
        if (!m) return tl::unexpected(m.error());
        const std::string id = std::to_string(uid);
        std::string out = "#### 📖" + outside(m->subject.empty() ? "（无主题）" : m->subject) +
                          "\n\n- 发件人：" + outside(m->from) + "\n- 收件人：" + outside(m->to) +
                          "\n- 时间：" + outside(m->date) + "\n\n";
        out += m->text.empty() ? "（这封邮件没有文字内容）" : outside(m->text);
        if (m->text_cut) out += "\n\n（邮件较长，只显示了开头部分）";
        out += "\n\n";
        for (std::size_t i = 0; i < m->attachments.size(); ++i) {
            const auto& a = m->attachments[i];
            out += "- 📎" + outside(a.name.empty() ? "（未命名附件）" : a.name) + "（" +
                   size_text(a.bytes.size()) + "） " +
                   action_link("💾保存", "submit",
                               "保存邮件附件“" + id + "”“" + std::to_string(i + 1) + "”") +
                   "\n";
        }
        // The next step gets the unescaped fields and text, without the attachment list.
        hand_on(state, "发件人：" + m->from + "\n主题：" + m->subject + "\n时间：" + m->date +
                           "\n\n" + m->text);
        return StepResult{out};
    }

    tl::expected<StepResult, std::string> mark_read(mail::MailClient& client, std::uint32_t uid) {
        if (auto done = client.mark_read(uid); !done)
            return tl::unexpected(escape_markdown(mail::fault_text(done.error())));
        return StepResult{"✅已将邮件 " + std::to_string(uid) + " 标记为已读"};
    }

    tl::expected<StepResult, std::string> save_attachment(mail::MailClient& client,
                                                          const Step& step, std::uint32_t uid,
                                                          ChainState& state, CommandContext& ctx) {
        auto m = message(client, uid);
        if (!m) return tl::unexpected(m.error());
        const std::size_t index = uid_of(*step.arg("index")).value_or(0);
        // The mail is fetched again for this command, so the number is checked against the
        // attachments found now. With two attachments, 1 and 2 pass while 0 and 3 are refused.
        if (index == 0 || index > m->attachments.size())
            return tl::unexpected("邮件 " + std::to_string(uid) + " 没有第 " +
                                  std::to_string(index) + " 个附件");
        const mail::Attachment& a = m->attachments[index - 1];
        const desktop::UserFolders folders = ctx.folders();
        const fs::path folder = ctx.services.places.home / desktop::kOutputFolder;
        std::error_code ec;
        // An error here is not reported on its own; if the folder is missing, the file cannot be
        // opened and the check after writing catches it.
        fs::create_directories(folder, ec);
        const fs::path name = safe_file_name(a.name);
        fs::path target = folder / name;
        // Looks for a free name: if "a.pdf" is taken, "a-2.pdf" is tried, then "a-3.pdf".
        // symlink_status looks at a link itself, so a link whose target is gone still counts as
        // taken and is not written through.
        for (int n = 2; fs::exists(fs::symlink_status(target, ec)); ++n)
            target = folder /
                     (name.stem().string() + "-" + std::to_string(n) + name.extension().string());
        // The check applies to the final path, after the free name has been chosen, and the file
        // is opened under the path it returns.
        auto checked = desktop::changeable_user_path(folders, target.string());
        if (!checked) return tl::unexpected(checked.error());
        std::ofstream out(*checked, std::ios::binary);
        out.write(a.bytes.data(), static_cast<std::streamsize>(a.bytes.size()));
        // Closing flushes the buffer, so a full disk, for example, shows up in the stream's state
        // before it is tested.
        out.close();
        if (!out) return tl::unexpected("无法保存文件" + in_quotes(checked->string()));
        state.file = *checked;
        // The counterpart of hand_on: the saved file is the result, so text from an earlier step
        // is cleared.
        state.output.reset();
        return StepResult{"💾已保存附件到：" + escape_markdown(checked->string()) + " " +
                          action_link("📋复制路径", "copy", checked->string())};
    }

    // Fills in the mail, checks it, and only then contacts the server, so a refused mail has not
    // been sent in part. The chain state is read but not changed.
    tl::expected<StepResult, std::string> send(mail::MailClient& client, const std::string& from,
                                               const Step& step, ChainState& state,
                                               CommandContext& ctx) {
        mail::OutgoingMessage out{from, *step.arg("to"), {}, {}, {}};
        if (const std::string* subject = step.arg("subject")) out.subject = *subject;
        // A written text wins; without one, the previous step's output becomes the body. The
        // length limit below applies to both.
        if (const std::string* text = step.arg("text")) {
            out.text = *text;
        } else if (state.output) {
            out.text = *state.output;
        }
        if (util::char_count(out.subject) > limits_.max_subject_chars)
            return tl::unexpected("主题最多 " + std::to_string(limits_.max_subject_chars) +
                                  " 个字");
        if (util::char_count(out.text) > limits_.max_text_chars)
            return tl::unexpected("内容最多 " + std::to_string(limits_.max_text_chars) + " 个字");
        if (const std::string* written = step.arg("attachment")) {
            auto attachment = attachment_for(*written, state, ctx);
            if (!attachment) return tl::unexpected(attachment.error());
            out.attachments.push_back(std::move(*attachment));
        }
        // An attachment alone is not enough: a mail needs a subject or a text.
        if (out.subject.empty() && out.text.empty())
            return tl::unexpected(std::string("请写出主题或内容，例如：主题“您好”，内容```…```"));
        if (auto sent = client.send(out.to, mail::compose_message(out)); !sent)
            return tl::unexpected(escape_markdown(mail::fault_text(sent.error())));
        std::string reply = "✅已发送邮件到" + in_quotes(out.to);
        if (!out.attachments.empty()) reply += "（附件" + in_quotes(out.attachments[0].name) + "）";
        return StepResult{reply};
    }

    tl::expected<mail::Attachment, std::string> attachment_for(const std::string& written,
                                                               const ChainState& state,
                                                               CommandContext& ctx) {
        std::string path = written;
        // The previous step's file goes through the same path check and size limit as a path the
        // user typed.
        if (written == kPreviousFile) {
            if (!state.file) return tl::unexpected(std::string("上一步没有得到文件，无法作为附件"));
            path = state.file->string();
        }
        const desktop::UserFolders folders = ctx.folders();
        auto checked = desktop::readable_user_path(folders, path);
        if (!checked) return tl::unexpected(checked.error());
        auto bytes = desktop::read_checked_file(*checked, limits_.max_attachment_bytes);
        if (!bytes) {
            // A missing file and one that is too large get their own messages; other read errors
            // share the general one below.
            if (bytes.error().kind == desktop::FileReadError::Kind::Missing)
                return tl::unexpected("文件" + in_quotes(path) + "不存在");
            if (bytes.error().kind == desktop::FileReadError::Kind::TooLarge)
                return tl::unexpected("附件" + in_quotes(path) + "有 " +
                                      size_text(bytes.error().size) + "，超过了 " +
                                      size_text(limits_.max_attachment_bytes) + " 的上限");
            return tl::unexpected("无法读取文件" + in_quotes(path));
        }
        // Only the file name goes into the mail, not the folders it came from. The type is the
        // generic one for binary data, so nothing is inferred from the extension.
        return mail::Attachment{checked->filename().string(), "application/octet-stream",
                                std::move(*bytes)};
    }

    MailFamilyLimits limits_;
};

}  // namespace

std::unique_ptr<CommandFamily> make_mail_family(MailFamilyLimits limits) {
    return std::make_unique<MailFamily>(limits);
}

}  // namespace tovak::commands

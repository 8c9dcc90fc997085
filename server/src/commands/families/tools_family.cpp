/*
 * Turns written steps into web requests, encryption or decryption of texts and files, and saving
 * of results, then runs them. parse recognises a step and continue_step may add a key or an upload
 * to the one before; facts and effect describe what the finished step would touch, and run carries
 * it out. Steps pass data on through the chain state: output holds the full latest result, file
 * the path it was written to, and options the request settings of earlier steps. Replies show a
 * shortened, escaped view, while the next step gets the full bytes.
 */
#include "commands/families/tools_family.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "commands/chain.h"
#include "commands/families/tools_crypto.h"
#include "commands/families/tools_texts.h"
#include "commands/trust_policy.h"
#include "protocol/protocol.h"
#include "util/base64.h"
#include "util/text.h"

namespace tovak::commands {

namespace {

namespace fs = std::filesystem;
using util::escape_markdown;
using util::starts_with;

// Also the key under which this family keeps its request settings in the chain state.
constexpr std::string_view kFamily = "工具";
// Limits only what the reply shows; the chain state keeps the whole result.
constexpr std::size_t kShownChars = 2000;
// Larger results stay usable by the next step but get no copy button (the link would carry it).
constexpr std::size_t kMaxCopyBytes = 20000;

// Removes ASCII blanks only. Bytes of multi-byte UTF-8 characters are all 0x80 or above, so
// Chinese words pass through whole.
std::string without_spaces(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    return out;
}

// The length test must come first, since std::equal reads as many bytes of the text as the prefix
// has. The casts keep tolower defined for bytes above 0x7F, which a signed char would pass as
// negative numbers.
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// A step's command words (arguments and blanks taken out) and its arguments.
struct StepText {
    std::string words;
    std::vector<std::string> args;
};

StepText read_step(std::string_view text) {
    return StepText{without_spaces(step_words(text)), step_arguments(text)};
}

// The words that may follow the command word of a key-taking step in the same step.
bool is_key_clause(std::string_view words) {
    // The whole of the words has to match, so a key clause with anything else in it is not taken
    // as one.
    return words == "加密密钥为" || words == "解密密钥为" || words == "密钥为" || words == "密钥";
}

std::string key_example(bool encrypt) {
    return escape_markdown(std::string(encrypt ? "加密密钥为" : "解密密钥为") + "```密钥```");
}

// "加密```x```", "加密文件“p”", each optionally with its key in the same step; the key usually
// follows as its own step (see `continue_step`). Without a text, 加密/解密 take the previous
// step's result.
ParsedStep crypto_step(std::string_view op, const StepText& step, std::string_view command) {
    // What follows the command word: "加密```x```密钥为```k```" has the words "加密密钥为", which leaves
    // "密钥为". Other leftovers give nullopt rather than an error text.
    const std::string rest = step.words.substr(command.size());
    if (!rest.empty() && !is_key_clause(rest)) return std::nullopt;
    const bool encrypt = starts_with(command, "加密");
    const bool file = util::ends_with(command, "文件");
    // The number of arguments the key takes up. Whatever exceeds it is the text or path, which is
    // always written first.
    const std::size_t key_args = rest.empty() ? 0 : 1;
    Step out{.family = {}, .op = std::string(op), .args = {}, .source = {}};
    if (file && (step.args.size() <= key_args || util::trim(step.args[0]).empty())) {
        return tl::unexpected("请把文件路径写在引号中，例如：" + std::string(command) +
                              "“桌面/1.txt”，" + key_example(encrypt));
    }
    // With a lone key, as in "加密密钥为```k```", no text is stored, and crypt_text then falls back to
    // the previous output.
    if (step.args.size() > key_args) out.args[file ? "path" : "text"] = step.args[0];
    if (key_args == 1) {
        // With two arguments the key is the second; with one it is the only argument, and the text
        // comes from the chain.
        const std::size_t at = step.args.size() > 1 ? 1 : 0;
        if (step.args.size() <= at || step.args[at].empty()) {
            return tl::unexpected("密钥不能为空，例如：" + key_example(encrypt));
        }
        out.args["key"] = step.args[at];
    }
    return out;
}

// The caller has matched the command without regard to case, so cutting by the length of the
// spelling used here removes the right bytes. nullopt means the words do not fit; an error text
// means they do but an argument is unusable.
ParsedStep request_step(const StepText& step, bool post) {
    const std::string_view command = post ? "Post请求" : "Get请求";
    const std::string example =
        std::string(command) + "“https://example.com”" + (post ? "，上传数据```内容```" : "");
    const std::string rest = step.words.substr(std::string_view(command).size());
    // Extra words are accepted for a post only, and only the two upload clauses.
    if (!rest.empty() && !(post && (rest == "上传数据" || rest == "上传文件"))) return std::nullopt;
    if (step.args.empty() || !outgoing::is_request_url(util::trim(step.args[0]))) {
        return tl::unexpected("请求地址需要以http://或https://开头，写在引号中，例如：" +
                              escape_markdown(example));
    }
    Step out{.family = {}, .op = post ? "post" : "get", .args = {}, .source = {}};
    out.args["url"] = util::trim(step.args[0]);
    if (!rest.empty()) {
        // The address is the first argument, so an upload in the same step has to be the second.
        // An upload written as its own step goes through continue_step instead.
        if (step.args.size() < 2) {
            return tl::unexpected("请把" + rest + "的内容写在```中，例如：" +
                                  escape_markdown(example));
        }
        out.args[rest == "上传数据" ? "data" : "file"] = step.args[1];
    }
    return out;
}

// Walks the text one character at a time, using the lead byte to find how many continuation bytes
// must follow. A text cut in the middle of a character is refused, and an empty text passes.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        // Bytes 0x80 to 0xC1 cannot start a character. Leads above 0xF4 land in the 0xE0 branch
        // and are turned away by the next test.
        if (lead >= 0xF0 && lead <= 0xF4)
            extra = 3;
        else if (lead >= 0xE0)
            extra = 2;
        else if (lead >= 0xC2)
            extra = 1;
        else if (lead >= 0x80)
            return false;
        // For multi-byte characters the last byte must lie inside the text: a lone 0xC3 at the end
        // gives 0 + 1 >= 1 and fails, while 0xC3 0xA9 gives 1 >= 2 and goes on. For ASCII the
        // added 1 keeps the test from firing on the last byte.
        if (lead > 0xF4 || i + extra >= text.size() + (extra == 0 ? 1 : 0)) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

// The declared type decides first, so "image/svg+xml" counts as binary although its bytes are
// text. An empty type matches none of the kinds and leaves the decision to the bytes.
bool looks_binary(std::string_view bytes, std::string_view content_type = {}) {
    for (std::string_view kind : {"image/", "audio/", "video/", "application/octet-stream",
                                  "application/zip", "application/pdf"}) {
        if (starts_with(content_type, kind)) return true;
    }
    // NUL needs its own search because it is valid UTF-8.
    return bytes.find('\0') != std::string_view::npos || !is_valid_utf8(bytes);
}

// Steps are powers of 1024: 1000 stays in bytes and 1536 becomes "1.5 KB". The buffer holds the
// longest case, 20 digits with the unit and terminator.
std::string size_text(std::size_t bytes) {
    char out[32];
    if (bytes < 1024) {
        std::snprintf(out, sizeof out, "%zu 字节", bytes);
    } else if (bytes < 1024 * 1024) {
        std::snprintf(out, sizeof out, "%.1f KB", static_cast<double>(bytes) / 1024);
    } else {
        std::snprintf(out, sizeof out, "%.1f MB", static_cast<double>(bytes) / (1024 * 1024));
    }
    return out;
}

// JSON answers are read far more easily indented, one member a line. Only what parses as JSON
// (declared so, or an object or array), and not too large to indent at once.
std::optional<std::string> pretty_json(std::string_view bytes, std::string_view content_type) {
    constexpr std::size_t kMaxIndented = 1 << 20;
    if (bytes.size() > kMaxIndented) return std::nullopt;
    const std::string trimmed = util::trim(bytes);
    // A prefix match, so "application/json; charset=utf-8" counts as declared.
    const bool declared = starts_with_ascii_nocase(content_type, "application/json");
    if (!declared && !(starts_with(trimmed, "{") || starts_with(trimmed, "["))) return std::nullopt;
    // The last argument turns exceptions off; text that does not parse comes back as a discarded
    // value and is shown as ordinary text.
    const nlohmann::json parsed = nlohmann::json::parse(trimmed, nullptr, false);
    // A bare number or string is valid JSON but gains nothing from indenting, even when declared
    // as JSON.
    if (parsed.is_discarded() || !parsed.is_structured()) return std::nullopt;
    // nlohmann::json keeps object members sorted by key, so the shown order can differ from the
    // received one. This copy is for display and does not replace the bytes in the chain state.
    return parsed.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A code block around `text` whose fence no run of backticks in the text can close.
std::string fenced(std::string_view language, std::string_view text) {
    // The fence is one backtick longer than the longest run and at least three: a text with a run
    // of three gets four, one with a run of two keeps three.
    std::size_t longest = 0;
    for (std::size_t run = 0, i = 0; i < text.size(); ++i) {
        run = text[i] == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
    return fence + std::string(language) + "\n" + std::string(text) + "\n" + fence;
}

// A result as the reply shows it: text escaped and cut, binary content only described.
std::string shown_content(std::string_view bytes, std::string_view content_type = {}) {
    // The order matters: binary content is caught before any text handling, and JSON is tried
    // before plain escaping.
    if (bytes.empty()) return "（没有内容）";
    if (looks_binary(bytes, content_type)) {
        std::string out = "（二进制内容，" + size_text(bytes.size());
        // The content type also comes from the server, so it is escaped like the body.
        if (!content_type.empty()) out += "，" + escape_markdown(content_type);
        return out + "）";
    }
    if (auto json = pretty_json(bytes, content_type)) {
        // Cut before fencing, so shortening can never remove the closing fence.
        return protocol::quote(fenced("json", util::ellipsize(*json, kShownChars)));
    }
    // What a server answered or a file held is outside text.
    return protocol::quote(escape_markdown(util::ellipsize(bytes, kShownChars)));
}

// Gives an empty string when no button fits, so callers can append the result without a test.
std::string copy_button(std::string_view text) {
    if (text.size() > kMaxCopyBytes || looks_binary(text)) return {};
    return "\n\n" + util::action_link("📋复制", "copy", text);
}

// The bytes of a file the user named, as the path rule allows it.
tl::expected<std::string, std::string> read_whole_file(const desktop::UserFolders& folders,
                                                       std::string_view written,
                                                       std::size_t max_bytes) {
    // The path is judged before the file is opened, and a refusal is returned with its own text.
    auto path = desktop::readable_user_path(folders, written);
    if (!path) return tl::unexpected(path.error());
    auto bytes = desktop::read_checked_file(*path, max_bytes);
    if (bytes) return std::move(*bytes);
    const std::string shown = escape_markdown(written);
    // A missing file and something that is not a regular file share one message. Unreadable leaves
    // the switch for the general message below.
    switch (bytes.error().kind) {
        case desktop::FileReadError::Kind::Missing:
        case desktop::FileReadError::Kind::NotAFile:
            return tl::unexpected("找不到文件“" + shown + "”");
        case desktop::FileReadError::Kind::TooLarge:
            return tl::unexpected("文件“" + shown + "”超过" + size_text(max_bytes));
        case desktop::FileReadError::Kind::Unreadable:
            break;
    }
    return tl::unexpected("无法读取文件“" + shown + "”");
}

// Writes beside the target and renames over it, so a failed write never leaves half a file
// where the old one was.
tl::expected<void, std::string> write_whole_file(const fs::path& path, std::string_view bytes) {
    const std::string shown = escape_markdown(path.string());
    std::error_code ec;
    // A failure here is not reported by itself: without the folder, opening the temporary file
    // fails and gives the write error.
    fs::create_directories(path.parent_path(), ec);
    // Tested ahead of the write to give a clear message, since renaming a file over a directory
    // would only fail in general terms.
    if (fs::is_directory(path, ec)) return tl::unexpected("“" + shown + "”是一个目录");
    std::random_device random;
    // It has to sit in the target's own folder, because a rename cannot cross file systems. The
    // random suffix keeps two writes to one target from sharing a temporary file.
    const fs::path temporary =
        path.parent_path() / ("." + path.filename().string() + ".tmp-" + std::to_string(random()));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closed before the test because buffered bytes may reach the disk only now; a full disk
        // can show up first in this call.
        out.close();
        if (!out) {
            fs::remove(temporary, ec);
            return tl::unexpected("无法写入“" + shown + "”");
        }
    }
    // On Linux this replaces an existing file in one step, so readers see the old content or the
    // new.
    fs::rename(temporary, path, ec);
    if (ec) {
        fs::remove(temporary, ec);
        return tl::unexpected("无法写入“" + shown + "”");
    }
    return {};
}

// "桌面/1.txt.enc" → "桌面/1.txt"; a name without ".enc" gets ".dec" so the source survives.
std::string decrypted_name(std::string_view written) {
    // The length test keeps a name that is just ".enc" from becoming empty; it turns into
    // ".enc.dec" instead.
    if (util::ends_with(written, ".enc") && written.size() > 4) {
        return std::string(written.substr(0, written.size() - 4));
    }
    return std::string(written) + ".dec";
}

std::string encrypted_name(std::string_view written) { return std::string(written) + ".enc"; }

// The op strings set by parse are what continue_step, facts, effect and run branch on, so a new or
// renamed op has to be carried through all of them. The object keeps only its settings; whatever
// belongs to one chain lives in ChainState.
class ToolsFamily final : public CommandFamily {
  public:
    explicit ToolsFamily(ToolsSettings settings) : settings_(std::move(settings)) {}

    std::string_view name() const override { return kFamily; }

    // The examples are written in the forms parse and continue_step accept, so a change to the
    // command words has to be made here too.
    std::string help() const override {
        using util::action_link;
        return "- " + action_link("🛵Get请求", "input", "Get请求“https://”") +
               action_link("🚚Post请求-数据", "input", "Post请求“https://”，上传数据```xxx```") +
               action_link("🚛Post请求-文件", "input",
                           "Post请求\"https://\"，上传文件```桌面/1.txt```") +
               " 网络请求，可在前面用“设置Cookie```{…}```”“设置请求头```{…}```”“关闭证书验证”"
               "设置本次指令中之后的请求\n- " +
               action_link("🔏加密内容", "input", "加密```xxx```,加密密钥为```tvk```") +
               action_link("🔓解密内容", "input", "解密```密文```,解密密钥为```tvk```") +
               action_link("🔐加密文件", "input", "加密文件“桌面/1.txt”,加密密钥为```tvk```") +
               action_link("🔓解密文件", "input", "解密文件“桌面/1.txt.enc”,解密密钥为```tvk```") +
               " 用密钥加密或解密文字和文件\n- " +
               action_link("💾保存内容", "input", "保存解密内容到“桌面/1.txt”文件") +
               " 把上一步的结果保存到文件\n";
    }

    // Tests run from top to bottom on the words without blanks and arguments. nullopt means no
    // command matched, while an error text means one did but its arguments cannot be used.
    ParsedStep parse(std::string_view text) const override {
        const StepText step = read_step(text);
        const std::string& words = step.words;
        if (starts_with_ascii_nocase(words, "get请求")) return request_step(step, false);
        if (starts_with_ascii_nocase(words, "post请求")) return request_step(step, true);
        // Prefix plus equal length amounts to equality that ignores the case of "Cookie".
        if (starts_with_ascii_nocase(words, "设置cookie") &&
            words.size() == std::string_view("设置cookie").size()) {
            if (step.args.empty()) return tl::unexpected(cookie_example());
            // Parsed here only to report mistakes early. The step stores the JSON text, and
            // set_option parses it again.
            if (auto cookies = outgoing::parse_cookies(step.args[0]); !cookies) {
                return tl::unexpected(escape_markdown(request_fault_text(cookies.error())));
            }
            return Step{
                .family = {}, .op = "cookie", .args = {{"json", step.args[0]}}, .source = {}};
        }
        if (words == "设置请求头") {
            auto headers = outgoing::parse_headers(step.args.empty() ? "" : step.args[0]);
            if (!headers)
                return tl::unexpected(escape_markdown(request_fault_text(headers.error())));
            return Step{
                .family = {}, .op = "headers", .args = {{"json", step.args[0]}}, .source = {}};
        }
        if (words == "关闭证书验证") {
            return Step{.family = {}, .op = "insecure", .args = {}, .source = {}};
        }
        // The file forms must be tried before the short ones: "加密文件" also starts with "加密", which
        // would leave "文件" over and be turned down by crypto_step.
        if (starts_with(words, "加密文件")) return crypto_step("encrypt_file", step, "加密文件");
        if (starts_with(words, "解密文件")) return crypto_step("decrypt_file", step, "解密文件");
        if (starts_with(words, "加密")) return crypto_step("encrypt", step, "加密");
        if (starts_with(words, "解密")) return crypto_step("decrypt", step, "解密");
        // Words between the two ends are free: "保存解密内容到“桌面/1.txt”文件" becomes "保存解密内容到文件" once the
        // path is taken out.
        if (starts_with(words, "保存") && util::ends_with(words, "到文件")) {
            // The last argument is the path, so other quoted text may stand before it.
            if (step.args.empty() || util::trim(step.args.back()).empty()) {
                return tl::unexpected(
                    std::string("请把文件路径写在引号中，例如：保存内容到“桌面/1.txt”文件"));
            }
            return Step{
                .family = {}, .op = "save", .args = {{"path", step.args.back()}}, .source = {}};
        }
        return std::nullopt;
    }

    // Completes the previous step in place instead of making a new one. nullopt means the text is
    // no continuation of it, and an error text means it is one with an unusable argument.
    Continuation continue_step(Step& previous, std::string_view text) const override {
        const StepText step = read_step(text);
        const bool keyed = previous.op == "encrypt" || previous.op == "decrypt" ||
                           previous.op == "encrypt_file" || previous.op == "decrypt_file";
        if (keyed && is_key_clause(step.words)) {
            if (step.args.empty() || step.args[0].empty()) {
                return tl::unexpected("密钥不能为空，例如：" +
                                      key_example(util::starts_with(previous.op, "encrypt")));
            }
            // Replaces a key the step already had.
            previous.args["key"] = step.args[0];
            return tl::expected<void, std::string>{};
        }
        // An upload is taken only while the post has none, so a second upload clause is not
        // absorbed.
        const bool open_post =
            previous.op == "post" && !previous.arg("data") && !previous.arg("file");
        if (open_post && (step.words == "上传数据" || step.words == "上传文件")) {
            if (step.args.empty()) {
                return tl::unexpected("请把" + step.words + "的内容写在```中，例如：" +
                                      escape_markdown(step.words + "```内容```"));
            }
            // The first argument here, unlike in request_step, because the address belongs to the
            // previous step.
            previous.args[step.words == "上传数据" ? "data" : "file"] = step.args[0];
            return tl::expected<void, std::string>{};
        }
        return std::nullopt;
    }

    // Describes the step without running it. Only file encryption and the two request ops set
    // anything; the rest return the defaults.
    StepFacts facts(const Step& step, const FactContext& ctx) const override {
        StepFacts facts;
        if (step.op == "encrypt_file" || step.op == "decrypt_file") facts.reads_private = true;
        if (step.op != "get" && step.op != "post") return facts;
        // request_step sets the address on both request ops, so it can be read without a test.
        const std::string& url = *step.arg("url");
        facts.reads_untrusted = true;
        facts.requests_host = outgoing::request_host(url);
        // When no host can be read from the address, the whole address stands in for it.
        const std::string host = facts.requests_host.value_or(url);
        if (const std::string* file = step.arg("file")) {
            facts.sends = Sending{host, Sending::What::File, resolved_file(ctx.folders, *file)};
        } else if (const std::string* data = step.arg("data")) {
            facts.sends = Sending{host, Sending::What::Text, *data};
        } else if (const std::size_t query = url.find('?'); query != std::string::npos) {
            facts.sends = Sending{host, Sending::What::Text, url.substr(query + 1)};
        }
        return facts;
    }

    // Says in words which existing file the step would overwrite. The target names come from the
    // same helpers crypt_file uses; if the two drifted apart, the text would name a different file
    // from the one written.
    std::optional<std::string> effect(const Step& step, const FactContext& ctx) const override {
        // The file a step would replace, by its full path; nothing when there is none yet.
        auto replaced = [&](const std::string& written) -> std::optional<std::string> {
            std::error_code ec;
            // With an error code the call does not throw, and a path that cannot be checked counts
            // as not there.
            if (!fs::exists(desktop::resolve_user_path(ctx.folders, written), ec))
                return std::nullopt;
            return "“" + written + "”（" + resolved_file(ctx.folders, written) + "）";
        };
        // Null for ops without a path; it is read only under the three ops for which parse sets
        // one.
        const std::string* path = step.arg("path");
        if (step.op == "encrypt_file") {
            if (auto target = replaced(encrypted_name(*path)))
                return "加密“" + *path + "”并覆盖已有的文件" + *target;
        }
        if (step.op == "decrypt_file") {
            if (auto target = replaced(decrypted_name(*path)))
                return "解密“" + *path + "”并覆盖已有的文件" + *target;
        }
        if (step.op == "save") {
            if (auto target = replaced(*path)) return "用上一步的结果覆盖已有的文件" + *target;
        }
        return std::nullopt;
    }

    // Sends each op to its handler. Handlers change the chain state only after their work has
    // succeeded, so a failed step leaves the earlier output and file in place.
    tl::expected<StepResult, std::string> run(const Step& step, ChainState& state,
                                              CommandContext& ctx) override {
        const desktop::UserFolders folders = ctx.folders();
        if (step.op == "get" || step.op == "post") return request(step, state, ctx, folders);
        if (step.op == "cookie" || step.op == "headers" || step.op == "insecure") {
            return set_option(step, state);
        }
        if (step.op == "encrypt" || step.op == "decrypt") return crypt_text(step, state);
        if (step.op == "encrypt_file" || step.op == "decrypt_file") {
            return crypt_file(step, state, folders);
        }
        if (step.op == "save") return save(step, state, folders);
        return tl::unexpected(std::string("未知的工具指令"));
    }

  private:
    static std::string cookie_example() {
        return escape_markdown(
            "请把Cookie写在```中，例如：设置Cookie```{\"Name\":\"session_id\",\"Value\":"
            "\"202612\",\"Path\":\"/\"}```");
    }

    tl::expected<StepResult, std::string> request(const Step& step, ChainState& state,
                                                  CommandContext& ctx,
                                                  const desktop::UserFolders& folders) {
        outgoing::HttpRequest req{step.op == "post" ? "POST" : "GET", *step.arg("url"),
                                  std::nullopt, std::nullopt};
        if (const auto* data = step.arg("data")) req.data = *data;
        if (const auto* file = step.arg("file")) {
            auto bytes = read_whole_file(folders, *file, settings_.max_file_bytes);
            if (!bytes) return tl::unexpected(bytes.error());
            // Resolved again only for the name; the upload carries the last path component and not
            // the folders above it.
            const fs::path path = desktop::resolve_user_path(folders, *file);
            req.file = outgoing::HttpUpload{path.filename().string(), std::move(*bytes)};
        }
        // Settings left by earlier cookie, header or certificate steps of this chain, or none.
        const auto stored = state.options.find(kFamily);
        const outgoing::RequestOptions options = outgoing::read_request_options(
            stored == state.options.end() ? std::nullopt : std::optional(stored->second));
        // False only for a step that a model started and that has not been confirmed.
        const outgoing::NetworkReach reach{!ctx.model_started || ctx.confirmed};
        auto response = outgoing::send_request(req, options, settings_.http, &ctx.out, reach);
        if (!response) return tl::unexpected(escape_markdown(request_fault_text(response.error())));
        // The status code is not judged: a 404 answer still counts as a result, and its body goes
        // on to the next step. The file path is cleared because it would belong to an older
        // result.
        state.output = response->body;
        state.file.reset();
        return StepResult{"**" + req.method + "** " + escape_markdown(req.url) + " → 状态 **" +
                          std::to_string(response->status) + "**\n\n" +
                          shown_content(response->body, response->content_type)};
    }

    // Reads the stored settings, changes one part and writes them all back, so cookies, headers
    // and the certificate switch add up over several steps.
    tl::expected<StepResult, std::string> set_option(const Step& step, ChainState& state) {
        auto stored = state.options.find(kFamily);
        outgoing::RequestOptions options = outgoing::read_request_options(
            stored == state.options.end() ? std::nullopt : std::optional(stored->second));
        std::string reply;
        if (step.op == "cookie") {
            auto cookies = outgoing::parse_cookies(*step.arg("json"));
            if (!cookies)
                return tl::unexpected(escape_markdown(request_fault_text(cookies.error())));
            for (auto& cookie : *cookies) {
                // A cookie is replaced only when name, domain and path all match; the same name
                // under another path is kept beside it.
                std::erase_if(options.cookies, [&](const outgoing::RequestCookie& old) {
                    return old.name == cookie.name && old.domain == cookie.domain &&
                           old.path == cookie.path;
                });
                reply += (reply.empty() ? "" : "、") + escape_markdown(cookie.name);
                options.cookies.push_back(std::move(cookie));
            }
            reply = "🍪已设置Cookie " + reply + "，本次指令中之后的请求会带上";
        } else if (step.op == "headers") {
            auto headers = outgoing::parse_headers(*step.arg("json"));
            if (!headers)
                return tl::unexpected(escape_markdown(request_fault_text(headers.error())));
            for (auto& header : *headers) {
                // A plain name, not a structured binding: clang 14 (the fuzz build) cannot
                // capture those in a lambda.
                const std::string& name = header.first;
                // The length test turns the prefix match into equality, so "accept" replaces
                // "Accept" but leaves "Accept-Language" alone.
                std::erase_if(options.headers, [&](const auto& old) {
                    return starts_with_ascii_nocase(old.first, name) &&
                           old.first.size() == name.size();
                });
                // Must come before the next line, which moves the string that name refers to.
                reply += (reply.empty() ? "" : "、") + escape_markdown(name);
                options.headers.emplace_back(std::move(header.first), std::move(header.second));
            }
            reply = "📨已设置请求头 " + reply + "，本次指令中之后的请求会带上";
        } else {
            // No step of this family switches it back on, so it holds for the later requests of
            // the chain.
            options.verify_certificates = false;
            reply = "⚠️已关闭证书验证，只对本次指令中之后的请求有效";
        }
        state.options[std::string(kFamily)] = outgoing::write_request_options(options);
        return StepResult{reply};
    }

    tl::expected<StepResult, std::string> crypt_text(const Step& step, ChainState& state) {
        const bool encrypt = step.op == "encrypt";
        const std::string* key = step.arg("key");
        // Checked when run, not in parse, because the key may arrive in a following step.
        if (!key) return tl::unexpected(missing_key(encrypt));
        const std::string* given = step.arg("text");
        if (!given && !state.output) {
            return tl::unexpected(std::string("请把内容写在```中，或放在能产生内容的步骤之后"));
        }
        // May refer to the chain's own output, so that must not be overwritten until the input has
        // been used.
        const std::string& input = given ? *given : *state.output;
        if (encrypt) {
            auto sealed = seal(input, *key);
            if (!sealed) return tl::unexpected(sealed.error());
            // The chain gets the Base64 text, unlike crypt_file, which passes on the raw sealed
            // bytes.
            const std::string text = util::base64_encode(*sealed);
            state.output = text;
            state.file.reset();
            return StepResult{"🔏加密结果：\n\n" + shown_content(text) + copy_button(text)};
        }
        // Text the user typed is Base64; a previous step's result may be the raw bytes.
        std::optional<std::string> bytes = util::base64_decode(input);
        // Covers results such as those of an encrypt_file step: they start with byte 0x01, which
        // is not a Base64 character.
        if (!bytes && !given) bytes = input;
        if (!bytes) return tl::unexpected(std::string("不是有效的加密内容（Base64）"));
        auto plain = unseal(*bytes, *key);
        if (!plain) return tl::unexpected(plain.error());
        state.output = *plain;
        state.file.reset();
        return StepResult{"🔓解密结果：\n\n" + shown_content(*plain) + copy_button(*plain)};
    }

    // Reads, checks the target, converts and only then writes. A wrong key therefore fails before
    // an existing target is touched, and a refused target costs no key derivation.
    tl::expected<StepResult, std::string> crypt_file(const Step& step, ChainState& state,
                                                     const desktop::UserFolders& folders) {
        const bool encrypt = step.op == "encrypt_file";
        const std::string* key = step.arg("key");
        if (!key) return tl::unexpected(missing_key(encrypt));
        const std::string& written = *step.arg("path");
        auto bytes = read_whole_file(folders, written, settings_.max_file_bytes);
        if (!bytes) return tl::unexpected(bytes.error());
        const std::string target_written =
            encrypt ? encrypted_name(written) : decrypted_name(written);
        auto target = desktop::changeable_user_path(folders, target_written);
        if (!target) return tl::unexpected(target.error());
        auto result = encrypt ? seal(*bytes, *key) : unseal(*bytes, *key);
        if (!result) return tl::unexpected(result.error());
        if (auto written_ok = write_whole_file(*target, *result); !written_ok) {
            return tl::unexpected(written_ok.error());
        }
        // Moved only after the write, which still needs the bytes. The size in the reply is that
        // of the new file: 100 plain bytes are reported as 145 when encrypted.
        state.output = std::move(*result);
        state.file = *target;
        return StepResult{(encrypt ? "🔐已加密到“" : "🔓已解密到“") +
                          escape_markdown(target->string()) + "”（" +
                          size_text(state.output->size()) + "）"};
    }

    // Writes the previous output unchanged and leaves it in the chain, so a later step can use
    // both the bytes and the new path.
    tl::expected<StepResult, std::string> save(const Step& step, ChainState& state,
                                               const desktop::UserFolders& folders) {
        if (!state.output) {
            return tl::unexpected(std::string("没有可以保存的内容：请放在能产生内容的步骤之后"));
        }
        auto target = desktop::changeable_user_path(folders, *step.arg("path"));
        if (!target) return tl::unexpected(target.error());
        if (auto written = write_whole_file(*target, *state.output); !written) {
            return tl::unexpected(written.error());
        }
        state.file = *target;
        return StepResult{"💾已保存到“" + escape_markdown(target->string()) + "”（" +
                          size_text(state.output->size()) + "）"};
    }

    static std::string missing_key(bool encrypt) {
        return "缺少密钥，请在后面加上“，" + key_example(encrypt) + "”";
    }

    // Supplies the size limit for files read and the settings for HTTP requests.
    ToolsSettings settings_;
};

}  // namespace

std::unique_ptr<CommandFamily> make_tools_family(ToolsSettings settings) {
    return std::make_unique<ToolsFamily>(std::move(settings));
}

}  // namespace tovak::commands

#include "commands/guardrail.h"

#include "commands/trust_policy.h"
#include "storage/settings.h"
#include "util/text.h"

namespace tovak::commands {

namespace {

constexpr std::string_view kSetting = "command_guardrail";
constexpr std::string_view kConfirmPrefix = "确认执行#";

}  // namespace

bool guardrail_enabled(storage::Database& db) {
    // A missing value compares unequal to "off" and so counts as on, as does any other text, such
    // as "OFF".
    return storage::Settings(db).get(kSetting) != std::optional<std::string>("off");
}

tl::expected<void, std::string> set_guardrail(storage::Database& db, bool on) {
    storage::Settings settings(db);
    if (auto made = settings.init(); !made) return tl::unexpected(made.error());
    return settings.set(kSetting, on ? "on" : "off");
}

tl::expected<std::string, std::string> Confirmations::hold(
    std::vector<Step> steps, std::chrono::system_clock::time_point now) {
    return held_.hold(std::move(steps), now);
}

std::optional<std::vector<Step>> Confirmations::redeem(std::string_view token,
                                                       std::chrono::system_clock::time_point now) {
    return held_.redeem(token, now);
}

std::string confirmation_command(std::string_view token) {
    return std::string(kConfirmPrefix) + std::string(token);
}

std::optional<std::string> confirmation_token(std::string_view input) {
    const std::string text = util::trim(input);
    if (!util::starts_with(text, kConfirmPrefix)) return std::nullopt;
    // “确认执行#ab12” gives “ab12”; the bare prefix gives an empty string, not nullopt. Whether the
    // token is held is left to redeem.
    return text.substr(kConfirmPrefix.size());
}

std::string confirmation_request(const std::vector<std::string>& effects, std::string_view token) {
    std::string out = "#### 🛡️请确认\n\n安全护栏已开启，这条指令将会：\n\n";
    for (std::size_t i = 0; i < effects.size(); ++i) {
        out += std::to_string(i + 1) + ". " +
               util::escape_markdown(util::show_invisible(effects[i])) + "\n";
    }
    out += "\n确认后整条指令才会执行：" +
           util::action_link("✅确认执行", "submit", confirmation_command(token)) + "\n\n确认链接" +
           std::to_string(Confirmations::kLifetime.count()) +
           "分钟内有效，只能使用一次；不需要时忽略即可。\n";
    return out;
}

std::string how_to_turn_guardrail_off() {
    return "如确需执行，请先发送" + util::action_link("关闭安全护栏", "input", "关闭安全护栏") +
           "并确认；用完后发送" + util::action_link("开启安全护栏", "submit", "开启安全护栏") +
           "恢复保护。";
}

}  // namespace tovak::commands

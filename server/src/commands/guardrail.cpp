#include "commands/guardrail.h"

#include <openssl/rand.h>

#include <array>

#include "agents/text.h"
#include "storage/settings.h"

namespace tovak::commands {

namespace {

constexpr std::string_view kSetting = "command_guardrail";
constexpr std::string_view kConfirmPrefix = "确认执行#";
constexpr std::size_t kTokenBytes = 16;

}  // namespace

bool guardrail_enabled(storage::Database& db) {
    return storage::Settings(db).get(kSetting) != std::optional<std::string>("off");
}

tl::expected<void, std::string> set_guardrail(storage::Database& db, bool on) {
    storage::Settings settings(db);
    if (auto made = settings.init(); !made) return tl::unexpected(made.error());
    return settings.set(kSetting, on ? "on" : "off");
}

GuardrailReview review_chain(const CommandRegistry& registry, const std::vector<Step>& steps,
                             bool guardrail_on) {
    GuardrailReview review;
    if (!guardrail_on) return review;
    for (const auto& step : steps) {
        const CommandFamily* family = registry.family(step.family);
        if (!family) continue;
        if (auto refused = family->refusal_while_guarded(step)) {
            review.refusal = "🛡️" + agents::escape_markdown(*refused) + "\n\n" +
                             how_to_turn_guardrail_off();
            review.effects.clear();
            return review;
        }
        if (auto effect = family->effect(step)) review.effects.push_back(*effect);
    }
    return review;
}

tl::expected<std::string, std::string> Confirmations::hold(
    std::vector<Step> steps, std::chrono::system_clock::time_point now) {
    auto token = new_confirmation_token();
    if (!token) return token;
    std::lock_guard lock(mutex_);
    std::erase_if(held_, [&](const auto& entry) { return entry.second.expires <= now; });
    while (held_.size() >= kMaxHeld) {
        auto oldest = held_.begin();
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (it->second.expires < oldest->second.expires) oldest = it;
        }
        held_.erase(oldest);
    }
    held_.emplace(*token, Held{std::move(steps), now + kLifetime});
    return token;
}

tl::expected<std::string, std::string> new_confirmation_token() {
    std::array<unsigned char, kTokenBytes> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        return tl::unexpected(std::string("系统无法生成随机数，不能创建确认链接"));
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : random) {
        token.push_back(kHex[byte >> 4]);
        token.push_back(kHex[byte & 0x0F]);
    }
    return token;
}

std::optional<std::vector<Step>> Confirmations::redeem(std::string_view token,
                                                       std::chrono::system_clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto found = held_.find(token);
    if (found == held_.end()) return std::nullopt;
    Held held = std::move(found->second);
    held_.erase(found);
    if (now >= held.expires) return std::nullopt;
    return std::move(held.steps);
}

std::string confirmation_command(std::string_view token) {
    return std::string(kConfirmPrefix) + std::string(token);
}

std::optional<std::string> confirmation_token(std::string_view input) {
    const std::string text = agents::trim(input);
    if (!agents::starts_with(text, kConfirmPrefix)) return std::nullopt;
    return text.substr(kConfirmPrefix.size());
}

std::string confirmation_request(const std::vector<std::string>& effects, std::string_view token) {
    std::string out = "#### 🛡️请确认\n\n安全护栏已开启，这条指令将会：\n\n";
    for (std::size_t i = 0; i < effects.size(); ++i) {
        out += std::to_string(i + 1) + ". " + agents::escape_markdown(effects[i]) + "\n";
    }
    out += "\n确认后整条指令才会执行：" +
           agents::action_link("✅确认执行", "submit", confirmation_command(token)) +
           "\n\n确认链接" + std::to_string(Confirmations::kLifetime.count()) +
           "分钟内有效，只能使用一次；不需要时忽略即可。\n";
    return out;
}

std::string how_to_turn_guardrail_off() {
    return "如确需执行，请先发送" + agents::action_link("关闭安全护栏", "input", "关闭安全护栏") +
           "并确认；用完后发送" + agents::action_link("开启安全护栏", "submit", "开启安全护栏") +
           "恢复保护。";
}

}  // namespace tovak::commands

#include "commands/trust_policy.h"

#include <algorithm>

#include "commands/guardrail.h"
#include "outgoing/checked_request.h"
#include "util/text.h"

namespace tovak::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kShownTextStart = 40;

std::string shown_quoted(std::string_view text) { return "“" + util::show_invisible(text) + "”"; }

// The start of a text and its size, for a confirmation that cannot show it all.
std::string text_object(std::string_view text) {
    const std::size_t chars = util::char_count(text);
    return "文字" + shown_quoted(util::ellipsize(text, kShownTextStart)) + "（共 " +
           std::to_string(chars) + " 个字）";
}

std::string what_is_sent(const Sending& sending, std::size_t index,
                         const std::vector<Step>& steps) {
    switch (sending.what) {
        case Sending::What::File:
            return "文件" + shown_quoted(sending.object);
        case Sending::What::Text:
            return text_object(sending.object);
        case Sending::What::PreviousResult:
            break;
    }
    if (index == 0) return "之前得到的文件或文字";
    return "第" + std::to_string(index) + "步" + shown_quoted(steps[index - 1].source) +
           "得到的文件或文字";
}

std::string sending_sentence(const Sending& sending, std::size_t index,
                             const std::vector<Step>& steps) {
    const std::string where = sending.to_model_provider ? std::string("当前的模型服务商")
                                                        : shown_quoted(sending.destination);
    return "把" + what_is_sent(sending, index, steps) + "发送到" + where;
}

bool needs_confirmation(const Sending& sending, const TrustState& trust) {
    if (sending.what == Sending::What::PreviousResult) return true;
    if (sending.what == Sending::What::File && !sending.to_model_provider) return true;
    // Typing into the page that was read gives the page nothing it did not have.
    return trust.holds_private() || (trust.read_untrusted && !sending.to_open_page);
}

PolicyReview refused(std::string reason, bool guardrail_words) {
    PolicyReview review;
    review.refusal = "🛡️" + util::escape_markdown(reason);
    if (guardrail_words) *review.refusal += "\n\n" + how_to_turn_guardrail_off();
    review.reason = std::move(reason);
    return review;
}

// Every argument in full: what the tool will be given.
std::string shown_arguments(const nlohmann::json& arguments) {
    if (!arguments.is_object() || arguments.empty()) return "（无参数）";
    std::string out;
    for (const auto& [key, value] : arguments.items()) {
        const std::string text =
            value.is_string()
                ? value.get<std::string>()
                : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (!out.empty()) out += "；";
        out += util::show_invisible(key) + " = " + shown_quoted(text);
    }
    return out;
}

}  // namespace

bool TrustState::holds_private_for(std::string_view service) const {
    if (read_private) return true;
    for (const auto& source : read_from_services) {
        if (source != service) return true;
    }
    return false;
}

std::string service_call_sentence(std::string_view service, std::string_view tool,
                                  const nlohmann::json& arguments) {
    return "调用" + std::string(service) + "的工具" + shown_quoted(tool) + "，参数：" +
           shown_arguments(arguments);
}

PolicyReview review_service_call(const ServiceCall& call, const PolicyScope& scope,
                                 TrustState& trust) {
    PolicyReview review;
    if (scope.guardrail_on) {
        const bool carries_private = trust.holds_private_for(call.service_key);
        if (!call.harmless || carries_private) {
            std::string effect = service_call_sentence(call.service, call.tool, call.arguments);
            if (carries_private) effect += "（之前读到的资料可能随参数发送给" + call.service + "）";
            review.effects.push_back(std::move(effect));
        }
    }
    if (std::find(trust.read_from_services.begin(), trust.read_from_services.end(),
                  call.service_key) == trust.read_from_services.end())
        trust.read_from_services.push_back(call.service_key);
    trust.read_untrusted = true;
    review.bound = review.effects;
    return review;
}

PolicyReview review_step(const CommandRegistry& registry, const std::vector<Step>& steps,
                         std::size_t index, const PolicyScope& scope, TrustState& trust) {
    PolicyReview review;
    const Step& step = steps[index];
    const CommandFamily* family = registry.family(step.family);
    if (!family) return review;
    const StepFacts facts = family->facts(step, scope.facts);
    if (scope.guardrail_on) {
        if (auto refusal = family->refusal_while_guarded(step)) return refused(*refusal, true);
        if (facts.refused) return refused(*facts.refused, false);
        if (auto effect = family->effect(step, scope.facts)) review.effects.push_back(*effect);
        if (facts.quiet_change && scope.author == Author::Model)
            review.effects.push_back(*facts.quiet_change);
        if (facts.sends && needs_confirmation(*facts.sends, trust)) {
            review.effects.push_back(sending_sentence(*facts.sends, index, steps));
            review.bound.push_back(facts.sends->bound_to);
        }
        if (facts.requests_host && scope.author == Author::Model &&
            outgoing::is_private_network_host(*facts.requests_host)) {
            review.effects.push_back("向本机或局域网中的地址" + shown_quoted(*facts.requests_host) +
                                     "发出请求：" + shown_quoted(step.source));
        }
    }
    trust.read_private = trust.read_private || facts.reads_private;
    trust.read_untrusted = trust.read_untrusted || facts.reads_untrusted;
    review.bound.insert(review.bound.end(), review.effects.begin(), review.effects.end());
    return review;
}

PolicyReview review_steps(const CommandRegistry& registry, const std::vector<Step>& steps,
                          const PolicyScope& scope, TrustState& trust) {
    PolicyReview review;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        PolicyReview one = review_step(registry, steps, i, scope, trust);
        if (one.refusal) return one;
        review.effects.insert(review.effects.end(), one.effects.begin(), one.effects.end());
        review.bound.insert(review.bound.end(), one.bound.begin(), one.bound.end());
    }
    return review;
}

void pin_steps(const CommandRegistry& registry, std::vector<Step>& steps, const FactContext& ctx) {
    for (Step& step : steps) {
        if (const CommandFamily* family = registry.family(step.family)) family->pin(step, ctx);
    }
}

std::string resolved_file(const desktop::UserFolders& folders, std::string_view written) {
    const fs::path path = desktop::resolve_user_path(folders, written);
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(path, ec);
    return (ec ? path.lexically_normal() : resolved).string();
}

}  // namespace tovak::commands

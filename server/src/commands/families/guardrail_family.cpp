/*
 * Shows and switches the guardrail, whose state is kept in the database. A step's op is the spoken
 * phrase itself, so parsing, the confirmation text and the run step all compare against the same
 * three constants. Turning the guardrail off is the one op that describes an effect to confirm;
 * showing it and turning it on describe none.
 */
#include "commands/families/guardrail_family.h"

#include "commands/chain.h"
#include "commands/guardrail.h"
#include "util/log.h"
#include "util/text.h"

namespace tovak::commands {

namespace {

constexpr std::string_view kTurnOff = "关闭安全护栏";
constexpr std::string_view kTurnOn = "开启安全护栏";
constexpr std::string_view kShow = "查看安全护栏";

std::string state_text(bool on) {
    using util::action_link;
    if (on) {
        return "🛡️安全护栏已开启：删除、覆盖、批量移动文件、"
               "定时关机、发送文件等操作会先请你确认，"
               "命令行执行会被拒绝。";
    }
    // The reply for the off state carries a link that turns the guardrail on again, built from the
    // same constant parse matches.
    return "⚠️安全护栏已关闭：所有指令都会直接执行，"
           "包括删除、覆盖、定时关机、向外发送数据和命令行执行；"
           "大模型，以及它读到的网页和文件里的文字，现在也能在这台电脑上执行命令。" +
           action_link("🛡️开启安全护栏", "submit", std::string(kTurnOn));
}

class GuardrailFamily final : public CommandFamily {
  public:
    std::string_view name() const override { return "安全护栏"; }

    std::string help() const override {
        using util::action_link;
        return "- " + action_link("🛡️查看安全护栏", "submit", std::string(kShow)) +
               action_link("🛡️开启安全护栏", "submit", std::string(kTurnOn)) +
               action_link("⚠️关闭安全护栏", "input", std::string(kTurnOff)) +
               " 安全护栏默认开启：删除、覆盖、批量移动文件、定时关机、发送文件等操作先确认，"
               "命令行执行被拒绝；关闭它也需要确认\n";
    }

    ParsedStep parse(std::string_view text) const override {
        const std::string words = step_words(text);
        // The whole text has to equal a phrase, so a longer sentence that merely begins with one
        // is not taken as a switch.
        for (std::string_view op : {kTurnOff, kTurnOn, kShow}) {
            if (words == op)
                return Step{.family = {}, .op = std::string(op), .args = {}, .source = {}};
        }
        return std::nullopt;
    }

    std::optional<std::string> effect(const Step& step, const FactContext&) const override {
        // No value means there is nothing to describe for a confirmation.
        if (step.op != kTurnOff) return std::nullopt;
        return "关闭安全护栏：之后删除、覆盖、批量移动文件、定时关机、发送文件和数据、"
               "命令行执行都不再先询问；大模型，以及它读到的网页和文件里的文字，"
               "也就能在这台电脑上执行命令";
    }

    tl::expected<StepResult, std::string> run(const Step& step, ChainState&,
                                              CommandContext& ctx) override {
        auto& db = ctx.services.db;
        if (step.op == kShow) return StepResult{state_text(guardrail_enabled(db))};
        // With kShow handled above, parse leaves only two ops, so whatever is not kTurnOn turns
        // the guardrail off. A new op needs its own branch before this line.
        const bool on = step.op == kTurnOn;
        // The log line and the reply come after the save, so a failed write is never announced as
        // a change.
        if (auto saved = set_guardrail(db, on); !saved) {
            return tl::unexpected("无法保存安全护栏的状态：" +
                                  util::escape_markdown(saved.error()));
        }
        log::info(on ? "guardrail turned on" : "guardrail turned off");
        return StepResult{state_text(on)};
    }
};

}  // namespace

std::unique_ptr<CommandFamily> make_guardrail_family() {
    return std::make_unique<GuardrailFamily>();
}

}  // namespace tovak::commands

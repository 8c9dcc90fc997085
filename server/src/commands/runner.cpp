/*
 * Executes parsed steps one after another, passing one ChainState through them and writing their
 * answers to the shared output. The shorter run_steps starts with a fresh state; the other
 * continues a running one. A failure or a cancellation ends the chain at once.
 */
#include "commands/runner.h"

#include "util/text.h"

namespace tovak::commands {

bool run_steps(const CommandRegistry& registry, const std::vector<Step>& steps,
               CommandContext& ctx) {
    ChainState state;
    return run_steps(registry, steps, ctx, state);
}

bool run_steps(const CommandRegistry& registry, const std::vector<Step>& steps, CommandContext& ctx,
               ChainState& state) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (ctx.out.cancelled()) return false;
        const Step& step = steps[i];
        CommandFamily* family = registry.family(step.family);
        auto result = family ? family->run(step, state, ctx)
                             : tl::unexpected(std::string("没有可以执行这一步的指令"));
        // A streamed step has already written its own text, so no blank line is added after it; a
        // failure does get one before its message.
        if (!ctx.out.text().empty() && (!result || !result->streamed)) ctx.out.append("\n\n");
        if (!result) {
            std::string where = steps.size() > 1 ? "第" + std::to_string(i + 1) + "步" : "";
            ctx.out.append("❌" + where + "“" +
                           util::escape_markdown(util::ellipsize(step.source, 60)) + "”失败：" +
                           result.error());
            return false;
        }
        if (!result->streamed) ctx.out.append(result->markdown);
    }
    return true;
}

}  // namespace tovak::commands

/*
 * Binds the five chat kinds to their handlers and gives them the state they share. register_agents
 * settles the command registry, the held confirmations, the paused runs and the MCP service once;
 * each turn then gets its own KindContext built from them. Because that state is common to the
 * kinds, what one turn holds for confirmation can be redeemed by a later turn. Kinds "1" to "4" go
 * straight to a handler, while kind "0" tries a local answer first and then relays to the model.
 */
#include "agents/agents.h"

#include "agents/kinds.h"
#include "agents/relay.h"
#include "agents/user_data.h"
#include "commands/families/default_registry.h"
#include "commands/families/saved_commands_family.h"
#include "util/log.h"

namespace tovak::agents {

namespace {

KindContext context_for(ports::AgentServices& services, const commands::CommandRegistry& commands,
                        commands::Confirmations& confirmations, PausedRuns& paused_runs,
                        mcp::McpService* mcp) {
    KindContext ctx{services,
                    std::chrono::system_clock::now(),
                    services.places.config_home,
                    commands,
                    confirmations,
                    &paused_runs};
    // run_limits sits between paused_runs and mcp in KindContext, so setting mcp by name leaves
    // the limits at their defaults.
    ctx.mcp = mcp;
    return ctx;
}

}  // namespace

void register_agents(ports::AgentRegistry& registry, ports::AgentServices& services,
                     std::shared_ptr<const commands::CommandRegistry> command_families,
                     mcp::McpService* mcp) {
    if (!command_families) {
        auto own = std::make_shared<commands::CommandRegistry>(
            commands::make_default_registry(services.places));
        commands::add_saved_commands(*own, services.db, {});
        command_families = std::move(own);
    }
    auto commands = std::move(command_families);
    auto confirmations = std::make_shared<commands::Confirmations>();
    auto paused_runs = std::make_shared<PausedRuns>();
    // A failed set-up is only logged and registration goes on, so replies that need no table, such
    // as the help pages, still work.
    if (auto made = ensure_user_data_schema(services.db); !made) {
        log::error("user data tables: " + made.error());
    }
    // Every kind's handler sees the same command families and held confirmations.
    const auto with_context = [commands, confirmations, paused_runs, mcp](auto handle) {
        // The shared_ptrs are captured by value, so the registered handlers keep this state alive
        // after register_agents returns. mcp is a plain pointer and must outlive the handlers.
        return [commands, confirmations, paused_runs, mcp, handle](
                   const ports::Turn& turn, ports::ReplyWriter& out, ports::AgentServices& s) {
            // Made anew for each turn, so one clock reading serves the whole turn; the context
            // ends when handle returns.
            KindContext ctx = context_for(s, *commands, *confirmations, *paused_runs, mcp);
            handle(turn, out, ctx);
        };
    };
    registry.set("1", with_context(handle_command_turn));
    registry.set("2", with_context(handle_records_turn));
    registry.set("3", with_context(handle_learning_turn));
    // Kind "4" runs every text as an Agent task; its tools leave out the guardrail and saved
    // commands.
    registry.set("4", with_context(handle_agent_turn));

    // Kind "0" answers the module help itself and otherwise relays to the model, with the
    // matching records as context when the page asks for them.
    registry.set(
        "0", with_context([](const ports::Turn& turn, ports::ReplyWriter& out, KindContext& ctx) {
            if (answer_chat_locally(turn, out, ctx)) return;
            const RecordsContext context =
                turn.use_info ? records_context(turn, ctx) : RecordsContext{};
            if (!context.for_model.empty()) out.append(context.shown);
            relay_to_model(turn, out, ctx.services.model, context.for_model,
                           commands::user_folders(ctx.services, ctx.config_home));
        }));
}

}  // namespace tovak::agents

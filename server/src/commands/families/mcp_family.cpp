/*
 * Turns typed commands about MCP servers into steps and carries them out on an McpService. `parse`
 * fills a Step with an op (list, add, remove or call) and string arguments, and `continue_step`
 * may replace the arguments of a call. `effect`, `facts` and `pin` work on that Step before it
 * runs: the sentence for the user, what data it touches, and the text shown for an addition. `run`
 * then hands it to one private method per op. An addition counts as confirmed only if `pin` stored
 * its text first, because `add` compares that text with one it builds afresh.
 */
#include "commands/families/mcp_family.h"

#include "commands/chain.h"
#include "commands/trust_policy.h"
#include "desktop/user_paths.h"
#include "mcp/mcp_config.h"
#include "protocol/protocol.h"
#include "util/checked_input.h"
#include "util/text.h"

namespace tovak::commands {

namespace {

using util::action_link;
using util::escape_markdown;
using util::starts_with;
using util::trim;

// Key under which `pin` leaves the shown text for `add`. `parse` never sets it, so its absence
// means that nothing was pinned.
constexpr std::string_view kShownArg = "shown";
constexpr std::size_t kResultBound = 64 * 1024;
constexpr std::string_view kCallForm =
    "请写出服务和工具，参数写成 JSON 对象，例如：调用MCP工具“服务/工具”，参数```{}```";

// Whatever a server says (names, descriptions, results, errors) is outside text.
std::string outside(std::string_view text) {
    // Works from the inside out: the text is escaped and its markers defused before the quote goes
    // around it, so the quote's own syntax is not escaped along with the content.
    return protocol::quote(protocol::defuse_markers(escape_markdown(text)));
}

// Sets only the op and the arguments; family and source stay empty. The transparent `std::less<>`
// lets the map be searched with a string_view such as `kShownArg`.
Step make_step(std::string op, std::map<std::string, std::string, std::less<>> args = {}) {
    return Step{.family = {}, .op = std::move(op), .args = std::move(args), .source = {}};
}

std::string help_text() {
    return "- " +
           action_link("➕添加MCP服务", "input",
                       "添加MCP服务```{\"mcpServers\": {\"名称\": {\"command\": \"npx\", "
                       "\"args\": [\"-y\", \"包名\"]}}}```") +
           " 粘贴 mcpServers 配置；启动前会请您确认要运行的命令\n" + "- " +
           action_link("🧰查看MCP工具", "submit", "查看MCP工具") +
           action_link("▶️调用MCP工具", "input", "调用MCP工具“服务/工具”，参数```{}```") +
           action_link("🗑️删除MCP服务", "input", "删除MCP服务“名称”") + "\n" +
           "- MCP服务也可以在 设置 → MCP服务 中管理\n";
}

// What the confirmation of an addition shows: every server with what it starts.
std::string launches(const std::vector<mcp::ServerConfig>& servers) {
    // For a server a with lines x and y and a server b with line z this gives
    // “MCP服务“a”：x，y；MCP服务“b”：z”. The text is both shown and compared in `add`, so it must come out
    // the same each time for the same servers.
    std::string out;
    for (const auto& server : servers) {
        if (!out.empty()) out += "；";
        out += "MCP服务“" + util::show_invisible(server.name) + "”：";
        const auto lines = mcp::launch_lines(server);
        for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "，" : "") + lines[i];
    }
    return out;
}

// The two halves of the “服务/工具” a call is written with.
struct ToolTarget {
    std::string server;
    std::string tool;
};

// Splits at the first slash, so “files/read/all” means server “files” and tool “read/all”. Only
// for call steps: the argument is dereferenced unchecked, and `parse` sets it for no other op.
std::optional<ToolTarget> target_of(const Step& step) {
    const std::string& both = *step.arg("target");
    const std::size_t slash = both.find('/');
    if (slash == std::string::npos) return std::nullopt;
    return ToolTarget{both.substr(0, slash), both.substr(slash + 1)};
}

// Arguments travel as text and are parsed again here. `parse` starts them as “{}” and
// `continue_step` stores only objects, so the fallback to an empty object is a second line of
// defence.
nlohmann::json arguments_of(const Step& step) {
    return util::parse_bounded_json(*step.arg("arguments")).value_or(nlohmann::json::object());
}

// The switch has no default label, so a compiler that checks enum switches can point out a newly
// added Status. `stopped` leaves the switch and shares the final return.
std::string_view status_text(mcp::Status status) {
    switch (status) {
        case mcp::Status::ready:
            return "运行中";
        case mcp::Status::starting:
            return "启动中";
        case mcp::Status::failed:
            return "失败";
        case mcp::Status::stopped:
            break;
    }
    return "未启动";
}

// Has no field but the service reference, so what one method works out reaches a later one only
// through the Step's arguments.
class McpFamily final : public CommandFamily {
  public:
    explicit McpFamily(mcp::McpService& service) : service_(service) {}

    std::string_view name() const override { return kMcpFamily; }
    std::string help() const override { return help_text(); }

    // Has three outcomes: a step, an error text for a command that is recognised but incomplete,
    // and nullopt for text that is not one of these commands.
    ParsedStep parse(std::string_view text) const override {
        const std::vector<std::string> args = step_arguments(text);
        // A missing argument reads as an empty string, so the branches below need no check on how
        // many were given.
        const auto arg = [&](std::size_t i) { return i < args.size() ? trim(args[i]) : ""; };
        if (text == "查看MCP工具") return make_step("list");
        if (starts_with(text, "添加MCP服务")) {
            // Read here only to report bad JSON at once. The step keeps the raw text, and
            // `effect`, `pin` and `add` each read it again.
            auto servers = mcp::read_servers_json(arg(0));
            if (!servers) return tl::unexpected(escape_markdown(servers.error()));
            return make_step("add", {{"json", arg(0)}});
        }
        if (starts_with(text, "删除MCP服务")) {
            if (arg(0).empty())
                return tl::unexpected(std::string("请写出名称，例如：删除MCP服务“名称”"));
            return make_step("remove", {{"name", arg(0)}});
        }
        if (starts_with(text, "调用MCP工具")) {
            // An empty argument has no slash either, so this one test also covers a call without a
            // target.
            if (arg(0).find('/') == std::string::npos)
                return tl::unexpected(std::string(kCallForm));
            // The default “{}” makes a call without a 参数 clause complete and guarantees that later
            // code finds the argument.
            return make_step("call", {{"target", arg(0)}, {"arguments", "{}"}});
        }
        return std::nullopt;
    }

    // "调用MCP工具“服务/工具”，参数```{…}```": the arguments as a clause of the call.
    Continuation continue_step(Step& previous, std::string_view text) const override {
        // nullopt means the text is no clause of this step, which differs from the error below for
        // a clause that is malformed.
        if (previous.op != "call" || !starts_with(text, "参数")) return std::nullopt;
        const std::string params = trim(argument_after(text).value_or(""));
        const auto parsed = util::parse_bounded_json(params);
        // Valid JSON is not enough: [1] parses but is refused, because a tool's arguments have to
        // be an object.
        if (!parsed || !parsed->is_object()) return tl::unexpected(std::string(kCallForm));
        // Overwrites the “{}” from `parse`; a second 参数 clause would replace the first in the same
        // way.
        previous.args["arguments"] = params;
        return Continuation{tl::expected<void, std::string>{}};
    }

    std::optional<std::string> effect(const Step& step, const FactContext&) const override {
        if (step.op == "add") {
            auto servers = mcp::read_servers_json(*step.arg("json"));
            // Unreadable JSON gets no sentence here; `add` reads it again and reports the error.
            if (!servers) return std::nullopt;
            return "添加并允许启动" + launches(*servers);
        }
        if (step.op != "call") return std::nullopt;
        const auto target = target_of(step);
        const auto tool = target ? find_tool(*target) : std::nullopt;
        // Only a tool that was found and is judged harmless goes without a sentence. If the server
        // gives no tool list or has no tool of that name, `tool` is empty and the sentence is
        // still returned.
        if (tool && service_.harmless(target->server, *tool)) return std::nullopt;
        return service_call_sentence("MCP服务“" + (target ? target->server : "") + "”",
                                     target ? target->tool : "", arguments_of(step));
    }

    StepFacts facts(const Step& step, const FactContext&) const override {
        StepFacts facts;
        if (step.op != "call" && step.op != "list") return facts;
        // Whatever a server answers comes from outside; a tool's answer may be the user's data.
        facts.reads_untrusted = true;
        facts.reads_private = step.op == "call";
        // The target is looked up for a call only, since a list step has no such argument. What is
        // declared as sent is the JSON text of the arguments.
        if (const auto target = step.op == "call" ? target_of(step) : std::nullopt)
            facts.sends = Sending{"MCP服务“" + target->server + "”", Sending::What::Text,
                                  *step.arg("arguments")};
        return facts;
    }

    // The click confirms the servers exactly as they were shown.
    void pin(Step& step, const FactContext&) const override {
        if (step.op != "add") return;
        if (auto servers = mcp::read_servers_json(*step.arg("json")))
            step.args[std::string(kShownArg)] = launches(*servers);
    }

    tl::expected<StepResult, std::string> run(const Step& step, ChainState& state,
                                              CommandContext& ctx) override {
        // Anything that is not add, remove or list is taken as a call, so a new op needs its own
        // branch above the last line.
        if (step.op == "add") return add(step);
        if (step.op == "remove") return remove(step);
        if (step.op == "list") return StepResult{list(state)};
        return call(step, state, ctx);
    }

  private:
    // Returns nullopt both when the tool list cannot be had and when no tool has the name;
    // `effect` treats the two alike.
    std::optional<mcp::Tool> find_tool(const ToolTarget& target) const {
        auto tools = service_.client().tools(target.server);
        if (!tools) return std::nullopt;
        for (auto& tool : *tools) {
            if (tool.name == target.tool) return std::move(tool);
        }
        return std::nullopt;
    }

    tl::expected<StepResult, std::string> add(const Step& step) {
        auto servers = mcp::read_servers_json(*step.arg("json"));
        if (!servers) return tl::unexpected(escape_markdown(servers.error()));
        const std::string* shown = step.arg(kShownArg);
        // False when nothing was pinned or when the servers read now would be described
        // differently from what was shown. The servers are still saved then, but as unconfirmed.
        const bool confirmed = shown && *shown == launches(*servers);
        if (!service_.save_imported(*servers, confirmed))
            return tl::unexpected(std::string("保存MCP服务失败"));
        std::string out = "#### 🧰MCP服务\n\n";
        for (const auto& server : *servers)
            out += "- 已添加“" + escape_markdown(server.name) + "”\n";
        out += confirmed ? "\n已按确认的命令启用。" +
                               action_link("🧰查看MCP工具", "submit", "查看MCP工具")
                         : "\n安全护栏已关闭，没有人确认要运行的命令，所以这些服务不会启动；"
                           "请在 设置 → MCP服务 中确认后启用。";
        return StepResult{out + "\n"};
    }

    tl::expected<StepResult, std::string> remove(const Step& step) {
        const std::string& name = *step.arg("name");
        // Two levels of result: the outer one fails when the store does, the inner one is false
        // when no server has this name.
        auto gone = mcp::McpStore(service_.db()).remove(name);
        if (!gone) return tl::unexpected(std::string("删除MCP服务失败"));
        if (!*gone) return tl::unexpected("没有名为“" + escape_markdown(name) + "”的MCP服务");
        // Reached only after a server was really deleted, so a failed or empty removal leaves the
        // service as it was.
        service_.reconfigure();
        return StepResult{"🗑️已删除MCP服务“" + escape_markdown(name) + "”\n"};
    }

    // Builds two texts side by side: `out` is escaped Markdown for the reader, `plain` the bare
    // names and descriptions for the next step in the chain.
    std::string list(ChainState& state) {
        auto stored = mcp::McpStore(service_.db()).servers();
        if (!stored) return "读取MCP服务失败\n";
        if (stored->empty())
            return "#### 🧰MCP工具\n\n还没有MCP服务。" +
                   action_link("➕添加MCP服务", "input", "添加MCP服务```{\"mcpServers\": {}}```") +
                   "\n";
        std::string out = "#### 🧰MCP工具\n\n";
        std::string plain;
        for (const auto& server : *stored) {
            const std::string& name = server.config.name;
            out += "**" + escape_markdown(name) + "**　";
            // Tools are requested only from servers that are both enabled and confirmed. One that
            // is neither shows as 未启用, because the enabled flag is tested first.
            if (!server.config.enabled || !server.confirmed()) {
                out += server.config.enabled ? "未确认（在 设置 → MCP服务 中确认后启动）\n\n"
                                             : "未启用\n\n";
                continue;
            }
            auto tools = service_.client().tools(name);
            // Read after the tools were requested, so the status shown is the one that request
            // left behind.
            const mcp::ServerState state_now = service_.state_of(name);
            out += std::string(status_text(state_now.status));
            if (!tools) {
                out += "：" + outside(mcp::error_text(tools.error())) + "\n\n";
                continue;
            }
            out += "，" + std::to_string(tools->size()) + " 个工具\n\n";
            for (const auto& tool : *tools) {
                // A server that says nothing about read-only is not labelled as such.
                const bool read_only = tool.annotations.read_only.value_or(false);
                out += "- " + outside(tool.name) + (read_only ? "（只读）" : "") + " " +
                       action_link("▶️调用", "input",
                                   "调用MCP工具“" + name + "/" + tool.name + "”，参数```{}```") +
                       "：" + outside(util::ellipsize(tool.description, 120)) + "\n";
                // Carries the full description, while the list shown is cut with a limit of 120.
                plain += name + "/" + tool.name + "：" + tool.description + "\n";
            }
            out += "\n";
        }
        state.output = plain;
        return out;
    }

    tl::expected<StepResult, std::string> call(const Step& step, ChainState& state,
                                               CommandContext& ctx) {
        const auto target = target_of(step);
        if (!target) return tl::unexpected(std::string("请写成“服务/工具”"));
        mcp::CancelToken cancel;
        // The hook refers to the local token, so it has to be cleared before this method returns;
        // otherwise a later cancel would reach a destroyed object.
        ctx.out.set_cancel_hook([&cancel] { cancel.cancel(); });
        // Needs a name: an unnamed temporary would be destroyed at the end of this line instead of
        // lasting through the call.
        const mcp::ServerAsks::Attached attached(service_.asks(), target->server, ctx.out);
        mcp::CallOptions options;
        options.result_bound = kResultBound;
        options.cancel = &cancel;
        auto result = service_.call(target->server, target->tool, arguments_of(step), options);
        ctx.out.set_cancel_hook({});
        const std::string title = "MCP服务“" + escape_markdown(target->server) + "”的工具“" +
                                  escape_markdown(target->tool) + "”";
        // A call that yields no result fails the step. A result the tool itself marks as an error
        // does not: it is returned below with ❌ and its text.
        if (!result)
            return tl::unexpected("❌" + title + "：" + outside(mcp::error_text(result.error())));
        // The next step gets the raw text; escaping and quoting apply only to what is displayed.
        state.output = result->text;
        return StepResult{std::string(result->is_error ? "❌" : "✅") + title + "\n\n" +
                          outside(result->text.empty() ? "（没有内容）" : result->text) + "\n"};
    }

    // Not owned, so the service must outlive the family.
    mcp::McpService& service_;
};

}  // namespace

std::unique_ptr<CommandFamily> make_mcp_family(mcp::McpService& service) {
    return std::make_unique<McpFamily>(service);
}

void add_mcp_family(CommandRegistry& registry, mcp::McpService& service) {
    registry.add(make_mcp_family(service));
}

// The returned rule keeps its own UserFolders and does not refer back to `places`. On success it
// hands on the path as the check returned it, not as it was written.
mcp::RootRule mcp_root_rule(const ports::UserPlaces& places) {
    return [folders = desktop::UserFolders{places.home, places.config_home, places.app_data}](
               std::string_view written) -> tl::expected<std::string, std::string> {
        auto checked = desktop::changeable_user_path(folders, written);
        // The reason is shown as plain text (the settings page), not as Markdown.
        if (!checked) return tl::unexpected(util::unescape_markdown(checked.error()));
        return checked->string();
    };
}

}  // namespace tovak::commands

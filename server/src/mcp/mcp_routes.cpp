/*
 * Serves the HTTP routes through which a page lists, imports, edits, confirms, tests and removes
 * MCP servers, sets a choice per tool and reads logs and past calls. Handlers take their fields
 * from the posted JSON, work on a copy loaded through McpStore and save it; settings, confirm and
 * remove then call reconfigure so that the change takes effect. Confirming takes two requests to
 * the same route: the first returns a preview, and the second must post back exactly the text that
 * the server builds again for itself.
 */
#include "mcp/mcp_routes.h"

#include "mcp/mcp_config.h"
#include "protocol/protocol.h"
#include "util/checked_input.h"
#include "util/text.h"

namespace tovak::mcp {

namespace {

constexpr std::size_t kShownCalls = 100;
constexpr std::size_t kMaxRootChars = 1024;

// With exceptions switched off, a body that is not JSON parses to a discarded value, which is no
// object either. Handlers then see an empty form and answer with their own error for the missing
// field instead of throwing.
nlohmann::json posted(const http::Request& request) {
    const auto form = nlohmann::json::parse(protocol::decode_body(request.body), nullptr, false);
    return form.is_object() ? form : nlohmann::json::object();
}

http::Response answer(const nlohmann::json& value) { return http::Response::enveloped_json(value); }
http::Response failure(std::string_view why) { return answer({{"err", why}}); }

std::string text_of(const nlohmann::json& form, const char* key) {
    const auto found = form.find(key);
    return found != form.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string_view status_name(Status status) {
    switch (status) {
        case Status::starting:
            return "starting";
        case Status::ready:
            return "ready";
        case Status::failed:
            return "failed";
        case Status::stopped:
            break;
    }
    return "stopped";
}

nlohmann::json shown_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    nlohmann::json out = nlohmann::json::object();
    // Unlike shown_value, this leaves a plain value as it is, because the page posts it back to be
    // saved and written-out invisible characters would replace the real ones. The mask is turned
    // back into the stored value by restore_secrets.
    for (const auto& [k, v] : pairs) out[k] = looks_secret(k, v) ? std::string(kSecretMask) : v;
    return out;
}

// The server as `mcpServers` JSON would hold it, secrets masked: what the page edits.
nlohmann::json entry_json(const ServerConfig& c) {
    // The type is written out each time, so reading the entry back does not fall to the guess by
    // url in transport_of.
    nlohmann::json entry = {{"type", transport_name(c.transport)}};
    if (c.transport == Transport::stdio) {
        entry["command"] = c.command;
        entry["args"] = c.args;
        if (!c.env.empty()) entry["env"] = shown_pairs(c.env);
        if (!c.cwd.empty()) entry["cwd"] = c.cwd;
    } else {
        entry["url"] = c.url;
        if (!c.headers.empty()) entry["headers"] = shown_pairs(c.headers);
    }
    return nlohmann::json{{"mcpServers", {{c.name, entry}}}};
}

nlohmann::json tool_json(McpStore& store, const std::string& server, const Tool& tool) {
    // A tool without a stored choice shows as Default. The two annotations below are optional, so
    // false there can also mean that the server said nothing.
    const ToolChoice choice = store.tool_choice(server, tool.name).value_or(ToolChoice::Default);
    return {{"name", tool.name},
            {"title", tool.title},
            {"description", util::ellipsize(tool.description, 300)},
            {"read_only", tool.annotations.read_only.value_or(false)},
            {"destructive", tool.annotations.destructive.value_or(false)},
            {"choice", choice_name(choice)}};
}

nlohmann::json server_view(McpStore& store, const StoredServer& s, const ServerState& state) {
    const ServerConfig& c = s.config;
    nlohmann::json tools = nlohmann::json::array();
    for (const auto& tool : state.tools) tools.push_back(tool_json(store, c.name, tool));
    return {{"name", c.name},
            {"transport", transport_name(c.transport)},
            {"entry", entry_json(c).dump(2)},
            {"launch", launch_lines(c)},
            {"enabled", c.enabled},
            {"confirmed", s.confirmed()},
            {"start_with_server", c.start_with_server},
            {"timeout_ms", c.request_timeout.count()},
            {"roots", c.roots},
            {"sampling", s.sampling_allowed},
            {"status", status_name(state.status)},
            {"last_error", state.error ? error_text(*state.error) : std::string()},
            {"tool_count", state.tools.size()},
            {"tools", tools}};
}

nlohmann::json servers_reply(McpService& service) {
    McpStore store(service.db());
    auto stored = store.servers();
    if (!stored) return {{"err", "读取MCP服务失败"}};
    nlohmann::json list = nlohmann::json::array();
    for (const auto& server : *stored)
        list.push_back(server_view(store, server, service.state_of(server.config.name)));
    return {{"servers", list}};
}

// What the confirmation shows for these servers, as one text the page posts back.
std::string shown_text(const std::vector<ServerConfig>& servers) {
    // Import and confirm build this text again and compare it as a whole string, so it must come
    // out the same for the same servers: anything that varies between two requests, such as a time
    // or a status, would make each confirmation fail.
    std::string out;
    for (const auto& server : servers) {
        out += "MCP服务“" + util::show_invisible(server.name) + "”\n";
        for (const auto& line : launch_lines(server)) out += "  " + line + "\n";
    }
    return out;
}

nlohmann::json preview(const std::vector<ServerConfig>& servers) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& server : servers)
        list.push_back({{"name", server.name}, {"launch", launch_lines(server)}});
    return {{"preview", list}, {"shown", shown_text(servers)}};
}

// An edited entry may post the mask back for a secret it keeps: the stored value, as long as
// it still goes to the same program or address.
tl::expected<void, std::string> restore_secrets(ServerConfig& edited, const ServerConfig& before) {
    // A masked value is filled in only while the server keeps its transport, command, arguments
    // and url. Otherwise a stored key would go to a new program or address without being typed
    // again.
    const bool moved = edited.transport != before.transport || edited.command != before.command ||
                       edited.args != before.args || edited.url != before.url;
    for (auto* pairs : {&edited.env, &edited.headers}) {
        const auto& old = pairs == &edited.env ? before.env : before.headers;
        for (auto& [k, v] : *pairs) {
            if (v != kSecretMask) continue;
            if (moved)
                return tl::unexpected(std::string("更改命令或地址时，请重新填写密钥“" + k + "”"));
            // The match is by exact name. If API_KEY is stored as abc, a posted API_KEY with the
            // mask becomes abc; a renamed NEW_KEY with the mask finds nothing, keeps the mask and
            // is refused just below.
            for (const auto& [ok, ov] : old) {
                if (ok == k) v = ov;
            }
            if (v == kSecretMask) return tl::unexpected("请填写“" + k + "”的值");
        }
    }
    return {};
}

tl::expected<std::vector<ServerConfig>, std::string> imported(McpService& service,
                                                              const nlohmann::json& form) {
    auto servers = read_servers_json(text_of(form, "json"));
    if (!servers) return servers;
    const std::string replace = text_of(form, "replace");
    if (replace.empty()) {
        // A new server has no stored value behind the mask, so accepting it would save the
        // asterisks themselves as the key.
        for (const auto& server : *servers) {
            for (const auto* pairs : {&server.env, &server.headers}) {
                for (const auto& [k, v] : *pairs) {
                    if (v == kSecretMask) return tl::unexpected("请填写“" + k + "”的值");
                }
            }
        }
        return servers;
    }
    if (servers->size() != 1) return tl::unexpected(std::string("修改时只能写一个MCP服务"));
    auto before = McpStore(service.db()).server(replace);
    if (!before || !*before) return tl::unexpected(std::string("没有这个MCP服务"));
    ServerConfig& edited = servers->front();
    // The enabled flag comes from the stored server, so "disabled" in the edited text has no
    // effect; entry_json does not write it out, and settings_route is where it changes.
    edited.enabled = (*before)->config.enabled;
    if (auto ok = restore_secrets(edited, (*before)->config); !ok)
        return tl::unexpected(ok.error());
    return servers;
}

http::Response import_route(McpService& service, const http::Request& request) {
    const nlohmann::json form = posted(request);
    auto servers = imported(service, form);
    if (!servers) return failure(servers.error());
    const auto confirm = form.find("confirm");
    if (confirm == form.end()) return answer(preview(*servers));
    // The text is built from the JSON of this request, not remembered from the preview, so a
    // command altered between the two requests no longer matches and nothing is saved.
    if (!confirm->is_string() || confirm->get<std::string>() != shown_text(*servers))
        return failure("确认的内容与要保存的不一致，请重新导入");
    const std::string replace = text_of(form, "replace");
    // Only an edit that changes the name gets here. The test for a taken name comes before the
    // removal, so a refused rename leaves the old record in place. The old record can go before
    // the save because restore_secrets has already copied its secrets into the edited server.
    if (!replace.empty() && replace != servers->front().name) {
        if (auto existing = McpStore(service.db()).server(servers->front().name);
            existing && *existing)
            return failure("已有名为“" + servers->front().name + "”的MCP服务");
        if (auto gone = McpStore(service.db()).remove(replace); !gone) return failure("保存失败");
    }
    if (auto saved = service.save_imported(*servers, true); !saved) return failure("保存失败");
    return answer(servers_reply(service));
}

tl::expected<StoredServer, std::string> stored(McpService& service, const nlohmann::json& form) {
    auto found = McpStore(service.db()).server(text_of(form, "name"));
    if (!found) return tl::unexpected(std::string("读取MCP服务失败"));
    if (!*found) return tl::unexpected(std::string("没有这个MCP服务"));
    return std::move(**found);
}

http::Response confirm_route(McpService& service, const http::Request& request) {
    const nlohmann::json form = posted(request);
    auto server = stored(service, form);
    if (!server) return failure(server.error());
    // The text is built from the stored server, so a page that still shows an earlier command is
    // refused if the record has changed since.
    const std::vector<ServerConfig> one = {server->config};
    const auto confirm = form.find("confirm");
    if (confirm == form.end()) return answer(preview(one));
    if (!confirm->is_string() || confirm->get<std::string>() != shown_text(one))
        return failure("确认的内容与要启动的不一致，请重新确认");
    // The fingerprint is stored rather than the confirmed text, because it holds the values that
    // the text masks: a later change to a key alone gives a different fingerprint, though the
    // lines on the page look the same.
    server->confirmed_launch = launch_fingerprint(server->config);
    if (!McpStore(service.db()).save(*server)) return failure("保存失败");
    service.reconfigure();
    return answer(servers_reply(service));
}

tl::expected<void, std::string> apply_settings(const McpService& service, StoredServer& server,
                                               const nlohmann::json& form) {
    ServerConfig& c = server.config;
    // Each name is paired with a pointer to the field it sets. A missing key or a value that is no
    // boolean leaves the field alone, whereas a wrong type in "timeout_ms" or "roots" is an error.
    for (auto [key, flag] :
         {std::pair{"enabled", &c.enabled}, std::pair{"start_with_server", &c.start_with_server},
          std::pair{"sampling", &server.sampling_allowed}}) {
        if (const auto found = form.find(key); found != form.end() && found->is_boolean())
            *flag = found->get<bool>();
    }
    if (const auto found = form.find("timeout_ms"); found != form.end()) {
        // The type is tested first because get on a string would throw. Both ends are allowed:
        // 1000 and 3600000 pass, 999 and 1500.5 do not.
        if (!found->is_number_integer() || found->get<std::int64_t>() < 1000 ||
            found->get<std::int64_t>() > 3'600'000)
            return tl::unexpected(std::string("时间限制应在 1 秒到 1 小时之间"));
        c.request_timeout = std::chrono::milliseconds(found->get<std::int64_t>());
    }
    // A posted list replaces the old one as a whole, so an empty list clears the roots, while a
    // form without the key keeps them.
    if (const auto found = form.find("roots"); found != form.end()) {
        if (!found->is_array()) return tl::unexpected(std::string("允许的文件夹应是列表"));
        std::vector<std::string> written;
        for (const auto& root : *found) {
            if (!root.is_string()) return tl::unexpected(std::string("允许的文件夹应是路径"));
            const std::string path = util::trim(root.get<std::string>());
            if (path.empty()) continue;
            // The bound counts bytes: a path of 341 three-byte characters has 1023 and fits, one
            // of 342 has 1026 and does not.
            if (path.size() > kMaxRootChars || !util::is_printable_line(path))
                return tl::unexpected("“" + util::show_invisible(path) + "”不是可用的路径");
            written.push_back(path);
        }
        auto roots = service.checked_roots(written);
        if (!roots) return tl::unexpected(roots.error());
        c.roots = std::move(*roots);
    }
    // The whole server is checked again, which also applies the limit on the number of roots.
    return check_server(c);
}

http::Response settings_route(McpService& service, const http::Request& request) {
    const nlohmann::json form = posted(request);
    auto server = stored(service, form);
    if (!server) return failure(server.error());
    // On an error the copy may already hold some of the new settings, but it is dropped here
    // unsaved. None of these settings enters launch_fingerprint, so changing them leaves the
    // fingerprint as it was.
    if (auto ok = apply_settings(service, *server, form); !ok) return failure(ok.error());
    if (!McpStore(service.db()).save(*server)) return failure("保存失败");
    service.reconfigure();
    return answer(servers_reply(service));
}

http::Response test_route(McpService& service, const http::Request& request) {
    auto server = stored(service, posted(request));
    if (!server) return failure(server.error());
    // The test really starts the program or connects to the address, so it needs the same
    // confirmation as a normal start.
    if (!server->confirmed()) return failure("请先确认要启动的命令");
    const auto tested = service.client().test(server->config);
    const bool ready = tested.state.status == Status::ready;
    const std::string text =
        ready ? "连接成功，有 " + std::to_string(tested.state.tools.size()) + " 个工具"
              : "连接失败：" + (tested.state.error ? error_text(*tested.state.error)
                                                   : std::string("原因不明"));
    // A failed test is still a normal answer with "ok" false, not an "err", so the log reaches the
    // page along with the reason.
    return answer({{"ok", ready}, {"text", text}, {"log", tested.log}});
}

nlohmann::json calls_reply(McpService& service, const std::string& server) {
    auto calls = McpStore(service.db()).calls(kShownCalls, server);
    if (!calls) return {{"err", "读取调用记录失败"}};
    nlohmann::json list = nlohmann::json::array();
    for (const auto& call : *calls) {
        list.push_back({{"at", std::chrono::duration_cast<std::chrono::milliseconds>(
                                   call.at.time_since_epoch())
                                   .count()},
                        {"server", call.server},
                        {"tool", call.tool},
                        {"outcome", call.outcome},
                        {"arguments", call.arguments}});
    }
    return {{"calls", list}};
}

}  // namespace

// The handlers keep a reference to service, not a copy, so it has to live as long as the table can
// call them.
void register_mcp_routes(http::RouteTable& table, McpService& service) {
    const http::Guard guard{.request_id = true};
    table.add("GET", "/v0/mcp/servers", guard,
              [&service](const http::Request&) { return answer(servers_reply(service)); });
    table.add("POST", "/v0/mcp/import", guard,
              [&service](const http::Request& request) { return import_route(service, request); });
    table.add("POST", "/v0/mcp/confirm", guard,
              [&service](const http::Request& request) { return confirm_route(service, request); });
    table.add("POST", "/v0/mcp/settings", guard, [&service](const http::Request& request) {
        return settings_route(service, request);
    });
    table.add("POST", "/v0/mcp/remove", guard, [&service](const http::Request& request) {
        auto gone = McpStore(service.db()).remove(text_of(posted(request), "name"));
        // The result has two levels: the outer one tells whether the store worked, the inner one
        // whether there was such a server. reconfigure runs only after a real removal.
        if (!gone) return failure("删除失败");
        if (!*gone) return failure("没有这个MCP服务");
        service.reconfigure();
        return answer(servers_reply(service));
    });
    table.add("POST", "/v0/mcp/tool", guard, [&service](const http::Request& request) {
        const nlohmann::json form = posted(request);
        const auto choice = choice_from_name(text_of(form, "choice"));
        if (!choice) return failure("选择无效");
        // The lookup only makes sure that the server exists. The tool name is not compared with
        // the server's list, so a choice can be stored while the server is stopped and lists
        // nothing.
        auto server = stored(service, {{"name", text_of(form, "server")}});
        if (!server) return failure(server.error());
        if (!McpStore(service.db())
                 .set_tool_choice(server->config.name, text_of(form, "tool"), *choice))
            return failure("保存失败");
        return answer(servers_reply(service));
    });
    table.add("POST", "/v0/mcp/log", guard, [&service](const http::Request& request) {
        return answer({{"log", service.client().log(text_of(posted(request), "name"))}});
    });
    table.add("GET", "/v0/mcp/calls", guard, [&service](const http::Request& request) {
        // Without "server" in the query, an empty name is passed on to the store.
        const auto server = request.query.find("server");
        return answer(
            calls_reply(service, server == request.query.end() ? std::string() : server->second));
    });
    // Starting a program and listing its tools may take its whole time limit.
    table.add(
        "POST", "/v0/mcp/test", guard,
        [&service](const http::Request& request) { return test_route(service, request); },
        http::Pool::Held);
}

}  // namespace tovak::mcp

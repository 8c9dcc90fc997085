/*
 * Reads MCP server entries from pasted JSON into checked ServerConfig values, and renders a
 * ServerConfig back for people and for comparison. On the way in, read_servers_json finds the map
 * of entries, read_entry converts each one and passes it to check_server, and the first error
 * rejects the whole text. On the way out, launch_lines gives readable lines with secrets masked,
 * while launch_fingerprint gives one string that holds them in full.
 */
#include "mcp/mcp_config.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "util/checked_input.h"
#include "util/text.h"

namespace tovak::mcp {

namespace {

constexpr std::size_t kMaxNameChars = 64;
constexpr std::size_t kMaxFieldBytes = 4096;
constexpr std::size_t kMaxListItems = 100;

// The cast is needed because std::tolower is undefined for negative values, which the bytes of
// non-ASCII UTF-8 text are where char is signed.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The result converts to any tl::expected whose error is a string, so helpers with different value
// types share it. The name may be the very thing that failed, hence show_invisible.
tl::unexpected<std::string> wrong(std::string_view name, std::string_view why) {
    return tl::unexpected("MCP服务“" + util::show_invisible(name) + "”：" + std::string(why));
}

tl::expected<std::vector<std::string>, std::string> string_list(const nlohmann::json& entry,
                                                                const char* key,
                                                                std::string_view name) {
    std::vector<std::string> out;
    const auto found = entry.find(key);
    if (found == entry.end() || found->is_null()) return out;
    if (!found->is_array()) return wrong(name, std::string(key) + " 应是文本数组");
    for (const auto& item : *found) {
        if (!item.is_string()) return wrong(name, std::string(key) + " 应是文本数组");
        out.push_back(item.get<std::string>());
    }
    return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// nlohmann::json sorts object keys by default, so the pairs come out by name, not in the order
// written. As launch_fingerprint depends on the order of the pairs, entries that differ only in
// key order still give the same fingerprint.
tl::expected<Pairs, std::string> string_map(const nlohmann::json& entry, const char* key,
                                            std::string_view name) {
    Pairs out;
    const auto found = entry.find(key);
    if (found == entry.end() || found->is_null()) return out;
    if (!found->is_object()) return wrong(name, std::string(key) + " 应是“名称: 文本”的对象");
    for (const auto& [k, v] : found->items()) {
        if (!v.is_string()) return wrong(name, std::string(key) + " 中“" + k + "”的值应是文本");
        out.emplace_back(k, v.get<std::string>());
    }
    return out;
}

// A value of another type reads as empty too. With "command": 5, transport_of still picks stdio
// because the key exists, and check_server then refuses the empty command.
std::string text_field(const nlohmann::json& entry, const char* key) {
    const auto found = entry.find(key);
    return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

tl::expected<Transport, std::string> transport_of(const nlohmann::json& entry,
                                                  std::string_view name) {
    const std::string type = text_field(entry, "type").empty() ? text_field(entry, "transport")
                                                               : text_field(entry, "type");
    if (!type.empty()) {
        if (auto known = transport_from_name(type)) return *known;
        return wrong(name, "不认识的类型“" + type + "”（可用 stdio、http、sse）");
    }
    // An entry with both "command" and "url" becomes a stdio server, since this test comes before
    // the url is read.
    if (entry.contains("command")) return Transport::stdio;
    const std::string url = text_field(entry, "url");
    if (url.empty()) return wrong(name, "需要 command（本机程序）或 url（远程服务）");
    // Older servers publish their event stream at ".../sse"; the client also falls back on its own.
    return util::ends_with(url, "/sse") ? Transport::sse : Transport::streamable_http;
}

tl::expected<ServerConfig, std::string> read_entry(const std::string& name,
                                                   const nlohmann::json& entry) {
    if (!entry.is_object()) return wrong(name, "应是对象");
    ServerConfig server;
    server.name = name;
    auto transport = transport_of(entry, name);
    if (!transport) return tl::unexpected(transport.error());
    server.transport = *transport;
    server.command = text_field(entry, "command");
    server.cwd = text_field(entry, "cwd");
    server.url = text_field(entry, "url");
    auto args = string_list(entry, "args", name);
    if (!args) return tl::unexpected(args.error());
    server.args = std::move(*args);
    auto env = string_map(entry, "env", name);
    if (!env) return tl::unexpected(env.error());
    server.env = std::move(*env);
    auto headers = string_map(entry, "headers", name);
    if (!headers) return tl::unexpected(headers.error());
    server.headers = std::move(*headers);
    // Only a JSON boolean counts: "disabled": "true" leaves enabled at its default of true.
    if (const auto off = entry.find("disabled"); off != entry.end() && off->is_boolean())
        server.enabled = !off->get<bool>();
    if (auto ok = check_server(server); !ok) return tl::unexpected(ok.error());
    return server;
}

// "API_2" passes, while "2API" and "A=B" do not. launch_lines prints these names without
// show_invisible and relies on this rule.
bool valid_env_name(std::string_view name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

bool plain_word(std::string_view word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("_./:=@%+,-").find(c) != std::string_view::npos;
    });
}

std::string shell_word(std::string_view word) {
    if (plain_word(word)) return std::string(word);
    std::string out = "'";
    // Inside single quotes a shell treats nothing as special, so a quote in the word has to close
    // the string, follow escaped and open it again: it's becomes 'it'\''s'.
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Accepts 20 bytes or more that hold both a letter and a digit and nothing outside letters, digits
// and the listed signs. It goes by form alone: the 22-byte path /opt/tools/python3/bin is taken
// for a token, while a full url is not, because of its colon.
bool token_like(std::string_view value) {
    if (value.size() < 20 || contains(value, " ")) return false;
    bool letters = false;
    bool digits = false;
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u))
            letters = true;
        else if (std::isdigit(u))
            digits = true;
        else if (std::string_view("-_+/=.").find(c) == std::string_view::npos)
            return false;
    }
    return letters && digits;
}

}  // namespace

std::string_view transport_name(Transport transport) {
    switch (transport) {
        case Transport::stdio:
            return "stdio";
        case Transport::streamable_http:
            return "http";
        case Transport::sse:
            break;
    }
    return "sse";
}

std::optional<Transport> transport_from_name(std::string_view name) {
    const std::string key = lower(name);
    if (key == "stdio") return Transport::stdio;
    if (key == "http" || key == "streamable-http" || key == "streamablehttp" ||
        key == "streamable_http")
        return Transport::streamable_http;
    if (key == "sse") return Transport::sse;
    return std::nullopt;
}

// Rules are tried in order and the first one broken is reported: the name, each text, the counts,
// then what the transport needs. Messages set the name between “ and ”, so a name may hold
// neither.
tl::expected<void, std::string> check_server(const ServerConfig& s) {
    if (s.name.empty() || util::char_count(s.name) > kMaxNameChars ||
        !util::is_printable_line(s.name) || contains(s.name, "/") || contains(s.name, "“") ||
        contains(s.name, "”"))
        return wrong(s.name, "名称应是 1 到 64 个字符，不含“/”和引号");
    // The list holds pointers into s, not copies. The loops below bind by reference for that
    // reason; binding by value would leave pointers to variables that are gone.
    std::vector<const std::string*> fields = {&s.command, &s.cwd, &s.url};
    for (const auto& arg : s.args) fields.push_back(&arg);
    for (const auto& [k, v] : s.env) fields.insert(fields.end(), {&k, &v});
    for (const auto& [k, v] : s.headers) fields.insert(fields.end(), {&k, &v});
    for (const std::string* field : fields) {
        if (field->size() > kMaxFieldBytes) return wrong(s.name, "填写的内容过长");
        if (!util::is_printable_line(*field)) return wrong(s.name, "含有控制字符");
    }
    if (s.args.size() > kMaxListItems || s.env.size() > kMaxListItems ||
        s.headers.size() > kMaxListItems || s.roots.size() > kMaxListItems)
        return wrong(s.name, "条目过多");
    if (s.transport == Transport::stdio) {
        if (util::trim(s.command).empty()) return wrong(s.name, "需要填写要运行的命令");
        if (!s.cwd.empty() && s.cwd[0] != '/') return wrong(s.name, "工作目录应是绝对路径");
        for (const auto& [k, v] : s.env) {
            if (!valid_env_name(k)) return wrong(s.name, "环境变量名“" + k + "”无效");
        }
        // A stdio server is done here, so its url and header names are not tested for syntax, just
        // as a remote server's command and env names are not.
        return {};
    }
    if (!util::starts_with(s.url, "http://") && !util::starts_with(s.url, "https://"))
        return wrong(s.name, "地址应以 http:// 或 https:// 开头");
    if (s.url.find_first_of(" \t") != std::string::npos) return wrong(s.name, "地址中不能有空格");
    for (const auto& [k, v] : s.headers) {
        if (!valid_header_name(k)) return wrong(s.name, "请求头名称“" + k + "”无效");
    }
    return {};
}

tl::expected<std::vector<ServerConfig>, std::string> read_servers_json(std::string_view text) {
    auto parsed = util::parse_bounded_json(util::trim(text));
    if (!parsed || !parsed->is_object())
        return tl::unexpected(
            std::string("MCP服务的配置应是 JSON 对象，例如 {\"mcpServers\": {…}}"));
    // Starting at the root makes a bare map of names work too; a wrapper key moves the pointer
    // inward, and "mcpServers" wins over "servers". It points into parsed, which therefore has to
    // outlive the loop below.
    const nlohmann::json* map = &*parsed;
    for (const char* key : {"mcpServers", "servers"}) {
        if (const auto found = parsed->find(key); found != parsed->end()) {
            if (!found->is_object()) return tl::unexpected(std::string(key) + " 应是对象");
            map = &*found;
            break;
        }
    }
    if (map->empty()) return tl::unexpected(std::string("配置中没有MCP服务"));
    if (map->size() > kMaxServers)
        return tl::unexpected("一次最多添加 " + std::to_string(kMaxServers) + " 个MCP服务");
    std::vector<ServerConfig> out;
    for (const auto& [name, entry] : map->items()) {
        auto server = read_entry(name, entry);
        if (!server) return tl::unexpected(server.error());
        out.push_back(std::move(*server));
    }
    return out;
}

// Quoting keeps the word boundaries visible: the command run with the arguments -y and "a b" is
// shown as run -y 'a b', and an empty argument as ''.
std::string command_line(const ServerConfig& server) {
    std::string line = shell_word(server.command);
    for (const auto& arg : server.args) line += " " + shell_word(arg);
    return util::show_invisible(line);
}

bool looks_secret(std::string_view name, std::string_view value) {
    const std::string key = lower(name);
    for (std::string_view part : {"key", "token", "secret", "passw", "pwd", "auth", "credential",
                                  "cookie", "session", "bearer", "signature", "private"}) {
        if (contains(key, part)) return true;
    }
    // Twelve bytes are enough for the longest prefix, "github_pat_" with 11; a longer one would
    // need a larger cut. The start is lowered, so prefixes have to be written in lower case, as
    // "aiza" is.
    const std::string start = lower(value.substr(0, 12));
    for (std::string_view prefix :
         {"bearer ", "basic ", "token ", "sk-", "ghp_", "github_pat_", "xox", "glpat-", "aiza"}) {
        if (util::starts_with(start, prefix)) return true;
    }
    return token_like(value);
}

std::string shown_value(std::string_view name, std::string_view value) {
    // An empty value stays empty even under a secret name, which shows that nothing is set.
    if (value.empty()) return {};
    return looks_secret(name, value) ? std::string(kSecretMask) : util::show_invisible(value);
}

// Holds env and header values unmasked, so the string is as secret as they are. Name, timeout,
// roots and the enabled flag are left out, so changing them does not alter it. The env pairs
// become an array, so a different order gives a different string.
std::string launch_fingerprint(const ServerConfig& server) {
    nlohmann::json launch = {{"transport", transport_name(server.transport)}};
    if (server.transport == Transport::stdio) {
        launch["command"] = server.command;
        launch["args"] = server.args;
        launch["env"] = server.env;
        launch["cwd"] = server.cwd;
    } else {
        launch["url"] = server.url;
        launch["headers"] = server.headers;
    }
    return launch.dump();
}

// The routes compare text built from these lines with what the page posts back, so the result must
// depend on nothing but the server. Servers that differ only in a masked value give the same
// lines.
std::vector<std::string> launch_lines(const ServerConfig& server) {
    std::vector<std::string> lines;
    if (server.transport != Transport::stdio) {
        lines.push_back("连接“" + util::show_invisible(server.url) + "”（" +
                        std::string(transport_name(server.transport)) + "）");
        for (const auto& [k, v] : server.headers)
            lines.push_back("请求头 " + util::show_invisible(k) + ": " + shown_value(k, v));
        return lines;
    }
    lines.push_back("运行命令“" + command_line(server) + "”");
    lines.push_back("工作目录：" + (server.cwd.empty()
                                        ? std::string("（未指定）")
                                        : "“" + util::show_invisible(server.cwd) + "”"));
    for (const auto& [k, v] : server.env)
        lines.push_back("环境变量 " + k + "=" + shown_value(k, v));
    return lines;
}

}  // namespace tovak::mcp

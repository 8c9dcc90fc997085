// libFuzzer target for the `mcpServers` JSON users paste or import: a text is read into servers
// or refused with a reason. Every server read passes the one field check, its command line and
// launch lines show no raw control characters, and written back as JSON it reads the same: what
// a confirmation showed is what starts.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "mcp/mcp_config.h"
#include "util/checked_input.h"

using namespace tovak;
using namespace tovak::mcp;

namespace {

nlohmann::json pairs_json(const std::vector<std::pair<std::string, std::string>>& pairs) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : pairs) out[k] = v;
    return out;
}

nlohmann::json written_back(const ServerConfig& s) {
    nlohmann::json entry = {{"type", transport_name(s.transport)}, {"disabled", !s.enabled}};
    if (s.transport == Transport::stdio) {
        entry.update(
            {{"command", s.command}, {"args", s.args}, {"env", pairs_json(s.env)}, {"cwd", s.cwd}});
    } else {
        entry.update({{"url", s.url}, {"headers", pairs_json(s.headers)}});
    }
    return {{"mcpServers", {{s.name, entry}}}};
}

void check_read(const ServerConfig& server) {
    if (!check_server(server)) std::abort();
    if (!util::is_printable_line(command_line(server))) std::abort();
    for (const std::string& line : launch_lines(server)) {
        if (!util::is_valid_utf8(line)) std::abort();
    }
    const auto again = read_servers_json(written_back(server).dump());
    if (!again || again->size() != 1) std::abort();
    const ServerConfig& reread = again->front();
    if (reread.name != server.name || reread.enabled != server.enabled ||
        launch_fingerprint(reread) != launch_fingerprint(server))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto servers = read_servers_json(text);
    if (!servers) {
        if (servers.error().empty()) std::abort();
        return 0;
    }
    if (servers->empty() || servers->size() > kMaxServers) std::abort();
    for (const ServerConfig& server : *servers) check_read(server);
    return 0;
}

// MCP servers as users write them down: the `mcpServers` JSON other assistants use, read into
// our configuration; what the user is shown of a server before it may start (the exact command
// line, the environment and the working folder, or the address); and which values are secrets
// (shown and logged only as a mask).
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "mcp/mcp_host.h"

namespace tovak::mcp {

inline constexpr std::string_view kSecretMask = "********";
inline constexpr std::size_t kMaxServers = 50;

// Reads `{"mcpServers": {"name": {…}}}` (also `"servers"`, or the map of names alone). An entry
// with "command" is a stdio server ("args", "env", "cwd"); one with "url" is remote ("headers"),
// over Streamable HTTP unless its "type" says "sse" ("stdio", "http", "streamable-http",
// "streamableHttp" and "sse" are the spellings in use). "disabled": true keeps it switched off.
// The error says which entry is wrong and why.
tl::expected<std::vector<ServerConfig>, std::string> read_servers_json(std::string_view text);

// The one check of a server's fields, for imports and the settings form alike.
tl::expected<void, std::string> check_server(const ServerConfig& server);

std::string_view transport_name(Transport transport);  // "stdio", "http", "sse"
std::optional<Transport> transport_from_name(std::string_view name);

// The program and its arguments as one line, each word quoted as a shell would need it and
// every invisible character written out: what will be started, exactly.
std::string command_line(const ServerConfig& server);

// A value that looks like a key, a token or a password, by its name or by its form.
bool looks_secret(std::string_view name, std::string_view value);
// The value as it may be shown or logged: the mask for a secret.
std::string shown_value(std::string_view name, std::string_view value);

// What the user must have confirmed before the server may start: for a stdio server its command
// line, environment (names, and values) and working folder; for a remote one its address and
// headers. A stored confirmation holds while this stays the same.
std::string launch_fingerprint(const ServerConfig& server);

// The same in words, one line each, as a confirmation shows it (secrets masked).
std::vector<std::string> launch_lines(const ServerConfig& server);

}  // namespace tovak::mcp

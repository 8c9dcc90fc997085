#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

// Checks on text and JSON that come from outside the process (requests, backups, providers).
namespace tovak::util {

bool is_valid_utf8(std::string_view text);

// Valid UTF-8 without control characters (C0, DEL, C1): names and one-line settings.
bool is_printable_line(std::string_view text);

// Valid UTF-8 whose only control characters are tab, line feed and carriage return.
bool is_plain_text(std::string_view text);

inline constexpr std::size_t kMaxJsonBytes = 1024 * 1024;
inline constexpr int kMaxJsonDepth = 32;

// Parses JSON that is at most `max_bytes` long and nests arrays and objects at most
// `max_depth` deep; nothing otherwise (or when it is no JSON). Deep nesting is refused before
// parsing, since the parser and the value it builds use stack and memory per level.
std::optional<nlohmann::json> parse_bounded_json(std::string_view text,
                                                 std::size_t max_bytes = kMaxJsonBytes,
                                                 int max_depth = kMaxJsonDepth);

}  // namespace tovak::util

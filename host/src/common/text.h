// Small text helpers shared by the services: letter case of ASCII and percent-decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovak::common {

// Equal when only ASCII letters differ in case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// Decodes "%XX" escapes (either case of hex digit); other bytes stay as they are. nullopt for a
// "%" without two hex digits after it and for an escaped NUL ("%00"), which no path may hold.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace tovak::common

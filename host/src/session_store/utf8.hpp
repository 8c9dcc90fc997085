#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovak::session_store {

// Checks that bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF). Returns nullopt when valid, otherwise the decoder's message:
// "invalid utf-8 sequence of N bytes from index I" for a bad sequence, or
// "incomplete utf-8 byte sequence from index I" when the input ends inside a character.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace tovak::session_store

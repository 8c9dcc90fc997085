// Checking and repairing UTF-8, the way the Host's texts reach the page.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovak::common {

// Where well-formed UTF-8 ends: the index of the first bad byte and the length of the
// bad sequence there, or no length when the input ends inside a character.
struct Utf8Problem {
    std::size_t valid_up_to;
    std::optional<std::size_t> invalid_length;
};

std::optional<Utf8Problem> find_utf8_problem(std::string_view bytes);

// Checks that bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF). Returns nullopt when valid, otherwise the decoder's message:
// "invalid utf-8 sequence of N bytes from index I" for a bad sequence, or
// "incomplete utf-8 byte sequence from index I" when the input ends inside a character.
std::optional<std::string> utf8_error(std::string_view bytes);

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace tovak::common

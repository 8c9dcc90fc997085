// Base64 with the standard alphabet and padding, for ciphertexts users paste and for pictures
// providers send; lowercase hex for digests and random tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovak::util {

std::string base64_encode(std::string_view bytes);
// White space (a pasted line break) is skipped; nullopt for anything else that is not Base64.
std::optional<std::string> base64_decode(std::string_view text);

std::string hex_encode(std::string_view bytes);

}  // namespace tovak::util

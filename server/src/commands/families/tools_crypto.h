// The sealed form of 加密/解密: 0x01 ‖ salt (16) ‖ nonce (12) ‖ AES-256-GCM ciphertext ‖ tag (16),
// the key derived from the passphrase with scrypt (N=16384, r=8, p=1). Texts travel as Base64 of
// those bytes, files as the bytes themselves. The Web UI's palette carries a sample in this form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tovak::commands {

// A fresh salt and nonce every time, so equal inputs never give equal outputs.
tl::expected<std::string, std::string> seal(std::string_view plain, std::string_view passphrase);

// The plain bytes, or an error text when the key is wrong or the bytes are damaged (the tag
// decides: nothing unauthenticated is ever returned).
tl::expected<std::string, std::string> unseal(std::string_view sealed, std::string_view passphrase);

}  // namespace tovak::commands

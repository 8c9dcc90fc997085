#pragma once

#include <string>
#include <string_view>

namespace tovak::session_store {

// The 11-byte key compiled in from the build setting.
std::string_view scramble_key();

// XORs byte i with key byte (i mod key length); the same call scrambles and unscrambles.
// The key cycle always starts at the first byte of data.
void scramble_bytes(std::string& data, std::string_view key = scramble_key());

}  // namespace tovak::session_store

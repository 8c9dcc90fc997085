/*
 * Derives a key by hashing the key file's bytes with a compiled-in suffix, and caches the first
 * result under a mutex.
 */
#include "request_key/request_key.h"

#include "common/utf8.h"
#include "platform/platform.h"

namespace tovak::request_key {

std::string_view key_suffix() {
    static_assert(sizeof(TOVAK_MK_SUFFIX) - 1 == 6, "the key suffix must be 6 bytes");
    return {TOVAK_MK_SUFFIX, sizeof(TOVAK_MK_SUFFIX) - 1};
}

std::string derive_request_key(std::string_view key_file_bytes, std::string_view suffix) {
    std::string input(key_file_bytes);
    input.append(suffix);
    return platform::sha256_hex(input);
}

RequestKey::RequestKey(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

std::string RequestKey::get() {
    std::lock_guard guard(mutex_);
    // An empty cached_ means no key yet; it can serve as that marker because a derived key is 64
    // hex digits.
    if (!cached_.empty()) return cached_;
    const auto text = platform::read_whole_file(key_file_);
    if (!text || text->empty() || common::utf8_error(*text)) return {};
    cached_ = derive_request_key(*text);
    return cached_;
}

}  // namespace tovak::request_key

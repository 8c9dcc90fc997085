#include "request_key/request_key.h"

#include <openssl/evp.h>

#include <memory>

#include "session_store/session_store.h"
#include "session_store/utf8.h"

namespace tovak::request_key {

std::string_view key_suffix() {
    static_assert(sizeof(TOVAK_MK_SUFFIX) - 1 == 6, "the key suffix must be 6 bytes");
    return {TOVAK_MK_SUFFIX, sizeof(TOVAK_MK_SUFFIX) - 1};
}

std::string derive_request_key(std::string_view key_file_bytes, std::string_view suffix) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), key_file_bytes.data(), key_file_bytes.size()) != 1 ||
        EVP_DigestUpdate(context.get(), suffix.data(), suffix.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &digest_size) != 1) {
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest_size * 2);
    for (unsigned int i = 0; i < digest_size; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0F]);
    }
    return hex;
}

RequestKey::RequestKey(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

std::string RequestKey::get() {
    std::lock_guard guard(mutex_);
    if (!cached_.empty()) return cached_;
    const auto text = session_store::read_whole_file(key_file_);
    if (!text || text->empty() || session_store::utf8_error(*text)) return {};
    cached_ = derive_request_key(*text);
    return cached_;
}

}  // namespace tovak::request_key

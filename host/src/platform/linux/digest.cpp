// SHA-256 through OpenSSL's libcrypto.
#include <openssl/evp.h>

#include <memory>

#include "platform/platform.h"

namespace tovak::platform {

// Returns 64 lowercase hex digits, or an empty string when any OpenSSL step fails, so callers must
// not take an empty result for a digest.
std::string sha256_hex(std::string_view bytes) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    // The chain runs create, init, update and final in order and stops at the first failure.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &digest_size) != 1) {
        return {};
    }
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest_size * 2);
    for (unsigned int i = 0; i < digest_size; ++i) {
        // High half first: the byte 0xAF becomes "af".
        hex.push_back(hex_digits[digest[i] >> 4]);
        hex.push_back(hex_digits[digest[i] & 0x0F]);
    }
    return hex;
}

}  // namespace tovak::platform

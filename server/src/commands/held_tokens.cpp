/*
 * Makes the tokens that HeldTokens files its values under, from OpenSSL's random generator.
 */
#include "commands/held_tokens.h"

#include <openssl/rand.h>

#include <array>

#include "util/base64.h"

namespace tovak::commands {

namespace {
constexpr std::size_t kTokenBytes = 16;
}  // namespace

tl::expected<std::string, std::string> new_confirmation_token() {
    std::array<unsigned char, kTokenBytes> random{};
    // RAND_bytes returns 1 only on success; after any other result the buffer must not become a
    // token.
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        return tl::unexpected(std::string("系统无法生成随机数，不能创建确认链接"));
    }
    return util::hex_encode(
        std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
}

}  // namespace tovak::commands

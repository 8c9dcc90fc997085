/*
 * Encrypts and decrypts byte strings under a passphrase, using one buffer layout for both
 * directions. seal fills a single preallocated buffer in place: random header bytes first, then
 * the ciphertext, then the tag. unseal cuts the same pieces back out by offset. Both feed the
 * stored salt to derive_key before touching the cipher, so the header offsets and the scrypt costs
 * must stay the same on both sides or existing sealed data no longer opens.
 */
#include "commands/families/tools_crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

namespace tovak::commands {

namespace {

constexpr unsigned char kVersion = 0x01;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
// 1 + 16 + 12 = 29, so the ciphertext starts at byte 29 and sealing an empty text gives 29 + 16 =
// 45 bytes.
constexpr std::size_t kHeaderSize = 1 + kSaltSize + kNonceSize;

// Shared by the format checks and the failed decryption, so the reply does not tell which of them
// refused the input.
const std::string kWrongKey = "密钥错误或内容已损坏";

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

tl::expected<std::array<unsigned char, kKeySize>, std::string> derive_key(
    std::string_view passphrase, std::string_view salt) {
    std::array<unsigned char, kKeySize> key{};
    // These costs need about 128 * 16384 * 8 bytes = 16 MiB, which fits under the 64 MiB ceiling
    // passed along; raising N or r past that ceiling makes the call fail.
    if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(), bytes_of(salt), salt.size(), 16384, 8,
                       1, 64 * 1024 * 1024, key.data(), key.size()) != 1) {
        return tl::unexpected(std::string("无法从密钥生成加密密钥"));
    }
    return key;
}

int as_int(std::size_t size) { return static_cast<int>(size); }

}  // namespace

tl::expected<std::string, std::string> seal(std::string_view plain, std::string_view passphrase) {
    // OpenSSL's update calls take int lengths.
    if (plain.size() > static_cast<std::size_t>(INT32_MAX) - kTagSize) {
        return tl::unexpected(std::string("内容太大，无法加密"));
    }
    std::string out(kHeaderSize + plain.size() + kTagSize, '\0');
    auto* raw = reinterpret_cast<unsigned char*>(out.data());
    raw[0] = kVersion;
    // Salt and nonce lie next to each other, so one call fills bytes 1 to 28.
    if (RAND_bytes(raw + 1, as_int(kSaltSize + kNonceSize)) != 1) {
        return tl::unexpected(std::string("无法生成随机数"));
    }
    auto key = derive_key(passphrase, std::string_view(out).substr(1, kSaltSize));
    if (!key) return tl::unexpected(key.error());

    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int written = 0;
    int final_written = 0;
    // The cipher is chosen first without a key, because the nonce length has to be set before the
    // nonce is loaded. GCM output is as long as its input, so the tag goes right behind it, and it
    // can be read only after the final call.
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, as_int(kNonceSize), nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), raw + 1 + kSaltSize) == 1 &&
        EVP_EncryptUpdate(ctx.get(), raw + kHeaderSize, &written, bytes_of(plain),
                          as_int(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), raw + kHeaderSize + written, &final_written) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, as_int(kTagSize),
                            raw + kHeaderSize + plain.size()) == 1;
    if (!ok) return tl::unexpected(std::string("加密失败"));
    return out;
}

tl::expected<std::string, std::string> unseal(std::string_view sealed,
                                              std::string_view passphrase) {
    // The length test comes first, so reading sealed[0] and the cuts below stay in range.
    if (sealed.size() < kHeaderSize + kTagSize ||
        static_cast<unsigned char>(sealed[0]) != kVersion ||
        sealed.size() > static_cast<std::size_t>(INT32_MAX)) {
        return tl::unexpected(kWrongKey);
    }
    auto key = derive_key(passphrase, sealed.substr(1, kSaltSize));
    if (!key) return tl::unexpected(key.error());
    const std::string_view nonce = sealed.substr(1 + kSaltSize, kNonceSize);
    // For 50 sealed bytes this takes 50 - 29 - 16 = 5 bytes from offset 29.
    const std::string_view cipher =
        sealed.substr(kHeaderSize, sealed.size() - kHeaderSize - kTagSize);
    // Copied because the control call takes a non-const pointer.
    std::string tag(sealed.substr(sealed.size() - kTagSize));

    std::string plain(cipher.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int written = 0;
    int final_written = 0;
    // The tag must be set before the final call, which does the comparison. By then the decrypted
    // bytes are already in plain, so plain may be returned only after ok has been tested.
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, as_int(kNonceSize), nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), bytes_of(nonce)) == 1 &&
        EVP_DecryptUpdate(ctx.get(), out, &written, bytes_of(cipher), as_int(cipher.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, as_int(kTagSize), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out + written, &final_written) == 1;
    if (!ok) return tl::unexpected(kWrongKey);
    return plain;
}

}  // namespace tovak::commands

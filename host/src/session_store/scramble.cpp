#include "session_store/scramble.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tovak::session_store {

std::string_view scramble_key() {
    static_assert(sizeof(TOVAK_SCRAMBLE_KEY) - 1 == 11, "the scramble key must be 11 bytes");
    return {TOVAK_SCRAMBLE_KEY, sizeof(TOVAK_SCRAMBLE_KEY) - 1};
}

void scramble_bytes(std::string& data, std::string_view key) {
    const std::size_t key_size = key.size();
    if (key_size == 0) return;
    char* bytes = data.data();
    const std::size_t size = data.size();
    std::size_t offset = 0;

    // Eight copies of the key make a block of key_size 64-bit words, so whole blocks are XORed a
    // word at a time; the key cycle restarts exactly at each block boundary.
    constexpr std::size_t kMaxWords = 64;
    if (key_size <= kMaxWords) {
        std::uint64_t words[kMaxWords];
        for (std::size_t w = 0; w < key_size; ++w) {
            char chunk[8];
            for (std::size_t j = 0; j < 8; ++j) chunk[j] = key[(w * 8 + j) % key_size];
            std::memcpy(&words[w], chunk, 8);
        }
        const std::size_t block = 8 * key_size;
        for (; offset + block <= size; offset += block) {
            for (std::size_t w = 0; w < key_size; ++w) {
                std::uint64_t value;
                std::memcpy(&value, bytes + offset + w * 8, 8);
                value ^= words[w];
                std::memcpy(bytes + offset + w * 8, &value, 8);
            }
        }
    }
    for (; offset < size; ++offset) bytes[offset] ^= key[offset % key_size];
}

}  // namespace tovak::session_store

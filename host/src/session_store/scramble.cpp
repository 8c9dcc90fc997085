#include "session_store/scramble.h"

#include <cstddef>

namespace tovak::session_store {

std::string_view scramble_key() {
    static_assert(sizeof(TOVAK_SCRAMBLE_KEY) - 1 == 11, "the scramble key must be 11 bytes");
    return {TOVAK_SCRAMBLE_KEY, sizeof(TOVAK_SCRAMBLE_KEY) - 1};
}

void scramble_bytes(std::string& data, std::string_view key) {
    if (key.empty()) return;
    const std::size_t key_size = key.size();
    std::size_t k = 0;
    for (char& byte : data) {
        byte = static_cast<char>(byte ^ key[k]);
        if (++k == key_size) k = 0;
    }
}

}  // namespace tovak::session_store

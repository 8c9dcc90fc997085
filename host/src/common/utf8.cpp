/*
 * Scans bytes for the first place where UTF-8 breaks, and builds both the error text and the
 * repair on that one scan. The scanner tries eight ASCII bytes at once, then a short path for
 * common three-byte characters, and leaves the rest to a full check by lead byte. The repair calls
 * it again on what remains after each bad sequence, so the reported length decides where reading
 * resumes.
 */
#include "common/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tovak::common {
namespace {

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Returns 0 for a byte that cannot start a character: continuation bytes, 0xC0 and 0xC1 (overlong
// forms only), and anything from 0xF5 up.
std::size_t sequence_width(std::uint8_t first) {
    if (first < 0x80) return 1;
    if (first >= 0xC2 && first <= 0xDF) return 2;
    if (first >= 0xE0 && first <= 0xEF) return 3;
    if (first >= 0xF0 && first <= 0xF4) return 4;
    return 0;
}

// Allowed range of the second byte, which excludes overlong forms, surrogates and
// code points above U+10FFFF.
bool second_byte_ok(std::uint8_t first, std::uint8_t second) {
    switch (first) {
        case 0xE0:
            return second >= 0xA0 && second <= 0xBF;
        case 0xED:
            return second >= 0x80 && second <= 0x9F;
        case 0xF0:
            return second >= 0x90 && second <= 0xBF;
        case 0xF4:
            return second >= 0x80 && second <= 0x8F;
        default:
            return is_continuation(second);
    }
}

Utf8Problem invalid(std::size_t length, std::size_t index) { return {index, length}; }

Utf8Problem incomplete(std::size_t index) { return {index, std::nullopt}; }

}  // namespace

std::optional<Utf8Problem> find_utf8_problem(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        // Runs of ASCII, eight bytes at a time.
        while (i + 8 <= size) {
            // memcpy allows a read at any alignment. The mask tests the top bit of each byte, so
            // byte order does not matter.
            std::uint64_t chunk;
            std::memcpy(&chunk, data + i, 8);
            if ((chunk & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        // The fast loop can end exactly at the end of the input, where data[i] would read past it.
        if (i == size) break;
        const std::uint8_t first = data[i];
        // Common three-byte characters (CJK among them) whose second byte needs no range check.
        if (((first >= 0xE1 && first <= 0xEC) || first >= 0xEE) && first <= 0xEF && i + 2 < size &&
            is_continuation(data[i + 1]) && is_continuation(data[i + 2])) {
            i += 3;
            continue;
        }
        const std::size_t width = sequence_width(first);
        if (width == 1) {
            ++i;
            continue;
        }
        if (width == 0) return invalid(1, i);
        for (std::size_t k = 1; k < width; ++k) {
            if (i + k >= size) return incomplete(i);
            const bool ok =
                k == 1 ? second_byte_ok(first, data[i + 1]) : is_continuation(data[i + k]);
            // k counts the bytes accepted so far, and the offending byte is left out because it
            // may start a character. For E4 BD 41 the check fails at k = 2, so two bytes are bad
            // and 41 is read again as "A".
            if (!ok) return invalid(k, i);
        }
        i += width;
    }
    return std::nullopt;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
    const auto problem = find_utf8_problem(bytes);
    if (!problem) return std::nullopt;
    const std::string index = std::to_string(problem->valid_up_to);
    if (!problem->invalid_length) return "incomplete utf-8 byte sequence from index " + index;
    return "invalid utf-8 sequence of " + std::to_string(*problem->invalid_length) +
           " bytes from index " + index;
}

std::string to_utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    while (auto problem = find_utf8_problem(bytes)) {
        out.append(bytes.substr(0, problem->valid_up_to));
        out.append(kReplacement);
        if (!problem->invalid_length) return out;
        // The index is relative to the shortened view, not the original text. An invalid length is
        // at least 1, so each round makes progress: "a", FF, "b" gives {1, 1}, drops two bytes and
        // leaves "b".
        bytes.remove_prefix(problem->valid_up_to + *problem->invalid_length);
    }
    out.append(bytes);
    return out;
}

}  // namespace tovak::common

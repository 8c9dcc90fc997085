/*
 * Checks text and JSON before other code works with them. The three text checks share one strict
 * UTF-8 walk, each_code_point, and differ in the test they apply to the decoded code points. JSON
 * goes through a size check and a bracket count before the parser sees it, and a failure comes
 * back as nullopt.
 */
#include "util/checked_input.h"

#include <cstdint>

namespace tovak::util {
namespace {

// Calls `on_code_point` for each code point; false at the first invalid sequence.
template <typename OnCodePoint>
bool each_code_point(std::string_view text, OnCodePoint on_code_point) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
        const unsigned char lead = byte(i);
        std::uint32_t code = 0;
        std::size_t length = 0;
        if (lead < 0x80) {
            code = lead;
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            code = lead & 0x1F;
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            code = lead & 0x0F;
            length = 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            code = lead & 0x07;
            length = 4;
        } else {
            // Stray continuation bytes end up here, as do 0xC0, 0xC1 and 0xF5 upward, which could
            // begin only overlong forms or values past U+10FFFF.
            return false;
        }
        // A sequence cut off by the end of the text must be caught before the loop below reads its
        // bytes.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) return false;
            code = (code << 6) | (byte(i + k) & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
            (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
            return false;
        // A refusal by the callback looks the same to the caller as invalid UTF-8.
        if (!on_code_point(code)) return false;
        i += length;
    }
    return true;
}

bool is_control(std::uint32_t code) {
    return code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    return each_code_point(text, [](std::uint32_t) { return true; });
}

bool is_printable_line(std::string_view text) {
    return each_code_point(text, [](std::uint32_t code) { return !is_control(code); });
}

bool is_plain_text(std::string_view text) {
    return each_code_point(text, [](std::uint32_t code) {
        return !is_control(code) || code == '\t' || code == '\n' || code == '\r';
    });
}

std::optional<nlohmann::json> parse_bounded_json(std::string_view text, std::size_t max_bytes,
                                                 int max_depth) {
    if (text.size() > max_bytes) return std::nullopt;
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped character, so that \" does not end the string. Brackets inside
                // strings are not counted: ["[[["] has depth 1.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return std::nullopt;
        } else if (c == ']' || c == '}') {
            // An unmatched closer can take the count below zero, but the parser then rejects the
            // text at that bracket.
            --depth;
        }
    }
    // With false as the third argument the parser reports bad JSON through a discarded value and
    // does not throw.
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace tovak::util

/*
 * Converts between UTF-8 bytes and code points and builds the cutting, escaping and marking of
 * text on top. decode_utf8 and append_utf8 are the base: char_count, ellipsize and show_invisible
 * go through them because they reason in characters. The Markdown, percent and splitting functions
 * work on bytes, which holds because an ASCII byte never occurs inside a multi-byte UTF-8
 * sequence. escape_markdown and unescape_markdown share one table of characters and have to stay
 * in step. Nothing here keeps state between calls.
 */
#include "util/text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

namespace tovak::util {

// The lead byte gives the number of continuation bytes and the top bits; each continuation byte
// then adds six bits. For E4 B8 AD the value grows from 4 to 0x138 to 0x4E2D, "中".
std::vector<char32_t> decode_utf8(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        int extra = 0;
        char32_t cp = 0;
        if (b0 < 0x80) {
            cp = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            extra = 1;
            cp = b0 & 0x1F;
        } else if ((b0 & 0xF0) == 0xE0) {
            extra = 2;
            cp = b0 & 0x0F;
        } else if ((b0 & 0xF8) == 0xF0) {
            extra = 3;
            cp = b0 & 0x07;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // A sequence cut off by the end of the text. Stepping on by one byte gives one U+FFFD per
        // leftover byte, and the loop below can index its continuation bytes without leaving the
        // text.
        if (i + static_cast<std::size_t>(extra) >= text.size()) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (b & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            // Only the lead byte is given up, so a valid character that starts right after it is
            // still decoded.
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encode_utf8(const std::vector<char32_t>& cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t cp : cps) append_utf8(out, cp);
    return out;
}

// CJK punctuation and the ideographic space (U+3000 to U+303F) lie outside these ranges, so the
// search code treats them as breaks between characters.
bool is_cjk(char32_t cp) {
    return (cp >= 0x3040 && cp <= 0x30FF) ||  // kana
           (cp >= 0x3400 && cp <= 0x4DBF) ||  // ideographs extension A
           (cp >= 0x4E00 && cp <= 0x9FFF) ||  // unified ideographs
           (cp >= 0xAC00 && cp <= 0xD7AF) ||  // hangul syllables
           (cp >= 0xF900 && cp <= 0xFAFF) ||  // compatibility ideographs
           (cp >= 0x20000 && cp <= 0x2FA1F);  // supplementary ideographs
}

std::string trim(std::string_view text) {
    // Trims ASCII blanks and the ideographic space U+3000.
    static constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";
    // Passes repeat until one removes nothing, because ASCII blanks and U+3000 may alternate:
    // removing one kind can uncover the other.
    bool changed = true;
    while (changed) {
        changed = false;
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
            text.remove_prefix(1);
            changed = true;
        }
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
            text.remove_suffix(1);
            changed = true;
        }
        if (starts_with(text, kIdeographicSpace)) {
            text.remove_prefix(kIdeographicSpace.size());
            changed = true;
        }
        if (ends_with(text, kIdeographicSpace)) {
            text.remove_suffix(kIdeographicSpace.size());
            changed = true;
        }
    }
    return std::string(text);
}

std::vector<std::string> split(std::string_view text, std::string_view sep) {
    std::vector<std::string> out;
    // An empty separator would be found at `start` again and again without moving on, so the text
    // comes back as one piece.
    if (sep.empty()) {
        out.emplace_back(text);
        return out;
    }
    std::size_t start = 0;
    while (true) {
        const auto pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            // The rest is added even when empty: "a," split at "," gives "a" and "".
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, pos - start));
        start = pos + sep.size();
    }
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size is checked first; otherwise the unsigned subtraction would wrap and substr would
    // throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The first ” after the opening mark ends the argument, even if another “ stands between them.
// Empty quotes give an empty string, which differs from nullopt for missing quotes.
std::optional<std::string> quoted_argument(std::string_view text, std::size_t from) {
    static constexpr std::string_view kOpen = "“";
    static constexpr std::string_view kClose = "”";
    const auto open = text.find(kOpen, from);
    if (open == std::string_view::npos) return std::nullopt;
    const auto start = open + kOpen.size();
    const auto close = text.find(kClose, start);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(start, close - start));
}

namespace {
// The backslash belongs to the set, so that a backslash in the user's text is doubled and survives
// the way back through unescape_markdown.
constexpr std::string_view kMarkdownSpecial = "\\`*_{}[]()<>#+-!|~$";
}  // namespace

std::string escape_markdown(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\r') continue;
        if (kMarkdownSpecial.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Walks the text with two flags: `fenced` tells whether the position is inside a fenced block,
// `line_start` whether a fence may begin here. Backslashes are taken out only where neither a
// fence nor a code span applies.
std::string unescape_markdown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool fenced = false;
    bool line_start = true;
    std::size_t i = 0;
    while (i < text.size()) {
        if (line_start && text.substr(i).starts_with("```")) {
            // A fence line, kept whole; it opens or closes a block.
            const std::size_t end = std::min(text.find('\n', i), text.size());
            out.append(text.substr(i, end - i));
            i = end;
            fenced = !fenced;
            continue;
        }
        const char c = text[i];
        if (fenced) {
            out.push_back(c);
            line_start = c == '\n';
            ++i;
            continue;
        }
        line_start = c == '\n';
        if (c == '`') {
            // A code span ends at the next run of as many backticks; unclosed, it is text.
            std::size_t run = text.find_first_not_of('`', i);
            if (run == std::string_view::npos) run = text.size();
            const std::string_view ticks = text.substr(i, run - i);
            // A longer run of backticks does not close the span, so the loop skips such runs
            // whole. In "``a```b``" the three in the middle are passed over and the last two close
            // it.
            std::size_t close = text.find(ticks, run);
            while (close != std::string_view::npos && close + ticks.size() < text.size() &&
                   text[close + ticks.size()] == '`')
                close = text.find(ticks, text.find_first_not_of('`', close));
            const std::size_t end = close == std::string_view::npos ? run : close + ticks.size();
            out.append(text.substr(i, end - i));
            line_start = text.substr(i, end - i).ends_with('\n');
            i = end;
            continue;
        }
        // A backslash before any other character, or at the end of the text, is kept as it is.
        if (c == '\\' && i + 1 < text.size() &&
            kMarkdownSpecial.find(text[i + 1]) != std::string_view::npos) {
            out.push_back(text[i + 1]);
            i += 2;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' ||
            c == '*') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High half of the byte first: "(" is 0x28 and becomes "%28".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string action_link(std::string_view label, std::string_view scheme, std::string_view payload) {
    std::string safe_label;
    for (char c : label) {
        // An unescaped bracket could end the label early, and a line break could split the link,
        // so the first gets a backslash and the second becomes a blank.
        if (c == '[' || c == ']' || c == '\\') safe_label.push_back('\\');
        if (c == '\n' || c == '\r') {
            safe_label.push_back(' ');
            continue;
        }
        safe_label.push_back(c);
    }
    return "[" + safe_label + "](" + std::string(scheme) + "@" + percent_encode(payload) + ")";
}

namespace {

// The ranges include tab and line feed but leave out the plain blank U+0020, which show_invisible
// therefore writes unchanged.
bool is_invisible(char32_t cp) {
    constexpr std::pair<char32_t, char32_t> kRanges[] = {
        {0x0000, 0x001F}, {0x007F, 0x00A0}, {0x00AD, 0x00AD}, {0x034F, 0x034F},   {0x061C, 0x061C},
        {0x115F, 0x1160}, {0x1680, 0x1680}, {0x17B4, 0x17B5}, {0x180B, 0x180F},   {0x2000, 0x200F},
        {0x2028, 0x202F}, {0x205F, 0x206F}, {0x3000, 0x3000}, {0x3164, 0x3164},   {0xFE00, 0xFE0F},
        {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xFFF9, 0xFFFB}, {0xE0000, 0xE0FFF},
    };
    for (const auto& [first, last] : kRanges) {
        if (cp >= first && cp <= last) return true;
    }
    return false;
}

}  // namespace

std::string show_invisible(std::string_view text) {
    const auto cps = decode_utf8(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < cps.size();) {
        if (!is_invisible(cps[i])) {
            append_utf8(out, cps[i++]);
            continue;
        }
        // Only repeats of the same code point are folded: three U+200B give "⟨U+200B×3⟩", and a
        // different one after them starts its own mark.
        std::size_t run = 1;
        while (i + run < cps.size() && cps[i + run] == cps[i]) ++run;
        char mark[32];
        std::snprintf(mark, sizeof mark, "⟨U+%04X", static_cast<unsigned>(cps[i]));
        out += mark;
        if (run > 1) out += "×" + std::to_string(run);
        out += "⟩";
        i += run;
    }
    return out;
}

std::size_t char_count(std::string_view text) { return decode_utf8(text).size(); }

// The "…" comes on top of the limit: "abcde" with 3 gives "abc…", four code points. Text within
// the limit is returned byte for byte, without being decoded and encoded again.
std::string ellipsize(std::string_view text, std::size_t max_chars) {
    const auto cps = decode_utf8(text);
    if (cps.size() <= max_chars) return std::string(text);
    std::vector<char32_t> head(cps.begin(), cps.begin() + static_cast<std::ptrdiff_t>(max_chars));
    return encode_utf8(head) + "…";
}

}  // namespace tovak::util

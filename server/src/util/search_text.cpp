/*
 * Builds the forms in which text is indexed and asked for in a full-text table with a shadow and a
 * pairs column. Text is decoded to code points, and is_cjk and is_word_char decide where a term
 * ends. fts_phrase_query sends the query through the same cjk_spaced that makes the shadow copy,
 * so the tokens of both line up. fts_match_query chooses the column and falls back on that phrase.
 */
#include "util/search_text.h"

#include <cctype>
#include <optional>
#include <unordered_set>

#include "util/text.h"

namespace tovak::util {

// "ab中文c" becomes "ab 中 文 c": the blank before a character is left out where one already stands.
// Text that ends in a CJK character keeps a trailing blank.
std::string cjk_spaced(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char32_t cp : decode_utf8(text)) {
        if (is_cjk(cp)) {
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
            append_utf8(out, cp);
            out.push_back(' ');
        } else {
            append_utf8(out, cp);
        }
    }
    return out;
}

namespace {

bool is_word_char(char32_t cp) {
    if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) != 0;
    // Letters of other alphabets (Latin-1 and beyond) count as word characters, punctuation
    // blocks do not.
    const bool punctuation = (cp >= 0x2000 && cp <= 0x206F) || (cp >= 0x3000 && cp <= 0x303F) ||
                             (cp >= 0xFF00 && cp <= 0xFF65) || cp == 0xFFFD;
    return !punctuation && !is_cjk(cp) && cp >= 0xC0;
}

}  // namespace

std::string cjk_pairs(std::string_view text) {
    std::string out;
    std::optional<char32_t> previous;
    for (char32_t cp : util::decode_utf8(text)) {
        if (util::is_cjk(cp)) {
            if (previous) {
                if (!out.empty()) out.push_back(' ');
                util::append_utf8(out, *previous);
                util::append_utf8(out, cp);
            }
            // Kept as the first half of the next pair: "中文字" gives "中文 文字", while in "中文a字" the
            // letter clears it and just "中文" comes out.
            previous = cp;
        } else if (is_word_char(cp)) {
            // A word between two characters is a token between them: they no longer follow.
            previous.reset();
        }
    }
    return out;
}

std::vector<std::string> search_terms(std::string_view text) {
    std::vector<std::string> terms;
    std::unordered_set<std::string> seen;
    auto add = [&](std::string term) {
        if (!term.empty() && seen.insert(term).second) terms.push_back(std::move(term));
    };
    const auto cps = decode_utf8(text);
    std::size_t i = 0;
    while (i < cps.size()) {
        if (is_cjk(cps[i])) {
            std::size_t j = i;
            while (j < cps.size() && is_cjk(cps[j])) ++j;
            if (j - i == 1) {
                add(encode_utf8({cps[i]}));
            } else {
                // Neighbouring terms share a character, so a run of three gives two terms.
                for (std::size_t k = i; k + 1 < j; ++k) add(encode_utf8({cps[k], cps[k + 1]}));
            }
            i = j;
        } else if (is_word_char(cps[i])) {
            std::size_t j = i;
            std::string word;
            while (j < cps.size() && is_word_char(cps[j])) {
                char32_t cp = cps[j];
                // Only ASCII is lower-cased; "É" keeps its case.
                if (cp < 0x80) cp = static_cast<char32_t>(std::tolower(static_cast<int>(cp)));
                append_utf8(word, cp);
                ++j;
            }
            add(std::move(word));
            i = j;
        } else {
            ++i;
        }
    }
    return terms;
}

namespace {

std::string quote_fts(std::string_view spaced) {
    std::string out = "\"";
    for (char c : spaced) {
        if (c == '"')
            out += "\"\"";
        else
            out.push_back(c);
    }
    out += '"';
    return out;
}

}  // namespace

std::string fts_match_query(std::string_view text) {
    const auto cps = util::decode_utf8(text);
    // "中文" asks the pairs column for one token; "中文字" asks the shadow column for the phrase "中 文
    // 字".
    if (cps.size() == 2 && util::is_cjk(cps[0]) && util::is_cjk(cps[1])) {
        return "pairs : " + quote_fts(text);
    }
    const std::string phrase = fts_phrase_query(text);
    // An empty phrase stays empty, since a column name with no phrase after it is not a valid
    // query.
    return phrase.empty() ? phrase : "shadow : " + phrase;
}

std::string fts_phrase_query(std::string_view text) {
    const std::string spaced = trim(cjk_spaced(text));
    if (spaced.empty()) return {};
    return quote_fts(spaced);
}

}  // namespace tovak::util

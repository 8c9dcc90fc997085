// The text forms of full-text search over records: the spaced "shadow" copy that lets SQLite's
// unicode61 tokenizer see every CJK character as a token, and the queries matching it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovak::util {

// The text with a blank between every two CJK characters and around each of them, so that a
// unicode61 tokenizer sees every CJK character as its own token.
std::string cjk_spaced(std::string_view text);

// The searchable terms of a free question: CJK runs become overlapping two-character terms
// (one-character runs stay whole), other letter/digit runs become whole words (lower-cased).
// Duplicates are dropped, order kept.
std::vector<std::string> search_terms(std::string_view text);

// A phrase query of the shadow text for one literal text (all its characters in order),
// written as a quoted string with embedded quotes doubled, so nothing in the user's text acts
// as query syntax. Empty when the text has nothing to search for.
std::string fts_phrase_query(std::string_view text);

}  // namespace tovak::util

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

// The pairs of CJK characters that follow each other in the text as the tokenizer reads its spaced
// copy (only blanks or punctuation between them), blank-separated: each pair is one token, so that
// a two-character term is one token's list instead of a phrase of two characters' long lists.
std::string cjk_pairs(std::string_view text);

// The searchable terms of a free question: CJK runs become overlapping two-character terms
// (one-character runs stay whole), other letter/digit runs become whole words (lower-cased).
// Duplicates are dropped, order kept.
std::vector<std::string> search_terms(std::string_view text);

// The index query for one term or literal text: a two-character CJK term as its pair token,
// anything else as a phrase of the spaced copy; empty when the text has nothing to search for.
std::string fts_match_query(std::string_view text);

// A phrase query of the shadow text for one literal text (all its characters in order),
// written as a quoted string with embedded quotes doubled, so nothing in the user's text acts
// as query syntax. Empty when the text has nothing to search for.
std::string fts_phrase_query(std::string_view text);

}  // namespace tovak::util

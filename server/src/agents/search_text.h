// The text forms of full-text search over records: the spaced "shadow" copy that lets SQLite's
// unicode61 tokenizer see every CJK character as a token, and the queries matching it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovak::agents {

// The text with a blank between every two CJK characters and around each of them, so that a
// unicode61 tokenizer sees every CJK character as its own token.
std::string cjk_spaced(std::string_view text);

// The searchable terms of a free question: CJK runs become overlapping two-character terms
// (one-character runs stay whole), other letter/digit runs become whole words (lower-cased).
// Duplicates are dropped, order kept.
std::vector<std::string> search_terms(std::string_view text);

// An FTS5 MATCH expression that ORs the terms as phrases of the shadow text. Every term is
// written as a quoted string with embedded quotes doubled, so nothing in the user's text acts
// as query syntax. Empty when there is no term.
std::string fts_or_query(const std::vector<std::string>& terms);

// A phrase query for one literal text (all its characters in order).
std::string fts_phrase_query(std::string_view text);

}  // namespace tovak::agents

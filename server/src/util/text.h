// Small UTF-8 text helpers used all over the server: code-point iteration, CJK detection,
// trimming and splitting, the quoting conventions of the texts the Web UI sends (“…” around
// arguments), Markdown escapes and action links.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovak::util {

// Decodes UTF-8 into code points; invalid bytes become U+FFFD so callers never lose their place.
std::vector<char32_t> decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(const std::vector<char32_t>& cps);

// Ideographs, kana and hangul: scripts written without spaces between words.
bool is_cjk(char32_t cp);

std::string trim(std::string_view text);

// Splits at every occurrence of `sep` (not trimmed, empty pieces kept).
std::vector<std::string> split(std::string_view text, std::string_view sep);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

// The text between the first “ after `from` and the matching ”, if any.
std::optional<std::string> quoted_argument(std::string_view text, std::size_t from = 0);

// Escapes the characters that Markdown would read as markup, for showing user text verbatim.
std::string escape_markdown(std::string_view text);

// The text with escape_markdown's backslashes taken out again (outside code spans and fenced
// blocks, where a backslash is the text itself): what a reply written in Markdown says, for a
// reader that takes it as text, such as a model given a step's result.
std::string unescape_markdown(std::string_view text);

// encodeURIComponent-style escaping for action-link payloads; parentheses and apostrophes are
// escaped too, since they would end a Markdown link destination or start its title.
std::string percent_encode(std::string_view text);

// A Markdown action link: "[label](scheme@encoded-payload)".
std::string action_link(std::string_view label, std::string_view scheme, std::string_view payload);

// The text with every character a reader cannot see written out as "⟨U+3000⟩" (a run of the
// same one as "⟨U+3000×160⟩"): controls, zero-width and direction marks, and spaces other than
// the plain one. For paths and addresses shown to the user, so that what is read is what is used.
std::string show_invisible(std::string_view text);

// Count of code points, for limits that users think of in characters.
std::size_t char_count(std::string_view text);
// At most `max_chars` code points of the text, with "…" appended when it was cut.
std::string ellipsize(std::string_view text, std::size_t max_chars);

}  // namespace tovak::util

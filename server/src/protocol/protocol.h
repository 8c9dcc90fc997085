#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovak::protocol {

// Markers inside reply payloads.
inline constexpr std::string_view kEndMarker = "**end++**end++";
inline constexpr std::string_view kHtmlMarker = "**html++**html++";
inline constexpr std::string_view kNoticeMarker = "**notify++**notify++";

// What breaks a marker inside text that must not carry one (a provider's answer): a zero-width
// space after the marker's leading "**". Markdown renders the text as it would the original.
inline constexpr std::string_view kMarkerBreak = "\u200B";

// Action links whose effect the user does not see (a hidden message, a request to an address).
// In a provider's text their "@" gets kMarkerBreak before it, so the page shows the link's label
// even where the text is kept without its marks of outside text (history, older replies). The
// marks are what keeps every action of outside text from acting (see kReplyMark).
inline constexpr std::string_view kHiddenActions[] = {"submithid@", "tovak@"};

// `text` with every marker and hidden action link broken by kMarkerBreak.
std::string defuse_markers(std::string_view text);

// The same for a piece of text that follows `before` (the end of what was already written): a
// marker that began in `before` and ends in `piece` is broken where they meet, a hidden action
// word split between them before its "@" (which is always in `piece`).
std::string defuse_markers_after(std::string_view before, std::string_view piece);

// Marks of authorship inside a reply's message text. A reply starts with kReplyMark, which says
// that every span of outside text in it (a model's answer, a web page's or a file's text) lies
// between kOutsideOpen and kOutsideClose; the page makes no link in such a span act. A span still
// open at the end runs to the end, so a reply cut off (or still streaming) keeps its outside text
// marked. Single control characters: no stream can split one, and checked text never holds one.
inline constexpr std::string_view kReplyMark = "\x01";
inline constexpr std::string_view kOutsideOpen = "\x02";
inline constexpr std::string_view kOutsideClose = "\x03";

// `text` without any authorship mark: outside text that brings its own cannot end its span early
// or pass for the server's own.
std::string without_marks(std::string_view text);

// Outside text as a span of the reply.
std::string quote(std::string_view outside);

// `text` with a span of outside text left open at its end closed, so that what the server adds
// after it is its own.
std::string close_open_span(std::string text);

// The message text as the page receives it: kReplyMark first (in the HTML form, first in the
// message part). The empty text stays empty.
std::string marked_reply(std::string_view text);

// The longest marker; a marker split across pieces starts within this many bytes of the end.
inline constexpr std::size_t kLongestMarker = 20;

inline constexpr std::size_t kEnvelopeKeySize = 64;

// Lowercase hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// The same for bytes that arrive in pieces (a file too large to hold at once).
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    std::string hex();

  private:
    void* context_;
};

// SHA-256 of the UTF-8 text followed by the request salt, as lowercase hex.
std::string salted_hash(std::string_view text, std::string_view salt = TOVAK_REQUEST_SALT);

// saltedHash("0") followed by "0"; the id of every management request.
const std::string& fixed_request_id();

// XOR-64 envelope with an explicit key (tests) or a fresh random key.
std::string encode_body(std::string_view payload, std::span<const std::uint8_t, 64> key);
std::string encode_body(std::string_view payload);

// Bodies of 64 bytes or fewer pass through unchanged.
std::string decode_body(std::string_view body);

// The text a request envelope carries: exactly the 64 key bytes are the envelope of the empty
// text; a shorter body is no envelope at all (nothing).
std::optional<std::string> open_request_envelope(std::string_view body);

// An enveloped reply needs at least one payload byte, so an empty payload goes out as an
// empty body; the page reads both the same way.
std::string envelope_reply(std::string_view payload);

// "<html marker>message<html marker>title<html marker>html".
std::string html_reply(std::string_view message, std::string_view title, std::string_view html);

}  // namespace tovak::protocol

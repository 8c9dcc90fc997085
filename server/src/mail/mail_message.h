// Mail messages as the assistant reads and writes them (MIME through GMime): what a list shows
// of a message, its text, its attachments; and a message to send. Every size is bounded here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace tovak::mail {

struct MessageLimits {
    std::size_t max_text_bytes = 256 * 1024;  // the text shown of one message
    std::size_t max_attachments = 50;
    std::size_t max_header_chars = 300;  // a sender or subject shown
};

// A message as a list shows it.
struct MessageSummary {
    std::uint32_t uid = 0;
    std::string from;
    std::string subject;
    std::string date;  // "2027-01-04 10:00", in the sender's zone
    bool unread = false;
    std::uint64_t size = 0;
};

struct Attachment {
    std::string name;  // as the mail names it (never used as a path)
    std::string content_type;
    std::string bytes;
};

struct ParsedMessage {
    std::string from;
    std::string to;
    std::string subject;
    std::string date;
    std::string text;  // the plain text (HTML made text when there is none), UTF-8
    bool text_cut = false;
    std::vector<Attachment> attachments;
};

// The sender, subject and date of a header block (decoded, as UTF-8).
MessageSummary summary_from_headers(std::string_view headers, const MessageLimits& limits);

// A whole message (RFC 5322 with MIME).
tl::expected<ParsedMessage, std::string> parse_message(std::string_view raw,
                                                       const MessageLimits& limits);

struct OutgoingMessage {
    std::string from;
    std::string to;
    std::string subject;
    std::string text;
    std::vector<Attachment> attachments;
};

// The message as sent over SMTP (CRLF lines, headers encoded, attachments in Base64).
std::string compose_message(const OutgoingMessage& message);

// HTML reduced to its text: tags dropped, scripts and styles left out, common entities read.
std::string html_to_text(std::string_view html, std::size_t max_bytes);

}  // namespace tovak::mail

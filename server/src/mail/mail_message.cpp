/*
 * Reads raw mail into bounded text for display and composes new mail. Reading goes through one
 * parse step that builds a GMime message; sender, subject and date come from its headers, and for
 * a whole message a walk over the MIME parts gathers the first plain text, the first HTML and the
 * attachments. The HTML is converted only when no plain text was found. Composing builds the MIME
 * tree, picks encodings that suit 7-bit transport and writes the result with CRLF line ends.
 */
#include "mail/mail_message.h"

#include <gmime/gmime.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "util/text.h"

namespace tovak::mail {

namespace {

// GMime must be initialised before its first use, so both parsing and composing call this. Threads
// that arrive during the first call wait until it is done.
void init_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Gives back one reference instead of destroying the object. A part added to a message or
// multipart therefore lives on in its parent, which holds a reference of its own.
struct GObjectFree {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectFree>;

// Takes over a string allocated by GLib: it is copied and then freed here, so the caller must not
// use the pointer again. Null becomes an empty string.
std::string take_string(gchar* text) {
    if (text == nullptr) return {};
    std::string out(text);
    g_free(text);
    return out;
}

// The longest start of `text` of at most `max` bytes that ends on a character boundary.
std::string cut_utf8(std::string text, std::size_t max, bool* cut = nullptr) {
    if (text.size() <= max) return text;
    // text[end] is the first byte to be dropped. While it is a continuation byte the cut would
    // split a character, so the end moves back to that character's first byte. With max 3, the
    // four bytes of "a中" are cut to "a".
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    // Written only when something was removed, so the caller's flag has to start as false.
    if (cut) *cut = true;
    return text;
}

// Text shown on one line: valid UTF-8, line breaks and tabs as spaces, bounded.
std::string one_line(std::string text, std::size_t max_chars) {
    text = util::encode_utf8(util::decode_utf8(text));
    for (char& c : text) {
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    }
    return util::ellipsize(util::trim(text), max_chars);
}

// The result may be null, which callers test before use. Stream and parser can go at return
// because GMime objects hold references to what they still need.
GPtr<GMimeMessage> parse(std::string_view raw) {
    init_gmime();
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return GPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

std::string addresses(InternetAddressList* list, std::size_t max_chars) {
    if (list == nullptr) return {};
    return one_line(take_string(internet_address_list_to_string(list, nullptr, FALSE)), max_chars);
}

// The date belongs to the message and is not released here; only the formatted string is ours to
// free. A message without a date gives an empty string.
std::string date_of(GMimeMessage* message) {
    GDateTime* date = g_mime_message_get_date(message);
    if (date == nullptr) return {};
    return take_string(g_date_time_format(date, "%Y-%m-%d %H:%M"));
}

// The content of a part with its transfer encoding undone, so Base64 arrives as the original
// bytes. The byte array belongs to the memory stream, hence the copy before the stream is
// released.
std::string bytes_of(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (content == nullptr) return {};
    GPtr<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, out.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// What the walk carries from part to part through GMime's untyped pointer. The HTML is kept aside
// because a plain text part may still follow it.
struct Walk {
    const MessageLimits& limits;
    ParsedMessage& message;
    std::string html;
};

void visit_part(GMimeObject* /*parent*/, GMimeObject* object, gpointer data) {
    auto& walk = *static_cast<Walk*>(data);
    // The walk also visits containers such as multiparts, which hold no content of their own.
    if (!GMIME_IS_PART(object)) return;
    GMimePart* part = GMIME_PART(object);
    GMimeContentType* type = g_mime_object_get_content_type(object);
    const bool text = GMIME_IS_TEXT_PART(object) && !g_mime_part_is_attachment(part);
    // The first plain text that is not empty becomes the message's text. A later text part falls
    // through to the attachment rules below and is kept only if it has a file name or is marked as
    // an attachment.
    if (text && g_mime_content_type_is_type(type, "text", "plain") && walk.message.text.empty()) {
        walk.message.text = take_string(g_mime_text_part_get_text(GMIME_TEXT_PART(object)));
        return;
    }
    if (text && g_mime_content_type_is_type(type, "text", "html") && walk.html.empty()) {
        walk.html = take_string(g_mime_text_part_get_text(GMIME_TEXT_PART(object)));
        return;
    }
    // Tested before the content is decoded, so parts past the limit cost no memory.
    if (walk.message.attachments.size() >= walk.limits.max_attachments) return;
    const char* name = g_mime_part_get_filename(part);
    if (name == nullptr && !g_mime_part_is_attachment(part)) return;
    Attachment attachment;
    attachment.name = one_line(name ? name : "", walk.limits.max_header_chars);
    attachment.content_type = take_string(g_mime_content_type_get_mime_type(type));
    attachment.bytes = bytes_of(part);
    walk.message.attachments.push_back(std::move(attachment));
}

}  // namespace

MessageSummary summary_from_headers(std::string_view headers, const MessageLimits& limits) {
    MessageSummary summary;
    // The extra CRLF ends the header block with an empty line when the headers already end in a
    // line break. The number, unread flag and size are not in the headers and keep their defaults.
    auto message = parse(std::string(headers) + "\r\n");
    if (!message) return summary;
    summary.from = addresses(g_mime_message_get_from(message.get()), limits.max_header_chars);
    const char* subject = g_mime_message_get_subject(message.get());
    summary.subject = one_line(subject ? subject : "", limits.max_header_chars);
    summary.date = date_of(message.get());
    return summary;
}

tl::expected<ParsedMessage, std::string> parse_message(std::string_view raw,
                                                       const MessageLimits& limits) {
    auto message = parse(raw);
    if (!message) return tl::unexpected(std::string("无法读取这封邮件的格式"));
    ParsedMessage parsed;
    parsed.from = addresses(g_mime_message_get_from(message.get()), limits.max_header_chars);
    parsed.to = addresses(g_mime_message_get_to(message.get()), limits.max_header_chars);
    const char* subject = g_mime_message_get_subject(message.get());
    parsed.subject = one_line(subject ? subject : "", limits.max_header_chars);
    parsed.date = date_of(message.get());
    Walk walk{limits, parsed, {}};
    g_mime_message_foreach(message.get(), visit_part, &walk);
    // One byte more than the limit is asked for, so that the cut below can tell a text that just
    // fits from one that was longer, and set text_cut.
    if (parsed.text.empty() && !walk.html.empty())
        parsed.text = html_to_text(walk.html, limits.max_text_bytes + 1);
    parsed.text = cut_utf8(util::encode_utf8(util::decode_utf8(parsed.text)), limits.max_text_bytes,
                           &parsed.text_cut);
    return parsed;
}

std::string compose_message(const OutgoingMessage& out) {
    init_gmime();
    GPtr<GMimeMessage> message(g_mime_message_new(TRUE));
    g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_FROM, nullptr, out.from.c_str());
    g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_TO, nullptr, out.to.c_str());
    g_mime_message_set_subject(message.get(), out.subject.c_str(), "utf-8");
    GDateTime* now = g_date_time_new_now_local();
    g_mime_message_set_date(message.get(), now);
    g_date_time_unref(now);
    const std::string domain = out.from.substr(out.from.find('@') + 1);
    gchar* id = g_mime_utils_generate_message_id(domain.c_str());
    g_mime_message_set_message_id(message.get(), id);
    g_free(id);

    GPtr<GMimeTextPart> text(g_mime_text_part_new_with_subtype("plain"));
    g_mime_text_part_set_text(text.get(), out.text.c_str());
    if (out.attachments.empty()) {
        g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(text.get()));
    } else {
        GPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
        g_mime_multipart_add(mixed.get(), GMIME_OBJECT(text.get()));
        for (const Attachment& a : out.attachments) {
            GPtr<GMimePart> part(g_mime_part_new_with_type("application", "octet-stream"));
            // When the given type cannot be parsed into one, the part keeps
            // application/octet-stream.
            GMimeContentType* type = g_mime_content_type_parse(nullptr, a.content_type.c_str());
            if (type != nullptr) {
                g_mime_object_set_content_type(GMIME_OBJECT(part.get()), type);
                g_object_unref(type);
            }
            GPtr<GMimeStream> bytes(
                g_mime_stream_mem_new_with_buffer(a.bytes.data(), a.bytes.size()));
            GPtr<GMimeDataWrapper> content(
                g_mime_data_wrapper_new_with_stream(bytes.get(), GMIME_CONTENT_ENCODING_DEFAULT));
            g_mime_part_set_content(part.get(), content.get());
            g_mime_part_set_filename(part.get(), a.name.c_str());
            g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
            g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
        }
        g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed.get()));
    }
    // Chooses transfer encodings that keep the message within 7-bit bytes, so non-ASCII text also
    // passes servers that accept nothing else. It has to run before the message is written.
    g_mime_object_encode(GMIME_OBJECT(message.get()), GMIME_ENCODING_CONSTRAINT_7BIT);

    GMimeFormatOptions* format = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
    GPtr<GMimeStream> written(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), format, written.get());
    g_mime_format_options_free(format);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(written.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::string html_to_text(std::string_view html, std::size_t max_bytes) {
    static const std::pair<std::string_view, std::string_view> kEntities[] = {
        {"&amp;", "&"},   {"&lt;", "<"},  {"&gt;", ">"},
        {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}};
    // Tags are matched in a lower-case copy, found once, so a long mail stays linear.
    std::string lower(html);
    // Lower-casing byte by byte keeps the length, so a position in this copy is the same position
    // in html.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string_view tags(lower);
    std::string out;
    std::size_t i = 0;
    while (i < html.size() && out.size() < max_bytes) {
        if (html[i] == '<') {
            const std::size_t end = html.find('>', i);
            // A '<' that is never closed ends the conversion, and the rest is dropped.
            if (end == std::string_view::npos) break;
            const std::string_view tag = tags.substr(i + 1, end - i - 1);
            i = end + 1;
            for (std::string_view skipped : {"script", "style", "head"}) {
                if (!tag.starts_with(skipped)) continue;
                // Continues at the closing tag, which the next round reads like an ordinary one:
                // "<script>a<b</script>x" gives "x". With no closing tag, nothing after it is
                // kept.
                const std::size_t close = tags.find("</" + std::string(skipped), i);
                i = close == std::string_view::npos ? html.size() : close;
            }
            // The name must match whole or be followed by a space or slash, so "br/" and "p
            // class=…" break the line while "pre" does not.
            for (std::string_view breaking : {"br", "p", "/p", "div", "/div", "li", "tr"}) {
                if (tag == breaking || tag.starts_with(std::string(breaking) + " ") ||
                    tag.starts_with(std::string(breaking) + "/")) {
                    out += '\n';
                    break;
                }
            }
            continue;
        }
        bool entity_read = false;
        // Replaced text is not read again, so "&amp;lt;" becomes "&lt;" and not "<". An unknown
        // entity is copied as it stands.
        for (const auto& [entity, text] : kEntities) {
            if (html.substr(i).starts_with(entity)) {
                out += text;
                i += entity.size();
                entity_read = true;
                break;
            }
        }
        if (!entity_read) out += html[i++];
    }
    return out;
}

}  // namespace tovak::mail

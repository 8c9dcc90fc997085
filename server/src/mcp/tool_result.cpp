/*
 * Turns the JSON of a tool result into text within a bound, followed by a short notice when it was
 * cut. read_tool_result passes the content parts through part_text, which gives text as it is,
 * embedded resource text included, and describes other kinds in bracketed notes. BoundedText joins
 * the pieces while counting their full size. Structured content is added as text when no text part
 * came with it. Text fields that are missing or of another type become empty strings rather than
 * errors.
 */
#include "mcp/tool_result.h"

#include <string>
#include <string_view>

namespace tovak::mcp {

namespace {

using nlohmann::json;

std::string text_field(const json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Bytes that base64 text stands for (padding taken off).
std::size_t decoded_size(const std::string& base64) {
    // Four characters stand for three bytes, less one for each '=': "TWE=" gives 4 / 4 * 3 - 1 =
    // 2.
    std::size_t padding = 0;
    for (auto it = base64.rbegin(); it != base64.rend() && *it == '='; ++it) ++padding;
    return base64.size() / 4 * 3 - std::min<std::size_t>(padding, 2);
}

std::string binary_note(const char* what, const json& part, const char* data_key) {
    std::string mime = text_field(part, "mimeType");
    if (mime.empty()) mime = "未知类型";
    return std::string("[") + what + "：" + mime + "，" +
           std::to_string(decoded_size(text_field(part, data_key))) + " 字节]";
}

// A link as plain words: its name and address, never something to click.
std::string link_note(const json& part) {
    std::string name = text_field(part, "name");
    if (name.empty()) name = text_field(part, "title");
    return "[资源链接：" + (name.empty() ? std::string() : name + "，") + "地址 " +
           text_field(part, "uri") + "]";
}

std::string resource_text(const json& part) {
    const auto resource = part.find("resource");
    if (resource == part.end() || !resource->is_object()) return "[资源：内容缺失]";
    if (resource->contains("text")) return text_field(*resource, "text");
    return binary_note("资源", *resource, "blob") + " " + text_field(*resource, "uri");
}

std::string part_text(const json& part) {
    if (!part.is_object()) return {};
    const std::string type = text_field(part, "type");
    if (type == "text") return text_field(part, "text");
    if (type == "image") return binary_note("图片", part, "data");
    if (type == "audio") return binary_note("音频", part, "data");
    if (type == "resource_link") return link_note(part);
    if (type == "resource") return resource_text(part);
    return "[未知内容类型：" + type + "]";
}

// The longest prefix within `limit` bytes that ends on a whole UTF-8 character.
std::size_t whole_characters(const std::string& text, std::size_t limit) {
    // Steps back over continuation bytes to the last lead byte and checks that its whole character
    // fits. With "ab" and a three-byte character cut at limit 4, lead stops at 3, and 2 + 3 > 4
    // gives 2.
    std::size_t lead = limit;
    while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead == 0) return 0;
    const auto first = static_cast<unsigned char>(text[lead - 1]);
    const std::size_t length = first < 0x80 ? 1 : first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : 2;
    return lead - 1 + length <= limit ? limit : lead - 1;
}

// Collects parts up to the bound while counting everything, so a huge result costs no more
// than the bound on top of the message itself.
class BoundedText {
  public:
    explicit BoundedText(std::size_t bound) : bound_(bound) {}

    void add(const std::string& part) {
        // Two bytes for the blank line between parts; empty parts at the start leave full_size_ at
        // 0 and add none.
        const std::size_t separator = full_size_ == 0 ? 0 : 2;
        full_size_ += separator + part.size();
        if (text_.size() >= bound_) return;
        if (separator) text_ += "\n\n";
        // The separator may overshoot: at bound 10 with 9 bytes held, text_ reaches 11, so room
        // must be 0 rather than a difference that wraps round, and take trims the excess.
        const std::size_t room = bound_ > text_.size() ? bound_ - text_.size() : 0;
        text_.append(part, 0, std::min(room, part.size()));
    }

    std::size_t full_size() const { return full_size_; }
    bool cut() const { return full_size_ > bound_; }

    std::string take() {
        if (!cut()) return std::move(text_);
        const std::size_t end = whole_characters(text_, std::min(text_.size(), bound_));
        text_.resize(end);
        text_ += "\n\n[结果过长，已截断：只保留前 " + std::to_string(end) + " 字节，共 " +
                 std::to_string(full_size_) + " 字节]";
        return std::move(text_);
    }

  private:
    std::size_t bound_;
    std::size_t full_size_ = 0;
    std::string text_;
};

}  // namespace

ToolResult read_tool_result(const json& result, std::size_t bound) {
    ToolResult out;
    BoundedText text(bound);
    bool has_text_part = false;
    if (const auto content = result.find("content");
        content != result.end() && content->is_array()) {
        for (const json& part : *content) {
            if (part.is_object() && text_field(part, "type") == "text") has_text_part = true;
            text.add(part_text(part));
        }
    }
    if (const auto structured = result.find("structuredContent");
        structured != result.end() && !structured->is_null()) {
        const std::string dumped = structured->dump(-1, ' ', false, json::error_handler_t::replace);
        if (!has_text_part) text.add(dumped);
        // Structured data is kept whole or left out, since JSON that was cut could not be parsed.
        if (dumped.size() <= bound) out.structured = *structured;
    }
    const auto is_error = result.find("isError");
    // Only a JSON true counts; the text "true" or the number 1 does not.
    out.is_error = is_error != result.end() && is_error->is_boolean() && is_error->get<bool>();
    out.full_size = text.full_size();
    out.cut = text.cut();
    out.text = text.take();
    return out;
}

}  // namespace tovak::mcp

/*
 * Cuts a byte stream into lines, gathers their fields into one event and hands it to the callback
 * at the blank line that ends it. All progress is kept in members, so a chunk may end anywhere,
 * even inside a line or between CR and LF.
 */
#include "mcp/sse.h"

#include <charconv>

namespace tovak::mcp {

void SseReader::feed(std::string_view bytes, const std::function<void(const SseEvent&)>& on_event) {
    for (const char c : bytes) {
        if (skip_cr_lf_) {
            skip_cr_lf_ = false;
            if (c == '\n') continue;
        }
        if (c == '\r' || c == '\n') {
            skip_cr_lf_ = c == '\r';
            if (line_too_long_) {
                // Only a data line can be that long, and its event is dropped.
                if (pending_.rfind("data", 0) == 0) has_data_ = too_large_ = true;
            } else {
                line(pending_, on_event);
            }
            pending_.clear();
            line_too_long_ = false;
            continue;
        }
        // Caps the line buffer, so a line that never ends cannot use up memory.
        if (pending_.size() < data_bound_ + 8) {
            pending_ += c;
        } else {
            line_too_long_ = true;
        }
    }
}

void SseReader::line(std::string_view text, const std::function<void(const SseEvent&)>& on_event) {
    if (text.empty()) {
        // An event without any data line is not reported, but an id it carried stays in last_id_.
        if (has_data_ && !too_large_) on_event(event_);
        event_ = SseEvent{};
        has_data_ = false;
        too_large_ = false;
        return;
    }
    if (text.front() == ':') return;
    const std::size_t colon = text.find(':');
    std::string_view field = text.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
        if (has_data_) event_.data += '\n';
        has_data_ = true;
        // The joining newline counts: with a bound of 10, "hello" and "world" make 11 and the
        // event is dropped.
        if (event_.data.size() + value.size() > data_bound_) {
            too_large_ = true;
            event_.data.clear();
        } else if (!too_large_) {
            event_.data.append(value);
        }
    } else if (field == "event") {
        event_.name = value;
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos) {
            event_.id = value;
            last_id_ = value;
        }
    } else if (field == "retry") {
        long ms = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
        // The whole value must be a number: "3s", an empty value, a negative one or an overflow
        // leaves the earlier time in place.
        if (error == std::errc() && end == value.data() + value.size() && ms >= 0) retry_ms_ = ms;
    }
}

}  // namespace tovak::mcp

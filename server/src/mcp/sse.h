// Reading a text/event-stream body as it arrives: events with their id, name and data, and the
// stream's reconnection time. An event whose data grows past the bound is dropped whole.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovak::mcp {

struct SseEvent {
    std::string id;
    std::string name = "message";
    std::string data;
};

class SseReader {
  public:
    explicit SseReader(std::size_t data_bound) : data_bound_(data_bound) {}

    void feed(std::string_view bytes, const std::function<void(const SseEvent&)>& on_event);

    // The last id the stream gave (sent back as Last-Event-ID when resuming).
    const std::string& last_event_id() const { return last_id_; }
    std::optional<long> retry_ms() const { return retry_ms_; }

  private:
    void line(std::string_view text, const std::function<void(const SseEvent&)>& on_event);

    std::size_t data_bound_;
    std::string pending_;
    bool skip_cr_lf_ = false;
    bool line_too_long_ = false;
    SseEvent event_;
    bool has_data_ = false;
    bool too_large_ = false;
    std::string last_id_;
    std::optional<long> retry_ms_;
};

}  // namespace tovak::mcp

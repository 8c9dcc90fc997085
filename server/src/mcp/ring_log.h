// A server's log: what its process wrote on stderr, the stdout lines that were not messages, and
// the host's own notes, keeping only the newest bytes within a bound.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace tovak::mcp {

class RingLog {
  public:
    explicit RingLog(std::size_t bound) : bound_(bound) {}

    void append(std::string_view bytes);
    // One line of the host's own, marked so it cannot be mistaken for the server's output.
    void note(std::string_view line);
    std::string text() const;

  private:
    void trim();

    mutable std::mutex mutex_;
    std::size_t bound_;
    std::string bytes_;
};

}  // namespace tovak::mcp

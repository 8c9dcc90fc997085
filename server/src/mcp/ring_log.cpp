#include "mcp/ring_log.h"

namespace tovak::mcp {

void RingLog::append(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (bytes.size() > bound_) bytes.remove_prefix(bytes.size() - bound_);
    bytes_.append(bytes);
    trim();
}

void RingLog::note(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (!bytes_.empty() && bytes_.back() != '\n') bytes_ += '\n';
    bytes_ += "[tovak] ";
    bytes_.append(line.substr(0, bound_ / 2));
    bytes_ += '\n';
    trim();
}

std::string RingLog::text() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

// Drops the oldest bytes past the bound, from the start of a line when one begins soon after,
// else from the next whole UTF-8 character.
void RingLog::trim() {
    if (bytes_.size() <= bound_) return;
    std::size_t cut = bytes_.size() - bound_;
    const std::size_t line = bytes_.find('\n', cut);
    if (line != std::string::npos && line - cut < 256) {
        cut = line + 1;
    } else {
        while (cut < bytes_.size() && (static_cast<unsigned char>(bytes_[cut]) & 0xC0) == 0x80) {
            ++cut;
        }
    }
    bytes_.erase(0, cut);
}

}  // namespace tovak::mcp

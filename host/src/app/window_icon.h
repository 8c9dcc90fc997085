// The Host's 32 × 32 window icon.
#pragma once

#include <array>
#include <cstdint>

namespace tovak::app {

inline constexpr int window_icon_size = 32;

// RGBA pixels, row by row (4096 bytes).
const std::array<std::uint8_t, window_icon_size * window_icon_size * 4>& window_icon_rgba();

}  // namespace tovak::app

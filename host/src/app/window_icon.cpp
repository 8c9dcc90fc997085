#include "app/window_icon.h"

#include <algorithm>
#include <cmath>

namespace tovak::app {

namespace {

// Coverage of a pixel by a rounded square filling the icon, antialiased over 1 px around the
// edge (the shipped icon.svg, rendered at 32 px, gives the same pixels).
double rounded_square_coverage(double x, double y) {
    constexpr double half = window_icon_size / 2.0;
    constexpr double radius = 7.0;
    const double dx = std::max(std::abs(x - half) - (half - radius), 0.0);
    const double dy = std::max(std::abs(y - half) - (half - radius), 0.0);
    const double outside = std::hypot(dx, dy) - radius;
    return std::clamp(0.5 - outside, 0.0, 1.0);
}

// The white letter "T": a bar across the top and a stem down the middle.
bool in_letter(int x, int y) {
    const bool bar = y >= 8 && y < 12 && x >= 8 && x < 24;
    const bool stem = y >= 8 && y < 25 && x >= 14 && x < 18;
    return bar || stem;
}

std::array<std::uint8_t, window_icon_size * window_icon_size * 4> draw_icon() {
    std::array<std::uint8_t, window_icon_size * window_icon_size * 4> pixels{};
    for (int y = 0; y < window_icon_size; ++y) {
        for (int x = 0; x < window_icon_size; ++x) {
            const double coverage = rounded_square_coverage(x + 0.5, y + 0.5);
            // A blue that brightens towards the bottom.
            const double shade = static_cast<double>(y) / window_icon_size;
            std::uint8_t r = static_cast<std::uint8_t>(29 + 30 * shade);
            std::uint8_t g = static_cast<std::uint8_t>(78 + 60 * shade);
            std::uint8_t b = static_cast<std::uint8_t>(216 + 30 * shade);
            if (in_letter(x, y)) {
                r = g = b = 255;
            }
            auto* pixel = &pixels[static_cast<std::size_t>((y * window_icon_size + x) * 4)];
            pixel[0] = r;
            pixel[1] = g;
            pixel[2] = b;
            pixel[3] = static_cast<std::uint8_t>(std::lround(255 * coverage));
        }
    }
    return pixels;
}

}  // namespace

const std::array<std::uint8_t, window_icon_size * window_icon_size * 4>& window_icon_rgba() {
    static const auto pixels = draw_icon();
    return pixels;
}

}  // namespace tovak::app

/*
 * Fits a window rectangle onto one monitor. It raises the window to its least size, picks the
 * monitor sharing the most area with it, then cuts the size and only afterwards moves the
 * position, because the range left for the position depends on the final size.
 */
#include "shell/window_geometry.hpp"

#include <algorithm>

namespace zz::shell {
namespace {

// Length two spans share. A gap counts as 0 rather than as a negative length, since two negative
// lengths would multiply into a positive area.
std::int64_t overlap(std::int64_t a, std::int64_t a_len, std::int64_t b, std::int64_t b_len) {
    return std::max<std::int64_t>(0, std::min(a + a_len, b + b_len) - std::max(a, b));
}

}  // namespace

Rect place_window(Rect w, const std::vector<Rect>& monitors, std::size_t primary, Size least) {
    w.width = std::max<std::int64_t>({w.width, least.width, 1});
    w.height = std::max<std::int64_t>({w.height, least.height, 1});
    if (monitors.empty()) return w;
    std::size_t best = primary < monitors.size() ? primary : 0;
    std::int64_t best_area = 0;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const Rect& m = monitors[i];
        // Stored sizes are at most 2^32, so the product fits.
        const std::int64_t area = overlap(w.x, w.width, m.x, m.width) * overlap(w.y, w.height, m.y, m.height);
        // Strictly greater: on a tie the earlier monitor wins, and with no overlap the primary one
        // chosen above stays.
        if (area > best_area) {
            best_area = area;
            best = i;
        }
    }
    const Rect& m = monitors[best];
    w.width = std::clamp<std::int64_t>(w.width, 1, std::max<std::int64_t>(m.width, 1));
    w.height = std::clamp<std::int64_t>(w.height, 1, std::max<std::int64_t>(m.height, 1));
    // On a monitor at x 0 and 1920 wide, a window 800 wide stored at x 1500 moves to 1120.
    w.x = std::clamp(w.x, m.x, m.x + std::max<std::int64_t>(m.width - w.width, 0));
    w.y = std::clamp(w.y, m.y, m.y + std::max<std::int64_t>(m.height - w.height, 0));
    return w;
}

}  // namespace zz::shell

#pragma once
// Where a restored window goes: on a monitor and no larger than it, whatever
// the stored geometry says (monitors change between runs).
#include <cstdint>
#include <vector>

namespace zz::shell {

struct Rect {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const Rect&) const = default;
};

// `stored` is the saved geometry in the monitors' units; `monitors` are their
// work areas and `primary` indexes the one used when the window overlaps none.
// The window keeps the monitor it overlaps most, is cut to that monitor's size
// (at least 1 × 1) and moved just far enough to lie wholly on it. Without
// monitors the geometry stays as stored, at least 1 × 1.
// `least` is the smallest size the window takes (its minimum geometry): a
// stored size below it is raised first, as the window would be, so the
// larger window is still placed wholly on the monitor.
struct Size {
    std::int64_t width = 1;
    std::int64_t height = 1;
};
Rect place_window(Rect stored, const std::vector<Rect>& monitors, std::size_t primary, Size least = {});

}  // namespace zz::shell

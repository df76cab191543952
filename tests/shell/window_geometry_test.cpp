#include <gtest/gtest.h>

#include "shell/window_geometry.hpp"

using namespace zz::shell;

namespace {

TEST(WindowGeometry, RestoredWindowStaysOnAMonitor) {
    const std::vector<Rect> one = {{0, 0, 1600, 1000}};
    // Side by side, the second one higher up and smaller.
    const std::vector<Rect> two = {{0, 0, 1920, 1080}, {1920, -200, 1280, 800}};
    struct Case {
        const char* name;
        Rect stored;
        std::vector<Rect> monitors;
        std::size_t primary;
        Rect placed;
    };
    const Case cases[] = {
        {"fits: unchanged", {37, 41, 1280, 800}, one, 0, {37, 41, 1280, 800}},
        {"huge and far up-left", {-50000, -50000, 100000, 100000}, one, 0, {0, 0, 1600, 1000}},
        {"saturated size", {2147483647, 2147483647, 4294967295, 4294967295}, one, 0, {0, 0, 1600, 1000}},
        {"hanging off the right edge", {1000, 500, 1280, 800}, one, 0, {320, 200, 1280, 800}},
        {"empty size", {10, 10, 0, 0}, one, 0, {10, 10, 1, 1}},
        {"beyond every monitor: primary", {90000, 90000, 800, 600}, two, 1, {2400, 0, 800, 600}},
        {"mostly on the second", {2000, 0, 1000, 700}, two, 0, {2000, -100, 1000, 700}},
        {"mostly on the first", {1000, 0, 1000, 700}, two, 1, {920, 0, 1000, 700}},
        {"larger than the second it overlaps", {2000, -150, 3000, 3000}, two, 0, {1920, -200, 1280, 800}},
        {"no monitors", {-5, -5, 0, 300}, {}, 0, {-5, -5, 1, 300}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Rect got = place_window(c.stored, c.monitors, c.primary);
        EXPECT_EQ(got, c.placed) << got.x << "," << got.y << " " << got.width << "x" << got.height;
    }
}

// A stored size below the window's minimum is raised before placing: the
// window the desktop shows is the larger one, and it still lies on screen.
TEST(WindowGeometry, TheMinimumSizeIsPlacedOnScreenToo) {
    const std::vector<Rect> one = {{0, 0, 1600, 1000}};
    const Size least{800, 600};
    EXPECT_EQ(place_window({1590, 990, 10, 10}, one, 0, least), (Rect{800, 400, 800, 600}));
    EXPECT_EQ(place_window({-300, 100, 1, 700}, one, 0, least), (Rect{0, 100, 800, 700}));
    // A monitor smaller than the minimum: the monitor wins.
    EXPECT_EQ(place_window({5, 5, 10, 10}, {{0, 0, 640, 480}}, 0, least), (Rect{0, 0, 640, 480}));
}

}  // namespace

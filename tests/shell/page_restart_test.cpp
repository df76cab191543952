#include "shell/page_restart.hpp"

#include <gtest/gtest.h>

namespace zz::shell {
namespace {

using namespace std::chrono_literals;

TEST(PageRestarts, APageThatKeepsEndingIsNotStartedInALoop) {
    // A clock just started: the first ends are allowed however young it is.
    const auto t0 = PageRestarts::Clock::time_point{} + 1s;
    PageRestarts restarts(3, 60s);
    EXPECT_TRUE(restarts.allow(t0));
    EXPECT_TRUE(restarts.allow(t0 + 1s));
    EXPECT_TRUE(restarts.allow(t0 + 2s));
    EXPECT_FALSE(restarts.allow(t0 + 3s)) << "a fourth end within a minute";
    EXPECT_FALSE(restarts.allow(t0 + 59s));
    // The first has left the window: one more is allowed, then the window is full again.
    EXPECT_TRUE(restarts.allow(t0 + 60s));
    EXPECT_FALSE(restarts.allow(t0 + 60s));
    // A page ending once in a while, for a whole day, is always started again.
    PageRestarts daily(3, 60s);
    for (int hour = 0; hour < 24; ++hour) EXPECT_TRUE(daily.allow(t0 + std::chrono::hours(hour))) << hour;
}

TEST(PageStateEvents, KeepsTheLastOfEachStateEventInFirstOrder) {
    PageStateEvents state;
    state.note("global_connection_status", "\"connecting\"");
    state.note("account_auth_success", "1001");
    state.note("positions_binary_batch", "[1,2]");  // a change, not a state
    state.note("global_connection_status", "\"connected\"");
    const auto last = state.last();
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0], (std::pair<std::string, std::string>{"global_connection_status", "\"connected\""}));
    EXPECT_EQ(last[1], (std::pair<std::string, std::string>{"account_auth_success", "1001"}));
    state.clear();
    EXPECT_TRUE(state.last().empty());
}

}  // namespace
}  // namespace zz::shell

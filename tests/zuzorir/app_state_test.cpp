#include "zuzorir/app_state.hpp"

#include <gtest/gtest.h>

namespace zz::app {
namespace {

TEST(AppState, FreshState) {
    auto state = new_app_state();
    {
        auto s = state->lock();
        EXPECT_FALSE(s->is_connected->get());
        EXPECT_EQ(s->websocket_service, nullptr);
        EXPECT_EQ(s->webrequest_service, nullptr);
        EXPECT_EQ(s->tcp_service, nullptr);
        EXPECT_EQ(s->ctrader_service, nullptr);
        EXPECT_TRUE(s->chart_loaders.empty());
        EXPECT_EQ(s->current_provider->get(), "binance");
        ASSERT_NE(s->market_clock, nullptr);
        EXPECT_EQ(time_utils::get_server_time_ms(*s->market_clock), 0);
        EXPECT_FALSE(s->initialized);
    }
    EXPECT_FALSE(global_connection_status(*state));
}

TEST(AppState, CopiedHandlesShareTheObject) {
    auto state = new_app_state();
    auto flag = state->lock()->is_connected;  // copied out; lock released
    auto clock = state->lock()->market_clock;
    flag->set(true);
    time_utils::normalize_timestamp_ms(*clock, 1'700'000'000'000);
    EXPECT_TRUE(global_connection_status(*state));
    EXPECT_EQ(time_utils::get_server_time_ms(*state->lock()->market_clock), 1'700'000'000'000);
}

}  // namespace
}  // namespace zz::app

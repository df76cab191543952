#include "state/panel_sizes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace zz::state {
namespace {

TEST(PanelSizes, DefaultsThenStoredValues) {
    // This test runs first in its own process under ctest: the fresh defaults.
    EXPECT_EQ(panel_sizes_json(get_panel_sizes()), "[200.0,300.0,150.0]");
    set_panel_sizes(250.0f, 320.5f, 180.0f);
    EXPECT_EQ(panel_sizes_json(get_panel_sizes()), "[250.0,320.5,180.0]");
    set_panel_sizes(0.1f, std::numeric_limits<float>::infinity(), std::nanf(""));
    EXPECT_EQ(panel_sizes_json(get_panel_sizes()), "[0.1,null,null]");
    set_left_width(1.0f);
    EXPECT_EQ(get_left_width(), 1.0f);
    EXPECT_EQ(get_right_width(), std::numeric_limits<float>::infinity());
    set_panel_sizes(200.0f, 300.0f, 150.0f);
}

TEST(PanelSizes, FloatText) {
    const std::pair<float, const char*> cases[] = {
        {200.0f, "200.0"}, {320.5f, "320.5"}, {0.1f, "0.1"},         {-0.0f, "-0.0"},
        {0.0f, "0.0"},     {1e15f, "1000000000000000.0"},              {1e16f, "1e+16"},
        {1e-5f, "0.00001"}, {1e-6f, "1e-6"}, {3.4028235e38f, "3.4028235e+38"}, {-2.5f, "-2.5"},
        {16777216.0f, "16777216.0"},
    };
    for (auto [v, text] : cases) EXPECT_EQ(f32_json_text(v), text) << text;
}

TEST(Subscriptions, PrintOneLineAndAnswerTrue) {
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(subscribe_symbol("EURUSD"));
    EXPECT_TRUE(unsubscribe_symbol("EURUSD"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Subscribing to symbol EURUSD\nUnsubscribing from symbol EURUSD\n");
    // A huge symbol is cut in the log line.
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(subscribe_symbol(std::string(1 << 20, 'S')));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Subscribing to symbol " + std::string(256, 'S') + "… (1048576 bytes)\n");
}

TEST(IdOrIds, Table) {
    using Ids = std::vector<std::uint64_t>;
    struct Case {
        const char* json;
        std::optional<std::optional<Ids>> result;  // outer nothing: the failure text
    };
    const Case cases[] = {
        {"42", Ids{42}},
        {"[42]", Ids{42}},
        {"[1,2,3]", Ids{1, 2, 3}},
        {"[]", Ids{}},
        {"null", std::optional<Ids>{}},
        {"0", Ids{0}},
        {"18446744073709551615", Ids{18446744073709551615ULL}},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"4.5", std::nullopt},
        {"42.0", std::nullopt},
        {"1e2", std::nullopt},
        {"\"42\"", std::nullopt},
        {"[1,\"2\"]", std::nullopt},
        {"[1,-2]", std::nullopt},
        {"[[1]]", std::nullopt},
        {"[null]", std::nullopt},
        {"{\"id\":1}", std::nullopt},
        {"true", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto got = deserialize_id_or_ids(nlohmann::json::parse(c.json));
        if (c.result) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.result);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), "data did not match any variant of untagged enum IdOrIds");
        }
    }
    // Values built in code (signed integers) read the same.
    EXPECT_EQ(deserialize_id_or_ids(nlohmann::json(7)).value(), Ids{7});
    EXPECT_FALSE(deserialize_id_or_ids(nlohmann::json(-7)).has_value());
}

}  // namespace
}  // namespace zz::state

#pragma once
// A back-test over a short wave of candles with the flipping strategy module.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "records/indicator_requests.hpp"
#include "tester/support.hpp"

namespace zz::tester::run_test {

using namespace test;

// 3 one-minute candles before the start (warm-up) and 30 after it.
struct RunTest : ::testing::Test {
    World world;
    const std::int64_t start = kT0 + 600 * kMin;
    void SetUp() override {
        auto candles = wave(start - 3 * kMin, 33);
        world.history = std::make_shared<MemoryHistory>(candles);
        world.add_module("flip.tbc", kFlipWat);
    }
    records::BacktestConfig strategy_config(std::string id) {
        auto c = config(std::move(id), start, start + 29 * kMin);
        c.strategy_request = records::BatchIndicatorRequest{.tbc_path = "flip.tbc", .instance_id = "chart_1__flip"};
        return c;
    }
};

}  // namespace zz::tester::run_test

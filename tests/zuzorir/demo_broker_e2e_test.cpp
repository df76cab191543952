// The application against the local demo broker, as `make run` starts them:
// connect, the catalogue and quotes, a chart's history ending at the live
// bid, a limit order that fills when the price touches it, its close, and
// the account's history asked back from the broker.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/trademanager/history/mod.hpp"
#include "account/trademanager/mod.hpp"
#include "server.hpp"
#include "support/env_scope.hpp"
#include "tools/zz-invoke/script.hpp"
#include "zuzorir/application.hpp"

namespace zz::app {
namespace {
using nlohmann::json;
using zz::testing::EnvScope;

constexpr std::uint64_t kAccount = 7001;

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string invoke(const char* name, json args) { return json{{"invoke", name}, {"args", std::move(args)}}.dump(); }
std::string wait(const char* event) { return json{{"wait", event}, {"timeout_ms", 15000}}.dump(); }

TEST(DemoBrokerJourney, QuotesHistoryALimitOrderThatFillsAndTheHistoryBack) {
    EnvScope env;
    demobroker::Options options;
    options.moving = false;  // the test moves the price
    demobroker::DemoBroker broker(options);
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());

    const double bid = broker.quote("EURUSD")->bid;
    const double limit = demobroker::round_to_digits(bid - 0.00150, 5);
    const std::int64_t now = wall_ms();
    const json chart{{"symbol", "EURUSD"},      {"interval", "5m"},       {"initial_load_count", 100},
                     {"page_size", 100},        {"trigger_threshold", 5}, {"max_cache_size", 1000},
                     {"enable_storage", false}, {"provider", "tcp"},      {"api_base_url", broker.history_base()}};
    const std::vector<std::string> steps = {
        invoke("connect_provider", {{"providerId", "tcp"},
                                    {"url", broker.address()},
                                    {"protocol", "tcp"},
                                    {"credentials", {{"account_number", std::to_string(kAccount)}, {"password", "pw"}}}}),
        wait("watchlist_updated"),
        wait("market_data_binary_batch"),
        invoke("rust_chart_data_lazy_loader_create", {{"instanceId", "EURUSD_5m"}, {"config", chart}}),
        invoke("rust_chart_data_lazy_loader_execute_request", {{"instanceId", "EURUSD_5m"},
                                                               {"fromMs", now - 100 * 300'000},
                                                               {"toMs", now},
                                                               {"count", 100},
                                                               {"dataType", "initial"}}),
        wait("chart_data_updated"),
        invoke("order", {{"params", {{"symbol", "EURUSD"}, {"side", "buy"}, {"order", "limit"}, {"quantity", 0.1},
                                     {"price", limit}}}}),
        wait("tcp_order_response"),
        wait("orders_delta_batch"),
        // The test touches the limit here (see below).
        wait("positions_binary_batch"),
        json{{"sleep_ms", 300}}.dump(),
        invoke("order", {{"params", {{"symbol", "EURUSD"}, {"side", "sell"}, {"order", "close"}, {"quantity", 0.1},
                                     {"position_id", "$LIMIT"}}}}),
        wait("history_positions_update"),
        invoke("trigger_history_sync", {{"accountNumber", kAccount}, {"fromTs", now - 3'600'000}, {"toTs", now + 3'600'000}}),
        json{{"sleep_ms", 500}}.dump(),
    };

    struct Recorder {
        std::mutex m;
        std::vector<json> lines;
        std::string order_id;
    };
    auto recorder = std::make_shared<Recorder>();
    std::jthread toucher;
    const auto out = [&, recorder](const std::string& line) {
        auto j = json::parse(line);
        // The limit order accepted: the market comes down to it.
        if (j.value("event", "") == "tcp_order_response" && j["payload"].value("message", "") == "Order placed") {
            {
                std::lock_guard l(recorder->m);
                recorder->order_id = j["payload"].value("order_id", "");
            }
            toucher = std::jthread([&broker, limit] { broker.set_quote("EURUSD", limit - 0.00008, limit); });
        }
        std::lock_guard l(recorder->m);
        recorder->lines.push_back(std::move(j));
    };
    // The close names the position the fill opened, known only once the order is placed.
    std::string script;
    for (std::size_t k = 0; k < steps.size(); ++k) script += steps[k] + "\n";
    struct Feed : std::streambuf {
        std::string text;
        std::shared_ptr<Recorder> r;
        int underflow() override {
            if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
            if (text.empty()) return traits_type::eof();
            auto nl = text.find('\n');
            line = text.substr(0, nl + 1);
            text.erase(0, nl + 1);
            if (auto at = line.find("\"$LIMIT\""); at != std::string::npos) {
                std::lock_guard l(r->m);
                line.replace(at, 8, r->order_id);
            }
            setg(line.data(), line.data(), line.data() + line.size());
            return traits_type::to_int_type(*gptr());
        }
        std::string line;
    } feed;
    feed.text = script;
    feed.r = recorder;
    std::istream in(&feed);
    const int rc = tools::run_script(in, app->dispatcher, out);
    std::vector<json> lines;
    {
        std::lock_guard l(recorder->m);
        lines = recorder->lines;
    }
    ASSERT_EQ(rc, 0) << [&] {
        std::string all;
        for (const auto& j : lines) all += j.dump().substr(0, 300) + "\n";
        return all;
    }();

    // Replies: every command succeeded.
    for (const auto& j : lines) {
        if (j.contains("command")) {
            EXPECT_FALSE(j.contains("error")) << j.dump();
        }
    }

    // The watchlist holds the broker's symbols; quotes arrived.
    bool watchlist = false, quotes = false;
    json candles;
    std::vector<json> responses;
    for (const auto& j : lines) {
        const std::string e = j.value("event", "");
        if (e == "watchlist_updated" && j["payload"].is_array() && !j["payload"].empty()) watchlist = true;
        if (e == "market_data_binary_batch") quotes = true;
        // The page asked for: a new five-minute candle opened meanwhile comes as its own event.
        if (e == "chart_data_updated" && candles.is_null() && j["payload"].value("update_type", "") == "initial")
            candles = j["payload"];
        if (e == "tcp_order_response") responses.push_back(j["payload"]);
    }
    EXPECT_TRUE(watchlist);
    EXPECT_TRUE(quotes);

    // The chart: a hundred five-minute candles of EURUSD, the last at the bid.
    ASSERT_TRUE(candles.is_object());
    EXPECT_EQ(candles["symbol"], "EURUSD");
    ASSERT_GE(candles["candles"].size(), 99u);
    const auto& last = candles["candles"].back();
    EXPECT_DOUBLE_EQ(last["close"].get<double>(), bid);
    for (std::size_t k = 1; k < candles["candles"].size(); ++k)
        ASSERT_EQ(candles["candles"][k]["timestamp"].get<std::int64_t>() -
                      candles["candles"][k - 1]["timestamp"].get<std::int64_t>(),
                  300'000);

    // The order: placed, filled at the limit, closed.
    ASSERT_EQ(responses.size(), 2u);
    for (const auto& r : responses) EXPECT_EQ(r["success"], true) << r.dump();
    const std::uint64_t id = std::stoull(recorder->order_id);

    auto trade = active_trade_manager(*app->state);
    ASSERT_TRUE(trade);
    auto history = trade->history_manager();
    const auto closed = history->closed_positions(kAccount);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].position_id, id);
    EXPECT_DOUBLE_EQ(closed[0].entry_price, limit);
    EXPECT_EQ(closed[0].symbol, "EURUSD");
    // Real times: opened and closed within this test, in milliseconds.
    EXPECT_GE(closed[0].opened_at, static_cast<std::uint64_t>(now));
    EXPECT_LE(closed[0].closed_at, static_cast<std::uint64_t>(wall_ms()));
    EXPECT_GE(closed[0].closed_at, closed[0].opened_at);
    const auto orders = history->completed_orders(kAccount);
    ASSERT_EQ(orders.size(), 2u);  // the limit that filled and the closing order
    bool filled_limit = false;
    for (const auto& o : orders) filled_limit |= o.order_id == id && o.order_type == "Limit" && o.status == "Filled";
    EXPECT_TRUE(filled_limit);
    EXPECT_NEAR(broker.value(kAccount).balance, 10'000.0 + closed[0].realized_pnl, 1e-9);
    EXPECT_TRUE(app->shutdown());
}

// A stop loss reached: the deal in the history says so, as the page receives it.
TEST(DemoBrokerJourney, APositionClosedByItsStopLossSaysSoInTheHistory) {
    EnvScope env;
    // An account of its own: the history store is the process's, and the
    // demo broker numbers each session's positions from the same first
    // ticket, so another case's closed position would stand beside this one.
    constexpr std::uint64_t kAccount = 7002;
    demobroker::Options options;
    options.moving = false;
    demobroker::DemoBroker broker(options);
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());

    const double bid = broker.quote("EURUSD")->bid;
    const double sl = demobroker::round_to_digits(bid - 0.00100, 5);
    std::string script;
    for (const auto& step : {
             invoke("connect_provider", {{"providerId", "tcp"},
                                         {"url", broker.address()},
                                         {"protocol", "tcp"},
                                         {"credentials", {{"account_number", std::to_string(kAccount)}, {"password", "pw"}}}}),
             wait("watchlist_updated"),
             wait("market_data_binary_batch"),
             invoke("order", {{"params", {{"symbol", "EURUSD"}, {"side", "buy"}, {"order", "market"}, {"quantity", 0.1},
                                          {"stop_loss", sl}}}}),
             wait("tcp_order_response"),
             // The test takes the bid through the stop here (see below).
             wait("history_positions_update"),
         })
        script += step + "\n";
    std::mutex m;
    std::vector<json> lines;
    std::jthread mover;
    std::istringstream in(script);
    const int rc = tools::run_script(in, app->dispatcher, [&](const std::string& line) {
        auto j = json::parse(line);
        if (j.value("event", "") == "tcp_order_response" && j["payload"].value("message", "") == "Order filled")
            mover = std::jthread([&broker, sl] { broker.set_quote("EURUSD", sl - 0.00010, sl - 0.00008); });
        std::lock_guard l(m);
        lines.push_back(std::move(j));
    });
    mover = {};
    std::lock_guard l(m);
    ASSERT_EQ(rc, 0) << [&] {
        std::string all;
        for (const auto& j : lines) all += j.dump().substr(0, 300) + "\n";
        return all;
    }();
    json deal;
    for (const auto& j : lines)
        if (j.value("event", "") == "history_update" && !j["payload"]["closed_positions"].empty())
            deal = j["payload"]["closed_positions"][0];
    ASSERT_TRUE(deal.is_object()) << "no closed position reached the page";
    EXPECT_EQ(deal["close_reason"], "StopLoss") << deal.dump();
    EXPECT_DOUBLE_EQ(deal["exit_price"].get<double>(), demobroker::round_to_digits(sl - 0.00010, 5));
    EXPECT_EQ(deal["stop_loss"], sl);
    const auto held = active_trade_manager(*app->state)->history_manager()->closed_positions(kAccount);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].close_reason, "StopLoss");
    EXPECT_TRUE(app->shutdown());
}

// A symbol the broker does not offer, added to the market watch: the broker
// refuses its subscription with an error frame, and the page is told which
// symbol it refused and why, in the broker's words.
TEST(DemoBrokerJourney, ASubscriptionTheBrokerRefusesReachesThePageAsRefused) {
    EnvScope env;
    demobroker::Options options;
    options.moving = false;
    demobroker::DemoBroker broker(options);
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    const std::string unknown = "EURXYZ";
    ASSERT_FALSE(broker.quote(unknown));
    std::string script;
    for (const auto& step : {
             invoke("connect_provider", {{"providerId", "tcp"},
                                         {"url", broker.address()},
                                         {"protocol", "tcp"},
                                         {"credentials", {{"account_number", std::to_string(kAccount)}, {"password", "pw"}}}}),
             wait("watchlist_updated"),
             wait("market_data_binary_batch"),
             invoke("add_to_watchlist", {{"symbol", unknown}}),
             wait("subscription_status"),
         })
        script += step + "\n";
    std::mutex m;
    std::vector<json> lines;
    std::istringstream in(script);
    const int rc = tools::run_script(in, app->dispatcher, [&](const std::string& line) {
        auto j = json::parse(line);
        std::lock_guard l(m);
        lines.push_back(std::move(j));
    });
    std::lock_guard l(m);
    ASSERT_EQ(rc, 0) << [&] {
        std::string all;
        for (const auto& j : lines) all += j.dump().substr(0, 300) + "\n";
        return all;
    }();
    std::vector<json> told;
    for (const auto& j : lines)
        if (j.value("event", "") == "subscription_status") told.push_back(j["payload"]);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], (json{{"provider", "tcp"}, {"status", "refused"}, {"symbols", json::array({unknown})},
                             {"message", "Unknown symbol " + unknown}}));
    EXPECT_TRUE(app->shutdown());
}

}  // namespace
}  // namespace zz::app

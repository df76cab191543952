// The demo broker restarted under a running application. An indicator on a
// chart: the restarted broker serves another history for the same minutes,
// and once the chart has loaded it again the indicator's values, as the
// window puts them together from the batches it is sent, are those of that
// history. The account's history: the restarted broker hands out its ids
// again, and the trades of each broker session are told apart.
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/trademanager/history/mod.hpp"
#include "account/trademanager/mod.hpp"
#include "server.hpp"
#include "support/env_scope.hpp"
#include "support/waiting_sink.hpp"
#include "tools/zz-invoke/script.hpp"
#include "zuzorir/application.hpp"

namespace zz::app {
namespace {
using nlohmann::json;
using zz::testing::EnvScope;
using zz::testing::WaitingSink;

constexpr std::int64_t kMin = 60'000;
constexpr int kPeriod = 20;

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

json call(commands::Dispatcher& d, const std::shared_ptr<WaitingSink>& sink, const std::string& name, json args) {
    auto r = tools::call(d, name, std::move(args), sink);
    EXPECT_TRUE(r && r->ok) << name << ": " << (r ? r->json : "no reply");
    return r && r->ok ? json::parse(r->json) : json();
}

std::size_t count_of(const WaitingSink& sink, std::string_view name) { return sink.payloads(name).size(); }

std::uint16_t port_of(const std::string& text) {
    std::uint16_t port = 0;
    const auto colon = text.rfind(':');
    std::from_chars(text.data() + colon + 1, text.data() + text.size(), port);
    return port;
}

std::size_t connected_count(const WaitingSink& sink) {
    std::size_t n = 0;
    for (const auto& p : sink.payloads("global_connection_status")) n += p == "\"connected\"";
    return n;
}

// Stops the broker and starts it again on its ports (another seed), then
// waits until the link has logged in again by itself.
void restart(std::unique_ptr<demobroker::DemoBroker>& broker, demobroker::Options options, WaitingSink& sink) {
    const std::string address = broker->address(), history = broker->history_base();
    const std::size_t connected = connected_count(sink);
    broker.reset();
    options.port = port_of(address);
    options.history_port = port_of(history);
    options.seed = 2;
    broker = std::make_unique<demobroker::DemoBroker>(options);
    for (std::size_t seen = count_of(sink, "global_connection_status"); connected_count(sink) <= connected;)
        ASSERT_TRUE(sink.wait_count("global_connection_status", ++seen, std::chrono::seconds(30)))
            << "the link did not log in again";
}

// What the window draws of one indicator: a result carrying the plot's
// description replaces what is drawn, a later run's tail replaces the values
// from its first time on.
struct Drawn {
    std::map<std::int64_t, std::optional<double>> values;

    void take(const json& result) {
        const auto& times = result["timestamps"];
        const auto& series = result["series"][0];
        const bool whole = result.contains("seriesNames") || result.contains("displayType") ||
                           result.contains("indicatorName") || result.contains("chartConfig");
        if (times.empty()) return;
        const std::int64_t from = times.front().get<std::int64_t>();
        if (whole) values.clear();
        else values.erase(values.lower_bound(from), values.end());
        // Values line up with the times from the end.
        const std::ptrdiff_t offset =
            static_cast<std::ptrdiff_t>(times.size()) - static_cast<std::ptrdiff_t>(series.size());
        for (std::size_t i = 0; i < times.size(); ++i) {
            const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) - offset;
            std::optional<double> v;
            if (j >= 0 && series[static_cast<std::size_t>(j)].is_number())
                v = series[static_cast<std::size_t>(j)].get<double>();
            values[times[i].get<std::int64_t>()] = v;
        }
    }
};

// The chart's candles of one instance as its updates brought them, by time.
std::map<std::int64_t, double> closes_of(const WaitingSink& sink, std::size_t from_update) {
    std::map<std::int64_t, double> out;
    const auto updates = sink.payloads("chart_data_updated");
    for (std::size_t i = from_update; i < updates.size(); ++i) {
        const json update = json::parse(updates[i]);
        for (const auto& c : update["candles"]) out[c["timestamp"].get<std::int64_t>()] = c["close"].get<double>();
    }
    return out;
}

TEST(ChartReconnect, AnIndicatorIsComputedAgainFromTheHistoryTheRestartedBrokerServes) {
    EnvScope env;
    demobroker::Options options;
    options.moving = false;  // no ticks: the candles are the history served
    auto broker = std::make_unique<demobroker::DemoBroker>(options);
    const std::string address = broker->address(), history = broker->history_base();
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    auto sink = std::make_shared<WaitingSink>();
    auto& d = app->dispatcher;

    call(d, sink, "connect_provider",
         {{"providerId", "tcp"},
          {"url", address},
          {"protocol", "tcp"},
          {"credentials", {{"account_number", "7411"}, {"password", "pw"}}}});
    ASSERT_TRUE(sink->wait_count("watchlist_updated", 1, std::chrono::seconds(20)));

    // The chart's average, registered as the window registers it, stays
    // registered across the drop: the minutes it reads are kept meanwhile.
    const json request{{"tbcPath", "builtin::MA"}, {"instanceId", "avg"}, {"parameters", {{"period", kPeriod}}}};
    call(d, sink, "dsl_register_indicator", {{"symbol", "EURUSD"}, {"timeframe", "1m"}, {"request", request}});
    const json config{{"symbol", "EURUSD"},      {"interval", "1m"},         {"initial_load_count", 120},
                      {"page_size", 120},        {"trigger_threshold", 5},   {"max_cache_size", 1000},
                      {"enable_storage", false}, {"provider", "tcp"},        {"api_base_url", history}};
    // Both loads ask for the same minutes.
    const std::int64_t to = wall_ms() + 10 * kMin, from = to / kMin * kMin - 120 * kMin;
    const auto load = [&](const char* id) {
        const std::size_t updates = count_of(*sink, "chart_data_updated");
        const std::size_t batches = count_of(*sink, "indicator-batch");
        call(d, sink, "rust_chart_data_lazy_loader_create", {{"instanceId", id}, {"config", config}});
        call(d, sink, "rust_chart_data_lazy_loader_execute_request",
             {{"instanceId", id}, {"fromMs", from}, {"toMs", to}, {"count", 120}, {"dataType", "initial"}});
        EXPECT_TRUE(sink->wait_count("chart_data_updated", updates + 1));
        // The batch that follows the merge of the page.
        EXPECT_TRUE(sink->wait_count("indicator-batch", batches + 1));
        return updates;
    };
    const std::size_t first_page = load("before");
    const auto before = closes_of(*sink, first_page);
    ASSERT_GE(before.size(), static_cast<std::size_t>(kPeriod + 10));

    // The broker stops and starts again on its ports with another history;
    // the link logs in again by itself.
    restart(broker, options, *sink);
    if (::testing::Test::HasFatalFailure()) return;

    // The window's chart after the reconnect: its loader made again, the history loaded again.
    call(d, sink, "rust_chart_data_lazy_loader_cleanup", {{"instanceId", "before"}});
    const std::size_t second_page = load("after");
    const auto after = closes_of(*sink, second_page);
    ASSERT_GE(after.size(), static_cast<std::size_t>(kPeriod + 10));
    std::size_t changed = 0;
    for (const auto& [t, close] : after) changed += before.contains(t) && before.at(t) != close;
    ASSERT_GT(changed, static_cast<std::size_t>(kPeriod)) << "the restarted broker served the same history";

    // Every bar of the page with a full window of the page's own candles
    // before it reads the average of those candles, in what the window draws
    // from everything it was sent for the average, once the runs after the
    // load have come.
    const std::vector<std::pair<std::int64_t, double>> bars(after.begin(), after.end());
    const auto mismatch = [&]() -> std::string {
        Drawn drawn;
        for (const auto& p : sink->payloads("indicator-batch")) {
            const json batch = json::parse(p);
            if (batch["symbol"] != "EURUSD" || batch["timeframe"] != "1m") continue;
            for (const auto& r : batch["indicators"])
                if (r["instanceId"] == "avg") drawn.take(r);
        }
        std::string out;
        std::size_t wrong = 0;
        for (std::size_t i = kPeriod - 1; i < bars.size(); ++i) {
            double sum = 0;
            for (std::size_t k = i + 1 - kPeriod; k <= i; ++k) sum += bars[k].second;
            const double expected = sum / kPeriod;
            const auto it = drawn.values.find(bars[i].first);
            const bool right = it != drawn.values.end() && it->second && std::abs(*it->second - expected) < 1e-9;
            if (!right && ++wrong <= 5)
                out += fmt::format("bar {} of {} at {}: drawn {}, the candles give {:.6f}\n", i, bars.size(), bars[i].first,
                                   it == drawn.values.end() ? "nothing" : it->second ? fmt::format("{:.6f}", *it->second) : "a gap",
                                   expected);
        }
        if (wrong) out += fmt::format("{} of {} bars wrong", wrong, bars.size() + 1 - kPeriod);
        return out;
    };
    for (std::size_t seen = count_of(*sink, "indicator-batch"); !mismatch().empty();)
        ASSERT_TRUE(sink->wait_count("indicator-batch", ++seen)) << mismatch();

    call(d, sink, "stop_provider", json::object());
    (void)app->shutdown(std::chrono::seconds(5));
}

// A buy and its close before the restart and again after it: the restarted
// broker gives the orders the same ids, the history keeps both sessions'
// rows, and the session that began with the restart is named from the first
// order that took up an id again, so each session's rows and total stand
// apart (the test partitions the deals by the start it was told).
TEST(ChartReconnect, ARestartedBrokersTradesAreToldApartFromTheSessionBefore) {
    EnvScope env;
    // An account of its own: the history store is the process's.
    constexpr std::uint64_t kAccount = 7412;
    demobroker::Options options;
    options.moving = false;
    auto broker = std::make_unique<demobroker::DemoBroker>(options);
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    auto sink = std::make_shared<WaitingSink>();
    auto& d = app->dispatcher;
    call(d, sink, "connect_provider",
         {{"providerId", "tcp"},
          {"url", broker->address()},
          {"protocol", "tcp"},
          {"credentials", {{"account_number", std::to_string(kAccount)}, {"password", "pw"}}}});
    for (std::size_t seen = 0; connected_count(*sink) == 0;)
        ASSERT_TRUE(sink->wait_count("global_connection_status", ++seen, std::chrono::seconds(20))) << "not connected";

    // A market buy, then its close once it filled; answers the position's id.
    const auto trade = [&] {
        const std::size_t answers = count_of(*sink, "tcp_order_response");
        const std::size_t closed = count_of(*sink, "history_positions_update");
        call(d, sink, "order",
             {{"params", {{"symbol", "EURUSD"}, {"side", "buy"}, {"order", "market"}, {"quantity", 0.1}}}});
        std::string id;
        for (std::size_t seen = answers; id.empty();) {
            if (!sink->wait_count("tcp_order_response", ++seen)) return id;
            const json r = json::parse(sink->payloads("tcp_order_response")[seen - 1]);
            if (r.value("message", "") == "Order filled") id = r.value("order_id", "");
        }
        call(d, sink, "order",
             {{"params", {{"symbol", "EURUSD"}, {"side", "sell"}, {"order", "close"}, {"quantity", 0.1},
                          {"position_id", std::stoull(id)}}}});
        EXPECT_TRUE(sink->wait_count("history_positions_update", closed + 1));
        return id;
    };
    const std::string first = trade();
    ASSERT_FALSE(first.empty());
    restart(broker, options, *sink);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string second = trade();
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(first, second) << "the restarted broker gives its first order the same id";

    // Both buys are held, the later placed after the restart.
    auto history = active_trade_manager(*app->state)->history_manager();
    std::vector<records::CompletedOrder> buys;
    for (const auto& o : history->completed_orders(kAccount))
        if (std::to_string(o.order_id) == first) buys.push_back(o);
    ASSERT_EQ(buys.size(), 2u);
    const std::uint64_t restarted_at = std::max(buys[0].created_at, buys[1].created_at);

    // The page is told the account's sessions: one start, that buy's placing.
    const auto told = [&] {
        for (const auto& p : sink->payloads("history_sessions")) {
            const json j = json::parse(p);
            if (j["account_number"] == kAccount && !j["starts"].empty()) return j["starts"];
        }
        return json();
    };
    for (std::size_t seen = count_of(*sink, "history_sessions"); told().is_null();)
        ASSERT_TRUE(sink->wait_count("history_sessions", ++seen)) << "no broker session was told";
    EXPECT_EQ(told(), json::array({restarted_at}));
    EXPECT_EQ(history->broker_sessions(kAccount), std::vector<std::uint64_t>{restarted_at});

    // Each session holds its own close and its own total: the deals of the
    // broker's own records, split at the start told.
    std::vector<records::ClosedPosition> before, after;
    for (const auto& p : history->closed_positions(kAccount)) (p.closed_at < restarted_at ? before : after).push_back(p);
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(std::to_string(before[0].position_id), first);
    EXPECT_EQ(std::to_string(after[0].position_id), second);
    EXPECT_LT(before[0].closed_at, after[0].opened_at);

    call(d, sink, "stop_provider", json::object());
    (void)app->shutdown(std::chrono::seconds(5));
}

}  // namespace
}  // namespace zz::app

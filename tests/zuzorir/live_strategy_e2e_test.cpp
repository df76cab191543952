// Strategies in the language, compiled and run live on the demo broker
// through the built application: what their trade calls do to the account's
// positions at the broker, on the strategy's symbol and on no other.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server.hpp"
#include "support/env_scope.hpp"
#include "support/waiting_sink.hpp"
#include "tools/zz-invoke/script.hpp"
#include "zuzorir/application.hpp"

namespace zz::app {
namespace {
using nlohmann::json;
using zz::testing::EnvScope;
using Positions = std::vector<records::LivePosition>;

// Both the sign-in below and every position query at the broker use this number, so they refer to
// the same account.
constexpr std::uint64_t kAccount = 7301;

// Copies the matches in the order given. A symbol with no positions gives an empty vector, which
// callers test by size.
std::vector<records::LivePosition> of_symbol(const Positions& all, std::string_view symbol) {
    Positions out;
    for (const auto& p : all)
        if (p.symbol == symbol) out.push_back(p);
    return out;
}

// Polls every 50 ms. The condition is tested before the deadline is looked at, so it runs at least
// once, and it runs on the calling thread, so a slow condition can stretch the wait past the
// limit. The steady clock keeps a wall clock adjustment from shortening or lengthening the wait.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Each program opens positions on its first tick, waits until the broker has
// them all, then acts on them once.
struct Case {
    // Also names the source file, the compiled file and the strategy instance, so it has to be
    // unique among the cases and usable in a path.
    const char* name;
    // Each case has a symbol of its own. Positions that one case leaves open, such as the 0.1 buy
    // on AUDUSD, would otherwise be counted by the next program.
    const char* symbol;
    std::size_t opened;  // positions of the symbol once the program's orders are filled
    const char* act;     // the statements run once they are
    std::function<void(const Positions&)> expect;  // the symbol's positions afterwards
};

// Doubled braces come out as single ones; the three plain pairs take the opening orders, the
// expected count and the action, in that order. The program reads its count before it sends
// orders, so with no positions at the start the first tick sets phase 1 but still holds 0, and the
// action waits for a later tick that sees 2. Phase 2 then keeps it from acting again.
std::string program(const Case& c, std::string_view opens) {
    return fmt::format(R"(state {{
    int phase = 0;
}}
Tick() {{
    int open = Position.Count(_Symbol);
    if (phase == 0) {{
        {}
        phase = 1;
    }}
    if (phase == 1 && open == {}) {{
        {}
        phase = 2;
    }}
}}
)",
                       opens, c.opened, c.act);
}

TEST(LiveStrategy, TradeCallsCloseAndModifyTheSymbolsPositionsAtTheBroker) {
    // Tested before the broker and the application start, so a machine without the toolchain skips
    // at once.
    if (!std::filesystem::exists("/usr/bin/rustc") || !std::filesystem::exists("/usr/lib/rustlib/wasm32-unknown-unknown"))
        GTEST_SKIP() << "no /usr/bin/rustc with the wasm32-unknown-unknown library";
    // Declared ahead of the broker and the application, so it is destroyed after both, and the
    // paths handed to the application last as long as it does.
    EnvScope env;
    demobroker::DemoBroker broker;
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    auto sink = std::make_shared<zz::testing::WaitingSink>();
    // A failed call is recorded but does not end the test; the caller then gets a null JSON value.
    // Every call passes the same sink, where the waits and counts below look for events.
    const auto call = [&](const char* name, json args) {
        auto r = tools::call(app->dispatcher, name, std::move(args), sink);
        EXPECT_TRUE(r && r->ok) << name << ": " << (r ? r->json : "no reply");
        return r && r->ok ? json::parse(r->json) : json();
    };
    call("connect_provider", {{"providerId", "tcp"},
                              {"url", broker.address()},
                              {"protocol", "tcp"},
                              {"credentials", {{"account_number", std::to_string(kAccount)}, {"password", "pw"}}}});
    // Orders start only after the watchlist and a first batch of prices have arrived from the new
    // connection.
    ASSERT_TRUE(sink->wait_count("watchlist_updated", 1, std::chrono::seconds(15)));
    ASSERT_TRUE(sink->wait_count("market_data_binary_batch", 1, std::chrono::seconds(15)));
    // A position of another symbol, opened by hand: no strategy call may touch it.
    call("order", {{"params", {{"symbol", "GBPUSD"}, {"side", "buy"}, {"order", "market"}, {"quantity", 0.5}}}});
    // Confirmed at the broker before any strategy runs, so that the count of 1 checked after each
    // case has a known starting point.
    ASSERT_TRUE(eventually([&] { return of_symbol(broker.positions(kAccount), "GBPUSD").size() == 1; },
                           std::chrono::seconds(10)));

    // Sorted so that the comparison does not depend on the order in which the broker lists
    // positions. The volumes also tell the sides apart: 0.1 is the buy, 0.2 the sell.
    const auto volumes = [](const Positions& ps) {
        std::vector<double> v;
        for (const auto& p : ps) v.push_back(p.volume);
        std::sort(v.begin(), v.end());
        return v;
    };
    // Starting from a buy of 0.1 and a sell of 0.2, CloseAll must leave nothing, while the
    // one-sided close and the close by ticket must both leave {0.1}. The 0.15 in the ticket case
    // lies between the two volumes, so only the sell matches.
    const Case cases[] = {
        {"CloseAll", "EURUSD", 2, "Trade.CloseAll(_Symbol);",
         [](const Positions& ps) { EXPECT_TRUE(ps.empty()) << ps.size() << " left open"; }},
        {"CloseAllOneSide", "AUDUSD", 2, "Trade.CloseAll(_Symbol, 1);",
         [&](const Positions& ps) { EXPECT_EQ(volumes(ps), std::vector<double>{0.1}); }},
        {"CloseTicket", "USDCAD", 2,
         "auto ps = Trade.Positions();\n"
         "        for (int i = 0; i < len(ps); i++) {\n"
         "            if (ps[i].Symbol() == _Symbol && ps[i].Volume() > 0.15) {\n"
         "                Trade.Close(ps[i].Ticket());\n"
         "            }\n"
         "        }",
         [&](const Positions& ps) { EXPECT_EQ(volumes(ps), std::vector<double>{0.1}); }},
        {"Modify", "USDJPY", 2,
         "double p = Symbol.Point();\n"
         "        Trade.Modify(Position.Ticket(_Symbol, -1, 0), _Symbol, Symbol.Bid() - 400 * p, Symbol.Ask() + 600 * p);",
         [](const Positions& ps) {
             // A modification must neither close nor add a position. A failed assertion here
             // leaves only this lambda, and the test goes on to its cleanup calls.
             ASSERT_EQ(ps.size(), 2u);
             for (const auto& p : ps) {
                 if (p.side == records::TradeSide::Short) {
                     EXPECT_FALSE(p.stop_loss || p.take_profit) << "the sell was modified too";
                     continue;
                 }
                 // Asserted rather than expected, because the next lines dereference both values.
                 ASSERT_TRUE(p.stop_loss && p.take_profit) << "the buy keeps no stops";
                 // The quotes the program saw are not known here, so only the side of the entry
                 // price is checked, not the exact 400 and 600 point distances.
                 EXPECT_LT(*p.stop_loss, p.entry_price);
                 EXPECT_GT(*p.take_profit, p.entry_price);
             }
         }},
    };
    // Counts over everything the sink has collected so far, not per case, which is why callers
    // compare it with an earlier count.
    const auto fills = [&] {
        std::size_t n = 0;
        for (const auto& p : sink->payloads("tcp_order_response"))
            n += json::parse(p, nullptr, false).value("message", "") == "Order filled";
        return n;
    };
    const auto responses = [&] {
        std::string out;
        for (const auto& p : sink->payloads("tcp_order_response")) out += p + "\n";
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A buy of 0.1 and a sell of 0.2.
        const std::string source = program(c, "Trade.Buy(_Symbol, 0.1);\n        Trade.Sell(_Symbol, 0.2);");
        // The source is saved under the case's name, and the registration below loads the .tbc
        // file of that same name.
        const json built = call("dsl_compile_and_save_rust_code",
                                {{"source", source}, {"filePath", fmt::format("strategies/{}.zv", c.name)}});
        ASSERT_TRUE(built.value("success", false)) << built.dump(2) << "\n" << source;
        // A one-minute chart of the symbol, on the watchlist, feeds the
        // strategy its live candles.
        call("add_to_watchlist", {{"symbol", c.symbol}});
        // The request range is in epoch milliseconds, hence the system clock. Fifty minutes, 50 *
        // 60'000 = 3'000'000 ms, match the 50 one-minute candles asked for.
        const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        const std::string chart = fmt::format("{}_1m", c.symbol);
        call("rust_chart_data_lazy_loader_create",
             {{"instanceId", chart},
              {"config", {{"symbol", c.symbol}, {"interval", "1m"}, {"initial_load_count", 50}, {"page_size", 50},
                          {"trigger_threshold", 5}, {"max_cache_size", 1000}, {"enable_storage", false},
                          {"provider", "tcp"}, {"api_base_url", broker.history_base()}}}});
        call("rust_chart_data_lazy_loader_execute_request", {{"instanceId", chart},
                                                             {"fromMs", now - 50 * 60'000},
                                                             {"toMs", now},
                                                             {"count", 50},
                                                             {"dataType", "initial"}});
        // Taken before registration, since the program may send its orders on its first tick. With
        // 3 fills here the wait below ends at 5; a count taken later could already include the new
        // fills and the wait would time out.
        const std::size_t fills_before = fills();
        call("dsl_register_strategy", {{"symbol", c.symbol},
                                       {"timeframe", "M1"},
                                       {"request", {{"tbcPath", fmt::format("strategies/{}.tbc", c.name)},
                                                    {"instanceId", fmt::format("ws__{}", c.name)},
                                                    {"parameters", json::object()}}}});
        const auto mine = [&] { return of_symbol(broker.positions(kAccount), c.symbol); };
        const auto log = [&] {
            std::string out;
            for (const auto& p : sink->payloads("strategy-log")) out += p + "\n";
            return out;
        };
        // The program acts as soon as it sees its positions, so the broker's
        // fills are counted rather than a moment with all of them open.
        ASSERT_TRUE(eventually([&] { return fills() >= fills_before + c.opened; }, std::chrono::seconds(20)))
            << fills() - fills_before << " of the program's orders filled\n"
            << log() << responses();
        // Acted on, then left alone for a few more ticks.
        const auto settled = [&] {
            // One snapshot serves both tests. Closing shows as a count other than 2; Modify keeps
            // 2 positions and shows as a stop loss. The fills are awaited first because a
            // half-opened pair would also look like a change.
            const Positions ps = mine();
            return ps.size() != c.opened ||
                   std::any_of(ps.begin(), ps.end(), [](const auto& p) { return p.stop_loss.has_value(); });
        };
        EXPECT_TRUE(eventually(settled, std::chrono::seconds(20))) << "the strategy's call changed nothing";
        // The wait above ends at the first change, for instance when one of CloseAll's two
        // positions is gone. The pause gives the rest time to finish and would also expose an
        // unwanted second action.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        c.expect(mine());
        // The strategy is removed before the chart that feeds it, and both before the next case
        // begins.
        call("dsl_unregister_strategy",
             {{"symbol", c.symbol}, {"timeframe", "M1"}, {"instanceId", fmt::format("ws__{}", c.name)}});
        call("rust_chart_data_lazy_loader_cleanup", {{"instanceId", chart}});
        EXPECT_EQ(of_symbol(broker.positions(kAccount), "GBPUSD").size(), 1u) << "another symbol's position was closed";
    }
    EXPECT_TRUE(app->shutdown());
}

}  // namespace
}  // namespace zz::app

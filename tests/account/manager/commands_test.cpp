// The market commands through the dispatcher, with and without a connection.
#include <nlohmann/json.hpp>

#include "account/manager/market_commands.hpp"
#include "commands/invoke_helpers.hpp"
#include "market_sim.hpp"

namespace zz::market::test {
namespace {

using commands::test_support::call;
using commands::test_support::err_text;
using nlohmann::json;

// A null manager stands for having no connection, and it is also the starting state. Tests fill
// manager in after the commands are registered, which works because the commands ask for the
// active manager when they are run.
class SimulatedConnection final : public MarketAccess {
public:
    std::expected<std::shared_ptr<MarketManager>, std::string> active_market_manager() override {
        if (!manager) return std::unexpected(std::string(kNoMarketConnection));
        return manager;
    }
    std::shared_ptr<MarketManager> manager;
};

struct Surface {
    MarketSim sim;
    std::shared_ptr<SimulatedConnection> access = std::make_shared<SimulatedConnection>();
    commands::Dispatcher d;
    Surface() {
        d.manage(commands::test_support::placeholder_state());
        EXPECT_TRUE(register_market_commands(d, access));
    }
    // The tests using Surface never dispose their manager themselves. This body runs before the
    // members are destroyed, so the manager stops while sim's runtime, links and folder still
    // exist.
    ~Surface() {
        if (access->manager) access->manager->dispose();
    }
    // Leaving out args sends an empty object, which is how a test makes a call with its required
    // argument missing.
    commands::Reply run(std::string name, json args = json::object()) { return *call(d, std::move(name), args); }
};

TEST(MarketCommands, WithoutConnectionEveryCommandSaysSoAfterItsArguments) {
    Surface s;
    // Each argument set is valid for its command, so the missing connection is the one thing left
    // to refuse.
    const std::pair<const char*, json> ok_args[] = {
        {"get_market_state", json::object()},
        {"add_to_watchlist", {{"symbol", "EURUSD"}}},
        {"remove_from_watchlist", {{"symbol", "EURUSD"}}},
        {"update_market_watch_state", json::object()},
        {"get_watchlist", json::object()},
        {"set_watchlist_order", {{"symbols", json::array()}}},
    };
    for (const auto& [name, args] : ok_args) {
        auto r = s.run(name, args);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(err_text(r), kNoMarketConnection) << name;
    }
    // Here both the symbol and the connection are missing, and the argument error wins: arguments
    // are checked before the connection is looked up.
    auto missing = s.run("add_to_watchlist");
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(err_text(missing).find("invalid args `symbol` for command `add_to_watchlist`"), std::string::npos);
}

TEST(MarketCommands, AddToWatchlistAnnouncesTheNewList) {
    Surface s;
    s.access->manager = s.sim.start();
    auto r = s.run("add_to_watchlist", {{"symbol", "EURUSD"}});
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, "null");
    // The event carries the whole list, not just the added symbol, and comparing the full vector
    // also proves it was sent exactly once.
    EXPECT_EQ(s.sim.payloads("watchlist_updated"), std::vector<std::string>{R"(["EURUSD"])"});
    r = s.run("get_watchlist");
    EXPECT_EQ(r.json, R"(["EURUSD"])");
}

TEST(MarketCommands, UpdateStateReplacesListThenHistoryAndRefusesBadCounts) {
    Surface s;
    s.access->manager = s.sim.start();
    // With neither field given the command succeeds and leaves the list alone, so no list event
    // goes out.
    EXPECT_EQ(s.run("update_market_watch_state").json, "null");
    EXPECT_TRUE(s.sim.payloads("watchlist_updated").empty());
    // A negative number, a fraction and a number in a string are each refused; only a whole,
    // non-negative JSON number will do.
    for (json bad : {json(-1), json(1.5), json("5")}) {
        auto r = s.run("update_market_watch_state", {{"watchlist", {"A"}}, {"maxHistory", bad}});
        EXPECT_FALSE(r.ok) << bad;
        EXPECT_NE(err_text(r).find("invalid args `maxHistory`"), std::string::npos) << err_text(r);
    }
    // The refused calls also carried a valid list, {"A"}. It must not have been applied, so both
    // fields are checked before either one changes the manager.
    EXPECT_TRUE(s.access->manager->get_watchlist().empty());
    // The unknown key extra is ignored rather than refused.
    auto r = s.run("update_market_watch_state", {{"watchlist", {"A", "B"}}, {"maxHistory", 7}, {"extra", 1}});
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(s.access->manager->get_watchlist(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(s.access->manager->max_history(), 7u);
    // A null watchlist counts as not given: the list stays A, B while the history limit beside it
    // still moves from 7 to 9.
    r = s.run("update_market_watch_state", {{"watchlist", nullptr}, {"maxHistory", 9}});
    EXPECT_EQ(s.access->manager->get_watchlist(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(s.access->manager->max_history(), 9u);
}

TEST(MarketCommands, OrderCannotDropATradedSymbol) {
    Surface s;
    auto trade = s.sim.with_trade();
    // XAUUSD is held by an open position and GBPUSD only by an order; both kinds must pin their
    // symbol to the list.
    trade->open = {{"p1", "XAUUSD", 0}};
    trade->orders = {"GBPUSD"};
    s.access->manager = s.sim.start();
    // The new order names only EURUSD, so the pinned symbols are appended after it, the position's
    // before the order's. Removing GBPUSD then answers null like any success, yet the symbol is
    // still listed.
    EXPECT_EQ(s.run("set_watchlist_order", {{"symbols", {"EURUSD"}}}).json, "null");
    EXPECT_EQ(s.run("remove_from_watchlist", {{"symbol", "GBPUSD"}}).json, "null");
    EXPECT_EQ(s.run("get_watchlist").json, R"(["EURUSD","XAUUSD","GBPUSD"])");
}

TEST(MarketCommands, MarketStateIsCompactWithItsKeyOrder) {
    Surface s;
    s.access->manager = s.sim.start();
    auto& m = *s.access->manager;
    EXPECT_EQ(s.run("get_market_state").json, R"({"watchlist":[],"maxHistory":50,"lastPrices":{},"lastUpdated":0})");
    m.set_watchlist({"EURUSD"});
    TickerSnapshot row;
    row.symbol = "EURUSD";
    row.bid_price = 1.5;
    row.ask_price = 2.5;
    row.timestamp = 1'700'000'000'000;
    m.update_ticker(row);
    // The NaN bid does not replace the row's 1.5, but it does enter the tick history, where it is
    // written as null because JSON has no NaN.
    m.update_quote(quote("EURUSD", std::numeric_limits<double>::quiet_NaN(), 2.5, 1'700'000'000'000));
    EXPECT_EQ(s.run("get_market_state").json,
              R"({"watchlist":["EURUSD"],"maxHistory":50,"lastPrices":{"EURUSD":{"bid":1.5,"ask":2.5,"open":0.0,)"
              R"("high":0.0,"low":0.0,"change":0.0,"changePercent":0.0,"digits":0,"timestamp":1700000000000,)"
              R"("type":"","bidTicks":[null],"askTicks":[2.5]}},"lastUpdated":0})");
}

}  // namespace
}  // namespace zz::market::test

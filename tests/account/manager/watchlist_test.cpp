// Watchlist changes, the requests they make of the links, conversion symbols.
#include "market_sim.hpp"

namespace zz::market::test {
namespace {

// Changes a manager's watchlist and checks the resulting list, the events sent to the interface
// and the requests recorded by fake TCP and cTrader links. The fixture's members are initialised
// in order, so the links and the trade source are attached before the manager starts. After a
// replacement the TCP link is sent the whole list and cTrader the difference, so most tests
// compare the two call logs separately. The last tests cover conversion symbols, a second set of
// subscriptions worked out from open positions, the account currency and the symbol registry.
struct Connected {
    MarketSim sim;
    std::shared_ptr<FakeTcp> tcp = sim.with_tcp();
    std::shared_ptr<FakeCTrader> ct = sim.with_ctrader();
    std::shared_ptr<FakeTrade> trade = sim.with_trade();
    std::shared_ptr<MarketManager> m = sim.start();
    ~Connected() { m->dispose(); }
};

TEST(Watchlist, AddingTwiceChangesNothingTheSecondTime) {
    Connected c;
    c.m->add_to_watchlist("EURUSD");
    c.m->add_to_watchlist("EURUSD");
    // Symbols are compared with their case, so this is a new entry, and so is the empty string on
    // the next line. The exact repeat above is the call that changes nothing.
    c.m->add_to_watchlist("eurusd");
    c.m->add_to_watchlist("");
    EXPECT_EQ(c.m->get_watchlist(), (std::vector<std::string>{"EURUSD", "eurusd", ""}));
    // Each event carries the whole list, while the links are sent just the symbol that was added.
    // Three events for four calls show that the repeat was silent.
    EXPECT_EQ(c.sim.payloads("watchlist_updated"),
              (std::vector<std::string>{R"(["EURUSD"])", R"(["EURUSD","eurusd"])", R"(["EURUSD","eurusd",""])"}));
    EXPECT_EQ(c.tcp->calls(), (std::vector<LinkCall>{{"subscribe", {"EURUSD"}},
                                                     {"subscribe", {"eurusd"}},
                                                     {"subscribe", {""}}}));
    EXPECT_EQ(c.ct->calls(), c.tcp->calls());
}

TEST(Watchlist, RemovingKeepsSymbolsInUseAndOtherwiseAlwaysAnnounces) {
    Connected c;
    c.trade->open = {{"p1", "XAUUSD", 0}};
    c.trade->orders = {"GBPUSD"};
    // A replacement keeps duplicates as given, which sets up the removal of both A entries below.
    c.m->set_watchlist({"A", "XAUUSD", "A", "GBPUSD"});
    // Taken after the replacement, so that the refused removals can be shown to add no event.
    const auto events = c.sim.payloads("watchlist_updated").size();
    c.m->remove_from_watchlist("XAUUSD");
    c.m->remove_from_watchlist("GBPUSD");
    EXPECT_EQ(c.sim.payloads("watchlist_updated").size(), events);
    c.m->remove_from_watchlist("A");  // both entries
    c.m->remove_from_watchlist("NOTLISTED");
    EXPECT_EQ(c.m->get_watchlist(), (std::vector<std::string>{"XAUUSD", "GBPUSD"}));
    // One event for A and one for NOTLISTED: a symbol that was not in the list is still announced
    // and still unsubscribed on both links.
    EXPECT_EQ(c.sim.payloads("watchlist_updated").size(), events + 2);
    const auto calls = c.tcp->calls();
    // Two entries were removed, but the link gets a single request for the symbol.
    EXPECT_EQ(calls[calls.size() - 2], (LinkCall{"unsubscribe", {"A"}}));
    EXPECT_EQ(calls.back(), (LinkCall{"unsubscribe", {"NOTLISTED"}}));
    EXPECT_EQ(c.ct->calls().back(), (LinkCall{"unsubscribe", {"NOTLISTED"}}));
}

TEST(Watchlist, ReplacingKeepsTradedSymbolsAndTellsEachLinkItsWay) {
    Connected c;
    c.m->set_watchlist({"A", "B"});
    c.trade->open = {{"p1", "POS", 0}};
    // POS is in both a position and an order, yet it is to be appended once. Symbols of positions
    // come before those of orders.
    c.trade->orders = {"ORD", "POS"};
    c.m->set_watchlist({"C", "A", "C"});
    EXPECT_EQ(c.m->get_watchlist(), (std::vector<std::string>{"C", "A", "C", "POS", "ORD"}));
    EXPECT_EQ(c.tcp->calls().back(), (LinkCall{"subscribe", {"C", "A", "C", "POS", "ORD"}}));
    const auto ct = c.ct->calls();
    ASSERT_GE(ct.size(), 2u);
    // The list went from A, B to C, A, C, POS, ORD. cTrader is sent what is new, with the repeated
    // C kept, and then told to drop B; A is in both lists and is not mentioned.
    EXPECT_EQ(ct[ct.size() - 2], (LinkCall{"subscribe", {"C", "C", "POS", "ORD"}}));
    EXPECT_EQ(ct.back(), (LinkCall{"unsubscribe", {"B"}}));
    // The same list again: the TCP link gets the whole list, cTrader nothing.
    const auto ct_before = c.ct->calls().size();
    c.m->set_watchlist(c.m->get_watchlist());
    EXPECT_EQ(c.ct->calls().size(), ct_before);
    EXPECT_EQ(c.tcp->calls().back(), (LinkCall{"subscribe", {"C", "A", "C", "POS", "ORD"}}));
}

TEST(Watchlist, EmptyingAsksCTraderToDropEverything) {
    Connected c;
    c.m->set_watchlist({"A", "B"});
    c.m->set_watchlist({});
    EXPECT_EQ(c.ct->calls().back(), (LinkCall{"unsubscribe", {"A", "B"}}));
    // The TCP link has no separate drop request here: a subscribe with an empty list replaces what
    // it had.
    EXPECT_EQ(c.tcp->calls().back(), (LinkCall{"subscribe", {}}));
    EXPECT_EQ(c.sim.payloads("watchlist_updated").back(), "[]");
}

// Spawned work may run in any order on the pool: each link still hears a
// symbol removed and added again at once in that order, and keeps it.
TEST(Watchlist, TheLinksHearChangesInTheOrderTheyWereMade) {
    Connected c;
    c.m->add_to_watchlist("EURUSD");
    // Work spawned from here on is held back, so the first subscribe is already delivered and is
    // entry 0 of each log.
    c.sim.runtime->hold_spawned(true);
    c.m->remove_from_watchlist("EURUSD");
    c.m->add_to_watchlist("EURUSD");
    c.m->set_watchlist({"EURUSD", "GBPUSD"});
    c.m->set_watchlist({"EURUSD"});
    // Running the newest task first is the worst case for order. The links must still hear the
    // changes as they were made, so the order cannot depend on when each task runs.
    c.sim.runtime->run_spawned_newest_first();
    for (const auto& calls : {c.ct->calls(), c.tcp->calls()}) {
        // Guards the fixed indexes below, as a lost request would otherwise read past the end of
        // the log.
        ASSERT_GE(calls.size(), 4u);
        EXPECT_EQ(calls[1], (LinkCall{"unsubscribe", {"EURUSD"}}));
        EXPECT_EQ(calls[2], (LinkCall{"subscribe", {"EURUSD"}}));
    }
    const auto ct = c.ct->calls();
    EXPECT_EQ(ct.back(), (LinkCall{"unsubscribe", {"GBPUSD"}}));
    // The two replacements reach cTrader as differences, GBPUSD added and then dropped, while the
    // TCP link ends with the full list of EURUSD.
    EXPECT_EQ(ct[ct.size() - 2], (LinkCall{"subscribe", {"GBPUSD"}}));
    EXPECT_EQ(c.tcp->calls().back(), (LinkCall{"subscribe", {"EURUSD"}}));
}

TEST(Watchlist, WithoutHandleOnlyCTraderHears) {
    MarketSim sim;
    auto tcp = sim.with_tcp();
    auto ct = sim.with_ctrader();
    // The manager is made but not started, so it has no handle to send events through. The list
    // still changes and cTrader is still told.
    auto m = sim.make();
    m->add_to_watchlist("EURUSD");
    EXPECT_EQ(m->get_watchlist(), std::vector<std::string>{"EURUSD"});
    EXPECT_TRUE(sim.sink->events().empty());
    EXPECT_TRUE(tcp->calls().empty());
    EXPECT_EQ(ct->calls(), (std::vector<LinkCall>{{"subscribe", {"EURUSD"}}}));
    // Being on the watchlist does not count as in use, and there is no trade source here to report
    // a position or order.
    EXPECT_FALSE(m->is_symbol_in_use("EURUSD"));
    m->dispose();
}

TEST(ConversionSymbols, PairsForTheAccountCurrency) {
    struct Case {
        const char* name;
        std::string currency;
        std::vector<std::string> positions;
        std::vector<records::SymbolMetadata> registry;
        std::vector<std::string> extra;
    };
    auto meta = [](std::string s, std::string base, std::string quote, int cls = 0) {
        records::SymbolMetadata m;
        m.symbol = std::move(s);
        m.base_asset = std::move(base);
        m.quote_asset = std::move(quote);
        m.asset_class = cls;
        return m;
    };
    // The first case needs JPY in USD and finds JPYUSD, the fourth needs CAD in USD and finds
    // USDCAD, so a pair serves in either direction. The EUR account gets the direct EURJPY as well
    // as the two legs through USD. EURUSD.m is found by its assets, not by its name. For DE40 the
    // quote is already USD, so its base, EUR, is what calls for a pair.
    const Case cases[] = {
        {"USD account, EURJPY", "USD", {"EURJPY"},
         {meta("EURJPY", "EUR", "JPY"), meta("JPYUSD", "JPY", "USD"), meta("EURUSD", "EUR", "USD")}, {"JPYUSD"}},
        {"EUR account, GBPJPY", "EUR", {"GBPJPY"},
         {meta("GBPJPY", "GBP", "JPY"), meta("EURJPY", "EUR", "JPY"), meta("USDJPY", "USD", "JPY"),
          meta("EURUSD.m", "EUR", "USD")},
         {"EURJPY", "EURUSD.m", "USDJPY"}},
        {"same currency", "USD", {"EURUSD"}, {meta("EURUSD", "EUR", "USD")}, {}},
        {"six bytes without metadata", "USD", {"audcad"}, {meta("USDCAD", "USD", "CAD")}, {"USDCAD"}},
        {"seven bytes without metadata", "EUR", {"audcadx"}, {meta("EURUSD", "EUR", "USD")}, {"EURUSD"}},
        {"index converts from its base", "USD", {"DE40"}, {meta("DE40", "EUR", "USD", 2), meta("EURUSD", "EUR", "USD")},
         {"EURUSD"}},
    };
    for (const auto& c : cases) {
        MarketSim sim;
        auto trade = sim.with_trade();
        auto ct = sim.with_ctrader();
        trade->account_info = AccountView{c.currency, 0, 0, 0, 0};
        for (const auto& s : c.positions) trade->open.push_back({s, s, 0});
        sim.registry->put_list(c.registry);
        auto m = sim.start();
        m->refresh_conversion_subscriptions();
        auto extra = m->extra_subscriptions();
        // The expected lists are written in sorted order, so the test does not depend on the order
        // in which the manager returns them.
        std::sort(extra.begin(), extra.end());
        EXPECT_EQ(extra, c.extra) << c.name;
        m->dispose();
    }
}

TEST(ConversionSymbols, StaleOnesAreDroppedAndWatchedOnesStaySubscribed) {
    MarketSim sim;
    auto trade = sim.with_trade();
    auto ct = sim.with_ctrader();
    // The test sets the symbol and no assets, so the pair has to be recognised by its name.
    records::SymbolMetadata usdjpy;
    usdjpy.symbol = "USDJPY";
    sim.registry->put_list({usdjpy});
    trade->open = {{"p1", "EURJPY", 0}};
    auto m = sim.start();
    m->refresh_conversion_subscriptions();
    EXPECT_EQ(ct->calls().back(), (LinkCall{"subscribe", {"USDJPY"}}));
    trade->open.clear();
    // The position that needed USDJPY is gone, but the user now watches it. The refresh must take
    // it out of the extra set without unsubscribing it, or the watchlist would lose its quotes.
    m->set_watchlist({"USDJPY"});
    m->refresh_conversion_subscriptions();
    EXPECT_TRUE(m->extra_subscriptions().empty());
    EXPECT_NE(ct->calls().back(), (LinkCall{"unsubscribe", {"USDJPY"}}));
    // Without a cTrader link the set still follows.
    sim.links->ctrader_link.reset();
    trade->open = {{"p2", "GBPJPY", 0}};
    // An empty watchlist no longer covers USDJPY, so the GBPJPY position brings it back into the
    // extra set.
    m->set_watchlist({});
    m->refresh_conversion_subscriptions();
    EXPECT_EQ(m->extra_subscriptions(), std::vector<std::string>{"USDJPY"});
    m->dispose();
}

}  // namespace
}  // namespace zz::market::test

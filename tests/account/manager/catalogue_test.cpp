// Catalogue batches, "symbolconfig.json", loading after login, default watchlist.
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "market_sim.hpp"

namespace zz::market::test {
namespace {

// Checks how batches of symbol records become the manager's catalogue, and what follows from that:
// the registry, price rows and session tables, the stored "symbolconfig.json", the default
// watchlist and the requests made after a login. Tests feed batches directly or seed the config
// directory before start(), then compare manager state, recorded events and files. The target
// symbol count decides when a catalogue is complete, and completion triggers both the file and the
// default watchlist, so tests that depend on it set the target before the last batch. The helper
// returns a file's whole text, or an empty string if it cannot be opened.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Catalogue, FileIsWrittenOnceTheCatalogueIsComplete) {
    MarketSim sim;
    auto m = sim.start();
    m->set_target_symbol_count(3);
    const auto file = sim.config_dir() / "symbolconfig.json";
    // Two of three symbols have arrived, so the catalogue is still partial and nothing may be
    // written.
    m->apply_symbol_config_snapshot(batch({symbol_config("A", "Forex"), symbol_config("B", "Forex")}, 10), true);
    EXPECT_FALSE(m->is_catalogue_complete());
    EXPECT_FALSE(std::filesystem::exists(file));
    m->apply_symbol_config_snapshot(batch({symbol_config("C", "Forex")}, 20), true);
    EXPECT_TRUE(m->is_catalogue_complete());
    auto snapshot = records::json::read_json<SymbolConfigSnapshot>(read(file));
    ASSERT_TRUE(snapshot) << snapshot.error();
    std::set<std::string> names;
    // Collected in a set because the order of symbols in the file is not part of the check.
    for (const auto& c : snapshot->symbols) names.insert(c.symbol);
    EXPECT_EQ(names, (std::set<std::string>{"A", "B", "C"}));  // the whole catalogue, not the batch
    // The file carries the time of the batch that completed the catalogue, 20, not the 10 of the
    // first one.
    EXPECT_EQ(snapshot->timestamp, 20u);
    // The file is indented by two spaces, and whole doubles keep their decimal part.
    EXPECT_NE(read(file).find("\n  \"symbols\": [\n"), std::string::npos);
    EXPECT_NE(read(file).find("\"contract_size\": 100000.0"), std::string::npos);
    m->dispose();
}

TEST(Catalogue, CompletenessAgainstTheTarget) {
    MarketSim sim;
    auto m = sim.make();
    EXPECT_FALSE(m->is_catalogue_complete());  // target 0, empty
    m->apply_symbol_config_snapshot(batch({symbol_config("A", "x")}), false);
    EXPECT_TRUE(m->is_catalogue_complete());  // target 0, one record
    // Completeness is worked out against the current target and is not remembered: raising it to 2
    // makes a complete catalogue of one record incomplete again.
    m->set_target_symbol_count(2);
    EXPECT_FALSE(m->is_catalogue_complete());
    m->apply_symbol_config_snapshot(batch({symbol_config("B", "x")}), false);
    EXPECT_TRUE(m->is_catalogue_complete());
    m->dispose();
}

TEST(Catalogue, BatchFeedsPricesMetadataSessionsAndTheInterface) {
    MarketSim sim;
    auto m = sim.start();
    auto a = symbol_config("A", "Stocks", 2);
    // The two records for A name different days, day 1 here and day 2 below, which shows whether
    // session tables are merged or replaced.
    a.sessions = std::map<std::string, records::DaySessions>{{"1", {{{"00:00", "24:00"}}, {}}}};
    auto a_again = symbol_config("A", "Futures", 3);
    a_again.sessions = std::map<std::string, records::DaySessions>{{"2", {{}, {{"08:00", "17:00"}}}}};
    TickerSnapshot row;
    row.symbol = "A";
    row.price = 9;
    row.timestamp = 1'700'000'000'000;
    // Gives A a price row before the batch, while B has none, so both the update and the creation
    // of a row are covered.
    m->update_ticker(row);
    m->apply_symbol_config_snapshot(batch({a, a_again, symbol_config("B", "crypto_futures")}, 77), false);
    EXPECT_EQ(m->symbol_config("A")->digits, 3u);  // the later record wins
    EXPECT_EQ(sim.registry->get("A")->asset_class, 5);
    // "crypto_futures" matches no known class name as a whole and falls back to 0.
    EXPECT_EQ(sim.registry->get("B")->asset_class, 0);
    // The point is not worked out from the digits: three digits would give 0.001.
    EXPECT_EQ(sim.registry->get("A")->point, 0.00001);
    auto price = m->get_price("A");
    EXPECT_EQ(price->price, 9);  // existing row: prices kept, type replaced
    EXPECT_EQ(price->market_type, "Futures");
    // B was never quoted, so its new row takes the batch's own time.
    EXPECT_EQ(m->get_price("B")->timestamp, 77u);
    {
        // The session map is shared and guarded by this mutex. The inner scope releases the lock
        // before the manager is used again.
        std::shared_lock lock(sim.clock->trading_sessions->mutex);
        const auto& table = sim.clock->trading_sessions->map.at("A");
        EXPECT_TRUE(table.contains("2"));
        // Day 1 came from the earlier record for A and is gone, so the later record replaces the
        // table rather than adding to it.
        EXPECT_FALSE(table.contains("1"));
    }
    const auto events = sim.payloads("symbol_config_snapshot");
    ASSERT_EQ(events.size(), 1u);
    // The event passes on the batch as it came, so it still begins with the first A record, of
    // type "Stocks", which the catalogue itself has replaced.
    EXPECT_TRUE(events[0].starts_with(R"({"symbols":[{"symbol":"A","symbol_type":"Stocks",)")) << events[0];
    EXPECT_TRUE(events[0].ends_with(R"(],"timestamp":77})"));
    m->dispose();
    // A disposed manager ignores batches.
    m->apply_symbol_config_snapshot(batch({symbol_config("Z", "Forex")}), true);
    EXPECT_FALSE(m->symbol_config("Z"));
}

TEST(Catalogue, AssetClassCodes) {
    // Matching ignores case and takes "stock" and "future" in singular and plural. Code 0 stands
    // for forex and also for names that match nothing, such as "index" and "equity".
    const std::pair<const char*, int> cases[] = {
        {"forex", 0}, {"Crypto", 1}, {"INDICES", 2}, {"Commodities", 3}, {"stock", 4},
        {"STOCKS", 4}, {"Future", 5}, {"futures", 5}, {"crypto_futures", 0}, {"index", 0}, {"equity", 0},
    };
    MarketSim sim;
    auto m = sim.make();
    std::vector<records::SymbolConfig> list;
    // The type is part of the symbol name, so each case gets its own record instead of overwriting
    // another.
    for (auto [type, _] : cases) list.push_back(symbol_config(std::string("S_") + type, type));
    m->apply_symbol_config_snapshot(batch(list), false);
    for (auto [type, code] : cases) EXPECT_EQ(sim.registry->get(std::string("S_") + type)->asset_class, code) << type;
    m->dispose();
}

TEST(DefaultWatchlist, SamplesEachClassOnceForANewAccount) {
    MarketSim sim;
    auto tcp = sim.with_tcp();
    auto trade = sim.with_trade();
    // CRYPTO0 is in the catalogue and may also be sampled; HELD is not in the catalogue and can
    // come only from the trade side, where it appears as both a position and an order.
    trade->open = {{"p1", "CRYPTO0", 0}, {"p2", "HELD", 0}};
    trade->orders = {"HELD"};
    std::vector<records::SymbolConfig> list;
    // Types alternate between " FX " and "fx". Without trimming and case folding they would count
    // as two categories and yield six symbols.
    for (int i = 0; i < 8; ++i) list.push_back(symbol_config("FX" + std::to_string(i), i % 2 ? " FX " : "fx"));
    for (int i = 0; i < 2; ++i) list.push_back(symbol_config("CMD" + std::to_string(i), "Commodities"));
    for (int i = 0; i < 5; ++i) list.push_back(symbol_config("CRYPTO" + std::to_string(i), "Crypto"));
    // A type of blanks forms no category, so these symbols must never be sampled.
    for (int i = 0; i < 4; ++i) list.push_back(symbol_config("NONE" + std::to_string(i), "  "));
    auto m = sim.start();
    m->set_target_symbol_count(list.size());
    m->apply_symbol_config_snapshot(batch(list), true);
    const auto w = m->get_watchlist();
    // The samples give 3 + 2 + 3 = 8 and HELD makes 9. If CRYPTO0 was not among the sampled crypto
    // symbols, it is added too and the size is 10.
    ASSERT_GE(w.size(), 9u);
    // " FX " and "fx" are one category, placed first (3 of 8); then both
    // commodities; then 3 crypto symbols; then the traded symbols not picked.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(w[i].starts_with("FX")) << w[i];
    EXPECT_EQ((std::set<std::string>{w[3], w[4]}), (std::set<std::string>{"CMD0", "CMD1"}));
    for (int i = 5; i < 8; ++i) EXPECT_TRUE(w[i].starts_with("CRYPTO")) << w[i];
    EXPECT_EQ(w.back(), "HELD");
    EXPECT_EQ(std::count(w.begin(), w.end(), "HELD"), 1);
    EXPECT_EQ(std::count(w.begin(), w.end(), "CRYPTO0"), 1);
    for (const auto& s : w) EXPECT_FALSE(s.starts_with("NONE"));
    EXPECT_TRUE(m->save_enabled());
    EXPECT_TRUE(std::filesystem::exists(sim.config_dir() / "marketwatch.json"));
    ASSERT_EQ(sim.payloads("watchlist_updated").size(), 1u);
    // The link is asked for the whole new list, in the same order.
    EXPECT_EQ(tcp->calls().back(), (LinkCall{"subscribe", w}));
    // Built once: a later complete batch leaves the watchlist alone.
    m->apply_symbol_config_snapshot(batch({symbol_config("FX9", "Forex")}), true);
    EXPECT_EQ(m->get_watchlist(), w);
    EXPECT_EQ(sim.payloads("watchlist_updated").size(), 1u);
    m->dispose();
}

TEST(DefaultWatchlist, KeepsWhatTheTraderAddedBeforeItWasBuilt) {
    MarketSim sim;
    auto m = sim.start();
    std::vector<records::SymbolConfig> list;
    for (int i = 0; i < 5; ++i) list.push_back(symbol_config("FX" + std::to_string(i), "Forex"));
    // The blank type keeps MINE out of the sampling, so it can be in the final list only because
    // the trader added it.
    list.push_back(symbol_config("MINE", "  "));
    m->set_target_symbol_count(list.size());
    // Added from the first batch, before the catalogue is complete: nothing
    // is stored yet, and the default list is built around it.
    m->apply_symbol_config_snapshot(batch({list.back()}), true);
    m->add_to_watchlist("MINE");
    // Saving stays off until the default list is built, so this partial list does not reach the
    // disk.
    EXPECT_FALSE(m->save_enabled());
    // The other five records bring the catalogue to the target of six, and the default list is
    // built within this call.
    m->apply_symbol_config_snapshot(batch({list.begin(), list.end() - 1}), true);
    const auto w = m->get_watchlist();
    // Three of the five FX symbols plus MINE.
    ASSERT_EQ(w.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(w[i].starts_with("FX")) << w[i];
    EXPECT_EQ(w.back(), "MINE");
    EXPECT_TRUE(m->save_enabled());
    auto stored = records::json::read_json<MarketState>(read(sim.config_dir() / "marketwatch.json"));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->watchlist, w);
    m->dispose();
}

// The state reload after a login races the cached catalogue: the default list
// is built once, after the newest load found nothing stored, even when an
// older load ends after it and before its file is written.
TEST(DefaultWatchlist, BuiltOnceWhateverOrderTheLoadsEndIn) {
    MarketSim sim;
    auto tcp = sim.with_tcp();
    std::vector<records::SymbolConfig> list;
    for (int i = 0; i < 8; ++i) list.push_back(symbol_config("FX" + std::to_string(i), "Forex"));
    for (int i = 0; i < 8; ++i) list.push_back(symbol_config("CMD" + std::to_string(i), "Commodity"));
    const auto file = sim.config_dir() / "symbolconfig.json";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << records::json::write_json_pretty(SymbolConfigSnapshot{list, 5});
    // Blocking jobs now wait in a queue, and the test picks by index which one runs next. Running
    // a job removes it, which is why index 0 is used repeatedly below.
    sim.runtime->hold_blocking(true);
    auto m = sim.start();  // holds the state load of the start
    m->set_target_symbol_count(list.size());
    m->ensure_symbols_loaded(false);  // holds the loading after the login
    ASSERT_EQ(sim.runtime->held(), 2u);
    sim.runtime->run_held(0);  // the start's load: nothing stored
    sim.runtime->run_held(0);  // the cached catalogue, and a new state load held
    EXPECT_TRUE(m->get_watchlist().empty()) << "built before the newest load looked for a stored list";
    ASSERT_EQ(sim.runtime->held(), 1u);
    sim.runtime->run_held(0);  // the newest load: nothing stored, so the default is built
    const auto w = m->get_watchlist();
    // Two categories of eight symbols give three each.
    EXPECT_EQ(w.size(), 6u);
    // A reload while the default's file is still being written finds no file.
    m->load_state();
    // Index 0 is the write of the default list and index 1 the reload. Running index 1 first lets
    // the reload look before the file exists.
    ASSERT_EQ(sim.runtime->held(), 2u);
    sim.runtime->run_held(1);
    // A complete batch is what sets off a build. If the empty reload had made the manager forget
    // its list, a second one would be sampled here.
    m->apply_symbol_config_snapshot(batch({symbol_config("FX9", "Forex")}), true);
    EXPECT_EQ(m->get_watchlist(), w);
    EXPECT_EQ(sim.payloads("watchlist_updated").size(), 1u);
    // Holding ends first, then the queue is drained until empty, because a job may add another
    // while it runs.
    sim.runtime->hold_blocking(false);
    while (sim.runtime->held() > 0) sim.runtime->run_held(0);
    auto stored = records::json::read_json<MarketState>(read(sim.config_dir() / "marketwatch.json"));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->watchlist, w);
    m->dispose();
}

TEST(SymbolLoading, CachedCatalogueIsAppliedWithoutRewritingIt) {
    MarketSim sim;
    auto tcp = sim.with_tcp();
    auto trade = sim.with_trade();
    const auto file = sim.config_dir() / "symbolconfig.json";
    std::filesystem::create_directories(file.parent_path());
    const std::string cached =
        records::json::write_json_pretty(SymbolConfigSnapshot{{symbol_config("EURUSD", "Forex")}, 5});
    std::ofstream(file) << cached;
    // A rewrite with identical content would go unnoticed in a text comparison, so the file's
    // write time is compared instead.
    const auto before = std::filesystem::last_write_time(file);
    auto m = sim.start();
    m->ensure_symbols_loaded(false);
    EXPECT_EQ(m->catalogue_size(), 1u);
    // The cached records also reach the trade side, as they would from a live batch.
    EXPECT_EQ(trade->instruments.size(), 1u);
    EXPECT_FALSE(m->symbols_loading());
    // Other calls, such as a subscribe, are allowed; the last one just must not ask for the
    // catalogue that was already read.
    EXPECT_TRUE(tcp->calls().empty() || tcp->calls().back().kind != "request_symbol_configs");
    EXPECT_EQ(std::filesystem::last_write_time(file), before);
    m->dispose();
}

// A damaged list is kept aside and reported before the broker's fresh one
// replaces it; what a killed run's saves left beside it goes.
TEST(SymbolLoading, DamagedCacheIsKeptAsideAndTheLinkIsAsked) {
    MarketSim sim;
    auto tcp = sim.with_tcp();
    const auto file = sim.config_dir() / "symbolconfig.json";
    std::filesystem::create_directories(file.parent_path());
    // Cut off in the middle of a record, so it cannot be parsed.
    const std::string damaged = "{\"symbols\": [{\"symbol\": \"EURUSD\"";
    std::ofstream(file) << damaged;
    const auto stale = file.string() + ".tmp-999999999-00112233aabbccdd";
    std::ofstream(stale) << "{";
    ::testing::internal::CaptureStdout();
    auto m = sim.start();
    m->ensure_symbols_loaded(false);
    // Capture ends before the first ASSERT. A failure that returned earlier would leave standard
    // output captured, and the messages below need the text.
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(tcp->calls().empty()) << out;
    EXPECT_EQ(tcp->calls().back().kind, "request_symbol_configs");
    EXPECT_FALSE(std::filesystem::exists(stale));
    std::vector<std::filesystem::path> kept;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
        if (e.path().filename().string().starts_with("symbolconfig.json.bad-")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u) << out;
    // The copy keeps the damaged bytes exactly as they were.
    EXPECT_EQ(read(kept[0]), damaged);
    EXPECT_NE(out.find("Unreadable symbol config " + file.string()), std::string::npos) << out;
    EXPECT_NE(out.find("kept as " + kept[0].string()), std::string::npos) << out;
    m->dispose();
}

TEST(SymbolLoading, WithoutCacheTheLinkIsAsked) {
    MarketSim sim;
    auto tcp = sim.with_tcp();
    // The request fails, and the test expects a single call, so the failure is not retried on the
    // spot.
    tcp->request_result = std::unexpected("Connection unavailable");
    auto m = sim.start();
    // With true, a missing cache alone does not lead to a request.
    m->ensure_symbols_loaded(true);  // reconnect: nothing
    EXPECT_TRUE(tcp->calls().empty());
    m->ensure_symbols_loaded(false);
    ASSERT_EQ(tcp->calls().size(), 1u);
    EXPECT_EQ(tcp->calls()[0].kind, "request_symbol_configs");
    m->dispose();
}

TEST(SymbolLoading, CTraderDetailsArePacedInChunksOf150) {
    MarketSim sim;
    auto ct = sim.with_ctrader();
    // 301 ids split into chunks of 150, 150 and 1, starting at 1000, 1150 and 1300.
    for (int i = 0; i < 301; ++i) ct->ids.push_back(1000 + i);
    ct->account = 42;
    auto m = sim.start();
    m->ensure_symbols_loaded(false);
    ASSERT_EQ(ct->detail_requests.size(), 1u);
    // The first chunk went out at once. One millisecond short of the pause the second must still
    // wait.
    sim.runtime->advance(std::chrono::milliseconds(149));
    EXPECT_EQ(ct->detail_requests.size(), 1u);
    sim.runtime->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(ct->detail_requests.size(), 2u);
    // The total is now 450 ms. The third chunk was due at 300 ms, and the extra time shows that no
    // fourth follows.
    sim.runtime->advance(std::chrono::milliseconds(300));
    ASSERT_EQ(ct->detail_requests.size(), 3u);
    EXPECT_EQ(ct->detail_requests[0].second.size(), 150u);
    EXPECT_EQ(ct->detail_requests[1].second.front(), 1150);
    EXPECT_EQ(ct->detail_requests[2].second, std::vector<std::int64_t>{1300});
    EXPECT_EQ(ct->detail_requests[2].first, 42u);
    // Three waits for three chunks: the pause follows the last chunk as well.
    EXPECT_EQ(sim.runtime->delays(), std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(150)));
    // No credentials: no request.
    MarketSim other;
    auto bare = other.with_ctrader();
    // An id is present, so the missing account is what holds the request back.
    bare->ids = {1};
    auto m2 = other.start();
    m2->ensure_symbols_loaded(false);
    EXPECT_TRUE(bare->detail_requests.empty());
    m->dispose();
    m2->dispose();
}

TEST(SymbolLoading, ResubscriptionListIsWatchlistThenExtras) {
    MarketSim sim;
    auto trade = sim.with_trade();
    sim.with_ctrader();
    trade->account_info = AccountView{"USD", 0, 0, 0, 0};
    records::SymbolMetadata b;
    // BJPY is quoted in JPY and the account is in USD, so watching it calls for USDJPY. A has no
    // metadata and adds nothing.
    b.symbol = "BJPY";
    b.quote_asset = "JPY";
    records::SymbolMetadata usdjpy;
    usdjpy.symbol = "USDJPY";
    sim.registry->put_list({b, usdjpy});
    auto m = sim.start();
    m->set_watchlist({"A", "BJPY"});
    // The clock is not advanced here, so the extras are refreshed by hand, after the watchlist
    // they are derived from is set.
    m->refresh_conversion_subscriptions();
    EXPECT_EQ(m->subscription_symbols(), (std::vector<std::string>{"A", "BJPY", "USDJPY"}));
    m->dispose();
}

}  // namespace
}  // namespace zz::market::test

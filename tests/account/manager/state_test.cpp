// marketwatch.json across manager restarts, and the shared file writer.
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "account/manager/market_internal.hpp"
#include "market_sim.hpp"

namespace zz::market::test {
namespace {

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const std::filesystem::path& p, std::string_view text) {
    // An output stream does not create directories, so the parent has to exist before the file is
    // opened. The temporary stream closes at the end of its statement, so the text is on disk when
    // the helper returns.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

std::vector<std::string> aside_files(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    // The iterator throws if the directory does not exist, and it promises no order, so callers
    // should first check how many files were found.
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().starts_with("marketwatch.json.bad-")) out.push_back(e.path().string());
    return out;
}

// A first connection: no saved state, the catalogue builds the default
// watchlist, which enables saving.
std::shared_ptr<MarketManager> first_connection(MarketSim& sim) {
    auto m = sim.start();
    // Saving must still be off here: with no file to restore, the catalogue snapshot on the next
    // line is what turns it on.
    EXPECT_FALSE(m->save_enabled());
    m->apply_symbol_config_snapshot(batch({symbol_config("EURUSD", "Forex")}), true);
    EXPECT_TRUE(m->save_enabled());
    return m;
}

TEST(MarketStateFile, SurvivesARestartOfTheManager) {
    MarketSim sim;
    auto m = first_connection(sim);
    m->add_to_watchlist("XAUUSD");
    // A limit of 3 against the four quotes sent below makes the oldest bid, 1.0, fall out of the
    // saved list.
    m->set_max_history(3);
    TickerSnapshot row;
    row.symbol = "EURUSD";
    row.price = 1.1;
    row.bid_price = 1.25;
    row.ask_price = 1.75;
    row.high_price = 2;
    row.timestamp = 1'700'000'000'000;
    row.market_type = "forex";
    m->update_ticker(row);
    for (double b : {1.0, 1.1, 1.2, 1.3}) m->update_quote(quote("EURUSD", b, b + 0.5, 1'700'000'000'000));
    // The clock is moved by hand, so the periodic save happens inside this call and the test does
    // not wait ten real seconds.
    sim.runtime->advance(std::chrono::milliseconds(10'000));  // the 10 s save
    m->dispose();

    const auto file = sim.config_dir() / "marketwatch.json";
    const auto saved = nlohmann::json::parse(read(file));
    EXPECT_EQ(saved["watchlist"], nlohmann::json({"EURUSD", "XAUUSD"}));
    EXPECT_EQ(saved["maxHistory"], 3);
    EXPECT_EQ(saved["lastPrices"]["EURUSD"]["bidTicks"], nlohmann::json({1.1, 1.2, 1.3}));
    EXPECT_FALSE(saved["lastPrices"].contains("XAUUSD"));  // no price row

    // The second manager shares the config directory with the disposed one, so the file is what
    // carries the state across. Saving is on at once, without a catalogue snapshot, because the
    // restore succeeded.
    auto next = sim.make();
    next->set_app_handle(sim.sink);
    EXPECT_TRUE(next->save_enabled());
    EXPECT_EQ(next->get_watchlist(), (std::vector<std::string>{"EURUSD", "XAUUSD"}));
    EXPECT_EQ(next->max_history(), 3u);
    auto r = next->get_price("EURUSD");
    ASSERT_TRUE(r);
    // (1.25 + 1.75) / 2 = 1.5, from the ticker row. The last quote, 1.3 and 1.8, would give 1.55,
    // and the row's own price of 1.1 does not come back either.
    EXPECT_EQ(r->price, 1.5);  // mid of the saved bid and ask
    EXPECT_EQ(r->volume, 0);
    EXPECT_EQ(r->market_type, "forex");
    EXPECT_EQ(next->lookup_price("EURUSD")->ask_size, 0);
    EXPECT_EQ(next->market_state_view().last_prices.at("EURUSD").bid_ticks, (std::vector<double>{1.1, 1.2, 1.3}));
    // The restored quote reaches the interface in the first cycle.
    sim.runtime->advance(std::chrono::milliseconds(16));
    EXPECT_FALSE(sim.payloads("market_data_binary_batch").empty());
    next->dispose();
}

TEST(MarketStateFile, NonFiniteFiguresNeverMakeTheFileUnreadable) {
    MarketSim sim;
    auto m = first_connection(sim);
    m->set_watchlist({"GOOD", "BAD"});
    TickerSnapshot row;
    row.symbol = "GOOD";
    row.bid_price = 1;
    row.ask_price = 2;
    row.timestamp = 1'700'000'000'000;
    m->update_ticker(row);
    // The row is reused, so BAD also carries GOOD's bid of 1 and ask of 2. The NaN change is what
    // sets it apart as unfit to save.
    row.symbol = "BAD";
    row.high_price = 1;
    row.price_change = std::numeric_limits<double>::quiet_NaN();
    m->update_ticker(row);
    // The file is read straight after this call, with no step of the clock in between.
    m->save_state();
    const auto file = sim.config_dir() / "marketwatch.json";
    auto text = read(file);
    EXPECT_EQ(text.find("null"), std::string::npos);
    auto state = records::json::read_json<MarketState>(text);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->watchlist, (std::vector<std::string>{"GOOD", "BAD"}));
    EXPECT_TRUE(state->last_prices.contains("GOOD"));
    // The price entry with the NaN is left out as a whole, while its symbol stays in the
    // watchlist. One bad figure therefore costs a single row and not the file.
    EXPECT_FALSE(state->last_prices.contains("BAD"));
    // The command's view keeps the figure, written as null.
    EXPECT_NE(records::json::write_json(m->market_state_view()).find("\"change\":null"), std::string::npos);
    m->dispose();
}

TEST(MarketStateFile, UnreadableFileIsKeptAsideAndNotOverwritten) {
    // Each text breaks a different rule of the reader: cut-off JSON, a price entry without its
    // "digits" member, a member given twice, and a byte that cannot occur in UTF-8.
    const std::pair<const char*, std::string> cases[] = {
        {"not json", "{\"watchlist\": [\"EURUSD\""},
        {"missing digits",
         R"({"watchlist":[],"maxHistory":5,"lastUpdated":0,"lastPrices":{"A":{"bid":1,"ask":1,"open":0,"high":0,)"
         R"("low":0,"change":0,"changePercent":0,"timestamp":0,"type":"","bidTicks":[],"askTicks":[]}}})"},
        {"repeated member", R"({"watchlist":[],"watchlist":[],"maxHistory":5,"lastUpdated":0,"lastPrices":{}})"},
        {"not UTF-8", std::string("{\"watchlist\":[\"\xff\"]}")},
    };
    for (const auto& [name, text] : cases) {
        // A new sim for each case gives it a config directory of its own, so exactly one set-aside
        // file is expected below.
        MarketSim sim;
        const auto file = sim.config_dir() / "marketwatch.json";
        write(file, text);
        auto m = sim.start();
        EXPECT_FALSE(m->save_enabled()) << name;
        EXPECT_TRUE(m->get_watchlist().empty()) << name;
        EXPECT_FALSE(std::filesystem::exists(file)) << name;
        const auto aside = aside_files(sim.config_dir());
        ASSERT_EQ(aside.size(), 1u) << name;
        // The renamed file must hold the same text as before, so that the user's list can still be
        // recovered by hand.
        EXPECT_EQ(read(aside[0]), text) << name;
        m->add_to_watchlist("EURUSD");  // not saved while the state is not restored
        EXPECT_FALSE(std::filesystem::exists(file)) << name;
        m->dispose();
    }
}

TEST(MarketStateFile, ZeroMaxHistoryInTheFileKeepsTheCurrentOne) {
    // Zero in the file is not taken over and the limit stays at 50, while 200 is accepted. The
    // unknown "extra" member must not make the file unreadable.
    for (auto [in_file, expected] : {std::pair<int, std::uint64_t>{0, 50}, {200, 200}}) {
        MarketSim sim;
        write(sim.config_dir() / "marketwatch.json",
              R"({"watchlist":["A"],"maxHistory":)" + std::to_string(in_file) +
                  R"(,"lastPrices":{},"lastUpdated":0,"extra":[1,2]})");
        auto m = sim.start();
        EXPECT_EQ(m->max_history(), expected);
        EXPECT_EQ(m->get_watchlist(), std::vector<std::string>{"A"});
        m->dispose();
    }
}

TEST(MarketStateFile, RestoreAppendsTradedSymbolsAndSubscribesTheWatchlist) {
    MarketSim sim;
    auto trade = sim.with_trade();
    auto ct = sim.with_ctrader();
    // The open position has to be in place before the start, because the restore merges traded
    // symbols into the saved list: A from the file, then GBPUSD.
    trade->open = {{"p1", "GBPUSD", 0}};
    write(sim.config_dir() / "marketwatch.json",
          R"({"watchlist":["A"],"maxHistory":50,"lastPrices":{},"lastUpdated":0})");
    auto m = sim.start();
    EXPECT_EQ(m->get_watchlist(), (std::vector<std::string>{"A", "GBPUSD"}));
    const auto calls = ct->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), (LinkCall{"subscribe", {"A", "GBPUSD"}}));
    m->dispose();
}

TEST(FileWriter, AnOlderSnapshotNeverReplacesANewerOne) {
    TempDir dir;
    ManualMarketRuntime rt;
    const auto path = dir.path() / "state.json";
    std::vector<std::string> reports;
    auto report = [&](const std::string& t) { reports.push_back(t); };
    // Builds a render callback for the writer. It can return text to write, an empty value to
    // leave the file alone, or an error.
    auto content = [](std::string text) {
        return [text]() -> std::expected<std::optional<std::string>, std::string> { return text; };
    };
    // Both numbers are drawn before either submit, so the snapshots can be handed in the wrong way
    // round. The lower number arrives last and must be dropped.
    const auto older = file_writer::next_sequence();
    const auto newer = file_writer::next_sequence();
    file_writer::submit(rt, path, newer, content("new"), report, "");
    file_writer::submit(rt, path, older, content("old"), report, "");
    EXPECT_EQ(read(path), "new");
    // A skipped render leaves the file as it is.
    file_writer::submit(
        rt, path, file_writer::next_sequence(),
        []() -> std::expected<std::optional<std::string>, std::string> { return std::nullopt; }, report, "");
    EXPECT_EQ(read(path), "new");
    file_writer::submit(rt, dir.path() / "missing" / "deeper" / "x.json", file_writer::next_sequence(),
                        content("made"), report, "");
    EXPECT_EQ(read(dir.path() / "missing" / "deeper" / "x.json"), "made");
    // A directory sitting at the target path makes the write fail. The last argument of submit is
    // the prefix of the reported line.
    std::filesystem::create_directories(dir.path() / "blocked");
    file_writer::submit(rt, dir.path() / "blocked", file_writer::next_sequence(), content("x"), report,
                        "Failed to write: ");
    // One report in total also shows that the four earlier submits, the dropped one and the
    // skipped one among them, reported nothing.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].starts_with("Failed to write: ")) << reports[0];
}

}  // namespace
}  // namespace zz::market::test

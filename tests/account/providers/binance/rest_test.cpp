// The Binance start-up against the loopback venue: signed account reads,
// the catalogue with its fallback bases and its cache, and the tickers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <atomic>
#include <future>

#include <fmt/format.h>

#include "account/connect/peer_support.hpp"
#include "account/connect/web_request.hpp"
#include "account/manager/market_manager.hpp"
#include "account/providers/binance/binance.hpp"
#include "account/trademanager/mod.hpp"
#include "storage/storage_folders.hpp"
#include "support/env_scope.hpp"
#include "support/waiting_sink.hpp"

namespace zz::providers::binance {
namespace {

using connect::test::PythonPeer;
using connect::test::python_has;

const char* kVenue = "../../providers/binance/peers/binance_venue.py";

struct Keys {
    std::string pem, pub_hex;
};

Keys make_keys() {
    std::string out;
    const std::string cmd =
        "/usr/bin/python3 " + std::string(ZZ_SOURCE_DIR) + "/tests/account/providers/binance/peers/crypto_oracle.py keys";
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (auto n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
        pclose(f);
    }
    auto j = Json::parse(out);
    return {j["pem_v2"].get<std::string>(), j["pub_hex"].get<std::string>()};
}

class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        if (!python_has("aiohttp, websockets, cryptography"))
            GTEST_SKIP() << "python3-aiohttp, python3-websockets or python3-cryptography is not installed";
        keys = make_keys();
        peer = std::make_unique<PythonPeer>(kVenue, std::vector<std::string>{"--api-key", kKey, "--pub-hex", keys.pub_hex});
        ASSERT_GT(peer->port(), 0);
        sink = std::make_shared<testing::WaitingSink>();
        market = market::MarketManager::create("binance", "");
        market->set_app_handle(sink);
        tm->set_app_handle(sink);
    }
    // Ticker tasks of a test end at their next wait.
    void TearDown() override { *connected = false; }
    std::string base(const char* tag) const { return fmt::format("http://127.0.0.1:{}/{}", peer->port(), tag); }
    BootstrapContext context(const char* tag, Json credentials, const std::string& market_type = "spot") {
        BootstrapContext c;
        c.api_base = base(tag);
        c.web_request = web;
        c.market_type = market_type;
        c.market_manager = market;
        c.trade_manager = [t = tm] { return t; };
        c.credentials = std::move(credentials);
        c.connected = [flag = connected] { return flag->load(); };
        return c;
    }
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& p : sink->payloads("connection_status")) out.push_back(Json::parse(p).get<std::string>());
        return out;
    }
    // The peer's lines reach the test through a reader thread: wait (up to
    // 10 s) until at least `expected` have arrived, then count them all.
    std::size_t requests_of(const std::string& path, std::size_t expected = 0) const {
        const auto count = [&] {
            std::size_t n = 0;
            for (const auto& l : peer->lines()) n += l.value("http", "") == path;
            return n;
        };
        for (int i = 0; i < 1000 && count() < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return count();
    }

    static constexpr const char* kKey = "venue-api-key-0123456789";
    testing::EnvScope env;
    Keys keys;
    std::unique_ptr<PythonPeer> peer;
    std::shared_ptr<testing::WaitingSink> sink;
    std::shared_ptr<connect::WebRequestService> web = std::make_shared<connect::WebRequestService>();
    std::shared_ptr<market::MarketManager> market;
    std::shared_ptr<trademanager::TradeManager> tm = trademanager::TradeManager::create();
    std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(true);
    BinanceProvider::Options fast{std::chrono::milliseconds(100), std::chrono::milliseconds(50)};
};

TEST_F(Startup, SpotAccountCatalogueAndTickers) {
    const Json creds{{"apiKey", kKey}, {"apiSecret", keys.pem}, {"apiBaseFallbacks", Json::array({"x", 5})}};
    auto r = binance_initialize(context("ok", creds), fast);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(sink->wait_count("connection_status", 4));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Initializing Binance...", "Authenticating account...",
                                                    "Fetching symbol configuration...",
                                                    "Fetching market snapshots..."}));
    // Every signed read carried the key and a signature the venue accepted.
    std::size_t signed_reads = 0;
    for (const auto& l : peer->lines())
        if (l.contains("signed")) {
            ++signed_reads;
            EXPECT_TRUE(l["ok"].get<bool>()) << l.dump();
        }
    EXPECT_EQ(signed_reads, 2u);
    auto usdt = tm->account_store().get_balance("USDT");
    ASSERT_TRUE(usdt);
    EXPECT_DOUBLE_EQ(usdt->total, 1000);
    EXPECT_FALSE(tm->account_store().get_balance("DUST"));
    auto account = tm->account_store().get_account();
    ASSERT_TRUE(account);
    EXPECT_EQ(account->account_id, "23456789");
    auto order = tm->order_store()->get_order("77");
    ASSERT_TRUE(order);
    EXPECT_EQ(order->side, records::TradeSide::Short);
    EXPECT_TRUE(market->has_symbol("BTCUSDT"));
    EXPECT_FALSE(market->has_symbol("OLDUSDT"));
    EXPECT_TRUE(tm->instrument_table().get_instrument("ETHUSDT"));
}

TEST_F(Startup, FallbacksOn403AndStopOn500) {
    auto ok = binance_initialize(context("b403", Json{{"apiBaseFallbacks", {base("b403"), base("ok")}}}), fast);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(requests_of("/api/v3/exchangeInfo", 3), 3u);
    EXPECT_EQ(statuses().front(), "Initializing Binance...");

    // Each start below has a cache folder of its own.
    market->set_account_identity("binance-second", "");
    auto stopped = binance_initialize(context("b500", Json{{"apiBaseFallbacks", {base("ok")}}}), fast);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Failed to fetch Binance symbol config: Binance API error 500: server trouble");
    EXPECT_EQ(requests_of("/api/v3/exchangeInfo", 4), 4u);  // the fallback was not asked

    market->set_account_identity("binance-third", "");
    auto all = binance_initialize(context("b403", Json{{"apiBaseFallbacks", {base("b403")}}}), fast);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error(), "Failed to fetch Binance symbol config: All Binance ExchangeInfo endpoints failed. Last "
                           "error: Binance API error 403: blocked here");

    BootstrapContext none = context("ok", Json::object());
    none.api_base.clear();
    EXPECT_EQ(binance_initialize(none, fast).error(),
              "Missing API base URL. Frontend must provide the URL for this provider.");
}

TEST_F(Startup, SecondStartReadsTheCacheOfItsOwnMarket) {
    ASSERT_TRUE(binance_initialize(context("ok", Json::object()), fast));
    const auto path = storage::symbol_config_file_path("binance", "");
    for (int i = 0; i < 100 && !std::filesystem::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(requests_of("/api/v3/exchangeInfo", 1), 1u);

    ASSERT_TRUE(binance_initialize(context("ok", Json::object()), fast));
    EXPECT_EQ(requests_of("/api/v3/exchangeInfo", 1), 1u);  // from symbolconfig.json

    // Futures shares the folder but not the spot catalogue.
    ASSERT_TRUE(binance_initialize(context("ok", Json::object(), "futures"), fast));
    EXPECT_EQ(requests_of("/fapi/v1/exchangeInfo", 1), 1u);
}

TEST_F(Startup, FuturesAccountAndCredentialKeys) {
    // "api_key" holds no text: it wins over "apiKey" and Stage 0 is skipped.
    auto skipped = binance_initialize(
        context("ok", Json{{"api_key", 5}, {"apiKey", kKey}, {"apiSecret", keys.pem}}, "futures"), fast);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(requests_of("/fapi/v2/account", 0), 0u);

    auto r = binance_initialize(context("ok", Json{{"api_key", kKey}, {"api_secret", keys.pem}}, "futures"), fast);
    ASSERT_TRUE(r) << r.error();
    auto pos = tm->position_store()->get_position("BTCUSDT_BOTH");
    ASSERT_TRUE(pos);
    EXPECT_EQ(pos->side, 1);
    EXPECT_DOUBLE_EQ(pos->volume, 0.01);
    EXPECT_EQ(pos->comment, "Leverage: 5");
    EXPECT_FALSE(tm->position_store()->get_position("ETHUSDT_BOTH"));
    for (const auto& l : peer->lines()) {
        if (l.contains("signed")) {
            EXPECT_TRUE(l["ok"].get<bool>()) << l.dump();
        }
    }
}

TEST_F(Startup, TickersRefreshUntilTheProbeSaysFalse) {
    auto fetched = binance_fetch_tickers(base("b403") + "///", "spot", *web, {base("ok")});
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(fetched->size(), 3u);
    EXPECT_EQ(binance_fetch_tickers(base("b500"), "spot", *web, {base("ok")}).error(),
              "Binance API error 500: server trouble");
    EXPECT_TRUE(binance_fetch_tickers(base("bad"), "futures", *web, {}).error().starts_with(
        "Failed to parse ticker snapshot: "));

    std::promise<void> ended;
    TickerTaskInputs in{base("ok"), "spot", {}, market, web, {"BTCUSDT"}, [flag = connected] { return flag->load(); }};
    const auto before = requests_of("/api/v3/ticker/24hr");
    binance_market_snapshot(std::move(in), std::chrono::milliseconds(100), [&] { ended.set_value(); });
    for (int i = 0; i < 100 && requests_of("/api/v3/ticker/24hr") < before + 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(requests_of("/api/v3/ticker/24hr"), before + 3);
    *connected = false;
    EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto after = requests_of("/api/v3/ticker/24hr");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(requests_of("/api/v3/ticker/24hr"), after);
}

TEST(TickerParsing, Fields) {
    auto list = binance_parse_tickers(Json::parse(R"([{"symbol":"A","lastPrice":"x","bidPrice":2,"time":5},
        {"lastPrice":"1"},7,{"symbol":"B","closeTime":-1}])"), "futures", 99);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_DOUBLE_EQ(list[0].price, 0);
    EXPECT_DOUBLE_EQ(list[0].bid_price, 2);
    EXPECT_EQ(list[0].timestamp, 5u);
    EXPECT_EQ(list[0].market_type, "crypto_futures");
    EXPECT_EQ(list[1].timestamp, 99u);
    EXPECT_TRUE(binance_parse_tickers(Json::object(), "spot").empty());

    // Prices at or below zero, as texts or numbers, read as none; the change
    // may be negative.
    auto neg = binance_parse_tickers(Json::parse(R"([{"symbol":"A","lastPrice":"-1","bidPrice":-1,"askPrice":"0",
        "openPrice":"-0.5","highPrice":-0.5,"lowPrice":"-1","priceChange":"-2","priceChangePercent":"-1.5"}])"), "spot", 1);
    ASSERT_EQ(neg.size(), 1u);
    EXPECT_EQ(neg[0].price, 0.0);
    EXPECT_EQ(neg[0].bid_price, 0.0);
    EXPECT_EQ(neg[0].ask_price, 0.0);
    EXPECT_EQ(neg[0].open_price, 0.0);
    EXPECT_EQ(neg[0].high_price, 0.0);
    EXPECT_EQ(neg[0].low_price, 0.0);
    EXPECT_EQ(neg[0].price_change, -2.0);
    EXPECT_EQ(neg[0].price_change_percent, -1.5);
}

TEST(Catalogue, ExchangeInfoRecords) {
    auto s = binance_parse_exchange_info(Json::parse(R"({"symbols":[
        {"symbol":"BTCUSDT","status":"TRADING","baseAsset":"BTC","quoteAsset":"USDT","permissions":["SPOT","MARGIN"],
         "filters":[{"filterType":"PRICE_FILTER","tickSize":"0.01000000"},{"filterType":"LOT_SIZE","minQty":"0.001","maxQty":"x","stepSize":"0.001"}]},
        {"symbol":"BTCUPUSDT","status":"TRADING","baseAsset":"BTCUP","quoteAsset":"USDT","tags":["monitoring"]},
        {"symbol":"X","status":"BREAK","baseAsset":"X","quoteAsset":"USDT"},
        {"symbol":"Y","status":"TRADING","baseAsset":"Y"}]})"), "spot", 1);
    ASSERT_EQ(s.symbols.size(), 2u);
    const auto& btc = s.symbols[0];
    EXPECT_EQ(btc.description, "BTCUSDT Crypto [TAGS:SPOT,MARGIN]");
    EXPECT_EQ(btc.path, "Crypto\\BTCUSDT");
    EXPECT_EQ(btc.digits, 2u);
    EXPECT_DOUBLE_EQ(btc.tick_size, 0.01);
    EXPECT_DOUBLE_EQ(btc.volume_min, 0.001);
    EXPECT_DOUBLE_EQ(btc.volume_max, 1000000);
    EXPECT_EQ(btc.margin_currency, "BTC");
    EXPECT_EQ(btc.calc_mode, records::CalcMode::Cfd);
    ASSERT_TRUE(btc.sessions);
    EXPECT_EQ(btc.sessions->size(), 7u);
    EXPECT_EQ(s.symbols[1].description, "BTCUPUSDT Crypto [TAGS:monitoring,leveraged,zones,new]");
    EXPECT_EQ(s.symbols[1].digits, 8u);

    auto f = binance_parse_exchange_info(Json::parse(R"({"symbols":[{"symbol":"BTCUSDT","status":"TRADING",
        "baseAsset":"BTC","quoteAsset":"USDT","filters":[{"filterType":"PRICE_FILTER","tickSize":"1.00000000"}]}]})"),
                                         "futures", 1);
    EXPECT_EQ(f.symbols[0].description, "BTCUSDT Crypto [TAGS:u]");
    EXPECT_EQ(f.symbols[0].path, "Crypto Futures\\BTCUSDT");
    EXPECT_EQ(f.symbols[0].symbol_type, "crypto_futures");
    EXPECT_EQ(f.symbols[0].digits, 0u);
}

}  // namespace
}  // namespace zz::providers::binance

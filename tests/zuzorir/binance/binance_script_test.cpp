// A Binance account end to end: the application built as the program builds
// it, driven by the runner's script mode against the loopback venue (REST,
// market streams and the WebSocket API, every signature checked there).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/connect/peer_support.hpp"
#include "account/connect/websocket_service.hpp"
#include "account/manager/market_manager.hpp"
#include "account/trademanager/mod.hpp"
#include "storage/storage_folders.hpp"
#include "support/env_scope.hpp"
#include "tools/zz-invoke/script.hpp"
#include "zuzorir/venue_script.hpp"
#include "dsl/rustengine/executor/service/engine_service.hpp"
#include "zuzorir/app_state.hpp"
#include "zuzorir/application.hpp"

namespace zz::app {
namespace {
using nlohmann::json;

using test::payload_of;
using test::run;
using test::StdoutCapture;

json venue_keys() {
    return json::parse(run("/usr/bin/python3 " + std::string(ZZ_SOURCE_DIR) +
                           "/tests/account/providers/binance/peers/crypto_oracle.py keys"));
}

int ws_port_of(const connect::test::PythonPeer& venue) {
    for (const auto& l : venue.lines())
        if (l.contains("ws_port")) return l["ws_port"].get<int>();
    return 0;
}

// The venue's requests of one method at one path, in order.
std::vector<json> requests(const connect::test::PythonPeer& venue, const std::string& method, const std::string& path) {
    std::vector<json> out;
    for (const auto& l : venue.lines())
        if (l.value("ws", "") == method && l.value("path", "") == path) out.push_back(l);
    return out;
}

std::size_t count_of(const connect::test::PythonPeer& venue, const char* key, const std::string& value) {
    std::size_t n = 0;
    for (const auto& l : venue.lines())
        if (l.value(key, "") == value) ++n;
    return n;
}

// The most requests the venue got within any one second.
std::size_t most_in_a_second(const std::vector<json>& requests) {
    std::size_t most = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        std::size_t n = 0;
        for (std::size_t j = i; j < requests.size(); ++j)
            if (requests[j]["at"].get<double>() - requests[i]["at"].get<double>() < 1.0) ++n;
        most = std::max(most, n);
    }
    return most;
}

void seed_watchlist(const std::string& provider, const json& symbols) {
    const auto file = storage::symbol_config_file_path(provider, "").parent_path() / "marketwatch.json";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << json{{"watchlist", symbols}, {"maxHistory", 100}, {"lastPrices", json::object()},
                                {"lastUpdated", 0}}
                               .dump();
}

TEST(BinanceScript, AccountOrdersAndMarketDataEndToEnd) {
    if (!connect::test::python_has("aiohttp, websockets, cryptography"))
        GTEST_SKIP() << "python3-aiohttp, python3-websockets or python3-cryptography is not installed";
    testing::EnvScope env;
    const json keys = venue_keys();
    const std::string api_key = "e2e-venue-key-ABCDEFGH12345678";
    const std::string pem = keys["pem_v1"].get<std::string>();
    connect::test::PythonPeer venue("../../providers/binance/peers/binance_venue.py",
                                    {"--api-key", api_key, "--pub-hex", keys["pub_hex"].get<std::string>(),
                                     "--deposits"});
    ASSERT_GT(venue.port(), 0);
    const int ws_port = ws_port_of(venue);
    const std::string rest = fmt::format("http://127.0.0.1:{}", venue.port());
    // The venue's own two addresses: market streams and the WebSocket API.
    env.set("ZZ_BINANCE_STREAM_URL", fmt::format("ws://127.0.0.1:{}/ws", ws_port));
    env.set("ZZ_BINANCE_WS_API_URL", fmt::format("ws://127.0.0.1:{}/ws-api/v3", ws_port));
    json watch = json::array({"BTCUSDT", "ETHUSDT"});
    for (int i = 0; i < 148; ++i) watch.push_back(fmt::format("S{}USDT", i));
    seed_watchlist("binance", watch);

    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());

    const auto invoke = [](const char* name, json args) { return json{{"invoke", name}, {"args", args}}.dump(); };
    const auto wait = [](const char* event) { return json{{"wait", event}, {"timeout_ms", 15000}}.dump(); };
    const json credentials{{"apiKey", api_key},
                           {"apiSecret", pem},
                           {"api_base", rest + "/ok"},
                           {"apiBaseFallbacks", {rest + "/b500"}}};
    const std::vector<std::string> steps = {
        invoke("initialize_rust_webrequest", json::object()),
        invoke("connect_provider", {{"providerId", "binance"}, {"url", ""}, {"credentials", credentials}}),
        wait("symbol_config_snapshot"),
        wait("balance_update"),
        wait("market_data_batch"),
        // The trading socket logs on and subscribes to the user stream.
        json{{"sleep_ms", 1500}}.dump(),
        invoke("order", {{"params", {{"symbol", "BTCUSDT"}, {"side", "buy"}, {"order", "market"}, {"quantity", 0.002}}}}),
        wait("orders_delta_batch"),
        wait("orders_delta_batch"),
        json{{"sleep_ms", 500}}.dump(),
        invoke("order", {{"params", {{"symbol", "BTCUSDT"}, {"side", "buy"}, {"order", "market"}, {"quantity", 5}}}}),
        // The venue's answers: the first order accepted, the second refused.
        wait("tcp_order_response"),
        wait("tcp_order_response"),
        invoke("stop_provider", json::object()),
    };
    std::string script;
    for (const auto& s : steps) script += s + "\n";

    std::vector<json> lines;
    std::mutex m;
    // Strategies of the session trade and read prices through it.
    bool strategy_slots = false;
    const auto out = [&](const std::string& line) {
        std::lock_guard l(m);
        lines.push_back(json::parse(line));
        if (lines.back().value("command", "") == "order" && !strategy_slots) {
            auto engine = app->state->lock()->engine;
            strategy_slots = engine && engine->executor().trade_slot().get() &&
                             engine->executor().market_slot().get() &&
                             engine->executor().market_slot().get()->quote("BTCUSDT").has_value();
        }
    };
    StdoutCapture capture(env.root() / "stdout.log");
    std::istringstream in(script);
    const int rc = tools::run_script(in, app->dispatcher, out);
    (void)app->shutdown(std::chrono::seconds(5));
    const std::string log = capture.finish();
    EXPECT_EQ(rc, 0);

    std::vector<json> replies, deltas, balances, responses, catalogue;
    bool quoted = false;
    for (const auto& j : lines) {
        if (j.contains("command")) replies.push_back(j);
        if (j.contains("wait")) {
            EXPECT_TRUE(j["ok"].get<bool>()) << j.dump();
        }
        const std::string event = j.value("event", "");
        if (event == "orders_delta_batch") deltas.push_back(payload_of(j));
        if (event == "balance_update") balances.push_back(payload_of(j));
        if (event == "tcp_order_response") responses.push_back(payload_of(j));
        if (event == "symbol_config_snapshot") catalogue.push_back(payload_of(j));
        if (event == "market_data_batch" && j["payload"].dump().find("BTCUSDT") != std::string::npos)
            quoted = true;
    }
    // Every command succeeds but the refused order, which answers in the venue's words.
    ASSERT_EQ(replies.size(), 5u);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        if (i == 3) continue;
        EXPECT_TRUE(replies[i]["ok"].get<bool>()) << replies[i].dump();
    }
    EXPECT_EQ(replies[2].dump().find("Order submitted"), std::string::npos) << replies[2].dump();
    EXPECT_FALSE(replies[3]["ok"].get<bool>()) << replies[3].dump();
    EXPECT_NE(replies[3].dump().find("Account has insufficient balance for requested action. (code -2010)"),
              std::string::npos)
        << replies[3].dump();
    EXPECT_TRUE(quoted);
    EXPECT_TRUE(strategy_slots);

    // The market buy: inserted from the venue's report, then filled and gone.
    std::string order_id;
    bool removed = false;
    for (const auto& d : deltas) {
        for (const auto& u : d["updates"])
            if (u["symbol"] == "BTCUSDT" && u["client_order_id"].get<std::string>().starts_with("zz_"))
                order_id = u["order_id"].get<std::string>();
        for (const auto& id : d["removals"])
            if (!order_id.empty() && id == order_id) removed = true;
    }
    EXPECT_FALSE(order_id.empty());
    EXPECT_TRUE(removed);
    // The fill moved the balances the bootstrap had loaded.
    bool btc_moved = false;
    for (const auto& b : balances)
        if (b.value("asset", "") == "BTC" && std::abs(b.value("total", 0.0) - 0.502) < 1e-9) btc_moved = true;
    EXPECT_TRUE(btc_moved);
    // The refused order: the venue's own text and code (-2010, as its 32 bits unsigned).
    bool refused = false;
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0]["success"], true);
    for (const auto& r : responses)
        if (r["success"] == false && r["message"] == "Account has insufficient balance for requested action.") {
            refused = true;
            EXPECT_EQ(r["error_code"], static_cast<std::uint32_t>(-2010)) << r.dump();
        }
    EXPECT_TRUE(refused);

    // Two deposits, one pushed account-first and one change-first: each counted once.
    ASSERT_TRUE(venue.wait_for([](const json& l) { return l.contains("deposits"); }, std::chrono::seconds(1)));
    std::vector<double> usdt;
    for (const auto& b : balances)
        if (b.value("asset", "") == "USDT") usdt.push_back(b.value("total", 0.0));
    EXPECT_NE(std::find(usdt.begin(), usdt.end(), 1150.0), usdt.end()) << json(usdt).dump();
    for (double v : usdt) {
        EXPECT_LE(v, 1150.0) << "a deposit counted twice: " << json(usdt).dump();
    }

    // The catalogue's tags come from the permission sets of the current document.
    bool tagged = false;
    for (const auto& c : catalogue)
        for (const auto& sym : c["symbols"])
            if (sym["symbol"] == "BTCUSDT")
                tagged = sym["description"] == "BTCUSDT Crypto [TAGS:SPOT,MARGIN,TRD_GRP_004]";
    EXPECT_TRUE(tagged);

    // Each socket at its own address: the logon never on the stream host,
    // the streams never on the API host; both sockets pinged.
    EXPECT_EQ(requests(venue, "session.logon", "/ws-api/v3").size(), 1u);
    EXPECT_TRUE(requests(venue, "session.logon", "/ws").empty());
    EXPECT_TRUE(requests(venue, "SUBSCRIBE", "/ws-api/v3").empty());
    EXPECT_GE(count_of(venue, "ws_ping", "/ws-api/v3"), 1u);
    EXPECT_GE(count_of(venue, "ws_ping", "/ws"), 1u);
    // Subscriptions paced for the spot host's 5 incoming messages a second,
    // every watched symbol's two streams within its 1,024.
    const auto subs = requests(venue, "SUBSCRIBE", "/ws");
    ASSERT_EQ(subs.size(), 6u);
    EXPECT_LE(most_in_a_second(subs), 5u);
    std::size_t streams = 0;
    for (const auto& l : subs) streams += l.value("n", 0);
    EXPECT_EQ(streams, 300u);

    // What the venue saw: a signed logon and signed REST reads only.
    bool logon = false;
    for (const auto& l : venue.lines()) {
        if (l.contains("logon")) logon = l["logon"].get<bool>();
        if (l.contains("signed")) {
            EXPECT_TRUE(l["ok"].get<bool>()) << l.dump();
        }
    }
    EXPECT_TRUE(logon);

    // No secret, key or signature in the program's log.
    EXPECT_NE(log.find("Binance WebSocket API authentication successful"), std::string::npos);
    EXPECT_EQ(log.find(api_key), std::string::npos);
    std::istringstream pem_lines(pem);
    for (std::string l; std::getline(pem_lines, l);) {
        if (!l.starts_with("-----")) {
            EXPECT_EQ(log.find(l), std::string::npos) << "PEM body in the log";
        }
    }
    for (std::size_t p = 0; (p = log.find("signature", p)) != std::string::npos; ++p) {
        const auto rest_of = log.substr(p, 40);
        EXPECT_NE(rest_of.find("[REDACTED]"), std::string::npos) << rest_of;
    }
}

// A futures account from the "Binance futures" entry: its own stream and API
// hosts, its stream cap and pace, tickers with best prices, and it trades.
TEST(BinanceScript, FuturesAccountTradesAtItsOwnHosts) {
    if (!connect::test::python_has("aiohttp, websockets, cryptography"))
        GTEST_SKIP() << "python3-aiohttp, python3-websockets or python3-cryptography is not installed";
    testing::EnvScope env;
    const json keys = venue_keys();
    const std::string api_key = "e2e-futures-key-ABCDEFGH1234";
    connect::test::PythonPeer venue("../../providers/binance/peers/binance_venue.py",
                                    {"--api-key", api_key, "--pub-hex", keys["pub_hex"].get<std::string>(),
                                     "--futures-streams"});
    ASSERT_GT(venue.port(), 0);
    const int ws_port = ws_port_of(venue);
    const std::string rest = fmt::format("http://127.0.0.1:{}", venue.port());
    env.set("ZZ_BINANCE_FUTURES_STREAM_URL", fmt::format("ws://127.0.0.1:{}/ws", ws_port));
    env.set("ZZ_BINANCE_FUTURES_WS_API_URL", fmt::format("ws://127.0.0.1:{}/ws-fapi/v1", ws_port));
    env.set("ZZ_BINANCE_FUTURES_API_BASE", rest + "/ok");
    // More symbols watched than one futures connection may stream.
    json watch = json::array({"BTCUSDT", "ETHUSDT"});
    for (int i = 0; i < 118; ++i) watch.push_back(fmt::format("X{}USDT", i));
    seed_watchlist("binance_futures", watch);

    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    StdoutCapture capture(env.root() / "stdout.log");
    const auto r = test::run_steps(
        app->dispatcher,
        {test::invoke("initialize_rust_webrequest", json::object()),
         test::invoke("connect_provider",
                      {{"providerId", "binance_futures"},
                       {"url", ""},
                       {"credentials", {{"apiKey", api_key}, {"apiSecret", keys["pem_v1"]}, {"account_type", "futures"}}}}),
         test::wait_event("symbol_config_snapshot"), test::wait_event("market_data_batch"), test::sleep_ms(2000),
         test::invoke("order", {{"params", {{"symbol", "BTCUSDT"}, {"side", "buy"}, {"order", "market"}, {"quantity", 0.002}}}}),
         test::wait_event("tcp_order_response"), test::invoke("stop_provider", json::object())});
    (void)app->shutdown(std::chrono::seconds(5));
    const std::string log = capture.finish();
    EXPECT_EQ(r.rc, 0);

    const auto replies = r.replies();
    ASSERT_EQ(replies.size(), 4u);
    for (const auto& rep : replies) EXPECT_TRUE(rep["ok"].get<bool>()) << rep.dump();
    const auto responses = r.events("tcp_order_response");
    ASSERT_FALSE(responses.empty());
    EXPECT_EQ(responses[0]["success"], true) << responses[0].dump();
    EXPECT_EQ(requests(venue, "order.place", "/ws-fapi/v1").size(), 1u);
    EXPECT_EQ(requests(venue, "session.logon", "/ws-fapi/v1").size(), 1u);

    // One class for the symbol whatever told of it; best prices from the book ticker.
    std::set<std::string> classes;
    bool priced = false;
    for (const auto& b : r.events("market_data_batch"))
        for (const auto& t : b["tickers"])
            if (t["symbol"] == "BTCUSDT") {
                classes.insert(t.value("market_type", ""));
                if (t.value("bid_price", 0.0) == 49999.0 && t.value("ask_price", 0.0) == 50001.0) priced = true;
            }
    EXPECT_EQ(classes, (std::set<std::string>{"crypto_futures"}));
    EXPECT_TRUE(priced);

    // At most 200 streams on the connection, at most 10 requests a second.
    std::size_t streams = 0;
    const auto subs = requests(venue, "SUBSCRIBE", "/ws");
    for (const auto& l : subs) streams += l.value("n", 0);
    EXPECT_EQ(streams, 200u);
    EXPECT_LE(most_in_a_second(subs), 10u);
    EXPECT_NE(log.find("Routing BTCUSDT order to Binance (futures)"), std::string::npos);
}

// Prices at or below zero, as the venue's texts, never reach the trader: a
// book ticker or 24-hour ticker that must carry one is dropped, a price a
// ticker may carry reads as none. The venue closes the stream connection
// after its last push, so the "disconnected" that follows comes after every
// push was read.
TEST(BinanceScript, PricesAtOrBelowZeroAreNotShown) {
    if (!connect::test::python_has("aiohttp, websockets, cryptography"))
        GTEST_SKIP() << "python3-aiohttp, python3-websockets or python3-cryptography is not installed";
    testing::EnvScope env;
    const json keys = venue_keys();
    const std::string api_key = "e2e-prices-key-ABCDEFGH1234";
    connect::test::PythonPeer venue("../../providers/binance/peers/binance_venue.py",
                                    {"--api-key", api_key, "--pub-hex", keys["pub_hex"].get<std::string>(),
                                     "--bad-prices"});
    ASSERT_GT(venue.port(), 0);
    const int ws_port = ws_port_of(venue);
    const std::string rest = fmt::format("http://127.0.0.1:{}", venue.port());
    env.set("ZZ_BINANCE_STREAM_URL", fmt::format("ws://127.0.0.1:{}/ws", ws_port));
    env.set("ZZ_BINANCE_WS_API_URL", fmt::format("ws://127.0.0.1:{}/ws-api/v3", ws_port));
    env.set("ZZ_BINANCE_API_BASE", rest + "/ok");
    seed_watchlist("binance", json::array({"BTCUSDT"}));

    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    std::optional<records::TickerSnapshot> shown;
    std::optional<records::PriceTick> quoted;
    StdoutCapture capture(env.root() / "stdout.log");
    const auto r = test::run_steps(
        app->dispatcher,
        {test::invoke("initialize_rust_webrequest", json::object()),
         test::invoke("connect_provider", {{"providerId", "binance"},
                                           {"url", ""},
                                           {"credentials", {{"apiKey", api_key}, {"apiSecret", keys["pem_v1"]}}}}),
         test::wait_event("market_data_batch"),
         json{{"wait", "global_connection_status"}, {"payload", "disconnected"}, {"timeout_ms", 20000}}.dump(),
         test::invoke("get_global_connection_status", json::object()), test::invoke("stop_provider", json::object())},
        [&](const json& line) {
            if (line.value("command", "") != "get_global_connection_status") return;
            auto ws = app->state->lock()->websocket_service;
            if (!ws || !ws->market_manager()) return;
            shown = ws->market_manager()->get_price("BTCUSDT");
            quoted = ws->market_manager()->lookup_price("BTCUSDT");
        });
    (void)app->shutdown(std::chrono::seconds(5));
    (void)capture.finish();
    EXPECT_EQ(r.rc, 0);
    ASSERT_TRUE(venue.wait_for([](const json& l) { return l.contains("bad_prices_sent"); }, std::chrono::seconds(1)));

    for (const auto& b : r.events("market_data_batch"))
        for (const auto& t : b["tickers"]) {
            if (t["symbol"] != "BTCUSDT") continue;
            EXPECT_GT(t["price"].get<double>(), 0) << t.dump();
            for (const char* k : {"bid_price", "ask_price", "high_price", "low_price"})
                EXPECT_GE(t[k].get<double>(), 0) << k << " " << t.dump();
        }
    // The last ticker's last price stands; the bad prices beside it read as
    // none given, so the row keeps those of the last good ticker.
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->price, 50200.0);
    EXPECT_EQ(shown->high_price, 50100.0);
    EXPECT_EQ(shown->low_price, 49900.0);
    EXPECT_EQ(shown->bid_price, 49999.0);
    EXPECT_EQ(shown->ask_price, 50001.0);
    // The last book ticker, not one of the bad ones before it.
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->bid, 50150.0);
    EXPECT_EQ(quoted->ask, 50151.0);
}

// Refusals the trader is told of, in the venue's words, with no retry: a key
// the venue does not know, then a secret that is no Ed25519 key.
// Two orders whose answers a dropped API connection never brings, one the
// venue carried out and one it did not: the trader is told each is unknown
// and will be checked, and after the reconnect the venue's order.status
// says which was placed.
TEST(BinanceScript, OrdersLeftUnansweredByADropAreCheckedAfterTheReconnect) {
    if (!connect::test::python_has("aiohttp, websockets, cryptography"))
        GTEST_SKIP() << "python3-aiohttp, python3-websockets or python3-cryptography is not installed";
    testing::EnvScope env;
    const json keys = venue_keys();
    const std::string api_key = "e2e-venue-key-ABCDEFGH12345678";
    connect::test::PythonPeer venue("../../providers/binance/peers/binance_venue.py",
                                    {"--api-key", api_key, "--pub-hex", keys["pub_hex"].get<std::string>(),
                                     "--drop-after", "0.002", "--drop-before", "0.003"});
    ASSERT_GT(venue.port(), 0);
    const int ws_port = ws_port_of(venue);
    const std::string rest = fmt::format("http://127.0.0.1:{}", venue.port());
    env.set("ZZ_BINANCE_STREAM_URL", fmt::format("ws://127.0.0.1:{}/ws", ws_port));
    env.set("ZZ_BINANCE_WS_API_URL", fmt::format("ws://127.0.0.1:{}/ws-api/v3", ws_port));
    seed_watchlist("binance", json::array({"BTCUSDT"}));

    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    const auto invoke = [](const char* name, json args) { return json{{"invoke", name}, {"args", args}}.dump(); };
    const auto wait = [](const char* event) { return json{{"wait", event}, {"timeout_ms", 30000}}.dump(); };
    const auto buy = [&](double quantity) {
        return invoke("order", {{"params", {{"symbol", "BTCUSDT"}, {"side", "buy"}, {"order", "market"}, {"quantity", quantity}}}});
    };
    const json credentials{{"apiKey", api_key}, {"apiSecret", keys["pem_v1"].get<std::string>()}, {"api_base", rest + "/ok"}};
    const std::vector<std::string> steps = {
        invoke("initialize_rust_webrequest", json::object()),
        invoke("connect_provider", {{"providerId", "binance"}, {"url", ""}, {"credentials", credentials}}),
        wait("symbol_config_snapshot"),
        wait("balance_update"),
        json{{"sleep_ms", 1500}}.dump(),
        buy(0.002),
        wait("tcp_order_response"),
        wait("tcp_order_response"),
        buy(0.003),
        wait("tcp_order_response"),
        wait("tcp_order_response"),
        invoke("stop_provider", json::object()),
    };
    const auto r = test::run_steps(app->dispatcher, steps);
    (void)app->shutdown(std::chrono::seconds(5));
    EXPECT_EQ(r.rc, 0);
    for (const auto& j : r.lines) {
        if (j.contains("wait")) {
            EXPECT_TRUE(j["ok"].get<bool>()) << j.dump();
        }
    }
    const auto responses = r.events("tcp_order_response");
    const std::string unknown = ": the trading connection dropped before the venue answered, so it may or may not have "
                                "been carried out; it will be checked when the connection is back";
    ASSERT_EQ(responses.size(), 4u) << json(responses).dump();
    EXPECT_EQ(responses[0]["success"], false);
    EXPECT_EQ(responses[0]["message"], "Buy 0.002 BTCUSDT (MARKET)" + unknown);
    EXPECT_EQ(responses[1]["success"], true);
    EXPECT_EQ(responses[1]["message"],
              "Buy 0.002 BTCUSDT (MARKET) was placed and filled: after the reconnect the venue lists order 1001 as filled");
    EXPECT_EQ(responses[2]["success"], false);
    EXPECT_EQ(responses[2]["message"], "Buy 0.003 BTCUSDT (MARKET)" + unknown);
    EXPECT_EQ(responses[3]["success"], false);
    EXPECT_EQ(responses[3]["message"],
              "Buy 0.003 BTCUSDT (MARKET) was not placed: after the reconnect the venue has no order of it");
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(responses[2 * i]["order_id"], responses[2 * i + 1]["order_id"]) << "the check names another order";

    // Each order went out once; each was asked after once, by its own client id, on a new logon.
    std::vector<std::string> placed_ids, asked_ids;
    for (const auto& l : venue.lines()) {
        if (l.value("ws", "") == "order.place") placed_ids.push_back(l.value("id", ""));
        if (l.value("ws", "") == "order.status") asked_ids.push_back(l.value("id", ""));
    }
    ASSERT_EQ(placed_ids.size(), 2u);
    EXPECT_EQ(asked_ids, (std::vector<std::string>{"check-" + placed_ids[0], "check-" + placed_ids[1]}));
    EXPECT_EQ(requests(venue, "session.logon", "/ws-api/v3").size(), 3u);
}

// What the trader is told of orders whose fate the venue knew only later: a
// market buy that filled half and ended expired, one that filled half and was
// cancelled, a sale of the whole holding bought just before (the spot
// account's close) that filled half and ended expired (each dropped before
// its answer), a buy answered -1007, its execution status unknown, that the
// venue lists only from its second lookup on, and one answered -1007 that the
// venue never carried out. Each is looked up by its client id and read with
// what of it was executed; one not listed is looked up again before the trader
// is told it was not placed.
TEST(BinanceScript, OrdersOfUnknownFateAreToldWithWhatOfThemFilled) {
    if (!connect::test::python_has("aiohttp, websockets, cryptography"))
        GTEST_SKIP() << "python3-aiohttp, python3-websockets or python3-cryptography is not installed";
    testing::EnvScope env;
    const json keys = venue_keys();
    const std::string api_key = "e2e-venue-key-ABCDEFGH12345678";
    const double price = 50000.0;  // the venue's BTCUSDT price
    connect::test::PythonPeer venue("../../providers/binance/peers/binance_venue.py",
                                    {"--api-key", api_key, "--pub-hex", keys["pub_hex"].get<std::string>(),
                                     "--part-then-drop", "BUY:0.004:EXPIRED", "--part-then-drop", "BUY:0.006:CANCELED",
                                     "--part-then-drop", "SELL:*:EXPIRED", "--unknown-answer", "0.002", "--listed-late",
                                     "1", "--unknown-lost", "0.001"});
    ASSERT_GT(venue.port(), 0);
    const int ws_port = ws_port_of(venue);
    const std::string rest = fmt::format("http://127.0.0.1:{}", venue.port());
    env.set("ZZ_BINANCE_STREAM_URL", fmt::format("ws://127.0.0.1:{}/ws", ws_port));
    env.set("ZZ_BINANCE_WS_API_URL", fmt::format("ws://127.0.0.1:{}/ws-api/v3", ws_port));
    seed_watchlist("binance", json::array({"BTCUSDT"}));

    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    const auto invoke = [](const char* name, json args) { return json{{"invoke", name}, {"args", args}}.dump(); };
    const auto wait = [](const char* event) { return json{{"wait", event}, {"timeout_ms", 30000}}.dump(); };
    const auto order = [&](const char* side, const char* kind, double quantity) {
        return invoke("order", {{"params", {{"symbol", "BTCUSDT"}, {"side", side}, {"order", kind}, {"quantity", quantity}}}});
    };
    const json credentials{{"apiKey", api_key}, {"apiSecret", keys["pem_v1"].get<std::string>()}, {"api_base", rest + "/ok"}};
    const std::string told = wait("tcp_order_response");
    const std::vector<std::string> steps = {
        invoke("initialize_rust_webrequest", json::object()),
        invoke("connect_provider", {{"providerId", "binance"}, {"url", ""}, {"credentials", credentials}}),
        wait("symbol_config_snapshot"),
        wait("balance_update"),
        json{{"sleep_ms", 1500}}.dump(),
        order("buy", "market", 0.004), told, told,
        order("buy", "market", 0.006), told, told,
        // A holding to sell off: bought and filled in the ordinary way.
        order("buy", "market", 0.008), told,
        order("sell", "market", 0.008), told, told,
        order("buy", "market", 0.002), told, told,
        order("buy", "market", 0.001), told, told,
        invoke("stop_provider", json::object()),
    };
    const auto r = test::run_steps(app->dispatcher, steps);
    (void)app->shutdown(std::chrono::seconds(5));
    EXPECT_EQ(r.rc, 0);
    for (const auto& j : r.lines) {
        if (j.contains("wait")) {
            EXPECT_TRUE(j["ok"].get<bool>()) << j.dump();
        }
    }
    const auto responses = r.events("tcp_order_response");
    // The orders as the venue got them, in order: side and quantity.
    std::vector<std::pair<std::string, std::string>> placed;
    for (const auto& l : venue.lines())
        if (l.contains("placed")) placed.emplace_back(l["side"], l["quantity"]);
    ASSERT_EQ(placed.size(), 5u) << json(responses).dump();
    const std::string sold = placed[3].second;

    const std::string dropped = ": the trading connection dropped before the venue answered, so it may or may not have "
                                "been carried out; it will be checked when the connection is back";
    const auto number = [](double v) { return fmt::format("{}", v); };
    const auto partly = [&](const std::string& order_id, double quantity, const char* rest) {
        return fmt::format("was partly carried out: after the reconnect the venue lists order {} with {} of {} filled at "
                           "{}, the rest {}",
                           order_id, number(quantity / 2), number(quantity), number(price), rest);
    };
    struct Case {
        const char* name;
        std::string first, second;
        bool second_success;
    };
    // Order ids count up from 1001 at the venue, one per order it took.
    const std::vector<Case> cases = {
        {"a partial fill ended expired", "Buy 0.004 BTCUSDT (MARKET)" + dropped,
         "Buy 0.004 BTCUSDT (MARKET) " + partly("1001", 0.004, "expired"), true},
        {"a partial fill cancelled", "Buy 0.006 BTCUSDT (MARKET)" + dropped,
         "Buy 0.006 BTCUSDT (MARKET) " + partly("1002", 0.006, "cancelled"), true},
        {"a sale of the holding filled by half", fmt::format("Sell {} BTCUSDT (MARKET){}", sold, dropped),
         fmt::format("Sell {} BTCUSDT (MARKET) {}", sold, partly("1004", std::stod(sold), "expired")), true},
        {"an answer of unknown status",
         "Buy 0.002 BTCUSDT (MARKET): the venue answered \"Timeout waiting for response from backend server. Send "
         "status unknown; execution status unknown.\", so it may or may not have been carried out; it is being checked",
         "Buy 0.002 BTCUSDT (MARKET) was placed and filled: when asked again the venue lists order 1005 as filled", true},
        {"an answer of unknown status for an order never carried out",
         "Buy 0.001 BTCUSDT (MARKET): the venue answered \"Timeout waiting for response from backend server. Send "
         "status unknown; execution status unknown.\", so it may or may not have been carried out; it is being checked",
         "Buy 0.001 BTCUSDT (MARKET) was not placed: when asked again the venue has no order of it", false},
    };
    // Two answers for each case, and one for the ordinary buy before the close.
    ASSERT_EQ(responses.size(), 11u) << json(responses).dump();
    const std::vector<std::size_t> at = {0, 2, 5, 7, 9};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto& first = responses[at[i]];
        const auto& second = responses[at[i] + 1];
        EXPECT_EQ(first["success"], false);
        EXPECT_EQ(first["message"], cases[i].first);
        EXPECT_EQ(second["success"], cases[i].second_success);
        EXPECT_EQ(second["message"], cases[i].second);
        EXPECT_EQ(first["order_id"], second["order_id"]) << "the check names another order";
    }
    EXPECT_EQ(placed[3].first, "SELL");

    // Each order went out once and was asked after by its own client id: once,
    // or again while the venue did not list it (four times in all for the
    // one it never carried out).
    std::vector<std::string> placed_ids, asked_ids;
    for (const auto& l : venue.lines()) {
        if (l.value("ws", "") == "order.place") placed_ids.push_back(l.value("id", ""));
        if (l.value("ws", "") == "order.status") asked_ids.push_back(l.value("id", ""));
    }
    ASSERT_EQ(placed_ids.size(), 6u);
    const auto check = [&](std::size_t i) { return "check-" + placed_ids[i]; };
    EXPECT_EQ(asked_ids, (std::vector<std::string>{check(0), check(1), check(3), check(4), check(4), check(5), check(5),
                                                   check(5), check(5)}));
}

// The trading socket drops; while it is down the resting sell of 1 ETH at
// 3500 fills and a limit buy of 0.01 BTC at 49000 is placed elsewhere, and
// the venue's stream replays neither. After the re-logon Orders lists the
// buy and no longer the sell, and the balances are the venue's.
TEST(BinanceScript, WhatHappenedDuringAGapReachesTheAccountAfterTheReLogon) {
    if (!connect::test::python_has("aiohttp, websockets, cryptography"))
        GTEST_SKIP() << "python3-aiohttp, python3-websockets or python3-cryptography is not installed";
    testing::EnvScope env;
    const json keys = venue_keys();
    const std::string api_key = "e2e-gap-key-ABCDEFGH12345678";
    connect::test::PythonPeer venue("../../providers/binance/peers/binance_venue.py",
                                    {"--api-key", api_key, "--pub-hex", keys["pub_hex"].get<std::string>(), "--gap"});
    ASSERT_GT(venue.port(), 0);
    const int ws_port = ws_port_of(venue);
    const std::string rest = fmt::format("http://127.0.0.1:{}", venue.port());
    env.set("ZZ_BINANCE_STREAM_URL", fmt::format("ws://127.0.0.1:{}/ws", ws_port));
    env.set("ZZ_BINANCE_WS_API_URL", fmt::format("ws://127.0.0.1:{}/ws-api/v3", ws_port));
    seed_watchlist("binance", json::array({"BTCUSDT"}));

    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    StdoutCapture capture(env.root() / "stdout.log");

    // What the trader sees: Orders by id, and each asset's last balance.
    std::mutex m;
    std::map<std::string, json> orders;
    std::map<std::string, json> balances;
    const tools::LineOut print = [&](const std::string& line) {
        const auto j = json::parse(line);
        const std::string event = j.value("event", "");
        std::lock_guard l(m);
        if (event == "orders_delta_batch") {
            const auto d = payload_of(j);
            for (const auto& u : d["updates"]) orders[u["order_id"].get<std::string>()] = u;
            for (const auto& id : d["removals"]) orders.erase(id.get<std::string>());
        }
        if (event == "balance_update") {
            const auto b = payload_of(j);
            balances[b["asset"].get<std::string>()] = b;
        }
    };
    const tools::KeptSink kept(print);
    const json credentials{{"apiKey", api_key}, {"apiSecret", keys["pem_v1"].get<std::string>()}, {"api_base", rest + "/ok"}};
    std::istringstream in(fmt::format(
        "{}\n{}\n{}\n{}\n", test::invoke("initialize_rust_webrequest", json::object()),
        test::invoke("connect_provider", {{"providerId", "binance"}, {"url", ""}, {"credentials", credentials}}),
        test::wait_event("symbol_config_snapshot"), test::wait_event("balance_update")));
    EXPECT_EQ(tools::run_script(in, app->dispatcher, kept.sink(), print), 0);
    ASSERT_TRUE(venue.wait_for([](const json& l) { return l.contains("gap"); }, std::chrono::seconds(30)))
        << "the venue never saw the account read and the user stream subscribed";
    std::string placed, filled;
    for (const auto& l : venue.lines())
        if (l.contains("gap")) {
            placed = std::to_string(l["placed"].get<int>());
            filled = std::to_string(l["filled"].get<int>());
        }

    // The venue's account after the gap, from what happened in it.
    const double sell_qty = 1.0, sell_price = 3500.0, buy_qty = 0.01, buy_price = 49000.0;
    const double usdt_free = 1000.0 + sell_qty * sell_price - buy_qty * buy_price;
    const double usdt_locked = buy_qty * buy_price;
    const auto orders_shown = [&] {
        std::lock_guard l(m);
        return orders.contains(placed) && !orders.contains(filled);
    };
    const auto balances_shown = [&] {
        std::lock_guard l(m);
        const auto usdt = balances.find("USDT");
        const auto eth = balances.find("ETH");
        return usdt != balances.end() && eth != balances.end() &&
               std::abs(usdt->second["available"].get<double>() - usdt_free) < 1e-9 &&
               std::abs(usdt->second["locked"].get<double>() - usdt_locked) < 1e-9 &&
               eth->second["total"].get<double>() == 0.0;
    };
    // Each wait takes the next event of its name; none is missed between them.
    while (!orders_shown() && kept.sink()->wait_for("orders_delta_batch", std::chrono::seconds(30))) {
    }
    while (!balances_shown() && kept.sink()->wait_for("balance_update", std::chrono::seconds(30))) {
    }
    const bool orders_ok = orders_shown();
    const bool balances_ok = balances_shown();
    std::vector<records::LiveOrder> held;
    if (auto ws = app->state->lock()->websocket_service)
        if (auto tm = ws->trade_manager()) held = tm->order_store()->get_orders();
    const auto stopped = tools::call(app->dispatcher, "stop_provider", json::object(), nullptr);
    EXPECT_TRUE(stopped && stopped->ok);
    (void)app->shutdown(std::chrono::seconds(5));
    (void)capture.finish();

    {
        std::lock_guard l(m);
        EXPECT_TRUE(orders_ok) << "Orders after the re-logon: " << json(orders).dump();
        EXPECT_TRUE(balances_ok) << "balances after the re-logon: " << json(balances).dump();
        ASSERT_TRUE(orders.contains(placed));
        const auto& buy = orders[placed];
        EXPECT_EQ(buy["symbol"], "BTCUSDT") << buy.dump();
        EXPECT_EQ(buy["quantity"].get<double>(), buy_qty) << buy.dump();
        EXPECT_EQ(buy["price"].get<double>(), buy_price) << buy.dump();
        EXPECT_NEAR(balances["USDT"]["total"].get<double>(), usdt_free + usdt_locked, 1e-9);
    }
    // The order the trader can cancel is the one the trade manager holds.
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].order_id, placed);

    // Read at the start and again after the second logon, nothing pushed.
    EXPECT_EQ(requests(venue, "session.logon", "/ws-api/v3").size(), 2u);
    std::size_t account_reads = 0, order_reads = 0;
    for (const auto& l : venue.lines()) {
        if (l.value("signed", "") == "/api/v3/account") ++account_reads;
        if (l.value("signed", "") == "/api/v3/openOrders") ++order_reads;
    }
    EXPECT_EQ(account_reads, 2u);
    EXPECT_EQ(order_reads, 2u);
}

TEST(BinanceScript, RefusedLogonsReachTheTraderOnce) {
    if (!connect::test::python_has("aiohttp, websockets, cryptography"))
        GTEST_SKIP() << "python3-aiohttp, python3-websockets or python3-cryptography is not installed";
    testing::EnvScope env;
    const json keys = venue_keys();
    const std::string api_key = "e2e-refused-key-ABCDEFGH12";
    connect::test::PythonPeer venue("../../providers/binance/peers/binance_venue.py",
                                    {"--api-key", api_key, "--pub-hex", keys["pub_hex"].get<std::string>(),
                                     "--refuse-logon"});
    ASSERT_GT(venue.port(), 0);
    const int ws_port = ws_port_of(venue);
    env.set("ZZ_BINANCE_STREAM_URL", fmt::format("ws://127.0.0.1:{}/ws", ws_port));
    env.set("ZZ_BINANCE_WS_API_URL", fmt::format("ws://127.0.0.1:{}/ws-api/v3", ws_port));
    const std::string rest = fmt::format("http://127.0.0.1:{}/ok", venue.port());
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    StdoutCapture capture(env.root() / "stdout.log");
    const auto connect = [&](const std::string& secret) {
        return test::invoke("connect_provider",
                            {{"providerId", "binance"},
                             {"url", ""},
                             {"credentials", {{"apiKey", api_key}, {"apiSecret", secret}, {"api_base", rest}}}});
    };
    // The waits outlast the link's 3-second pause: a retry would show.
    const auto first = test::run_steps(app->dispatcher, {connect(keys["pem_v1"]), test::wait_event("connection_error"),
                                                         test::sleep_ms(3600)});
    const std::size_t logons = requests(venue, "session.logon", "/ws-api/v3").size();
    const std::size_t opened = count_of(venue, "ws_open", "/ws-api/v3");
    const auto second = test::run_steps(app->dispatcher, {connect("hmac-style-secret-0123456789"),
                                                          test::wait_event("connection_error"), test::sleep_ms(3600),
                                                          test::invoke("stop_provider", json::object())});
    (void)app->shutdown(std::chrono::seconds(5));
    (void)capture.finish();
    EXPECT_EQ(first.rc, 0);
    EXPECT_EQ(second.rc, 0);

    struct Case {
        const test::ScriptRun* run;
        std::string words;
    };
    for (const Case& c : {Case{&first, "Signature for this request is not valid."},
                          Case{&second, "Invalid PEM format: No private key content found"}}) {
        const auto errors = c.run->texts("connection_error");
        ASSERT_FALSE(errors.empty()) << c.words;
        EXPECT_NE(errors.front().find(c.words), std::string::npos) << errors.front();
        const auto statuses = c.run->texts("global_connection_status");
        ASSERT_FALSE(statuses.empty()) << c.words;
        EXPECT_NE(std::find(statuses.begin(), statuses.end(), "disconnected"), statuses.end()) << c.words;
    }
    EXPECT_NE(first.texts("connection_error").front().find("-1022"), std::string::npos);
    // One logon, one trading socket per connect: nothing retried.
    EXPECT_EQ(logons, 1u);
    EXPECT_EQ(opened, 1u);
    EXPECT_EQ(requests(venue, "session.logon", "/ws-api/v3").size(), 1u);
    EXPECT_EQ(count_of(venue, "ws_open", "/ws-api/v3"), 2u);
}

}  // namespace
}  // namespace zz::app

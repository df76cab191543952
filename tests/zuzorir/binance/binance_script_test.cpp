// A Binance account end to end: the application built as the program builds
// it, driven by the runner's script mode against the loopback venue (REST,
// market streams and the WebSocket API, every signature checked there).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/connect/peer_support.hpp"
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

TEST(BinanceScript, AccountOrdersAndMarketDataEndToEnd) {
    if (!connect::test::python_has("aiohttp, websockets, cryptography"))
        GTEST_SKIP() << "python3-aiohttp, python3-websockets or python3-cryptography is not installed";
    testing::EnvScope env;
    const json keys = json::parse(
        run("/usr/bin/python3 " + std::string(ZZ_SOURCE_DIR) + "/tests/account/providers/binance/peers/crypto_oracle.py keys"));
    const std::string api_key = "e2e-venue-key-ABCDEFGH12345678";
    const std::string pem = keys["pem_v1"].get<std::string>();
    connect::test::PythonPeer venue("../../providers/binance/peers/binance_venue.py",
                                    {"--api-key", api_key, "--pub-hex", keys["pub_hex"].get<std::string>()});
    ASSERT_GT(venue.port(), 0);
    int ws_port = 0;
    for (const auto& l : venue.lines())
        if (l.contains("ws_port")) ws_port = l["ws_port"].get<int>();
    const std::string rest = fmt::format("http://127.0.0.1:{}", venue.port());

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
        invoke("connect_provider",
               {{"providerId", "binance"}, {"url", fmt::format("ws://127.0.0.1:{}", ws_port)}, {"credentials", credentials}}),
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

    std::vector<json> replies, deltas, balances, responses;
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
        if (event == "market_data_batch" && j["payload"].dump().find("BTCUSDT") != std::string::npos)
            quoted = true;
    }
    for (const auto& r : replies) EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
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
    // The refused order: the venue's own text.
    bool refused = false;
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0]["success"], true);
    for (const auto& r : responses)
        if (r["success"] == false && r["message"] == "Account has insufficient balance for requested action.")
            refused = true;
    EXPECT_TRUE(refused);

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

}  // namespace
}  // namespace zz::app

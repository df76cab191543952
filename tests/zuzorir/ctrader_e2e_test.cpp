// The cTrader connector through the application: connect_provider starts the
// service, a scripted server answers what the service's outbound queue asks
// (catalogue, symbol details, orders, trend bars), and the interface events
// follow. The link and its sign-in are stood in for by a loop that queues
// the start-up requests and marks the session synchronised.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/connect/ctrader/service.hpp"
#include "account/connect/ctrader/wire_writer.hpp"
#include "dsl/rustengine/executor/service/engine_service.hpp"
#include "support/env_scope.hpp"
#include "support/waiting_sink.hpp"
#include "tools/zz-invoke/script.hpp"
#include "zuzorir/application.hpp"
#include "zuzorir/ctrader_wiring.hpp"

namespace zz::app {
namespace {

using namespace std::chrono_literals;
using ctrader::test::envelope;
using ctrader::test::field;
using ctrader::test::Msg;
using nlohmann::json;

constexpr std::uint64_t kAccount = 42;
const std::int64_t kNowMinutes =
    std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now().time_since_epoch()).count();

// A symbol as the server lists and details it; sizes in hundredths of a unit.
struct Listed {
    std::uint64_t id;
    std::string name;
    std::uint32_t digits;
    std::uint64_t lot_size;
    std::uint64_t min_volume;
    std::uint64_t step_volume;
};
const std::vector<Listed> kEurOnly = {{1, "EURUSD", 5, 10'000'000, 100'000, 100'000}};

// How the next orders are answered: filled, or refused in one of the three
// ways the service refuses (a rejected execution, an error reply, an order
// error event) with the named error.
struct Refusal {
    std::uint32_t type = 0;  // 0: fill; 2126, 2142 or 2132
    std::string code;
};

// Answers every request the service queues, as the server would.
class ScriptedServer {
public:
    explicit ScriptedServer(std::shared_ptr<ctrader::CTraderService> s, std::vector<Listed> symbols = kEurOnly)
        : s_(std::move(s)), q_(ctrader_install_outbound(*s_)), symbols_(std::move(symbols)) {
        thread_ = std::thread([this] { run(); });
    }
    void refuse_next(Refusal r) {
        std::lock_guard l(m_);
        refusal_ = std::move(r);
    }
    // (symbol id, volume) of each new order, in order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> order_sizes() {
        std::lock_guard l(m_);
        return sizes_;
    }
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
    }
    std::vector<std::uint32_t> seen() {
        std::lock_guard l(m_);
        return seen_;
    }
    std::vector<std::string> order_ids() {
        std::lock_guard l(m_);
        return order_ids_;
    }

private:
    void reply(std::uint32_t type, const Msg& m, std::optional<std::string> id = std::nullopt) {
        ctrader::ctrader_handle_message(*s_, envelope(type, m, std::move(id)));
    }
    void answer(const ctrader::test::Sent& r) {
        switch (r.type) {
            // The trader record is answered before the asset list that names
            // its deposit asset (2, "USD"; the account has one balance).
            case 2121: reply(2122, Msg{}.m(3, Msg{}.v(1, kAccount).i(2, 1'234'567).v(20, 2).v(8, 2)), r.id); break;
            case 2112:
                reply(2113, Msg{}.m(3, Msg{}.v(1, 1).s(2, "EUR")).m(3, Msg{}.v(1, 2).s(2, "USD")), r.id);
                break;
            case 2114: {
                Msg list;
                for (const auto& l : symbols_) list.m(3, Msg{}.v(1, l.id).s(2, l.name).v(4, 1).v(5, 2));
                reply(2115, list, r.id);
                break;
            }
            case 2116: {
                Msg details;
                for (const auto& f : r.body)
                    for (const auto& l : symbols_)
                        if (f.number == 3 && f.value == l.id)
                            details.m(3, Msg{}.v(1, l.id).v(2, l.digits).v(3, l.digits - 1).v(9, l.lot_size * 100)
                                             .v(10, l.min_volume).v(11, l.step_volume).v(14, 0).v(30, l.lot_size));
                reply(2117, details, r.id);
                break;
            }
            case 2106: {
                const std::string id = r.id.value_or("");
                const std::uint64_t symbol = field(r.body, 3)->value;
                const std::uint64_t volume = field(r.body, 6)->value;
                Refusal refusal;
                {
                    std::lock_guard l(m_);
                    order_ids_.push_back(id);
                    sizes_.emplace_back(symbol, volume);
                    refusal = refusal_;
                }
                const std::uint64_t n = ++orders_;
                const Msg trade = Msg{}.v(1, symbol).v(2, volume).v(3, field(r.body, 5)->value).v(4, 1'700'000'000);
                const Msg order = Msg{}.v(1, 500 + n).m(2, trade).v(3, 1).v(4, 1);
                if (refusal.type == 2126) {
                    reply(2126, Msg{}.v(2, kAccount).v(3, 7).m(5, order).s(9, refusal.code), id);
                } else if (refusal.type == 2142) {
                    reply(2142, Msg{}.v(2, kAccount).s(3, refusal.code).s(4, "refused"), id);
                } else if (refusal.type == 2132) {
                    reply(2132, Msg{}.s(2, refusal.code).v(3, 500 + n).v(5, kAccount).s(7, "refused"), id);
                } else {
                    reply(2126, Msg{}.v(2, kAccount).v(3, 2).m(5, order), id);
                    const Msg position = Msg{}.v(1, 900 + n).m(2, trade).v(3, 1).d(5, 1.1).v(13, 1000);
                    reply(2126, Msg{}.v(2, kAccount).v(3, 3).m(5, order).m(4, position), id);
                }
                break;
            }
            case 2137: {
                // Newest first on purpose: the chart gets them sorted.
                const std::uint64_t start = static_cast<std::uint64_t>(kNowMinutes / 60 * 60);
                Msg bars = Msg{}.v(6, 1);
                for (std::uint64_t k = 0; k < 3; ++k)
                    bars.m(5, Msg{}.v(5, 110000 + k).v(6, 10).v(7, 20).v(8, 30).v(9, start - 60 * k).v(3, 5));
                reply(2138, bars, r.id);
                break;
            }
            default: break;
        }
    }
    void run() {
        while (!stop_) {
            auto frame = q_->try_pop();
            if (!frame) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            auto r = ctrader::test::read_sent(*frame);
            if (!r) continue;
            {
                std::lock_guard l(m_);
                seen_.push_back(r->type);
            }
            answer(*r);
        }
    }

    std::shared_ptr<ctrader::CTraderService> s_;
    std::shared_ptr<ctrader::OutboundQueue> q_;
    std::vector<Listed> symbols_;
    Refusal refusal_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> orders_{0};
    std::mutex m_;
    std::vector<std::uint32_t> seen_;
    std::vector<std::string> order_ids_;
    std::thread thread_;
};

std::vector<json> payloads(const zz::testing::WaitingSink& sink, std::string_view name) {
    std::vector<json> out;
    for (const auto& p : sink.payloads(name)) out.push_back(json::parse(p));
    return out;
}

// The application connected to a cTrader account through a stand-in for the
// link: the start-up requests, then synchronised and connected.
struct Session {
    zz::testing::EnvScope env;
    std::unique_ptr<Application> app;
    std::shared_ptr<zz::testing::WaitingSink> sink = std::make_shared<zz::testing::WaitingSink>();
    std::unique_ptr<ScriptedServer> server;

    explicit Session(std::vector<Listed> symbols = kEurOnly) {
        app = build_application({env.cwd(), env.root() / "app_state.json"});
        EXPECT_TRUE(app->failed_registrations.empty());
        std::thread startup;
        set_ctrader_loop([&](std::shared_ptr<ctrader::CTraderService> s) {
            server = std::make_unique<ScriptedServer>(s, symbols);
            startup = std::thread([s] {
                for (auto f : {ctrader::build_trader_req(kAccount), ctrader::build_symbols_list_req(kAccount),
                               ctrader::build_asset_list_req(kAccount)})
                    ctrader::ctrader_send_frame(*s, std::move(f));
                for (int i = 0; i < 500 && !s->symbols_received.load(); ++i) std::this_thread::sleep_for(5ms);
                s->sync_complete = true;
                s->authenticated = true;
                ctrader::ctrader_set_connected_flag(*s, true);
                ctrader::emit_global_connection_status(*s, "connected");
            });
        });
        auto connected = tools::call(
            app->dispatcher, "connect_provider",
            {{"providerId", "ctrader"},
             {"url", ""},
             {"protocol", "ctrader"},
             {"credentials", {{"access_token", "tok"}, {"account_id", kAccount}, {"is_live", false}}}},
            sink);
        EXPECT_TRUE(connected && connected->ok) << (connected ? connected->json : "no reply");
        EXPECT_TRUE(sink->wait_count("global_connection_status", 1));
        if (startup.joinable()) startup.join();
    }
    ~Session() {
        server.reset();
        set_ctrader_loop({});
        (void)tools::call(app->dispatcher, "stop_provider", json::object(), sink);
        (void)app->shutdown();
    }
    // Places a market order and waits for its answer.
    json order(const std::string& symbol, double lots) {
        const std::size_t before = sink->payloads("tcp_order_response").size();
        json params{{"symbol", symbol}, {"side", "buy"}, {"order", "market"}, {"quantity", lots}};
        auto placed = tools::call(app->dispatcher, "order", {{"params", params}}, sink);
        EXPECT_TRUE(placed && placed->ok) << symbol << " " << (placed ? placed->json : "no reply");
        if (!sink->wait_count("tcp_order_response", before + 1)) return json::object();
        return payloads(*sink, "tcp_order_response").back();
    }
};

TEST(CTraderEndToEnd, ConnectOrderChartAndCatalogue) {
    Session session;
    auto& app = session.app;
    auto& sink = session.sink;
    auto& server = session.server;
    ASSERT_TRUE(server);
    // Strategies trade and read prices through the session.
    auto engine = app->state->lock()->engine;
    ASSERT_TRUE(engine);
    EXPECT_TRUE(engine->executor().trade_slot().get());
    EXPECT_TRUE(engine->executor().market_slot().get());

    // The catalogue: the market manager asks for the details of the listed symbols.
    ASSERT_TRUE(sink->wait_count("symbol_config_snapshot", 1));
    auto snapshot = payloads(*sink, "symbol_config_snapshot").front();
    EXPECT_NE(snapshot.dump().find("EURUSD"), std::string::npos);

    // One balance, in the currency the asset list names for the deposit asset.
    ASSERT_TRUE(sink->wait_count("balance_update", 1));
    for (const auto& b : payloads(*sink, "balance_update")) EXPECT_EQ(b["asset"], "USD") << b.dump();
    for (const auto& m : payloads(*sink, "account_auth_metadata")) EXPECT_EQ(m["currency"], "USD") << m.dump();
    const auto account = payloads(*sink, "account_update").back();
    ASSERT_EQ(account["balances"].size(), 1u) << account.dump();
    EXPECT_EQ(account["balances"][0]["asset"], "USD");
    EXPECT_DOUBLE_EQ(account["balances"][0]["total"].get<double>(), 12345.67);

    // A filled market order.
    json order{{"symbol", "EURUSD"}, {"side", "buy"}, {"order", "market"}, {"quantity", 0.01}};
    auto placed = tools::call(app->dispatcher, "order", {{"params", order}}, sink);
    ASSERT_TRUE(placed && placed->ok) << (placed ? placed->json : "no reply");
    EXPECT_EQ(json::parse(placed->json), "Order submitted");
    ASSERT_TRUE(sink->wait_count("tcp_order_response", 1));
    ASSERT_TRUE(sink->wait_count("positions_binary_batch", 1));
    auto responses = payloads(*sink, "tcp_order_response");
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0]["message"], "ORDER_FILLED");
    EXPECT_EQ(responses[0]["success"], true);
    ASSERT_EQ(server->order_ids().size(), 1u);
    EXPECT_TRUE(server->order_ids()[0].starts_with("req_"));
    EXPECT_EQ(responses[0]["response_data"], server->order_ids()[0]);
    EXPECT_GE(sink->payloads("orders_delta_batch").size(), 1u);

    // A rejected one is reported as a failure, with the service's reason.
    server->refuse_next({2126, "NOT_ENOUGH_MONEY"});
    placed = tools::call(app->dispatcher, "order", {{"params", order}}, sink);
    ASSERT_TRUE(placed && placed->ok);
    ASSERT_TRUE(sink->wait_count("tcp_order_response", 2));
    auto rejected = payloads(*sink, "tcp_order_response").back();
    EXPECT_EQ(rejected["success"], false);
    EXPECT_EQ(rejected["error_code"], 4001);

    // A cTrader chart: trend bars through the service, oldest first.
    const json config{{"symbol", "EURUSD"}, {"interval", "1h"}, {"initial_load_count", 3}, {"page_size", 3},
                      {"trigger_threshold", 1}, {"max_cache_size", 100}, {"enable_storage", false},
                      {"api_base_url", "https://openapi.ctrader.com"}};
    auto created = tools::call(app->dispatcher, "rust_chart_data_lazy_loader_create",
                               {{"instanceId", "EURUSD_1h"}, {"config", config}}, sink);
    ASSERT_TRUE(created && created->ok) << (created ? created->json : "no reply");
    const std::int64_t now_ms = kNowMinutes * 60'000;
    auto requested = tools::call(app->dispatcher, "rust_chart_data_lazy_loader_execute_request",
                                 {{"instanceId", "EURUSD_1h"}, {"fromMs", now_ms - 4 * 3'600'000}, {"toMs", now_ms},
                                  {"count", 3}, {"dataType", "initial"}},
                                 sink);
    ASSERT_TRUE(requested && requested->ok) << (requested ? requested->json : "no reply");
    ASSERT_TRUE(sink->wait_count("chart_data_updated", 1, 20s));
    auto update = payloads(*sink, "chart_data_updated").front();
    ASSERT_EQ(update["candles"].size(), 3u) << update.dump();
    EXPECT_EQ(update["symbol"], "EURUSD");
    std::vector<std::int64_t> times;
    for (const auto& c : update["candles"]) times.push_back(c["timestamp"].get<std::int64_t>());
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    EXPECT_DOUBLE_EQ(update["candles"][0]["low"].get<double>(), 1.10002);
    const auto seen = server->seen();
    EXPECT_NE(std::find(seen.begin(), seen.end(), 2137u), seen.end());

    server.reset();
    set_ctrader_loop({});
    auto stopped = tools::call(app->dispatcher, "stop_provider", json::object(), sink);
    ASSERT_TRUE(stopped && stopped->ok);
    EXPECT_FALSE(ctrader::global_ctrader_service());
}

// Orders of real kinds of symbol, each sized by the symbol's own lot size, and
// the service's refusals by their public error names.
TEST(CTraderEndToEnd, OrderSizesOfRealSymbolsAndNamedRefusals) {
    // Lot sizes and volume limits in hundredths of a unit, as brokers list them.
    const std::vector<Listed> symbols = {
        {1, "EURUSD", 5, 10'000'000, 100'000, 100'000}, {2, "USDJPY", 3, 10'000'000, 100'000, 100'000},
        {3, "XAUUSD", 2, 10'000, 100, 100},             {4, "XTIUSD", 3, 10'000, 100, 100},
        {5, "BTCUSD", 2, 100, 1, 1},                    {6, "DOGEUSD", 5, 100'000, 1'000, 1'000},
        {7, "US500", 2, 100, 10, 10},
    };
    Session session(symbols);
    ASSERT_TRUE(session.server);
    auto& sink = session.sink;
    // Every symbol's details are in before an order is sized.
    for (int i = 0; i < 500; ++i) {
        std::size_t n = 0;
        for (const auto& p : payloads(*sink, "symbol_config_snapshot")) n += p["symbols"].size();
        if (n >= symbols.size()) break;
        std::this_thread::sleep_for(10ms);
    }
    struct Case {
        const char* symbol;
        double lots;
        std::uint64_t volume;  // hundredths of a unit: lots × lot size
    } cases[] = {{"EURUSD", 1, 10'000'000}, {"USDJPY", 0.1, 1'000'000}, {"XAUUSD", 1, 10'000},
                 {"XTIUSD", 1, 10'000},     {"BTCUSD", 0.5, 50},        {"DOGEUSD", 1, 100'000},
                 {"US500", 2, 200}};
    for (const auto& c : cases) {
        const auto answer = session.order(c.symbol, c.lots);
        EXPECT_EQ(answer.value("success", false), true) << c.symbol << " " << answer.dump();
    }
    const auto sizes = session.server->order_sizes();
    ASSERT_EQ(sizes.size(), std::size(cases));
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        EXPECT_EQ(sizes[k].first, symbols[k].id) << cases[k].symbol;
        EXPECT_EQ(sizes[k].second, cases[k].volume) << cases[k].symbol;
    }

    // Refusals: a rejected execution, an error reply and an order error event.
    struct Refused {
        Refusal refusal;
        std::uint32_t code;
    } refusals[] = {{{2126, "NOT_ENOUGH_MONEY"}, 4001}, {{2142, "NOT_ENOUGH_MONEY"}, 4001},
                    {{2142, "SYMBOL_NOT_FOUND"}, 3002}, {{2142, "UNKNOWN_SYMBOL"}, 3002},
                    {{2126, "TRADING_BAD_VOLUME"}, 3003}, {{2132, "MARKET_CLOSED"}, 3001},
                    {{2142, "SOMETHING_ELSE"}, 3000}};
    for (const auto& r : refusals) {
        session.server->refuse_next(r.refusal);
        const auto answer = session.order("EURUSD", 0.01);
        EXPECT_EQ(answer.value("success", true), false) << r.refusal.code << " " << answer.dump();
        EXPECT_EQ(answer.value("error_code", 0u), r.code) << r.refusal.code << " " << answer.dump();
        EXPECT_NE(answer.value("message", "").find(r.refusal.code), std::string::npos) << answer.dump();
    }
}

}  // namespace
}  // namespace zz::app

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

// Answers every request the service queues, as the server would.
class ScriptedServer {
public:
    explicit ScriptedServer(std::shared_ptr<ctrader::CTraderService> s) : s_(std::move(s)), q_(ctrader_install_outbound(*s_)) {
        thread_ = std::thread([this] { run(); });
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
            case 2121: reply(2122, Msg{}.m(3, Msg{}.v(1, kAccount).i(2, 1'000'000).v(20, 2).v(8, 1))); break;
            case 2112: reply(2113, Msg{}.m(3, Msg{}.v(1, 1).s(2, "EUR")).m(3, Msg{}.v(1, 2).s(2, "USD"))); break;
            case 2114: reply(2115, Msg{}.m(3, Msg{}.v(1, 1).s(2, "EURUSD").v(4, 1).v(5, 2))); break;
            case 2116: {
                Msg details;
                for (const auto& f : r.body)
                    if (f.number == 3 && f.value == 1)
                        details.m(3, Msg{}.v(1, 1).v(2, 5).v(10, 100000).v(11, 100000).v(30, 10'000'000));
                reply(2117, details);
                break;
            }
            case 2106: {
                const std::string id = r.id.value_or("");
                {
                    std::lock_guard l(m_);
                    order_ids_.push_back(id);
                }
                const std::uint64_t n = ++orders_;
                const Msg trade = Msg{}.v(1, 1).v(2, field(r.body, 6)->value).v(3, field(r.body, 5)->value)
                                      .v(4, 1'700'000'000);
                const Msg order = Msg{}.v(1, 500 + n).m(2, trade).v(3, 1).v(4, 1);
                if (n == 1) {
                    reply(2126, Msg{}.v(2, kAccount).v(3, 2).m(5, order), id);
                    const Msg position = Msg{}.v(1, 900).m(2, trade).v(3, 1).d(5, 1.1).v(13, 1000);
                    reply(2126, Msg{}.v(2, kAccount).v(3, 3).m(5, order).m(4, position), id);
                } else {
                    reply(2126, Msg{}.v(2, kAccount).v(3, 7).m(5, order).s(9, "NO_MONEY"), id);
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

TEST(CTraderEndToEnd, ConnectOrderChartAndCatalogue) {
    zz::testing::EnvScope env;
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    auto sink = std::make_shared<zz::testing::WaitingSink>();

    std::unique_ptr<ScriptedServer> server;
    std::thread startup;
    // Stands in for the link: the start-up requests, then synchronised and connected.
    set_ctrader_loop([&](std::shared_ptr<ctrader::CTraderService> s) {
        server = std::make_unique<ScriptedServer>(s);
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

    auto connected = tools::call(app->dispatcher, "connect_provider",
                                 {{"providerId", "ctrader"},
                                  {"url", ""},
                                  {"protocol", "ctrader"},
                                  {"credentials", {{"access_token", "tok"}, {"account_id", kAccount}, {"is_live", false}}}},
                                 sink);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(connected->ok) << connected->json;
    ASSERT_TRUE(sink->wait_count("global_connection_status", 1));
    startup.join();
    // Strategies trade and read prices through the session.
    auto engine = app->state->lock()->engine;
    ASSERT_TRUE(engine);
    EXPECT_TRUE(engine->executor().trade_slot().get());
    EXPECT_TRUE(engine->executor().market_slot().get());

    // The catalogue: the market manager asks for the details of the listed symbols.
    ASSERT_TRUE(sink->wait_count("symbol_config_snapshot", 1));
    auto snapshot = payloads(*sink, "symbol_config_snapshot").front();
    EXPECT_NE(snapshot.dump().find("EURUSD"), std::string::npos);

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

    // A rejected one is reported as a failure.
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
    (void)app->shutdown();
}

}  // namespace
}  // namespace zz::app

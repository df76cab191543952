#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "account/connect/connection_manager.hpp"
#include "account/connect/peer_support.hpp"
#include "account/connect/tcp_service.hpp"
#include "account/manager/market_manager.hpp"
#include "account/providers/provider_handler.hpp"
#include "account/trademanager/mod.hpp"
#include "runtime/runtime.hpp"
#include "support/env_scope.hpp"

namespace zz::connect {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class NamedHandler final : public providers::ProviderHandler {
public:
    explicit NamedHandler(std::string kind) : kind_(std::move(kind)) {}
    std::string name() const override { return kind_; }
    std::expected<std::string, std::string> build_auth(const std::string&, const std::string&) override {
        return std::unexpected(std::string("doesn't require authentication"));
    }

private:
    std::string kind_;
};

// The application state as the manager sees it, with a log of what it was told.
class FakeHost final : public ConnectionHost {
public:
    std::string current_provider() override {
        std::lock_guard l(m);
        return provider;
    }
    void set_current_provider(const std::string& p) override {
        std::lock_guard l(m);
        provider = p;
    }
    void set_storage_account_id(const std::string&) override {}
    std::vector<std::function<void()>> take_chart_loaders() override {
        std::lock_guard l(m);
        calls.push_back("take_chart_loaders");
        std::vector<std::function<void()>> out;
        for (int i = 0; i < loaders; ++i) out.emplace_back([this] { ++shut_down; });
        loaders = 0;
        return out;
    }
    bool global_connected() override { return *flag; }
    std::function<void(bool)> global_flag() override {
        return [f = flag](bool v) { *f = v; };
    }
    std::shared_ptr<WebSocketService> websocket_service() override {
        std::lock_guard l(m);
        return ws;
    }
    std::shared_ptr<WebSocketService> websocket_service_or(
        const std::function<std::shared_ptr<WebSocketService>()>& make) override {
        std::lock_guard l(m);
        if (!ws) {
            ws = make();
            created.push_back(ws);
        }
        return ws;
    }
    void clear_websocket_service() override {
        std::lock_guard l(m);
        calls.push_back("clear_websocket_service");
        ws.reset();
    }
    std::shared_ptr<WebRequestService> web_request_service() override { return nullptr; }
    void set_tcp_service(std::shared_ptr<TcpService>) override {}
    void clear_executor_caches() override {
        std::lock_guard l(m);
        calls.push_back("clear_executor_caches");
    }
    TcpSession make_tcp_session(const std::string&, const std::string&,
                                std::shared_ptr<trademanager::TradeManager> tm, const AppHandle&) override {
        return {std::make_shared<TcpLinkConsumer>(), tm, nullptr};
    }

    std::mutex m;
    std::string provider = "binance";
    int loaders = 2;
    std::atomic<int> shut_down{0};
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<WebSocketService> ws;
    std::vector<std::weak_ptr<WebSocketService>> created;
    std::vector<std::string> calls;
};

class Manager : public ::testing::Test {
protected:
    void SetUp() override {
        providers::install_handler_factory(
            [](std::string_view kind) { return std::make_unique<NamedHandler>(std::string(kind)); });
        ConnectionSettings s;
        s.websocket.start_pause = 10ms;
        s.websocket.retry_pause = 200ms;
        manager_ = ConnectionManager::create(host_, s);
        manager_->set_connection_app_handle(sink_);
    }
    void TearDown() override {
        providers::install_handler_factory({});
        (void)runtime::drain(5s);
    }
    std::expected<bool, std::string> connect(const std::string& provider, const std::string& url,
                                             std::optional<std::string> protocol = std::nullopt,
                                             std::optional<json> credentials = std::nullopt) {
        std::promise<std::expected<bool, std::string>> p;
        manager_->connect(sink_, provider, url, std::move(protocol), std::move(credentials),
                          [&p](std::expected<bool, std::string> r) { p.set_value(std::move(r)); });
        return p.get_future().get();
    }
    void stop() {
        std::promise<void> p;
        manager_->disconnect(true, [&p] { p.set_value(); });
        p.get_future().wait();
    }
    // The names of the events from `from` on, with the status payloads.
    std::vector<std::string> events_since(std::size_t from) const {
        std::vector<std::string> out;
        auto all = sink_->events();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].name == "chart_caches_cleared" || all[i].payload == "\"disconnected\"")
                out.push_back(all[i].name + (all[i].payload == "null" ? "" : " " + all[i].payload));
        return out;
    }

    testing::EnvScope env_;
    std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
    std::shared_ptr<test::WaitingSink> sink_ = std::make_shared<test::WaitingSink>();
    std::shared_ptr<ConnectionManager> manager_;
};

TEST_F(Manager, ConnectAnotherProviderThenStopTearsDownInOrderAndLeaksNothing) {
    if (!test::python_has("websockets")) GTEST_SKIP() << "python3-websockets is not installed";
    test::PythonPeer peer("ws_peer.py", {"login"});
    ASSERT_GT(peer.port(), 0);
    const std::string url = fmt::format("ws://127.0.0.1:{}/", peer.port());

    ASSERT_EQ(connect("alpha", url), true);
    ASSERT_TRUE(sink_->wait("global_connection_status", "\"connected\""));
    EXPECT_EQ(host_->shut_down.load(), 2);
    // Nothing was active before: the loaders go, the executor caches stay.
    EXPECT_EQ(events_since(0), std::vector<std::string>{"chart_caches_cleared"});
    EXPECT_EQ(host_->calls, std::vector<std::string>{"take_chart_loaders"});

    std::size_t mark = sink_->events().size();
    ASSERT_EQ(connect("beta", url), true);
    EXPECT_EQ(events_since(mark),
              (std::vector<std::string>{"chart_caches_cleared", "global_connection_status \"disconnected\""}));
    EXPECT_EQ(host_->current_provider(), "beta");

    // The same provider again: the link restarts, the charts stay.
    mark = sink_->events().size();
    ASSERT_EQ(connect("beta", url), true);
    EXPECT_EQ(events_since(mark), std::vector<std::string>{"global_connection_status \"disconnected\""});

    mark = sink_->events().size();
    stop();
    EXPECT_EQ(events_since(mark),
              (std::vector<std::string>{"chart_caches_cleared", "global_connection_status \"disconnected\""}));
    EXPECT_EQ(host_->calls.back(), "clear_executor_caches");
    EXPECT_FALSE(host_->websocket_service());
    EXPECT_FALSE(host_->flag->load());

    EXPECT_TRUE(runtime::drain(5s));
    ASSERT_EQ(host_->created.size(), 3u);
    for (const auto& w : host_->created) EXPECT_TRUE(w.expired());
}

TEST_F(Manager, ConnectFailuresCarryTheirTexts) {
    struct Case {
        std::optional<std::string> protocol;
        std::string provider;
        std::optional<json> credentials;
        std::string error;
    };
    const Case cases[] = {
        {"TCP", "broker", std::nullopt, "TCP credentials required"},
        {"tcp", "broker", json{{"password", "p"}}, "Missing account_number or password in credentials"},
        {"tcp", "mt", json{{"account_number", 12345.5}, {"password", "p"}},
         "Invalid account number '12345.5': invalid digit found in string"},
        {"tcp", "broker", json{{"account_number", " 12"}, {"password", "p"}},
         "Invalid account number ' 12': invalid digit found in string"},
        {"tcp", "broker", json{{"account_number", "99999999999999999999"}, {"password", "p"}},
         "Invalid account number '99999999999999999999': number too large to fit in target type"},
        {"ctrader", "ctrader", std::nullopt, "cTrader credentials required"},
        {std::nullopt, "binance", json{{"api_key", "k"}, {"api_secret", "s"}}, "Missing apiKey in credentials"},
        {std::nullopt, "binance", json{{"apiKey", "k"}}, "Missing apiSecret in credentials"},
    };
    for (const auto& c : cases) {
        auto r = connect(c.provider, "ws://127.0.0.1:1/", c.protocol, c.credentials);
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(host_->current_provider(), c.provider);
    }
    // The trading path stored the service and its configuration's trimmed key before failing.
    auto r = connect("binance", "ws://127.0.0.1:1/", std::nullopt,
                     json{{"apiKey", "  k  "}, {"apiSecret", " s "}, {"marketType", "futures"}});
    ASSERT_TRUE(r.has_value());
    auto ws = host_->websocket_service();
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->trading_config());
    EXPECT_EQ(ws->trading_config()->api_key, "k");
    EXPECT_EQ(ws->trading_config()->market_type, "futures");
    stop();
}

TEST(TcpCredentials, AccountNumberForms) {
    EXPECT_EQ(read_tcp_credentials(json{{"account_number", 12345}, {"password", "p"}})->first, 12345u);
    EXPECT_EQ(read_tcp_credentials(json{{"account_number", "+7"}, {"password", 5}})->second, "5");
    EXPECT_EQ(read_tcp_credentials(json{{"account_number", ""}, {"password", "p"}}).error(),
              "Invalid account number '': cannot parse integer from empty string");
}

}  // namespace
}  // namespace zz::connect

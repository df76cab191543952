// The MetaTrader 5 bridge: the login check on its own connection, then the
// broker link under the confirmed account.
#include "account/connect/metatrader.hpp"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "fake_broker.hpp"
#include "link_fixture.hpp"

namespace zz::connect {
namespace {

using namespace std::chrono_literals;
using fakebroker::FakeBroker;
using fakebroker::LoginReply;
using fakebroker::Script;
namespace bm = records::binary_message;

struct Host final : Mt5Host {
    std::mutex m;
    std::string provider = "mt5-demo";
    std::vector<std::string> calls;
    std::shared_ptr<TcpService> service;
    std::shared_ptr<test::WaitingSink> sink = std::make_shared<test::WaitingSink>();

    void note(std::string c) {
        std::lock_guard lock(m);
        calls.push_back(std::move(c));
    }
    void disconnect_previous(bool changed, std::function<void()> done) override {
        note(changed ? "disconnect changed" : "disconnect same");
        done();
    }
    std::string current_provider() override {
        std::lock_guard lock(m);
        return provider;
    }
    void set_current_provider(const std::string& key) override {
        note("provider " + key);
        std::lock_guard lock(m);
        provider = key;
    }
    void set_storage_account_id(const std::string& server) override { note("storage " + server); }
    std::shared_ptr<TcpLinkConsumer> make_consumer(const std::string& key, const std::string& server) override {
        note("consumer " + key + " " + server);
        return std::make_shared<test::RecordingConsumer>();
    }
    AppHandle app() override { return sink; }
    std::function<void(bool)> global_status() override { return {}; }
    void store_service(std::shared_ptr<TcpService> s, std::uint64_t account) override {
        note("store " + std::to_string(account));
        std::lock_guard lock(m);
        service = std::move(s);
    }
};

Mt5Settings fast() { return {10ms, 500ms, 2s}; }

std::expected<bool, std::string> connect(const std::string& url, std::optional<nlohmann::json> creds,
                                         std::shared_ptr<Host> host, Mt5Settings settings = fast()) {
    std::promise<std::expected<bool, std::string>> p;
    connect_metatrader("mt5-demo", url, std::move(creds), host, settings, test::fast_settings(),
                       [&](std::expected<bool, std::string> r) { p.set_value(std::move(r)); });
    return p.get_future().get();
}

TEST(MetaTrader, HandshakeThenASecondLoginUnderTheConfirmedAccount) {
    Script script;
    // The advisor confirms another account than the one asked for, on the
    // check connection, which it then closes.
    script.on_login = [](int connection, const bm::Login&) {
        LoginReply r;
        r.auth = bm::AuthSuccess{connection == 0 ? 777u : 0u, "N", "demo", "USD", "MT5-Srv", 100, 0, 0};
        r.before = {bm::Quote{"EURUSD", 1, 2, 3}};  // dropped by the check
        r.after = {bm::SymbolConfigs{{records::SymbolConfig{.symbol = "EURUSD"}}}};
        r.close_after = connection == 0;
        return r;
    };
    FakeBroker broker(script);
    auto host = std::make_shared<Host>();
    auto r = connect(broker.address(), nlohmann::json{{"account_number", "123"}, {"password", "pw"}}, host);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);

    auto first = broker.wait_message(0, 5s, 0);
    auto second = broker.wait_message(0, 5s, 1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->message, records::BinaryMessage(bm::Login{123, "pw", "mt5-demo"}));
    EXPECT_EQ(second->message, records::BinaryMessage(bm::Login{777, "pw", "mt5-demo"}));
    EXPECT_EQ(second->connection, 1);
    ASSERT_TRUE(host->sink->wait_count_of("global_connection_status", "\"connected\"", 1));
    const std::vector<std::string> expected = {"disconnect changed", "provider mt5/mt5-demo-777",
                                               "consumer mt5/mt5-demo-777 MT5-Srv", "storage MT5-Srv", "store 777"};
    std::string got;
    for (const auto& c : host->calls) got += c + ";";
    std::string want;
    for (const auto& c : expected) want += c + ";";
    EXPECT_EQ(got, want);
    EXPECT_EQ(global_tcp_service(), host->service);
    test::stop_and_wait(*host->service);
    unregister_tcp_service_globally();
}

TEST(MetaTrader, Failures) {
    struct Case {
        const char* name;
        std::optional<LoginReply::Kind> answer;  // none: nobody listens
        std::optional<nlohmann::json> creds;
        std::string error;
    };
    const nlohmann::json good{{"account_number", "123"}, {"password", "pw"}};
    const Case cases[] = {
        {"no credentials", LoginReply::Kind::Accept, std::nullopt, "MT5 credentials required"},
        {"no account", LoginReply::Kind::Accept, nlohmann::json{{"password", "pw"}}, "Missing account_number"},
        {"no password", LoginReply::Kind::Accept, nlohmann::json{{"account_number", "1"}}, "Missing password"},
        {"bad account", LoginReply::Kind::Accept, nlohmann::json{{"account_number", "12a"}, {"password", "pw"}},
         "Invalid account number '12a': invalid digit found in string"},
        {"refused", LoginReply::Kind::Refuse, good, "Handshake failed: Auth failed (401): Invalid credentials"},
        {"silent", LoginReply::Kind::Silent, good, "Handshake timeout - no response from EA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.login.kind = *c.answer;
        FakeBroker broker(script);
        auto host = std::make_shared<Host>();
        auto r = connect(broker.address(), c.creds, host);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(host->service, nullptr);
    }
    // Nobody listening.
    std::string address;
    {
        FakeBroker gone;
        address = gone.address();
    }
    auto r = connect(address, good, std::make_shared<Host>());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to connect to MT5 EA: ")) << r.error();
}

TEST(MetaTrader, ProviderIdsAndSessionKey) {
    EXPECT_TRUE(is_metatrader_provider("MT5-live"));
    EXPECT_TRUE(is_metatrader_provider("MetaTrader"));
    EXPECT_FALSE(is_metatrader_provider("broker-mt5"));
    EXPECT_EQ(mt5_session_key("mt5", 42), "mt5/mt5-42");
}

}  // namespace
}  // namespace zz::connect

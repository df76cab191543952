// The broker link against the fake broker on 127.0.0.1.
#include "account/connect/tcp_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <nlohmann/json.hpp>

#include "account/protocol/frame.hpp"
#include "fake_broker.hpp"
#include "link_fixture.hpp"
#include "support/output_capture.hpp"
#include "../protocol/wire_bytes.hpp"

namespace zz::connect {
namespace {

using namespace std::chrono_literals;
using fakebroker::FakeBroker;
using fakebroker::LoginReply;
using fakebroker::Script;
using test::RecordingConsumer;
using test::WaitingSink;
namespace bm = records::binary_message;

records::SymbolConfig config(const std::string& symbol) {
    records::SymbolConfig c;
    c.symbol = symbol;
    c.digits = 5;
    return c;
}

Script accepting(std::vector<records::BinaryMessage> after = {bm::SymbolConfigs{{config("EURUSD")}}}) {
    Script s;
    s.login.auth = bm::AuthSuccess{0, "Name", "demo", "USD", "Srv-1", 100, 1'767'225'600, 60};
    s.login.after = std::move(after);
    return s;
}

struct Link {
    explicit Link(const FakeBroker& broker, TcpLinkSettings settings = test::fast_settings())
        : consumer(std::make_shared<RecordingConsumer>()), sink(std::make_shared<WaitingSink>()) {
        service = TcpService::create("prov", consumer, settings);
        service->set_app_handle(sink);
        service->set_global_status([this](bool v) { global = v; });
        service->start(TcpConnectionConfig{broker.address(), "secret", 123, "prov"});
    }
    ~Link() { test::stop_and_wait(*service); }
    bool connected(std::size_t nth = 1) { return sink->wait_count_of("global_connection_status", "\"connected\"", nth); }

    std::shared_ptr<RecordingConsumer> consumer;
    std::shared_ptr<WaitingSink> sink;
    std::shared_ptr<TcpService> service;
    std::atomic<bool> global{false};
};

TEST(TcpLink, FirstConnectLogsInReportsStatusAndMeasuresPings) {
    FakeBroker broker(accepting());
    Link link(broker);
    ASSERT_TRUE(link.connected());
    EXPECT_EQ(link.sink->of("global_connection_status"),
              (std::vector<std::string>{"\"disconnected\"", "\"Authenticating...\"", "\"connected\""}));
    EXPECT_EQ(link.sink->of("account_auth_success"), std::vector<std::string>{"123"});
    EXPECT_TRUE(link.global);
    EXPECT_TRUE(link.service->is_authenticated());

    // The login as the server received it, byte for byte.
    auto login = broker.wait_message(0);
    ASSERT_TRUE(login);
    EXPECT_EQ(protocol::test::hex(login->frame),
              protocol::test::hex(protocol::test::Bytes().u32(0).u64(123).text("secret").text("prov").frame()));

    // Identity and storage folder follow the server text of the login.
    ASSERT_TRUE(link.consumer->wait([&] { return link.consumer->count_locked("auth") == 1; }));
    EXPECT_EQ(link.consumer->identity, "prov|Srv-1");
    EXPECT_EQ(link.consumer->storage_id, "Srv-1");
    const auto calls = link.consumer->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "auth 123 prov"), calls.end());

    // Heartbeats go out at once and on every period; each answer is measured.
    ASSERT_TRUE(broker.wait_message(5, 5s, 1));
    ASSERT_TRUE(link.sink->wait_count("ping_update", 2));
    EXPECT_LT(std::stoull(link.sink->of("ping_update")[0]), 1000u);
}

TEST(TcpLink, HeldBackMessagesAreReleasedOnceTheCatalogueIsComplete) {
    struct Case {
        const char* name;
        bool catalogue_late;  // after the connect step stopped waiting for it
    };
    for (const Case c : {Case{"in time", false}, Case{"late", true}}) {
        SCOPED_TRACE(c.name);
        records::PositionBroadcastMessage full;
        full.update_type = "position_update";
        full.positions = std::vector<records::LivePosition>{records::LivePosition{}};
        full.positions->front().position_id = 42;
        std::vector<records::BinaryMessage> after = {
            bm::Quote{"EURUSD", 1.1, 1.2, 1}, bm::PositionBroadcast{full}, bm::Quote{"GBPUSD", 2.1, 2.2, 2},
            bm::Quote{"EURUSD", 1.3, 1.4, 3},  // replaces the first EURUSD quote while held
        };
        if (!c.catalogue_late) after.push_back(bm::SymbolConfigs{{config("EURUSD"), config("GBPUSD")}});
        FakeBroker broker(accepting(after));
        auto settings = test::fast_settings();
        if (c.catalogue_late) settings.catalogue_wait = 100ms;
        Link link(broker, settings);
        ASSERT_TRUE(link.connected());
        if (c.catalogue_late) {
            EXPECT_TRUE(link.consumer->calls().size() == 1);  // only the login metadata so far
            broker.send(bm::SymbolConfigs{{config("EURUSD")}});
        }
        ASSERT_TRUE(link.consumer->wait([&] {
            return link.consumer->count_locked("quote") == 2 && link.consumer->count_locked("positions") == 1;
        }));
        const auto calls = link.consumer->calls();
        const auto catalogue = std::find(calls.begin(), calls.end(), "catalogue");
        ASSERT_NE(catalogue, calls.end());
        EXPECT_LT(catalogue - calls.begin(), std::find(calls.begin(), calls.end(), "quote EURUSD") - calls.begin());
        EXPECT_EQ(link.consumer->quotes[0].bid, 1.3);
        EXPECT_EQ(link.consumer->quotes[1].symbol, "GBPUSD");
        EXPECT_EQ(link.consumer->replaced_positions[0][0].position_id, "42");
        // The market manager's symbols are subscribed again.
        auto sub = broker.wait_message(2);
        ASSERT_TRUE(sub);
        EXPECT_EQ(sub->message, records::BinaryMessage(bm::Subscribe{{"EURUSD"}}));
    }
}

TEST(TcpLink, QuotesReachTheConsumerInArrivalOrder) {
    FakeBroker broker(accepting());
    Link link(broker);
    ASSERT_TRUE(link.connected());
    constexpr int kQuotes = 500;
    std::vector<std::uint8_t> burst;
    for (int i = 1; i <= kQuotes; ++i) protocol::append_binary_frame(bm::Quote{"EURUSD", 1.0 + i, 2.0 + i, i}, burst);
    broker.send_raw(burst);
    ASSERT_TRUE(link.consumer->wait([&] { return link.consumer->quotes.size() == kQuotes; }));
    for (int i = 0; i < kQuotes; ++i) ASSERT_EQ(link.consumer->quotes[i].timestamp, static_cast<std::uint64_t>(i + 1));
}

// The reader applies quotes itself only while no market batch waits on the
// market task: a quote read while a catalogue is still being applied comes
// after it.
TEST(TcpLink, AQuoteReadWhileACatalogueIsAppliedComesAfterIt) {
    struct Consumer final : TcpLinkConsumer, test::Waitable {
        std::vector<std::string> log;
        int catalogues = 0;
        bool release = false, balance = false;
        void update_quote(const PriceTick& t) override { change([&] { log.push_back("quote " + t.symbol); }); }
        void apply_symbol_configs(const SymbolConfigList&) override {
            std::unique_lock lock(mutex_);
            log.push_back("catalogue");
            ++catalogues;
            cv_.notify_all();
            if (catalogues == 2) cv_.wait(lock, [&] { return release; });
        }
        bool is_catalogue_complete() override {
            std::lock_guard lock(mutex_);
            return catalogues > 0;
        }
        void update_balances(const records::AssetBalance&) override { change([&] { balance = true; }); }
        void open() { change([&] { release = true; }); }
        std::size_t quotes() {
            std::lock_guard lock(mutex_);
            return std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("quote"); });
        }
    };
    FakeBroker broker(accepting());
    auto consumer = std::make_shared<Consumer>();
    auto sink = std::make_shared<WaitingSink>();
    auto service = TcpService::create("prov", consumer, test::fast_settings());
    service->set_app_handle(sink);
    service->start(TcpConnectionConfig{broker.address(), "secret", 123, "prov"});
    struct Stop {
        std::shared_ptr<TcpService> s;
        std::shared_ptr<Consumer> c;
        ~Stop() {
            c->open();
            test::stop_and_wait(*s);
        }
    } stop{service, consumer};
    ASSERT_TRUE(sink->wait_count_of("global_connection_status", "\"connected\"", 1));

    broker.send(bm::SymbolConfigs{{config("EURUSD")}});
    ASSERT_TRUE(consumer->wait([&] { return consumer->catalogues == 2; }));
    std::vector<std::uint8_t> burst;
    protocol::append_binary_frame(bm::Quote{"EURUSD", 1.1, 1.2, 1}, burst);
    protocol::append_binary_frame(
        bm::AccountBalanceBroadcast{{"t", 1, 1000, 2, 10, 990, 0.5, 0.25, "USD", 1'700'000'000'000, true}}, burst);
    broker.send_raw(burst);
    // The balance goes to the trade task, which runs on; a pong answered
    // after it is read later, so the reader is done with the quote by then.
    ASSERT_TRUE(consumer->wait([&] { return consumer->balance; }));
    const auto pings = sink->of("ping_update").size();
    ASSERT_TRUE(sink->wait_count("ping_update", pings + 1));
    EXPECT_EQ(consumer->quotes(), 0u) << "the quote went past the catalogue still being applied";
    consumer->open();
    ASSERT_TRUE(consumer->wait([&] { return consumer->log.size() == 3; }));
    EXPECT_EQ(consumer->log, (std::vector<std::string>{"catalogue", "catalogue", "quote EURUSD"}));
}

TEST(TcpLink, AnOrderArrivesAsItsExactFrame) {
    FakeBroker broker(accepting());
    Link link(broker);
    ASSERT_TRUE(link.connected());
    TcpOrderRequest sell;
    sell.symbol = "EURUSD";
    sell.side = 1;
    sell.kind = 0;
    sell.quantity = 0.5;
    std::promise<TcpResult> result;
    link.service->send_order(sell, {}, [&](TcpResult r) { result.set_value(std::move(r)); });
    auto r = result.get_future().get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "Order sent at light speed");
    auto order = broker.wait_message(20);
    ASSERT_TRUE(order);
    const auto expected = protocol::test::Bytes()
                              .u32(20).text("EURUSD").text("sell").text("market").f64(0.5).none().none().none()
                              .text("direct_sell").frame();
    EXPECT_EQ(protocol::test::hex(order->frame), protocol::test::hex(expected));

    // The broker's answer reaches the trade side.
    broker.send(bm::TcpOrderResponse{true, {}, "filled", "1", {}, 5, {}});
    ASSERT_TRUE(link.consumer->wait([&] { return link.consumer->count_locked("order response filled") == 1; }));
}

// The broker takes an order and the connection closes before it answers;
// after the reconnect the broker lists nothing, and once the list wait has
// passed the order is told as unchecked. The stop says nothing more of it.
TEST(TcpLink, AnOrderLeftUnknownIsToldUncheckedWhenNoListsFollowTheReconnect) {
    FakeBroker broker(accepting());
    auto settings = test::fast_settings();
    settings.list_wait = 200ms;
    Link link(broker, settings);
    ASSERT_TRUE(link.connected());
    link.service->send_message(bm::TcpPlaceOrder{.symbol = "EURUSD", .side = "sell", .order_type = "market",
                                                 .quantity = 0.5, .action = "direct_sell"},
                               [](TcpResult) {});
    ASSERT_TRUE(broker.wait_message(20));
    broker.close_connections();
    auto responses = [&] {
        std::vector<std::string> out;
        for (const auto& c : link.consumer->calls())
            if (c.starts_with("order response ")) out.push_back(c.substr(15));
        return out;
    };
    ASSERT_TRUE(link.consumer->wait([&] { return link.consumer->count_locked("order response") >= 2; }))
        << ::testing::PrintToString(responses());
    EXPECT_TRUE(link.connected(2));
    test::stop_and_wait(*link.service);
    EXPECT_EQ(responses(),
              (std::vector<std::string>{
                  "Sell 0.5 EURUSD at market: the connection dropped before the broker answered, so it may or may not "
                  "have been carried out; it will be checked when the link is back",
                  "Sell 0.5 EURUSD at market: not checked, after the reconnect the broker did not list the account's "
                  "positions and orders; check them at the broker"}));
}

// The same, but the broker is not reachable again and the trader stops the
// link while it retries: the unknown order is told it will not be checked.
TEST(TcpLink, AnOrderLeftUnknownIsToldUncheckedWhenTheLinkStopsBeforeTheReconnect) {
    FakeBroker broker(accepting());
    Link link(broker);
    ASSERT_TRUE(link.connected());
    link.service->send_message(bm::TcpPlaceOrder{.symbol = "EURUSD", .side = "buy", .order_type = "market",
                                                 .quantity = 0.2, .action = "direct_buy"},
                               [](TcpResult) {});
    ASSERT_TRUE(broker.wait_message(20));
    broker.stop_listening();
    broker.close_connections();
    ASSERT_TRUE(link.consumer->wait([&] { return link.consumer->count_locked("order response") >= 1; }));
    test::stop_and_wait(*link.service);
    ASSERT_TRUE(link.consumer->wait([&] { return link.consumer->count_locked("order response") >= 2; }));
    std::vector<std::string> responses;
    for (const auto& c : link.consumer->calls())
        if (c.starts_with("order response ")) responses.push_back(c.substr(15));
    EXPECT_EQ(responses,
              (std::vector<std::string>{
                  "Buy 0.2 EURUSD at market: the connection dropped before the broker answered, so it may or may not "
                  "have been carried out; it will be checked when the link is back",
                  "Buy 0.2 EURUSD at market: not checked, the link was closed before the broker's lists came; check "
                  "your positions and orders at the broker"}));
}

TEST(TcpLink, RequestsFailWhenTheyCannotBeSent) {
    FakeBroker broker(Script{.login = {.kind = LoginReply::Kind::Silent}});
    Link link(broker);
    ASSERT_TRUE(broker.wait_message(0));
    std::promise<TcpResult> result;
    TcpOrderRequest buy{.symbol = "EURUSD"};
    link.service->send_order(buy, {}, [&](TcpResult r) { result.set_value(std::move(r)); });
    EXPECT_EQ(result.get_future().get(), std::unexpected(std::string("TCP connection not authenticated")));

    test::stop_and_wait(*link.service);
    std::promise<TcpResult> history;
    link.service->request_history(1'700'000'000'000, 0, [&](TcpResult r) { history.set_value(std::move(r)); });
    EXPECT_EQ(history.get_future().get(), std::unexpected(std::string("Outbound channel not available")));
}

TEST(TcpLink, ReconnectsAtOnceAfterTheServerClosesThenBacksOffWhileRefused) {
    FakeBroker broker(accepting());
    auto settings = test::fast_settings();
    settings.retry_delay = 150ms;
    settings.max_retry_delay = 600ms;
    Link link(broker, settings);
    ASSERT_TRUE(link.connected());

    // A loss: the next attempt starts without any wait, long before a
    // back-off delay could pass.
    broker.close_connections();
    ASSERT_TRUE(link.connected(2));
    const auto accepts = broker.accept_times();
    ASSERT_EQ(accepts.size(), 2u);
    const auto statuses = link.sink->of("global_connection_status");
    const std::vector<std::string> second(statuses.begin() + 3, statuses.end());
    EXPECT_EQ(second, (std::vector<std::string>{"\"disconnected\"", "\"disconnected\"", "\"disconnected\"",
                                                "\"Authenticating...\"", "\"connected\""}));

    // Refused attempts: waits of 150, 300, 600, 600 ms between them.
    broker.stop_listening();
    broker.close_connections();
    ASSERT_TRUE(link.consumer->wait([&] { return link.consumer->attempts.size() >= 2 + 5; }, 10s));
    const auto attempts = link.consumer->attempts;
    const std::chrono::milliseconds expected[] = {150ms, 300ms, 600ms, 600ms};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto gap = attempts[2 + i + 1] - attempts[2 + i];
        EXPECT_GE(gap, expected[i]) << i;
    }
    // The refused attempts tell the interface why.
    const auto errors = link.sink->of("connection_error");
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.front().find("Failed to connect"), std::string::npos) << errors.front();
    broker.resume_listening();
    ASSERT_TRUE(link.connected(3));
}

// A broker that never answers the login: the trader is told once, and the
// link goes on trying quietly.
TEST(TcpLink, ALoginNeverAnsweredIsToldOnceThenRetriedQuietly) {
    Script silent = accepting();
    silent.login.kind = LoginReply::Kind::Silent;
    FakeBroker broker(silent);
    auto settings = test::fast_settings();
    settings.auth_wait = 100ms;
    Link link(broker, settings);
    // Four attempts, each ended by the login's deadline (the fourth has begun
    // once the third has failed).
    ASSERT_TRUE(link.sink->wait_count_of("global_connection_status", "\"Authenticating...\"", 4));
    const auto errors = link.sink->of("connection_error");
    EXPECT_EQ(errors, std::vector<std::string>{"\"Authentication timeout - no response from broker\""});
}

TEST(TcpLink, A401RefusalEndsTheAttemptsWithInvalidCredentials) {
    struct Case {
        bm::Error refusal;
        const char* reported;
    };
    const Case cases[] = {
        {{401, "Denied", 0}, "\"Invalid credentials\""},
        {{3, "INVALID Credentials given", 0}, "\"Invalid credentials\""},
        {{3, "Authentication failed", 0}, "\"Authentication failed\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal.message);
        FakeBroker broker(Script{.login = {.kind = LoginReply::Kind::Refuse, .refusal = c.refusal}});
        Link link(broker);
        ASSERT_TRUE(link.sink->wait_count("connection_error", 1));
        ASSERT_TRUE(link.sink->wait_count("global_connection_status", 3));
        const auto events = link.sink->snapshot();
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[0].payload, "\"disconnected\"");
        EXPECT_EQ(events[1].payload, "\"Authenticating...\"");
        EXPECT_EQ(events[2].name, "connection_error");
        EXPECT_EQ(events[2].payload, c.reported);
        EXPECT_EQ(events[3].payload, "\"disconnected\"");
        // No further attempt follows, even after several back-off periods.
        EXPECT_FALSE(broker.wait_for([&] { return broker.connections() > 1; }, 1500ms));
    }
}

TEST(TcpLink, ErrorRepliesThatAreNotRefusalsKeepTheLink) {
    FakeBroker broker(accepting());
    Link link(broker);
    ASSERT_TRUE(link.connected());
    for (const char* text : {"Authentication failed.", "invalid credential", "authentication failed"})
        broker.send(bm::Error{500, text, 0});
    broker.send(bm::Quote{"EURUSD", 1, 2, 9});
    ASSERT_TRUE(link.consumer->wait([&] { return link.consumer->quotes.size() == 1; }));
    EXPECT_EQ(broker.connections(), 1);
    EXPECT_TRUE(link.sink->of("connection_error").empty());
}

// The broker refuses a subscription with an error naming the symbol: the page
// is told which of the link's symbols it refused, in the broker's words; an
// error naming none of them is only logged.
TEST(TcpLink, AnErrorNamingSubscribedSymbolsIsTheirRefusal) {
    FakeBroker broker(accepting());
    Link link(broker);
    ASSERT_TRUE(link.connected());
    std::promise<TcpResult> sent;
    link.service->subscribe_symbols({"EURUSD.m", "XAUUSD", "GBPUSD"}, [&](TcpResult r) { sent.set_value(r); });
    ASSERT_TRUE(sent.get_future().get());

    struct Case {
        const char* message;
        std::vector<std::string> refused;  // none: no refusal
    };
    const Case cases[] = {
        {"Unknown symbol EURUSD.m", {"EURUSD.m"}},  // not the market watch's EURUSD inside it
        {"Symbols GBPUSD, XAUUSD are not offered", {"XAUUSD", "GBPUSD"}},
        {"Unknown symbol EURUSD.", {"EURUSD"}},     // the market watch's own list counts too
        {"Market closed for EURUSDX", {}},
        {"Server busy", {}},
    };
    std::vector<nlohmann::json> expected;
    for (const auto& c : cases) {
        broker.send(bm::Error{404, c.message, 0});
        if (!c.refused.empty())
            expected.push_back({{"provider", "prov"}, {"status", "refused"}, {"symbols", c.refused}, {"message", c.message}});
    }
    // Frames are read in order: once this quote is through, every error before it was.
    broker.send(bm::Quote{"EURUSD", 1, 2, 9});
    ASSERT_TRUE(link.consumer->wait([&] { return link.consumer->quotes.size() == 1; }));
    std::vector<nlohmann::json> told;
    for (const auto& p : link.sink->of("subscription_status")) told.push_back(nlohmann::json::parse(p));
    EXPECT_EQ(told, expected);
    EXPECT_EQ(broker.connections(), 1);
    EXPECT_TRUE(link.sink->of("connection_error").empty());
}

TEST(TcpLink, StopEndsEveryTaskAndMakesNoFurtherAttempt) {
    struct Case {
        const char* name;
        bool refusing;
    };
    for (const Case c : {Case{"connected", false}, Case{"waiting between attempts", true}}) {
        SCOPED_TRACE(c.name);
        auto script = accepting();
        script.answer_pings = false;  // no ping_update may slip in beside the stop
        FakeBroker broker(script);
        auto settings = test::fast_settings();
        settings.retry_delay = 10s;  // a stop must not wait for it
        Link link(broker, settings);
        ASSERT_TRUE(link.connected());
        if (c.refusing) {
            broker.stop_listening();
            broker.close_connections();
            ASSERT_TRUE(link.consumer->wait([&] { return link.consumer->attempts.size() >= 2; }));
        }
        const auto before = link.sink->snapshot().size();
        test::stop_and_wait(*link.service);  // returns once the supervisor and all tasks have ended
        const auto events = link.sink->snapshot();
        std::string seen;
        for (auto& e : events) seen += e.name + "=" + e.payload + " ";
        // Events of the connect itself may still be landing when the stop is asked
        // for; what matters is one "disconnected", and nothing after it.
        ASSERT_GT(events.size(), before) << seen;
        const auto disconnects = std::count_if(events.begin() + static_cast<std::ptrdiff_t>(before), events.end(),
                                               [](const auto& e) { return e.payload == "\"disconnected\""; });
        EXPECT_EQ(disconnects, 1) << seen;
        EXPECT_EQ(events.back().payload, "\"disconnected\"") << seen;
        EXPECT_FALSE(link.global);
        EXPECT_TRUE(broker.wait_for([&] { return broker.open_connections() == 0; }));
        EXPECT_EQ(broker.connections(), 1);
    }
}

TEST(TcpLink, BadFrameLengthsEndTheConnectionAndTheLinkReconnects) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"zero", {0, 0, 0, 0}},
        {"10,000,001", {0x00, 0x98, 0x96, 0x81}},
        {"undecodable", {0, 0, 0, 4, 0x1C, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBroker broker(accepting());
        Link link(broker);
        ASSERT_TRUE(link.connected());
        broker.send_raw(c.bytes);
        ASSERT_TRUE(link.connected(2));
        EXPECT_EQ(broker.connections(), 2);
    }
}

// A quote whose symbol is said to be 5 bytes where its frame holds 2: the
// connection ends with the cause in the log line, and the link reconnects.
TEST(TcpLink, ATextRunningPastItsFrameSaysWhyTheConnectionEnded) {
    FakeBroker broker(accepting());
    testing::OutputCapture capture;
    Link link(broker);
    ASSERT_TRUE(link.connected());
    broker.send_raw({0, 0, 0, 14, 7, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 'E', 'U'});
    ASSERT_TRUE(link.connected(2));
    const std::string log = capture.take();
    EXPECT_NE(log.find("Reader error: Deserialization failed for 14 byte frame: io error: unexpected end of file | "),
              std::string::npos)
        << log;
}

TEST(TcpLink, TheLargestFrameIsRead) {
    FakeBroker broker(accepting());
    Link link(broker);
    ASSERT_TRUE(link.connected());
    // 4 + 8 + symbol + 8 + 8 + 8 bytes of payload.
    const std::string symbol(protocol::kMaxFrameLength - 36, 'S');
    const auto frame = protocol::encode_binary_frame(bm::Quote{symbol, 1, 2, 3});
    ASSERT_EQ(frame.size(), protocol::kMaxFrameLength + 4);
    broker.send_raw(frame);
    ASSERT_TRUE(link.consumer->wait([&] { return link.consumer->quotes.size() == 1; }, 30s));
    EXPECT_EQ(link.consumer->quotes[0].symbol.size(), symbol.size());
}

}  // namespace
}  // namespace zz::connect

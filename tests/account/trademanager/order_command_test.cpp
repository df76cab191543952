#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/trademanager/commands.hpp"
#include "commands/invoke_helpers.hpp"
#include "fakes.hpp"
#include "records/binary.hpp"

namespace zz::trademanager {
namespace {

namespace bm = records::binary_message;
using commands::test_support::call;
using commands::test_support::err_text;
using nlohmann::json;

struct FakeAccess final : TradeAccess {
    bool is_connected = true;
    std::string provider = "broker";
    std::map<TradeService, std::shared_ptr<TradeManager>> managers;
    bool connected() const override { return is_connected; }
    std::string current_provider() const override { return provider; }
    std::shared_ptr<TradeManager> trade_manager(TradeService s) const override {
        auto it = managers.find(s);
        return it == managers.end() ? nullptr : it->second;
    }
};

struct Command {
    std::shared_ptr<FakeAccess> access = std::make_shared<FakeAccess>();
    commands::Dispatcher dispatcher;
    Command() {
        dispatcher.manage(commands::test_support::placeholder_state());
        EXPECT_TRUE(register_trade_commands(dispatcher, access));
    }
    commands::Reply order(json params) { return *call(dispatcher, "order", json{{"params", std::move(params)}}); }
};

json params(std::string order = "market", std::string side = "buy") {
    return json{{"symbol", "EURUSD"}, {"side", side}, {"order", order}, {"quantity", 1}};
}

TEST(OrderCommand, RefusalsBeforeSubmission) {
    struct Case {
        std::string name;
        json params;
        std::string error;
        std::string provider = "broker";
        bool connected = true;
        bool with_manager = true;
    };
    json both = params();
    both["sl"] = 1;
    both["stop_loss"] = 2;
    json no_quantity = params();
    no_quantity.erase("quantity");
    json bad_id = params("close");
    bad_id["position_id"] = -1;
    json text_id = params("close");
    text_id["position_ids"] = "42";
    json bad_target = params();
    bad_target["modify_target"] = "order";
    json zero_partial = params("partial");
    zero_partial["partial_qty"] = 0;
    json zero_quantity = params();
    zero_quantity["quantity"] = 0;
    const std::string invalid = "invalid args `params` for command `order`: ";
    const std::vector<Case> cases = {
        {"duplicate", both, invalid + "duplicate field `stop_loss`"},
        {"missing", no_quantity, invalid + "missing field `quantity`"},
        {"negative id", bad_id, invalid + "data did not match any variant of untagged enum IdOrIds"},
        {"text id", text_id, invalid + "data did not match any variant of untagged enum IdOrIds"},
        {"not connected", params(), "Not connected. Please establish connection first.", "broker", false},
        {"no manager", params(), "Trade manager not initialized", "broker", true, false},
        {"vizovud looks at the socket service", params(), "Trade manager not initialized", "vizovud", true, false},
        {"side", params("market", "hold"), "Invalid side: hold. Use 'long' or 'short'"},
        {"bare modify", params("modify"), "Invalid order type: modify"},
        {"modify without target", params("modify_sl"),
         "Modify operations require modify_target parameter (position or pending_order)"},
        {"target on market", bad_target, "Invalid modify target: order. Use 'position' or 'pending_order'"},
        {"zero quantity", zero_quantity, "Invalid quantity: 0"},
        {"zero partial", zero_partial, "Invalid partial quantity: 0"},
        {"bybit", params(), "Bybit trading integration in progress", "bybit"},
        {"fxcm", params(), "FXCM connections carry market data only: orders cannot be placed", "fxcm"},
        {"vizovud", params(), "Vizovud connections only sign in to the terminal: place orders in the Vizovud terminal",
         "vizovud"},
    };
    for (const auto& c : cases) {
        Command cmd;
        cmd.access->is_connected = c.connected;
        cmd.access->provider = c.provider;
        auto manager = TradeManager::create();
        if (c.with_manager) cmd.access->managers[service_for_provider(c.provider)] = manager;
        // A manager on the TCP service must not serve socket providers.
        if (service_for_provider(c.provider) != TradeService::Tcp)
            cmd.access->managers.emplace(TradeService::Tcp, TradeManager::create());
        auto reply = cmd.order(c.params);
        ASSERT_FALSE(reply.ok) << c.name << " " << reply.json;
        EXPECT_EQ(err_text(reply), c.error) << c.name;
    }
}

TEST(OrderCommand, ParamsBecomeTheRequest) {
    json p = params("Modify_Comprehensive", "Sell");
    p["modify_target"] = "Position";
    p["position_ids"] = json::array({42, 43});
    p["price"] = 1.5;
    p["sl"] = 1.0;
    p["NewSL"] = 0.9;
    auto parsed = records::json::from_json_value<records::OrderParams>(p);
    ASSERT_TRUE(parsed) << parsed.error();
    auto r = build_order_request(*parsed);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->kind, records::OrderKind::ModifyPrice);
    EXPECT_EQ(r->side, records::OrderSide::Sell);
    EXPECT_EQ(r->modify_target, records::ModifyTarget::Position);
    EXPECT_EQ(r->position_id, 42u);
    EXPECT_EQ(r->position_ids, (std::vector<std::uint64_t>{42, 43}));
    EXPECT_EQ(r->new_price, 1.5);
    EXPECT_EQ(r->new_stop_loss, 0.9);
    EXPECT_FALSE(r->new_take_profit);
    EXPECT_EQ(r->quantity, 1.0);
    EXPECT_FALSE(r->account_id);
    p["position_ids"] = json::array();
    r = build_order_request(*records::json::from_json_value<records::OrderParams>(p));
    EXPECT_FALSE(r->position_id);
    EXPECT_EQ(r->position_ids, std::vector<std::uint64_t>{});
}

TEST(OrderCommand, PricesAreRoundedToTheSymbolsDigits) {
    test::RegistryScope registry;
    registry.digits("EURUSD", 5);
    registry.digits("IDX", 0);
    struct Case {
        std::string symbol;
        double in, out;
    };
    const std::vector<Case> cases = {{"EURUSD", 1.23456789, 1.23457}, {"EURUSD", 1.234564, 1.23456},
                                     {"IDX", 2.5, 3},                 {"IDX", -2.5, -3},
                                     {"OTHER", 1.23456789, 1.23456789}};
    for (const auto& c : cases) {
        records::OrderRequest r{.symbol = c.symbol, .quantity = 0.123456789, .stop_loss = c.in, .new_price = c.in};
        round_request_prices(r);
        EXPECT_EQ(r.stop_loss, c.out) << c.symbol << " " << c.in;
        EXPECT_EQ(r.new_price, c.out) << c.symbol << " " << c.in;
        EXPECT_EQ(r.quantity, 0.123456789);
    }
}

// A broker on 127.0.0.1 that reads one order frame and answers it.
class LoopbackBroker {
public:
    LoopbackBroker() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        socklen_t n = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackBroker() {
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    std::future<records::BinaryMessage> received() { return received_.get_future(); }

    static bool write_frame(int fd, const std::vector<std::uint8_t>& body) {
        std::uint8_t len[4] = {static_cast<std::uint8_t>(body.size() >> 24), static_cast<std::uint8_t>(body.size() >> 16),
                               static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
        return ::send(fd, len, 4, MSG_NOSIGNAL) == 4 &&
               ::send(fd, body.data(), body.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(body.size());
    }
    static std::optional<std::vector<std::uint8_t>> read_frame(int fd) {
        std::uint8_t len[4];
        if (!read_all(fd, len, 4)) return std::nullopt;
        std::size_t n = (std::size_t(len[0]) << 24) | (std::size_t(len[1]) << 16) | (std::size_t(len[2]) << 8) | len[3];
        if (n == 0 || n > 10'000'000) return std::nullopt;
        std::vector<std::uint8_t> body(n);
        if (!read_all(fd, body.data(), n)) return std::nullopt;
        return body;
    }

private:
    static bool read_all(int fd, std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            ssize_t k = ::recv(fd, p, n, 0);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<std::size_t>(k);
        }
        return true;
    }
    void serve() {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        if (auto frame = read_frame(fd)) {
            auto message = records::decode_record<records::BinaryMessage>(*frame);
            if (message) {
                received_.set_value(*message);
                bm::TcpOrderResponse answer{.success = false, .error_code = -7, .message = "Market closed",
                                            .order_id = "881", .timestamp = 1700000000000};
                write_frame(fd, records::encode_record(records::BinaryMessage(answer)));
            }
        }
        ::close(fd);
    }
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::promise<records::BinaryMessage> received_;
};

// The client side of the link: frames go out on a loopback socket.
class SocketTcpLink final : public TcpOrderLink {
public:
    explicit SocketTcpLink(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~SocketTcpLink() override { ::close(fd); }
    bool authenticated() const override { return true; }
    std::expected<void, std::string> queue_order(records::BinaryMessage m) override {
        if (!LoopbackBroker::write_frame(fd, records::encode_record(m)))
            return std::unexpected(std::string("Order send failed: channel closed"));
        return {};
    }
    int fd = -1;
};

TEST(OrderCommand, LoopbackOrderToBrokerAndBack) {
    test::RegistryScope registry;
    registry.digits("EURUSD", 3);
    LoopbackBroker broker;
    auto received = broker.received();
    auto link = std::make_shared<SocketTcpLink>(broker.port());

    Command cmd;
    cmd.access->provider = "broker";
    auto manager = TradeManager::create();
    auto sink = std::make_shared<RecordingSink>();
    manager->set_app_handle(sink);
    manager->executor().set_links(OrderLinks{.tcp = [link]() -> std::shared_ptr<TcpOrderLink> { return link; }});
    cmd.access->managers[TradeService::Tcp] = manager;
    auto responses = manager->subscribe_order_responses();

    json p = params("limit");
    p["price"] = 1.23456;
    p["tp"] = 1.3004999;
    auto reply = cmd.order(p);
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(reply.json, R"("Order submitted")");

    ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(received.get(),
              records::BinaryMessage(bm::TcpPlaceOrder{"EURUSD", "buy", "limit", 1.0, 1.235, {}, 1.3, "place_order"}));

    // The link's reader hands the answer over.
    auto frame = LoopbackBroker::read_frame(link->fd);
    ASSERT_TRUE(frame);
    auto answer = records::decode_record<records::BinaryMessage>(*frame);
    ASSERT_TRUE(answer);
    manager->handle_tcp_order_response(from_wire(std::get<bm::TcpOrderResponse>(*answer)));

    auto published = responses->recv_for(std::chrono::seconds(10));
    ASSERT_TRUE(published);
    EXPECT_EQ(published->error_code, 4294967289u);
    auto events = test::named(*sink, "tcp_order_response");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload,
              R"({"success":false,"error_code":4294967289,"message":"Market closed","order_id":"881","position_id":null,"timestamp":1700000000000,"response_data":null})");
}

// Records events and opens a latch at the first event of one name.
struct LatchSink final : EventSink {
    explicit LatchSink(std::string name) : name(std::move(name)) {}
    void emit(std::string_view n, std::string payload) override {
        if (n == name && !done.exchange(true)) seen.set_value(payload);
    }
    std::string name;
    std::atomic<bool> done{false};
    std::promise<std::string> seen;
};

TEST(OrderCommand, LaterRoutingFailureReachesTheInterfaceAsAnUnsuccessfulResponse) {
    Command cmd;
    auto manager = TradeManager::create();
    auto sink = std::make_shared<LatchSink>("tcp_order_response");
    auto seen = sink->seen.get_future();
    manager->set_app_handle(sink);
    manager->executor().set_links({});  // no TCP link registered
    cmd.access->managers[TradeService::Tcp] = manager;
    auto responses = manager->subscribe_order_responses();
    auto reply = cmd.order(params());
    ASSERT_TRUE(reply.ok) << reply.json;
    auto published = responses->recv_for(std::chrono::seconds(10));
    ASSERT_TRUE(published);
    EXPECT_FALSE(published->success);
    EXPECT_EQ(published->message, "TCP connection not available - client requires TCP connection");
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(json::parse(seen.get())["success"], false);
}

}  // namespace
}  // namespace zz::trademanager

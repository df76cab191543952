#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/trademanager/commands.hpp"
#include "fakes.hpp"
#include "order_command_fixture.hpp"
#include "records/binary.hpp"

namespace zz::trademanager {
namespace {

namespace bm = records::binary_message;
using nlohmann::json;
using order_test::Command;
using order_test::params;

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

// A request the link cannot take is refused in the command's answer, so the
// interface never hears "Order submitted" of it (and no broker answer is
// made up for it).
TEST(OrderCommand, ARoutingFailureIsTheCommandsAnswer) {
    Command cmd;
    auto manager = TradeManager::create();
    auto sink = std::make_shared<LatchSink>("tcp_order_response");
    manager->set_app_handle(sink);
    manager->executor().set_links({});  // no TCP link registered
    cmd.access->managers[TradeService::Tcp] = manager;
    auto responses = manager->subscribe_order_responses();
    auto reply = cmd.order(params());
    ASSERT_FALSE(reply.ok) << reply.json;
    EXPECT_EQ(commands::test_support::err_text(reply), "TCP connection not available - client requires TCP connection");
    EXPECT_FALSE(responses->try_recv());
    EXPECT_FALSE(sink->done.load());
}

}  // namespace
}  // namespace zz::trademanager

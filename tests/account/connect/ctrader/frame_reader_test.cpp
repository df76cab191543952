// Frames read off a loopback TCP stream: lengths, limits and early ends.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "account/connect/ctrader/frame_reader.hpp"

namespace zz::ctrader {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Sends `bytes` from a loopback peer, closes, and reads one frame.
std::expected<Frame, std::string> read_from_peer(const std::vector<std::uint8_t>& bytes) {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor is already listening here, so the peer
    // can connect before accept() is called.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    // The peer needs its own thread because accept() and run() block this one, and a 10 MB body
    // need not fit in the socket buffers unless someone reads meanwhile.
    std::thread peer([&] {
        asio::io_context pio;
        tcp::socket s(pio);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        asio::write(s, asio::buffer(bytes));
        // Ends only the sending side: the reader meets end of stream right after the bytes, while
        // the peer's socket stays open.
        s.shutdown(tcp::socket::shutdown_send);
        std::array<char, 1> sink{};
        boost::system::error_code ec;
        s.read_some(asio::buffer(sink), ec);  // until the reader closes
    });
    tcp::socket socket = acceptor.accept();
    auto result = asio::co_spawn(
        io, [&]() -> asio::awaitable<std::expected<Frame, std::string>> { co_return co_await ctrader_read_frame(socket); },
        asio::use_future);
    io.run();
    // Must come before join(): the peer sits in read_some until this socket closes, so joining
    // first would hang.
    socket.close();
    peer.join();
    return result.get();
}

// The announced length n, big-endian, is independent of the bytes that follow, so a header can
// lie: with_length(10, 3) gives 00 00 00 0A and then three bytes of 0x2A.
std::vector<std::uint8_t> with_length(std::uint32_t n, std::size_t body) {
    std::vector<std::uint8_t> out{std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
    out.resize(4 + body, 0x2A);
    return out;
}

TEST(CTraderFrameReader, LengthsLimitsAndEarlyEnds) {
    auto ok = read_from_peer(build_heartbeat_event());
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, (Frame{0x08, 0x33, 0x12, 0x00}));

    auto zero = read_from_peer(with_length(0, 0));
    EXPECT_EQ(zero.error(), "Invalid cTrader frame length: 0");
    // No body follows, yet the error names the length and not a failed read, so the limit is
    // checked before the body is read.
    auto big = read_from_peer(with_length(10'000'001, 0));
    EXPECT_EQ(big.error(), "Invalid cTrader frame length: 10000001");
    auto largest = read_from_peer(with_length(10'000'000, 10'000'000));
    ASSERT_TRUE(largest) << largest.error();
    EXPECT_EQ(largest->size(), 10'000'000u);

    auto short_header = read_from_peer({0x00, 0x00});
    ASSERT_FALSE(short_header);
    EXPECT_TRUE(short_header.error().starts_with("Read length failed: ")) << short_header.error();
    auto short_body = read_from_peer(with_length(10, 3));
    ASSERT_FALSE(short_body);
    EXPECT_TRUE(short_body.error().starts_with("Read frame failed: ")) << short_body.error();
}

}  // namespace
}  // namespace zz::ctrader

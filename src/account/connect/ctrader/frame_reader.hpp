#pragma once
// Reading one Open API frame off a stream: a 4-byte big-endian length of 1 to
// 10,000,000, then that many bytes of envelope. Included by the link's
// sources only (Asio).
#include <array>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "account/protocol/ctrader_orders/ctrader_order_frames.hpp"

namespace zz::ctrader {

inline constexpr std::uint32_t kMaxFrameLength = 10'000'000;

// The envelope length a frame header announces, or the refusal text.
inline std::expected<std::uint32_t, std::string> ctrader_frame_length(const std::array<std::uint8_t, 4>& h) {
    const std::uint32_t n = (std::uint32_t(h[0]) << 24) | (std::uint32_t(h[1]) << 16) | (std::uint32_t(h[2]) << 8) | h[3];
    if (n == 0 || n > kMaxFrameLength) return std::unexpected(fmt::format("Invalid cTrader frame length: {}", n));
    return n;
}

// The envelope of the next frame (without its length), or the error text.
template <class Stream>
boost::asio::awaitable<std::expected<Frame, std::string>> ctrader_read_frame(Stream& stream) {
    std::array<std::uint8_t, 4> header{};
    boost::system::error_code ec;
    co_await boost::asio::async_read(stream, boost::asio::buffer(header),
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return std::unexpected("Read length failed: " + ec.message());
    auto n = ctrader_frame_length(header);
    if (!n) co_return std::unexpected(n.error());
    Frame frame(*n);
    co_await boost::asio::async_read(stream, boost::asio::buffer(frame),
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return std::unexpected("Read frame failed: " + ec.message());
    co_return frame;
}

}  // namespace zz::ctrader

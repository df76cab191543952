#pragma once
// Orders of the trade manager as broker messages.
#include <cstdint>
#include <expected>
#include <string>

#include "account/connect/tcp_types.hpp"
#include "records/broker.hpp"

namespace zz::connect {

[[nodiscard]] std::expected<records::BinaryMessage, std::string> build_tcp_order_message(
    const TcpOrderRequest& request, const TcpVolumeLookup& lookup);

// A history bound below 10^13 is milliseconds and becomes nanoseconds; a
// larger one is already nanoseconds.
constexpr std::uint64_t history_bound_ns(std::uint64_t t) {
    return t < 10'000'000'000'000ull ? t * 1'000'000ull : t;
}

}  // namespace zz::connect

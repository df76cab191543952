#pragma once
// Frames of the cTrader Open API trading requests: a 4-byte big-endian length,
// then the ProtoMessage envelope {1: payloadType, 2: payload, 3: clientMsgId}.
// Request bodies are written field by field in ascending field order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zz::ctrader {

using Frame = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kNewOrderReq = 2106;
inline constexpr std::uint32_t kCancelOrderReq = 2108;
inline constexpr std::uint32_t kAmendOrderReq = 2109;
inline constexpr std::uint32_t kAmendPositionSltpReq = 2110;
inline constexpr std::uint32_t kClosePositionReq = 2111;

// The envelope alone (no length prefix).
std::vector<std::uint8_t> encode_proto_message(std::uint32_t payload_type,
                                               const std::vector<std::uint8_t>& payload,
                                               std::optional<std::string_view> client_msg_id);

// Order type 1 market, 2 limit, 3 stop; trade side 1 buy, 2 sell; volume in
// hundredths of a unit.
Frame build_new_order_req(std::uint64_t account_id, std::uint64_t symbol_id, std::uint32_t order_type,
                          std::uint32_t trade_side, std::uint64_t volume,
                          std::optional<double> limit_price, std::optional<double> stop_price,
                          std::optional<double> stop_loss, std::optional<double> take_profit,
                          const std::optional<std::string>& comment, std::string_view client_msg_id);

Frame build_close_position_req(std::uint64_t account_id, std::uint64_t position_id,
                               std::uint64_t volume, std::string_view client_msg_id);

Frame build_cancel_order_req(std::uint64_t account_id, std::uint64_t order_id,
                             std::string_view client_msg_id);

// Prices and levels are written only when given and greater than 0.
Frame build_amend_order_req(std::uint64_t account_id, std::uint64_t order_id,
                            std::optional<std::uint64_t> volume, std::optional<double> limit_price,
                            std::optional<double> stop_price, std::optional<double> stop_loss,
                            std::optional<double> take_profit, std::string_view client_msg_id);

Frame build_amend_position_sltp_req(std::uint64_t account_id, std::uint64_t position_id,
                                    std::optional<double> stop_loss,
                                    std::optional<double> take_profit,
                                    std::string_view client_msg_id);

}  // namespace zz::ctrader

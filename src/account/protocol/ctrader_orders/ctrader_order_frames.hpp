#pragma once
// Frames of the cTrader Open API requests: a 4-byte big-endian length, then
// the ProtoMessage envelope {1: payloadType, 2: payload, 3: clientMsgId}.
// Bodies are serialised from the schema in open_api.proto, fields in
// ascending order; the length prefix is written here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zz::ctrader {

using Frame = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kHeartbeatEvent = 51;
inline constexpr std::uint32_t kAppAuthReq = 2100;
inline constexpr std::uint32_t kAccountAuthReq = 2102;
inline constexpr std::uint32_t kVersionReq = 2104;
inline constexpr std::uint32_t kNewOrderReq = 2106;
inline constexpr std::uint32_t kCancelOrderReq = 2108;
inline constexpr std::uint32_t kAmendOrderReq = 2109;
inline constexpr std::uint32_t kAmendPositionSltpReq = 2110;
inline constexpr std::uint32_t kClosePositionReq = 2111;
inline constexpr std::uint32_t kAssetListReq = 2112;
inline constexpr std::uint32_t kSymbolsListReq = 2114;
inline constexpr std::uint32_t kSymbolByIdReq = 2116;
inline constexpr std::uint32_t kTraderReq = 2121;
inline constexpr std::uint32_t kReconcileReq = 2124;
inline constexpr std::uint32_t kSubscribeSpotsReq = 2127;
inline constexpr std::uint32_t kUnsubscribeSpotsReq = 2129;
inline constexpr std::uint32_t kDealListReq = 2133;
inline constexpr std::uint32_t kSubscribeLiveTrendbarReq = 2135;
inline constexpr std::uint32_t kGetTrendbarsReq = 2137;
inline constexpr std::uint32_t kAssetClassListReq = 2153;
inline constexpr std::uint32_t kSymbolCategoryReq = 2160;
inline constexpr std::uint32_t kOrderListReq = 2175;
inline constexpr std::uint32_t kOrderListByPositionReq = 2183;

// The envelope alone (no length prefix). The payload field is written even
// when empty; the client message id only when given.
std::vector<std::uint8_t> encode_proto_message(std::uint32_t payload_type,
                                               const std::vector<std::uint8_t>& payload,
                                               std::optional<std::string_view> client_msg_id);
// Length prefix and envelope.
Frame frame_message(std::uint32_t payload_type, const std::vector<std::uint8_t>& payload,
                    std::optional<std::string_view> client_msg_id);

Frame build_heartbeat_event();
Frame build_version_req();  // the ping: client message id "ping"
Frame build_app_auth_req(std::string_view client_id, std::string_view client_secret);
Frame build_account_auth_req(std::uint64_t account_id, std::string_view access_token);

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

Frame build_asset_list_req(std::uint64_t account_id);
Frame build_symbols_list_req(std::uint64_t account_id);
Frame build_trader_req(std::uint64_t account_id);
Frame build_reconcile_req(std::uint64_t account_id);
Frame build_asset_class_list_req(std::uint64_t account_id);
Frame build_symbol_category_req(std::uint64_t account_id);

Frame build_symbol_by_id_req(std::uint64_t account_id, const std::vector<std::uint64_t>& symbol_ids);
Frame build_subscribe_spots_req(std::uint64_t account_id, const std::vector<std::uint64_t>& symbol_ids);
Frame build_unsubscribe_spots_req(std::uint64_t account_id, const std::vector<std::uint64_t>& symbol_ids);

Frame build_deal_list_req(std::uint64_t account_id, std::uint64_t from_ms, std::uint64_t to_ms);
Frame build_order_list_req(std::uint64_t account_id, std::uint64_t from_ms, std::uint64_t to_ms,
                           std::string_view client_msg_id = "order_list");

// Always the one-day period (12).
Frame build_subscribe_live_trendbar_req(std::uint64_t account_id, std::uint64_t symbol_id);
Frame build_get_trendbars_req(std::uint64_t account_id, std::uint64_t from_ms, std::uint64_t to_ms,
                              std::uint32_t period, std::uint64_t symbol_id, std::string_view client_msg_id);

Frame build_order_list_by_position_req(std::uint64_t account_id, std::uint64_t position_id);

}  // namespace zz::ctrader

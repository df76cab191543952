/*
 * Builds binary request frames for the cTrader Open API. Most builders fill a protobuf body and
 * hand it to framed, which serialises it; frame_message then wraps the bytes in an envelope with
 * the message type and puts the length in front. The heartbeat and version requests have no body
 * and go to frame_message directly with an empty payload. Nothing here sends data or keeps state
 * between calls, so sending frames in the order the server expects is left to the caller. The
 * client message id is a fixed text, the caller's own, or absent, depending on the request.
 */
#include "account/protocol/ctrader_orders/ctrader_order_frames.hpp"

#include "account/protocol/ctrader_orders/open_api.pb.h"

namespace zz::ctrader {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ByteSizeLong also caches the sizes of nested parts, and SerializeWithCachedSizesToArray relies
// on them, so the message must not change between the two calls. The buffer has exactly the
// computed size.
Bytes bytes_of(const google::protobuf::MessageLite& m) {
    Bytes out(m.ByteSizeLong());
    if (!out.empty()) m.SerializeWithCachedSizesToArray(out.data());
    return out;
}

// The step shared by requests with a body: the serialised body becomes the envelope's payload, so
// the message is encoded twice, once inside the other.
Frame framed(std::uint32_t type, const google::protobuf::MessageLite& body,
             std::optional<std::string_view> client_msg_id) {
    return frame_message(type, bytes_of(body), client_msg_id);
}

// For requests whose body holds just the account id. M appears in no parameter, so the caller has
// to name it; the type number is what tells such requests apart.
template <class M>
Frame account_only(std::uint32_t type, std::uint64_t account_id, std::string_view client_msg_id) {
    M m;
    m.set_account_id(account_id);
    return framed(type, m, client_msg_id);
}

// Ids are added in the given order, duplicates included. An empty list still gives a valid frame,
// with the account id alone in its body.
Frame symbol_ids(std::uint32_t type, std::uint64_t account_id, const std::vector<std::uint64_t>& ids,
                 std::optional<std::string_view> client_msg_id) {
    pb::SymbolIdsReq m;
    m.set_account_id(account_id);
    for (auto id : ids) m.add_symbol_id(id);
    return framed(type, m, client_msg_id);
}

// Both bounds are written as given, without a check that from comes before to.
Frame time_range(std::uint32_t type, std::uint64_t account_id, std::uint64_t from, std::uint64_t to,
                 std::string_view client_msg_id) {
    pb::TimeRangeReq m;
    m.set_account_id(account_id);
    m.set_from_timestamp(from);
    m.set_to_timestamp(to);
    return framed(type, m, client_msg_id);
}

// Copies by pointer and length, because a string_view need not end in a zero byte.
void set_text(std::string* field, std::string_view text) { field->assign(text.data(), text.size()); }

}  // namespace

std::vector<std::uint8_t> encode_proto_message(std::uint32_t payload_type, const Bytes& payload,
                                               std::optional<std::string_view> client_msg_id) {
    pb::ProtoMessage m;
    m.set_payload_type(payload_type);
    // The payload is passed as raw bytes with its length, so zero bytes inside it are kept.
    m.set_payload(payload.data(), payload.size());
    if (client_msg_id) set_text(m.mutable_client_msg_id(), *client_msg_id);
    return bytes_of(m);
}

Frame frame_message(std::uint32_t payload_type, const Bytes& payload,
                    std::optional<std::string_view> client_msg_id) {
    Bytes envelope = encode_proto_message(payload_type, payload, client_msg_id);
    Frame out;
    out.reserve(envelope.size() + 4);
    // The length counts the envelope only, not the four prefix bytes themselves.
    auto n = static_cast<std::uint32_t>(envelope.size());
    // Writes the highest byte first, independent of the machine's byte order; the cast keeps the
    // low 8 bits of each shift. An envelope of 300 bytes (0x12C) gives 00 00 01 2C. The counter
    // must be signed, as the loop ends when it reaches -8.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), envelope.begin(), envelope.end());
    return out;
}

// The whole frame is 00 00 00 04 08 33 12 00: length 4, field 1 with type 51 (0x33), then field 2
// with length 0.
Frame build_heartbeat_event() { return frame_message(kHeartbeatEvent, {}, std::nullopt); }
Frame build_version_req() { return frame_message(kVersionReq, {}, "ping"); }

// The API returns the client message id with its answer, so the fixed "app_auth" lets a reader
// match the answer to this request.
Frame build_app_auth_req(std::string_view client_id, std::string_view client_secret) {
    pb::AppAuthReq m;
    set_text(m.mutable_client_id(), client_id);
    set_text(m.mutable_client_secret(), client_secret);
    return framed(kAppAuthReq, m, "app_auth");
}

// The API accepts this only on a connection whose application is already authorised, so it follows
// the answer to build_app_auth_req.
Frame build_account_auth_req(std::uint64_t account_id, std::string_view access_token) {
    pb::AccountAuthReq m;
    m.set_account_id(account_id);
    set_text(m.mutable_access_token(), access_token);
    return framed(kAccountAuthReq, m, "acct_auth");
}

// Optional values that aren't given stay unset and are absent from the bytes. Nothing here checks
// that the prices fit the order type: a limit order (2) needs limit_price and a stop order (3)
// needs stop_price from the caller.
Frame build_new_order_req(std::uint64_t account_id, std::uint64_t symbol_id, std::uint32_t order_type,
                          std::uint32_t trade_side, std::uint64_t volume,
                          std::optional<double> limit_price, std::optional<double> stop_price,
                          std::optional<double> stop_loss, std::optional<double> take_profit,
                          const std::optional<std::string>& comment, std::string_view client_msg_id) {
    pb::NewOrderReq m;
    m.set_account_id(account_id);
    m.set_symbol_id(symbol_id);
    m.set_order_type(order_type);
    m.set_trade_side(trade_side);
    // Counted in hundredths of a unit, so an order for 1,000 units passes 100000.
    m.set_volume(volume);
    // Prices and levels are written whenever given, with no test of their value, unlike in
    // build_amend_order_req.
    if (limit_price) m.set_limit_price(*limit_price);
    if (stop_price) m.set_stop_price(*stop_price);
    if (stop_loss) m.set_stop_loss(*stop_loss);
    if (take_profit) m.set_take_profit(*take_profit);
    if (comment) m.set_comment(*comment);
    // The venue keeps it on the order: an answer lost with the connection
    // can be looked up by it in the order list.
    set_text(m.mutable_client_order_id(), client_msg_id);
    return framed(kNewOrderReq, m, client_msg_id);
}

// The volume is explicit, so a position can be closed in part; it isn't compared with the
// position's size here.
Frame build_close_position_req(std::uint64_t account_id, std::uint64_t position_id,
                               std::uint64_t volume, std::string_view client_msg_id) {
    pb::ClosePositionReq m;
    m.set_account_id(account_id);
    m.set_position_id(position_id);
    m.set_volume(volume);
    return framed(kClosePositionReq, m, client_msg_id);
}

Frame build_cancel_order_req(std::uint64_t account_id, std::uint64_t order_id,
                             std::string_view client_msg_id) {
    pb::CancelOrderReq m;
    m.set_account_id(account_id);
    m.set_order_id(order_id);
    return framed(kCancelOrderReq, m, client_msg_id);
}

// Each optional field is decided on its own, so one call can change the volume, a price or a level
// while the others stay out of the message. A request in which none passes its test still yields a
// frame with the two ids.
Frame build_amend_order_req(std::uint64_t account_id, std::uint64_t order_id,
                            std::optional<std::uint64_t> volume, std::optional<double> limit_price,
                            std::optional<double> stop_price, std::optional<double> stop_loss,
                            std::optional<double> take_profit, std::string_view client_msg_id) {
    pb::AmendOrderReq m;
    m.set_account_id(account_id);
    m.set_order_id(order_id);
    // The volume is written whenever given; the test for values above 0 applies to prices and
    // levels only.
    if (volume) m.set_volume(*volume);
    // A level of 0, below 0 or NaN is not sent: it would clear or corrupt the level.
    if (limit_price && *limit_price > 0) m.set_limit_price(*limit_price);
    if (stop_price && *stop_price > 0) m.set_stop_price(*stop_price);
    if (stop_loss && *stop_loss > 0) m.set_stop_loss(*stop_loss);
    if (take_profit && *take_profit > 0) m.set_take_profit(*take_profit);
    return framed(kAmendOrderReq, m, client_msg_id);
}

// Works on an open position, where build_amend_order_req works on an order. Given levels are
// written unchanged, without the test for values above 0 made there.
Frame build_amend_position_sltp_req(std::uint64_t account_id, std::uint64_t position_id,
                                    std::optional<double> stop_loss,
                                    std::optional<double> take_profit,
                                    std::string_view client_msg_id) {
    pb::AmendPositionSltpReq m;
    m.set_account_id(account_id);
    m.set_position_id(position_id);
    if (stop_loss) m.set_stop_loss(*stop_loss);
    if (take_profit) m.set_take_profit(*take_profit);
    return framed(kAmendPositionSltpReq, m, client_msg_id);
}

// The account requests below share one body type and differ in type number and client message id.
// The id is the same for every account, so it can't tell apart two pending requests of one kind.
Frame build_asset_list_req(std::uint64_t a) { return account_only<pb::AccountReq>(kAssetListReq, a, "asset_list"); }
Frame build_symbols_list_req(std::uint64_t a) { return account_only<pb::AccountReq>(kSymbolsListReq, a, "sym_list"); }
Frame build_trader_req(std::uint64_t a) { return account_only<pb::AccountReq>(kTraderReq, a, "trader_req"); }
Frame build_reconcile_req(std::uint64_t a) { return account_only<pb::AccountReq>(kReconcileReq, a, "reconcile"); }
Frame build_asset_class_list_req(std::uint64_t a) {
    return account_only<pb::AccountReq>(kAssetClassListReq, a, "asset_class_list");
}
Frame build_symbol_category_req(std::uint64_t a) {
    return account_only<pb::AccountReq>(kSymbolCategoryReq, a, "sym_cat_list");
}

Frame build_symbol_by_id_req(std::uint64_t a, const std::vector<std::uint64_t>& ids) {
    return symbol_ids(kSymbolByIdReq, a, ids, "symbol_by_id");
}
// Spot subscriptions carry no client message id, so an answer can't be matched to its request by
// that id.
Frame build_subscribe_spots_req(std::uint64_t a, const std::vector<std::uint64_t>& ids) {
    return symbol_ids(kSubscribeSpotsReq, a, ids, std::nullopt);
}
Frame build_unsubscribe_spots_req(std::uint64_t a, const std::vector<std::uint64_t>& ids) {
    return symbol_ids(kUnsubscribeSpotsReq, a, ids, std::nullopt);
}

// The id is fixed here, while build_order_list_req takes one from the caller, who can thus tell
// several pending order lists apart.
Frame build_deal_list_req(std::uint64_t a, std::uint64_t from, std::uint64_t to) {
    return time_range(kDealListReq, a, from, to, "deal_list");
}
Frame build_order_list_req(std::uint64_t a, std::uint64_t from, std::uint64_t to, std::string_view client_msg_id) {
    return time_range(kOrderListReq, a, from, to, client_msg_id);
}

// The period is set here and not by the caller, so bars of another period can't be subscribed
// through this function.
Frame build_subscribe_live_trendbar_req(std::uint64_t account_id, std::uint64_t symbol_id) {
    pb::LiveTrendbarReq m;
    m.set_account_id(account_id);
    m.set_period(12);
    m.set_symbol_id(symbol_id);
    return framed(kSubscribeLiveTrendbarReq, m, std::nullopt);
}

// The period number and both time bounds are passed on unchecked. The caller's message id lets
// answers for several symbols or ranges be told apart while they are pending together.
Frame build_get_trendbars_req(std::uint64_t account_id, std::uint64_t from_ms, std::uint64_t to_ms,
                              std::uint32_t period, std::uint64_t symbol_id, std::string_view client_msg_id) {
    pb::GetTrendbarsReq m;
    m.set_account_id(account_id);
    m.set_from_timestamp(from_ms);
    m.set_to_timestamp(to_ms);
    m.set_period(period);
    m.set_symbol_id(symbol_id);
    return framed(kGetTrendbarsReq, m, client_msg_id);
}

// Selects orders by position and sets no time range, in contrast to build_order_list_req. It
// carries no client message id.
Frame build_order_list_by_position_req(std::uint64_t account_id, std::uint64_t position_id) {
    pb::PositionOrdersReq m;
    m.set_account_id(account_id);
    m.set_position_id(position_id);
    return framed(kOrderListByPositionReq, m, std::nullopt);
}

}  // namespace zz::ctrader

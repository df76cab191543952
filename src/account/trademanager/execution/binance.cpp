// The Binance branch: WebSocket API texts on the connection's trading socket.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>

#include "account/trademanager/execution/mod.hpp"
#include "base/log.hpp"

namespace zz::trademanager {
namespace {

using records::OrderKind;

bool is_modify(OrderKind k) {
    return k == OrderKind::ModifyPrice || k == OrderKind::ModifyStopLoss || k == OrderKind::ModifyTakeProfit;
}

bool is_stop_kind(OrderKind k) { return k == OrderKind::Stop || k == OrderKind::StopLimit; }

}  // namespace

Result execute_binance_order(const records::OrderRequest& request, const WebSocketOrderApi* api,
                             const RouteContext& ctx) {
    auto start = std::chrono::steady_clock::now();
    const std::string market_type = api ? api->market_type() : std::string("spot");
    records::OrderRequest copy = request;
    copy.market_type = market_type;
    base::log::out("🚀 OrderExecutor: Routing {} order to Binance ({})", request.symbol, market_type);
    if (!api) return std::unexpected(std::string("Binance trading API not available"));
    auto queue = [&](std::string text) {
        if (ctx.queue_trading_message) ctx.queue_trading_message(std::move(text));
    };

    const bool position_modify = is_modify(request.kind) && request.position_id.has_value();
    const auto stop_level = request.new_stop_loss ? request.new_stop_loss : request.stop_loss;
    const auto profit_level = request.new_take_profit ? request.new_take_profit : request.take_profit;
    const bool protective = request.kind != OrderKind::Cancel && (stop_level || profit_level);

    // Everything that can fail is decided before the first text goes out.
    std::optional<std::string> main;
    if (!position_modify) {
        std::expected<std::string, std::string> built =
            is_modify(request.kind)          ? api->build_amend_request(copy)
            : request.kind == OrderKind::Cancel ? api->build_cancel_request(request.symbol, request.order_id, std::nullopt)
                                                : api->build_main_order(copy);
        if (!built) return std::unexpected(std::move(built.error()));
        main = std::move(*built);
    }

    records::OrderSide side = request.side;
    double quantity = request.quantity;
    std::vector<std::string> replaced;
    if (position_modify && protective) {
        std::optional<records::OpenPosition> position;
        if (ctx.positions) position = ctx.positions->get_position(std::to_string(*request.position_id));
        if (position) side = position->side == 0 ? records::OrderSide::Buy : records::OrderSide::Sell;
        if (!(quantity > 0) && position) quantity = position->volume;
        if (!(quantity > 0))
            return std::unexpected(
                fmt::format("Position {} not found: its protective orders need its volume", *request.position_id));
        // The new levels replace the protective orders already working.
        if (ctx.orders) {
            for (const auto& o : ctx.orders->get_orders()) {
                if (!o.reduce_only || o.symbol != request.symbol) continue;
                const bool stop_order = is_stop_kind(o.order_type);
                if (!((stop_level && stop_order) || (profit_level && !stop_order))) continue;
                std::uint64_t id = 0;
                auto r = std::from_chars(o.order_id.data(), o.order_id.data() + o.order_id.size(), id);
                bool numeric = r.ec == std::errc() && r.ptr == o.order_id.data() + o.order_id.size();
                auto cancel = api->build_cancel_request(
                    o.symbol, numeric ? std::optional<std::uint64_t>(id) : std::nullopt,
                    numeric ? std::nullopt : std::optional<std::string>(o.order_id));
                if (cancel) replaced.push_back(std::move(*cancel));
            }
        }
    }

    // The request's own id, by which the venue's answer is known.
    std::optional<std::string> request_id;
    if (main) {
        auto v = nlohmann::json::parse(*main, nullptr, false);
        if (v.is_object() && v.contains("id") && v["id"].is_string()) request_id = v["id"].get<std::string>();
        queue(std::move(*main));
    }
    for (auto& text : replaced) queue(std::move(text));
    bool queued_protective = false;
    if (protective) {
        for (auto& text : api->build_sltp_orders(request.symbol, side, quantity, stop_level, profit_level)) {
            queue(std::move(text));
            queued_protective = true;
        }
    }
    if (position_modify && queued_protective)
        base::log::out("🛡️ Binance: Modified Position SL/TP via new protective orders");
    auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return records::ExecutionResult{.order_id = std::move(request_id),
                                    .latency_ms = static_cast<std::uint64_t>(latency.count()),
                                    .success = true};
}

}  // namespace zz::trademanager

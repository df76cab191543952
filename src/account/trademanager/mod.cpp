#include "account/trademanager/mod.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cmath>
#include "base/log.hpp"

namespace zz::trademanager {

std::shared_ptr<TradeManager> TradeManager::create(StoreTiming timing, HistoryOptions history) {
    return std::shared_ptr<TradeManager>(new TradeManager(std::move(timing), std::move(history)));
}

TradeManager::TradeManager(StoreTiming timing, HistoryOptions history)
    : app_handle_slot_(std::make_shared<AppHandleSlot>()),
      trade_store_(std::make_shared<TradeStore>(app_handle_slot_)),
      order_store_(std::make_shared<OrderStore>(app_handle_slot_, timing.now ? timing.now : wall_clock_ms)),
      position_store_(PositionStore::create(app_handle_slot_, timing)),
      account_store_(std::make_shared<AccountStore>(app_handle_slot_)),
      margin_map_(std::make_shared<MarginMap>(app_handle_slot_)),
      instrument_table_(std::make_shared<InstrumentTable>()),
      executor_(std::make_shared<OrderExecutor>()),
      history_manager_(std::make_shared<HistoryManager>(app_handle_slot_, std::move(history))) {}

std::optional<std::string> TradeManager::provider() const {
    std::lock_guard lock(provider_mutex_);
    return provider_;
}

std::optional<std::string> TradeManager::server() const {
    std::lock_guard lock(server_mutex_);
    return server_;
}

void TradeManager::set_provider(const std::string& name) {
    std::lock_guard lock(provider_mutex_);
    provider_ = name;
    executor_->set_provider(name);
}

void TradeManager::set_app_handle(AppHandle handle) {
    std::lock_guard lock(app_handle_slot_->mutex);
    app_handle_slot_->handle = std::move(handle);
}

void TradeManager::set_trading_sender(std::shared_ptr<TextQueue::Sender> sender) {
    std::shared_ptr<TextQueue::Sender> old;
    std::lock_guard lock(sender_mutex_);
    old = std::exchange(trading_sender_, std::move(sender));
}

void TradeManager::queue_trading_message(std::string text) {
    std::lock_guard lock(sender_mutex_);
    if (!trading_sender_) return;
    if (auto r = trading_sender_->send(std::move(text)); !r)
        base::log::out("❌ TradeManager: Failed to queue trading message: {}", r.error());
}

void TradeManager::set_history(std::shared_ptr<HistorySink> history) {
    std::lock_guard lock(history_mutex_);
    history_ = std::move(history);
}

std::shared_ptr<HistorySink> TradeManager::history() const {
    std::lock_guard lock(history_mutex_);
    return history_;
}

void round_request_prices(records::OrderRequest& r) {
    auto meta = get_symbol_metadata(r.symbol);
    if (!meta) return;
    for (auto* v : {&r.price, &r.stop_loss, &r.take_profit, &r.new_price, &r.new_stop_loss, &r.new_take_profit})
        round_opt(*v, meta->digits);
}

std::expected<records::ExecutionResult, std::string> TradeManager::execute_order(records::OrderRequest request) {
    // Checked as rounded: a price that rounds to 0 at the symbol's digits is no price.
    round_request_prices(request);
    if (auto refusal = check_order_request(request, *instrument_table_)) return std::unexpected(std::move(*refusal));
    RouteContext ctx{.queue_trading_message = [this](std::string text) { queue_trading_message(std::move(text)); },
                     .orders = order_store_,
                     .positions = position_store_};
    // Told before it is sent: the venue's records of it may come back first.
    const bool by_strategy = request.strategy.has_value();
    std::optional<records::OrderRequest> sent;
    if (by_strategy) {
        history_manager_->note_strategy_order(request);
        sent = request;
    }
    auto result = executor_->route_order(std::move(request), ctx);
    if (by_strategy && !(result && result->success)) history_manager_->forget_strategy_order(*sent);
    if (result && !result->success)
        return std::unexpected(result->error.value_or(std::string("Order was not sent")));
    return result;
}

void TradeManager::handle_tcp_order_response(const records::TcpOrderResponse& response) {
    order_response_channel_.send(response);
    std::lock_guard lock(app_handle_slot_->mutex);
    if (!app_handle_slot_->handle) return;
    emit_locked(*app_handle_slot_, "tcp_order_response", records::json::write_json(response));
}

records::TcpOrderResponse from_wire(const records::binary_message::TcpOrderResponse& w) {
    records::TcpOrderResponse r{.success = w.success,
                                .message = w.message,
                                .order_id = w.order_id,
                                .position_id = w.position_id,
                                .timestamp = w.timestamp,
                                .response_data = w.response_data};
    if (w.error_code) r.error_code = std::bit_cast<std::uint32_t>(*w.error_code);
    return r;
}

records::binary_message::TcpOrderResponse to_wire(const records::TcpOrderResponse& r) {
    records::binary_message::TcpOrderResponse w;
    w.success = r.success;
    if (r.error_code) w.error_code = std::bit_cast<std::int32_t>(*r.error_code);
    w.message = r.message;
    w.order_id = r.order_id;
    w.position_id = r.position_id;
    w.timestamp = r.timestamp;
    w.response_data = r.response_data;
    return w;
}

namespace {

constexpr std::array<std::string_view, 8> kSuffixes = {".demo", ".r", ".m", ".major", ".i", ".k", "+", ".rr"};

}  // namespace

double conversion_rate(const std::string& from_in, const std::string& to_in, const PriceLookup& prices) {
    if (from_in == to_in) return 1.0;
    const std::string f = base::upper_ascii(from_in), t = base::upper_ascii(to_in);
    auto bid_of = [&](const std::string& s) -> double {
        auto q = prices.lookup_price(s);
        return q && q->bid > 0 ? q->bid : 0.0;
    };
    auto inverse_ask_of = [&](const std::string& s) -> double {
        auto q = prices.lookup_price(s);
        return q && q->ask > 0 ? 1.0 / q->ask : 0.0;
    };
    if (double v = bid_of(f + t)) return v;
    if (double v = inverse_ask_of(t + f)) return v;
    for (auto suffix : kSuffixes) {
        if (double v = bid_of(f + t + std::string(suffix))) return v;
        if (double v = inverse_ask_of(t + f + std::string(suffix))) return v;
    }
    if (f != "USD" && t != "USD") {
        double a = conversion_rate(f, "USD", prices);
        double b = conversion_rate("USD", t, prices);
        if (a > 0 && b > 0) return a * b;
    }
    return 0.0;
}

std::pair<double, double> calculate_unrealized_pnl(const records::OpenPosition& p, const PriceLookup& prices,
                                                   const std::string& account_currency, double bid, double ask) {
    const bool is_short = p.side == 1;
    const double price = is_short ? ask : bid;
    if (!(price > 0)) return {p.current_price, p.unrealized_pnl};
    auto meta = get_symbol_metadata(p.symbol);
    if (!meta || !(meta->contract_size > 0)) return {price, p.unrealized_pnl};
    const double diff = is_short ? p.entry_price - ask : bid - p.entry_price;
    std::string currency = meta->asset_class == 2 ? meta->base_asset : meta->quote_asset;
    if (currency.empty()) currency = "USD";
    const double rate = conversion_rate(currency, account_currency, prices);
    if (!(rate > 0)) return {price, p.unrealized_pnl};
    const double factor = p.provider == "ctrader" ? 2.0 : 1.0;
    const double profit = ((meta->contract_size * (diff * p.volume)) * rate + p.swap) + factor * p.commission;
    return {price, profit};
}

}  // namespace zz::trademanager

#include "zuzorir/provider_wiring.hpp"

#include "account/connect/websocket_service.hpp"
#include "account/providers/binance/binance.hpp"
#include "account/providers/bybit/bybit.hpp"
#include "account/providers/fxcm/fxcm.hpp"
#include "account/providers/vizovud/vizovud.hpp"
#include "account/trademanager/mod.hpp"

namespace zz::app {
namespace {

namespace binance = providers::binance;

// The Binance WebSocket API texts of one session.
class BinanceOrderApi final : public trademanager::WebSocketOrderApi {
public:
    BinanceOrderApi(std::weak_ptr<connect::WebSocketService> ws, std::weak_ptr<trademanager::TradeManager> tm)
        : ws_(std::move(ws)), tm_(std::move(tm)) {}

    std::string market_type() const override {
        auto ws = ws_.lock();
        auto tc = ws ? ws->trading_config() : std::nullopt;
        return tc && tc->market_type == "futures" ? "futures" : "spot";
    }
    std::expected<std::string, std::string> build_main_order(const records::OrderRequest& r) const override {
        return binance::binance_build_order_request(r, context());
    }
    std::vector<std::string> build_sltp_orders(const std::string& symbol, records::OrderSide side, double quantity,
                                               std::optional<double> stop_loss,
                                               std::optional<double> take_profit) const override {
        return binance::binance_build_protective_orders(symbol, side, quantity, stop_loss, take_profit,
                                                        market_type());
    }
    std::expected<std::string, std::string> build_cancel_request(
        const std::string& symbol, std::optional<std::uint64_t> order_id,
        std::optional<std::string> client_order_id) const override {
        return binance::binance_build_cancel_request(symbol, order_id, std::move(client_order_id));
    }
    std::expected<std::string, std::string> build_amend_request(const records::OrderRequest& r) const override {
        return binance::binance_build_amend_request(r, context());
    }

private:
    binance::OrderContext context() const {
        binance::OrderContext ctx;
        ctx.market_type = market_type();
        std::weak_ptr<trademanager::TradeManager> weak = tm_;
        ctx.held = [weak](const std::string& symbol) -> std::optional<std::pair<records::OrderSide, double>> {
            auto tm = weak.lock();
            if (!tm) return std::nullopt;
            for (const auto& p : tm->position_store()->get_positions())
                if (p.symbol == symbol && p.volume > 0)
                    return std::pair{p.side == 0 ? records::OrderSide::Buy : records::OrderSide::Sell, p.volume};
            return std::nullopt;
        };
        ctx.open_quantity = [weak](std::uint64_t id) -> std::optional<double> {
            auto tm = weak.lock();
            if (!tm) return std::nullopt;
            auto o = tm->order_store()->get_order(std::to_string(id));
            if (!o) return std::nullopt;
            return o->quantity - o->filled_quantity;
        };
        return ctx;
    }

    std::weak_ptr<connect::WebSocketService> ws_;
    std::weak_ptr<trademanager::TradeManager> tm_;
};

std::unique_ptr<providers::ProviderHandler> make_handler(std::string_view kind) {
    // One factory for every venue kind.
    if (kind == "binance") return std::make_unique<binance::BinanceProvider>();
    if (kind == "bybit") return std::make_unique<providers::bybit::BybitHandler>();
    if (kind == "vizovud") return std::make_unique<providers::vizovud::VizovudHandler>();
    if (kind == "fxcm") return std::make_unique<providers::fxcm::FxcmHandler>();
    return nullptr;
}

}  // namespace

void install_provider_handlers() { providers::install_handler_factory(make_handler); }

std::shared_ptr<trademanager::WebSocketOrderApi> websocket_order_api(
    connect::WebSocketService& ws, const std::shared_ptr<trademanager::TradeManager>& trade) {
    return std::make_shared<BinanceOrderApi>(ws.weak_from_this(), trade);
}

}  // namespace zz::app

#pragma once
// What the market manager needs from the layers above it and from its
// surroundings. The connection layer, the trade manager and the application
// root implement these; tests hand in fakes. None of them is ever called while
// the manager holds a lock of its own.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/price_records.hpp"
#include "records/symbol_config.hpp"

namespace zz::time_utils {
struct MarketClock;
}

namespace zz::market {

class MarketManager;
class SymbolMetadataRegistry;

// An open position as the batch and the watchlist need it.
struct PositionView {
    std::string id;        // key of the trade manager's position store
    std::string symbol;
    double used_margin = 0;
};

// The live account as the batch needs it.
struct AccountView {
    std::string base_currency;
    // `total` of the first asset balance, or the equity when there is none.
    double balance = 0;
    double equity = 0;
    double free_margin = 0;
    double margin_used = 0;
    // The venue sends balances but no equity or margins (a broker server's
    // balance messages): the batch values equity as the balance plus the open
    // profit it has just computed, free margin as equity less margin.
    bool from_balance = false;
};

// The trade manager of the active connection. Calls may take the trade
// manager's own store locks; they must not wait on the network.
class TradeAccess {
public:
    virtual ~TradeAccess() = default;
    virtual std::vector<PositionView> positions() = 0;
    // Symbols of the pending orders, in the store's order.
    virtual std::vector<std::string> order_symbols() = 0;
    virtual std::optional<AccountView> account() = 0;
    // Profit of `position` at this bid and ask in `account_currency`, valued
    // with the manager's prices (the stored profit when it cannot be valued).
    virtual double unrealized_profit(const PositionView& position, const MarketManager& market,
                                     std::string_view account_currency, double bid, double ask) = 0;
    // Replaces the instrument table with the catalogue.
    virtual void set_instruments(const std::vector<records::SymbolConfig>& symbols) = 0;
};

// The TCP broker link. Calls are made from background work of the manager and
// may block briefly on the link's outbound queue.
class TcpLink {
public:
    virtual ~TcpLink() = default;
    // Makes `symbols` the link's pending subscription list and sends it when
    // the link is connected and synchronised; failures stay with the link.
    virtual void subscribe(std::vector<std::string> symbols) = 0;
    virtual void unsubscribe(std::vector<std::string> symbols) = 0;
    // Puts the catalogue request on the outbound queue: "Connection
    // unavailable" without a queue, "Send failed: {}" when it is closed.
    virtual std::expected<void, std::string> request_symbol_configs() = 0;
};

// The cTrader link.
class CTraderLink {
public:
    virtual ~CTraderLink() = default;
    // Spot prices and live trend bars for the names.
    virtual void subscribe(std::vector<std::string> symbols) = 0;
    virtual void unsubscribe(std::vector<std::string> symbols) = 0;
    // Ids of the link's symbol list, in its order.
    virtual std::vector<std::int64_t> symbol_ids() = 0;
    // 0 when the link has no credentials.
    virtual std::uint64_t trading_account_id() = 0;
    // Queues one symbol-detail request; dropped when the queue is closed.
    virtual void request_symbol_details(std::uint64_t account_id, std::vector<std::int64_t> ids) = 0;
};

// The simulated market of a running back-test.
struct BacktestQuote {
    double price = 0;
    std::uint64_t time_ms = 0;
    std::optional<double> fixed_spread;  // set for the fixed spread model
};

// Where the manager finds the live links, the trade manager, the chart loaders
// and the running back-tests. Implemented by the application root. Every call
// answers at once: the root keeps registration slots of its own for these
// instead of waiting on (or trying) the AppState lock, so a change is never
// dropped because the AppState is busy, and no caller can deadlock with a
// connect that holds the AppState.
class MarketLinks {
public:
    virtual ~MarketLinks() = default;
    virtual std::shared_ptr<TcpLink> tcp() = 0;
    virtual std::shared_ptr<CTraderLink> ctrader() = 0;
    // The trade manager of the first connection service present (TCP,
    // WebSocket, cTrader); none when that service has none.
    virtual std::shared_ptr<TradeAccess> trade_manager() = 0;
    // Hands (time, bid) to every chart loader of `symbol`; must not block.
    virtual void push_live_price(std::string_view symbol, std::uint64_t time_ms, double bid) = 0;
    // The same for the quotes of one batch, in order.
    virtual void push_live_prices(std::span<const records::PriceTick> ticks) {
        for (const auto& t : ticks) push_live_price(t.symbol, t.timestamp, t.bid);
    }
    virtual std::optional<BacktestQuote> backtest_quote(std::string_view backtest_id) = 0;
};

// Time and background work. The real one runs on the shared runtime; a
// manual one (manual_runtime.hpp) lets tests move time by hand.
class MarketRuntime {
public:
    virtual ~MarketRuntime() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Wall clock, milliseconds since the epoch.
    virtual std::uint64_t wall_ms() = 0;
    virtual void spawn(std::function<void()> work) = 0;
    // Work that reads or writes files.
    virtual void spawn_blocking(std::function<void()> work) = 0;
    virtual void after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    // Calls `cycle` at once and then once per `period` until it answers false;
    // cycles that fall due while one runs follow at once, none is skipped.
    virtual void every(std::chrono::milliseconds period, std::function<bool()> cycle) = 0;
};

// The runtime on the program's shared asynchronous runtime.
std::shared_ptr<MarketRuntime> shared_market_runtime();

struct MarketServices {
    std::shared_ptr<MarketLinks> links;                 // none: no links at all
    std::shared_ptr<MarketRuntime> runtime;             // none: shared_market_runtime()
    std::shared_ptr<time_utils::MarketClock> clock;     // the AppState's clock; none: a private one
    std::shared_ptr<SymbolMetadataRegistry> symbols;    // none: the process-wide registry
    // The account's "symbolconfig.json"; none: storage::symbol_config_file_path.
    std::function<std::filesystem::path(std::string_view provider_id, std::string_view account_id)>
        symbol_config_path;
};

}  // namespace zz::market

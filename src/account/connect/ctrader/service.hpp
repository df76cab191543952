#pragma once
// One cTrader Open API connection: the parts every task of the connection
// shares (catalogue maps, flags, the outbound frame queue, the trade and
// market managers), the process-wide registration slot, and the handlers of
// the messages the server sends. The service is held by shared handle; a
// copy of the handle shares every part.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "account/manager/market_services.hpp"
#include "account/protocol/ctrader_orders/ctrader_order_frames.hpp"
#include "account/trademanager/execution/mod.hpp"
#include "data/chart/ctrader.hpp"
#include "records/command_records.hpp"
#include "records/history.hpp"
#include "records/symbol_config.hpp"
#include "runtime/async_queue.hpp"
#include "runtime/event_sink.hpp"

namespace zz::market {
class MarketManager;
}
namespace zz::trademanager {
class TradeManager;
class HistoryProvider;
}

namespace zz::ctrader {

// A value behind its own lock.
template <class T>
struct Shared {
    Shared() = default;
    explicit Shared(T v) : value(std::move(v)) {}
    mutable std::mutex mutex;
    T value{};

    T get() const {
        std::lock_guard l(mutex);
        return value;
    }
    void set(T v) {
        std::lock_guard l(mutex);
        value = std::move(v);
    }
};

// The day's figures of one symbol, kept by spot events and trend-bar replies.
struct DailyStats {
    double open = 0;
    double high = 0;
    double low = 0;
    double close = 0;
    double prev_close = 0;
    std::uint64_t updated = 0;
};

// What the order lists tell of a position that its closing deals do not.
struct PositionDetails {
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::uint64_t opened_at = 0;  // ms, 0 unknown
};

using OutboundQueue = runtime::AsyncQueue<Frame>;
using SteadyTime = std::chrono::steady_clock::time_point;

struct SymbolEntry {
    std::string name;
    std::uint32_t digits = 0;
    // From the symbol's details, in hundredths of a unit; 0 until known.
    std::uint64_t lot_size = 0;
    std::uint64_t step_volume = 0;
};

struct ServiceClocks {
    std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<std::uint64_t()> wall_ms;  // empty: the system clock
};
// Endpoint host names (settings); the trader record names the one in use as server.
struct Endpoints {
    std::string live = "live.ctrader.com";
    std::string demo = "demo.ctrader.com";
};

// A running task of the link that only the connection layer's stop aborts.
class TaskHandle {
public:
    virtual ~TaskHandle() = default;
    virtual void abort() = 0;
};

class CTraderService final : public std::enable_shared_from_this<CTraderService>,
                             public trademanager::CTraderOrderLink,
                             public market::CTraderLink,
                             public chart::CTraderHistoryPort {
public:
    // `market` null: a market manager of its own with provider "ctrader".
    static std::shared_ptr<CTraderService> create(std::shared_ptr<trademanager::TradeManager> trade,
                                                  std::shared_ptr<market::MarketManager> market = nullptr,
                                                  ServiceClocks clocks = {}, Endpoints endpoints = {});
    ~CTraderService() override;

    // Rebuilds the trend-bar exchange with other waits (tests, short pauses).
    void set_trendbar_timing(chart::TrendBarExchange::Timing timing);
    std::uint64_t wall_ms() const;
    SteadyTime now() const { return clocks_.now(); }
    const Endpoints& endpoints() const { return endpoints_; }
    // The stored account id, 0 when no credentials are stored.
    std::uint64_t stored_account_id() const;

    // ---- parts
    Shared<std::optional<records::CTraderCredentials>> credentials;
    Shared<std::unordered_map<std::string, std::uint64_t>> symbol_name_map;
    Shared<std::unordered_map<std::uint64_t, SymbolEntry>> symbol_id_map;
    Shared<std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>> symbol_assets_map;
    Shared<std::unordered_map<std::uint64_t, std::string>> asset_map;
    Shared<std::unordered_map<std::uint64_t, std::uint64_t>> symbol_category_map;
    Shared<std::unordered_map<std::uint64_t, std::uint64_t>> category_class_map;
    Shared<std::unordered_map<std::uint64_t, std::string>> asset_class_map;
    std::atomic<bool> authenticated{false};
    std::atomic<bool> app_authenticated{false};
    std::atomic<bool> symbols_received{false};
    Shared<std::shared_ptr<trademanager::TradeManager>> trade_manager;
    Shared<std::shared_ptr<market::MarketManager>> market_manager;
    Shared<AppHandle> app_handle;
    Shared<std::function<void(bool)>> connected_flag;
    Shared<bool> reconnect_enabled{true};
    Shared<bool> terminal_auth_failure{false};
    // The sender side of the current attempt's queue; none between attempts.
    Shared<std::shared_ptr<OutboundQueue>> outbound_sender;
    Shared<std::shared_ptr<TaskHandle>> reader_task;
    Shared<std::shared_ptr<TaskHandle>> writer_task;
    Shared<std::shared_ptr<TaskHandle>> heartbeat_task;
    Shared<std::shared_ptr<TaskHandle>> connection_task;
    Shared<SteadyTime> last_message_time;
    Shared<SteadyTime> last_ticker_time;
    Shared<std::vector<std::string>> resubscribe_symbols;
    Shared<std::unordered_map<std::uint64_t, DailyStats>> daily_stats;
    std::atomic<bool> reconnecting{false};
    // Waiting chart trend-bar requests by client message id.
    std::shared_ptr<chart::TrendBarExchange> pending_trendbar_requests;
    Shared<std::optional<SteadyTime>> ping_sent_at;
    Shared<std::uint64_t> ping_time{0};
    // Client message id -> (execution type answered, when, monotonic).
    Shared<std::unordered_map<std::string, std::pair<std::uint32_t, SteadyTime>>> reported_executions;
    Shared<std::unordered_map<std::uint64_t, PositionDetails>> position_details;
    Shared<std::vector<Frame>> held_frames;
    std::atomic<bool> sync_complete{false};
    Shared<std::set<std::uint64_t>> subscribed_spot_ids;
    Shared<std::set<std::uint64_t>> subscribed_trendbar_ids;
    Shared<std::unordered_map<std::uint64_t, records::ClosedPosition>> pending_position_lookups;
    // The last bid and ask of each symbol: an event may leave a side out.
    Shared<std::unordered_map<std::uint64_t, std::pair<double, double>>> last_quotes;
    // Symbol ids of the last symbol list, in its order.
    Shared<std::vector<std::int64_t>> symbol_list_ids;
    // Every symbol detail received, merged by name in arrival order: the
    // catalogue arrives in replies of up to 150 symbols.
    struct Catalogue {
        std::vector<records::SymbolConfig> list;
        std::unordered_map<std::string, std::size_t> index;
    };
    Shared<Catalogue> instrument_catalogue;
    // A trader record whose deposit asset only the asset list can name, held
    // until that list arrives (the record is answered first): applying it
    // with a guessed currency first would leave a second, wrong balance.
    Shared<std::optional<std::string>> held_trader;
    std::atomic<bool> assets_received{false};
    // The order router's requests queued and not yet answered by any message
    // carrying the same id, oldest first; a new order among them can be
    // looked up after a reconnect by its client order id (the same id).
    struct UnansweredOrder {
        // A new order is looked up by its client order id in the order list;
        // a close, a cancel and a change of levels by their position or order
        // in the positions and pending orders the reconcile answers with.
        enum class Kind { New, Close, Cancel, AmendPosition, AmendOrder, Other } kind = Kind::Other;
        std::string id;
        std::uint64_t sent_ms = 0;
        std::uint64_t target = 0;         // the position closed or changed, the order cancelled or changed
        std::uint64_t volume = 0;         // the volume closed (protocol units)
        std::uint64_t volume_before = 0;  // the position's volume as it went out (0: not known)
        std::string symbol;               // the position's symbol as it went out (a close)
        // What a change asked for. A position's levels are set as a pair (one
        // not given is removed); of an order's, only those given are changed.
        std::optional<std::uint64_t> new_volume;
        std::optional<double> limit_price, stop_price, stop_loss, take_profit;
    };
    Shared<std::vector<UnansweredOrder>> unanswered_orders;
    // Order requests a dropped connection left unanswered, checked once the
    // account is signed in again (new orders in the order list, the rest in
    // the reconcile).
    Shared<std::vector<UnansweredOrder>> order_checks;
    // The time range (ms) of the order list the checks last asked for; a list
    // cut short is asked again from the latest order it held.
    Shared<std::pair<std::uint64_t, std::uint64_t>> order_check_range;

    // ---- trademanager::CTraderOrderLink
    std::optional<std::uint64_t> symbol_id(const std::string& symbol) const override;
    std::uint64_t trading_account_id() const override;
    std::uint64_t protocol_volume(const std::string& symbol, double volume) const override;
    // A volume in protocol units as lots of `symbol`.
    double volume_in_lots(const std::string& symbol, std::uint64_t volume) const;
    std::shared_ptr<trademanager::OrderStore> attached_orders() const override;
    std::shared_ptr<trademanager::PositionStore> attached_positions() const override;
    void send_frame(Frame frame) override;

    // ---- market::CTraderLink
    void subscribe(std::vector<std::string> symbols) override;
    void unsubscribe(std::vector<std::string> symbols) override;
    std::vector<std::int64_t> symbol_ids() override;
    std::uint64_t trading_account_id() override;
    void request_symbol_details(std::uint64_t account_id, std::vector<std::int64_t> ids) override;

    // ---- chart::CTraderHistoryPort
    bool ready() override { return symbols_received.load(); }
    std::optional<std::int64_t> symbol_id(const std::string& name) override;
    std::optional<std::int64_t> account_id() override;
    bool add_spot_subscription(std::int64_t symbol_id) override;
    bool add_live_trendbar_subscription(std::int64_t symbol_id) override;
    bool writer_active() override;
    std::expected<void, std::string> send_subscribe_spots(std::int64_t account, std::int64_t symbol_id) override;
    std::expected<void, std::string> send_subscribe_live_trendbar(std::int64_t account,
                                                                  std::int64_t symbol_id) override;
    std::expected<void, std::string> send_get_trendbars(std::int64_t account, std::int64_t from, std::int64_t to,
                                                        chart::TrendbarPeriod period, std::int64_t symbol_id,
                                                        const std::string& key) override;

private:
    CTraderService(ServiceClocks clocks, Endpoints endpoints);
    std::expected<void, std::string> push_frame(Frame frame);

    ServiceClocks clocks_;
    Endpoints endpoints_;
};

// ---- operations on the service
void ctrader_set_app_handle(CTraderService& s, AppHandle app);
void ctrader_reset_flag(CTraderService& s);
std::uint64_t ctrader_ping_time(const CTraderService& s);
void ctrader_set_connected_flag(CTraderService& s, bool value);
void emit_global_connection_status(CTraderService& s, std::string_view status);
void ctrader_emit_text_event(CTraderService& s, std::string_view event, std::string_view text);
// Queues one complete frame; dropped without a sender or once the queue closed.
void ctrader_send_frame(CTraderService& s, Frame frame);
// A received message with this client message id answers the order request.
void ctrader_settle_order_request(CTraderService& s, const std::optional<std::string>& client_msg_id);
// The connection is gone: every order request not answered is told to the
// trader as one that may or may not have been carried out; each is checked
// after the reconnect unless `closing` (the trader disconnected),
// when the checks still waiting are told as not checked.
void ctrader_report_unanswered_orders(CTraderService& s, bool closing = false);
// The account is signed in again: the order list is asked for the new orders
// the drop left unanswered.
void ctrader_send_order_checks(CTraderService& s);
// The order list answering the checks, and an error answering them. A list
// cut short (it has more) is asked for the rest before the checks it did not
// hold are told as not placed.
void ctrader_handle_order_checks(CTraderService& s, const Frame& envelope);
// A position and a pending order as the reconcile lists them (volumes in
// protocol units, levels absent when not set).
struct ReconciledPosition {
    std::uint64_t volume = 0;
    std::optional<double> stop_loss, take_profit;
};
struct ReconciledOrder {
    std::uint64_t volume = 0;
    std::optional<double> limit_price, stop_price, stop_loss, take_profit;
};
// The reconcile's positions and pending orders, by id, settle the closes,
// cancels and changes waiting for a check.
void ctrader_check_by_reconcile(CTraderService& s, const std::unordered_map<std::uint64_t, ReconciledPosition>& positions,
                                const std::unordered_map<std::uint64_t, ReconciledOrder>& orders);
void ctrader_order_checks_failed(CTraderService& s, const std::string& answer);
inline constexpr std::string_view kOrderCheckId = "order_check";
// Installs a fresh outbound queue (the attempt's writer drains it), replacing
// and closing the one before.
std::shared_ptr<OutboundQueue> ctrader_install_outbound(CTraderService& s);

// ---- subscriptions (names the market manager wants; ids sent once each)
void ctrader_subscribe_symbols(CTraderService& s, const std::vector<std::string>& names);
void ctrader_unsubscribe_symbols(CTraderService& s, const std::vector<std::string>& names);
// Subscribes the ids of `names` not yet in `subscribed_spot_ids`: one spot
// request, then a live trend-bar request for each id that never had one, all
// under the sender's lock. False when no name resolved to a new id.
bool ctrader_subscribe_resolved(CTraderService& s, const std::vector<std::string>& names);

// ---- history
// Asks for the orders and deals of the stored account over [from, to] (`to`
// 0: now); the replies arrive as order and deal lists.
void ctrader_history_sync_task(CTraderService& s, std::uint64_t account, std::uint64_t from, std::uint64_t to);
// The account's history provider; holds the service weakly (the service
// owns the trade manager that holds the provider).
std::shared_ptr<trademanager::HistoryProvider> make_ctrader_history_provider(std::weak_ptr<CTraderService> s);
// Writes one corrected closed position into the encrypted history store.
void ctrader_store_history(records::ClosedPosition position, std::uint64_t account);

// ---- registration slot
void set_global_ctrader_service(std::shared_ptr<CTraderService> service);
std::shared_ptr<CTraderService> global_ctrader_service();
void clear_global_ctrader_service();

// ---- received messages (`envelope`: one frame without its length prefix)
void ctrader_handle_message(CTraderService& s, const Frame& envelope);
// The same without holding back: the replay of frames held until synchronised.
void ctrader_replay_message(CTraderService& s, const Frame& envelope);
void ctrader_handle_spot_event(CTraderService& s, const Frame& envelope);
// Applies a trader record still waiting for the asset list with what is
// known by now (the start-up synchronisation ends the wait).
void ctrader_apply_held_trader(CTraderService& s);
void ctrader_handle_deal_list(CTraderService& s, const Frame& envelope);
void ctrader_process_trade_update(CTraderService& s, const Frame& envelope);
void ctrader_handle_reconcile(CTraderService& s, const Frame& envelope);
void classify_ctrader_symbol(CTraderService& s, const Frame& envelope);
void ctrader_handle_order_list(CTraderService& s, const Frame& envelope);
void ctrader_handle_position_orders(CTraderService& s, const Frame& envelope);
void ctrader_handle_lazy_trendbars(CTraderService& s, const Frame& envelope);
void ctrader_handle_trendbars(CTraderService& s, const Frame& envelope);

// Sends the order-list-by-position queries of `ids` in batches of 10, 250 ms
// apart, on the shared runtime.
void ctrader_query_positions_task(std::vector<std::uint64_t> ids, std::weak_ptr<CTraderService> service,
                                  std::uint64_t account);

// ---- conversions
// Offset of a schedule's time zone from UTC in whole hours; `month` 1-12 of
// the current UTC date.
std::int32_t broker_timezone_offset(std::string_view zone, int month);
std::int32_t broker_timezone_offset(std::string_view zone);

struct ContractSize {
    double size = 0;       // units per lot
    bool metadata = false;
    double lot_step = 0;   // the smallest step, in lots; 0 unknown
};
// Units per lot: the symbol's own lot size when its details came (`entry`),
// else the catalogue's contract size, else a guess from the name.
ContractSize ctrader_contract_size(std::string_view symbol, const SymbolEntry* entry = nullptr);
double ctrader_volume_to_lots(std::string_view symbol, std::uint64_t volume, const SymbolEntry* entry = nullptr);
std::uint64_t lots_to_ctrader_volume(std::string_view symbol, double lots, const SymbolEntry* entry = nullptr);

// An Open API time (seconds below 10^10, else milliseconds) in milliseconds.
inline std::uint64_t ctrader_time_ms(std::uint64_t t) { return t < 10'000'000'000ULL ? t * 1000 : t; }

}  // namespace zz::ctrader

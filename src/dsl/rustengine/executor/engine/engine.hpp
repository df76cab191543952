#pragma once
// The strategy executor: registered strategy instances, the throttled update
// path from candle notices to strategy runs, the live module instances and
// their runs, and the host functions that reach the active connection.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "account/manager/symbol_registry.hpp"
#include "dsl/rustengine/executor/engine/candles.hpp"
#include "dsl/rustengine/executor/runtime/env_imports.hpp"
#include "records/indicator_requests.hpp"
#include "records/metadata.hpp"
#include "records/order_records.hpp"
#include "runtime/event_sink.hpp"

namespace zz::executor {

struct StrategyRequest {
    std::string tbc_path;
    std::string instance_id;
    nlohmann::json parameters = nlohmann::json::object();
    std::optional<nlohmann::json> display_settings;
};

// The text after the last "__" of an instance id (the whole id without one).
std::string display_name(std::string_view instance_id);

// Lower-case hex SHA-256 of the module reference as given, then each
// parameter's name and compact JSON value in name order: equal parameter
// sets give one hash whatever order they came in.
std::string parameter_hash(std::string_view tbc_path, const nlohmann::json& parameters);

class StrategyRegistry {
public:
    static constexpr std::size_t kMaxStrategies = 10;
    struct Entry {
        std::string symbol;
        std::string timeframe;
        StrategyRequest request;
    };
    // True when the key (symbol, timeframe, id) was new.
    [[nodiscard]] std::expected<bool, std::string> add(std::string symbol, std::string timeframe,
                                                       StrategyRequest request);
    // Removes the id on every symbol and timeframe.
    std::size_t remove_id(std::string_view instance_id);
    std::vector<Entry> for_symbol(std::string_view symbol) const;
    // Whether an instance runs on the symbol, its key compared as the candle store compares it.
    bool uses_symbol(std::string_view symbol) const;
    // The symbols the id runs on.
    std::vector<std::string> symbols_of(std::string_view instance_id) const;
    std::size_t size() const;

private:
    mutable std::shared_mutex mutex_;
    std::map<std::tuple<std::string, std::string, std::string>, StrategyRequest> map_;
};

// What the trade host functions talk to: the active connection's trade
// manager, as the application root adapts it.
class StrategyTradeManager {
public:
    virtual ~StrategyTradeManager() = default;
    // Hands the order to the router and returns at once.
    virtual void route_order(records::OrderRequest request) = 0;
    // Whether this account's records hold the magic number in a field of
    // their own (a simulated account): the comment then stays as given.
    virtual bool keeps_magic_field() const { return false; }
    // Tickets of open positions / pending orders of the symbol matching the
    // filters: dir -1 any, 0 buy, 1 sell; magic -1 any; type -1 any or an
    // order kind code (2 Stop .. 5 OCO).
    virtual std::vector<std::uint64_t> matching_positions(std::string_view symbol, int dir, double magic) const = 0;
    virtual std::vector<std::uint64_t> matching_orders(std::string_view symbol, int dir, int type,
                                                       double magic) const = 0;
    // The venue id of a ticket below -1 (an id too large for a ticket), of
    // a pending order or else of a position; none when it stands for none.
    virtual std::optional<std::uint64_t> id_of_ticket(bool /*order*/, std::int32_t /*ticket*/) const {
        return std::nullopt;
    }

    // The strategy queries. `account` is the instance's account id (a
    // back-test run's "tester_" account, or none for the live account); keys
    // are upper-cased. A ticket of -1 means the element at `index` of the
    // family's list. Not-found values: counts 0, tickets -1, numbers 0 (a
    // back-test position or order -1), texts empty.
    using AccountId = std::optional<std::string>;
    virtual std::int32_t position_count(const AccountId&, const std::string& /*symbol*/, std::int32_t /*dir*/,
                                        double /*magic*/) const { return 0; }
    virtual std::int32_t position_ticket(const AccountId&, const std::string& /*symbol*/, std::int32_t /*dir*/,
                                         double /*magic*/) const { return -1; }
    virtual std::int32_t position_get_ticket(const AccountId&, std::int32_t /*index*/) const { return -1; }
    // The open price of the positions matching the filters (those
    // position_count counts), each weighted by its volume; 0 without one.
    virtual double position_average_price(const AccountId&, const std::string& /*symbol*/, std::int32_t /*dir*/,
                                          double /*magic*/) const { return 0; }
    virtual double position_double(const AccountId&, std::int32_t /*ticket*/, const std::string& /*key*/,
                                   std::int32_t /*index*/) const { return 0; }
    virtual std::string position_string(const AccountId&, std::int32_t /*ticket*/, const std::string& /*key*/,
                                         std::int32_t /*index*/) const { return {}; }
    virtual std::int32_t order_count(const AccountId&) const { return 0; }
    virtual std::int32_t order_get_ticket(const AccountId&, std::int32_t /*index*/) const { return -1; }
    virtual double order_double(const AccountId&, std::int32_t /*ticket*/, const std::string& /*key*/,
                                std::int32_t /*index*/) const { return 0; }
    virtual std::string order_string(const AccountId&, std::int32_t /*ticket*/, const std::string& /*key*/,
                                     std::int32_t /*index*/) const { return {}; }
    virtual std::int32_t deal_get_ticket(const AccountId&, std::int32_t /*index*/) const { return -1; }
    virtual double deal_value(const AccountId&, std::int32_t /*ticket*/, const std::string& /*key*/,
                              std::int32_t /*index*/) const { return 0; }
    virtual std::string deal_string(const AccountId&, std::int32_t /*ticket*/, const std::string& /*key*/,
                                    std::int32_t /*index*/) const { return {}; }
    // Tickets of closed positions / completed orders in [from, to] (0: no
    // bound) of the symbol (empty: any) and magic (-1: any).
    virtual std::vector<std::int64_t> history_deals(const AccountId&, std::int64_t /*from*/, std::int64_t /*to*/,
                                                    const std::string& /*symbol*/, double /*magic*/) const { return {}; }
    virtual std::vector<std::int64_t> history_orders(const AccountId&, std::int64_t /*from*/, std::int64_t /*to*/,
                                                     const std::string& /*symbol*/, double /*magic*/) const { return {}; }
    // Account numbers ("BALANCE", "EQUITY", ...) in the account's own currency.
    virtual double account_value(const AccountId& account, const std::string& key) const = 0;
    // "CURRENCY", "NAME", "SERVER", "COMPANY".
    virtual std::string account_string(const AccountId& account, const std::string& key) const = 0;
};

struct MarketQuote {
    double last = 0, bid = 0, ask = 0, open = 0, high = 0, low = 0, volume = 0;
};
class StrategyMarket {
public:
    virtual ~StrategyMarket() = default;
    virtual std::optional<MarketQuote> quote(std::string_view symbol) const = 0;
    // The market's clock in UTC milliseconds (a back-test's simulated
    // moment); none: the wall clock.
    virtual std::optional<std::int64_t> now_ms() const { return std::nullopt; }
    // Whether the strategy runs in a back-test (its replay or its warm-up).
    virtual bool simulated() const { return false; }
    // Whether the run is a back-test's warm-up over the bars before its
    // start, whose orders are not placed.
    virtual bool warming_up() const { return false; }
    // Whether that clock is a replay's: then it is the only "now" there is.
    virtual bool replayed() const { return false; }
};

// A handle the root sets on every connection change and clears when the
// connection goes, so no order reaches, and no price comes from, an old one.
template <class T>
class ConnectionSlot {
public:
    void set(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    void clear() { set(nullptr); }
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

// A strategy's compiled content: its metadata and its module bytes (unmasked).
struct LoadedStrategy {
    records::StrategyMetadata metadata;
    std::vector<std::uint8_t> wasm;
    bool is_strategy = true;
};
using StrategyLoader = std::function<std::expected<std::shared_ptr<const LoadedStrategy>, std::string>(
    std::string_view tbc_path)>;

struct EngineOptions {
    using Clock = std::chrono::steady_clock;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // Runs a task soon / after a delay (the shared runtime by default).
    std::function<void(std::function<void()>)> post;
    std::function<void(std::chrono::milliseconds, std::function<void()>)> post_after;
    // Wall-clock milliseconds for output records.
    std::function<std::int64_t()> wall_ms;
    // Deadline of every init and tick call.
    std::chrono::milliseconds call_deadline{5000};
    // Once set, every call of the engine's modules is stopped (none: never).
    std::shared_ptr<const std::atomic<bool>> stop;
    std::chrono::milliseconds throttle{50};
    // The first step of a symbol's update (its indicator batch, which ends
    // by starting the symbol's strategies); empty: the strategies at once.
    std::function<void(const std::string& symbol)> symbol_update;
    // Folds a symbol's minutes to a timeframe through the folded-candle store
    // the indicator runs keep (`revision`: that of the minutes' history, as
    // the store gave it with them); empty: folded afresh on every run.
    std::function<std::vector<Candle>(const std::string& symbol, const std::string& timeframe, const CandleList& m1,
                                      std::uint64_t revision)>
        fold;
    // The sub-indicator functions of one strategy instance (the indicator
    // executor's); empty: they keep their placeholders.
    std::function<wasm::HostBodyFactory(const wasm::HostContextHandle&)> sub_indicator_bodies;
    // Hands a strategy instance's sub-indicator functions the bars of the
    // tick about to run (every bar, and the first one that changed) and the
    // instance's memory, which it may write the indicators' newest values
    // into, and whether the caller vouches for its bars as
    // BacktestStrategy::run's `settled` says; empty: they compute on no bars.
    std::function<void(const wasm::HostContextHandle&, std::span<const Candle>, std::int32_t start_index,
                       const std::string& symbol, std::span<std::uint8_t> memory, bool settled)>
        bridge_bars;
    // Told of each symbol a stopped strategy ran on, once it is stopped, so
    // what was kept for it can be let go; empty: nobody is told.
    std::function<void(const std::string& symbol)> symbol_left;
};

class BacktestStrategy;

// A strategy whose calls fail this many times in a row (an hour of a
// back-test's ticks) is stopped: live it is ended, a back-test ends with the
// reason. A strategy that fails only now and then goes on.
inline constexpr std::uint64_t kFailedCallsToStop = 3600;

// The reason a strategy was stopped for its failures, with the last one.
std::string failed_calls_stop_text(std::string_view last_failure);

class ExecutorEngine {
public:
    ExecutorEngine(EngineOptions options, M1Cache& candles, market::SymbolMetadataRegistry& symbols);
    ~ExecutorEngine();
    ExecutorEngine(const ExecutorEngine&) = delete;
    ExecutorEngine& operator=(const ExecutorEngine&) = delete;

    void set_app_handle(AppHandle handle);
    void set_loader(StrategyLoader loader);
    ConnectionSlot<StrategyTradeManager>& trade_slot() { return trade_; }
    ConnectionSlot<StrategyMarket>& market_slot() { return market_; }

    // A new registration is announced in the strategy log unless `announce`
    // is false (a run that is known not to start would make it untrue).
    [[nodiscard]] std::expected<void, std::string> register_strategy(std::string symbol, std::string timeframe,
                                                                     StrategyRequest request, bool announce = true);
    // Whether the symbol has one-minute candles to run a strategy on.
    bool has_minute_candles(std::string_view symbol) const;
    void unregister_strategy(std::string_view instance_id);
    StrategyRegistry& registry() { return registry_; }

    // Candle notices of the chart loader: the store changes first, then a
    // throttled update of the symbol follows.
    void on_new_m1_candle(std::string_view symbol, const Candle& candle);
    void on_forming_candle(std::string_view symbol, const Candle& candle);
    // History changes update the symbol at once, bypassing the throttle.
    void on_history_merged(std::string_view symbol, std::vector<Candle> block);
    void on_history_pruned(std::string_view symbol, std::size_t keep);
    // The same for a prune whose chart loader tells history_pruned itself,
    // with its own first candle: no event here.
    void prune_history(std::string_view symbol, std::size_t keep);

    // One run of a registered strategy over the given candles; the result is
    // the strategy_update payload. `revision`: that of the history the
    // candles were taken from (M1Cache::Held); a run on another revision
    // than the last one starts over instead of resuming at the last bar.
    [[nodiscard]] std::expected<nlohmann::ordered_json, std::string> run_strategy(
        const std::string& symbol, const std::string& timeframe, const StrategyRequest& request,
        std::span<const Candle> candles, std::uint64_t revision = 0);
    // The instance run_strategy would use for the request, resolved once for
    // the runs of one back-test (backtest_strategy.hpp).
    [[nodiscard]] std::expected<std::unique_ptr<BacktestStrategy>, std::string> open_backtest_strategy(
        const std::string& symbol, const std::string& timeframe, const StrategyRequest& request);
    // One run on the given candles, or else on the symbol's cached one-minute
    // candles folded to the timeframe (an unknown timeframe runs on the
    // minutes). A successful run is published as strategy_update; the state
    // returned carries the time the whole run took.
    [[nodiscard]] std::expected<nlohmann::ordered_json, std::string> run_strategy_on_timeframe(
        const std::string& symbol, const std::string& timeframe, const StrategyRequest& request,
        const std::vector<Candle>* given = nullptr);

    // The market, symbol and environment functions of a strategy, without
    // any trade or account query, for an indicator instance's linker.
    wasm::HostBodyFactory market_host_bodies(const wasm::HostContextHandle& ctx);

    // Starts an update task for every strategy registered on the symbol.
    void spawn_strategy_updates(const std::string& symbol);

    // Lets go of the update state kept for a symbol nothing shows or runs on.
    void forget_symbol(std::string_view symbol);

    // Drops every live instance (calling exit) and the throttle state.
    void clear_instances();
    // A connection stopped or switched: the candle store, the live
    // instances, the throttle and both connection slots are emptied, so no
    // order or price of the old connection is used again.
    void clear_connection_state();

    struct Live;

private:
    void throttled_update(std::string symbol);
    void deferred_update(std::string symbol, std::uint64_t pending);
    void immediate_update(std::string symbol);
    void run_symbol(const std::string& symbol);
    void strategy_update_task(const std::string& symbol, const std::string& timeframe,
                              const StrategyRequest& request);
    void emit(std::string_view name, std::string payload);
    void emit_log(std::string_view event, std::string_view text_key, std::string text, std::string instance);
    void drain_logs();
    std::shared_ptr<Live> instance_for(const std::string& key, const std::string& symbol,
                                       const std::string& timeframe, const std::string& instance_id,
                                       const std::shared_ptr<const LoadedStrategy>& loaded,
                                       std::string& error);
    void exit_instance(Live& live);
    struct Resolved {
        std::shared_ptr<const LoadedStrategy> loaded;
        std::shared_ptr<Live> live;
    };
    // The request's module through the loader and its instance: any change
    // of module reference or parameter values is a new instance (its init
    // runs with the new values).
    std::expected<Resolved, std::string> resolve_strategy(const std::string& symbol, const std::string& timeframe,
                                                          const StrategyRequest& request);

    EngineOptions options_;
    M1Cache& candles_;
    market::SymbolMetadataRegistry& symbols_;
    StrategyRegistry registry_;
    ConnectionSlot<StrategyTradeManager> trade_;
    ConnectionSlot<StrategyMarket> market_;
    ConnectionSlot<EventSink> app_;
    std::mutex loader_mutex_;
    StrategyLoader loader_;

    struct ThrottleEntry {
        EngineOptions::Clock::time_point last_start;
        std::uint64_t pending = 0;
    };
    std::mutex throttle_mutex_;
    std::unordered_map<std::string, ThrottleEntry> throttle_;

    // Log lines wait here for the one task that hands them on, so they reach
    // the page in the order they were written whatever thread runs the task.
    std::mutex log_mutex_;
    std::deque<std::pair<std::string, std::string>> log_queue_;
    bool log_draining_ = false;

    std::shared_mutex instances_mutex_;
    std::unordered_map<std::string, std::shared_ptr<Live>> instances_;
};

// Rounds the six prices of a request to `digits` decimals, halves away from zero.
void round_prices(records::OrderRequest& request, std::int32_t digits);

}  // namespace zz::executor

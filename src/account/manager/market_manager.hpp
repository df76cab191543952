#pragma once
// The market view of one broker connection: symbol catalogue, latest quotes
// and ticker rows, short bid/ask history, the watchlist, and the account
// identity that selects where "marketwatch.json" and "symbolconfig.json" live.
//
// Use (connection layer):
//   auto m = MarketManager::create(provider_id, "", services);
//   m->set_app_handle(app);                 // once: state load, 16 ms batches
//   m->set_account_identity(p, account);    // after login, then m->load_state()
//   m->ensure_symbols_loaded(already_loaded);
//   m->set_target_symbol_count(n); m->apply_symbol_config_snapshot(batch, true);
//   m->update_quote(tick); m->update_ticker(row);   // from the reader, any thread
//   m->dispose();                           // when the connection stops
// Every operation is thread-safe and none waits on the network or on the
// AppState; intake takes only the manager's short map locks. The trade manager
// reads prices with lookup_price / get_price (nothing is pushed to it).
// Whoever sees the application event "positions_binary_batch" calls
// on_positions_batch().
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "account/manager/market_services.hpp"
#include "records/market_records.hpp"
#include "records/price_records.hpp"
#include "runtime/event_sink.hpp"

namespace zz::market {

using records::MarketState;
using records::PriceTick;
using records::SymbolConfig;
using records::SymbolConfigSnapshot;
using records::SymbolState;
using records::TickerSnapshot;

inline constexpr std::string_view kNoMarketConnection =
    "No active market connection found. Please connect to a provider first.";

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using SymbolMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using SymbolSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Dense numbers of the symbols the manager has met: a symbol's text is
// looked up once as it arrives, and the batch works by number from then on.
struct SymbolId {
    std::uint32_t id = 0;
    std::uint32_t hash = 0;  // symbol_hash of the text, the key of its quote records
};

// The newest value of each symbol since the last drain, in arrival order of
// the symbols: a symbol's later value replaces its earlier one in place, so a
// drain touches only the symbols that changed. Not synchronised.
template <class T>
class PendingBySymbol {
public:
    struct Item {
        std::uint32_t id;
        std::uint32_t hash;
        T value;
    };
    void put(SymbolId s, T value) {
        if (s.id >= marks_.size()) marks_.resize(static_cast<std::size_t>(s.id) + 1, 0);
        auto& m = marks_[s.id];
        if (static_cast<std::uint32_t>(m >> 32) == generation_) {
            items_[static_cast<std::uint32_t>(m)].value = std::move(value);
            return;
        }
        m = (static_cast<std::uint64_t>(generation_) << 32) | static_cast<std::uint32_t>(items_.size());
        items_.push_back(Item{s.id, s.hash, std::move(value)});
    }
    // Empties the set keeping its room: the marks of the old generation no
    // longer count.
    void clear() {
        items_.clear();
        if (++generation_ == 0) {
            std::fill(marks_.begin(), marks_.end(), 0);
            generation_ = 1;
        }
    }
    void swap(PendingBySymbol& o) noexcept {
        items_.swap(o.items_);
        marks_.swap(o.marks_);
        std::swap(generation_, o.generation_);
    }
    std::vector<Item>& items() { return items_; }
    // The value put for `id` since the last clear, if any.
    const T* find(std::uint32_t id) const {
        if (id >= marks_.size() || static_cast<std::uint32_t>(marks_[id] >> 32) != generation_) return nullptr;
        return &items_[static_cast<std::uint32_t>(marks_[id])].value;
    }
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }

private:
    std::vector<Item> items_;
    std::vector<std::uint64_t> marks_;  // per id: generation << 32 | position in items_
    std::uint32_t generation_ = 1;
};

class MarketManager : public std::enable_shared_from_this<MarketManager> {
public:
    static std::shared_ptr<MarketManager> create(std::string provider_id, std::string account_id,
                                                 MarketServices services = {});
    ~MarketManager();
    MarketManager(const MarketManager&) = delete;
    MarketManager& operator=(const MarketManager&) = delete;

    // The venue's clock in milliseconds (0 before its first time).
    std::int64_t server_time() const;

    // ---- life
    // Stores the handle, loads the saved state and starts the batch task.
    void set_app_handle(AppHandle app);
    // Stops the background work at its next check and clears the price state;
    // watchlist and catalogue stay.
    void dispose();
    bool active() const { return active_.load(); }
    void set_account_identity(std::string provider_id, std::string account_id);
    std::pair<std::string, std::string> account_identity() const;
    void set_session_value(std::uint32_t value);
    std::uint32_t session_value() const;
    bool symbols_loading() const { return symbols_loading_.load(); }
    void set_symbols_loading(bool loading) { symbols_loading_.store(loading); }
    bool save_enabled() const { return save_enabled_.load(); }

    // ---- intake (connectors)
    void update_quote(PriceTick tick);
    // The quotes of one read of the link, in arrival order (rounded in place).
    void update_quotes(std::span<PriceTick> ticks);
    void update_ticker(TickerSnapshot row);

    // ---- look-ups
    bool has_symbol(std::string_view symbol) const;
    // Instance keys of back-test instances ("tester_<id>_...", "chart_tester_...__<id>")
    // answer the back-test's simulated market.
    std::optional<TickerSnapshot> get_price(std::string_view symbol,
                                            std::optional<std::string_view> instance_key = std::nullopt) const;
    std::optional<PriceTick> lookup_price(std::string_view symbol,
                                          std::optional<std::string_view> instance_key = std::nullopt) const;
    std::optional<SymbolConfig> symbol_config(std::string_view symbol) const;
    std::size_t catalogue_size() const;
    std::vector<std::string> extra_subscriptions() const;

    // ---- status events
    void emit_connection_status(std::string_view text) const;
    void emit_subscription_status(std::uint64_t symbols_count, std::string_view provider) const;

    // ---- catalogue
    void apply_symbol_config_snapshot(std::shared_ptr<const SymbolConfigSnapshot> batch, bool save);
    void set_target_symbol_count(std::uint64_t count);
    bool is_catalogue_complete() const;
    // Catalogue from the account's cache file, else requested over the link.
    void ensure_symbols_loaded(bool already_loaded);
    // Watchlist, then the conversion symbols: what a (re)connected link subscribes.
    std::vector<std::string> subscription_symbols() const;

    // ---- watchlist (the market commands hold command_mutex() around these)
    std::vector<std::string> get_watchlist() const;
    void add_to_watchlist(std::string symbol);
    void remove_from_watchlist(std::string_view symbol);
    void set_watchlist(std::vector<std::string> symbols);
    void set_max_history(std::uint64_t count);
    std::uint64_t max_history() const;
    bool is_symbol_in_use(std::string_view symbol) const;
    MarketState market_state_view() const;
    std::mutex& command_mutex() { return command_mutex_; }

    // ---- state file
    void save_state();
    // Reads the account's "marketwatch.json" in the background.
    void load_state();
    // Adds the symbols of open positions and pending orders to the watchlist.
    void restore_subscriptions();
    std::filesystem::path market_watch_path() const;

    // ---- conversion symbols
    void refresh_conversion_subscriptions();
    void on_positions_batch();

    // The 16 ms batch work; see batch.cpp.
    class BatchTask;

private:
    MarketManager(std::string provider_id, std::string account_id, MarketServices services);

    struct Watchlist {
        mutable std::mutex mutex;
        std::vector<std::string> list;
        std::uint64_t version = 0;  // bumped on every change, so the batch rebuilds its set only then
    };
    struct TickHistory {
        std::vector<double> bids;
        std::vector<double> asks;
    };
    template <class T>
    struct Guarded {
        mutable std::mutex mutex;
        T value{};
    };

    AppHandle handle() const;
    std::shared_ptr<MarketLinks> links_if_handle() const;
    std::shared_ptr<TradeAccess> trade_manager_if_handle() const;
    std::filesystem::path config_path(std::string_view provider, std::string_view account) const;
    double round_price(std::optional<std::int32_t> digits, double v) const;
    void emit(std::string_view name, std::string payload) const;
    void emit_watchlist(const AppHandle& app, const std::vector<std::string>& list) const;
    void run_load_task(AppHandle app, std::string provider, std::string account, std::uint64_t generation);
    // Builds the default watchlist once nothing stored can take its place:
    // no stored state was found by the newest load and the catalogue is complete.
    void maybe_build_default_watchlist(const AppHandle& app);
    void run_symbol_load_task(AppHandle app, std::string provider, std::string account);
    void request_ctrader_chunks(std::shared_ptr<CTraderLink> link, std::uint64_t account,
                                std::vector<std::int64_t> ids, std::size_t from);
    void run_default_watchlist(AppHandle app);
    void bump_watchlist_locked() { ++watchlist_.version; }
    // Subscribes and unsubscribes on the links, in the order they were asked
    // for: a symbol removed and added again at once ends subscribed.
    void in_link_order(std::function<void()> change);
    struct LinkChanges {
        std::mutex mutex;
        std::deque<std::function<void()>> queue;
        bool draining = false;
    };
    std::shared_ptr<LinkChanges> link_changes_ = std::make_shared<LinkChanges>();

    MarketServices services_;

    Guarded<AppHandle> app_handle_;
    // The number of a symbol's text, given on first sight.
    SymbolId symbol_id(std::string_view symbol);
    SymbolId symbol_id_locked(std::string_view symbol);  // symbol_ids_ held

    // The intake's price digits by symbol number, as the registry gave them
    // at its `version`; a change of the registry empties it.
    struct IntakeDigits {
        struct Entry {
            bool looked_up = false;
            std::optional<std::int32_t> digits;
        };
        std::uint64_t version = ~std::uint64_t{0};
        std::vector<Entry> by_id;
    };

    struct SymbolIds {
        mutable std::mutex mutex;
        SymbolMap<SymbolId> ids;
    };
    SymbolIds symbol_ids_;
    Guarded<IntakeDigits> intake_digits_;
    Guarded<PendingBySymbol<TickerSnapshot>> pending_prices_;
    Guarded<PendingBySymbol<PriceTick>> pending_ticks_;
    Guarded<SymbolMap<TickerSnapshot>> latest_prices_;
    Guarded<SymbolMap<PriceTick>> latest_ticks_;
    // The intake's way to a symbol's entry in latest_ticks_ and tick_history_
    // by its number, under the same locks; entries are only ever removed all
    // at once, with these (map nodes stay where they are otherwise).
    std::vector<PriceTick*> latest_by_id_;
    std::vector<TickHistory*> history_by_id_;
    Guarded<std::uint32_t> session_value_;
    Watchlist watchlist_;
    Guarded<SymbolSet> extra_subscriptions_;
    Guarded<SymbolMap<TickHistory>> tick_history_;
    Guarded<SymbolMap<std::uint32_t>> symbol_digits_;
    Guarded<SymbolMap<SymbolConfig>> symbol_catalogue_;
    Guarded<std::string> provider_id_;
    Guarded<std::string> account_id_;
    std::atomic<bool> active_{true};
    std::atomic<bool> symbols_loading_{false};
    std::atomic<bool> save_enabled_{true};
    std::atomic<bool> default_watchlist_running_{false};
    // Each state load has a number; until the newest one has looked for the
    // file no default watchlist is built (a stored one may still come).
    std::atomic<std::uint64_t> load_generation_{0};
    std::atomic<bool> state_pending_{false};
    // The account (provider and account id) whose default watchlist was built
    // this run: its file may not be written yet when a later load looks.
    Guarded<std::optional<std::pair<std::string, std::string>>> default_built_for_;
    std::atomic<std::uint64_t> max_history_{50};
    Guarded<std::uint64_t> target_symbol_count_;
    std::mutex command_mutex_;

    friend class BatchTask;
};

// djb2 over the UTF-8 bytes (mod 2^32): the key of quote and position records.
std::uint32_t symbol_hash(std::string_view text);

// Sends `watchlist_updated` with the list; the emitter's failure is not reported.
void emit_watchlist_updated(const AppHandle& app, const std::vector<std::string>& symbols);

// Symbol pairing two currency codes in the registry, either way round.
std::optional<std::string> find_conversion_symbol(const SymbolMetadataRegistry& registry, std::string_view from,
                                                  std::string_view to);

// Back-test id carried by a strategy or indicator instance key.
std::string reduce_instance_key(std::string_view key);

// The stored form of a venue time (seconds, micro- and nanoseconds to milliseconds).
std::uint64_t normalize_tick_time(std::uint64_t t);

}  // namespace zz::market

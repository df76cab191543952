// marketwatch.json: saving the watchlist and last prices, and reading them back.
#include <atomic>
#include <cmath>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "account/manager/market_internal.hpp"
#include "data/paths/user_dirs.hpp"
#include "records/json/json.hpp"
#include "storage/atomic_file.hpp"
#include "time_utils/time_helpers.hpp"

namespace zz::market {
namespace fs = std::filesystem;

// ------------------------------------------------------------------ coalescing writer

namespace file_writer {
namespace {

// One snapshot waiting to be written. Its text is made by render only when the writer gets to it,
// so a job replaced while waiting costs no serialising.
struct Job {
    std::uint64_t sequence = 0;
    Render render;
    std::function<void(const std::string&)> report;
    std::string write_error_prefix;
};

// Write state of one path, guarded by its mutex. running is true from the moment a drain is
// scheduled until it finds nothing pending, so at most one drain works on a path at a time.
struct Slot {
    std::mutex mutex;
    bool running = false;
    std::uint64_t newest = 0;  // highest sequence accepted, written or not
    std::optional<Job> pending;
};

std::shared_ptr<Slot> slot_for(const fs::path& path) {
    static std::mutex registry_mutex;
    // One entry per state or cache file the process writes; kept for its life.
    static auto* registry = new std::map<fs::path, std::shared_ptr<Slot>>();
    std::error_code ec;
    // Different spellings of a path must share one slot, or two drains could write the same file:
    // "a/../b/x.json" and "b/x.json" give the same key. Symbolic links are not resolved.
    fs::path key = fs::absolute(path, ec);
    if (ec) key = path;
    key = key.lexically_normal();
    std::lock_guard lock(registry_mutex);
    auto& slot = (*registry)[key];
    if (!slot) slot = std::make_shared<Slot>();
    return slot;
}

// Writes pending jobs until none is left. Render and disk work happen outside the slot's mutex, so
// submit does not wait for them and can leave a newer job for the next round.
void drain(const fs::path& path, const std::shared_ptr<Slot>& slot) {
    for (;;) {
        Job job;
        {
            std::lock_guard lock(slot->mutex);
            // The check and the clearing of running share one lock. Were they apart, a submit in
            // between would see a running drain, start none, and its job would stay unwritten.
            if (!slot->pending) {
                slot->running = false;
                return;
            }
            job = std::move(*slot->pending);
            slot->pending.reset();
        }
        auto content = job.render();
        // Render has three outcomes: an error is reported, an empty optional writes nothing, and
        // text goes to the file. After a failure the loop goes on to the next job.
        if (!content) {
            job.report(content.error());
        } else if (*content) {
            if (path.has_parent_path()) {
                std::error_code ec;
                fs::create_directories(path.parent_path(), ec);  // the write reports what matters
            }
            std::expected<void, std::string> written;
            {
                // The same per-path mutex guards the rename in keep_aside, so a write and a move
                // of the file cannot overlap.
                std::lock_guard file_lock(storage::path_mutex(path));
                written = storage::write_file_atomically(path, **content);
            }
            if (!written) job.report(job.write_error_prefix + written.error());
        }
    }
}

}  // namespace

// Starts at 1, above the 0 a new slot begins with, so the first job for a path is accepted.
std::uint64_t next_sequence() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1) + 1;
}

// Keeps only the newest snapshot per path. If 5 is waiting when 6 arrives, 6 replaces it and 5 is
// never written; if 4 then arrives late, it is dropped.
void submit(MarketRuntime& runtime, const fs::path& path, std::uint64_t sequence, Render render,
            std::function<void(const std::string&)> report, std::string write_error_prefix) {
    auto slot = slot_for(path);
    {
        std::lock_guard lock(slot->mutex);
        // An older snapshot than one already accepted (waiting, being written
        // or written) is never written.
        if (sequence <= slot->newest) return;
        slot->newest = sequence;
        slot->pending = Job{sequence, std::move(render), std::move(report), std::move(write_error_prefix)};
        // The active drain looks at pending again before it stops, so it will pick this job up.
        if (slot->running) return;
        slot->running = true;
    }
    runtime.spawn_blocking([path, slot] { drain(path, slot); });
}

}  // namespace file_writer

// ------------------------------------------------------------------ save

fs::path MarketManager::market_watch_path() const {
    auto [provider, account] = account_identity();
    return config_path(provider, account).parent_path() / "marketwatch.json";
}

namespace {

bool all_finite(const SymbolState& s) {
    for (double v : {s.bid, s.ask, s.open, s.high, s.low, s.change, s.change_percent})
        if (!std::isfinite(v)) return false;
    for (const auto* ticks : {&s.bid_ticks, &s.ask_ticks})
        for (double v : *ticks)
            if (!std::isfinite(v)) return false;
    return true;
}

SymbolState symbol_state(const TickerSnapshot& row, std::uint32_t digits, std::vector<double> bids,
                         std::vector<double> asks) {
    SymbolState s;
    s.bid = row.bid_price;
    s.ask = row.ask_price;
    s.open = row.open_price;
    s.high = row.high_price;
    s.low = row.low_price;
    s.change = row.price_change;
    s.change_percent = row.price_change_percent;
    s.digits = digits;
    s.timestamp = row.timestamp;
    s.type = row.market_type.value_or("");
    s.bid_ticks = std::move(bids);
    s.ask_ticks = std::move(asks);
    return s;
}

}  // namespace

void MarketManager::save_state() {
    // Off after a failed load with no default list for the account, which keeps an unrelated list
    // from being written over that account's file.
    if (!save_enabled_.load()) return;
    // Drawn before anything is copied, so the snapshot is at least as new as its number. Drawn
    // afterwards, a slow save holding old copies could outrank a later one.
    const std::uint64_t sequence = file_writer::next_sequence();
    auto watchlist = get_watchlist();
    SymbolMap<TickerSnapshot> prices;
    {
        // Only watched symbols are copied, and the maps are locked one after another, never
        // together. A price row and its tick history may therefore be a moment apart.
        std::lock_guard lock(latest_prices_.mutex);
        for (const auto& name : watchlist) {
            auto it = latest_prices_.value.find(name);
            if (it != latest_prices_.value.end()) prices.insert(*it);
        }
    }
    SymbolMap<std::uint32_t> digits;
    {
        std::lock_guard lock(symbol_digits_.mutex);
        for (const auto& name : watchlist) {
            auto it = symbol_digits_.value.find(name);
            if (it != symbol_digits_.value.end()) digits.insert(*it);
        }
    }
    // Fixed now, not at writing time, so a change of account before the write does not redirect
    // this snapshot.
    const fs::path path = market_watch_path();
    const std::uint64_t history = max_history();
    SymbolMap<TickHistory> ticks;
    {
        std::lock_guard lock(tick_history_.mutex);
        for (const auto& name : watchlist) {
            auto it = tick_history_.value.find(name);
            if (it != tick_history_.value.end()) ticks.insert(*it);
        }
    }
    auto runtime = services_.runtime;
    // Holds copies and the runtime but no pointer to the manager, so a delayed write neither reads
    // live state nor depends on the manager's lifetime.
    auto render = [watchlist = std::move(watchlist), prices = std::move(prices), digits = std::move(digits),
                   ticks = std::move(ticks), history,
                   runtime]() -> std::expected<std::optional<std::string>, std::string> {
        MarketState state;
        state.watchlist = watchlist;
        state.max_history = history;
        state.last_updated = runtime->wall_ms();
        for (const auto& name : watchlist) {
            auto row = prices.find(name);
            // A watched symbol without a price stays in the saved list but gets no price entry.
            if (row == prices.end()) continue;
            auto d = digits.find(name);
            auto t = ticks.find(name);
            // Missing digits are saved as 0 and a missing history as two empty lists.
            SymbolState s = symbol_state(row->second, d == digits.end() ? 0 : d->second,
                                         t == ticks.end() ? std::vector<double>{} : t->second.bids,
                                         t == ticks.end() ? std::vector<double>{} : t->second.asks);
            // A non-finite figure would be written as null, which the reader
            // refuses; leaving the entry out keeps the watchlist readable.
            if (!all_finite(s)) continue;
            state.last_prices[name] = std::move(s);
        }
        return std::optional<std::string>(records::json::write_json_pretty(state));
    };
    file_writer::submit(*services_.runtime, path, sequence, std::move(render),
                        [](const std::string& text) {
                            say(fmt::format("⚠️ MarketManager: Failed to save market state: {}", text));
                        },
                        "Failed to write market state: ");
}

// ------------------------------------------------------------------ load

void MarketManager::load_state() {
    auto [provider, account] = account_identity();
    // Keeps the manager alive until the task has ended.
    auto self = shared_from_this();
    // The task compares its number with the counter later; a difference means another load has
    // started since.
    const std::uint64_t generation = ++load_generation_;
    state_pending_.store(true);
    services_.runtime->spawn_blocking([self, app = handle(), provider = std::move(provider),
                                       account = std::move(account), generation]() mutable {
        self->run_load_task(std::move(app), std::move(provider), std::move(account), generation);
    });
}

namespace {

// Keeps an unreadable state file so the default watchlist cannot replace the
// user's only copy.
void keep_aside(const fs::path& file, std::uint64_t now_ms) {
    const std::string stamp = std::to_string(now_ms / 1000);
    fs::path bad = file;
    bad += ".bad-" + stamp;
    std::error_code ec;
    // Finds a free name, so an earlier kept file is not replaced. At 1700000000500 ms the suffix
    // is ".bad-1700000000", then ".bad-1700000000-1" if that exists.
    for (int n = 1; fs::exists(bad, ec); ++n) {
        bad = file;
        bad += ".bad-" + stamp + "-" + std::to_string(n);
    }
    {
        std::lock_guard lock(storage::path_mutex(file));
        fs::rename(file, bad, ec);
    }
    // The rename sets ec afresh, so this tests the move alone and not the existence checks before
    // it.
    if (ec) {
        say(fmt::format("⚠️ MarketManager: Unreadable market state {} could not be moved aside: {}",
                        data::path_text(file), ec.message()));
    } else {
        say(fmt::format("⚠️ MarketManager: Unreadable market state kept as {}", data::path_text(bad)));
    }
}

}  // namespace

void MarketManager::run_load_task(AppHandle app, std::string provider, std::string account,
                                  std::uint64_t generation) {
    if (!active_.load()) return;
    symbols_loading_.store(true);
    // Built from the identity captured by load_state, not from the one current when the task gets
    // to run.
    const fs::path path = config_path(provider, account).parent_path() / "marketwatch.json";
    // What the saves of a killed run left beside the file.
    (void)base::remove_stale_temporaries(path);

    // Yields the parsed state or a text for the log. Only content that was read but is not UTF-8
    // or does not parse moves the file aside; a missing file or a failed read leaves the disk as
    // it is.
    auto loaded = [&]() -> std::expected<MarketState, std::string> {
        std::error_code ec;
        auto status = fs::status(path, ec);
        if (ec || !fs::exists(status)) return std::unexpected("File does not exist");
        auto text = storage::read_whole_file(path);
        if (!text) return std::unexpected(fmt::format("Failed to read market state: {}", text.error()));
        if (!storage::is_valid_utf8(*text)) {
            keep_aside(path, services_.runtime->wall_ms());
            return std::unexpected("Failed to read market state: stream did not contain valid UTF-8");
        }
        auto state = records::json::read_json<MarketState>(*text);
        if (!state) {
            keep_aside(path, services_.runtime->wall_ms());
            return std::unexpected(fmt::format("Failed to parse market state: {}", state.error()));
        }
        return std::move(*state);
    }();

    if (!loaded) {
        say(fmt::format("⚠️ MarketManager: Failed to load market state: {}", loaded.error()));
        // A newer load decides; and the default list built for this account
        // is the state, its file still being written.
        if (generation != load_generation_.load()) return;
        bool built;
        {
            std::lock_guard lock(default_built_for_.mutex);
            // Provider and account must both match; a default list built for another account does
            // not count.
            built = default_built_for_.value == std::make_pair(provider, account);
        }
        // With saving off, save_state returns at once. This matters after a failed read, where the
        // user's file is still in place and a save would replace it.
        if (!built) save_enabled_.store(false);
        state_pending_.store(false);
        symbols_loading_.store(false);
        maybe_build_default_watchlist(app);
        return;
    }
    // An older load that finishes late leaves the flag up for the newer one.
    if (generation == load_generation_.load()) state_pending_.store(false);

    MarketState& state = *loaded;
    // Undoes the switch-off made by an earlier failed load.
    save_enabled_.store(true);
    {
        // The list is replaced and the bump made under one lock, so no reader holding it sees one
        // without the other.
        std::lock_guard lock(watchlist_.mutex);
        watchlist_.list = state.watchlist;
        bump_watchlist_locked();
    }
    // A stored 0 sets no limit; the current one stays.
    if (state.max_history != 0) max_history_.store(state.max_history);
    // Must come after the list is replaced, which would wipe these additions, and before the copy
    // is taken, so that the update event and the link subscription include the symbols of open
    // positions and orders.
    restore_subscriptions();
    auto copy = get_watchlist();
    if (app) emit_watchlist_updated(app, copy);
    if (services_.links) {
        // The cTrader link takes precedence; the TCP link is subscribed only when there is none.
        // Link and list are captured by value, so the queued work does not refer to this frame.
        if (auto ct = services_.links->ctrader()) {
            in_link_order([ct, copy] { ct->subscribe(copy); });
        } else if (auto tcp = services_.links->tcp()) {
            in_link_order([tcp, copy] { tcp->subscribe(copy); });
        }
    }
    {
        // All six are taken in one step, which avoids deadlock between them whatever the order,
        // and held for the whole loop so that no reader of a map meets it half restored.
        std::scoped_lock lock(latest_prices_.mutex, tick_history_.mutex, pending_prices_.mutex, pending_ticks_.mutex,
                              latest_ticks_.mutex, symbol_digits_.mutex);
        for (auto& [symbol, s] : state.last_prices) {
            // Set before the price check, so a symbol saved without a price still gets its digits
            // back.
            symbol_digits_.value[symbol] = s.digits;
            // A symbol saved before any price came (a venue that sends only
            // quotes saves its statistics row) has no price to show: a row of
            // zeros would read as a price of 0 and a change of 0 on the page.
            if (!(s.bid > 0) || !(s.ask > 0)) {
                // Quotes seen on one side only are still worth keeping. With both lists empty
                // nothing is stored, so an existing history is not replaced by an empty one.
                if (!s.bid_ticks.empty() || !s.ask_ticks.empty())
                    tick_history_.value[symbol] = TickHistory{std::move(s.bid_ticks), std::move(s.ask_ticks)};
                continue;
            }
            TickerSnapshot row;
            row.symbol = symbol;
            // The file holds no last price, so the midpoint stands in for it: bid 1.1000 and ask
            // 1.1002 give 1.1001.
            row.price = (s.bid + s.ask) * 0.5;
            row.bid_price = s.bid;
            row.ask_price = s.ask;
            row.price_change_percent = s.change_percent;
            row.price_change = s.change;
            row.open_price = s.open;
            row.high_price = s.high;
            row.low_price = s.low;
            row.timestamp = s.timestamp;
            row.market_type = s.type;
            const SymbolId id = symbol_id(symbol);
            // The copy has to come before the move on the next line, which empties the row; the
            // tick below follows the same order.
            latest_prices_.value[symbol] = row;
            pending_prices_.value.put(id, std::move(row));
            PriceTick tick{symbol, s.bid, 0, s.ask, 0, s.timestamp};
            latest_ticks_.value[symbol] = tick;
            pending_ticks_.value.put(id, std::move(tick));
            // Moves the lists out of the loaded state, which must not be read for its ticks after
            // this.
            tick_history_.value[symbol] = TickHistory{std::move(s.bid_ticks), std::move(s.ask_ticks)};
        }
    }
    // Lowered only once the maps are filled and their locks released.
    symbols_loading_.store(false);
}

// Adds the symbols of open positions, then of pending orders, to the watchlist, so they are
// watched even when the saved list lacks them. Without a trade manager the list stays as it is.
// Two positions in one symbol lead to two calls with the same name.
void MarketManager::restore_subscriptions() {
    auto tm = trade_manager_if_handle();
    if (!tm) return;
    for (const auto& p : tm->positions()) add_to_watchlist(p.symbol);
    for (const auto& s : tm->order_symbols()) add_to_watchlist(s);
}

}  // namespace zz::market

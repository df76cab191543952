// The symbol catalogue: applying batches, "symbolconfig.json", loading it
// after login and the default watchlist of a new account.
#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include "account/manager/market_internal.hpp"
#include "account/manager/symbol_registry.hpp"
#include "data/paths/user_dirs.hpp"
#include "records/json/json.hpp"
#include "storage/atomic_file.hpp"
#include "time_utils/market_clock.hpp"

namespace zz::market {
namespace fs = std::filesystem;

namespace {

// Goes through UTF-16 so that letters outside ASCII are lowered too. Malformed UTF-8 does not fail
// here: ICU puts U+FFFD in place of the bad bytes.
std::string unicode_lower(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower()
        .toUTF8String(out);
    return out;
}

// The match is exact after lowering, with no trimming, so "Forex" gives 0 and "Stocks" gives 4. An
// unknown or empty type also gives 0, which makes it look like forex to readers of the metadata.
// refresh_conversion_subscriptions compares the stored number with records::AssetClass, so the two
// numberings have to stay in step.
std::int32_t asset_class_code(std::string_view symbol_type) {
    const std::string t = unicode_lower(symbol_type);
    if (t == "forex") return 0;
    if (t == "crypto") return 1;
    if (t == "indices") return 2;
    if (t == "commodities") return 3;
    if (t == "stock" || t == "stocks") return 4;
    if (t == "future" || t == "futures") return 5;
    return 0;
}

records::SymbolMetadata metadata_of(const SymbolConfig& c) {
    records::SymbolMetadata m;
    m.symbol = c.symbol;
    m.base_asset = c.base_asset;
    m.quote_asset = c.quote_asset;
    m.margin_currency = c.margin_currency;
    m.tick_size = c.tick_size;
    m.tick_value = c.tick_value;
    // The config record is not asked for a point size of its own; one point equals one tick here.
    m.point = c.tick_size;
    m.contract_size = c.contract_size;
    m.volume_min = c.volume_min;
    m.volume_max = c.volume_max;
    m.volume_step = c.volume_step;
    m.margin_initial = c.margin_initial;
    m.margin_maintenance = c.margin_maintenance;
    m.buy_margin_initial = c.buy_margin_initial;
    m.sell_margin_initial = c.sell_margin_initial;
    m.buy_margin_initial_absolute = c.buy_margin_initial_absolute;
    m.sell_margin_initial_absolute = c.sell_margin_initial_absolute;
    m.digits = static_cast<std::int32_t>(c.digits);
    m.calc_mode = static_cast<std::int32_t>(c.calc_mode);
    m.asset_class = asset_class_code(c.symbol_type);
    m.execution_mode = c.execution_mode;
    m.trade_mode = c.trade_mode;
    m.swap_rollover_3days = c.swap_rollover_3days;
    return m;
}

}  // namespace

// Only stores the number that is_catalogue_complete measures against. It starts no save and no
// default watchlist itself; those checks run when the next batch is applied.
void MarketManager::set_target_symbol_count(std::uint64_t count) {
    std::lock_guard lock(target_symbol_count_.mutex);
    target_symbol_count_.value = count;
    say(fmt::format("🎯 MarketManager: Target symbol count set to {}", count));
}

// Both values are read under both locks, so the size and the target belong to the same moment. A
// target of 0 means none is known, and then one symbol is enough. With a target of 500, 499
// symbols give false and 500 give true.
bool MarketManager::is_catalogue_complete() const {
    std::scoped_lock lock(symbol_catalogue_.mutex, target_symbol_count_.mutex);
    const std::size_t n = symbol_catalogue_.value.size();
    const std::uint64_t t = target_symbol_count_.value;
    return t != 0 ? n >= t : n > 0;
}

// Merges a batch into the catalogue and passes it on to prices, sessions and registry. Symbols
// absent from the batch stay as they were, so a catalogue can arrive in several parts. `save` is
// false when the batch came from the cache file itself.
void MarketManager::apply_symbol_config_snapshot(std::shared_ptr<const SymbolConfigSnapshot> batch, bool save) {
    if (!active_.load() || !batch) {
        say("⚠️ MarketManager: Ignoring symbol config snapshot - manager is inactive/disposed");
        return;
    }
    {
        // Digits and records change under one pair of locks, so a reader holding both never sees
        // them from different batches. If a symbol occurs twice in the batch, the later record
        // wins.
        std::scoped_lock lock(symbol_digits_.mutex, symbol_catalogue_.mutex);
        for (const auto& rec : batch->symbols) {
            symbol_digits_.value[rec.symbol] = rec.digits;
            symbol_catalogue_.value.insert_or_assign(rec.symbol, rec);
        }
    }
    AppHandle app = handle();
    {
        std::vector<records::SymbolMetadata> metadata;
        metadata.reserve(batch->symbols.size());
        time_utils::TradingSessions sessions;
        sessions.reserve(batch->symbols.size());
        {
            std::lock_guard lock(latest_prices_.mutex);
            for (const auto& rec : batch->symbols) {
                if (rec.sessions) sessions.insert_or_assign(rec.symbol, *rec.sessions);
                // An entry that already exists may hold live prices, so it is kept and only its
                // market type is refreshed. Symbol and batch timestamp are filled in just for a
                // new entry.
                auto [it, fresh] = latest_prices_.value.try_emplace(rec.symbol);
                if (fresh) {
                    it->second.symbol = rec.symbol;
                    it->second.timestamp = batch->timestamp;
                }
                it->second.market_type = rec.symbol_type;
                metadata.push_back(metadata_of(rec));
            }
        }
        // The session table and the registry have locks of their own; they
        // are filled after the price map is released.
        if (!sessions.empty() && app) time_utils::merge_into_locked_map(*services_.clock, std::move(sessions));
        if (!metadata.empty()) services_.symbols->put_list(std::move(metadata));
    }

    // A partial catalogue must not reach the file: run_symbol_load_task accepts a readable cache
    // as it is and then skips the fresh fetch, so the remaining symbols would not be asked for at
    // the next login.
    if (save && is_catalogue_complete()) {
        auto [provider, account] = account_identity();
        // Drawn after this batch was merged and before the copy below. With growing numbers, the
        // copy carrying the highest one therefore contains every batch whose save drew a lower
        // one.
        const std::uint64_t sequence = file_writer::next_sequence();
        std::vector<SymbolConfig> all;
        {
            std::lock_guard lock(symbol_catalogue_.mutex);
            // The records are copied so that the JSON can be rendered later without holding the
            // catalogue mutex.
            all.reserve(symbol_catalogue_.value.size());
            for (const auto& [_, rec] : symbol_catalogue_.value) all.push_back(rec);
        }
        auto self = shared_from_this();
        const std::uint64_t timestamp = batch->timestamp;
        // Moves the records out when it runs, so it can deliver them only once. Holding `self`
        // keeps the manager alive until then.
        auto render = [self, all = std::move(all),
                       timestamp]() mutable -> std::expected<std::optional<std::string>, std::string> {
            // A manager that became inactive after the submit yields no text.
            if (!self->active()) return std::optional<std::string>();
            SymbolConfigSnapshot snapshot{std::move(all), timestamp};
            return std::optional<std::string>(records::json::write_json_pretty(snapshot));
        };
        file_writer::submit(*services_.runtime, config_path(provider, account), sequence, std::move(render),
                            [](const std::string& text) {
                                say(fmt::format("⚠️ MarketManager: Failed to save full symbol config cache: {}",
                                                text));
                            },
                            "Failed to write symbol config cache: ");
    }

    // The app receives just this batch, not the merged catalogue.
    if (app) app->emit("symbol_config_snapshot", records::json::write_json(*batch));

    // No stored watchlist yet (a new account): the default one is built once
    // the catalogue is complete, around whatever the trader added meanwhile.
    // One run at a time: batches that complete the catalogue together build
    // it once.
    maybe_build_default_watchlist(app);
    // After a network request the load task ends with this flag still set, so the first batch
    // applied clears it, even if more are to come.
    symbols_loading_.store(false);
}

// Returns without work when saving is already enabled, when the state is still pending or when
// symbols are missing, so it can be called after each batch.
void MarketManager::maybe_build_default_watchlist(const AppHandle& app) {
    if (save_enabled_.load() || state_pending_.load() || !is_catalogue_complete()) return;
    // exchange hands back the former value: the one caller that sees false goes on, and those that
    // see true leave.
    if (default_watchlist_running_.exchange(true)) return;
    auto self = shared_from_this();
    services_.runtime->spawn([self, app] {
        // Looked at again under the flag: a run that just ended has built it.
        if (!self->save_enabled_.load() && !self->state_pending_.load()) self->run_default_watchlist(app);
        // Cleared last, when a successful run has already set save_enabled_, so a later caller is
        // stopped by one flag or the other. A run that found no symbols leaves both clear and the
        // next batch may try again.
        self->default_watchlist_running_.store(false);
    });
}

// ------------------------------------------------------------------ loading after login

void MarketManager::ensure_symbols_loaded(bool already_loaded) {
    if (already_loaded) {
        say("💾 MarketManager: Reconnect detected. Symbols already in memory, doing nothing.");
        return;
    }
    AppHandle app = handle();
    if (!app) {
        say("⚠️ MarketManager: No app handle available for ensure_symbols_loaded");
        return;
    }
    // Taken at the call and not inside the task, so the cache path belongs to the account that was
    // current when loading was asked for.
    auto [provider, account] = account_identity();
    auto self = shared_from_this();
    services_.runtime->spawn_blocking([self, app, provider = std::move(provider), account = std::move(account)] {
        self->run_symbol_load_task(app, provider, account);
    });
}

void MarketManager::run_symbol_load_task(AppHandle app, std::string provider, std::string account) {
    if (!active_.load()) return;
    symbols_loading_.store(true);
    // Comes before a cached catalogue is applied, because applying one may start the default
    // watchlist, and that choice reads save_enabled_ and state_pending_.
    load_state();

    const fs::path path = config_path(provider, account);
    // What the saves of a killed run left beside the file.
    (void)base::remove_stale_temporaries(path);
    std::optional<SymbolConfigSnapshot> cached;
    {
        std::error_code ec;
        // The error_code overload does not throw. A missing file, a failed status and a failed
        // read all leave `cached` empty, and the load goes on to the network.
        if (fs::exists(fs::status(path, ec)) && !ec) {
            if (auto text = storage::read_whole_file(path)) {
                // Text that is not UTF-8 is turned into an error before parsing, so it takes the
                // same road as broken JSON.
                auto snapshot = storage::is_valid_utf8(*text)
                                    ? records::json::read_json<SymbolConfigSnapshot>(*text)
                                    : std::unexpected(std::string("stream did not contain valid UTF-8"));
                if (snapshot) {
                    cached = std::move(*snapshot);
                } else {
                    // Kept for the trader rather than replaced by the fresh list.
                    std::lock_guard lock(storage::path_mutex(path));
                    if (auto kept = base::keep_aside(path))
                        say(fmt::format("⚠️ MarketManager: Unreadable symbol config {} ({}) kept as {}",
                                        data::path_text(path), snapshot.error(), data::path_text(*kept)));
                    else
                        say(fmt::format("⚠️ MarketManager: Unreadable symbol config {} ({}) could not be moved aside: {}",
                                        data::path_text(path), snapshot.error(), kept.error()));
                }
            }
        }
    }
    if (cached) {
        // Reading and parsing take time, so the manager may have been deactivated since the first
        // check.
        if (!active_.load()) return;
        say(fmt::format("💾 MarketManager: Cached symbol config loaded successfully ({} symbols).",
                        cached->symbols.size()));
        auto snapshot = std::make_shared<const SymbolConfigSnapshot>(std::move(*cached));
        if (services_.links) {
            // The trade manager gets the instruments before the snapshot is applied, hence before
            // the app is told about the symbols.
            if (auto tm = services_.links->trade_manager()) tm->set_instruments(snapshot->symbols);
        }
        apply_symbol_config_snapshot(snapshot, false);
        // Needed besides the reset in apply_symbol_config_snapshot, which returns early without
        // touching the flag if the manager has just become inactive.
        symbols_loading_.store(false);
        return;
    }
    if (!active_.load()) return;
    say("🌐 MarketManager: First connection or switch (no cache found). Triggering fresh fetch from API.");
    if (!services_.links) return;
    // TCP is tried first, and cTrader only when there is no TCP link. The task does not wait for
    // the answer; the symbols come in later through apply_symbol_config_snapshot.
    if (auto tcp = services_.links->tcp()) {
        say("🔌 MarketManager: Triggering TCP symbol config request");
        auto sent = tcp->request_symbol_configs();
        if (!sent) say(fmt::format("❌ MarketManager: Failed to send TCP symbol config request: {}", sent.error()));
        return;
    }
    if (auto ct = services_.links->ctrader()) {
        say("📡 MarketManager: Triggering cTrader symbol config request");
        auto ids = ct->symbol_ids();
        const std::uint64_t account_id = ct->trading_account_id();
        // Without ids or with account id 0 there is nothing that could be asked for.
        if (!ids.empty() && account_id != 0) request_ctrader_chunks(std::move(ct), account_id, std::move(ids), 0);
    }
}

// At most 150 ids per request and one request per 150 ms.
void MarketManager::request_ctrader_chunks(std::shared_ptr<CTraderLink> link, std::uint64_t account,
                                           std::vector<std::int64_t> ids, std::size_t from) {
    constexpr std::size_t kChunk = 150;
    // Ends the chain. With 400 ids the calls start at 0, 150 and 300, the last one sending 100
    // ids, and a fourth call at 400 returns here.
    if (from >= ids.size()) return;
    const std::size_t to = std::min(ids.size(), from + kChunk);
    // Copies its slice, and must do so before `ids` is moved into the timer below.
    link->request_symbol_details(account, std::vector<std::int64_t>(ids.begin() + from, ids.begin() + to));
    auto self = shared_from_this();
    // Each call schedules just the next one, so no thread sleeps between requests. The closure
    // owns the manager, the link and the ids until it runs.
    services_.runtime->after(std::chrono::milliseconds(150),
                             [self, link = std::move(link), account, ids = std::move(ids), to]() mutable {
                                 self->request_ctrader_chunks(std::move(link), account, std::move(ids), to);
                             });
}

// ------------------------------------------------------------------ default watchlist

namespace {

// Lower comes first in the default watchlist: currencies, then commodities, then everything else.
int category_priority(std::string_view c) {
    if (c == "fx" || c == "forex") return 0;
    if (c == "commodity" || c == "commodities") return 1;
    return 2;
}

// Trims and lowers, so " Forex\n" keeps positions 1 to 5 and becomes "forex". A blank type gives
// an empty string, which the grouping skips.
std::string category_of(std::string_view symbol_type) {
    const auto first = symbol_type.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = symbol_type.find_last_not_of(" \t\n\r\f\v");
    return unicode_lower(symbol_type.substr(first, last - first + 1));
}

}  // namespace

// Picks up to three random symbols per category, adds those with positions or orders, then the
// ones already listed, and stores, saves and subscribes the result. maybe_build_default_watchlist
// sees to it that its runs do not overlap.
void MarketManager::run_default_watchlist(AppHandle app) {
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    {
        std::lock_guard lock(symbol_catalogue_.mutex);
        SymbolMap<std::size_t> index;
        for (const auto& [symbol, rec] : symbol_catalogue_.value) {
            std::string category = category_of(rec.symbol_type);
            if (category.empty()) continue;
            // `index` maps a category to its place in `groups`: the first one seen gets 0, the
            // next 1. The size is read before the new group is appended, so it is the new group's
            // own position.
            auto [it, fresh] = index.try_emplace(category, groups.size());
            if (fresh) groups.emplace_back(category, std::vector<std::string>{});
            groups[it->second].second.push_back(symbol);
        }
    }
    // Stable, so categories of equal priority keep the order in which they were first seen.
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
        return category_priority(a.first) < category_priority(b.first);
    });
    // One generator per thread, seeded on first use, so no lock is needed around it.
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::vector<std::string> result;
    for (auto& [category, symbols] : groups) {
        // A Fisher-Yates shuffle from the end: for four symbols `i` takes 3, 2 and 1. Lists of one
        // or none skip the loop.
        for (std::size_t i = symbols.size(); i-- > 1;) {
            std::uniform_int_distribution<std::size_t> pick(0, i);
            std::swap(symbols[i], symbols[pick(random)]);
        }
        // A category with fewer than three symbols gives all it has; five forex and two commodity
        // symbols yield 3 + 2 = 5 picks.
        const std::size_t n = std::min<std::size_t>(symbols.size(), 3);
        say(fmt::format("🎲 MarketManager: Selecting {} random symbols for asset class '{}'", n, category));
        result.insert(result.end(), symbols.begin(), symbols.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (app && services_.links) {
        if (auto tm = services_.links->trade_manager()) {
            auto add = [&](const std::string& s, std::string_view what) {
                if (std::find(result.begin(), result.end(), s) != result.end()) return;
                say(fmt::format("🎲 MarketManager: Adding active {} symbol {} to default watchlist", what, s));
                result.push_back(s);
            };
            for (const auto& p : tm->positions()) add(p.symbol, "position");
            for (const auto& s : tm->order_symbols()) add(s, "order");
        }
    }
    {
        // Symbols the trader added while the default was made stay, after it.
        std::lock_guard lock(watchlist_.mutex);
        for (const auto& s : watchlist_.list)
            if (std::find(result.begin(), result.end(), s) == result.end()) result.push_back(s);
        // Nothing is stored and save_enabled_ stays off, so a later batch can build the list.
        if (result.empty()) return;
        watchlist_.list = result;
        bump_watchlist_locked();
    }
    say(fmt::format("🎲 MarketManager: Generated default watchlist: {}", debug_list(result)));
    {
        std::lock_guard lock(default_built_for_.mutex);
        default_built_for_.value = account_identity();
    }
    // From here on maybe_build_default_watchlist stops at its first test, so another default does
    // not replace what the trader changes later.
    save_enabled_.store(true);
    save_state();
    if (!app) return;
    emit_watchlist_updated(app, result);
    if (!services_.links) return;
    if (auto tcp = services_.links->tcp()) {
        // The closure holds its own copies of link and list, so it does not depend on this call's
        // locals.
        in_link_order([tcp, result] { tcp->subscribe(result); });
    } else if (auto ct = services_.links->ctrader()) {
        in_link_order([ct, result] { ct->subscribe(result); });
    }
}

}  // namespace zz::market

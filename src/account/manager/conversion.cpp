// Currency pairs kept subscribed so positions can be valued in the account currency.
#include <algorithm>

#include "account/manager/market_internal.hpp"
#include "account/manager/symbol_registry.hpp"

namespace zz::market {
namespace {

// Changes a to z only and leaves other bytes alone, whatever the locale.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

// Tries the direct pair, then the reverse, then a prefix search with both. For EUR and USD that is
// "EURUSD", "USDEUR", then a longer key beginning with one of them. The caller is not told which
// direction was found.
std::optional<std::string> find_conversion_symbol(const SymbolMetadataRegistry& registry, std::string_view from,
                                                  std::string_view to) {
    const std::string f = upper(from), t = upper(to);
    const std::string first = f + t, second = t + f;
    if (registry.contains(first)) return first;
    if (registry.contains(second)) return second;
    return registry.find_key_with_prefix(first, second);
}

// Spawned so that the caller does not wait for the registry lookups; `self` keeps the manager
// alive meanwhile.
void MarketManager::on_positions_batch() {
    auto self = shared_from_this();
    services_.runtime->spawn([self] { self->refresh_conversion_subscriptions(); });
}

void MarketManager::refresh_conversion_subscriptions() {
    if (!handle() || !services_.links) return;
    auto tm = services_.links->trade_manager();
    if (!tm) return;
    const auto account = tm->account();
    // Without account data the account is taken to be in USD.
    const std::string currency = account ? upper(account->base_currency) : std::string("USD");

    std::vector<std::string> in_use;
    SymbolSet seen;
    // Keeps the order of first use and drops repeats, since a symbol may have a position, an order
    // and a watchlist entry at once.
    auto use = [&](const std::string& s) {
        if (seen.insert(s).second) in_use.push_back(s);
    };
    for (const auto& p : tm->positions()) use(p.symbol);
    for (const auto& s : tm->order_symbols()) use(s);
    for (const auto& s : get_watchlist()) use(s);

    const auto& registry = *services_.symbols;
    std::vector<std::string> needed;
    SymbolSet needed_set;
    auto need = [&](std::optional<std::string> s) {
        if (s && needed_set.insert(*s).second) needed.push_back(std::move(*s));
    };
    for (const auto& s : in_use) {
        std::string profit;
        if (auto meta = registry.get(s)) {
            // For an index the currency is read from the base asset, for other classes from the
            // quote asset.
            profit = meta->asset_class == static_cast<std::int32_t>(records::AssetClass::Indices) ? meta->base_asset
                                                                                                   : meta->quote_asset;
            if (profit.empty()) profit = "USD";
            profit = upper(profit);
        } else if (s.size() == 6) {
            // With no metadata, a six-character name is read as two currency codes: "EURJPY" gives
            // "JPY".
            profit = upper(s.substr(3));
        } else {
            profit = "USD";
        }
        if (profit == currency) continue;
        need(find_conversion_symbol(registry, profit, currency));
        // Adds the route through USD beside the direct pair. For JPY profit in a EUR account, the
        // lookups are JPY with EUR, JPY with USD and USD with EUR; `need` ignores those not found.
        if (profit != "USD" && currency != "USD") {
            need(find_conversion_symbol(registry, profit, "USD"));
            need(find_conversion_symbol(registry, "USD", currency));
        }
    }

    std::vector<std::string> subscribe, unsubscribe;
    {
        // Both sets are locked together, so a symbol cannot enter or leave the watchlist between
        // the test and the change to `extra`.
        std::scoped_lock lock(extra_subscriptions_.mutex, watchlist_.mutex);
        auto& extra = extra_subscriptions_.value;
        const auto& list = watchlist_.list;
        auto listed = [&](const std::string& s) { return std::find(list.begin(), list.end(), s) != list.end(); };
        for (const auto& s : needed) {
            // `extra` holds only what this method subscribed itself; a listed symbol already has
            // its subscription from the watchlist.
            if (listed(s) || extra.contains(s)) continue;
            extra.insert(s);
            subscribe.push_back(s);
        }
        for (auto it = extra.begin(); it != extra.end();) {
            if (needed_set.contains(*it)) {
                ++it;
                continue;
            }
            // A pair that is no longer needed leaves `extra`, but stays subscribed if the
            // watchlist now contains it.
            if (!listed(*it)) unsubscribe.push_back(*it);
            it = extra.erase(it);
        }
    }
    if (subscribe.empty() && unsubscribe.empty()) return;
    auto ct = services_.links->ctrader();
    if (!ct) return;
    if (!subscribe.empty()) in_link_order([ct, subscribe] { ct->subscribe(subscribe); });
    if (!unsubscribe.empty()) in_link_order([ct, unsubscribe] { ct->unsubscribe(unsubscribe); });
}

}  // namespace zz::market

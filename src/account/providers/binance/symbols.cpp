// The Binance symbol catalogue (cache or exchangeInfo, with fallback bases
// while the venue answers 403) and the 24-hour tickers fetched at start and
// then periodically while the connection is up.
#include <filesystem>
#include <map>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "account/connect/web_request.hpp"
#include "account/manager/market_manager.hpp"
#include "account/providers/binance/internal.hpp"
#include "account/trademanager/mod.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "records/json/forms.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_asio.hpp"
#include "storage/storage_folders.hpp"

namespace zz::providers::binance {

using namespace detail;
namespace log = base::log;

namespace {

std::expected<Json, std::string> read_body(const std::string& body) {
    try {
        return Json::parse(body);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::uint32_t tick_digits(std::string tick) {
    while (!tick.empty() && tick.back() == '0') tick.pop_back();
    const auto dot = tick.find('.');
    if (dot == std::string::npos || tick.back() == '.') return 0;
    return static_cast<std::uint32_t>(tick.size() - dot - 1);
}

// A cached catalogue serves only the market it was fetched for: spot and
// futures keep it in the same folder.
bool fits_market(const records::SymbolConfigSnapshot& s, const std::string& market_type) {
    if (s.symbols.empty()) return false;
    const std::string want = market_type == "futures" ? "crypto_futures" : "crypto";
    for (const auto& c : s.symbols)
        if (c.symbol_type != want) return false;
    return true;
}

std::optional<records::SymbolConfigSnapshot> read_cache(const market::MarketManager* mm) {
    std::filesystem::path path;
    if (mm) {
        auto [provider, account] = mm->account_identity();
        path = storage::symbol_config_file_path(provider, account);
    } else {
        path = storage::symbol_config_file_path(storage::get_storage_broker(), storage::get_storage_account_id());
    }
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    auto text = base::read_whole_file(path);
    if (!text) {
        log::out("⚠️ BinanceSymbols: Failed to read cached config: {}", text.error());
        return std::nullopt;
    }
    auto snapshot = records::json::read_json<records::SymbolConfigSnapshot>(*text);
    if (!snapshot) {
        log::out("⚠️ BinanceSymbols: Failed to parse cached config: {}", snapshot.error());
        return std::nullopt;
    }
    return std::move(*snapshot);
}

std::shared_ptr<const records::SymbolConfigSnapshot> deliver(const CatalogueInputs& in,
                                                             records::SymbolConfigSnapshot snapshot, bool save) {
    auto shared = std::make_shared<const records::SymbolConfigSnapshot>(std::move(snapshot));
    if (auto tm = in.trade_manager ? in.trade_manager() : nullptr) tm->instrument_table().set_instruments(shared->symbols);
    if (in.market) {
        in.market->set_target_symbol_count(shared->symbols.size());
        // An empty list is never written over a cache.
        in.market->apply_symbol_config_snapshot(shared, save && !shared->symbols.empty());
    }
    return shared;
}

records::SymbolConfig symbol_record(const Json& e, const std::string& market_type) {
    const bool futures = market_type == "futures";
    records::SymbolConfig c;
    c.symbol = e["symbol"].get<std::string>();
    c.base_asset = e["baseAsset"].get<std::string>();
    c.quote_asset = e["quoteAsset"].get<std::string>();
    c.symbol_type = futures ? "crypto_futures" : "crypto";
    std::string tick = "0.00000001";
    double vmin = 0, vmax = 1000000, vstep = 1e-8;
    if (const Json* filters = member(e, "filters"); filters && filters->is_array()) {
        for (const Json& f : *filters) {
            auto type = text(f, "filterType");
            if (!type) continue;
            if (*type == "LOT_SIZE") {
                if (auto v = member(f, "minQty"); v && decimal_text(*v)) vmin = *decimal_text(*v);
                if (auto v = member(f, "maxQty"); v && decimal_text(*v)) vmax = *decimal_text(*v);
                if (auto v = member(f, "stepSize"); v && decimal_text(*v)) vstep = *decimal_text(*v);
            } else if (*type == "PRICE_FILTER") {
                if (auto t = text(f, "tickSize")) tick = *t;
            }
        }
    }
    std::vector<std::string> tags;
    auto permission = [&tags](const Json& t) {
        if (!t.is_string()) return;
        const auto& name = t.get_ref<const std::string&>();
        // One permission may stand in several sets: it is one tag.
        if (std::find(tags.begin(), tags.end(), name) != tags.end()) return;
        tags.push_back(name);
        if (name == "trading_bots") tags.push_back("grid");
    };
    if (const Json* p = member(e, "permissions"); p && p->is_array())
        for (const Json& t : *p) permission(t);
    // The current document leaves "permissions" empty and lists the sets
    // of permissions that may trade the symbol.
    if (const Json* p = member(e, "permissionSets"); p && p->is_array())
        for (const Json& set : *p)
            if (set.is_array())
                for (const Json& t : set) permission(t);
    if (const Json* p = member(e, "tags"); p && p->is_array())
        for (const Json& t : *p)
            if (t.is_string()) tags.push_back(t.get<std::string>());
    if (c.base_asset.find("UP") != std::string::npos || c.base_asset.find("DOWN") != std::string::npos)
        tags.push_back("leveraged");
    if (futures && c.quote_asset == "USDT") tags.push_back("u");
    if (std::find(tags.begin(), tags.end(), "innovation-zone") != tags.end() ||
        std::find(tags.begin(), tags.end(), "monitoring") != tags.end()) {
        tags.push_back("zones");
        tags.push_back("new");
    }
    c.description = tags.empty() ? fmt::format("{} Crypto", c.symbol)
                                  : fmt::format("{} Crypto [TAGS:{}]", c.symbol, fmt::join(tags, ","));
    c.path = fmt::format("{}\\{}", futures ? "Crypto Futures" : "Crypto", c.symbol);
    c.margin_currency = c.base_asset;
    c.contract_size = 1.0;
    c.digits = tick_digits(tick);
    c.tick_size = decimal_text(Json(tick)).value_or(1e-8);
    c.tick_value = c.tick_size;
    c.volume_min = vmin;
    c.volume_max = vmax;
    c.volume_step = vstep;
    c.volume_limit = vmax;
    c.calc_mode = records::CalcMode::Cfd;
    c.margin_initial = c.margin_maintenance = c.margin_hedged = 1.0;
    std::map<std::string, records::DaySessions> days;
    for (int d = 0; d < 7; ++d)
        days[std::to_string(d)] = records::DaySessions{{{"00:00", "24:00"}}, {{"00:00", "24:00"}}};
    c.sessions = std::move(days);
    return c;
}

struct TickerLoop : std::enable_shared_from_this<TickerLoop> {
    TickerLoop(TickerTaskInputs i, std::chrono::milliseconds p, std::function<void()> e)
        : in(std::move(i)), period(p), ended(std::move(e)), timer(runtime::io()) {}
    TickerTaskInputs in;
    std::chrono::milliseconds period;
    std::function<void()> ended;
    boost::asio::steady_timer timer;

    std::size_t apply(const std::vector<records::TickerSnapshot>& list) {
        std::size_t n = 0;
        if (!in.market) return 0;
        for (const auto& t : list) {
            if (!in.symbols.contains(t.symbol)) continue;
            in.market->update_ticker(t);
            ++n;
        }
        return n;
    }
    std::expected<std::vector<records::TickerSnapshot>, std::string> fetch() {
        if (!in.web) return std::unexpected(std::string("No web-request service"));
        return binance_fetch_tickers(in.base, in.market_type, *in.web, in.fallbacks);
    }
    void first() {
        if (in.market) in.market->emit_connection_status("Fetching market snapshots...");
        auto r = fetch();
        if (!r) log::out("⚠️ BinanceProvider: Background - Initial ticker fetch failed: {}", base::one_line(r.error()));
        else log::out("✅ BinanceProvider: Background - Initial tickers processed ({} items)", apply(*r));
        wait();
    }
    void wait() {
        timer.expires_after(period);
        timer.async_wait([self = shared_from_this()](boost::system::error_code) {
            if (!self->in.connected || !self->in.connected()) {
                if (self->ended) self->ended();
                return;
            }
            runtime::post_blocking([self] {
                if (auto r = self->fetch()) self->apply(*r);
                self->wait();
            });
        });
    }
};

}  // namespace

records::SymbolConfigSnapshot binance_parse_exchange_info(const Json& info, const std::string& market_type,
                                                          std::int64_t now_ms) {
    records::SymbolConfigSnapshot s;
    s.timestamp = static_cast<std::uint64_t>(now_ms);
    const Json* list = member(info, "symbols");
    if (!list || !list->is_array()) return s;
    for (const Json& e : *list) {
        auto status = text(e, "status");
        if (!status || *status != "TRADING" || !text(e, "symbol") || !text(e, "baseAsset") || !text(e, "quoteAsset"))
            continue;
        s.symbols.push_back(symbol_record(e, market_type));
    }
    return s;
}

std::expected<std::shared_ptr<const records::SymbolConfigSnapshot>, std::string> binance_symbol_stage(
    const CatalogueInputs& in) {
    if (auto cached = read_cache(in.market.get())) {
        if (fits_market(*cached, in.market_type)) {
            log::out("💾 BinanceProvider: Stage 1 - Loaded symbol config from cache ({} symbols)",
                     cached->symbols.size());
            return deliver(in, std::move(*cached), false);
        }
        log::out("⚠️ BinanceSymbols: Cached config is empty or of another market, fetching it again");
    }
    log::out("🌐 BinanceProvider: Stage 1 - Fetching symbol config from API...");
    if (!in.web) return std::unexpected(std::string("No web-request service"));
    std::vector<std::string> candidates{in.base};
    candidates.insert(candidates.end(), in.fallbacks.begin(), in.fallbacks.end());
    const char* path = in.market_type == "futures" ? "/fapi/v1/exchangeInfo" : "/api/v3/exchangeInfo";
    std::string last;
    for (const auto& candidate : candidates) {
        auto resp = in.web->web_request(join_url(candidate, path), "GET", {}, std::nullopt);
        if (!resp) {
            last = fmt::format("HTTP ExchangeInfo request failed: {}", resp.error());
            continue;
        }
        if (resp->status == 200) {
            auto body = read_body(resp->body);
            if (!body) return std::unexpected(fmt::format("Failed to parse exchangeInfo: {}", body.error()));
            auto snapshot = binance_parse_exchange_info(*body, in.market_type);
            log::out("✅ BinanceProvider: Stage 1 - Symbol config fetched ({} symbols)", snapshot.symbols.size());
            return deliver(in, std::move(snapshot), true);
        }
        last = fmt::format("Binance API error {}: {}", resp->status, resp->body);
        if (resp->status != 403) return std::unexpected(last);
        log::out("⚠️ BinanceSymbols: 403 Blocked (ExchangeInfo) on {}, trying next domain...", candidate);
    }
    return std::unexpected(fmt::format("All Binance ExchangeInfo endpoints failed. Last error: {}", last));
}

std::vector<records::TickerSnapshot> binance_parse_tickers(const Json& reply, const std::string& market_type,
                                                           std::int64_t now_ms) {
    std::vector<records::TickerSnapshot> out;
    if (!reply.is_array()) return out;
    auto num = [](const Json& e, const char* key) {
        const Json* v = member(e, key);
        return v ? decimal_field(*v).value_or(0.0) : 0.0;
    };
    // A price that is not positive reads as none given.
    auto price = [](const Json& e, const char* key) {
        const Json* v = member(e, key);
        return v ? positive_price(decimal_field(*v)).value_or(0.0) : 0.0;
    };
    for (const Json& e : reply) {
        auto symbol = text(e, "symbol");
        if (!symbol) continue;
        records::TickerSnapshot t;
        t.symbol = *symbol;
        t.market_type = market_type == "futures" ? "crypto_futures" : "crypto";
        t.price = price(e, "lastPrice");
        t.bid_price = price(e, "bidPrice");
        t.ask_price = price(e, "askPrice");
        t.price_change_percent = num(e, "priceChangePercent");
        t.price_change = num(e, "priceChange");
        t.open_price = price(e, "openPrice");
        t.high_price = price(e, "highPrice");
        t.low_price = price(e, "lowPrice");
        t.volume = num(e, "volume");
        const Json* time = member(e, "closeTime");
        if (!time) time = member(e, "time");
        t.timestamp = static_cast<std::uint64_t>(non_negative(time).value_or(now_ms));
        out.push_back(std::move(t));
    }
    return out;
}

std::expected<std::vector<records::TickerSnapshot>, std::string> binance_fetch_tickers(
    const std::string& base, const std::string& market_type, connect::WebRequestService& web,
    const std::vector<std::string>& fallbacks) {
    std::vector<std::string> domains{base};
    domains.insert(domains.end(), fallbacks.begin(), fallbacks.end());
    const char* path = market_type == "futures" ? "/fapi/v1/ticker/24hr" : "/api/v3/ticker/24hr";
    std::string last;
    for (const auto& d : domains) {
        auto resp = web.web_request(join_url(d, path), "GET", {}, std::nullopt);
        if (!resp) {
            last = fmt::format("HTTP Ticker request failed: {}", resp.error());
            continue;
        }
        if (resp->status == 200) {
            auto body = read_body(resp->body);
            if (!body) return std::unexpected(fmt::format("Failed to parse ticker snapshot: {}", body.error()));
            return binance_parse_tickers(*body, market_type);
        }
        last = fmt::format("Binance API error {}: {}", resp->status, resp->body);
        if (resp->status != 403) return std::unexpected(last);
        log::out("⚠️ BinanceSymbols: 403 Blocked on {}, trying next domain...", d);
    }
    return std::unexpected(fmt::format("All Binance ticker endpoints failed. Last error: {}", last));
}

void binance_market_snapshot(TickerTaskInputs in, std::chrono::milliseconds period, std::function<void()> ended) {
    auto loop = std::make_shared<TickerLoop>(std::move(in), period, std::move(ended));
    runtime::post_blocking([loop] { loop->first(); });
}

}  // namespace zz::providers::binance

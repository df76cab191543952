// The start-up of a Binance connection: the account's identity, balances,
// open orders and positions over the signed REST interface (Stage 0), then
// the symbol catalogue (Stage 1) and the background 24-hour tickers.
#include <chrono>
#include <cmath>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "account/connect/web_request.hpp"
#include "account/manager/market_manager.hpp"
#include "account/providers/binance/internal.hpp"
#include "account/trademanager/mod.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "runtime/runtime.hpp"

namespace zz::providers::binance {

using namespace detail;
namespace log = base::log;

namespace {

// One credential: the snake_case key wins when present, whatever it holds.
std::string credential(const std::optional<Json>& c, const char* snake, const char* camel) {
    // An empty string stands for a credential that is missing or is not text, so callers need to
    // test only for emptiness.
    if (!c || !c->is_object()) return {};
    const Json* v = member(*c, snake);
    if (!v) v = member(*c, camel);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::expected<Json, std::string> parse_body(const std::string& body) {
    // The parser throws on malformed text; catching it here lets the Stage 0 reads report a bad
    // body the same way as a failed request.
    try {
        return Json::parse(body);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// A signed GET of one Stage 0 read; the body as JSON.
std::expected<Json, std::string> signed_read(connect::WebRequestService& web, const std::string& base,
                                             const std::string& path, const std::string& key,
                                             const std::string& secret, std::string_view error_prefix) {
    // The URL is signed anew for each read because the signature covers the current time.
    auto url = signed_url(base, path, key, secret, wall_ms());
    if (!url) return std::unexpected(url.error());
    auto resp = web.web_request(url->url, "GET", {{"X-MBX-APIKEY", key}}, std::nullopt);
    if (!resp) return std::unexpected(resp.error());
    // Any status but 200 is a failure, and the venue's own reply goes into the text, as in
    // "Balance error 401: ..." followed by the body.
    if (resp->status != 200) return std::unexpected(fmt::format("{} {}: {}", error_prefix, resp->status, resp->body));
    return parse_body(resp->body);
}

std::optional<double> text_number(const Json& o, const char* key) {
    const Json* v = member(o, key);
    // A missing field gives no value instead of 0, so each caller decides whether that drops the
    // entry or takes a default.
    return v ? decimal_text(*v) : std::nullopt;
}

records::OrderStatus status_of(const std::string& s) {
    if (s == "FILLED") return records::OrderStatus::Filled;
    if (s == "CANCELED") return records::OrderStatus::Canceled;
    if (s == "REJECTED") return records::OrderStatus::Rejected;
    if (s == "EXPIRED") return records::OrderStatus::Expired;
    // Any other text counts as New, PARTIALLY_FILLED among them; `open_order` still carries the
    // executed part in `filled_quantity`.
    return records::OrderStatus::New;
}

std::optional<records::LiveOrder> open_order(const Json& e, bool futures) {
    if (!e.is_object()) return std::nullopt;
    auto id = non_negative(member(e, "orderId"));
    auto symbol = text(e, "symbol");
    auto side = text(e, "side");
    auto type = text(e, "type");
    auto status = text(e, "status");
    auto qty = text_number(e, "origQty");
    auto price = text_number(e, "price");
    // These seven fields are mandatory. An entry lacking one is dropped whole, and the lists built
    // by the bootstrap functions simply go on without it.
    if (!id || !symbol || !side || !type || !status || !qty || !price) return std::nullopt;
    records::LiveOrder o;
    // The two venues are treated differently when the time is missing: a futures order is kept
    // with timestamp 0, a spot order is dropped.
    if (futures) {
        o.timestamp = static_cast<std::uint64_t>(non_negative(member(e, "updateTime")).value_or(0));
    } else {
        auto time = non_negative(member(e, "time"));
        if (!time) return std::nullopt;
        o.timestamp = static_cast<std::uint64_t>(*time);
    }
    o.order_id = std::to_string(*id);
    o.client_order_id = text(e, "clientOrderId").value_or("");
    o.symbol = *symbol;
    // Only the exact text "BUY" makes a long order; anything else reads as short.
    o.side = *side == "BUY" ? records::TradeSide::Long : records::TradeSide::Short;
    using K = records::OrderKind;
    // The same text can mean different kinds by venue: "STOP" is a Stop order on futures, but on
    // spot it matches no branch. Whatever matches none ends up as Market.
    if (*type == "LIMIT") o.order_type = K::Limit;
    else if (!futures && (*type == "STOP_LOSS_LIMIT" || *type == "TAKE_PROFIT_LIMIT")) o.order_type = K::StopLimit;
    else if (futures && (*type == "STOP" || *type == "STOP_MARKET" || *type == "TAKE_PROFIT" ||
                         *type == "TAKE_PROFIT_MARKET"))
        o.order_type = K::Stop;
    else o.order_type = K::Market;
    o.status = status_of(*status);
    o.quantity = *qty;
    o.price = *price;
    o.stop_price = text_number(e, "stopPrice");
    o.filled_quantity = text_number(e, "executedQty").value_or(0.0);
    // An average fill price is read for futures only; a spot order carries 0 here even when part
    // of it has been executed.
    o.average_fill_price = futures ? text_number(e, "avgPrice").value_or(0.0) : 0.0;
    // The flag is taken only from a real JSON boolean; otherwise the record keeps its default.
    if (futures)
        if (const Json* r = member(e, "reduceOnly"); r && r->is_boolean()) o.reduce_only = r->get<bool>();
    o.provider = kProvider;
    return o;
}

// The balances read, and every asset held before that the venue no longer
// lists with an amount: it is spent (a fill, a withdrawal) and reads zero.
void apply_balances(trademanager::TradeManager& tm, const std::vector<records::BalanceUpdate>& kept) {
    // Balances are updated one asset at a time, so an asset that is merely left out of `kept`
    // would keep its old amount. If BTC 0.5 and USDT 100 are held and the venue now lists only
    // USDT 80, USDT is set to 80 and BTC to 0.
    std::unordered_set<std::string> listed;
    for (const auto& b : kept) listed.insert(b.asset);
    std::vector<records::BalanceUpdate> spent;
    // Assets already at zero in all three amounts are passed over, so they are not written again
    // on every read.
    for (const auto& held : tm.account_store().get_balances())
        if (!listed.contains(held.asset) && (held.total != 0 || held.available != 0 || held.locked != 0))
            spent.push_back(records::BalanceUpdate{.asset = held.asset,
                                                   .provider = kProvider,
                                                   .total = 0,
                                                   .available = 0,
                                                   .locked = 0,
                                                   .timestamp = static_cast<std::uint64_t>(wall_ms())});
    for (const auto& b : kept) tm.account_store().update_balances(b);
    for (const auto& b : spent) tm.account_store().update_balances(b);
}

// Reads balances first, then open orders, and stores each result as soon as it is there. If the
// second read fails, the new balances stay and the stored orders are left as they were.
std::expected<void, std::string> bootstrap_spot(const std::string& key, const std::string& secret,
                                                const std::string& base, connect::WebRequestService& web,
                                                trademanager::TradeManager& tm) {
    log::out("🚀 Bootstrapping Binance Spot state...");
    auto account = signed_read(web, base, "/api/v3/account", key, secret, "Balance error");
    if (!account) return std::unexpected(account.error());
    std::vector<records::BalanceUpdate> kept;
    if (const Json* list = member(*account, "balances"); list && list->is_array()) {
        for (const Json& e : *list) {
            if (!e.is_object()) continue;
            const double free = text_number(e, "free").value_or(0.0);
            const double locked = text_number(e, "locked").value_or(0.0);
            // An asset is kept when either part is positive, so one that is wholly locked in
            // orders still counts. Those dropped here are set to zero by `apply_balances` if they
            // were held before.
            if (!(free > 0 || locked > 0)) continue;
            // The total is the sum of both parts: 1.5 free and 0.5 locked give 2.0.
            kept.push_back(records::BalanceUpdate{.asset = text(e, "asset").value_or(""),
                                                  .provider = kProvider,
                                                  .total = free + locked,
                                                  .available = free,
                                                  .locked = locked});
        }
    }
    log::out("💰 BinanceSpot: Fetched {} balances", kept.size());
    apply_balances(tm, kept);
    auto orders = signed_read(web, base, "/api/v3/openOrders", key, secret, "Open orders error");
    if (!orders) return std::unexpected(orders.error());
    std::vector<records::LiveOrder> list;
    if (orders->is_array())
        for (const Json& e : *orders)
            if (auto o = binance_parse_spot_open_order(e)) list.push_back(std::move(*o));
    log::out("📝 BinanceSpot: Fetched {} open orders", list.size());
    // The list is handed over even when it is empty, which is how the store learns that no order
    // is open any more.
    tm.order_store()->replace_orders(std::move(list));
    return {};
}

// Works in three steps, balances, positions and open orders, each stored before the next request
// goes out. A failure ends the sequence but does not undo the steps already stored.
std::expected<void, std::string> bootstrap_futures(const std::string& key, const std::string& secret,
                                                   const std::string& base, connect::WebRequestService& web,
                                                   trademanager::TradeManager& tm) {
    log::out("🚀 Bootstrapping Binance Futures state...");
    auto account = signed_read(web, base, "/fapi/v2/account", key, secret, "Futures balance error");
    if (!account) return std::unexpected(account.error());
    std::vector<records::BalanceUpdate> kept;
    if (const Json* list = member(*account, "assets"); list && list->is_array()) {
        for (const Json& e : *list) {
            if (!e.is_object()) continue;
            auto wallet = text_number(e, "walletBalance");
            // The negated comparison drops zero and negative balances, and a NaN as well, which
            // `<= 0` would let through.
            if (!wallet || !(*wallet > 0)) continue;
            kept.push_back(records::BalanceUpdate{.asset = text(e, "asset").value_or(""),
                                                  .provider = kProvider,
                                                  .total = *wallet,
                                                  .available = *wallet,
                                                  .locked = 0,
                                                  .timestamp = static_cast<std::uint64_t>(wall_ms())});
        }
    }
    log::out("💰 BinanceFutures: Fetched {} balances", kept.size());
    apply_balances(tm, kept);
    auto risk = signed_read(web, base, "/fapi/v2/positionRisk", key, secret, "Futures position error");
    if (!risk) return std::unexpected(risk.error());
    std::vector<records::OpenPosition> positions;
    if (risk->is_array()) {
        for (const Json& e : *risk) {
            if (!e.is_object()) continue;
            auto amount = text_number(e, "positionAmt");
            // The venue also lists symbols without a position, with an amount of 0. They have to
            // be skipped here because `binance_parse_position_risk` would turn one into a short
            // position of volume 0.
            if (!amount || *amount == 0) continue;
            if (auto p = binance_parse_position_risk(e, wall_ms())) positions.push_back(std::move(*p));
        }
    }
    log::out("📊 BinanceFutures: Fetched {} active positions", positions.size());
    // The positions are replaced as a set, so one that was closed since the last read does not
    // need an update of its own.
    tm.position_store()->replace_positions(std::move(positions));
    auto orders = signed_read(web, base, "/fapi/v1/openOrders", key, secret, "Futures open orders error");
    if (!orders) return std::unexpected(orders.error());
    std::vector<records::LiveOrder> list;
    if (orders->is_array())
        for (const Json& e : *orders)
            if (auto o = binance_parse_futures_open_order(e)) list.push_back(std::move(*o));
    log::out("📝 BinanceFutures: Fetched {} open orders", list.size());
    tm.order_store()->replace_orders(std::move(list));
    return {};
}

}  // namespace

std::expected<SignedGet, std::string> signed_url(const std::string& base, const std::string& path,
                                                 const std::string& key, const std::string& secret,
                                                 std::int64_t now_ms) {
    // The signature is computed over exactly this text, and the URL below repeats it unchanged
    // with the signature at the end. A parameter added only to the URL would make the venue refuse
    // the request.
    const std::string query = fmt::format("timestamp={}", now_ms);
    auto sig = sign_query(secret, query);
    if (!sig) return std::unexpected(sig.error());
    return SignedGet{fmt::format("{}{}?{}&signature={}", base, path, query, *sig), key};
}

std::optional<records::LiveOrder> binance_parse_spot_open_order(const Json& e) { return open_order(e, false); }
std::optional<records::LiveOrder> binance_parse_futures_open_order(const Json& e) { return open_order(e, true); }

std::optional<records::OpenPosition> binance_parse_position_risk(const Json& e, std::int64_t now_ms) {
    auto symbol = text(e, "symbol");
    auto amount = text_number(e, "positionAmt");
    auto entry = text_number(e, "entryPrice");
    auto mark = text_number(e, "markPrice");
    auto profit = text_number(e, "unRealizedProfit");
    // Without any one of these five values the position is dropped; the side and the leverage have
    // defaults instead.
    if (!symbol || !amount || !entry || !mark || !profit) return std::nullopt;
    records::OpenPosition p;
    // The position side is part of the id because a symbol can have a long and a short position at
    // once: "BTCUSDT_LONG" and "BTCUSDT_SHORT" stay apart, and without a side the id is
    // "BTCUSDT_BOTH".
    p.position_id = fmt::format("{}_{}", *symbol, text(e, "positionSide").value_or("BOTH"));
    p.symbol = *symbol;
    p.provider = kProvider;
    // The sign of the amount carries the direction: -0.5 becomes side 1 with volume 0.5.
    p.side = *amount > 0 ? 0 : 1;
    p.volume = std::fabs(*amount);
    p.entry_price = *entry;
    p.current_price = *mark;
    p.unrealized_pnl = *profit;
    p.comment = fmt::format("Leverage: {}", text(e, "leverage").value_or("1"));
    // This is the time of the read as passed in by the caller, so reading the same position again
    // gives it a later `opened_at`.
    p.opened_at = static_cast<std::uint64_t>(now_ms);
    return p;
}

std::expected<void, std::string> binance_bootstrap_account(const std::string& key, const std::string& secret,
                                                           const std::string& base, const std::string& market_type,
                                                           connect::WebRequestService& web,
                                                           trademanager::TradeManager& tm) {
    // Only the exact text "futures" selects the futures account; any other value, an empty one
    // included, is read as spot.
    if (market_type == "futures") return bootstrap_futures(key, secret, base, web, tm);
    return bootstrap_spot(key, secret, base, web, tm);
}

// The two stages weigh differently: a failed account read is only logged and the start-up goes on,
// while a failed catalogue ends it with an error. It blocks on requests and on a sleep, so it has
// to run on a thread that may wait.
std::expected<void, std::string> binance_initialize(const BootstrapContext& ctx,
                                                    const BinanceProvider::Options& options) {
    if (ctx.api_base.empty())
        return std::unexpected(std::string("Missing API base URL. Frontend must provide the URL for this provider."));
    // The fallback addresses serve the catalogue and the tickers only; the signed account reads go
    // to `api_base` alone. Entries that are not text are skipped.
    std::vector<std::string> fallbacks;
    if (ctx.credentials && ctx.credentials->is_object())
        if (const Json* f = member(*ctx.credentials, "apiBaseFallbacks"); f && f->is_array())
            for (const Json& e : *f)
                if (e.is_string()) fallbacks.push_back(e.get<std::string>());
    // Without a market manager the status texts are dropped and the start-up continues.
    auto status = [&](std::string_view text) {
        if (ctx.market_manager) ctx.market_manager->emit_connection_status(text);
    };
    status("Initializing Binance...");
    const std::string key = credential(ctx.credentials, "api_key", "apiKey");
    const std::string secret = credential(ctx.credentials, "api_secret", "apiSecret");
    std::string account_id;
    if (ctx.credentials && ctx.credentials->is_object() && ctx.credentials->contains("uid"))
        account_id = credential(ctx.credentials, "uid", "uid");
    else if (key.size() >= 8) {
        // The last eight bytes, moved forward to a character boundary.
        std::size_t from = key.size() - 8;
        while (from < key.size() && (static_cast<unsigned char>(key[from]) & 0xC0) == 0x80) ++from;
        // With the key "ABCDEFGHIJKL", `from` is 4 and the id becomes "EFGHIJKL". A key shorter
        // than eight bytes does not get here and is given the fixed name below.
        account_id = key.substr(from);
    }
    else account_id = "Binance User";

    // Both credentials are needed to sign a request. Without them the account stage is skipped and
    // only the catalogue and the tickers are loaded.
    if (!key.empty() && !secret.empty()) {
        log::out("🚀 BinanceProvider: Stage 0 - Authenticating account state...");
        status("Authenticating account...");
        // The getter may be unset or may return null; either way the account stage is left out
        // without an error.
        auto tm = ctx.trade_manager ? ctx.trade_manager() : nullptr;
        if (tm && ctx.web_request) {
            // The identity is stored before the first request, so the account is already named if
            // the read below fails.
            tm->account_store().update_account_auth_metadata(account_id, account_id, ctx.market_type, "USDT",
                                                             "Binance", 20, kProvider);
            auto r = binance_bootstrap_account(key, secret, ctx.api_base, ctx.market_type, *ctx.web_request, *tm);
            if (!r) log::out("⚠️ BinanceProvider: Authentication bootstrap failed: {}", base::one_line(r.error()));
            else log::out("✅ BinanceProvider: Stage 0 - Account state bootstrapped");
        }
    }

    status("Fetching symbol configuration...");
    log::out("✅ BinanceProvider: Stage 1 - Initializing symbol config...");
    // The fallbacks are copied here because they are needed again for the ticker task, which then
    // takes them by move. Both structs are filled by position, and their members differ in order:
    // here the fallbacks come before the market type, there after it.
    CatalogueInputs in{ctx.api_base, fallbacks, ctx.market_type, ctx.web_request, ctx.trade_manager,
                       ctx.market_manager};
    auto snapshot = binance_symbol_stage(in);
    // Nothing after this point can work without the catalogue, as the ticker task takes its symbol
    // set from it.
    if (!snapshot) {
        log::out("⚠️ BinanceProvider: Stage 1 - Failed to fetch symbol config: {}", base::one_line(snapshot.error()));
        return std::unexpected(fmt::format("Failed to fetch Binance symbol config: {}", snapshot.error()));
    }
    // Holds the current thread between the catalogue and the first ticker request, 50 ms unless
    // the options say otherwise.
    std::this_thread::sleep_for(options.stage_pause);
    TickerTaskInputs t{ctx.api_base, ctx.market_type, std::move(fallbacks), ctx.market_manager, ctx.web_request,
                       {}, ctx.connected};
    // The names are copied into the task's own set, so the task does not depend on the snapshot
    // staying alive.
    for (const auto& s : (*snapshot)->symbols) t.symbols.insert(s.symbol);
    // The tickers are fetched in the background, so success below means that the catalogue is
    // loaded, not that any ticker has arrived.
    binance_market_snapshot(std::move(t), options.ticker_period);
    return {};
}

// The job takes the context by move and a copy of the options, and does not capture the provider
// itself, so it does not need the provider to outlive it.
void BinanceProvider::initialize(BootstrapContext context,
                                 std::function<void(std::expected<void, std::string>)> done) {
    // The REST reads block: they run on the blocking pool.
    runtime::post_blocking([ctx = std::move(context), done = std::move(done), options = options_] {
        auto r = binance_initialize(ctx, options);
        // The callback is optional and runs on the pool's thread, not on the thread that called
        // `initialize`.
        if (done) done(std::move(r));
    });
}

// Repeats only the account part of the start-up; the catalogue and the ticker task are left alone.
// If a service, the address or a credential is missing, it returns without a log line.
void BinanceProvider::reread_account(AccountReread read) {
    if (!read.web_request || !read.trade_manager || read.api_base.empty() || read.api_key.empty() ||
        read.api_secret.empty())
        return;
    runtime::post_blocking([read = std::move(read)] {
        log::out("🔄 Binance: logged on again, reading the account and its open orders again");
        // The stores still hold what was known before the connection was lost, so the zeroing in
        // `apply_balances` matters here: an asset spent in the meantime is no longer listed with
        // an amount.
        auto r = binance_bootstrap_account(read.api_key, read.api_secret, read.api_base, read.market_type,
                                           *read.web_request, *read.trade_manager);
        // The log is the only place where a failure shows, since the caller gets no result.
        // Whatever was stored before the failing request stays in place.
        if (!r) log::out("⚠️ Binance: the account could not be read again: {}", base::one_line(r.error()));
        else log::out("✅ Binance: account read again after the re-logon");
    });
}

}  // namespace zz::providers::binance

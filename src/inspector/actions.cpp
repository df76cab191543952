#include "inspector/actions.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <set>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "account/manager/market_manager.hpp"
#include "account/manager/order_price.hpp"
#include "account/trademanager/inspector.hpp"
#include "account/trademanager/mod.hpp"
#include "base/log.hpp"
#include "data/filesystem/workspace_files.hpp"
#include "data/paths/workspace.hpp"
#include "dsl/semantic/indicators.hpp"
#include "records/backtest_records.hpp"
#include "records/json/core.hpp"
#include "records/json/json.hpp"

namespace zz::inspector {

// The tools' argument records.
struct PlaceOrderArgs {
    static constexpr std::string_view kName = "PlaceOrderArgs";
    std::string symbol;
    std::string side;
    double quantity = 0;
    std::optional<double> sl_pips;
    std::optional<double> tp_pips;
};
struct ModifyOrderArgs {
    static constexpr std::string_view kName = "ModifyOrderArgs";
    std::string order_id;
    std::optional<double> sl_pips;
    std::optional<double> tp_pips;
};
BOOST_DESCRIBE_STRUCT(PlaceOrderArgs, (), (symbol, side, quantity, sl_pips, tp_pips))
BOOST_DESCRIBE_STRUCT(ModifyOrderArgs, (), (order_id, sl_pips, tp_pips))

}  // namespace zz::inspector

ZZ_JSON_FORMS(zz::inspector::PlaceOrderArgs);
ZZ_JSON_FORMS(zz::inspector::ModifyOrderArgs);

namespace zz::inspector {
namespace {

using records::OrderKind;
using records::OrderRequest;
using records::OrderSide;

std::string upper_unicode(const std::string& s) {
    std::string out;
    icu::UnicodeString::fromUTF8(s).toUpper(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (l(a[i]) != l(b[i])) return false;
    }
    return true;
}

// An optional leading "+", then digits only, within 64 bits.
std::optional<std::uint64_t> parse_id(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<std::string_view> unit_of(const std::optional<std::string>& u) {
    if (!u) return std::nullopt;
    return std::string_view(*u);
}

// The workspace operations refuse absolute paths, ".." and links leading out.
std::expected<std::filesystem::path, std::string> root() { return data::get_workspace_root(); }

std::expected<std::string, std::string> create_file(const action::CreateFile& a) {
    auto r = root();
    if (!r) return std::unexpected(r.error());
    auto made = filesystem::create_file(*r, a.path, a.content);
    if (!made) return std::unexpected(made.error());
    return fmt::format("File created: {}", a.path);
}

std::expected<std::string, std::string> read_file(const action::ReadFile& a) {
    auto r = root();
    if (!r) return std::unexpected(r.error());
    return filesystem::read_workspace_file(*r, a.path);
}

std::expected<std::string, std::string> edit_file(const action::EditFile& a) {
    auto r = root();
    if (!r) return std::unexpected(r.error());
    auto written = filesystem::update_file(*r, a.path, a.content);
    if (!written) return std::unexpected(written.error());
    return fmt::format("File saved: {}", a.path);
}

// Into the desktop trash, as the workspace's own delete does: nothing is lost
// for good by a reply of the model.
std::expected<std::string, std::string> delete_file(const action::DeleteFile& a) {
    auto r = root();
    if (!r) return std::unexpected(r.error());
    auto moved = filesystem::move_to_trash(*r, a.path);
    if (!moved) return std::unexpected(moved.error());
    return fmt::format("Moved to the trash: {}", a.path);
}

std::string upper_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The symbol's price digits as the catalogue gives them; 5 when unknown.
int price_digits(const std::shared_ptr<market::MarketManager>& market, const std::string& symbol) {
    if (market) {
        auto config = market->symbol_config(symbol);
        if (!config) config = market->symbol_config(upper_ascii(symbol));
        if (config && config->digits <= 10) return static_cast<int>(config->digits);
    }
    return 5;
}

std::string at_digits(double v, int digits) { return fmt::format("{:.{}f}", v, digits); }

std::string utc_minute(std::int64_t ms) {
    return fmt::format("{:%Y-%m-%d %H:%M}", std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)));
}

struct LiveQuote {
    std::string symbol;
    double bid = 0, ask = 0;
};

// The symbol's last quote (a broker's tick, else its ticker row), as written
// or in upper case; none without a usable bid and ask.
std::optional<LiveQuote> live_quote(const std::shared_ptr<market::MarketManager>& market, const std::string& symbol) {
    if (!market) return std::nullopt;
    for (const std::string& s : {symbol, upper_ascii(symbol)}) {
        std::optional<LiveQuote> q;
        if (auto tick = market->lookup_price(s)) q = LiveQuote{s, tick->bid, tick->ask};
        else if (auto row = market->get_price(s)) q = LiveQuote{s, row->bid_price, row->ask_price};
        if (q && q->bid > 0 && q->ask >= q->bid && std::isfinite(q->ask)) return q;
    }
    return std::nullopt;
}

std::string market_quote(const action::GetMarketQuote& a, const HostHandle& host) {
    auto market = host ? host->market_manager() : nullptr;
    if (!market) return kOffline;
    const auto q = live_quote(market, a.symbol);
    if (!q) return fmt::format("❌ No live price for {}.", a.symbol);
    const int digits = price_digits(market, q->symbol);
    return fmt::format("💹 {}: bid {}, ask {}, spread {}", q->symbol, at_digits(q->bid, digits), at_digits(q->ask, digits),
                       at_digits(q->ask - q->bid, digits));
}

std::string pending_orders(const HostHandle& host) {
    auto trade = host ? host->trade_manager() : nullptr;
    if (!trade) return kOffline;
    return trademanager::format_pending_orders(trade);
}

// One position closed, whole or in part, through the trade manager's order
// path, waiting for the broker's answer as an order does.
std::string close_one(const records::OpenPosition& p, std::uint64_t id, std::optional<double> quantity,
                      const std::shared_ptr<trademanager::TradeManager>& trade, bool& ok) {
    ok = false;
    if (quantity && !(std::isfinite(*quantity) && *quantity > 0))
        return fmt::format("❌ The quantity to close must be above zero: {}", *quantity);
    OrderRequest r;
    r.symbol = p.symbol;
    // The closing deal is the other side of the position's.
    r.side = p.side == 0 ? OrderSide::Sell : OrderSide::Buy;
    r.position_id = id;
    r.position_ids = std::vector<std::uint64_t>{id};
    if (quantity && *quantity < p.volume) {
        r.kind = OrderKind::Partial;
        r.quantity = *quantity;
        r.partial_quantity = *quantity;
    } else {
        r.kind = OrderKind::Close;
        r.quantity = p.volume;
    }
    r.comment = fmt::format("AI Close of Position #{}", id);
    auto answer = trademanager::execute_trade_action(std::move(r), trade);
    ok = answer.has_value();
    return answer ? *answer : answer.error();
}

std::string close_position(const action::ClosePosition& a, const HostHandle& host) {
    auto trade = host ? host->trade_manager() : nullptr;
    if (!trade) return kOffline;
    const auto id = parse_id(a.position_id);
    if (!id) return fmt::format("❌ Invalid ID: {}", a.position_id);
    const auto position = trade->position_store()->get_position(std::to_string(*id));
    if (!position) return fmt::format("❌ Position #{} is not open.", *id);
    bool ok = false;
    return close_one(*position, *id, a.quantity, trade, ok);
}

std::string close_all_positions(const action::CloseAllPositions& a, const HostHandle& host) {
    auto trade = host ? host->trade_manager() : nullptr;
    if (!trade) return kOffline;
    std::optional<std::uint8_t> side;
    if (a.filter_side && !a.filter_side->empty()) {
        if (iequals_ascii(*a.filter_side, "buy") || iequals_ascii(*a.filter_side, "long")) side = 0;
        else if (iequals_ascii(*a.filter_side, "sell") || iequals_ascii(*a.filter_side, "short")) side = 1;
        else return fmt::format("❌ Unknown side {}: use buy or sell.", *a.filter_side);
    }
    const std::optional<std::string> symbol =
        a.filter_symbol && !a.filter_symbol->empty() ? std::optional(upper_ascii(*a.filter_symbol)) : std::nullopt;
    std::vector<std::string> lines;
    for (const auto& p : trade->position_store()->get_positions()) {
        if (side && p.side != *side) continue;
        if (symbol && upper_ascii(p.symbol) != *symbol) continue;
        const auto id = parse_id(p.position_id);
        if (!id) {
            lines.push_back(fmt::format("❌ Invalid ID: {}", p.position_id));
            continue;
        }
        bool ok = false;
        const std::string text = close_one(p, *id, std::nullopt, trade, ok);
        lines.push_back(fmt::format("{} #{} : {}", ok ? "✅" : "❌", *id, text));
    }
    if (lines.empty()) {
        const std::string which = side ? (*side == 0 ? " buy" : " sell") : "";
        return symbol ? fmt::format("No open{} positions of {} to close.", which, *symbol)
                      : fmt::format("No open{} positions to close.", which);
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

// A summary of the chart's candles in the symbol's digits.
std::string analyze_chart(const action::AnalyzeChart& a, const HostHandle& host) {
    if (!host) return fmt::format("❌ No chart of {} is loaded.", a.symbol);
    auto candles = host->chart_candles(a.symbol, a.timeframe);
    if (!candles) return "❌ " + candles.error();
    if (candles->empty()) return fmt::format("❌ The {} {} chart holds no candles yet.", a.symbol, a.timeframe);
    const int digits = price_digits(host->market_manager(), a.symbol);
    const auto& first = candles->front();
    const auto& last = candles->back();
    double high = first.high, low = first.low;
    for (const auto& c : *candles) {
        high = std::max(high, c.high);
        low = std::min(low, c.low);
    }
    const double change = last.close - first.open;
    const std::string percent =
        first.open != 0 ? fmt::format(" ({:+.2f}%)", change / first.open * 100.0) : std::string();
    return fmt::format(
        "📊 {} {}: {} candle{} from {} to {} UTC. Last close {}, high {}, low {}, change {}{}{} since the first open.",
        a.symbol, a.timeframe, candles->size(), candles->size() == 1 ? "" : "s", utc_minute(first.time),
        utc_minute(last.time), at_digits(last.close, digits), at_digits(high, digits), at_digits(low, digits),
        change >= 0 ? "+" : "", at_digits(change, digits), percent);
}

std::string active_indicators(const action::GetActiveIndicators& a, const HostHandle& host) {
    if (!host) return fmt::format("❌ No chart of {} is loaded.", a.symbol);
    auto list = host->chart_indicators(a.symbol, a.timeframe);
    if (!list) return "❌ " + list.error();
    if (list->empty()) return fmt::format("No indicators are running on the {} {} chart.", a.symbol, a.timeframe);
    std::string out = fmt::format("📈 Indicators on the {} {} chart:", a.symbol, a.timeframe);
    for (const auto& i : *list) {
        out += fmt::format("\n- {} ({})", i.name, i.module);
        if (!i.parameters.empty() && i.parameters != "{}") out += " " + i.parameters;
    }
    return out;
}

// The strategy language's built-in functions by namespace, alias spellings
// of the indicator catalogue left out.
std::string dsl_context() {
    const semantic::SymbolTable table;
    std::map<std::string, std::set<std::string>> groups;
    for (const std::string& name : semantic::builtin_function_names(table)) {
        const auto dot = name.find('.');
        const std::string ns = dot == std::string::npos ? std::string() : name.substr(0, dot);
        if (ns == "i" || ns == "I" || ns == "indi" || ns == "Indi") continue;
        groups[ns].insert(dot == std::string::npos ? name : name.substr(dot + 1));
    }
    std::size_t total = 0;
    for (const auto& [ns, names] : groups) total += names.size();
    std::string out = fmt::format("🧩 Built-in functions of the strategy language ({}):", total);
    for (const auto& [ns, names] : groups) {
        out += "\n" + (ns.empty() ? std::string("functions") : ns) + ": ";
        bool first = true;
        for (const auto& n : names) {
            out += (first ? "" : ", ") + n;
            first = false;
        }
    }
    return out;
}

// ---- back-tests ------------------------------------------------------------

constexpr std::int64_t kDayMs = 86'400'000;

// YYYY-MM-DD as the start of that UTC day.
std::optional<std::int64_t> day_start(const std::string& text) {
    int y = 0;
    unsigned m = 0, d = 0;
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    auto digits = [&](std::size_t from, std::size_t n, auto& out) {
        auto [end, ec] = std::from_chars(text.data() + from, text.data() + from + n, out);
        return ec == std::errc() && end == text.data() + from + n;
    };
    if (!digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d)) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
    if (!ymd.ok()) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::sys_days(ymd).time_since_epoch()).count();
}

std::string utc_day(std::int64_t ms) {
    return fmt::format("{:%Y-%m-%d}", std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)));
}

std::optional<double> number_text(const std::string& text) {
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

constexpr const char* kBacktestSettings = "symbol, timeframe, from, to, balance, leverage, spread_points";

// The configuration the window's back-test form makes, from the settings the
// model gave; the words of what is wrong with them.
std::expected<records::BacktestConfig, std::string> backtest_config(const action::RunBacktest& a,
                                                                    const HostHandle& host, std::int64_t now,
                                                                    const std::string& id) {
    const std::filesystem::path path(a.strategy_path);
    if (a.strategy_path.empty()) return std::unexpected(std::string("name the compiled strategy file (.tbc)"));
    if (path.is_absolute())
        return std::unexpected(fmt::format("{} is not a path inside the workspace", a.strategy_path));
    for (const auto& part : path)
        if (part == "..") return std::unexpected(fmt::format("Path {} is outside the workspace", a.strategy_path));
    for (const auto& [k, v] : a.parameters) {
        static const std::set<std::string> kKnown = {"symbol", "timeframe", "from", "to", "balance", "leverage",
                                                     "spread_points"};
        if (!kKnown.contains(k)) return std::unexpected(fmt::format("unknown setting '{}' (the settings are {})", k, kBacktestSettings));
    }
    auto setting = [&](const char* key) -> std::optional<std::string> {
        auto it = a.parameters.find(key);
        if (it == a.parameters.end() || it->second.empty()) return std::nullopt;
        return it->second;
    };
    const auto symbol_text = setting("symbol");
    if (!symbol_text) return std::unexpected(std::string("name the symbol to test on (the setting symbol)"));
    const std::string symbol = upper_ascii(*symbol_text);
    const std::string timeframe = setting("timeframe").value_or("1m");
    const std::int64_t today = now - now % kDayMs;
    const std::string from_text = setting("from").value_or(utc_day(today - 7 * kDayMs));
    const std::string to_text = setting("to").value_or(utc_day(today));
    const auto from = day_start(from_text);
    if (!from) return std::unexpected(fmt::format("the first day '{}' is not a date (YYYY-MM-DD)", from_text));
    const auto to = day_start(to_text);
    if (!to) return std::unexpected(fmt::format("the last day '{}' is not a date (YYYY-MM-DD)", to_text));
    if (*to < *from) return std::unexpected(fmt::format("the last day {} comes before the first {}", to_text, from_text));
    if (*from >= now) return std::unexpected(fmt::format("the first day {} is in the future", from_text));
    const auto balance = number_text(setting("balance").value_or("10000"));
    if (!balance || !(*balance > 0)) return std::unexpected(std::string("the balance must be a positive number"));
    const auto leverage = number_text(setting("leverage").value_or("100"));
    if (!leverage || !(*leverage >= 1)) return std::unexpected(std::string("the leverage must be 1 or more"));

    auto market = host ? host->market_manager() : nullptr;
    const int digits = price_digits(market, symbol);
    double spread_points = 0;
    if (auto typed = setting("spread_points")) {
        const auto v = number_text(*typed);
        if (!v || !(*v >= 0)) return std::unexpected(std::string("the spread must be 0 or more points"));
        spread_points = *v;
    } else {
        // The symbol's own spread, as the window's form takes it.
        const auto q = live_quote(market, symbol);
        if (!q) return std::unexpected(fmt::format("{} has no price yet: give the spread in points (spread_points)", symbol));
        spread_points = std::round((q->ask - q->bid) * std::pow(10.0, digits));
    }

    records::BacktestConfig c;
    c.start_time = *from;
    c.end_time = std::min(*to + kDayMs, now);
    c.symbol = symbol;
    c.timeframe = timeframe;
    c.tick_data = false;
    c.spread_model = records::SpreadModel{records::spread_model::Fixed{spread_points / std::pow(10.0, digits)}};
    c.initial_balance = *balance;
    c.leverage = *leverage;
    c.max_positions = 10;
    c.position_sizing = records::PositionSizing{records::position_sizing::Custom{"strategy"}};
    c.max_drawdown = 100;
    c.daily_loss_limit = 100;
    c.risk_per_trade = 1;
    c.parallel_threads = 1;
    c.memory_limit_gb = 1;
    c.cache_size_mb = 64;
    c.real_time_updates = true;
    c.backtest_id = id;
    records::BatchIndicatorRequest strategy;
    strategy.tbc_path = path.lexically_normal().string();
    strategy.instance_id = "chart_tester_0__" + id;
    c.strategy_request = std::move(strategy);
    return c;
}

// The figures of a result in words, as the back-test panel names them.
std::string backtest_words(const std::string& path, const records::BacktestConfig& c, const nlohmann::json& r) {
    auto num = [&](const char* key, int decimals) {
        auto it = r.find(key);
        if (it == r.end() || !it->is_number()) return std::string("—");
        return fmt::format("{:.{}f}", it->get<double>(), decimals);
    };
    auto count = [&](const char* key) {
        auto it = r.find(key);
        return it != r.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : std::uint64_t(0);
    };
    const bool cancelled = r.value("cancelled", false);
    return fmt::format(
        "📊 Back-test of {} on {} {} from {} to {}{}: total return {} %, maximum drawdown {} %, {} trades ({} won, {} "
        "lost), win rate {} %, profit factor {}, Sharpe ratio {}, largest win {}, largest loss {}; {} one-minute "
        "candles replayed.",
        path, c.symbol, c.timeframe, utc_day(c.start_time), utc_day(c.end_time - 1), cancelled ? " (cancelled)" : "",
        num("totalReturn", 2), num("maxDrawdown", 2), count("totalTrades"), count("winningTrades"),
        count("losingTrades"), num("winRate", 2), num("profitFactor", 2), num("sharpeRatio", 2), num("largestWin", 2),
        num("largestLoss", 2), count("candlesProcessed"));
}

std::string run_backtest(const action::RunBacktest& a, const HostHandle& host) {
    if (!host) return "❌ Back-test not run: the back-tester is not available.";
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // No "_" in a run id: the tester builds instance names with it.
    static std::atomic<std::uint64_t> runs{0};
    const std::string id = fmt::format("ai{}n{}", now, ++runs);
    auto config = backtest_config(a, host, now, id);
    if (!config) return fmt::format("❌ Back-test not run: {}.", config.error());
    base::log::out("⚡ AI triggered backtest: {} with {} parameters", a.strategy_path, a.parameters.size());
    auto result = host->run_backtest(*config);
    if (!result) return fmt::format("❌ Back-test of {} failed: {}", a.strategy_path, result.error());
    auto parsed = nlohmann::json::parse(*result, nullptr, false);
    if (!parsed.is_object()) return fmt::format("❌ Back-test of {} failed: its result could not be read", a.strategy_path);
    return backtest_words(a.strategy_path, *config, parsed);
}

std::string open_positions(const HostHandle& host) {
    auto trade = host ? host->trade_manager() : nullptr;
    if (!trade) return kOffline;
    return trademanager::format_open_positions(trade);
}

std::string place_order(action::PlaceOrder a, const HostHandle& host) {
    const std::string kind = upper_unicode(a.order_type);
    std::optional<double> price;
    {
        auto market = host ? host->market_manager() : nullptr;
        if (market) {
            auto [sl, tp] = market::resolve_sl_tp_prices(*market, a.symbol, a.side, a.sl, a.tp,
                                                         unit_of(a.sl_offset_type), unit_of(a.tp_offset_type),
                                                         std::nullopt);
            a.sl = sl;
            a.tp = tp;
        }
        if (kind == "STOP" || kind == "LIMIT") {
            if (!market) return "❌ Market data unavailable.";
            auto p = market::resolve_order_price(*market, a.symbol, kind, a.side, a.price, unit_of(a.price_offset_type));
            if (!p) return p.error();
            price = *p;
        }
    }
    auto trade = host ? host->trade_manager() : nullptr;
    if (!trade) return kOffline;
    OrderRequest r;
    r.kind = kind == "STOP" ? OrderKind::Stop : kind == "LIMIT" ? OrderKind::Limit : OrderKind::Market;
    r.side = iequals_ascii(a.side, "short") || iequals_ascii(a.side, "sell") ? OrderSide::Sell : OrderSide::Buy;
    r.symbol = a.symbol;
    r.quantity = a.quantity;
    r.price = price;
    r.stop_loss = a.sl;
    r.take_profit = a.tp;
    auto answer = trademanager::execute_trade_action(std::move(r), trade);
    return answer ? *answer : answer.error();
}

// Distances given with a unit become levels around the position's reference
// price: a buy's stop below it and its target above, a sell's the other way.
// Nothing when the position or a price is not known.
std::expected<std::pair<std::optional<double>, std::optional<double>>, std::string> levels_for_position(
    const action::ModifyOrder& a, std::uint64_t id, const std::shared_ptr<trademanager::TradeManager>& trade,
    const HostHandle& host) {
    if (!(a.sl && a.sl_offset_type) && !(a.tp && a.tp_offset_type)) return std::pair{a.sl, a.tp};
    const auto position = trade->position_store()->get_position(std::to_string(id));
    if (!position) return std::unexpected(std::string("position not found"));
    auto market = host ? host->market_manager() : nullptr;
    const auto ref = market ? market::reference_price(*market, position->symbol) : std::nullopt;
    if (!ref) return std::unexpected(fmt::format("no live price for {}", position->symbol));
    const bool buy = position->side == 0;
    auto level = [&](const std::optional<double>& v, const std::optional<std::string>& unit, bool below) {
        if (!v || !unit) return v;
        const double d = market::pips_to_price(position->symbol, std::string_view(*unit), *v);
        return std::optional<double>(std::max(below ? *ref - d : *ref + d, 0.0001));
    };
    return std::pair{level(a.sl, a.sl_offset_type, buy), level(a.tp, a.tp_offset_type, !buy)};
}

std::string modify_order(const action::ModifyOrder& a, const HostHandle& host) {
    auto trade = host ? host->trade_manager() : nullptr;
    if (!trade) return kOffline;
    std::vector<std::string> lines;
    for (const auto& text : a.order_ids) {
        const auto id = parse_id(text);
        if (!id) {
            lines.push_back(fmt::format("❌ Invalid ID: {}", text));
            continue;
        }
        auto levels = levels_for_position(a, *id, trade, host);
        if (!levels) {
            lines.push_back(fmt::format("❌ #{} : {}", *id, levels.error()));
            continue;
        }
        OrderRequest r;
        r.modify_target = records::ModifyTarget::Position;
        r.position_id = *id;
        r.new_stop_loss = levels->first;
        r.new_take_profit = levels->second;
        r.symbol = "RESOLVE";
        r.comment = fmt::format("AI Modification of Position #{}", *id);
        r.quantity = 0;
        r.side = OrderSide::Buy;
        r.kind = (levels->first || !levels->second) ? OrderKind::ModifyStopLoss : OrderKind::ModifyTakeProfit;
        auto answer = trademanager::execute_trade_action(std::move(r), trade);
        lines.push_back(answer ? fmt::format("✅ #{} : {}", *id, *answer) : fmt::format("❌ #{} : {}", *id, answer.error()));
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

template <class T>
constexpr std::string_view kind_name();
#define ZZ_ACTION_NAME(T) \
    template <>           \
    constexpr std::string_view kind_name<action::T>() { return #T; }
ZZ_ACTION_NAME(CreateFile)
ZZ_ACTION_NAME(EditFile)
ZZ_ACTION_NAME(ReadFile)
ZZ_ACTION_NAME(DeleteFile)
ZZ_ACTION_NAME(AnalyzeChart)
ZZ_ACTION_NAME(RunBacktest)
ZZ_ACTION_NAME(ShowMessage)
ZZ_ACTION_NAME(UpdateUI)
ZZ_ACTION_NAME(StreamResponse)
ZZ_ACTION_NAME(PlaceOrder)
ZZ_ACTION_NAME(ModifyOrder)
ZZ_ACTION_NAME(ClosePosition)
ZZ_ACTION_NAME(CloseAllPositions)
ZZ_ACTION_NAME(GetMarketQuote)
ZZ_ACTION_NAME(GetOpenPositions)
ZZ_ACTION_NAME(GetPendingOrders)
ZZ_ACTION_NAME(GetDSLContext)
ZZ_ACTION_NAME(GetActiveIndicators)
#undef ZZ_ACTION_NAME

}  // namespace

std::string action_name(const AIAction& a) {
    return std::visit([](const auto& v) { return std::string(kind_name<std::decay_t<decltype(v)>>()); }, a);
}

bool action_implemented(const AIAction& a) {
    return !std::holds_alternative<action::UpdateUI>(a) && !std::holds_alternative<action::StreamResponse>(a);
}

std::string action_failure_words(const AIAction& a) {
    if (std::holds_alternative<action::CreateFile>(a)) return "The file was not created";
    if (std::holds_alternative<action::EditFile>(a)) return "The file was not saved";
    if (std::holds_alternative<action::ReadFile>(a)) return "The file was not read";
    if (std::holds_alternative<action::DeleteFile>(a)) return "The file was not moved to the trash";
    return "The action failed";
}

std::string TradingError::debug() const {
    std::string quoted;
    records::json::append_escaped(quoted, message);
    return "TradingError(" + quoted + ")";
}

std::expected<std::string, std::string> execute_ai_action(AIAction a, const HostHandle& host) {
    if (auto* c = std::get_if<action::CreateFile>(&a)) return create_file(*c);
    if (auto* r = std::get_if<action::ReadFile>(&a)) return read_file(*r);
    if (auto* p = std::get_if<action::PlaceOrder>(&a)) return place_order(std::move(*p), host);
    if (auto* m = std::get_if<action::ModifyOrder>(&a)) return modify_order(*m, host);
    if (std::holds_alternative<action::GetOpenPositions>(a)) return open_positions(host);
    if (auto* e = std::get_if<action::EditFile>(&a)) return edit_file(*e);
    if (auto* d = std::get_if<action::DeleteFile>(&a)) return delete_file(*d);
    if (auto* c = std::get_if<action::ClosePosition>(&a)) return close_position(*c, host);
    if (auto* c = std::get_if<action::CloseAllPositions>(&a)) return close_all_positions(*c, host);
    if (std::holds_alternative<action::GetPendingOrders>(a)) return pending_orders(host);
    if (auto* q = std::get_if<action::GetMarketQuote>(&a)) return market_quote(*q, host);
    if (auto* c = std::get_if<action::AnalyzeChart>(&a)) return analyze_chart(*c, host);
    if (auto* i = std::get_if<action::GetActiveIndicators>(&a)) return active_indicators(*i, host);
    if (std::holds_alternative<action::GetDSLContext>(a)) return dsl_context();
    if (auto* b = std::get_if<action::RunBacktest>(&a)) return run_backtest(*b, host);
    // Shown in the chat as the assistant's note.
    if (auto* m = std::get_if<action::ShowMessage>(&a)) return "💬 " + m->message;
    return std::string(kNotImplemented);
}

namespace {

std::expected<std::string, std::string> run_tool_action(const std::shared_ptr<AIAssistant>& assistant, AIAction a) {
    auto result = execute_ai_action(std::move(a), assistant->current_app_state());
    if (!result) return std::unexpected(TradingError{result.error()}.display());
    std::string out;
    records::json::append_escaped(out, *result);
    return out;
}

class PlaceOrderTool final : public agent::Tool {
public:
    explicit PlaceOrderTool(std::shared_ptr<AIAssistant> a) : assistant_(std::move(a)) {}
    std::string name() const override { return "place_order"; }
    agent::ToolDefinition definition(std::string_view) const override {
        return {"place_order", "Place a trade. MANDATORY: ask for quantity and symbol if not provided in context.",
                R"({"properties":{"quantity":{"type":"number"},"side":{"enum":["BUY","SELL"],"type":"string"},)"
                R"("sl_pips":{"type":"number"},"symbol":{"type":"string"},"tp_pips":{"type":"number"}},)"
                R"("required":["symbol","side","quantity"],"type":"object"})"};
    }
    std::expected<std::string, std::string> call(std::string_view arguments) const override {
        auto args = records::read_json<PlaceOrderArgs>(arguments);
        if (!args) return std::unexpected(args.error());
        action::PlaceOrder p;
        p.symbol = upper_unicode(args->symbol);
        p.side = upper_unicode(args->side);
        p.quantity = args->quantity;
        p.order_type = "MARKET";
        p.sl = args->sl_pips;
        p.sl_offset_type = "pips";
        p.tp = args->tp_pips;
        p.tp_offset_type = "pips";
        return run_tool_action(assistant_, std::move(p));
    }

private:
    std::shared_ptr<AIAssistant> assistant_;
};

class ModifyOrderTool final : public agent::Tool {
public:
    explicit ModifyOrderTool(std::shared_ptr<AIAssistant> a) : assistant_(std::move(a)) {}
    std::string name() const override { return "modify_order"; }
    agent::ToolDefinition definition(std::string_view) const override {
        return {"modify_order", "Adjust SL/TP levels in pips/points for an existing order or position.",
                R"({"properties":{"order_id":{"type":"string"},"sl_pips":{"type":"number"},)"
                R"("tp_pips":{"type":"number"}},"required":["order_id"],"type":"object"})"};
    }
    std::expected<std::string, std::string> call(std::string_view arguments) const override {
        auto args = records::read_json<ModifyOrderArgs>(arguments);
        if (!args) return std::unexpected(args.error());
        action::ModifyOrder m;
        m.order_ids = {args->order_id};
        m.sl = args->sl_pips;
        m.sl_offset_type = "pips";
        m.tp = args->tp_pips;
        m.tp_offset_type = "pips";
        return run_tool_action(assistant_, std::move(m));
    }

private:
    std::shared_ptr<AIAssistant> assistant_;
};

class GetPositionsTool final : public agent::Tool {
public:
    explicit GetPositionsTool(std::shared_ptr<AIAssistant> a) : assistant_(std::move(a)) {}
    std::string name() const override { return "get_positions"; }
    agent::ToolDefinition definition(std::string_view) const override {
        return {"get_positions", "List all currently open positions and their performance.",
                R"({"properties":{},"type":"object"})"};
    }
    std::expected<std::string, std::string> call(std::string_view arguments) const override {
        // No fields: any object, its members skipped.
        auto args = records::read_json<std::map<std::string, records::json::JsonValue>>(arguments);
        if (!args) return std::unexpected(args.error());
        return run_tool_action(assistant_, action::GetOpenPositions{});
    }

private:
    std::shared_ptr<AIAssistant> assistant_;
};

}  // namespace

std::vector<std::shared_ptr<const agent::Tool>> trading_tools(std::shared_ptr<AIAssistant> assistant) {
    return {std::make_shared<PlaceOrderTool>(assistant), std::make_shared<ModifyOrderTool>(assistant),
            std::make_shared<GetPositionsTool>(assistant)};
}

}  // namespace zz::inspector

#include "inspector/actions.hpp"

#include <charconv>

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
    return std::holds_alternative<action::CreateFile>(a) || std::holds_alternative<action::ReadFile>(a) ||
           std::holds_alternative<action::PlaceOrder>(a) || std::holds_alternative<action::ModifyOrder>(a) ||
           std::holds_alternative<action::GetOpenPositions>(a);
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

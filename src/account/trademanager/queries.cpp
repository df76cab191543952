#include "account/trademanager/queries.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "account/trademanager/history/tickets.hpp"
#include "account/trademanager/mod.hpp"
#include "base/text.hpp"

namespace zz::trademanager {
namespace {

std::mutex g_runs_mutex;
std::shared_ptr<const BacktestRuns> g_runs;

std::shared_ptr<const BacktestRuns> runs() {
    std::lock_guard lock(g_runs_mutex);
    return g_runs;
}

bool is(const std::string& key, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), key) != names.end();
}

// Runs `read` on the account's back-test run; false when there is none.
template <class F>
bool with_run(const std::string& run_id, F&& read) {
    auto r = runs();
    return r && r->read_run(run_id, std::function<void(const SimulatedRun&)>(std::forward<F>(read)));
}

double number_or_zero(std::string_view text) {
    double v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() ? v : 0.0;
}

// The first word after the first "Bot Magic: " of a comment, as a number.
double magic_of(const std::optional<std::string>& comment) {
    if (!comment) return 0;
    static constexpr std::string_view kMarker = "Bot Magic: ";
    auto pos = comment->find(kMarker);
    if (pos == std::string::npos) return 0;
    std::size_t start = pos + kMarker.size();
    while (start < comment->size() && std::isspace(static_cast<unsigned char>((*comment)[start]))) ++start;
    std::size_t end = start;
    while (end < comment->size() && !std::isspace(static_cast<unsigned char>((*comment)[end]))) ++end;
    return number_or_zero(std::string_view(*comment).substr(start, end - start));
}

// Sorted oldest first; a negative index counts from the end, one before the
// start gives the first, one past the end nothing.
template <class T, class Time>
const T* at_index(std::vector<T>& list, Time time, std::int32_t index) {
    std::stable_sort(list.begin(), list.end(), [&](const T& a, const T& b) { return time(a) < time(b); });
    if (list.empty()) return nullptr;
    std::int64_t i = index;
    if (i < 0) i = std::max<std::int64_t>(0, static_cast<std::int64_t>(list.size()) + i);
    if (i >= static_cast<std::int64_t>(list.size())) return nullptr;
    return &list[static_cast<std::size_t>(i)];
}

// The language's order type of a pending order: 2 buy limit, 3 sell limit,
// 4 buy stop, 5 sell stop (0 buy, 1 sell at market).
double order_type_code(bool sell, bool stop, bool market = false) {
    return (market ? 0.0 : stop ? 4.0 : 2.0) + (sell ? 1.0 : 0.0);
}

template <class T>
const T* sim_at(const std::vector<T>& list, std::int32_t ticket, std::int32_t index) {
    if (ticket == -1) {
        if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return nullptr;
        return &list[static_cast<std::size_t>(index)];
    }
    for (const auto& e : list)
        if (e.ticket == ticket) return &e;
    return nullptr;
}

template <class T>
std::int32_t sim_ticket_at(const std::vector<T>& list, std::int32_t index) {
    if (list.empty()) return -1;
    std::int64_t i = index;
    if (i < 0) i = std::max<std::int64_t>(0, static_cast<std::int64_t>(list.size()) + i);
    if (i >= static_cast<std::int64_t>(list.size())) return -1;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(list[static_cast<std::size_t>(i)].ticket));
}

bool sim_position_passes(const SimulatedPosition& p, const std::string& symbol, std::int32_t direction,
                         double magic) {
    if (!symbol.empty() && symbol != "Symbol" && symbol != p.symbol) return false;
    if (magic != -1 && !(p.magic && *p.magic == magic)) return false;
    if (direction == 1 && p.side != 1) return false;
    if (direction == 0 && p.side != 0) return false;
    return true;
}

bool live_position_passes(const records::OpenPosition& p, const std::string& symbol, std::int32_t direction,
                          double magic) {
    if (!symbol.empty() && symbol != p.symbol) return false;
    if (magic != -1 && !(p.comment && comment_has_magic(*p.comment, magic))) return false;
    return direction == -1 || direction == p.side;
}

std::optional<records::LiveOrder> live_order(const OrderStore& store, std::int32_t ticket, std::int32_t index) {
    auto orders = store.get_orders();
    if (ticket == -1) {
        std::stable_sort(orders.begin(), orders.end(),
                         [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
        if (index < 0 || static_cast<std::size_t>(index) >= orders.size()) return std::nullopt;
        return orders[static_cast<std::size_t>(index)];
    }
    auto id = id_for_ticket(TicketKind::Order, ticket);
    if (!id) return std::nullopt;
    for (auto& o : orders)
        if (o.order_id == *id) return o;
    return std::nullopt;
}

std::optional<records::OpenPosition> live_position(const PositionStore& store, std::int32_t ticket,
                                                   std::int32_t index) {
    auto positions = store.get_positions();
    if (ticket == -1) {
        const auto* p = at_index(positions, [](const auto& x) { return x.opened_at; }, index);
        if (!p) return std::nullopt;
        return *p;
    }
    auto id = id_for_ticket(TicketKind::Position, ticket);
    if (!id) return std::nullopt;
    for (auto& p : positions)
        if (p.position_id == *id) return p;
    return std::nullopt;
}

}  // namespace

void set_backtest_runs(std::shared_ptr<const BacktestRuns> r) {
    std::lock_guard lock(g_runs_mutex);
    g_runs = std::move(r);
}

std::optional<std::string> tester_run_id(const std::optional<std::string>& account_id) {
    if (!account_id || account_id->size() < 7 || !account_id->starts_with("tester_")) return std::nullopt;
    std::string_view rest = std::string_view(*account_id).substr(7);
    return std::string(rest.substr(0, rest.find('_')));
}

std::int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

// ---- orders ---------------------------------------------------------------

std::int32_t TradeManager::order_count(const AccountId& account) const {
    if (auto run = tester_run_id(account)) {
        std::int32_t n = 0;
        with_run(*run, [&](const SimulatedRun& r) { n = static_cast<std::int32_t>(r.pending_orders.size()); });
        return n;
    }
    return static_cast<std::int32_t>(order_store_->get_orders().size());
}

double TradeManager::order_double(const AccountId& account, std::int32_t ticket, const std::string& key_in,
                                  std::int32_t index) const {
    const std::string key = base::upper_ascii(key_in);
    if (auto run = tester_run_id(account)) {
        double v = -1.0;
        with_run(*run, [&](const SimulatedRun& r) {
            const SimulatedOrder* o = sim_at(r.pending_orders, ticket, index);
            if (!o) return;
            if (is(key, {"SL", "STOPLOSS"})) v = o->stop_loss.value_or(0);
            else if (is(key, {"TP", "TAKEPROFIT"})) v = o->take_profit.value_or(0);
            else if (is(key, {"ID", "TICKET"})) v = static_cast<double>(o->ticket);
            else if (is(key, {"SIZE", "VOLUME"})) v = o->volume;
            else if (is(key, {"TIME", "PLACEDTIME"})) v = static_cast<double>(o->time);
            else if (is(key, {"PRICE", "OPENPRICE"})) v = o->price;
            else if (is(key, {"MAGIC", "MAGICNUMBER"})) v = o->magic.value_or(0);
            else if (is(key, {"SIDE", "DIRECTION"})) v = o->side == 1 ? 1.0 : 0.0;
            else if (key == "TYPE") v = order_type_code(o->side == 1, o->is_stop);
            else v = 0.0;
        });
        return v;
    }
    auto o = live_order(*order_store_, ticket, index);
    if (!o) return 0.0;
    if (is(key, {"SL", "STOPLOSS"})) return o->stop_loss.value_or(0);
    if (is(key, {"TP", "TAKEPROFIT"})) return o->take_profit.value_or(0);
    if (key == "ID") return number_or_zero(o->order_id);
    if (key == "TICKET") return ticket_for(TicketKind::Order, o->order_id);
    if (is(key, {"SIZE", "VOLUME"})) return o->quantity;
    if (is(key, {"TIME", "PLACEDTIME"})) return static_cast<double>(o->timestamp);
    if (is(key, {"PRICE", "OPENPRICE"})) return o->price.value_or(0);
    if (is(key, {"MAGIC", "MAGICNUMBER"})) return o->magic.value_or(0);
    if (key == "STOPPRICE") return o->stop_price.value_or(0);
    if (is(key, {"EXPIRY", "EXPIRATION"})) return static_cast<double>(o->expiry.value_or(0));
    const bool sell = o->side == records::TradeSide::Short;
    if (is(key, {"SIDE", "DIRECTION"})) return sell ? 1.0 : 0.0;
    if (key == "TYPE") {
        using K = records::OrderKind;
        switch (o->order_type) {
            case K::Market: return order_type_code(sell, false, true);
            case K::Limit: return order_type_code(sell, false);
            case K::Stop:
            case K::StopLimit:
            case K::TrailingStop: return order_type_code(sell, true);
            default: return -1.0;
        }
    }
    return 0.0;
}

std::int32_t TradeManager::order_int(const AccountId& account, std::int32_t ticket, const std::string& key,
                                     std::int32_t index) const {
    return saturate_i32(order_double(account, ticket, key, index));
}

std::string TradeManager::order_string(const AccountId& account, std::int32_t ticket, const std::string& key_in,
                                       std::int32_t index) const {
    const std::string key = base::upper_ascii(key_in);
    if (auto run = tester_run_id(account)) {
        std::string v;
        with_run(*run, [&](const SimulatedRun& r) {
            const SimulatedOrder* o = sim_at(r.pending_orders, ticket, index);
            if (!o) return;
            if (key == "SYMBOL") v = o->symbol;
            else if (key == "COMMENT") v = o->comment.value_or("");
        });
        return v;
    }
    auto o = live_order(*order_store_, ticket, index);
    if (!o || key != "SYMBOL") return {};
    return o->symbol;
}

std::int32_t TradeManager::order_get_ticket(const AccountId& account, std::int32_t index) const {
    if (auto run = tester_run_id(account)) {
        std::int32_t t = -1;
        with_run(*run, [&](const SimulatedRun& r) { t = sim_ticket_at(r.pending_orders, index); });
        return t;
    }
    auto orders = order_store_->get_orders();
    const auto* o = at_index(orders, [](const auto& x) { return x.timestamp; }, index);
    return o ? ticket_for(TicketKind::Order, o->order_id) : -1;
}

// ---- positions ------------------------------------------------------------

std::int32_t TradeManager::position_count(const AccountId& account, const std::string& symbol,
                                          std::int32_t direction, double magic) const {
    if (auto run = tester_run_id(account)) {
        std::int32_t n = 0;
        with_run(*run, [&](const SimulatedRun& r) {
            for (const auto& p : r.open_positions) n += sim_position_passes(p, symbol, direction, magic);
        });
        return n;
    }
    std::int32_t n = 0;
    for (const auto& p : position_store_->get_positions()) n += live_position_passes(p, symbol, direction, magic);
    return n;
}

bool TradeManager::position_exists(const AccountId& account, const std::string& symbol, std::int32_t direction,
                                   double magic) const {
    return position_count(account, symbol, direction, magic) > 0;
}

std::int32_t TradeManager::position_ticket(const AccountId& account, const std::string& symbol,
                                           std::int32_t direction, double magic) const {
    if (auto run = tester_run_id(account)) {
        std::int32_t t = -1;
        with_run(*run, [&](const SimulatedRun& r) {
            for (const auto& p : r.open_positions)
                if (sim_position_passes(p, symbol, direction, magic)) {
                    t = static_cast<std::int32_t>(static_cast<std::uint32_t>(p.ticket));
                    return;
                }
        });
        return t;
    }
    auto positions = position_store_->get_positions();
    std::stable_sort(positions.begin(), positions.end(),
                     [](const auto& a, const auto& b) { return a.opened_at < b.opened_at; });
    for (const auto& p : positions)
        if (live_position_passes(p, symbol, direction, magic)) return ticket_for(TicketKind::Position, p.position_id);
    return -1;
}

double TradeManager::position_average_price(const AccountId& account, const std::string& symbol,
                                             std::int32_t direction, double magic) const {
    double volume = 0, weighted = 0;
    if (auto run = tester_run_id(account)) {
        with_run(*run, [&](const SimulatedRun& r) {
            for (const auto& p : r.open_positions)
                if (sim_position_passes(p, symbol, direction, magic)) {
                    volume += p.volume;
                    weighted += p.volume * p.open_price;
                }
        });
    } else {
        for (const auto& p : position_store_->get_positions())
            if (live_position_passes(p, symbol, direction, magic)) {
                volume += p.volume;
                weighted += p.volume * p.entry_price;
            }
    }
    return volume > 0 ? weighted / volume : 0.0;
}

double TradeManager::position_double(const AccountId& account, std::int32_t ticket, const std::string& key_in,
                                     std::int32_t index) const {
    const std::string key = base::upper_ascii(key_in);
    if (auto run = tester_run_id(account)) {
        double v = -1.0;
        with_run(*run, [&](const SimulatedRun& r) {
            const SimulatedPosition* p = sim_at(r.open_positions, ticket, index);
            if (!p) return;
            if (is(key, {"SL", "STOPLOSS"})) v = p->stop_loss.value_or(0);
            else if (is(key, {"TP", "TAKEPROFIT"})) v = p->take_profit.value_or(0);
            else if (is(key, {"ID", "TICKET", "TICKET_ID"})) v = static_cast<double>(p->ticket);
            else if (is(key, {"BID", "ASK", "PRICE_CURRENT"})) v = r.last_price;
            else if (is(key, {"SIZE", "VOLUME"})) v = p->volume;
            else if (is(key, {"TIME", "OPENTIME", "OPEN_TIME"})) v = static_cast<double>(p->time);
            else if (is(key, {"SIDE", "TYPE", "DIRECTION"})) v = p->side == 1 ? 1.0 : 0.0;
            else if (is(key, {"PRICE", "OPENPRICE", "PRICE_OPEN"})) v = p->open_price;
            else if (key == "PROFIT") v = p->profit;
            else if (key == "COMMISSION") v = p->commission;
            else if (is(key, {"MAGIC", "MAGICNUMBER"})) v = p->magic.value_or(0);
            else if (key == "DURATION") v = static_cast<double>(p->duration) / 1000.0;
            else v = 0.0;
        });
        return v;
    }
    auto p = live_position(*position_store_, ticket, index);
    if (!p) return 0.0;
    if (is(key, {"SL", "STOPLOSS"})) return p->stop_loss.value_or(0);
    if (is(key, {"TP", "TAKEPROFIT"})) return p->take_profit.value_or(0);
    if (key == "ID") return number_or_zero(p->position_id);
    if (is(key, {"TICKET", "TICKET_ID"})) return ticket_for(TicketKind::Position, p->position_id);
    if (is(key, {"BID", "ASK", "PRICE_CURRENT"})) return p->current_price;
    if (is(key, {"SIZE", "VOLUME"})) return p->volume;
    if (is(key, {"TIME", "OPENTIME", "OPEN_TIME"})) return static_cast<double>(p->opened_at);
    if (is(key, {"SIDE", "TYPE", "DIRECTION"})) return p->side == 1 ? 1.0 : 0.0;
    if (is(key, {"PRICE", "OPENPRICE", "PRICE_OPEN"})) return p->entry_price;
    if (key == "PROFIT") return p->unrealized_pnl;
    if (key == "COMMISSION") return p->commission;
    if (key == "SWAP") return p->swap;
    if (is(key, {"MAGIC", "MAGICNUMBER"})) return magic_of(p->comment);
    return 0.0;
}

std::int32_t TradeManager::position_int(const AccountId& account, std::int32_t ticket, const std::string& key,
                                        std::int32_t index) const {
    return saturate_i32(position_double(account, ticket, key, index));
}

std::string TradeManager::position_string(const AccountId& account, std::int32_t ticket, const std::string& key_in,
                                          std::int32_t index) const {
    const std::string key = base::upper_ascii(key_in);
    if (auto run = tester_run_id(account)) {
        std::string v;
        with_run(*run, [&](const SimulatedRun& r) {
            const SimulatedPosition* p = sim_at(r.open_positions, ticket, index);
            if (!p) return;
            if (key == "SYMBOL") v = p->symbol;
            else if (key == "COMMENT") v = p->comment.value_or("");
        });
        return v;
    }
    auto p = live_position(*position_store_, ticket, index);
    if (!p) return {};
    if (key == "SYMBOL") return p->symbol;
    if (key == "COMMENT") return p->comment.value_or("");
    if (key == "PROVIDER") return p->provider;
    return {};
}

std::int32_t TradeManager::position_get_ticket(const AccountId& account, std::int32_t index) const {
    if (auto run = tester_run_id(account)) {
        std::int32_t t = -1;
        with_run(*run, [&](const SimulatedRun& r) { t = sim_ticket_at(r.open_positions, index); });
        return t;
    }
    auto positions = position_store_->get_positions();
    const auto* p = at_index(positions, [](const auto& x) { return x.opened_at; }, index);
    return p ? ticket_for(TicketKind::Position, p->position_id) : -1;
}

// ---- deals and history ----------------------------------------------------

double TradeManager::deal_value(const AccountId& account, std::int32_t ticket, const std::string& key_in,
                                std::int32_t index) const {
    if (auto run = tester_run_id(account)) {
        const std::string key = base::upper_ascii(key_in);
        double v = 0.0;
        with_run(*run, [&](const SimulatedRun& r) {
            const SimulatedPosition* p = sim_at(r.closed_positions, ticket, index);
            if (!p) return;
            if (key == "TIME") v = static_cast<double>(p->time);
            else if (key == "PRICE") v = p->open_price;
            else if (key == "PROFIT") v = p->profit;
            else if (is(key, {"VOLUME", "SIZE"})) v = p->volume;
            else if (key == "COMMISSION") v = p->commission;
            else if (is(key, {"ID", "TICKET"})) v = static_cast<double>(p->ticket);
            else if (is(key, {"TYPE", "DIRECTION"})) v = p->side == 1 ? 1.0 : 0.0;
            else if (is(key, {"MAGIC", "MAGICNUMBER"})) v = p->magic.value_or(0);
        });
        return v;
    }
    return history_manager_->deal_value(ticket, key_in, index);
}

std::string TradeManager::deal_string(const AccountId& account, std::int32_t ticket, const std::string& key_in,
                                      std::int32_t index) const {
    if (auto run = tester_run_id(account)) {
        const std::string key = base::upper_ascii(key_in);
        std::string v;
        with_run(*run, [&](const SimulatedRun& r) {
            const SimulatedPosition* p = sim_at(r.closed_positions, ticket, index);
            if (!p) return;
            if (key == "SYMBOL") v = p->symbol;
            else if (key == "COMMENT") v = p->comment.value_or("");
        });
        return v;
    }
    return history_manager_->deal_text(ticket, key_in, index);
}

std::int32_t TradeManager::deal_get_ticket(const AccountId& account, std::int32_t index) const {
    if (auto run = tester_run_id(account)) {
        std::int32_t t = -1;
        with_run(*run, [&](const SimulatedRun& r) { t = sim_ticket_at(r.closed_positions, index); });
        return t;
    }
    return history_manager_->deal_ticket_at(index);
}

namespace {
std::vector<std::int64_t> sim_history(const std::string& run_id, std::int64_t from, std::int64_t to,
                                      const std::string& symbol, double magic) {
    std::vector<std::int64_t> out;
    with_run(run_id, [&](const SimulatedRun& r) {
        for (const auto& p : r.closed_positions)
            if ((from == 0 || p.time >= from) && (to == 0 || p.time <= to) &&
                (magic == -1 || (p.magic && *p.magic == magic)) && (symbol.empty() || symbol == p.symbol))
                out.push_back(p.ticket);
    });
    return out;
}
}  // namespace

std::vector<std::int64_t> TradeManager::history_deals(const AccountId& account, std::int64_t from, std::int64_t to,
                                                      const std::string& symbol, double magic) const {
    if (auto run = tester_run_id(account)) return sim_history(*run, from, to, symbol, magic);
    return history_manager_->select_deals(from, to, symbol, magic);
}

std::vector<std::int64_t> TradeManager::history_orders(const AccountId& account, std::int64_t from, std::int64_t to,
                                                       const std::string& symbol, double magic) const {
    if (auto run = tester_run_id(account)) return sim_history(*run, from, to, symbol, magic);
    return history_manager_->select_orders(from, to, symbol, magic);
}

// ---- account --------------------------------------------------------------

namespace {
// The account's own currency; "USD" until the venue has named one.
std::string currency_of(const std::optional<records::AccountInfo>& info) {
    return info && !info->base_currency.empty() ? info->base_currency : std::string("USD");
}
}  // namespace

double TradeManager::account_value(const AccountId& account, const std::string& key_in) const {
    const std::string key = base::upper_ascii(key_in);
    if (auto run = tester_run_id(account)) {
        double v = 0.0;
        with_run(*run, [&](const SimulatedRun& r) {
            if (key == "BALANCE") v = r.balance;
            else if (key == "EQUITY") v = r.equity;
            else if (key == "MARGIN") v = r.margin;
            else if (key == "MARGIN_FREE") v = std::max(0.0, r.equity - r.margin);
            else if (key == "MARGIN_LEVEL") v = r.margin > 0 ? r.equity / r.margin * 100.0 : 0.0;
            else if (key == "PROFIT") v = r.equity - r.balance;
            else if (key == "LEVERAGE") v = r.leverage;
        });
        return v;
    }
    const auto info = account_store_->get_account();
    if (key == "BALANCE") {
        auto b = account_store_->get_balance(currency_of(info));
        return b ? b->total : 0.0;
    }
    if (key == "EQUITY") return account_store_->get_equity();
    auto margin_held = [&] {
        double sum = info ? info->margin_used : 0.0;
        for (const auto& m : margin_map_->get_margins()) sum += m.values[1];
        return sum;
    };
    if (key == "MARGIN") return margin_held();
    if (key == "MARGIN_FREE") return account_store_->get_equity() - margin_held();
    if (key == "MARGIN_LEVEL") return info ? info->margin_level : 0.0;
    return 0.0;
}

std::string TradeManager::account_string(const AccountId&, const std::string& key_in) const {
    const std::string key = base::upper_ascii(key_in);
    if (key == "NAME") return "Account";
    if (key == "SERVER") return server().value_or("Live");
    if (key == "COMPANY") return provider().value_or("Universal");
    if (key == "CURRENCY") return currency_of(account_store_->get_account());
    return {};
}

}  // namespace zz::trademanager

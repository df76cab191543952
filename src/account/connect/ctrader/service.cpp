#include "account/connect/ctrader/service.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/connect/ctrader/wire.hpp"
#include "account/manager/market_manager.hpp"
#include "account/manager/symbol_registry.hpp"
#include "account/protocol/ctrader_orders/open_api.pb.h"
#include "account/trademanager/mod.hpp"
#include "base/log.hpp"

namespace zz::ctrader {
namespace {

// The chart exchange reaches the service through this port without keeping
// it alive: the service owns the exchange.
class WeakHistoryPort final : public chart::CTraderHistoryPort {
public:
    explicit WeakHistoryPort(std::weak_ptr<CTraderService> s) : s_(std::move(s)) {}
    bool ready() override {
        auto s = s_.lock();
        return s && s->ready();
    }
    std::optional<std::int64_t> symbol_id(const std::string& name) override {
        auto s = s_.lock();
        if (!s) return std::nullopt;
        return static_cast<chart::CTraderHistoryPort&>(*s).symbol_id(name);
    }
    std::optional<std::int64_t> account_id() override {
        auto s = s_.lock();
        return s ? s->account_id() : std::nullopt;
    }
    bool add_spot_subscription(std::int64_t id) override {
        auto s = s_.lock();
        return s && s->add_spot_subscription(id);
    }
    bool add_live_trendbar_subscription(std::int64_t id) override {
        auto s = s_.lock();
        return s && s->add_live_trendbar_subscription(id);
    }
    bool writer_active() override {
        auto s = s_.lock();
        return s && s->writer_active();
    }
    std::expected<void, std::string> send_subscribe_spots(std::int64_t account, std::int64_t id) override {
        auto s = s_.lock();
        if (!s) return std::unexpected(std::string("channel closed"));
        return s->send_subscribe_spots(account, id);
    }
    std::expected<void, std::string> send_subscribe_live_trendbar(std::int64_t account, std::int64_t id) override {
        auto s = s_.lock();
        if (!s) return std::unexpected(std::string("channel closed"));
        return s->send_subscribe_live_trendbar(account, id);
    }
    std::expected<void, std::string> send_get_trendbars(std::int64_t account, std::int64_t from, std::int64_t to,
                                                        chart::TrendbarPeriod period, std::int64_t id,
                                                        const std::string& key) override {
        auto s = s_.lock();
        if (!s) return std::unexpected(std::string("channel closed"));
        return s->send_get_trendbars(account, from, to, period, id, key);
    }

private:
    std::weak_ptr<CTraderService> s_;
};

std::mutex g_slot_mutex;
std::shared_ptr<CTraderService>* g_slot = nullptr;  // created on first registration

std::string upper_symbol(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (text.find(w) != std::string::npos) return true;
    return false;
}

std::optional<records::SymbolMetadata> metadata_of(std::string_view symbol) {
    auto registry = market::process_symbol_registry();
    if (auto m = registry->get(symbol)) return m;
    auto dot = symbol.find('.');
    if (dot != std::string_view::npos) return registry->get(symbol.substr(0, dot));
    return std::nullopt;
}

// Nearest integer, halves away from zero, saturating into u64 (NaN and
// negatives give 0).
std::uint64_t saturate_u64(double v) {
    if (!(v > 0)) return 0;
    double r = std::round(v);
    if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

double snap(double x, double g) {
    if (!(g > 0)) return x;
    return std::round(x / g) * g;
}

}  // namespace

// ---- the service

CTraderService::CTraderService(ServiceClocks clocks, Endpoints endpoints)
    : clocks_(std::move(clocks)), endpoints_(std::move(endpoints)) {
    if (!clocks_.now) clocks_.now = [] { return std::chrono::steady_clock::now(); };
    last_message_time.value = clocks_.now();
    last_ticker_time.value = clocks_.now();
}

CTraderService::~CTraderService() = default;

std::shared_ptr<CTraderService> CTraderService::create(std::shared_ptr<trademanager::TradeManager> trade,
                                                       std::shared_ptr<market::MarketManager> market, ServiceClocks clocks,
                                                       Endpoints endpoints) {
    std::shared_ptr<CTraderService> s(new CTraderService(std::move(clocks), std::move(endpoints)));
    s->trade_manager.value = std::move(trade);
    s->market_manager.value = market ? std::move(market) : market::MarketManager::create("ctrader", "");
    s->pending_trendbar_requests =
        std::make_shared<chart::TrendBarExchange>(std::make_shared<WeakHistoryPort>(s->weak_from_this()));
    return s;
}

void CTraderService::set_trendbar_timing(chart::TrendBarExchange::Timing timing) {
    pending_trendbar_requests =
        std::make_shared<chart::TrendBarExchange>(std::make_shared<WeakHistoryPort>(weak_from_this()), timing);
}

std::uint64_t CTraderService::wall_ms() const {
    if (clocks_.wall_ms) return clocks_.wall_ms();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

std::uint64_t CTraderService::stored_account_id() const {
    std::lock_guard l(credentials.mutex);
    return credentials.value ? credentials.value->account_id : 0;
}

std::expected<void, std::string> CTraderService::push_frame(Frame frame) {
    std::lock_guard l(outbound_sender.mutex);
    if (!outbound_sender.value) return std::unexpected(std::string("channel closed"));
    if (!outbound_sender.value->push(std::move(frame))) return std::unexpected(std::string("channel closed"));
    return {};
}

// Order link.
std::optional<std::uint64_t> CTraderService::symbol_id(const std::string& symbol) const {
    std::lock_guard l(symbol_name_map.mutex);
    auto it = symbol_name_map.value.find(symbol);
    if (it == symbol_name_map.value.end()) return std::nullopt;
    return it->second;
}

std::uint64_t CTraderService::trading_account_id() const {
    // The server refuses orders before the account is signed in.
    return authenticated.load() ? stored_account_id() : 0;
}

double CTraderService::volume_in_lots(const std::string& symbol, std::uint64_t volume) const {
    std::optional<SymbolEntry> entry;
    if (auto id = symbol_id(symbol)) {
        std::lock_guard l(symbol_id_map.mutex);
        if (auto it = symbol_id_map.value.find(*id); it != symbol_id_map.value.end()) entry = it->second;
    }
    return ctrader_volume_to_lots(symbol, volume, entry ? &*entry : nullptr);
}

std::uint64_t CTraderService::protocol_volume(const std::string& symbol, double volume) const {
    std::optional<SymbolEntry> entry;
    if (auto id = symbol_id(symbol)) {
        std::lock_guard l(symbol_id_map.mutex);
        if (auto it = symbol_id_map.value.find(*id); it != symbol_id_map.value.end()) entry = it->second;
    }
    return lots_to_ctrader_volume(symbol, volume, entry ? &*entry : nullptr);
}

std::shared_ptr<trademanager::OrderStore> CTraderService::attached_orders() const {
    auto tm = trade_manager.get();
    return tm ? tm->order_store() : nullptr;
}

std::shared_ptr<trademanager::PositionStore> CTraderService::attached_positions() const {
    auto tm = trade_manager.get();
    return tm ? tm->position_store() : nullptr;
}

namespace {
constexpr std::string_view kOrderRequestPrefix = "req_";

// The order router's request in a frame (length prefix, then the envelope),
// else nothing.
std::optional<CTraderService::UnansweredOrder> order_request(const Frame& frame) {
    if (frame.size() <= 4) return std::nullopt;
    pb::ProtoMessage m;
    if (!m.ParseFromArray(frame.data() + 4, static_cast<int>(frame.size() - 4)) || !m.has_client_msg_id())
        return std::nullopt;
    if (!m.client_msg_id().starts_with(kOrderRequestPrefix)) return std::nullopt;
    using Kind = CTraderService::UnansweredOrder::Kind;
    CTraderService::UnansweredOrder o{.id = m.client_msg_id()};
    if (m.payload_type() == kNewOrderReq) {
        o.kind = Kind::New;
    } else if (pb::ClosePositionReq c; m.payload_type() == kClosePositionReq && c.ParseFromString(m.payload())) {
        o.kind = Kind::Close;
        o.target = c.position_id();
        o.volume = c.volume();
    } else if (pb::CancelOrderReq c; m.payload_type() == kCancelOrderReq && c.ParseFromString(m.payload())) {
        o.kind = Kind::Cancel;
        o.target = c.order_id();
    } else if (pb::AmendPositionSltpReq a;
               m.payload_type() == kAmendPositionSltpReq && a.ParseFromString(m.payload())) {
        o.kind = Kind::AmendPosition;
        o.target = a.position_id();
        if (a.has_stop_loss()) o.stop_loss = a.stop_loss();
        if (a.has_take_profit()) o.take_profit = a.take_profit();
    } else if (pb::AmendOrderReq a; m.payload_type() == kAmendOrderReq && a.ParseFromString(m.payload())) {
        o.kind = Kind::AmendOrder;
        o.target = a.order_id();
        if (a.has_volume()) o.new_volume = a.volume();
        if (a.has_limit_price()) o.limit_price = a.limit_price();
        if (a.has_stop_price()) o.stop_price = a.stop_price();
        if (a.has_stop_loss()) o.stop_loss = a.stop_loss();
        if (a.has_take_profit()) o.take_profit = a.take_profit();
    }
    return o;
}

// Levels as the venue echoes them: equal up to its rounding.
bool same_level(const std::optional<double>& a, const std::optional<double>& b) {
    if (!a || !b) return !a && !b;
    return std::abs(*a - *b) <= 1e-6 * std::max({1.0, std::abs(*a), std::abs(*b)});
}

std::string level_text(const std::optional<double>& v) { return v ? fmt::format("{}", *v) : std::string("none"); }

// The first of an order change's asked values the listed order does not
// carry, as "limit price 1.1 (asked 1.2)"; empty when it carries them all.
std::string order_change_missed(const CTraderService::UnansweredOrder& c, const ReconciledOrder& o) {
    if (c.new_volume && *c.new_volume != o.volume) return fmt::format("volume {} (asked {})", o.volume, *c.new_volume);
    struct Level {
        const char* name;
        const std::optional<double>& asked;
        const std::optional<double>& listed;
    };
    for (const Level& l : {Level{"limit price", c.limit_price, o.limit_price}, Level{"stop price", c.stop_price, o.stop_price},
                           Level{"stop loss", c.stop_loss, o.stop_loss}, Level{"take profit", c.take_profit, o.take_profit}})
        if (l.asked && !same_level(l.asked, l.listed))
            return fmt::format("{} {} (asked {})", l.name, level_text(l.listed), level_text(l.asked));
    return {};
}

void report_order(CTraderService& s, const std::string& id, std::string text, bool success = false) {
    auto tm = s.trade_manager.get();
    if (!tm) return;
    records::TcpOrderResponse r;
    r.success = success;
    r.message = std::move(text);
    r.order_id = id;
    r.timestamp = s.wall_ms();
    tm->handle_tcp_order_response(r);
}

// What a check found: the words after "Order request <id>", and whether it
// was carried out.
struct Checked {
    std::string id;
    std::string words;
    bool done = false;
};

// A volume in lots or a price as the trader reads it: no float noise, no trailing zeros.
std::string amount_text(double v) { return fmt::format("{:.10g}", v); }

// The venue's order statuses: accepted 1, filled 2, rejected 3, expired 4, cancelled 5.
Checked checked_order(const CTraderService& s, const std::string& id, const pb::Order& o) {
    const std::string order = fmt::format("order {}", o.order_id());
    const std::string after = "after the reconnect cTrader lists";
    const auto placed = [&](std::string words) { return Checked{id, std::move(words), true}; };
    // "0.005 of 0.01 filled at 1.1", in lots: what of the order was executed.
    std::string filled;
    if (o.executed_volume() > 0) {
        const auto names = s.symbol_id_map.get();
        const auto sid = o.trade_data().symbol_id();
        const auto it = names.find(sid);
        const SymbolEntry* entry = it == names.end() ? nullptr : &it->second;
        const std::string symbol = wire::name_of(names, sid).value_or("");
        filled = fmt::format("{} of {} filled", amount_text(ctrader_volume_to_lots(symbol, o.executed_volume(), entry)),
                             amount_text(ctrader_volume_to_lots(symbol, o.trade_data().volume(), entry)));
        if (o.has_execution_price() && o.execution_price() > 0) filled += " at " + amount_text(o.execution_price());
    }
    const auto ended = [&](const char* status) {
        if (!filled.empty())
            return Checked{id, fmt::format("was partly carried out: {} {} with {}, the rest {}", after, order, filled, status),
                           true};
        return Checked{id, fmt::format("was not carried out: {} {} as {}", after, order, status), false};
    };
    switch (o.order_status()) {
        case 1:
            return placed(filled.empty() ? fmt::format("was placed: {} {} as open", after, order)
                                         : fmt::format("was placed: {} {} as open with {}", after, order, filled));
        case 2: return placed(fmt::format("was placed and filled: {} {} as filled", after, order));
        case 3: return ended("rejected");
        case 4: return ended("expired");
        case 5: return ended("cancelled");
        default: return placed(fmt::format("was placed: {} {} with status {}", after, order, o.order_status()));
    }
}

void tell(CTraderService& s, const std::vector<Checked>& told) {
    for (const auto& c : told) {
        base::log::out("💼 cTrader: order request {} checked after the reconnect: {}", c.id, c.words);
        report_order(s, c.id, fmt::format("Order request {} {}", c.id, c.words), c.done);
    }
}

constexpr std::string_view kCheckYourself = "check your positions and orders";
}  // namespace

void CTraderService::send_frame(Frame frame) {
    auto request = order_request(frame);
    if (!request) {
        (void)push_frame(std::move(frame));
        return;
    }
    request->sent_ms = wall_ms();
    if (request->kind == UnansweredOrder::Kind::Close)
        if (auto positions = attached_positions())
            if (auto p = positions->get_position(std::to_string(request->target))) {
                request->volume_before = protocol_volume(p->symbol, p->volume);
                request->symbol = p->symbol;
            }
    const std::string id = request->id;
    // Tracked before it is queued: its answer can come as soon as it is out.
    {
        std::lock_guard l(unanswered_orders.mutex);
        unanswered_orders.value.push_back(std::move(*request));
    }
    if (push_frame(std::move(frame))) return;
    ctrader_settle_order_request(*this, id);
    base::log::err("❌ cTrader: order request {} not sent: no connection", id);
    report_order(*this, id, fmt::format("Order request {} was not sent: the connection to cTrader is down", id));
}

void ctrader_settle_order_request(CTraderService& s, const std::optional<std::string>& client_msg_id) {
    if (!client_msg_id || !client_msg_id->starts_with(kOrderRequestPrefix)) return;
    std::lock_guard l(s.unanswered_orders.mutex);
    std::erase_if(s.unanswered_orders.value, [&](const auto& o) { return o.id == *client_msg_id; });
}

void ctrader_report_unanswered_orders(CTraderService& s, bool closing) {
    std::vector<CTraderService::UnansweredOrder> orders;
    {
        std::lock_guard l(s.unanswered_orders.mutex);
        orders.swap(s.unanswered_orders.value);
    }
    std::vector<CTraderService::UnansweredOrder> unchecked;
    if (closing) {
        std::lock_guard l(s.order_checks.mutex);
        unchecked.swap(s.order_checks.value);
    }
    for (auto& o : orders) {
        base::log::err("⚠️ cTrader: order request {} had no answer when the connection ended", o.id);
        const bool checked = o.kind != CTraderService::UnansweredOrder::Kind::Other && !closing;
        report_order(s, o.id,
                     fmt::format("Order request {}: the connection to cTrader dropped before it answered, so it may "
                                 "or may not have been carried out; {}",
                                 o.id, checked ? std::string_view("it will be checked when the connection is back")
                                               : kCheckYourself));
        if (!checked) continue;
        std::lock_guard l(s.order_checks.mutex);
        s.order_checks.value.push_back(std::move(o));
    }
    for (const auto& o : unchecked)
        report_order(s, o.id,
                     fmt::format("Order request {}: not checked, the connection was closed before cTrader could be "
                                 "asked; {}",
                                 o.id, kCheckYourself));
}

void ctrader_send_order_checks(CTraderService& s) {
    std::optional<std::uint64_t> first;
    {
        std::lock_guard l(s.order_checks.mutex);
        for (const auto& o : s.order_checks.value)
            if (o.kind == CTraderService::UnansweredOrder::Kind::New) first = std::min(first.value_or(o.sent_ms), o.sent_ms);
    }
    if (!first) return;
    const std::uint64_t account = s.stored_account_id();
    if (account == 0) return;
    // A margin each side for the venue's clock against ours.
    constexpr std::uint64_t kMargin = 10 * 60 * 1000;
    const std::uint64_t from = *first > kMargin ? *first - kMargin : 0;
    const std::uint64_t to = s.wall_ms() + kMargin;
    s.order_check_range.set({from, to});
    base::log::out("🔎 cTrader: asking the order list for the order requests the drop left unanswered");
    ctrader_send_frame(s, build_order_list_req(account, from, to, kOrderCheckId));
}

void ctrader_handle_order_checks(CTraderService& s, const Frame& frame) {
    auto e = wire::read_envelope(frame);
    if (!e) return;
    auto m = wire::payload_as<pb::OrderListRes>(*e);
    if (!m) return;
    // A list cut short goes on from the latest order it holds (that order may
    // come again: a check is matched once). One that cannot go further leaves
    // what it did not hold unknown.
    const auto [from, to] = s.order_check_range.get();
    std::uint64_t latest = 0;
    for (const auto& o : m->order())
        latest = std::max({latest, ctrader_time_ms(o.utc_last_update_timestamp()),
                           ctrader_time_ms(o.trade_data().open_timestamp())});
    const bool next_page = m->has_more() && latest > from && latest < to;
    std::vector<Checked> told;
    bool waiting = false;
    {
        std::lock_guard l(s.order_checks.mutex);
        std::erase_if(s.order_checks.value, [&](const CTraderService::UnansweredOrder& c) {
            if (c.kind != CTraderService::UnansweredOrder::Kind::New) return false;
            for (const auto& o : m->order())
                if (o.client_order_id() == c.id) {
                    told.push_back(checked_order(s, c.id, o));
                    return true;
                }
            if (next_page) {
                waiting = true;
                return false;
            }
            if (m->has_more())
                told.push_back({c.id,
                                fmt::format("was not checked: cTrader's order list was cut short before it; {}",
                                            kCheckYourself),
                                false});
            else
                told.push_back({c.id, "was not placed: after the reconnect cTrader has no order of it", false});
            return true;
        });
    }
    tell(s, told);
    if (!waiting) return;
    const std::uint64_t account = s.stored_account_id();
    if (account == 0) return;
    s.order_check_range.set({latest, to});
    base::log::out("🔎 cTrader: the order list was cut short, asking for the rest from {}", latest);
    ctrader_send_frame(s, build_order_list_req(account, latest, to, kOrderCheckId));
}

void ctrader_check_by_reconcile(CTraderService& s, const std::unordered_map<std::uint64_t, ReconciledPosition>& positions,
                                const std::unordered_map<std::uint64_t, ReconciledOrder>& orders) {
    using Kind = CTraderService::UnansweredOrder::Kind;
    const std::string after = "after the reconnect cTrader";
    std::vector<Checked> told;
    {
        std::lock_guard l(s.order_checks.mutex);
        std::erase_if(s.order_checks.value, [&](const CTraderService::UnansweredOrder& c) {
            if (c.kind == Kind::AmendPosition) {
                auto it = positions.find(c.target);
                if (it == positions.end()) {
                    told.push_back({c.id,
                                    fmt::format("was not checked: {} no longer lists position {}; {}", after, c.target,
                                                kCheckYourself),
                                    false});
                    return true;
                }
                const auto& p = it->second;
                const bool done = same_level(c.stop_loss, p.stop_loss) && same_level(c.take_profit, p.take_profit);
                told.push_back({c.id,
                                fmt::format("{}: {} lists position {} with stop loss {} and take profit {}",
                                            done ? "was carried out" : "was not carried out", after, c.target,
                                            level_text(p.stop_loss), level_text(p.take_profit)),
                                done});
                return true;
            }
            if (c.kind == Kind::AmendOrder) {
                auto it = orders.find(c.target);
                if (it == orders.end()) {
                    told.push_back({c.id,
                                    fmt::format("was not checked: {} no longer lists order {} as pending; {}", after,
                                                c.target, kCheckYourself),
                                    false});
                    return true;
                }
                const std::string missed = order_change_missed(c, it->second);
                told.push_back({c.id,
                                missed.empty()
                                    ? fmt::format("was carried out: {} lists order {} as changed", after, c.target)
                                    : fmt::format("was not carried out: {} lists order {} with {}", after, c.target,
                                                  missed),
                                missed.empty()});
                return true;
            }
            if (c.kind == Kind::Cancel) {
                const bool pending = orders.contains(c.target);
                told.push_back({c.id,
                                pending ? fmt::format("was not carried out: {} still lists order {} as pending", after,
                                                      c.target)
                                        : fmt::format("is settled: {} no longer lists order {} as pending", after,
                                                      c.target),
                                !pending});
                return true;
            }
            if (c.kind != Kind::Close) return false;
            auto it = positions.find(c.target);
            const std::uint64_t left = it == positions.end() ? 0 : it->second.volume;
            const std::uint64_t closed = c.volume_before > left ? c.volume_before - left : 0;
            if (it == positions.end())
                told.push_back({c.id, fmt::format("is settled: {} no longer lists position {}", after, c.target), true});
            else if (c.volume_before != 0 && closed >= c.volume)
                told.push_back({c.id,
                                fmt::format("was carried out: {} lists position {} with the closed volume taken off",
                                            after, c.target),
                                true});
            else if (c.volume_before != 0 && closed > 0) {
                const auto lots = [&](std::uint64_t v) { return amount_text(s.volume_in_lots(c.symbol, v)); };
                told.push_back({c.id,
                                fmt::format("was partly carried out: {} lists position {} with {} of {} closed, the "
                                            "rest {} still open",
                                            after, c.target, lots(closed), lots(c.volume), lots(left)),
                                true});
            } else
                told.push_back(
                    {c.id, fmt::format("was not carried out: {} still lists position {}", after, c.target), false});
            return true;
        });
    }
    tell(s, told);
}

void ctrader_order_checks_failed(CTraderService& s, const std::string& answer) {
    std::vector<CTraderService::UnansweredOrder> checks;
    {
        std::lock_guard l(s.order_checks.mutex);
        std::erase_if(s.order_checks.value, [&](auto& c) {
            if (c.kind != CTraderService::UnansweredOrder::Kind::New) return false;
            checks.push_back(std::move(c));
            return true;
        });
    }
    for (const auto& c : checks)
        report_order(s, c.id,
                     fmt::format("Order request {} was not checked: cTrader answered the check with \"{}\"; {}", c.id,
                                 answer, kCheckYourself));
}

// Market link.
void CTraderService::subscribe(std::vector<std::string> symbols) { ctrader_subscribe_symbols(*this, symbols); }

void CTraderService::unsubscribe(std::vector<std::string> symbols) { ctrader_unsubscribe_symbols(*this, symbols); }

std::vector<std::int64_t> CTraderService::symbol_ids() { return symbol_list_ids.get(); }

std::uint64_t CTraderService::trading_account_id() { return stored_account_id(); }

void CTraderService::request_symbol_details(std::uint64_t account, std::vector<std::int64_t> ids) {
    std::vector<std::uint64_t> list(ids.begin(), ids.end());
    send_frame(build_symbol_by_id_req(account, list));
}

// History port.
std::optional<std::int64_t> CTraderService::symbol_id(const std::string& name) {
    auto id = static_cast<const CTraderService&>(*this).symbol_id(name);
    if (!id) return std::nullopt;
    return static_cast<std::int64_t>(*id);
}

std::optional<std::int64_t> CTraderService::account_id() {
    std::lock_guard l(credentials.mutex);
    if (!credentials.value) return std::nullopt;
    return static_cast<std::int64_t>(credentials.value->account_id);
}

bool CTraderService::add_spot_subscription(std::int64_t id) {
    std::lock_guard l(subscribed_spot_ids.mutex);
    return subscribed_spot_ids.value.insert(static_cast<std::uint64_t>(id)).second;
}

bool CTraderService::add_live_trendbar_subscription(std::int64_t id) {
    std::lock_guard l(subscribed_trendbar_ids.mutex);
    return subscribed_trendbar_ids.value.insert(static_cast<std::uint64_t>(id)).second;
}

bool CTraderService::writer_active() {
    std::lock_guard l(outbound_sender.mutex);
    return outbound_sender.value && !outbound_sender.value->closed();
}

std::expected<void, std::string> CTraderService::send_subscribe_spots(std::int64_t account, std::int64_t id) {
    return push_frame(build_subscribe_spots_req(static_cast<std::uint64_t>(account), {static_cast<std::uint64_t>(id)}));
}

std::expected<void, std::string> CTraderService::send_subscribe_live_trendbar(std::int64_t account, std::int64_t id) {
    return push_frame(
        build_subscribe_live_trendbar_req(static_cast<std::uint64_t>(account), static_cast<std::uint64_t>(id)));
}

std::expected<void, std::string> CTraderService::send_get_trendbars(std::int64_t account, std::int64_t from,
                                                                    std::int64_t to, chart::TrendbarPeriod period,
                                                                    std::int64_t id, const std::string& key) {
    return push_frame(build_get_trendbars_req(static_cast<std::uint64_t>(account), static_cast<std::uint64_t>(from),
                                              static_cast<std::uint64_t>(to), static_cast<std::uint32_t>(period),
                                              static_cast<std::uint64_t>(id), key));
}

// ---- operations

void ctrader_set_app_handle(CTraderService& s, AppHandle app) {
    std::lock_guard a(s.app_handle.mutex);
    s.app_handle.value = app;
    std::lock_guard m(s.market_manager.mutex);
    if (s.market_manager.value) s.market_manager.value->set_app_handle(app);
    std::lock_guard t(s.trade_manager.mutex);
    if (s.trade_manager.value) s.trade_manager.value->set_app_handle(std::move(app));
}

void ctrader_reset_flag(CTraderService& s) { s.terminal_auth_failure.set(false); }

std::uint64_t ctrader_ping_time(const CTraderService& s) { return s.ping_time.get(); }

void ctrader_set_connected_flag(CTraderService& s, bool value) {
    std::lock_guard l(s.connected_flag.mutex);
    if (s.connected_flag.value) s.connected_flag.value(value);
}

void emit_global_connection_status(CTraderService& s, std::string_view status) {
    ctrader_emit_text_event(s, "global_connection_status", status);
}

void ctrader_emit_text_event(CTraderService& s, std::string_view event, std::string_view text) {
    std::lock_guard l(s.app_handle.mutex);
    if (s.app_handle.value) s.app_handle.value->emit(
            event, nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void ctrader_send_frame(CTraderService& s, Frame frame) { s.send_frame(std::move(frame)); }

std::shared_ptr<OutboundQueue> ctrader_install_outbound(CTraderService& s) {
    auto q = std::make_shared<OutboundQueue>();
    std::shared_ptr<OutboundQueue> old;
    {
        std::lock_guard l(s.outbound_sender.mutex);
        old = std::exchange(s.outbound_sender.value, q);
    }
    if (old) old->close();
    return q;
}

// ---- registration slot

void set_global_ctrader_service(std::shared_ptr<CTraderService> service) {
    std::shared_ptr<CTraderService> old;
    std::lock_guard l(g_slot_mutex);
    if (!g_slot) g_slot = new std::shared_ptr<CTraderService>();
    old = std::exchange(*g_slot, std::move(service));
}

std::shared_ptr<CTraderService> global_ctrader_service() {
    std::lock_guard l(g_slot_mutex);
    if (!g_slot) return nullptr;
    return *g_slot;
}

void clear_global_ctrader_service() {
    std::shared_ptr<CTraderService> old;
    std::lock_guard l(g_slot_mutex);
    if (g_slot) old = std::exchange(*g_slot, nullptr);
}

// ---- lots

ContractSize ctrader_contract_size(std::string_view symbol, const SymbolEntry* entry) {
    // The lot size is the server's own count of hundredths of a unit per lot.
    if (entry && entry->lot_size > 0) {
        const double lot = static_cast<double>(entry->lot_size);
        return {lot / 100.0, true, static_cast<double>(entry->step_volume > 0 ? entry->step_volume : 1) / lot};
    }
    if (auto m = metadata_of(symbol)) {
        double c = m->contract_size;
        // A record without a usable size converts to nothing rather than to a guess.
        if (!std::isfinite(c) || c < 0) c = 0;
        return {c, true, m->volume_step};
    }
    const std::string up = upper_symbol(symbol);
    if (contains_any(up, {"XAU", "XAG", "GOLD", "SILVER"})) return {100.0, false, 0};
    if (contains_any(up, {"BTC", "ETH", "SOL", "DOGE"})) return {1.0, false, 0};
    return {100000.0, false, 0};
}

std::uint64_t lots_to_ctrader_volume(std::string_view symbol, double lots, const SymbolEntry* entry) {
    const auto c = ctrader_contract_size(symbol, entry);
    return saturate_u64(lots * c.size * 100.0);
}

double ctrader_volume_to_lots(std::string_view symbol, std::uint64_t volume, const SymbolEntry* entry) {
    const auto c = ctrader_contract_size(symbol, entry);
    if (!(c.size > 0)) return 0.0;
    // Read back to the symbol's own step (a hundredth of a unit when unknown).
    double g = 0.01;
    if (c.metadata) g = c.lot_step > 0 ? c.lot_step : 0.01 / c.size;
    const double v = static_cast<double>(volume);
    const double a = snap(v / 100.0 / c.size, g);
    const double b = snap(v / c.size, g);
    if (a > 0) return a;
    if (b > 0) return b;
    return 0.0;
}

}  // namespace zz::ctrader

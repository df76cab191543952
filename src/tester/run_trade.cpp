/*
 * Answers a strategy's questions about market, account, positions, orders and deals from one
 * back-test's simulated broker, and sends its orders there. The query and trade objects hold the
 * run weakly and give a neutral answer, such as 0, -1 or an empty text, once it is gone. The run's
 * price and clock are guarded by the run's lock: RunLock takes it exclusively and marks the thread
 * as holder, so calls that come back on that thread during a step read without locking again.
 * Refused orders are not reported to the caller; their texts collect until take_failures fetches
 * them.
 */
#include <algorithm>
#include <cctype>
#include <fmt/format.h>

#include "tester/engine_internal.hpp"

namespace zz::tester {

// The run is kept only weakly, so a strategy that still holds this object does not keep an ended
// run alive.
RunTrade::RunTrade(std::shared_ptr<BacktestRun> run, std::string account_id)
    : run_(std::move(run)), account_id_(std::move(account_id)) {}

namespace {

// The run whose lock this thread holds exclusively (its playback, between
// the points where it lets others in).
thread_local const BacktestRun* t_held = nullptr;

// The run's mutex is not recursive: a thread that holds it exclusively and asked for it shared
// would block itself. The mark set by RunLock tells the two cases apart.
double current_price(const BacktestRun& run) {
    if (t_held == &run) return run.current_price;
    std::shared_lock lock(run.mutex);
    return run.current_price;
}

}  // namespace

std::optional<executor::MarketQuote> RunMarket::quote(std::string_view symbol) const {
    auto run = run_.lock();
    if (!run) return std::nullopt;
    const std::string& own = run->config.symbol;
    if (symbol.size() != own.size() ||
        !std::equal(symbol.begin(), symbol.end(), own.begin(), [](char a, char b) {
            // The cast to unsigned char is needed because tolower is undefined for negative char
            // values.
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
        return std::nullopt;
    const double price = current_price(*run);
    executor::MarketQuote q;
    q.last = q.bid = price;
    q.ask = price + run->spread;
    return q;
}

// The simulated clock, read under the same holder rule as the price.
std::optional<std::int64_t> RunMarket::now_ms() const {
    auto run = run_.lock();
    if (!run) return std::nullopt;
    if (t_held == run.get()) return run->current_time;
    std::shared_lock lock(run->mutex);
    return run->current_time;
}

// Holds the run's lock for its own lifetime, and lets the owner give it up and take it back in
// between. A thread has one holder mark, so it should have one run locked this way at a time.
RunLock::RunLock(BacktestRun& run) : run_(run) { acquire(); }
RunLock::~RunLock() { release(); }

// A second call while the lock is held does nothing. The mark is set only after the lock is won,
// as the marked thread reads the run's fields without further protection.
void RunLock::acquire() {
    if (held_) return;
    run_.mutex.lock();
    held_ = true;
    t_held = &run_;
}

// Also called by the destructor, so releasing early is allowed. The mark is cleared before the
// unlock, so it never stands for a lock already given up.
void RunLock::release() {
    if (!held_) return;
    t_held = nullptr;
    held_ = false;
    run_.mutex.unlock();
}

// Executes the order at the run's current price, with a time five past the run's clock: at 1000
// the broker is given 1005. Without the holder mark the run is locked exclusively, since the order
// must not meet a price step halfway. An order for a run that is gone is dropped silently.
void RunTrade::route_order(records::OrderRequest r) {
    auto run = run_.lock();
    if (!run) return;
    // An account named in the request wins over this object's own.
    if (!r.account_id) r.account_id = account_id_;
    std::expected<std::uint64_t, std::string> result;
    if (t_held == run.get()) {
        result = run->broker->execute_simulated_order(r, run->current_time + 5, run->current_price, run->spread);
    } else {
        std::unique_lock lock(run->mutex);
        result = run->broker->execute_simulated_order(r, run->current_time + 5, run->current_price, run->spread);
    }
    // The list of failures has its own mutex, apart from the run's lock. The flag is raised after
    // the text is stored, so whoever sees it finds the text once it has the mutex.
    if (!result) {
        std::lock_guard lock(mutex_);
        failures_.push_back(result.error());
        has_failures_.store(true, std::memory_order_release);
    }
}

// Checks the flag first, so a step without failures costs no lock. Each text is handed out once.
std::vector<std::string> RunTrade::take_failures() {
    if (!has_failures_.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(mutex_);
    // Lowered while the mutex is held: a failure added afterwards raises it again and is kept for
    // the next call.
    has_failures_.store(false, std::memory_order_relaxed);
    return std::exchange(failures_, {});
}

// Collects full 64-bit ids. Direction 0 keeps longs, 1 keeps shorts and other values keep both;
// magic -1 accepts every position, while another value leaves out positions that carry no magic.
// The symbol must match exactly, with no wildcard as in passes.
std::vector<std::uint64_t> RunTrade::matching_positions(std::string_view symbol, int dir, double magic) const {
    std::vector<std::uint64_t> out;
    auto run = run_.lock();
    if (!run) return out;
    for (const auto& p : run->broker->view().positions) {
        if (p.symbol != symbol) continue;
        if (dir == 0 && p.side != TradeSide::Long) continue;
        if (dir == 1 && p.side != TradeSide::Short) continue;
        if (magic != -1 && !(p.magic && *p.magic == magic)) continue;
        out.push_back(p.trade_id);
    }
    return out;
}

// Filters like matching_positions, and by kind as well: type -1 takes limits and stops, and a code
// other than -1, 1 or 2 matches nothing.
std::vector<std::uint64_t> RunTrade::matching_orders(std::string_view symbol, int dir, int type, double magic) const {
    std::vector<std::uint64_t> out;
    auto run = run_.lock();
    if (!run) return out;
    for (const auto& o : run->broker->orders()) {
        if (o.symbol != symbol) continue;
        if (dir == 0 && o.side != TradeSide::Long) continue;
        if (dir == 1 && o.side != TradeSide::Short) continue;
        // Order kind codes: 1 limit, 2 stop.
        if (type != -1 && type != (o.is_stop ? 2 : 1)) continue;
        if (magic != -1 && !(o.magic && *o.magic == magic)) continue;
        out.push_back(o.ticket);
    }
    return out;
}

// Keys are compared as given, so they must be in upper case, and an unknown key gives 0. With
// balance 10000, equity 10200 and margin 500, FREE_MARGIN is 9700, PROFIT is 200 and MARGIN_LEVEL
// is 2040 percent.
double RunTrade::account_value(const AccountId&, const std::string& key) const {
    auto run = run_.lock();
    if (!run) return 0;
    const auto c = run->broker->counts();
    if (key == "BALANCE") return c.balance;
    if (key == "EQUITY") return c.equity;
    if (key == "MARGIN") return c.margin;
    if (key == "FREE_MARGIN" || key == "MARGIN_FREE") return c.equity - c.margin;
    if (key == "PROFIT") return c.equity - c.balance;
    // With no margin in use there is nothing to divide by, and the level is given as 0.
    if (key == "MARGIN_LEVEL") return c.margin > 0 ? c.equity / c.margin * 100.0 : 0.0;
    if (key == "LEVERAGE") return run->broker->leverage();
    return 0;
}

// Needs nothing from the run, so it still answers after the run has gone.
std::string RunTrade::account_string(const AccountId&, const std::string& key) const {
    if (key == "CURRENCY") return "USD";
    if (key == "NAME") return account_id_;
    if (key == "SERVER") return "Simulation";
    return "";
}

}  // namespace zz::tester

namespace zz::tester {
namespace {

// Changes a to z only, independent of the locale; other bytes pass through.
std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The key must already be in upper case, as the listed names are.
bool is(const std::string& key, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), key) != names.end();
}

// Tickets are shown to the strategy as 32-bit values.
std::int32_t ticket32(std::uint64_t t) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(t)); }

// The filter shared by the count, ticket and average price queries. An empty symbol, or the
// literal text Symbol, accepts every symbol; magic -1 and directions other than 0 and 1 do not
// filter.
bool passes(const BacktestTrade& p, const std::string& symbol, std::int32_t dir, double magic) {
    if (!symbol.empty() && symbol != "Symbol" && symbol != p.symbol) return false;
    if (magic != -1 && !(p.magic && *p.magic == magic)) return false;
    if (dir == 0 && p.side != TradeSide::Long) return false;
    if (dir == 1 && p.side != TradeSide::Short) return false;
    return true;
}

// The element a query names: by ticket, or by index when the ticket is -1.
template <class T, class Ticket>
const T* pick(const std::vector<T>& list, std::int32_t ticket, std::int32_t index, Ticket ticket_of) {
    // Here a negative index finds nothing, unlike in ticket_at, which counts it from the end.
    if (ticket == -1) {
        if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return nullptr;
        return &list[static_cast<std::size_t>(index)];
    }
    // Ids are compared in the 32-bit form the strategy was shown: id 4294967301 is shown as 5 and
    // found again by 5.
    for (const auto& e : list)
        if (ticket32(ticket_of(e)) == ticket) return &e;
    return nullptr;
}

// A negative index counts from the end; past the end gives -1.
template <class T, class Ticket>
std::int32_t ticket_at(const std::vector<T>& list, std::int32_t index, Ticket ticket_of) {
    if (list.empty()) return -1;
    // With three elements, -1 names the last one, -3 and -5 both name the first, and 3 gives -1.
    std::int64_t i = index;
    if (i < 0) i = std::max<std::int64_t>(0, static_cast<std::int64_t>(list.size()) + i);
    if (i >= static_cast<std::int64_t>(list.size())) return -1;
    return ticket32(ticket_of(list[static_cast<std::size_t>(i)]));
}

// These let pick and ticket_at serve both element types; open positions and closed deals are the
// same type.
constexpr auto kTradeTicket = [](const BacktestTrade& t) { return t.trade_id; };
constexpr auto kOrderTicket = [](const LocalPendingOrder& o) { return o.ticket; };

}  // namespace

std::int32_t RunTrade::position_count(const AccountId&, const std::string& symbol, std::int32_t dir,
                                      double magic) const {
    auto run = run_.lock();
    if (!run) return 0;
    std::int32_t n = 0;
    for (const auto& p : run->broker->view().positions) n += passes(p, symbol, dir, magic);
    return n;
}

// The first match in the broker's own order, or -1 when there is none.
std::int32_t RunTrade::position_ticket(const AccountId&, const std::string& symbol, std::int32_t dir,
                                       double magic) const {
    auto run = run_.lock();
    if (!run) return -1;
    for (const auto& p : run->broker->view().positions)
        if (passes(p, symbol, dir, magic)) return ticket32(p.trade_id);
    return -1;
}

// The entry price weighted by size: 1 at 1.10 and 3 at 1.20 give 4.70 / 4 = 1.175. Without a match
// the volume is 0 and so is the answer.
double RunTrade::position_average_price(const AccountId&, const std::string& symbol, std::int32_t dir,
                                        double magic) const {
    auto run = run_.lock();
    if (!run) return 0;
    double volume = 0, weighted = 0;
    for (const auto& p : run->broker->view().positions)
        if (passes(p, symbol, dir, magic)) {
            volume += p.size;
            weighted += p.size * p.entry_price;
        }
    return volume > 0 ? weighted / volume : 0.0;
}

std::int32_t RunTrade::position_get_ticket(const AccountId&, std::int32_t index) const {
    auto run = run_.lock();
    return run ? ticket_at(run->broker->view().positions, index, kTradeTicket) : -1;
}

// Gives -1 when the run or the position is not found, and 0 for an unknown key or an unset stop,
// target or magic. Keys may come in any letter case.
double RunTrade::position_double(const AccountId&, std::int32_t ticket, const std::string& key_in,
                                 std::int32_t index) const {
    auto run = run_.lock();
    if (!run) return -1;
    const auto& account = run->broker->view();
    const BacktestTrade* p = pick(account.positions, ticket, index, kTradeTicket);
    if (!p) return -1;
    const std::string key = upper(key_in);
    if (is(key, {"SL", "STOPLOSS"})) return p->stop_loss.value_or(0);
    if (is(key, {"TP", "TAKEPROFIT"})) return p->take_profit.value_or(0);
    if (is(key, {"ID", "TICKET", "TICKET_ID"})) return static_cast<double>(p->trade_id);
    if (is(key, {"BID", "ASK", "PRICE_CURRENT"})) {
        // Goes through the helper because the question may come from a strategy call made while
        // this thread holds the run's lock.
        return current_price(*run);
    }
    if (is(key, {"SIZE", "VOLUME"})) return p->size;
    if (is(key, {"TIME", "OPENTIME", "OPEN_TIME"})) return static_cast<double>(p->timestamp);
    if (is(key, {"SIDE", "TYPE", "DIRECTION"})) return p->side == TradeSide::Short ? 1.0 : 0.0;
    if (is(key, {"PRICE", "OPENPRICE", "PRICE_OPEN"})) return p->entry_price;
    if (key == "PROFIT") return p->pnl;
    if (key == "COMMISSION") return p->commission;
    if (key == "SWAP") return p->swap;
    if (is(key, {"MAGIC", "MAGICNUMBER"})) return p->magic.value_or(0);
    // Milliseconds to seconds: 90500 becomes 90.5.
    if (key == "DURATION") return static_cast<double>(p->duration_ms) / 1000.0;
    return 0;
}

std::string RunTrade::position_string(const AccountId&, std::int32_t ticket, const std::string& key_in,
                                      std::int32_t index) const {
    auto run = run_.lock();
    if (!run) return {};
    const auto& account = run->broker->view();
    const BacktestTrade* p = pick(account.positions, ticket, index, kTradeTicket);
    if (!p) return {};
    const std::string key = upper(key_in);
    if (key == "SYMBOL") return p->symbol;
    if (key == "COMMENT") return p->comment.value_or("");
    return {};
}

std::int32_t RunTrade::order_count(const AccountId&) const {
    auto run = run_.lock();
    return run ? static_cast<std::int32_t>(run->broker->counts().pending) : 0;
}

std::int32_t RunTrade::order_get_ticket(const AccountId&, std::int32_t index) const {
    auto run = run_.lock();
    return run ? ticket_at(run->broker->orders(), index, kOrderTicket) : -1;
}

// Finds the order as position_double finds a position, with the same -1 and 0 answers.
double RunTrade::order_double(const AccountId&, std::int32_t ticket, const std::string& key_in,
                              std::int32_t index) const {
    auto run = run_.lock();
    if (!run) return -1;
    const auto& orders = run->broker->orders();
    const LocalPendingOrder* o = pick(orders, ticket, index, kOrderTicket);
    if (!o) return -1;
    const std::string key = upper(key_in);
    if (is(key, {"SL", "STOPLOSS"})) return o->stop_loss.value_or(0);
    if (is(key, {"TP", "TAKEPROFIT"})) return o->take_profit.value_or(0);
    if (is(key, {"ID", "TICKET"})) return static_cast<double>(o->ticket);
    if (is(key, {"SIZE", "VOLUME"})) return o->volume;
    if (is(key, {"TIME", "PLACEDTIME"})) return static_cast<double>(o->timestamp);
    if (is(key, {"PRICE", "OPENPRICE"})) return o->price;
    if (is(key, {"MAGIC", "MAGICNUMBER"})) return o->magic.value_or(0);
    if (is(key, {"SIDE", "DIRECTION"})) return o->side == TradeSide::Short ? 1.0 : 0.0;
    // The language's order types: 2 buy limit, 3 sell limit, 4 buy stop, 5 sell stop.
    if (key == "TYPE") return (o->is_stop ? 4.0 : 2.0) + (o->side == TradeSide::Short ? 1.0 : 0.0);
    return 0;
}

std::string RunTrade::order_string(const AccountId&, std::int32_t ticket, const std::string& key_in,
                                   std::int32_t index) const {
    auto run = run_.lock();
    if (!run) return {};
    const auto& orders = run->broker->orders();
    const LocalPendingOrder* o = pick(orders, ticket, index, kOrderTicket);
    if (!o) return {};
    const std::string key = upper(key_in);
    if (key == "SYMBOL") return o->symbol;
    if (key == "COMMENT") return o->comment.value_or("");
    return {};
}

std::int32_t RunTrade::deal_get_ticket(const AccountId&, std::int32_t index) const {
    auto run = run_.lock();
    return run ? ticket_at(run->broker->view().history, index, kTradeTicket) : -1;
}

// Reads closed positions. Unlike the position and order queries, a deal that is not found gives 0,
// not -1.
double RunTrade::deal_value(const AccountId&, std::int32_t ticket, const std::string& key_in,
                            std::int32_t index) const {
    auto run = run_.lock();
    if (!run) return 0;
    const auto& account = run->broker->view();
    const BacktestTrade* p = pick(account.history, ticket, index, kTradeTicket);
    if (!p) return 0;
    const std::string key = upper(key_in);
    if (key == "TIME") return static_cast<double>(p->timestamp);
    if (key == "PRICE") return p->entry_price;
    if (is(key, {"EXIT_PRICE", "CLOSE_PRICE"})) return p->exit_price.value_or(0);
    if (key == "PROFIT") return p->pnl;
    if (is(key, {"VOLUME", "SIZE"})) return p->size;
    if (key == "COMMISSION") return p->commission;
    if (is(key, {"ID", "TICKET"})) return static_cast<double>(p->trade_id);
    if (is(key, {"TYPE", "DIRECTION"})) return p->side == TradeSide::Short ? 1.0 : 0.0;
    if (is(key, {"MAGIC", "MAGICNUMBER"})) return p->magic.value_or(0);
    return 0;
}

std::string RunTrade::deal_string(const AccountId&, std::int32_t ticket, const std::string& key_in,
                                  std::int32_t index) const {
    auto run = run_.lock();
    if (!run) return {};
    const auto& account = run->broker->view();
    const BacktestTrade* p = pick(account.history, ticket, index, kTradeTicket);
    if (!p) return {};
    const std::string key = upper(key_in);
    if (key == "SYMBOL") return p->symbol;
    if (key == "COMMENT") return p->comment.value_or("");
    return {};
}

// Both time bounds are inclusive, and 0 leaves a side open: from 0 to 5000 takes everything
// stamped up to 5000. The ids are returned in 64 bits, not in the 32-bit form.
std::vector<std::int64_t> RunTrade::history_deals(const AccountId&, std::int64_t from, std::int64_t to,
                                                  const std::string& symbol, double magic) const {
    std::vector<std::int64_t> out;
    auto run = run_.lock();
    if (!run) return out;
    for (const auto& p : run->broker->view().history)
        if ((from == 0 || p.timestamp >= from) && (to == 0 || p.timestamp <= to) &&
            (magic == -1 || (p.magic && *p.magic == magic)) && (symbol.empty() || symbol == p.symbol))
            out.push_back(static_cast<std::int64_t>(p.trade_id));
    return out;
}

// A simulated order fills into one position: the completed orders are the
// closed positions.
std::vector<std::int64_t> RunTrade::history_orders(const AccountId& account, std::int64_t from, std::int64_t to,
                                                   const std::string& symbol, double magic) const {
    return history_deals(account, from, to, symbol, magic);
}

}  // namespace zz::tester

// Bodies of the trade, query and market host functions of strategy modules.
#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <functional>
#include <limits>

#include "dsl/rustengine/executor/engine/engine.hpp"
#include "dsl/rustengine/executor/indicators/timeframe.hpp"
#include "dsl/rustengine/executor/runtime/env_imports.hpp"
#include "records/collections.hpp"
#include "time_utils/time_helpers.hpp"

namespace zz::executor {

namespace {

using wasm::Caller;
using wasm::Value;
using records::OrderKind;
using records::OrderRequest;

// Works on a copy and changes only the ASCII letters, so the result doesn't depend on the locale
// and the other bytes of UTF-8 text stay as they are. The market and environment keys are compared
// in this form, the account and trade keys in that of upper_key.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Halves go away from zero whatever the floating-point rounding mode: 2.5 gives 3 and -2.5 gives
// -3.
double round_half_away(double v) { return std::round(v); }

double normalize_volume(double vol, const std::optional<records::SymbolMetadata>& m) {
    if (!m) return vol;
    // A step that is not positive would divide by zero or turn the sign round below, so 0.01
    // stands in for it.
    const double step = m->volume_step > 0 ? m->volume_step : 0.01;
    double v = round_half_away(vol / step) * step;
    // NaN is tested for by itself because std::max and std::min compare with it as false and would
    // hand it back. The first positive limit replaces it; with neither limit set it passes
    // through.
    if (m->volume_min > 0) v = std::isnan(v) ? m->volume_min : std::max(v, m->volume_min);
    if (m->volume_max > 0) v = std::isnan(v) ? m->volume_max : std::min(v, m->volume_max);
    return v;
}

// The state behind the host callbacks of one instance. The callbacks share it through a
// shared_ptr, so it lives as long as the last of them, but the registry and the two slots are
// plain pointers that their owner must keep alive for that long. The methods are const and change
// nothing here; what changes from call to call sits in the context, under its mutex.
struct Bodies {
    wasm::HostContextHandle ctx;
    std::string instance_id;
    market::SymbolMetadataRegistry* symbols;
    ConnectionSlot<StrategyTradeManager>* trade;
    ConnectionSlot<StrategyMarket>* market;
    // Takes the finished text of a refusal; `refused` is its one caller.
    std::function<void(std::string)> refuse;

    // The symbol a call names, or the instance's own when the text is empty or can't be read. The
    // guest's memory is read before the lock is taken, so the lock covers just the copy of the
    // context's symbol.
    std::string symbol(const Caller& c, std::int32_t ptr, std::int32_t len) const {
        auto t = wasm::read_guest_text(c, ptr, len);
        if (t && !t->empty()) return *t;
        std::lock_guard lock(ctx->mutex);
        return ctx->symbol;
    }
    // Empty and unreadable text both become no comment, so `route` can tell a missing comment from
    // a given one and set its tag alone instead of appending it.
    std::optional<std::string> comment(const Caller& c, std::int32_t ptr, std::int32_t len) const {
        auto t = wasm::read_guest_text(c, ptr, len);
        if (!t || t->empty()) return std::nullopt;
        return t;
    }
    // Text that can't be read becomes an empty key, which matches none of the names it is compared
    // with.
    std::string key(const Caller& c, std::int32_t ptr, std::int32_t len) const {
        return lower(wasm::read_guest_text(c, ptr, len).value_or(""));
    }
    // The venue id a ticket stands for: itself when it is not negative; a
    // ticket below -1 stands for an id too large for one (the manager keeps
    // the pairs); -1 is no ticket.
    std::optional<std::uint64_t> venue_id(bool order, std::int32_t ticket) const {
        // Zero counts as an id here: tickets 0 and 7 give the ids 0 and 7 without asking the
        // manager.
        if (ticket >= 0) return static_cast<std::uint64_t>(ticket);
        if (ticket == -1) return std::nullopt;
        // `order` chooses between the ids of orders and those of positions. With no manager
        // connected a ticket below -1 has no id, and the callers then refuse the call as an
        // invalid ticket.
        const auto manager = trade->get();
        return manager ? manager->id_of_ticket(order, ticket) : std::nullopt;
    }

    // The moment the strategy runs at: the market's clock (a back-test's
    // replayed tick), else the wall clock; and the open and width of the
    // instance's bar that holds it.
    struct Moment {
        // All three are in milliseconds. The next bar begins at bar_open + bar_ms.
        std::int64_t now = 0, bar_open = 0, bar_ms = 60'000;
    };
    // Reads the clock once and derives the bar from that one reading, so the three values belong
    // together. Callers that need more than one of them should take them from a single call, as a
    // second call may already fall in the next bar.
    Moment moment() const {
        Moment m;
        auto clock = market->get();
        // No market connected and a market that has no time yet end the same way, in the machine's
        // clock.
        auto venue = clock ? clock->now_ms() : std::nullopt;
        m.now = venue ? *venue : time_utils::now_ms();
        std::string tf;
        {
            // Just the timeframe is copied under the lock; the bar is worked out after it is
            // released.
            std::lock_guard lock(ctx->mutex);
            tf = ctx->timeframe;
        }
        auto [known, minutes] = indicators::timeframe_to_minutes(tf);
        // A timeframe the parser doesn't know is treated as one-minute bars, so the bar times
        // still have a width.
        if (!known) minutes = 1;
        m.bar_open = indicators::bucket_start_ms(m.now, minutes);
        // A month's bar lasts until the next month begins.
        m.bar_ms = indicators::next_bucket_start_ms(m.bar_open, minutes) - m.bar_open;
        return m;
    }
    // The "time_*" keys the integer read answers; none for another key.
    std::optional<std::int32_t> time_int(std::string_view key) const {
        // None tells host_env_int to go on to its own keys. The test comes first so that those
        // keys cost no reading of the clock.
        if (!key.starts_with("time_")) return std::nullopt;
        const Moment m = moment();
        const auto d = time_utils::utc_date_time(m.now);
        // A moment that has no calendar date answers 0 for whatever "time_" key was asked, the two
        // bar distances and unknown keys included.
        if (!d) return 0;
        const std::string_view k = key.substr(5);
        if (k == "year") return static_cast<std::int32_t>(d->year);
        if (k == "month") return d->month;
        if (k == "day") return d->day;
        if (k == "hour") return d->hour;
        if (k == "minute") return d->minute;
        if (k == "second") return d->second;
        if (k == "dayofweek") return d->weekday;
        // Whole seconds, the fraction dropped: 90,500 ms into the bar gives 90.
        if (k == "sincebaropen") return static_cast<std::int32_t>((m.now - m.bar_open) / 1000);
        // Rounded up by the added 999, so the answer doesn't reach 0 while part of a second is
        // left. In a bar of 300,000 ms, 90,500 ms after its open, 209,500 ms remain and (209,500 +
        // 999) / 1000 gives 210.
        if (k == "tonextbar") return static_cast<std::int32_t>((m.bar_open + m.bar_ms - m.now + 999) / 1000);
        return std::nullopt;
    }
    // Now in UTC: a replay's moment, else the machine's clock (the venue's
    // clock may lag it).
    std::int64_t utc_now() const {
        // The market's clock is taken only if it is replayed and has a time. This differs from
        // `moment`, which takes a live market's clock as well.
        auto clock = market->get();
        if (clock && clock->replayed())
            if (auto t = clock->now_ms()) return *t;
        return time_utils::now_ms();
    }
    // The "time_*" moments, in milliseconds. The local time is the UTC one
    // moved by the machine's zone offset at that moment, so its parts and
    // its text read as the machine's clock does.
    std::optional<double> time_moment(std::string_view key) const {
        // The answers are doubles because the module reads them through host_get_market_double; a
        // double holds whole milliseconds exactly up to 2^53, far beyond present dates.
        if (key == "time_server") return static_cast<double>(moment().now);
        if (key == "time_utc") return static_cast<double>(utc_now());
        if (key == "time_local") {
            const std::int64_t t = utc_now();
            // The offset is in seconds and the moment in milliseconds: a zone two hours ahead
            // gives 7,200 s and adds 7,200,000 ms.
            return static_cast<double>(t + time_utils::local_offset_seconds(t) * 1000);
        }
        if (key == "time_baropen") return static_cast<double>(moment().bar_open);
        if (key == "time_barclose") {
            // One reading supplies both the open and the width. With two readings a bar change in
            // between could pair the old open with the new bar's width.
            const Moment m = moment();
            return static_cast<double>(m.bar_open + m.bar_ms);
        }
        return std::nullopt;
    }

    // Refused before routing: 0, with the reason in the strategy's log.
    std::int32_t refused(const OrderRequest& r, std::string_view why) const {
        // The text names the request's symbol and kind, so the callers fill in both before they
        // refuse.
        refuse(fmt::format("Order refused ({} {}): {}", r.symbol, records::order_kind_name(r.kind), why));
        return 0;
    }

    // The last step of every order call. It adds what the module doesn't pass (account, strategy,
    // rounded prices, the magic tag) and hands the request to the trade manager. The answer 1 says
    // that the request was handed over, not what became of it; 0 says that it was refused here.
    std::int32_t route(OrderRequest r) const {
        {
            // The scope releases the context before the log callback or the trade manager is
            // called, so neither runs under this lock.
            std::lock_guard lock(ctx->mutex);
            r.account_id = ctx->account_id;
        }
        // `symbol` already falls back to the instance's own, so an empty one here means that the
        // context has none either.
        if (r.symbol.empty()) return refused(r, "no symbol");
        r.strategy = instance_id;
        // The slot is read once: the check, the magic field's rule and the routing then all
        // concern the same manager, even if the connection changes meanwhile.
        auto manager = trade->get();
        if (!manager) {
            const auto clock = market->get();
            return refused(r, clock && clock->warming_up()
                                  ? "the warm-up before the back-test's start places no orders"
                                  : "no trading connection");
        }
        // Done for each kind of request, since all of them pass through here. A symbol whose
        // digits the registry doesn't know keeps its prices as given.
        if (auto digits = symbols->digits(r.symbol)) round_prices(r, *digits);
        // For a live account the magic number travels in the comment, where
        // the filters of close-all and cancel-all find it again; a back-test
        // account keeps it in its own field and the comment as given.
        const bool own_field = manager->keeps_magic_field() || (r.account_id && r.account_id->starts_with("tester_"));
        // 0 and -1 stand for no magic number and get no tag, as do NaN and infinity. Magic 42
        // makes "Bot Magic: 42" the comment if there is none, turns "grid" into "grid Bot Magic:
        // 42", and leaves a comment that already carries the number as it is, so the tag isn't
        // written twice.
        if (!own_field && r.magic && std::isfinite(*r.magic) && *r.magic != 0 && *r.magic != -1) {
            const std::string tag = "Bot Magic: " + records::magic_decimal_text(*r.magic);
            if (!r.comment) r.comment = tag;
            else if (!records::comment_has_magic(*r.comment, *r.magic)) *r.comment += " " + tag;
        }
        // The request is moved away, so nothing after this may read it.
        manager->route_order(std::move(r));
        return 1;
    }

    // Builds the request of the market and pending orders alike; a market order passes no price.
    // `extra` adds the field in which the two differ, the deviation or the expiry.
    std::int32_t open(const Caller& c, OrderKind kind, records::OrderSide side, std::int32_t sp, std::int32_t sl_,
                      double lot, std::optional<double> price, double sl, double tp, std::int32_t cp, std::int32_t cl,
                      double magic, const std::function<void(OrderRequest&)>& extra) const {
        OrderRequest r;
        // Runs on the empty request, so the assignments below win over anything it sets in the
        // same fields.
        extra(r);
        r.kind = kind;
        r.side = side;
        r.symbol = symbol(c, sp, sl_);
        r.quantity = lot;
        r.price = price;
        // A level of 0, a negative one or NaN means none: the comparison fails and the field stays
        // unset, which differs from a level of zero.
        if (sl > 0) r.stop_loss = sl;
        if (tp > 0) r.take_profit = tp;
        r.comment = comment(c, cp, cl);
        r.magic = magic;
        // Checked after the fields are filled so that the refusal can name the symbol. The
        // finiteness test is needed because NaN compares false with 0 and would pass `lot <= 0`.
        if (!std::isfinite(lot) || lot <= 0) return refused(r, fmt::format("invalid volume {}", lot));
        if (price && (!std::isfinite(*price) || *price <= 0)) return refused(r, fmt::format("invalid price {}", *price));
        return route(std::move(r));
    }
};

using Body = wasm::HostCallback;

// Turns a callable with generic parameters into the runtime's callback type. The callable is moved
// into the closure, which therefore owns all it captured, such as its share of the Bodies.
template <class F>
Body body(F f) {
    return [f = std::move(f)](Caller& c, std::span<const Value> a, std::span<Value> out) { f(c, a, out); };
}

// Finds the body for an import's name, or gives an empty callback when the name is not a trade
// function; make_strategy_host_bodies relies on that to try the next group. The name is compared
// here once, and the callback that comes back holds the choices already made.
Body trade_body(const std::shared_ptr<Bodies>& b, std::string_view name) {
    using S = records::OrderSide;
    if (name == "host_trade_buy" || name == "host_trade_sell") {
        const S side = name == "host_trade_buy" ? S::Buy : S::Sell;
        // In these bodies a text argument takes two slots, pointer and length, so the lists of
        // parameters are shorter than the indices: sym is a[0] and a[1], lot a[2], sl a[3], tp
        // a[4], comment a[5] and a[6], magic a[7], deviation a[8].
        return body([b, side](Caller& c, auto a, auto out) {
            // sym, lot, sl, tp, comment, magic, deviation
            out[0] = Value::make_i32(b->open(c, OrderKind::Market, side, a[0].i32(), a[1].i32(), a[2].f64(),
                                             std::nullopt, a[3].f64(), a[4].f64(), a[5].i32(), a[6].i32(), a[7].f64(),
                                             [&](OrderRequest& r) {
                                                 // NaN, infinity, zero and negative values leave the
                                                 // deviation unset. A fraction is cut off, so 10.9
                                                 // becomes 10.
                                                 if (std::isfinite(a[8].f64()) && a[8].f64() > 0)
                                                     r.deviation = static_cast<std::int32_t>(a[8].f64());
                                             }));
        });
    }
    // One row of the table below: the import's name with the kind and side it stands for. The
    // names are literals, so a copy of the row can be kept in a callback.
    struct Pending {
        std::string_view name;
        OrderKind kind;
        S side;
    };
    for (const Pending p : {Pending{"host_trade_buy_limit", OrderKind::Limit, S::Buy},
                            Pending{"host_trade_sell_limit", OrderKind::Limit, S::Sell},
                            Pending{"host_trade_buy_stop", OrderKind::Stop, S::Buy},
                            Pending{"host_trade_sell_stop", OrderKind::Stop, S::Sell}}) {
        if (name != p.name) continue;
        // The price sits in a[3], which moves the levels, the comment and the magic number one
        // slot further than in the market order. The row is captured by value, as the loop's own
        // copy ends with the loop.
        return body([b, p](Caller& c, auto a, auto out) {
            // sym, lot, price, sl, tp, comment, magic, expiry
            out[0] = Value::make_i32(b->open(c, p.kind, p.side, a[0].i32(), a[1].i32(), a[2].f64(), a[3].f64(),
                                             a[4].f64(), a[5].f64(), a[6].i32(), a[7].i32(), a[8].f64(),
                                             [&](OrderRequest& r) {
                                                 // Zero and negative values leave the order without
                                                 // an expiry.
                                                 if (a[9].i64() > 0) r.expiry = a[9].i64();
                                             }));
        });
    }
    if (name == "host_trade_close")
        return body([b](Caller& c, auto a, auto out) {
            // ticket, sym, lot, dir, magic, comment
            OrderRequest r;
            // Kind and symbol are filled in before the ticket is looked up, because the refusal's
            // text is made from them.
            r.kind = OrderKind::Close;
            r.symbol = b->symbol(c, a[1].i32(), a[2].i32());
            r.quantity = a[3].f64();
            r.comment = b->comment(c, a[6].i32(), a[7].i32());
            // False asks for a position's id; the pending-order calls pass true. A ticket below -1
            // can stand for different ids in the two groups.
            const auto id = b->venue_id(false, a[0].i32());
            if (!id) {
                out[0] = Value::make_i32(b->refused(r, "invalid ticket"));
                return;
            }
            r.position_id = *id;
            out[0] = Value::make_i32(b->route(std::move(r)));
        });
    if (name == "host_trade_close_partial")
        return body([b](Caller& c, auto a, auto out) {
            // ticket, lot, sym, comment
            OrderRequest r;
            r.kind = OrderKind::Partial;
            r.symbol = b->symbol(c, a[2].i32(), a[3].i32());
            // The volume goes into a field of its own, not into `quantity` as for a full close, so
            // the two kinds of request don't share it.
            r.partial_quantity = a[1].f64();
            r.comment = b->comment(c, a[4].i32(), a[5].i32());
            const auto id = b->venue_id(false, a[0].i32());
            // Both failures share one reason in the log. NaN has to be caught by the finiteness
            // test, as it isn't `<= 0`.
            if (!id || !std::isfinite(a[1].f64()) || a[1].f64() <= 0) {
                out[0] = Value::make_i32(b->refused(r, "invalid ticket or volume"));
                return;
            }
            r.position_id = *id;
            out[0] = Value::make_i32(b->route(std::move(r)));
        });
    if (name == "host_trade_modify")
        return body([b](Caller& c, auto a, auto out) {
            // ticket, sym, sl, tp, comment
            OrderRequest r;
            r.kind = OrderKind::ModifyStopLoss;
            // The target says whether the levels belong to an open position or to a pending order;
            // the id set further down must be of the same sort.
            r.modify_target = records::ModifyTarget::Position;
            r.symbol = b->symbol(c, a[1].i32(), a[2].i32());
            // Both levels are set whatever their value, unlike in `open`: a 0 goes on as the level
            // 0 and isn't left out.
            r.new_stop_loss = a[3].f64();
            r.new_take_profit = a[4].f64();
            r.comment = b->comment(c, a[5].i32(), a[6].i32());
            const auto id = b->venue_id(false, a[0].i32());
            if (!id) {
                out[0] = Value::make_i32(b->refused(r, "invalid ticket"));
                return;
            }
            r.position_id = *id;
            out[0] = Value::make_i32(b->route(std::move(r)));
        });
    if (name == "host_trade_modify_order")
        return body([b](Caller& c, auto a, auto out) {
            // ticket, sym, vol, price, sl, tp, expiry, comment
            OrderRequest r;
            r.kind = OrderKind::ModifyPrice;
            // From here on the request concerns a pending order, so the ticket is looked up as an
            // order's and the result goes into order_id, not position_id.
            r.modify_target = records::ModifyTarget::PendingOrder;
            r.symbol = b->symbol(c, a[1].i32(), a[2].i32());
            // The same argument fills the request's general volume and the new volume of the
            // change.
            r.quantity = a[3].f64();
            r.new_volume = a[3].f64();
            r.new_price = a[4].f64();
            r.new_stop_loss = a[5].f64();
            r.new_take_profit = a[6].f64();
            r.comment = b->comment(c, a[8].i32(), a[9].i32());
            const auto id = b->venue_id(true, a[0].i32());
            if (!id) {
                out[0] = Value::make_i32(b->refused(r, "invalid ticket"));
                return;
            }
            r.order_id = *id;
            out[0] = Value::make_i32(b->route(std::move(r)));
        });
    if (name == "host_trade_cancel_order")
        return body([b](Caller& c, auto a, auto out) {
            OrderRequest r;
            r.kind = OrderKind::Cancel;
            r.symbol = b->symbol(c, a[1].i32(), a[2].i32());
            r.comment = b->comment(c, a[3].i32(), a[4].i32());
            // Looked up as an order's ticket. A refusal leaves before route, so no cancel without
            // an id is passed on.
            const auto id = b->venue_id(true, a[0].i32());
            if (!id) {
                out[0] = Value::make_i32(b->refused(r, "invalid ticket"));
                return;
            }
            r.order_id = *id;
            out[0] = Value::make_i32(b->route(std::move(r)));
        });
    // Both calls select by filters instead of a ticket. They differ in the order type, which only
    // the cancel takes: it sits in a[4] and moves the comment to a[5] and a[6].
    if (name == "host_trade_close_all" || name == "host_trade_cancel_all") {
        const bool close = name == "host_trade_close_all";
        return body([b, close](Caller& c, auto a, auto out) {
            // close: sym, dir, magic, comment; cancel: sym, dir, magic, type, comment
            OrderRequest r;
            r.kind = close ? OrderKind::Close : OrderKind::Cancel;
            // An empty symbol means the instance's own here too, so the call doesn't reach across
            // all symbols.
            r.symbol = b->symbol(c, a[0].i32(), a[1].i32());
            const int dir = a[2].i32();
            // Magic 0 is what the call passes when none is written: it
            // selects by symbol and side alone, as a back-test and a live
            // account alike (a live position without a magic tag carries no
            // number that 0 could match).
            const double magic = a[3].f64() == 0 ? -1 : a[3].f64();
            r.comment = close ? b->comment(c, a[4].i32(), a[5].i32()) : b->comment(c, a[5].i32(), a[6].i32());
            // With -1, which filters nothing, the request carries no magic number, and `route`
            // then adds no tag to the comment.
            if (magic != -1) r.magic = magic;
            // The manager is needed before `route` would ask for it, since it does the selecting.
            auto manager = b->trade->get();
            if (!manager) {
                out[0] = Value::make_i32(b->refused(r, "no trading connection"));
                return;
            }
            // The filters pick the tickets here, so the order names exactly
            // the positions or orders they selected.
            auto ids = close ? manager->matching_positions(r.symbol, dir, magic)
                             : manager->matching_orders(r.symbol, dir, a[4].i32(), magic);
            // Nothing selected counts as done and answers 1. The return also keeps a request
            // without ids from being routed, which would no longer say which tickets were meant.
            if (ids.empty()) {
                out[0] = Value::make_i32(1);
                return;
            }
            if (close) r.position_ids = std::move(ids);
            else r.order_ids = std::move(ids);
            out[0] = Value::make_i32(b->route(std::move(r)));
        });
    }
    return {};
}

// The counterpart of `lower` for the keys handed to the trade manager; again only ASCII letters
// change.
std::string upper_key(const Caller& c, std::int32_t ptr, std::int32_t len) {
    // A key that cannot be read is empty and matches no key.
    std::string key = wasm::read_guest_text(c, ptr, len).value_or("");
    for (char& ch : key)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return key;
}

// Makes an i32 of a double for the integer getters. The clamp must come before the cast, because
// converting a double outside the target's range is undefined in C++. So 3e9 gives 2147483647,
// -1.9 gives -1 as the fraction is cut, and NaN gives 0.
std::int32_t saturate(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

// The three kinds of record the module can walk through. It selects both the index kept in the
// context and the manager's method that is asked.
enum class Family { Position, Order, Deal };

// Writes the tickets as little-endian i32 (the low 32 bits) at out_ptr + 4i,
// at most out_max of them; one that does not lie inside the memory is skipped
// but counted.
std::int32_t write_tickets(const Caller& c, std::int32_t out_ptr, std::int32_t out_max,
                           const std::vector<std::int64_t>& tickets) {
    // Without a memory nothing can be written, and 0 tells the module that no ticket was
    // delivered.
    if (!c.memory_size()) return 0;
    // A negative out_max counts as 0. With 3 tickets and room for 10 this is 3, and with 10
    // tickets and room for 3 also 3, so the answer doesn't tell whether more existed.
    const std::size_t walk = std::min<std::size_t>(tickets.size(), static_cast<std::size_t>(std::max(out_max, 0)));
    for (std::size_t i = 0; i < walk; ++i) {
        // The cast through unsigned keeps the low 32 bits by definition: 4294967303, which is 2^32
        // + 7, is written as 7.
        const auto v = static_cast<std::uint32_t>(static_cast<std::uint64_t>(tickets[i]));
        // Split by shifts, so the order in memory doesn't depend on the host's own: 258 becomes
        // the bytes 2, 1, 0, 0. The address below is computed in 64 bits and can't wrap round for
        // a large index.
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                       static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
        (void)c.write(static_cast<std::int64_t>(out_ptr) + 4 * static_cast<std::int64_t>(i), bytes);
    }
    return static_cast<std::int32_t>(walk);
}

// Bodies of the functions that read the account, positions, orders, deals and history. Without a
// manager they still answer: 0 for numbers and counts, -1 for tickets, empty text for strings. The
// slot is read on each call, so a connection made later is picked up by callbacks that already
// exist.
Body query_body(const std::shared_ptr<Bodies>& b, std::string_view name) {
    // The account id and, for a property getter, the family's cursor, copied
    // under the context lock, which is never held while the trade manager is
    // asked.
    auto account = [b] {
        std::lock_guard lock(b->ctx->mutex);
        return b->ctx->account_id;
    };
    auto cursor = [b](Family f) {
        std::lock_guard lock(b->ctx->mutex);
        // Both are copied under one lock, so the index belongs to the account it is used with.
        auto out = std::pair{b->ctx->account_id, f == Family::Position ? b->ctx->position_index
                                                 : f == Family::Order  ? b->ctx->order_index
                                                                       : b->ctx->deal_index};
        return out;
    };
    if (name == "host_account_double" || name == "host_account_int") {
        const bool as_int = name == "host_account_int";
        return body([b, account, as_int](Caller& c, auto a, auto out) {
            // The key is copied out of the guest's memory before the context lock is taken inside
            // `account`.
            const std::string key = upper_key(c, a[0].i32(), a[1].i32());
            const auto id = account();
            const auto manager = b->trade->get();
            const double v = manager ? manager->account_value(id, key) : 0.0;
            // The manager has one numeric read for both functions; the integer one cuts the
            // fraction and saturates, so a balance of 1234.9 reads as 1234.
            out[0] = as_int ? Value::make_i32(saturate(v)) : Value::make_f64(v);
        });
    }
    if (name == "host_account_string")
        return body([b, account](Caller& c, auto a, auto out) {
            const std::string key = upper_key(c, a[0].i32(), a[1].i32());
            const auto id = account();
            const auto manager = b->trade->get();
            out[0] = Value::make_i32(
                wasm::write_guest_text(c, a[2].i32(), a[3].i32(), manager ? manager->account_string(id, key) : ""));
        });
    if (name == "host_position_avg_price")
        return body([b, account](Caller& c, auto a, auto out) {
            // sym, magic, dir, as the count's filters.
            const std::string sym = b->symbol(c, a[0].i32(), a[1].i32());
            const auto id = account();
            const auto manager = b->trade->get();
            // The module passes magic before direction and the manager takes them the other way
            // round, hence a[3] ahead of a[2].
            out[0] = Value::make_f64(manager ? manager->position_average_price(id, sym, a[3].i32(), a[2].f64()) : 0.0);
        });
    if (name == "host_position_count" || name == "host_position_exists" || name == "host_position_ticket") {
        // 0 is the count, 1 whether there is one, 2 the ticket. The three share their arguments
        // and their filters.
        const int what = name == "host_position_count" ? 0 : name == "host_position_exists" ? 1 : 2;
        return body([b, account, what](Caller& c, auto a, auto out) {
            // sym, magic, dir; an empty symbol is the instance's own.
            const std::string sym = b->symbol(c, a[0].i32(), a[1].i32());
            const auto id = account();
            const auto manager = b->trade->get();
            // Apart from the others because its answer for none is -1: a 0 could be read as a
            // ticket.
            if (what == 2) {
                out[0] = Value::make_i32(manager ? manager->position_ticket(id, sym, a[3].i32(), a[2].f64()) : -1);
                return;
            }
            // Existence is derived from the count, so the two functions can't disagree on the
            // filters.
            const std::int32_t n = manager ? manager->position_count(id, sym, a[3].i32(), a[2].f64()) : 0;
            out[0] = Value::make_i32(what == 1 ? (n > 0) : n);
        });
    }
    // A row that ties an import's name to its family, used by three tables below: the index
    // setters, the ticket reads and the string getters.
    struct Cursor {
        std::string_view name;
        Family family;
    };
    for (const Cursor k : {Cursor{"host_position_set_index", Family::Position},
                           Cursor{"host_order_set_index", Family::Order}, Cursor{"host_deal_set_index", Family::Deal}}) {
        if (name != k.name) continue;
        // Stored as given; the answer is whether a record stands at the
        // index, so a loop guarded by the call ends past the last one (a
        // negative index, which the ticket read counts from the end, is none).
        return body([b, account, f = k.family](Caller&, auto a, auto out) {
            const std::int32_t index = a[0].i32();
            {
                // The scope must end here, because `account` takes the same mutex right after and
                // the manager is asked without it.
                std::lock_guard lock(b->ctx->mutex);
                (f == Family::Position ? b->ctx->position_index
                 : f == Family::Order  ? b->ctx->order_index
                                       : b->ctx->deal_index) = index;
            }
            const auto id = account();
            const auto manager = b->trade->get();
            bool there = false;
            // Without a manager, or for a negative index, the answer is 0 although the index has
            // been stored. Later getters of the family use that stored index.
            if (manager && index >= 0)
                there = (f == Family::Position ? manager->position_get_ticket(id, index)
                         : f == Family::Order  ? manager->order_get_ticket(id, index)
                                               : manager->deal_get_ticket(id, index)) != -1;
            out[0] = Value::make_i32(there);
        });
    }
    for (const Cursor k : {Cursor{"host_position_get_ticket", Family::Position},
                           Cursor{"host_order_get_ticket", Family::Order}, Cursor{"host_deal_get_ticket", Family::Deal}}) {
        if (name != k.name) continue;
        // Reads by the index given in the call and leaves the stored one alone.
        return body([b, account, f = k.family](Caller&, auto a, auto out) {
            const auto id = account();
            const auto manager = b->trade->get();
            // -1 is the answer for no ticket, also when no manager is connected.
            std::int32_t t = -1;
            if (manager)
                t = f == Family::Position ? manager->position_get_ticket(id, a[0].i32())
                    : f == Family::Order  ? manager->order_get_ticket(id, a[0].i32())
                                          : manager->deal_get_ticket(id, a[0].i32());
            out[0] = Value::make_i32(t);
        });
    }
    if (name == "host_order_count")
        return body([b, account](Caller&, auto, auto out) {
            const auto id = account();
            const auto manager = b->trade->get();
            out[0] = Value::make_i32(manager ? manager->order_count(id) : 0);
        });
    // As Cursor, with the result's type added: the double and the integer function of a family run
    // the same read and differ just in the last conversion.
    struct Getter {
        std::string_view name;
        Family family;
        bool as_int;
    };
    for (const Getter g : {Getter{"host_position_double", Family::Position, false},
                           Getter{"host_position_int", Family::Position, true},
                           Getter{"host_order_double", Family::Order, false},
                           Getter{"host_order_int", Family::Order, true},
                           Getter{"host_deal_double", Family::Deal, false},
                           Getter{"host_deal_int", Family::Deal, true}}) {
        if (name != g.name) continue;
        return body([b, cursor, g](Caller& c, auto a, auto out) {
            // ticket, key
            const std::string key = upper_key(c, a[1].i32(), a[2].i32());
            // The index is the one the family's set_index call stored. It goes to the manager
            // together with the ticket, and choosing between the two is left to the manager.
            const auto [id, index] = cursor(g.family);
            const auto manager = b->trade->get();
            double v = 0;
            if (manager)
                v = g.family == Family::Position ? manager->position_double(id, a[0].i32(), key, index)
                    : g.family == Family::Order  ? manager->order_double(id, a[0].i32(), key, index)
                                                 : manager->deal_value(id, a[0].i32(), key, index);
            out[0] = g.as_int ? Value::make_i32(saturate(v)) : Value::make_f64(v);
        });
    }
    for (const Cursor k : {Cursor{"host_position_string", Family::Position},
                           Cursor{"host_order_string", Family::Order}, Cursor{"host_deal_string", Family::Deal}}) {
        if (name != k.name) continue;
        // The text is fetched first and written to the guest afterwards, with the context lock
        // long released. An empty text is still written, so the module gets the write's answer in
        // this case too.
        return body([b, cursor, f = k.family](Caller& c, auto a, auto out) {
            // ticket, key, out_ptr, out_len
            const std::string key = upper_key(c, a[1].i32(), a[2].i32());
            const auto [id, index] = cursor(f);
            const auto manager = b->trade->get();
            std::string text;
            if (manager)
                text = f == Family::Position ? manager->position_string(id, a[0].i32(), key, index)
                       : f == Family::Order  ? manager->order_string(id, a[0].i32(), key, index)
                                             : manager->deal_string(id, a[0].i32(), key, index);
            out[0] = Value::make_i32(wasm::write_guest_text(c, a[3].i32(), a[4].i32(), text));
        });
    }
    if (name == "host_history_deals" || name == "host_history_orders")
        return body([b, account, deals = name == "host_history_deals"](Caller& c, auto a, auto out) {
            // from, to, magic, sym, out_ptr, out_max
            const std::string sym = b->symbol(c, a[3].i32(), a[4].i32());
            // An empty symbol in the call has already become the instance's own, so the history is
            // asked for one symbol at a time.
            const auto id = account();
            const auto manager = b->trade->get();
            std::vector<std::int64_t> tickets;
            if (manager)
                tickets = deals ? manager->history_deals(id, a[0].i64(), a[1].i64(), sym, a[2].f64())
                                : manager->history_orders(id, a[0].i64(), a[1].i64(), sym, a[2].f64());
            // The tickets are 64 bits wide up to here; write_tickets narrows them and limits their
            // number to the room the module gave.
            out[0] = Value::make_i32(write_tickets(c, a[5].i32(), a[6].i32(), tickets));
        });
    return {};
}

// Bodies that need no trade manager: symbol arithmetic, quotes, and the strategy's surroundings.
// This is the last group asked, so an empty callback from here means that no body exists for the
// name.
Body market_body(const std::shared_ptr<Bodies>& b, std::string_view name) {
    // Looks the symbol up on each call, so metadata that arrives later takes effect. The result
    // may be none, and each body chooses its own answer for that case.
    auto meta = [b](const Caller& c, std::int32_t p, std::int32_t l) { return b->symbols->get(b->symbol(c, p, l)); };
    if (name == "host_normalize_price")
        return body([meta](Caller& c, auto a, auto out) {
            const auto m = meta(c, a[1].i32(), a[2].i32());
            // Scales by the digits, rounds and scales back: with 2 digits 1.239 becomes 123.9,
            // then 124, then 1.24. Without metadata the factor is 1 and the price is rounded to a
            // whole number.
            const double f = std::pow(10.0, m ? m->digits : 0);
            out[0] = Value::make_f64(std::round(a[0].f64() * f) / f);
        });
    if (name == "host_normalize_volume")
        return body([meta](Caller& c, auto a, auto out) {
            out[0] = Value::make_f64(normalize_volume(a[0].f64(), meta(c, a[1].i32(), a[2].i32())));
        });
    if (name == "host_symbol_to_lots")
        return body([meta](Caller& c, auto a, auto out) {
            const auto m = meta(c, a[2].i32(), a[3].i32());
            const double money = a[0].f64(), sl = a[1].f64();
            // Without metadata, a stop distance or tick values there is no loss per lot to divide
            // by, and the answer is 0 lots.
            if (!m || sl <= 0 || m->tick_value <= 0 || m->tick_size <= 0) {
                out[0] = Value::make_f64(0);
                return;
            }
            // What one lot loses over the stop distance, which is given in points. For a distance
            // of 50, a tick value of 1 and a point equal to the tick size it is 50, so a risk of
            // 100 gives 2 lots. Normalizing then applies step and limits, which can lift a small
            // result to the symbol's minimum.
            const double loss = sl * m->tick_value * (m->point / m->tick_size);
            out[0] = Value::make_f64(normalize_volume(money / loss, m));
        });
    if (name == "host_symbol_can_trade")
        return body([meta](Caller& c, auto a, auto out) {
            const auto m = meta(c, a[1].i32(), a[2].i32());
            const double vol = a[0].f64();
            // A symbol without metadata answers 1. Otherwise the trade mode must not be 0 and the
            // volume must lie between the two limits, both of them included.
            out[0] = Value::make_i32(!m || (m->trade_mode != 0 && !(vol < m->volume_min) && !(vol > m->volume_max)));
        });
    if (name == "host_symbol_to_pips")
        return body([meta](Caller& c, auto a, auto out) {
            const auto m = meta(c, a[1].i32(), a[2].i32());
            // With a point of 0.01 a price distance of 0.25 gives 25. Without a usable point the
            // distance comes back unchanged.
            out[0] = Value::make_f64(m && m->point > 0 ? a[0].f64() / m->point : a[0].f64());
        });
    if (name == "host_symbol_to_price")
        return body([meta](Caller& c, auto a, auto out) {
            const auto m = meta(c, a[1].i32(), a[2].i32());
            // The way back: 25 with a point of 0.01 gives 0.25. Without metadata a point of 0.0001
            // is assumed here.
            out[0] = Value::make_f64(a[0].f64() * (m ? m->point : 0.0001));
        });
    if (name == "host_symbol_to_currency")
        return body([meta](Caller& c, auto a, auto out) {
            const auto m = meta(c, a[2].i32(), a[3].i32());
            const double vol = a[0].f64(), pips = a[1].f64();
            // The money a distance in points is worth, the reverse of host_symbol_to_lots: 2 lots
            // over 50 points at a tick value of 1, with the point equal to the tick size, give
            // 100. The tests keep the division by the tick size from meeting a 0.
            out[0] = Value::make_f64(m && m->point > 0 && m->tick_size > 0
                                         ? vol * pips * m->point / m->tick_size * m->tick_value
                                         : 0.0);
        });
    if (name == "host_get_market_double")
        return body([b, meta](Caller& c, auto a, auto out) {
            const std::string key = b->key(c, a[2].i32(), a[3].i32());
            // Tried before the symbol is looked at, so the time keys work without metadata or a
            // quote.
            if (auto t = b->time_moment(key)) {
                out[0] = Value::make_f64(*t);
                return;
            }
            const auto m = meta(c, a[0].i32(), a[1].i32());
            double v = 0;
            // These keys come from the market's quote and need no metadata; the others come from
            // the metadata alone. A key of neither group, or one whose source is absent, leaves 0.
            if (key == "bid" || key == "ask" || key == "last" || key == "price" || key == "spread" ||
                key == "open" || key == "high" || key == "low" || key == "volume") {
                auto market = b->market->get();
                auto q = market ? market->quote(b->symbol(c, a[0].i32(), a[1].i32())) : std::nullopt;
                if (q) {
                    // A side that is 0 counts as not quoted, and the last price stands in for it.
                    // The spread has no such substitute: unless both sides are quoted it is 0,
                    // since a difference from the last price would be no spread.
                    if (key == "bid") v = q->bid != 0 ? q->bid : q->last;
                    else if (key == "ask") v = q->ask != 0 ? q->ask : q->last;
                    else if (key == "last" || key == "price") v = q->last;
                    else if (key == "spread") v = q->ask != 0 && q->bid != 0 ? q->ask - q->bid : 0;
                    else if (key == "open") v = q->open;
                    else if (key == "high") v = q->high;
                    else if (key == "low") v = q->low;
                    else v = q->volume;
                }
            } else if (m) {
                if (key == "point" || key == "ticksize" || key == "tick_size") v = m->point;
                else if (key == "tickvalue" || key == "tick_value") v = m->tick_value;
                else if (key == "contractsize" || key == "contract_size") v = m->contract_size;
                else if (key == "lotmin" || key == "lot_min" || key == "vol_min") v = m->volume_min;
                else if (key == "lotmax" || key == "lot_max" || key == "vol_max") v = m->volume_max;
                else if (key == "lotstep" || key == "lot_step" || key == "vol_step") v = m->volume_step;
                else if (key == "margininitial" || key == "margin_initial") v = m->margin_initial;
                else if (key == "marginmaintenance" || key == "margin_maintenance") v = m->margin_maintenance;
                else if (key == "digits" || key == "precision") v = m->digits;
            }
            out[0] = Value::make_f64(v);
        });
    if (name == "host_get_market_int")
        return body([b, meta](Caller& c, auto a, auto out) {
            const std::string key = b->key(c, a[2].i32(), a[3].i32());
            const auto m = meta(c, a[0].i32(), a[1].i32());
            std::int32_t v = 0;
            // A symbol without metadata and an unknown key both answer 0, which the module can't
            // tell from a real 0.
            if (m) {
                if (key == "digits" || key == "precision") v = m->digits;
                else if (key == "trademode" || key == "trade_mode") v = m->trade_mode;
                else if (key == "executionmode" || key == "execution_mode") v = m->execution_mode;
            }
            out[0] = Value::make_i32(v);
        });
    if (name == "host_env_int")
        return body([b](Caller& c, auto a, auto out) {
            // "digits" is the instance symbol's own precision; the time
            // keys are parts of the moment the strategy runs at; the market
            // tells whether that is a back-test's (and its warm-up's).
            std::int32_t v = 0;
            const std::string key = b->key(c, a[0].i32(), a[1].i32());
            // Asked first, as it declines any key that doesn't begin with "time_".
            if (auto t = b->time_int(key)) {
                v = *t;
            } else if (key == "isbacktest" || key == "istesting" || key == "iswarmup") {
                const auto market = b->market->get();
                // The comparison with no market yields 0, so a strategy without one is told that
                // it is in neither a back-test nor a warm-up.
                v = market && (key == "iswarmup" ? market->warming_up() : market->simulated());
            } else if (key == "islive") {
                // On a venue's prices: a market that is not a replay.
                const auto market = b->market->get();
                // Not simply the opposite of "isbacktest": without a market both answer 0.
                v = market && !market->simulated();
            } else if (key == "digits") {
                std::string sym;
                {
                    // The symbol is copied so that the registry is asked after the lock has been
                    // released.
                    std::lock_guard lock(b->ctx->mutex);
                    sym = b->ctx->symbol;
                }
                v = b->symbols->digits(sym).value_or(0);
            }
            out[0] = Value::make_i32(v);
        });
    if (name == "host_env_string")
        return body([b](Caller& c, auto a, auto out) {
            const std::string key = b->key(c, a[0].i32(), a[1].i32());
            std::string text;
            {
                // The text is copied under the lock and written to the guest after it. An unknown
                // key leaves it empty.
                std::lock_guard lock(b->ctx->mutex);
                if (key == "symbol") text = b->ctx->symbol;
                else if (key == "timeframe" || key == "tf") text = b->ctx->timeframe;
            }
            out[0] = Value::make_i32(wasm::write_guest_text(c, a[2].i32(), a[3].i32(), text));
        });
    return {};
}

}  // namespace

// Makes the factory that gives a strategy module its host functions by name. All callbacks from
// one factory share a single Bodies, and with it one context. The registry and both slots are kept
// by address, so they must outlive the factory and each callback it has made.
wasm::HostBodyFactory make_strategy_host_bodies(const wasm::HostContextHandle& ctx, std::string instance_id,
                                                market::SymbolMetadataRegistry& symbols,
                                                ConnectionSlot<StrategyTradeManager>& trade,
                                                ConnectionSlot<StrategyMarket>& market,
                                                std::function<void(std::string)> refuse) {
    auto b = std::make_shared<Bodies>(Bodies{ctx, std::move(instance_id), &symbols, &trade, &market, std::move(refuse)});
    // The module's role plays no part in the choice.
    return [b](wasm::ModuleRole, std::string_view name) -> wasm::HostCallback {
        // An empty callback tests false and passes the name on. The names of the three groups
        // don't overlap, so the order decides nothing but how many comparisons are made.
        if (auto f = trade_body(b, name)) return f;
        if (auto f = query_body(b, name)) return f;
        return market_body(b, name);
    };
}

// Gives the market group alone, so a module bound through it finds no body for trade or account
// functions. None of the market bodies routes or refuses an order, which is why an empty instance
// id and a log callback that does nothing are enough here.
wasm::HostBodyFactory make_market_host_bodies(const wasm::HostContextHandle& ctx,
                                              market::SymbolMetadataRegistry& symbols,
                                              ConnectionSlot<StrategyTradeManager>& trade,
                                              ConnectionSlot<StrategyMarket>& market) {
    auto b = std::make_shared<Bodies>(Bodies{ctx, std::string(), &symbols, &trade, &market, [](std::string) {}});
    return [b](wasm::ModuleRole, std::string_view name) -> wasm::HostCallback { return market_body(b, name); };
}

}  // namespace zz::executor

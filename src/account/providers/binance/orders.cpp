// Binance WebSocket API order requests. The session is logged on, so the
// requests carry neither key nor signature. Anything the venue would refuse
// for its form fails here, before a text is queued.
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "account/providers/binance/internal.hpp"
#include "base/log.hpp"

namespace zz::providers::binance {

using namespace detail;
using records::OrderKind;
using records::OrderSide;

namespace {

// 62 characters, indexed by the top six bits of a draw, so its length and kDrawLimit must change
// together.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Six bits give 0 to 63, but only 0 to 61 are valid indexes. Draws from 62 << 26 upwards are
// thrown away, which keeps the index in range and every character equally likely.
constexpr std::uint32_t kDrawLimit = 62u << 26;

// NaN and infinity fail as well as zero and negatives, so a value that passes can be sent as a
// price or quantity.
bool usable(double v) { return std::isfinite(v) && v > 0; }

// Turns a number into the text for the request, or into an error naming the field: no value gives
// "Missing price", and -1.5 gives "Invalid price: -1.5".
std::expected<std::string, std::string> amount(std::optional<double> v, std::string_view what) {
    if (!v) return std::unexpected(fmt::format("Missing {}", what));
    if (!usable(*v)) return std::unexpected(fmt::format("Invalid {}: {}", what, format_number(*v)));
    return format_number(*v);
}

const char* side_text(OrderSide s) { return s == OrderSide::Buy ? "BUY" : "SELL"; }
// Closing and protective orders trade against the position, so both take their side from here.
OrderSide opposite(OrderSide s) { return s == OrderSide::Buy ? OrderSide::Sell : OrderSide::Buy; }

std::string request(const std::string& id, const char* method, Json params) {
    return Json{{"id", id}, {"method", method}, {"params", std::move(params)}}.dump();
}

// A protective level the request carries must be usable too: it is sent
// after the main request, which must not go out alone by mistake.
std::expected<void, std::string> check_levels(const records::OrderRequest& r) {
    // A new level takes precedence over the original one, and only the level that wins is checked.
    // An absent level is no error.
    const auto sl = r.new_stop_loss ? r.new_stop_loss : r.stop_loss;
    const auto tp = r.new_take_profit ? r.new_take_profit : r.take_profit;
    if (sl && !usable(*sl)) return std::unexpected(fmt::format("Invalid stop loss: {}", format_number(*sl)));
    if (tp && !usable(*tp)) return std::unexpected(fmt::format("Invalid take profit: {}", format_number(*tp)));
    return {};
}

}  // namespace

// "zz_" plus 12 drawn characters makes 15. A draw of 1 << 26 has index 1 and adds "B"; one at or
// above the limit adds nothing and is repeated. The source must therefore yield values below the
// limit sooner or later, or the loop does not end.
std::string binance_client_order_id(const Sources& s) {
    std::string id = "zz_";
    while (id.size() < 15) {
        const std::uint32_t v = s.draw32();
        if (v >= kDrawLimit) continue;
        id += kAlphabet[v >> 26];
    }
    return id;
}

// All checks come before the id is drawn and the clock read, so a refused order uses up no draw.
// The levels are only checked here and are not part of this request;
// binance_build_protective_orders makes separate orders for them.
std::expected<std::string, std::string> binance_build_order_request(const records::OrderRequest& r,
                                                                    const OrderContext& ctx, const Sources& s) {
    // Any market type other than exactly "futures" is built as spot.
    const bool futures = ctx.market_type == "futures";
    if (r.symbol.empty()) return std::unexpected(std::string("Missing symbol"));
    if (auto ok = check_levels(r); !ok) return std::unexpected(ok.error());
    Json p = Json::object();
    OrderSide side = r.side;
    // Starts as the requested quantity; Close and Partial replace it with one based on the held
    // position, which is why it is validated only after the switch.
    std::optional<double> quantity = r.quantity;
    std::string type;
    switch (r.kind) {
        case OrderKind::Market:
            type = "MARKET";
            break;
        case OrderKind::Limit: {
            auto price = amount(r.price, "price");
            if (!price) return std::unexpected(price.error());
            type = "LIMIT";
            p["price"] = *price;
            p["timeInForce"] = "GTC";
            break;
        }
        case OrderKind::Stop: {
            auto stop = amount(r.price, "stop price");
            if (!stop) return std::unexpected(stop.error());
            // The venue names the same order differently in each market, and a spot type would be
            // refused on futures.
            type = futures ? "STOP_MARKET" : "STOP_LOSS";
            p["stopPrice"] = *stop;
            break;
        }
        case OrderKind::StopLimit: {
            auto stop = amount(r.price, "stop price");
            if (!stop) return std::unexpected(stop.error());
            type = futures ? "STOP" : "STOP_LOSS_LIMIT";
            // The request has one price for this kind, so it serves as both trigger and limit: a
            // price of 50000 sends "50000" in both fields.
            p["price"] = *stop;
            p["stopPrice"] = *stop;
            p["timeInForce"] = "GTC";
            break;
        }
        case OrderKind::Close:
        case OrderKind::Partial: {
            // The lookup gives the side and size of the position. An unset callback, no position
            // and an unusable size all end in the same error.
            auto held = ctx.held ? ctx.held(r.symbol) : std::nullopt;
            if (!held || !usable(held->second))
                return std::unexpected(fmt::format("No open position for {}", r.symbol));
            type = "MARKET";
            // The requested side is ignored here: a held Buy is closed with a SELL, whatever
            // r.side says.
            side = opposite(held->first);
            quantity = r.kind == OrderKind::Close ? held->second : r.partial_quantity;
            // Asking for 0.8 of a held 0.5 sends 0.5, so a partial close cannot turn the position
            // round. A missing quantity passes through and becomes "Missing quantity" below.
            if (r.kind == OrderKind::Partial && quantity && *quantity > held->second) quantity = held->second;
            // Tells the futures venue to reduce the position only, which matters when it has
            // shrunk since it was looked up. Spot orders have no such parameter.
            if (futures) p["reduceOnly"] = "true";
            break;
        }
        default:
            return std::unexpected(
                fmt::format("{} orders are not supported on Binance", records::order_kind_name(r.kind)));
    }
    auto qty = amount(quantity, "quantity");
    if (!qty) return std::unexpected(qty.error());
    // The same string is the request id and the client order id, so a reply can be tied to its
    // order and build_order_check can later ask for the order by it.
    const std::string id = binance_client_order_id(s);
    p["newClientOrderId"] = id;
    p["quantity"] = *qty;
    p["side"] = side_text(side);
    p["symbol"] = r.symbol;
    p["timestamp"] = s.now_ms();
    p["type"] = type;
    return request(id, "order.place", std::move(p));
}

// The venue's order id wins when both are given, and the client id is then not sent. With neither,
// the result is an error and no id is drawn.
std::expected<std::string, std::string> binance_build_cancel_request(const std::string& symbol,
                                                                     std::optional<std::uint64_t> order_id,
                                                                     std::optional<std::string> client_order_id,
                                                                     const Sources& s) {
    Json p{{"symbol", symbol}};
    if (order_id) p["orderId"] = *order_id;
    else if (client_order_id) p["origClientOrderId"] = *client_order_id;
    else return std::unexpected(std::string("Either orderId or origClientOrderId must be provided"));
    const std::string id = binance_client_order_id(s);
    p["timestamp"] = s.now_ms();
    return request(id, "order.cancel", std::move(p));
}

// The new price falls back to the request's own price, and the quantity to what is still open at
// the venue. The order id is mandatory in both markets.
std::expected<std::string, std::string> binance_build_amend_request(const records::OrderRequest& r,
                                                                    const OrderContext& ctx, const Sources& s) {
    if (!r.order_id) return std::unexpected(std::string("Missing order id of the order to amend"));
    if (auto ok = check_levels(r); !ok) return std::unexpected(ok.error());
    auto price = amount(r.new_price ? r.new_price : r.price, "price");
    if (!price) return std::unexpected(price.error());
    std::optional<double> quantity = r.quantity;
    // A quantity of 0 with 0.3 still open sends 0.3. Without the callback the 0 stays and the
    // check below returns "Invalid quantity: 0".
    if (!usable(r.quantity) && ctx.open_quantity) quantity = ctx.open_quantity(*r.order_id);
    auto qty = amount(quantity, "quantity");
    if (!qty) return std::unexpected(qty.error());
    const std::string id = binance_client_order_id(s);
    Json p{{"price", *price}, {"quantity", *qty}, {"side", side_text(r.side)}, {"symbol", r.symbol}};
    p["timestamp"] = s.now_ms();
    // Futures can change a resting order in place, so orderId is enough. Spot goes through a
    // cancel and a new order, hence cancelOrderId for the old one and a type and time in force for
    // its replacement.
    if (ctx.market_type == "futures") {
        p["orderId"] = *r.order_id;
        return request(id, "order.modify", std::move(p));
    }
    p["cancelOrderId"] = *r.order_id;
    p["cancelReplaceMode"] = "ALLOW_FAILURE";
    p["timeInForce"] = "GTC";
    p["type"] = "LIMIT";
    return request(id, "order.cancelReplace", std::move(p));
}

// The side is that of the entry, and each order takes the opposite: a Buy of 0.1 with a stop at
// 45000 and a target at 55000 gives two SELL requests, stop first. The result holds none, one or
// two texts, depending on which levels are given and usable.
std::vector<std::string> binance_build_protective_orders(const std::string& symbol, OrderSide side,
                                                         double quantity, std::optional<double> stop_loss,
                                                         std::optional<double> take_profit,
                                                         const std::string& market_type, const Sources& s) {
    const bool futures = market_type == "futures";
    std::vector<std::string> out;
    auto one = [&](double level, const char* spot_type, const char* futures_type) {
        // A bad level or quantity is logged and left out rather than returned as an error, so the
        // other order is still built.
        if (!usable(level) || !usable(quantity)) {
            base::log::out("⚠️ Binance: protective order at {} for {} skipped", format_number(level),
                           format_number(quantity));
            return;
        }
        const std::string text = format_number(level);
        Json p{{"price", text},       {"quantity", format_number(quantity)}, {"side", side_text(opposite(side))},
               {"stopPrice", text},   {"symbol", symbol},                     {"timeInForce", "GTC"},
               {"type", futures ? futures_type : spot_type}};
        // As for closing orders, keeps a futures trigger from opening a position the other way
        // once the original is gone.
        if (futures) p["reduceOnly"] = "true";
        p["timestamp"] = s.now_ms();
        // Each order draws its own id, so the replies to the two can be told apart.
        out.push_back(request(binance_client_order_id(s), "order.place", std::move(p)));
    };
    if (stop_loss) one(*stop_loss, "STOP_LOSS_LIMIT", "STOP");
    if (take_profit) one(*take_profit, "TAKE_PROFIT_LIMIT", "TAKE_PROFIT");
    return out;
}

// Works from the text that was sent, so no separate record of the order is needed. The check gets
// its own request id, which keeps its reply distinct from a late reply to the order itself.
std::optional<std::string> BinanceProvider::build_order_check(const std::string& check_id,
                                                             const std::string& request_text) {
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // ends in nullopt on the next line.
    auto v = Json::parse(request_text, nullptr, false);
    if (!v.is_object() || text(v, "method") != "order.place") return std::nullopt;
    const Json* p = member(v, "params");
    if (!p || !p->is_object()) return std::nullopt;
    auto symbol = text(*p, "symbol");
    // The client id is the only handle on the order here, since the venue's own id comes with the
    // reply that may never have arrived.
    auto client_id = text(*p, "newClientOrderId");
    if (!symbol || !client_id) return std::nullopt;
    return request(check_id, "order.status",
                   Json{{"origClientOrderId", *client_id}, {"symbol", *symbol}, {"timestamp", sources().now_ms()}});
}

namespace {

// What the order's fills came to, from the order's own record: "0.05 of 0.1
// filled at 50000" (the average price; left out when the record has no
// quote amount). Nothing when none of it was executed.
std::optional<std::string> filled_part(const Json& order) {
    // Absent and unreadable fields count as 0, so a record without executedQty is treated as
    // having no fills.
    const auto amount = [&](const char* key) {
        const Json* v = member(order, key);
        return v ? decimal_field(*v).value_or(0.0) : 0.0;
    };
    const double executed = amount("executedQty");
    if (!(executed > 0)) return std::nullopt;
    // An unknown original quantity only drops the "of" part. The average below is quote over
    // executed: 2500 / 0.05 gives 50000, and 10 / 3 gives 3.33333333 after rounding.
    const double asked = amount("origQty");
    std::string out = format_number(executed);
    if (asked > 0) out += " of " + format_number(asked);
    out += " filled";
    // The average price, to the venue's eight decimals.
    if (const double quote = amount("cummulativeQuoteQty"); quote > 0)
        out += " at " + format_number(std::round(quote / executed * 1e8) / 1e8);
    return out;
}

// Makes a venue status readable in a sentence: "EXPIRED_IN_MATCH" becomes "expired in match".
// CANCELED is handled apart for its spelling.
std::string status_words(const std::string& status) {
    if (status == "CANCELED") return "cancelled";
    std::string lower;
    for (char ch : status) lower += ch == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower;
}

}  // namespace

// True means the order may or may not exist, so a caller must not treat the error as a refusal. A
// reply with status 400 and another code gives false, as does one without an error object.
bool BinanceProvider::outcome_unknown(const Json& reply) {
    // The venue's 5xx answers and its codes -1006 ("An unexpected response
    // was received from the message bus. Execution status unknown.") and
    // -1007 ("Timeout waiting for response from backend server. Send status
    // unknown; execution status unknown.") leave the request's fate open.
    const Json* e = member(reply, "error");
    if (!e || !e->is_object()) return false;
    if (const Json* c = member(*e, "code"); c && c->is_number_integer()) {
        const auto code = c->get<std::int64_t>();
        if (code == -1006 || code == -1007) return true;
    }
    // Reached also when the code is missing or is not an integer, so a bare 503 with an error
    // object still counts as unknown.
    const Json* st = member(reply, "status");
    return st && st->is_number_integer() && st->get<std::int64_t>() >= 500 && st->get<std::int64_t>() < 600;
}

// Turns the reply to build_order_check's request into words that continue a sentence about the
// order, with the caller's phrase for the time of the check worked in. A reply with neither an
// error object nor a result with a status gives nullopt, so the caller learns nothing from it.
std::optional<OrderCheck> BinanceProvider::read_order_check(const Json& reply, std::string_view when) {
    const std::string after(when);
    if (const Json* e = member(reply, "error"); e && e->is_object()) {
        const Json* c = member(*e, "code");
        // -2013: "Order does not exist."
        if (c && c->is_number_integer() && c->get<std::int64_t>() == -2013)
            return OrderCheck{false, fmt::format("was not placed: {} the venue has no order of it", after), true};
        // Any other error concerns the check and not the order, so the text claims nothing about
        // whether the order exists. Only the -2013 answer above sets the third value.
        return OrderCheck{false, fmt::format("was not checked: the venue answered the check with \"{}\"; check your "
                                             "open orders and positions at the venue",
                                             text(*e, "msg").value_or("an error"))};
    }
    const Json* r = member(reply, "result");
    auto status = r && r->is_object() ? text(*r, "status") : std::nullopt;
    if (!status) return std::nullopt;
    std::string id;
    // The id may come as a number or a string. Dumping a string would keep its quotes, so strings
    // are read directly, while the number 12345 gives "order 12345".
    if (const Json* o = member(*r, "orderId")) id = o->is_string() ? o->get<std::string>() : o->dump();
    const std::string order = id.empty() ? std::string("the order") : fmt::format("order {}", id);
    // Taken before the status is looked at, because an order that has ended can still have fills.
    // EXPIRED with 0.05 of 0.1 executed must be reported as partly carried out, not as nothing.
    const auto filled = filled_part(*r);
    if (*status == "FILLED")
        return OrderCheck{true, fmt::format("was placed and filled: {} the venue lists {} as filled", after, order)};
    if (*status == "NEW" || *status == "PARTIALLY_FILLED" || *status == "PENDING_NEW") {
        if (filled)
            return OrderCheck{true, fmt::format("was placed: {} the venue lists {} as open with {}", after, order, *filled)};
        // Used when the record gives no executed quantity; the status alone then says whether part
        // has filled.
        const char* words = *status == "PARTIALLY_FILLED" ? "partly filled" : "open";
        return OrderCheck{true, fmt::format("was placed: {} the venue lists {} as {}", after, order, words)};
    }
    // Ended before all of it filled (a market order that partly fills ends
    // expired): what did fill is held now.
    if (filled)
        return OrderCheck{true, fmt::format("was partly carried out: {} the venue lists {} with {}, the rest {}", after,
                                            order, *filled, status_words(*status))};
    // Reached only with no fills and a status that is neither filled nor open, so REJECTED reads
    // "was not carried out" and ends in "as rejected".
    return OrderCheck{false,
                      fmt::format("was not carried out: {} the venue lists {} as {}", after, order, status_words(*status))};
}

}  // namespace zz::providers::binance

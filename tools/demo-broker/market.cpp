/*
 * Moves each symbol's price along a random walk and keeps its latest quote. step() offers a move
 * to many symbols and tick() forces one on a single symbol; both go through move(), which advances
 * the log price, makes the quote and records its bid in the history. set() places a price directly
 * and records it too, so the candles follow the quotes. The draws share one generator, so the
 * order of calls affects the prices.
 */
#include "market.hpp"

#include <algorithm>
#include <cmath>

namespace zz::demobroker {
namespace {

// Chance that a symbol ticks in a step of the market, by how busy its market is.
double tick_chance(double activity) { return std::clamp(0.25 + 0.35 * activity, 0.1, 0.9); }

}  // namespace

// history_ is built from instruments_, so the class must declare instruments_ first.
Market::Market(const std::vector<Instrument>& instruments, std::uint64_t seed, std::int64_t start_ms)
    : instruments_(instruments), history_(instruments_, seed, start_ms), rng_(seed ^ 0x5DEECE66Dull) {
    for (const auto& i : instruments_) {
        Live l;
        // Points into instruments_, which must not be resized or reordered afterwards.
        l.instrument = &i;
        l.mid_log = std::log(i.start_bid);
        l.last = start_ms;
        l.quote = Quote{i.symbol(), i.start_bid,
                        round_to_digits(i.start_bid + i.spread_points * i.point(), i.config.digits), start_ms};
        live_.emplace(i.symbol(), l);
    }
}

const Instrument* Market::instrument(std::string_view symbol) const {
    auto it = live_.find(symbol);
    return it == live_.end() ? nullptr : it->second.instrument;
}

Quote Market::make_quote(const Instrument& i, Live& l, std::int64_t now_ms) {
    const auto digits = i.config.digits;
    // Only the quote is rounded. The log price keeps its fractions, so moves smaller than a tick
    // add up.
    double bid = round_to_digits(std::exp(l.mid_log), digits);
    // Now and then the spread widens for a moment, as on a real feed.
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // EURUSD's usual 8 points become 6.8 to 9.2, rounded to 7 to 9.
    double spread = i.spread_points * (0.85 + 0.3 * u(rng_));
    if (u(rng_) < 0.03) spread *= 2.0;
    const double ask = round_to_digits(bid + std::max(1.0, std::round(spread)) * i.point(), digits);
    l.quote = Quote{i.symbol(), bid, ask, now_ms};
    l.last = now_ms;
    return l.quote;
}

std::optional<Quote> Market::move(const Instrument& i, Live& l, std::int64_t now_ms, double activity) {
    std::normal_distribution<double> z(0.0, 1.0);
    // At least 1 ms, so several ticks within one millisecond still move the price.
    const double minutes = static_cast<double>(std::max<std::int64_t>(now_ms - l.last, 1)) / static_cast<double>(kMinuteMs);
    // Deviation grows with the square root of time: EURUSD's 0.005 a day is about 0.000132 a
    // minute, and half that over 15 seconds, at activity 1.
    const double sigma = i.daily_volatility / std::sqrt(1440.0) * activity * std::sqrt(minutes);
    l.mid_log += sigma * z(rng_);
    const Quote q = make_quote(i, l, now_ms);
    if (q.bid <= 0) return std::nullopt;
    history_.record(q.symbol, now_ms, q.bid);
    return q;
}

std::vector<Quote> Market::step(std::int64_t now_ms, const std::set<std::string, std::less<>>* except) {
    std::vector<Quote> out;
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (const auto& i : instruments_) {
        if (except && except->contains(i.symbol())) continue;
        auto& l = live_.at(i.symbol());
        if (now_ms <= l.last) continue;
        const double activity = session_activity(i.sessions, now_ms);
        // A skipped symbol keeps its old time, so its next move covers the whole gap and no
        // volatility is lost. Activity 1 gives a chance of 0.6.
        if (u(rng_) > tick_chance(activity)) continue;
        if (auto q = move(i, l, now_ms, activity)) out.push_back(*q);
    }
    return out;
}

std::optional<Quote> Market::tick(std::string_view symbol, std::int64_t now_ms) {
    auto it = live_.find(symbol);
    if (it == live_.end()) return std::nullopt;
    const Instrument& i = *it->second.instrument;
    // A time earlier than the last quote is raised to it, so a symbol's quotes never go back in
    // time.
    return move(i, it->second, std::max(now_ms, it->second.last), session_activity(i.sessions, now_ms));
}

std::optional<Quote> Market::set(std::string_view symbol, double bid, std::optional<double> ask, std::int64_t now_ms) {
    const Instrument* i = instrument(symbol);
    auto it = live_.find(symbol);
    // Written as a negation so that NaN is refused along with zero and negative bids.
    if (!i || it == live_.end() || !(bid > 0)) return std::nullopt;
    auto& l = it->second;
    // Read before the quote is replaced; it supplies the ask when none is given.
    const double spread = l.quote.ask - l.quote.bid;
    const auto digits = i->config.digits;
    // The walk goes on from the new price.
    l.mid_log = std::log(bid);
    l.last = std::max(l.last, now_ms);
    l.quote = Quote{i->symbol(), round_to_digits(bid, digits), round_to_digits(ask.value_or(bid + spread), digits),
                    l.last};
    history_.record(l.quote.symbol, l.last, l.quote.bid);
    return l.quote;
}

std::optional<Quote> Market::quote(std::string_view symbol) const {
    auto it = live_.find(symbol);
    if (it == live_.end()) return std::nullopt;
    return it->second.quote;
}

std::optional<Market::Day> Market::day(std::string_view symbol, std::int64_t now_ms) const {
    auto c = history_.candle_at(symbol, 86'400'000, now_ms);
    if (!c || !(c->open > 0)) return std::nullopt;
    return Day{c->open, c->high, c->low, (c->close - c->open) / c->open * 100.0};
}

// Dollars for one unit of the currency: JPY at 151.200/151.210 gives 1 / 151.205, about 0.00661.
// The answer is 0 when neither pair has a quote, so callers must check before dividing.
double Market::usd_rate(std::string_view currency) const {
    if (currency == "USD") return 1.0;
    const std::string c(currency);
    const auto mid = [](const Quote& q) { return (q.bid + q.ask) / 2.0; };
    if (auto q = quote(c + "USD"); q && q->bid > 0) return mid(*q);
    if (auto q = quote("USD" + c); q && q->bid > 0) return 1.0 / mid(*q);
    return 0.0;
}

}  // namespace zz::demobroker

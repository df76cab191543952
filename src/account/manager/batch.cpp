// The 16 ms batch task: quotes as binary records, ticker rows once a second,
// conversion prices every 10 s, and the watchlist following open trades.
#include <cmath>
#include <cstring>

#include "account/manager/market_internal.hpp"
#include "records/json/core.hpp"
#include "time_utils/market_clock.hpp"

namespace zz::market {
namespace {

using namespace std::chrono_literals;

template <class T>
void put(std::string& out, T v) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &v, sizeof(T));  // the records are little-endian, as the host is
    out.append(bytes, sizeof(T));
}

void write_ticker_row(records::json::JsonWriter& w, const TickerSnapshot& r) {
    w.begin_object();
    w.key("symbol");
    w.string_value(r.symbol);
    const std::pair<std::string_view, double> numbers[] = {
        {"price", r.price},
        {"bid_price", r.bid_price},
        {"ask_price", r.ask_price},
        {"price_change_percent", r.price_change_percent},
        {"price_change", r.price_change},
        {"open_price", r.open_price},
        {"high_price", r.high_price},
        {"low_price", r.low_price},
        {"volume", r.volume},
    };
    for (const auto& [k, v] : numbers) {
        w.key(k);
        w.f64_value(v);
    }
    w.key("timestamp");
    w.u64_value(r.timestamp);
    w.key("market_type");
    if (r.market_type) w.string_value(*r.market_type);
    else w.null_value();
    w.end_object();
}

}  // namespace

static_assert(std::endian::native == std::endian::little);

void append_quote_record(std::string& out, std::string_view symbol, double bid, double ask, std::uint64_t time) {
    append_quote_record(out, symbol_hash(symbol), bid, ask, time);
}

void append_quote_record(std::string& out, std::uint32_t key, double bid, double ask, std::uint64_t time) {
    out.push_back(static_cast<char>(16));
    put(out, key);
    put(out, bid);
    put(out, ask);
    put(out, time);
}

void append_position_record(std::string& out, std::string_view id, double profit, double percent) {
    out.push_back(static_cast<char>(32));
    put(out, symbol_hash(id));
    put(out, profit);
    put(out, percent);
}

void append_account_record(std::string& out, const AccountView& a) {
    out.push_back(static_cast<char>(48));
    put(out, a.balance);
    put(out, a.equity);
    put(out, a.free_margin);
    put(out, a.margin_used);
}

void append_byte_array(std::string& out, std::string_view bytes) {
    static const auto kText = [] {
        std::array<std::array<char, 4>, 256> t{};
        for (int i = 0; i < 256; ++i) {
            auto s = std::to_string(i);
            t[i][0] = static_cast<char>(s.size());
            std::memcpy(&t[i][1], s.data(), s.size());
        }
        return t;
    }();
    out.reserve(out.size() + bytes.size() * 4 + 2);
    out += '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        const auto& e = kText[static_cast<unsigned char>(bytes[i])];
        out.append(&e[1], static_cast<std::size_t>(e[0]));
    }
    out += ']';
}

MarketManager::BatchTask::BatchTask(std::shared_ptr<MarketManager> manager, AppHandle app)
    : manager_(manager), app_(std::move(app)) {
    const auto start = manager->services_.runtime->now();
    price_snapshot_clock_ = watchlist_upkeep_clock_ = ticker_batch_clock_ = start;
}

void MarketManager::BatchTask::price_snapshot(MarketManager& m) {
    m.save_state();
    std::vector<std::string> extras = m.extra_subscriptions();
    records::json::JsonWriter w;
    w.begin_object();
    w.key("prices");
    w.begin_object();
    bool any = false;
    for (const auto& s : extras) {
        double bid, ask;
        if (auto q = m.lookup_price(s)) {
            bid = q->bid;
            ask = q->ask;
        } else {
            std::lock_guard lock(m.latest_prices_.mutex);
            auto it = m.latest_prices_.value.find(s);
            if (it == m.latest_prices_.value.end()) continue;
            bid = it->second.bid_price;
            ask = it->second.ask_price;
        }
        any = true;
        w.key(s);
        w.begin_object();
        w.key("bid");
        w.f64_value(bid);
        w.key("ask");
        w.f64_value(ask);
        w.end_object();
    }
    w.end_object();
    w.end_object();
    if (any && app_) app_->emit("backend_only_prices", w.take());
}

void MarketManager::BatchTask::watchlist_upkeep(MarketManager& m) {
    auto tm = m.services_.links ? m.services_.links->trade_manager() : nullptr;
    if (tm) {
        // The trade manager is asked before the watchlist is locked, so no
        // lock of this manager is held while another subsystem works.
        std::vector<std::string> candidates;
        for (const auto& p : tm->positions()) candidates.push_back(p.symbol);
        for (auto& s : tm->order_symbols()) candidates.push_back(std::move(s));
        std::vector<std::string> collected;
        {
            std::lock_guard lock(m.watchlist_.mutex);
            const auto& list = m.watchlist_.list;
            for (auto& s : candidates)
                if (std::find(list.begin(), list.end(), s) == list.end()) collected.push_back(std::move(s));
            for (const auto& s : collected)
                if (std::find(m.watchlist_.list.begin(), m.watchlist_.list.end(), s) == m.watchlist_.list.end())
                    m.watchlist_.list.push_back(s);
            if (!collected.empty()) m.bump_watchlist_locked();
        }
        if (!collected.empty()) {
            m.save_state();
            emit_watchlist_updated(app_, m.get_watchlist());
            if (auto ct = m.services_.links->ctrader()) m.in_link_order([ct, collected] { ct->subscribe(collected); });
            if (auto tcp = m.services_.links->tcp()) m.in_link_order([tcp, collected] { tcp->subscribe(collected); });
        }
    }
    m.refresh_conversion_subscriptions();
}

bool MarketManager::BatchTask::cycle() {
    auto held = manager_.lock();
    if (!held || !held->active()) {
        say("🛑 MarketManager: Background task stopping due to disposal");
        return false;
    }
    MarketManager& m = *held;
    const auto now = m.services_.runtime->now();

    if (now - price_snapshot_clock_ >= 10s) {
        price_snapshot(m);
        price_snapshot_clock_ = now;
    }
    if (now - watchlist_upkeep_clock_ >= 1s) {
        watchlist_upkeep(m);
        watchlist_upkeep_clock_ = now;
    }

    {
        std::lock_guard lock(m.watchlist_.mutex);
        if (m.watchlist_.version != watch_version_) {
            // Every listed symbol gets its number now: one numbered later is
            // not listed (until the list changes again).
            watched_.assign(watched_.size(), 0);
            for (const auto& s : m.watchlist_.list) {
                const auto id = m.symbol_id(s).id;
                if (id >= watched_.size()) watched_.resize(static_cast<std::size_t>(id) + 1, 0);
                watched_[id] = 1;
            }
            watching_ = !m.watchlist_.list.empty();
            watch_version_ = m.watchlist_.version;
        }
    }
    const auto listed = [this](std::uint32_t id) { return id < watched_.size() && watched_[id]; };

    if (!watching_) {
        {
            std::lock_guard lock(m.pending_prices_.mutex);
            m.pending_prices_.value.clear();
        }
        std::lock_guard lock(m.pending_ticks_.mutex);
        m.pending_ticks_.value.clear();
        return true;
    }

    // Drains swap the pending set with the task's spare one, so the intake
    // waits only for the swap and both keep their room. Only the symbols
    // that changed since the last cycle are visited, by number.
    {
        std::lock_guard lock(m.pending_prices_.mutex);
        m.pending_prices_.value.swap(spare_prices_);
    }
    for (auto& item : spare_prices_.items())
        if (listed(item.id)) ticker_backlog_.put(SymbolId{item.id, item.hash}, std::move(item.value));
    spare_prices_.clear();

    {
        std::lock_guard lock(m.pending_ticks_.mutex);
        m.pending_ticks_.value.swap(spare_ticks_);
    }
    const std::size_t n = spare_ticks_.size();

    if (n > 0) {
        buffer_.clear();
        for (const auto& item : spare_ticks_.items())
            if (listed(item.id)) append_quote_record(buffer_, item.hash, item.value.bid, item.value.ask, item.value.timestamp);
        auto tm = m.services_.links ? m.services_.links->trade_manager() : nullptr;
        if (tm) {
            auto account = tm->account();
            const std::string currency = account ? account->base_currency : std::string("USD");
            double open_profit = 0;
            for (const auto& p : tm->positions()) {
                // A symbol quoted in this batch is valued at that quote, so
                // the profit shown matches the price beside it even when a
                // newer tick has landed in the store meanwhile.
                double bid = 0, ask = 0;
                if (const auto* t = spare_ticks_.find(m.symbol_id(p.symbol).id)) {
                    bid = t->bid, ask = t->ask;
                } else if (auto q = m.lookup_price(p.symbol)) {
                    bid = q->bid, ask = q->ask;
                } else {
                    continue;
                }
                const double profit = tm->unrealized_profit(p, m, currency, bid, ask);
                const double percent = p.used_margin > 0 ? profit / p.used_margin * 100 : 0;
                append_position_record(buffer_, p.id, profit, percent);
                if (std::isfinite(profit)) open_profit += profit;
            }
            if (account && account->from_balance) {
                account->equity = account->balance + open_profit;
                account->free_margin = account->equity - account->margin_used;
            }
            if (account) append_account_record(buffer_, *account);
        }
        if (!buffer_.empty() && app_) {
            text_.clear();
            append_byte_array(text_, buffer_);
            app_->emit("market_data_binary_batch", text_);
        }
    }
    spare_ticks_.clear();

    if (now - ticker_batch_clock_ >= 1s) {
        if (!ticker_backlog_.empty()) {
            records::json::JsonWriter w;
            w.begin_object();
            w.key("tickers");
            w.begin_array();
            for (const auto& item : ticker_backlog_.items()) write_ticker_row(w, item.value);
            w.end_array();
            w.key("timestamp");
            w.i64_value(m.server_time());
            w.end_object();
            if (app_) app_->emit("market_data_batch", w.take());
            ticker_backlog_.clear();
        }
        ticker_batch_clock_ = now;
    }
    return true;
}

}  // namespace zz::market

/*
 * Supplies the surroundings a MarketManager needs in a test and keeps hold of them, so that a test
 * can script them beforehand and inspect them afterwards. MarketSim owns the fakes, bundles them
 * into MarketServices and creates managers from that bundle; all managers made from one MarketSim
 * share its links, clock, registry, runtime and folder. Calls going out to a link are recorded in
 * the fake, while events end up in the recording sink once start has attached it. A link is absent
 * until the matching with_ method installs it. The free functions at the end build input values
 * with workable defaults.
 */
#pragma once
// A scripted market for the manager's tests: fake links and trade manager,
// a hand-moved clock, a private folder for the state files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "account/manager/manual_runtime.hpp"
#include "account/manager/market_manager.hpp"
#include "account/manager/symbol_registry.hpp"
#include "runtime/event_sink.hpp"
#include "time_utils/market_clock.hpp"

namespace zz::market::test {

using namespace std::chrono_literals;

// One request a link received: its kind and the names it carried.
struct LinkCall {
    std::string kind;
    std::vector<std::string> names;
    bool operator==(const LinkCall&) const = default;
};
// GoogleTest finds this overload by argument-dependent lookup and uses it to print readable calls
// when a comparison fails.
inline void PrintTo(const LinkCall& c, std::ostream* os) {
    *os << c.kind << " [";
    for (std::size_t i = 0; i < c.names.size(); ++i) *os << (i ? ", " : "") << c.names[i];
    *os << "]";
}

class FakeTcp final : public TcpLink {
public:
    void subscribe(std::vector<std::string> s) override { record("subscribe", std::move(s)); }
    void unsubscribe(std::vector<std::string> s) override { record("unsubscribe", std::move(s)); }
    std::expected<void, std::string> request_symbol_configs() override {
        record("request_symbol_configs", {});
        return request_result;
    }
    // Returns a copy made under the lock, so a test can look through it while other threads go on
    // recording.
    std::vector<LinkCall> calls() const {
        std::lock_guard lock(mutex);
        return calls_;
    }
    // A default expected<void> holds success. A test assigns an error to make the request fail;
    // the call is recorded either way.
    std::expected<void, std::string> request_result;

private:
    void record(std::string kind, std::vector<std::string> names) {
        std::lock_guard lock(mutex);
        calls_.push_back({std::move(kind), std::move(names)});
    }
    mutable std::mutex mutex;
    std::vector<LinkCall> calls_;
};

class FakeCTrader final : public CTraderLink {
public:
    void subscribe(std::vector<std::string> s) override { record("subscribe", std::move(s)); }
    void unsubscribe(std::vector<std::string> s) override { record("unsubscribe", std::move(s)); }
    std::vector<std::int64_t> symbol_ids() override { return ids; }
    std::uint64_t trading_account_id() override { return account; }
    // Each request stays a separate entry with its account, so a test can see how the ids were
    // split into chunks. These requests do not appear in calls().
    void request_symbol_details(std::uint64_t account_id, std::vector<std::int64_t> chunk) override {
        std::lock_guard lock(mutex);
        detail_requests.push_back({account_id, std::move(chunk)});
    }
    std::vector<LinkCall> calls() const {
        std::lock_guard lock(mutex);
        return calls_;
    }
    std::vector<std::int64_t> ids;
    std::uint64_t account = 0;
    std::vector<std::pair<std::uint64_t, std::vector<std::int64_t>>> detail_requests;

private:
    void record(std::string kind, std::vector<std::string> names) {
        std::lock_guard lock(mutex);
        calls_.push_back({std::move(kind), std::move(names)});
    }
    mutable std::mutex mutex;
    std::vector<LinkCall> calls_;
};

class FakeTrade final : public TradeAccess {
public:
    std::vector<PositionView> positions() override {
        // The hook runs before open is copied, so positions changed by the hook are part of the
        // answer.
        if (while_reading) while_reading();
        return open;
    }
    std::vector<std::string> order_symbols() override { return orders; }
    std::optional<AccountView> account() override { return account_info; }
    // Profit is simply the factor set for the position times the bid: a factor of 2 at a bid of
    // 1.5 gives 3. The ask is ignored, and at() throws for a position without a factor, so a test
    // must set one for every position it expects to be valued.
    double unrealized_profit(const PositionView& p, const MarketManager&, std::string_view currency, double bid,
                             double ask) override {
        last_currency = std::string(currency);
        return profit_per_unit.at(p.id) * bid;
    }
    void set_instruments(const std::vector<records::SymbolConfig>& symbols) override { instruments = symbols; }

    std::vector<PositionView> open;
    // Runs as the batch reads the positions: a tick landing mid-cycle.
    std::function<void()> while_reading;
    std::vector<std::string> orders;
    std::optional<AccountView> account_info;
    std::map<std::string, double> profit_per_unit;
    std::string last_currency;
    std::vector<records::SymbolConfig> instruments;
};

// The three link pointers start out null, which is what the manager gets for a link that is not
// there. They are read on each call, so a test can install or replace a link while a manager is
// running.
class FakeLinks final : public MarketLinks {
public:
    std::shared_ptr<TcpLink> tcp() override { return tcp_link; }
    std::shared_ptr<CTraderLink> ctrader() override { return ctrader_link; }
    std::shared_ptr<TradeAccess> trade_manager() override { return trade; }
    void push_live_price(std::string_view symbol, std::uint64_t time, double bid) override {
        std::lock_guard lock(push_mutex);
        // The symbol is a view that may not outlive the call, so it is copied into a string.
        chart_pushes.push_back({std::string(symbol), time, bid});
    }
    std::optional<BacktestQuote> backtest_quote(std::string_view id) override {
        auto it = backtests.find(std::string(id));
        if (it == backtests.end()) return std::nullopt;
        return it->second;
    }
    std::shared_ptr<FakeTcp> tcp_link;
    std::shared_ptr<FakeCTrader> ctrader_link;
    std::shared_ptr<FakeTrade> trade;
    struct Push {
        std::string symbol;
        std::uint64_t time;
        double bid;
    };
    std::mutex push_mutex;
    std::vector<Push> chart_pushes;
    std::map<std::string, BacktestQuote> backtests;
};

class TempDir {
public:
    TempDir() {
        // mkdtemp writes the unique name over the X characters, so it needs a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/zz-market-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing, as an exception
        // leaving a destructor would end the program.
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct MarketSim {
    // Declared first and therefore destroyed last, so the folder outlives the other members of the
    // simulation.
    TempDir dir;
    std::shared_ptr<ManualMarketRuntime> runtime = std::make_shared<ManualMarketRuntime>();
    std::shared_ptr<FakeLinks> links = std::make_shared<FakeLinks>();
    std::shared_ptr<time_utils::MarketClock> clock =
        std::make_shared<time_utils::MarketClock>(time_utils::new_market_clock());
    std::shared_ptr<SymbolMetadataRegistry> registry = std::make_shared<SymbolMetadataRegistry>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

    MarketServices services() {
        MarketServices s;
        s.links = links;
        s.runtime = runtime;
        s.clock = clock;
        s.symbols = registry;
        auto root = dir.path();
        // The path is captured by value, so a manager may keep this function without depending on
        // the MarketSim object. An empty account becomes the folder "_", because an empty path
        // element would otherwise vanish from the path.
        s.symbol_config_path = [root](std::string_view provider, std::string_view account) {
            return root / std::string(provider) / std::string(account.empty() ? "_" : account) / "config" /
                   "symbolconfig.json";
        };
        return s;
    }
    // The manager has no application handle yet; tests use this for behaviour that must work, or
    // stay silent, without one.
    std::shared_ptr<MarketManager> make(std::string provider = "zuzorir", std::string account = "") {
        return MarketManager::create(std::move(provider), std::move(account), services());
    }
    // A manager with the application handle set (state loaded, batch task started).
    std::shared_ptr<MarketManager> start(std::string provider = "zuzorir", std::string account = "") {
        auto m = make(std::move(provider), std::move(account));
        m->set_app_handle(sink);
        return m;
    }
    // Returns every event of that name since the simulation began, from all managers started on
    // it, as the shared sink is never emptied here.
    std::vector<std::string> payloads(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& e : sink->events())
            if (e.name == name) out.push_back(e.payload);
        return out;
    }
    // Takes the folder name as it is on disk, so an empty account must be given as "_", which is
    // the default.
    std::filesystem::path config_dir(std::string provider = "zuzorir", std::string account = "_") const {
        return dir.path() / provider / account / "config";
    }
    // Returns the concrete fake, so a test can script it and read its calls, while the manager
    // sees only the interface. Calling it again installs a fresh fake with no recorded calls.
    std::shared_ptr<FakeTcp> with_tcp() { return links->tcp_link = std::make_shared<FakeTcp>(); }
    std::shared_ptr<FakeCTrader> with_ctrader() { return links->ctrader_link = std::make_shared<FakeCTrader>(); }
    std::shared_ptr<FakeTrade> with_trade() { return links->trade = std::make_shared<FakeTrade>(); }
};

// Both sizes are zero. The time is passed on untouched, so a test can give seconds, milliseconds
// or 0 and leave the scaling to the manager.
inline PriceTick quote(std::string symbol, double bid, double ask, std::uint64_t t) {
    return PriceTick{std::move(symbol), bid, 0, ask, 0, t};
}

inline records::SymbolConfig symbol_config(std::string symbol, std::string type, std::uint32_t digits = 5) {
    records::SymbolConfig c;
    c.symbol = std::move(symbol);
    c.symbol_type = std::move(type);
    c.digits = digits;
    c.contract_size = 100000;
    c.tick_size = 0.00001;
    return c;
}

// The snapshot is shared as const, so a test can keep the pointer and hand the same batch over
// again, knowing that it has not changed.
inline std::shared_ptr<const SymbolConfigSnapshot> batch(std::vector<records::SymbolConfig> symbols,
                                                         std::uint64_t timestamp = 1'700'000'000'000) {
    return std::make_shared<const SymbolConfigSnapshot>(SymbolConfigSnapshot{std::move(symbols), timestamp});
}

}  // namespace zz::market::test

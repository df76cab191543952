#include "account/trademanager/execution/mod.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "records/json/json.hpp"
#include "runtime/event_sink.hpp"
#include "base/log.hpp"

namespace zz::trademanager {
namespace {

std::mutex g_links_mutex;
OrderLinks& default_links_slot() {
    static auto* links = new OrderLinks();
    return *links;
}

Result simulate(records::OrderRequest request, const OrderLinks& links) {
    auto start = std::chrono::steady_clock::now();
    std::string_view rest = std::string_view(*request.account_id).substr(7);
    std::string run_id(rest.substr(0, rest.find('_')));
    std::optional<std::expected<void, std::string>> outcome;
    if (links.backtest) outcome = links.backtest->execute_simulated_order(run_id, std::move(request));
    if (!outcome) return std::unexpected(std::string("Simulation state not found"));
    if (*outcome) return records::ExecutionResult{.latency_ms = elapsed_ms(start), .success = true};
    const std::string& e = outcome->error();
    base::log::out("[TradeManager] ❌ Sim Order Failed: {}", e);
    if (auto app = app_handle()) {
        records::json::JsonWriter w;
        w.begin_object();
        w.key("msg");
        w.string_value(fmt::format("Order Execution Failed: {}", e));
        w.key("lvl");
        w.string_value("err");
        w.key("source");
        w.string_value("Tester");
        w.key("instance_id");
        w.string_value(run_id);
        w.end_object();
        try {
            app->emit("strategy-log", w.take());
        } catch (...) {
        }
    }
    return std::unexpected(e);
}

}  // namespace

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
}

void set_default_order_links(OrderLinks links) {
    std::lock_guard lock(g_links_mutex);
    default_links_slot() = std::move(links);
}

OrderLinks default_order_links() {
    std::lock_guard lock(g_links_mutex);
    return default_links_slot();
}

OrderExecutor::OrderExecutor() : links_(default_order_links()) {}

void OrderExecutor::set_provider(std::string name) {
    std::lock_guard lock(mutex_);
    provider_ = std::move(name);
}

std::optional<std::string> OrderExecutor::provider() const {
    std::lock_guard lock(mutex_);
    return provider_;
}

void OrderExecutor::set_links(OrderLinks links) {
    std::lock_guard lock(mutex_);
    links_ = std::move(links);
}

OrderLinks OrderExecutor::links() const {
    std::lock_guard lock(mutex_);
    return links_;
}

Result OrderExecutor::route_order(records::OrderRequest request, const RouteContext& ctx) const {
    std::optional<std::string> provider;
    OrderLinks links;
    {
        std::lock_guard lock(mutex_);
        provider = provider_;
        links = links_;
    }
    if (request.account_id && request.account_id->size() >= 7 &&
        request.account_id->starts_with("tester_"))
        return simulate(std::move(request), links);
    if (provider == "bybit") return std::unexpected(std::string("Bybit trading integration in progress"));
    if (provider == "binance" || provider == "binance_futures") return execute_binance_order(request, links.websocket.get(), ctx);
    if (provider == "ctrader") return execute_ctrader_order(request, links);
    return execute_tcp_order(std::move(request), links, ctx);
}

std::string plain_number(double v) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (r.ec != std::errc()) return fmt::format("{}", v);
    return std::string(buf, r.ptr);
}

void report_market_execution(const std::string& symbol, double volume, double price) {
    base::log::out("✅ BROKER: {} {} executed at {}", plain_number(volume), symbol, plain_number(price));
}

}  // namespace zz::trademanager

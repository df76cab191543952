/*
 * Drives a cTrader service by hand and exposes both of its outputs. A frame given to feed() goes
 * straight to the message handler, with no socket in between; what the service queues in reply is
 * read with sent(), and what it emits to the sink with events(). Its clocks return mono and wall,
 * which stand still until a test assigns them.
 */
#pragma once
// A cTrader service over a real trade manager and a real market manager
// (hand-moved runtime, private folder), fed frames the tests write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "account/connect/ctrader/service.hpp"
#include "account/manager/manual_runtime.hpp"
#include "account/manager/market_manager.hpp"
#include "account/manager/symbol_registry.hpp"
#include "account/trademanager/mod.hpp"
#include "wire_writer.hpp"

namespace zz::ctrader::test {

using namespace std::chrono_literals;

struct Fixture {
    std::filesystem::path dir;
    std::shared_ptr<market::ManualMarketRuntime> runtime = std::make_shared<market::ManualMarketRuntime>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<trademanager::TradeManager> trade = trademanager::TradeManager::create();
    std::shared_ptr<market::MarketManager> market;
    std::shared_ptr<CTraderService> service;
    std::shared_ptr<OutboundQueue> outbound;
    SteadyTime mono = std::chrono::steady_clock::time_point(std::chrono::hours(5));
    std::uint64_t wall = 1'750'000'000'000;  // June 2025

    Fixture() {
        char tmpl[] = "/tmp/zz-ctrader-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a pointer to a literal.
        dir = ::mkdtemp(tmpl);
        market::MarketServices services;
        services.runtime = runtime;
        services.symbols = std::make_shared<market::SymbolMetadataRegistry>();
        auto root = dir;
        // Both arguments are ignored, so every lookup lands on one file in the private folder. The
        // path is captured by value and does not depend on this Fixture.
        services.symbol_config_path = [root](std::string_view, std::string_view) {
            return root / "symbolconfig.json";
        };
        market = market::MarketManager::create("ctrader", "", services);
        trade->set_provider("ctrader");
        // The clocks capture this and read the members on each call; a copied Fixture would still
        // run on the first one's time.
        service = CTraderService::create(trade, market,
                                         ServiceClocks{.now = [this] { return mono; }, .wall_ms = [this] { return wall; }});
        trade->set_app_handle(sink);
        service->credentials.set(records::CTraderCredentials{.access_token = "t", .account_id = 42});
        service->sync_complete = true;
        outbound = ctrader_install_outbound(*service);
    }
    ~Fixture() {
        market->dispose();
        // The error_code overload keeps a failed clean-up from throwing out of the destructor,
        // which would end the test program.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void feed(const Frame& envelope) { ctrader_handle_message(*service, envelope); }

    // A symbol list of (id, name).
    void symbols(std::vector<std::pair<std::uint64_t, std::string>> list) {
        Msg m;
        for (auto& [id, name] : list) m.m(3, Msg{}.v(1, id).s(2, name));
        feed(envelope(2115, m));
    }

    // Empties the queue: a second call returns only frames queued since the first, whereas
    // events() returns the matching events again each time.
    std::vector<Frame> sent() {
        std::vector<Frame> out;
        while (auto f = outbound->try_pop()) out.push_back(std::move(*f));
        return out;
    }

    std::vector<nlohmann::json> events(std::string_view name) const {
        std::vector<nlohmann::json> out;
        for (const auto& e : sink->events())
            if (e.name == name) out.push_back(nlohmann::json::parse(e.payload));
        return out;
    }
};

}  // namespace zz::ctrader::test

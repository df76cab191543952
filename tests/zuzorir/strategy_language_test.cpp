// The strategy language through the application's compile command: a program
// that binds a built-in indicator through the native bridge is written as a
// module, and a misspelt trade call is refused by the checker where it is written.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/manager/symbol_registry.hpp"
#include "data/chart/loopback_http.hpp"
#include "support/env_scope.hpp"
#include "support/waiting_sink.hpp"
#include "tools/zz-invoke/script.hpp"
#include "zuzorir/application.hpp"

namespace zz::app {
namespace {
using nlohmann::json;
using zz::testing::EnvScope;

TEST(StrategyLanguage, CompileThroughTheApplication) {
    if (!std::filesystem::exists("/usr/bin/rustc") || !std::filesystem::exists("/usr/lib/rustlib/wasm32-unknown-unknown"))
        GTEST_SKIP() << "no /usr/bin/rustc with the wasm32-unknown-unknown library";
    EnvScope env;
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    const std::string bridge = R"(parameters {
    int period = 9;
}
calculate {
    Native.Source(i.RSI);
    Native.Parameter(period);
    Native.Bind(i.RSI);
    double values[];
    Native.Fetch(0, values);
    return values;
}
)";
    const std::string misspelt = "Tick() {\n    double lots = 0.1;\n    Trade.Buyy(_Symbol, lots);\n}\n";
    const auto compile = [](const std::string& source, const char* path) {
        return json{{"invoke", "dsl_compile_and_save_rust_code"}, {"args", {{"source", source}, {"filePath", path}}}}.dump();
    };
    std::istringstream in(compile(bridge, "indicators/BridgeRsi.zv") + "\n" +
                          json{{"wait", "zuve-compilation-finished"}, {"timeout_ms", 120000}}.dump() + "\n" +
                          compile(misspelt, "strategies/Typo.zv") + "\n" +
                          json{{"invoke", "extract_indicator_metadata"}, {"args", {{"tbcPath", "indicators/BridgeRsi"}}}}.dump() +
                          "\n");
    std::vector<json> replies;
    EXPECT_EQ(tools::run_script(in, app->dispatcher, [&](const std::string& line) {
        json j = json::parse(line);
        if (j.contains("command")) replies.push_back(j);
    }), 0);
    ASSERT_EQ(replies.size(), 3u);
    const json& built = replies[0]["value"];
    EXPECT_TRUE(built["success"].get<bool>()) << built.dump(2);

    const json& refused = replies[1]["value"];
    EXPECT_FALSE(refused["success"].get<bool>());
    ASSERT_EQ(refused["errors"].size(), 1u) << refused.dump(2);
    const json& e = refused["errors"][0];
    // Refused by the checker, at the misspelt member, before any code is made.
    EXPECT_NE(e["error_code"], "RUST_GENERATION_FAILED");
    EXPECT_EQ(e["location"], (json{{"line", 3}, {"column", 11}, {"offset", 0}, {"length", 1}}));
    EXPECT_NE(e["message"].get<std::string>().find("Member 'Buyy' not found in namespace 'Trade'"), std::string::npos)
        << e.dump();
    EXPECT_TRUE(refused["output_file"].is_null());

    ASSERT_TRUE(replies[2]["ok"].get<bool>()) << replies[2].dump();
    EXPECT_EQ(replies[2]["value"]["parameters"][0]["name"], "period");
}

// A list of single values returns one plot per value, each the value on every
// bar, as a plain `return x;` does for a single plot.
TEST(StrategyLanguage, AListOfSingleValuesPlotsEachValue) {
    if (!std::filesystem::exists("/usr/bin/rustc") || !std::filesystem::exists("/usr/lib/rustlib/wasm32-unknown-unknown"))
        GTEST_SKIP() << "no /usr/bin/rustc with the wasm32-unknown-unknown library";
    EnvScope env;
    zz::testing::LoopbackHttp http;
    http.route("/klines", [](const std::string& target) {
        return zz::testing::kline_page(target, [](std::int64_t) { return std::string(R"("1.1","1.2","1.0","1.15","5")"); });
    });
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    ASSERT_TRUE(app->failed_registrations.empty());
    // The symbol's catalogue entry, as a connection brings it.
    records::SymbolMetadata eurusd;
    eurusd.symbol = "EURUSD";
    eurusd.digits = 5;
    eurusd.point = 0.00001;
    market::process_symbol_registry()->put_list({eurusd});
    auto sink = std::make_shared<zz::testing::WaitingSink>();
    auto& d = app->dispatcher;
    const auto call = [&](const char* name, json args) {
        auto r = tools::call(d, name, std::move(args), sink);
        EXPECT_TRUE(r && r->ok) << name << ": " << (r ? r->json : "no reply");
        return r && r->ok ? json::parse(r->json) : json();
    };
    constexpr std::int64_t kT0 = 1'700'000'040'000;
    constexpr int kBars = 30;
    const json config{{"symbol", "EURUSD"}, {"interval", "1m"}, {"initial_load_count", kBars}, {"page_size", kBars},
                      {"trigger_threshold", 5}, {"max_cache_size", 1000}, {"enable_storage", false},
                      {"api_base_url", http.base()}};
    call("rust_chart_data_lazy_loader_create", {{"instanceId", "chart"}, {"config", config}});
    call("rust_chart_data_lazy_loader_execute_request", {{"instanceId", "chart"}, {"fromMs", kT0},
                                                         {"toMs", kT0 + (kBars - 1) * 60'000}, {"count", kBars},
                                                         {"dataType", "initial"}});
    ASSERT_TRUE(sink->wait_count("chart_data_updated", 1));

    struct Case {
        const char* name;
        const char* body;
        std::vector<double> plots;
    };
    const Case cases[] = {
        {"One", "double x = 2.0 + 0.5;\n    return [x];", {2.5}},
        {"Two", "int n = 3;\n    double x = 0.25;\n    return [x, n];", {0.25, 3.0}},
        {"Flag", "bool up = true;\n    return [up];", {1.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = fmt::format("calculate {{\n    {}\n}}\n", c.body);
        const json built = call("dsl_compile_and_save_rust_code",
                                {{"source", source}, {"filePath", fmt::format("indicators/{}.zv", c.name)}});
        ASSERT_TRUE(built.value("success", false)) << built.dump(2);
        const json r = call("execute_indicator_with_params",
                            {{"tbcPath", fmt::format("indicators/{}", c.name)}, {"instanceId", c.name},
                             {"userParameters", json::object()}, {"symbol", "EURUSD"}, {"timeframe", "1m"}});
        ASSERT_EQ(r["series"].size(), c.plots.size()) << r.dump();
        for (std::size_t k = 0; k < c.plots.size(); ++k) {
            ASSERT_EQ(r["series"][k].size(), static_cast<std::size_t>(kBars));
            for (const auto& v : r["series"][k]) EXPECT_EQ(v, c.plots[k]) << "plot " << k;
        }
    }
    EXPECT_TRUE(app->shutdown());
}

}  // namespace
}  // namespace zz::app

// The strategy language through the application's compile command: a program
// that binds a built-in indicator through the native bridge is written as a
// module, and a misspelt trade call is refused by the checker where it is written.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "support/env_scope.hpp"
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

}  // namespace
}  // namespace zz::app

#include "state/state_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/invoke_helpers.hpp"
#include "records/json/json.hpp"
#include "support/env_scope.hpp"
#include "runtime/runtime.hpp"

namespace zz::state {
namespace {
namespace fs = std::filesystem;
using commands::test_support::call;
using nlohmann::json;
using zz::testing::EnvScope;

struct Fixture {
    EnvScope env;
    fs::path file = env.root() / "state/app_state.json";
    std::shared_ptr<StateManager> manager = std::make_shared<StateManager>(load_app_state_file(file));
    commands::Dispatcher d;
    Fixture() { EXPECT_TRUE(register_state_commands(d, manager)); }
};

TEST(StateCommands, PanelSizesDefaultsAndFirstFailureStoresNothing) {
    Fixture f;
    auto& d = f.d;
    auto r = call(d, "get_panel_sizes");
    ASSERT_TRUE(r && r->ok);
    EXPECT_EQ(r->json, "[200.0,300.0,150.0]");
    r = call(d, "set_panel_sizes", json{{"leftWidth", 250}, {"rightWidth", 320}});
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(call(d, "get_panel_sizes")->json, "[200.0,300.0,150.0]");
    r = call(d, "set_panel_sizes", json{{"leftWidth", 250}, {"rightWidth", 320.5}, {"bottomHeight", 0}});
    ASSERT_TRUE(r->ok) << r->json;
    EXPECT_EQ(r->json, "null");
    EXPECT_EQ(call(d, "get_panel_sizes")->json, "[250.0,320.5,0.0]");
    // Sizes no layout can use are refused, and nothing changes.
    const std::pair<double, std::string> refused[] = {
        {1e300, "Invalid panel size `bottomHeight`: inf; expected a size from 0 to 100000"},
        {-1e308, "Invalid panel size `bottomHeight`: -inf; expected a size from 0 to 100000"},
        {-1, "Invalid panel size `bottomHeight`: -1; expected a size from 0 to 100000"},
        {100000.5, "Invalid panel size `bottomHeight`: 100000.5; expected a size from 0 to 100000"},
    };
    for (const auto& [v, text] : refused) {
        r = call(d, "set_panel_sizes", json{{"leftWidth", 1}, {"rightWidth", 2}, {"bottomHeight", v}});
        EXPECT_EQ(commands::test_support::err_text(*r), text);
    }
    EXPECT_EQ(call(d, "get_panel_sizes")->json, "[250.0,320.5,0.0]");
    (void)call(d, "set_panel_sizes", json{{"leftWidth", 200}, {"rightWidth", 300}, {"bottomHeight", 150}});
    EXPECT_EQ(call(d, "subscribe_symbol", json{{"symbol", ""}})->json, "true");
}

TEST(StateCommands, WindowStateIsSavedBeforeTheRuntimeIsIdle) {
    Fixture f;
    auto r = call(f.d, "save_window_state",
                  json{{"width", 1000}, {"height", 700.5}, {"x", 5}, {"y", -3}, {"isMaximized", true}});
    ASSERT_TRUE(r && r->ok) << r->json;
    EXPECT_EQ(r->json, "null");
    // The save runs in the background; draining the runtime waits for it.
    ASSERT_TRUE(runtime::drain(std::chrono::seconds(30)));
    auto saved = json::parse(EnvScope::read_file(f.file));
    EXPECT_EQ(saved["window_state"]["width"], 1000.0);
    EXPECT_EQ(saved["window_state"]["y"], -3.0);

    r = call(f.d, "load_window_state");
    ASSERT_TRUE(r && r->ok);
    auto w = json::parse(r->json);
    EXPECT_EQ(w["height"], 700.5);
    EXPECT_EQ(w["is_maximized"], true);
    EXPECT_TRUE(w.contains("last_updated"));
}

TEST(StateCommands, BacktestStateIsKeptAcrossARestartAndAMalformedOneChangesNothing) {
    Fixture f;
    EXPECT_EQ(call(f.d, "get_backtest_state")->json, "null");
    const json state = {{"config", {{"settings", {{"symbol", "EURUSD"}, {"from", "2026-12-01"}}}}},
                        {"strategy_code", nullptr}, {"active_bottom_tab", nullptr}, {"active_top_tab", "backtest"},
                        {"results_summary", {{"result", {{"totalReturn", 1.5}}}}}, {"last_updated", 7}};
    auto r = call(f.d, "save_backtest_state", json{{"state", state}});
    ASSERT_TRUE(r && r->ok) << r->json;
    // Without `config` the record is refused before the body runs.
    json bad = state;
    bad.erase("config");
    EXPECT_FALSE(call(f.d, "save_backtest_state", json{{"state", bad}})->ok);
    ASSERT_TRUE(runtime::drain(std::chrono::seconds(30)));
    // The save stamps its own time; everything else comes back as given.
    const auto kept = [](commands::Dispatcher& d) {
        auto got = json::parse(call(d, "get_backtest_state")->json);
        EXPECT_TRUE(got["last_updated"].is_number()) << got;
        got.erase("last_updated");
        return got;
    };
    json expected = state;
    expected.erase("last_updated");
    EXPECT_EQ(kept(f.d), expected);

    // A new process reads what the last one saved, the window part untouched.
    auto again = std::make_shared<StateManager>(load_app_state_file(f.file));
    commands::Dispatcher d2;
    ASSERT_TRUE(register_state_commands(d2, again));
    EXPECT_EQ(kept(d2), expected);
    EXPECT_EQ(call(d2, "load_window_state")->json, "null");
}

TEST(StateCommands, ABacktestStateComesBackWholeAndItsOtherFieldsAreStillChecked) {
    Fixture f;
    // The result the page shows is free-form and kept as given, every trade
    // of it; so are a settings' explicit null and a state without a result.
    json trades = json::array();
    for (int i = 0; i < 500; ++i) trades.push_back({{"id", i}, {"profit", i * 0.25 - 40}, {"symbol", "EURUSD"}});
    const json with_result = {{"config", {{"settings", {{"symbol", "EURUSD"}, {"balance", 100000}}}}},
                              {"strategy_code", "Tick() {\n}\n"},
                              {"active_bottom_tab", "trades"},
                              {"active_top_tab", "backtest"},
                              {"results_summary", {{"result", {{"trades", trades}, {"totalReturn", -1.5}}}, {"phase", "done"}}},
                              {"last_updated", 1}};
    const json without = {{"config", nullptr},         {"strategy_code", nullptr}, {"active_bottom_tab", nullptr},
                          {"active_top_tab", nullptr}, {"results_summary", nullptr}, {"last_updated", 1}};
    const auto kept = [](const json& state) {
        json out = state;
        out.erase("last_updated");
        return out;
    };
    for (const json* state : {&with_result, &without}) {
        SCOPED_TRACE(state == &without ? "without a result" : "with a result");
        auto r = call(f.d, "save_backtest_state", json{{"state", *state}});
        ASSERT_TRUE(r && r->ok) << r->json;
        ASSERT_TRUE(runtime::drain(std::chrono::seconds(30)));
        auto got = json::parse(call(f.d, "get_backtest_state")->json);
        EXPECT_EQ(kept(got), kept(*state));
        // And as the file has it, read by a new process.
        auto again = std::make_shared<StateManager>(load_app_state_file(f.file));
        commands::Dispatcher d2;
        ASSERT_TRUE(register_state_commands(d2, again));
        EXPECT_EQ(kept(json::parse(call(d2, "get_backtest_state")->json)), kept(*state));
    }

    // A field of the wrong kind beside a result is refused in the record
    // reader's own words, and the kept state stays.
    const std::pair<const char*, json> wrong[] = {
        {"active_top_tab", 5}, {"strategy_code", json::array()}, {"last_updated", "soon"}, {"active_bottom_tab", true}};
    for (const auto& [key, value] : wrong) {
        json bad = with_result;
        bad[key] = value;
        auto reader = records::from_json_value<records::BacktestState>(bad);
        ASSERT_FALSE(reader) << key;
        auto r = call(f.d, "save_backtest_state", json{{"state", bad}});
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->ok) << key;
        EXPECT_EQ(commands::test_support::err_text(*r),
                  "invalid args `state` for command `save_backtest_state`: " + reader.error())
            << key;
    }
    ASSERT_TRUE(runtime::drain(std::chrono::seconds(30)));
    EXPECT_EQ(kept(json::parse(call(f.d, "get_backtest_state")->json)), kept(without));
}

TEST(StateCommands, ChartIndicatorsKeepTheirSettingsAndAnOlderStateReadsAsBefore) {
    Fixture f;
    // A state written before indicators carried their settings: the files only.
    EnvScope::write_file(f.file,
                         R"({"chart_states":{"main":{"selected_symbol":"EURUSD","indicators":["builtin/bands.tbc"],)"
                         R"("last_updated":3}},"panel_states":{},"app_settings":{},"last_saved":3})");
    auto old = std::make_shared<StateManager>(load_app_state_file(f.file));
    commands::Dispatcher d0;
    ASSERT_TRUE(register_state_commands(d0, old));
    auto loaded = json::parse(call(d0, "load_app_state")->json);
    EXPECT_EQ(loaded["chart_states"]["main"]["indicators"], json::array({"builtin/bands.tbc"})) << loaded;
    EXPECT_EQ(loaded["chart_states"]["main"]["indicator_settings"], json::array()) << loaded;

    // The chart as the page saves it now: each indicator with its values and lines.
    const json bands = {{"path", "builtin/bands.tbc"},
                        {"params", {{"period", 30}, {"std_dev", 2.5}, {"source", 1}}},
                        {"lines", json::array({{{"color", "#ff0000"}, {"width", 3}}, {{"color", nullptr}, {"width", nullptr}}})}};
    const json chart = {{"selected_symbol", "EURUSD"}, {"selected_timeframe", "1h"}, {"zoom_level", nullptr},
                        {"scroll_position", nullptr}, {"indicators", json::array({"builtin/bands.tbc"})},
                        {"indicator_settings", json::array({bands})}, {"crosshair_enabled", nullptr},
                        {"chart_type", nullptr}, {"last_updated", 1}};
    auto r = call(f.d, "save_chart_state", json{{"key", "main"}, {"state", chart}});
    ASSERT_TRUE(r && r->ok) << r->json;
    // A line width that is not a number is refused, and the kept chart stays.
    json bad = chart;
    bad["indicator_settings"][0]["lines"][0]["width"] = "wide";
    EXPECT_FALSE(call(f.d, "save_chart_state", json{{"key", "main"}, {"state", bad}})->ok);
    ASSERT_TRUE(runtime::drain(std::chrono::seconds(30)));

    auto again = std::make_shared<StateManager>(load_app_state_file(f.file));
    commands::Dispatcher d2;
    ASSERT_TRUE(register_state_commands(d2, again));
    auto got = json::parse(call(d2, "load_app_state")->json)["chart_states"]["main"];
    EXPECT_TRUE(got["last_updated"].is_number()) << got;
    got.erase("last_updated");
    json expected = chart;
    expected.erase("last_updated");
    EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace zz::state

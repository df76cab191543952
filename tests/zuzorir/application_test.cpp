#include "zuzorir/application.hpp"

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "commands/invoke_helpers.hpp"
#include "support/env_scope.hpp"

namespace zz::app {
namespace {
namespace fs = std::filesystem;
using commands::test_support::call;
using commands::test_support::err_text;
using nlohmann::json;
using zz::testing::EnvScope;

TEST(Application, EveryRegistrationSucceedsOnTableNames) {
    EnvScope env;
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    EXPECT_TRUE(app->failed_registrations.empty());
    std::set<std::string_view> bound;
    for (const auto& c : commands::command_table())
        if (app->dispatcher.is_bound(c.name)) bound.insert(c.name);
    for (std::string_view name : {"get_panel_sizes", "save_window_state", "load_window_state", "save_symbol_cache",
                                  "read_file", "encrypt_data", "fs_get_workspace_root", "ai_get_chart_data"})
        EXPECT_TRUE(bound.contains(name)) << name;

    // A registration that names something the table lacks is reported.
    commands::Dispatcher d;
    EXPECT_FALSE(d.bind("no_such_command", [](const commands::CallArgs&) { return commands::ok_json(1); }));
    EXPECT_FALSE(d.bind_async("get_panel_size", [](commands::CallArgs, auto) {}));
    EXPECT_FALSE(d.is_bound("no_such_command"));
}

TEST(Application, StateCommandAnswersHeadless) {
    EnvScope env;
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    const json args{{"symbol", "EURUSD"}, {"timeframe", "H1"}};
    ::testing::internal::CaptureStdout();
    auto r = call(app->dispatcher, "ai_get_chart_data", args);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "⚠️ AI: No chart data loader found for EURUSD/H1\n");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(err_text(*r), "No chart data loader found for EURUSD/H1");

    app->state->lock()->chart_loaders["EURUSD_H1"] = nullptr;
    ::testing::internal::CaptureStdout();
    r = call(app->dispatcher, "ai_get_chart_data", args);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "📊 AI: Chart data loader found for EURUSD/H1\n");
    ASSERT_TRUE(r && r->ok) << r->json;
    EXPECT_EQ(r->json,
              "{\"data_type\":\"real_chart_data_available\",\"loader_available\":true,\"message\":\"Chart data loader "
              "found - use ai_get_chart_data_async for full data\",\"symbol\":\"EURUSD\",\"timeframe\":\"H1\"}");
}

TEST(Application, TheDemoBrokerOfTheEnvironmentIsHandedToTheConnectionForm) {
    struct Case {
        const char* name;
        std::optional<std::string> broker, history;
        const char* want;
    } cases[] = {
        {"both", "127.0.0.1:40123", "http://127.0.0.1:40124",
         R"({"address":"127.0.0.1:40123","history_url":"http://127.0.0.1:40124"})"},
        {"spaces around", " 127.0.0.1:40123\n", "\thttp://127.0.0.1:40124 ",
         R"({"address":"127.0.0.1:40123","history_url":"http://127.0.0.1:40124"})"},
        {"no history", "127.0.0.1:40123", std::nullopt, R"({"address":"127.0.0.1:40123","history_url":""})"},
        {"none", std::nullopt, "http://127.0.0.1:40124", "null"},
        {"empty", "  ", std::nullopt, "null"},
    };
    EnvScope env;
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    for (const auto& c : cases) {
        if (c.broker) env.set("ZZ_DEMO_BROKER", *c.broker);
        else env.unset("ZZ_DEMO_BROKER");
        if (c.history) env.set("ZZ_DEMO_HISTORY_URL", *c.history);
        else env.unset("ZZ_DEMO_HISTORY_URL");
        auto r = call(app->dispatcher, "get_demo_broker");
        ASSERT_TRUE(r && r->ok) << c.name;
        EXPECT_EQ(r->json, c.want) << c.name;
    }
}

TEST(Application, ShutdownFinishesTheSaveThenRefusesCommands) {
    EnvScope env;
    const fs::path file = env.root() / "app_state.json";
    auto app = build_application({env.cwd(), file});
    auto r = call(app->dispatcher, "save_window_state",
                  json{{"width", 1111}, {"height", 700}, {"x", 1}, {"y", 2}, {"isMaximized", false}});
    ASSERT_TRUE(r && r->ok);
    ASSERT_TRUE(app->shutdown());
    EXPECT_EQ(json::parse(EnvScope::read_file(file))["window_state"]["width"], 1111.0);
    r = call(app->dispatcher, "get_panel_sizes");
    ASSERT_TRUE(r);
    EXPECT_EQ(err_text(*r), "Command get_panel_sizes refused: the program is quitting");
}

// The interface's own parts of the state go to the file through the state
// commands and come back whole in the next run of the program; a part of the
// wrong shape is refused and changes nothing.
TEST(Application, InterfaceStateComesBackInTheNextRun) {
    EnvScope env;
    const fs::path file = env.root() / "app_state.json";
    const json chart{{"selected_symbol", "GBPUSD"}, {"selected_timeframe", "5m"}, {"zoom_level", nullptr},
                     {"scroll_position", nullptr}, {"indicators", {"builtin/SMA.tbc", "builtin/RSI.tbc"}},
                     {"crosshair_enabled", nullptr}, {"chart_type", nullptr}, {"last_updated", 0}};
    const json panel{{"is_visible", true}, {"width", 412.0}, {"height", nullptr}, {"active_tab", "history"},
                     {"tab_states", json::object()}, {"last_updated", 0}};
    const json editor{{"open_files", {"strategies/a.zuve", "strategies/b.zuve"}}, {"active_file", "strategies/b.zuve"},
                      {"cursor_positions", json::object()}, {"scroll_positions", json::object()},
                      {"editor_settings", json::object()}, {"last_updated", 0}};
    const json backtest{{"config", {{"days", "30"}, {"balance", "5000"}}}, {"strategy_code", nullptr},
                        {"active_bottom_tab", nullptr}, {"active_top_tab", nullptr}, {"results_summary", nullptr},
                        {"last_updated", 0}};
    const json connection{{"provider", "tcp"}, {"url", "127.0.0.1:7001"}, {"values", {{"account_number", "5001"}}}};
    {
        auto app = build_application({env.cwd(), file});
        const std::pair<const char*, json> saves[] = {
            {"save_chart_state", {{"key", "main"}, {"state", chart}}},
            {"save_panel_state", {{"key", "terminal"}, {"state", panel}}},
            {"save_ide_state", {{"state", editor}}},
            {"save_backtest_state", {{"state", backtest}}},
            {"save_app_setting", {{"key", "connection"}, {"value", connection}}},
        };
        for (const auto& [name, args] : saves) {
            auto r = call(app->dispatcher, name, args);
            ASSERT_TRUE(r && r->ok) << name << " " << (r ? r->json : "");
        }
        json bad = chart;
        bad.erase("indicators");
        auto r = call(app->dispatcher, "save_chart_state", json{{"key", "main"}, {"state", bad}});
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->ok);
        ASSERT_TRUE(app->shutdown());
    }
    auto app = build_application({env.cwd(), file});
    auto r = call(app->dispatcher, "load_app_state");
    ASSERT_TRUE(r && r->ok) << (r ? r->json : "");
    const json kept = json::parse(r->json);
    const auto same = [](json got, json want) {
        got.erase("last_updated");
        want.erase("last_updated");
        return got == want;
    };
    // A chart saved in the older form (indicator names only) comes back
    // with no settings of its own for them.
    json chart_read = chart;
    chart_read["indicator_settings"] = json::array();
    EXPECT_TRUE(same(kept["chart_states"]["main"], chart_read)) << kept.dump();
    EXPECT_GT(kept["chart_states"]["main"]["last_updated"].get<std::int64_t>(), 0);
    EXPECT_TRUE(same(kept["panel_states"]["terminal"], panel)) << kept.dump();
    EXPECT_TRUE(same(kept["ide_state"], editor)) << kept.dump();
    EXPECT_TRUE(same(kept["backtest_state"], backtest)) << kept.dump();
    EXPECT_EQ(kept["app_settings"]["connection"], connection);
    EXPECT_TRUE(app->shutdown());
}

TEST(Application, StartupSettingsComeFromDotEnv) {
    EnvScope env;
    env.unset("ZUZORIR_KEY_SALT");
    EnvScope::write_file(env.cwd() / ".env", "ZUZORIR_KEY_SALT=salt-from-the-env-file\n");
    auto app = build_application({env.cwd(), env.root() / "app_state.json"});
    const char* salt = std::getenv("ZUZORIR_KEY_SALT");
    ASSERT_NE(salt, nullptr);
    EXPECT_STREQ(salt, "salt-from-the-env-file");
}

}  // namespace
}  // namespace zz::app

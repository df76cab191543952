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

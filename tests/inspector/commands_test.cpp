// The assistant's state commands through the command table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/invoke.hpp"
#include "inspector/commands.hpp"
#include "tools/zz-invoke/script.hpp"

namespace zz::inspector {
namespace {

using nlohmann::json;

struct Reply {
    bool ok;
    json value;
};

Reply call(commands::Dispatcher& d, const char* name, json args = json::object()) {
    auto r = tools::call(d, name, std::move(args), nullptr);
    EXPECT_TRUE(r) << name;
    return {r->ok, json::parse(r->json)};
}

TEST(AssistantCommands, StateCommandsAndTheirArguments) {
    // The process-wide state; these commands never reach the model service.
    set_model_settings_source([] { return agent::ModelSettings{}; });
    commands::Dispatcher d;
    ASSERT_TRUE(register_inspector_commands(d, nullptr));

    EXPECT_EQ(call(d, "ai_initialize").value, true);
    for (json provider : {json(nullptr), json("anything")}) EXPECT_EQ(call(d, "ai_is_ready", {{"provider", provider}}).value, true);
    EXPECT_EQ(call(d, "ai_is_ready").value, true);
    EXPECT_FALSE(call(d, "ai_is_ready", {{"provider", 5}}).ok);

    for (const char* name : {"cloud", "GEMINI", "Mistral", "OPENAI"}) {
        SCOPED_TRACE(name);
        const auto r = call(d, "ai_list_models", {{"provider", name}});
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.value, json::array({"mistral-large-latest"}));
    }
    for (const char* name : {" openai", "openai ", "claude", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(d, "ai_list_models", {{"provider", name}}).value, "Unknown or disabled provider");
    }

    EXPECT_EQ(call(d, "ai_get_history").value, json::array());
    EXPECT_EQ(call(d, "ai_get_metrics").value, json::object());

    EXPECT_FALSE(call(d, "ai_update_context", {{"context", {{"current_symbol", "EURUSD"}}}}).ok);
    EXPECT_EQ(call(d, "ai_update_context", {{"context", {{"open_files", json::array()}}}}).value, true);
    auto st = assistant_state();
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)->current_context(), records::AIContext{});
    EXPECT_EQ(call(d, "ai_update_context", {{"context", {{"open_files", {"a"}}, {"trading_mode", "live"}}}}).value, true);
    EXPECT_EQ((*st)->current_context().trading_mode, std::optional<std::string>("live"));

    EXPECT_EQ(call(d, "ai_download_local_model").value, "Local LLM is disabled");
    EXPECT_EQ(call(d, "ai_get_local_model_progress").value, 0);
    const auto backtest = call(d, "ai_run_backtest", {{"strategyPath", "s\".zuve"}, {"parameters", {{"a", "1"}, {"b", "2"}}}});
    EXPECT_FALSE(backtest.ok);
    EXPECT_NE(backtest.value.get<std::string>().find("s\".zuve"), std::string::npos);
}

TEST(AssistantCommands, FailedCreationFailsTheCommandAndIsTriedAgain) {
    commands::Dispatcher d;
    ASSERT_TRUE(register_inspector_commands(d, nullptr));
    int made = 0;
    set_model_settings_source([&] {
        ++made;
        agent::ModelSettings s;
        s.key = "bad\nkey";
        return s;
    });
    if (assistant_state()) GTEST_SKIP() << "the process-wide state was made by an earlier test";
    const auto r = call(d, "ai_is_ready");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.value.get<std::string>().starts_with("Mistral client initialization failed")) << r.value;
    EXPECT_GE(made, 2);
    set_model_settings_source([] { return agent::ModelSettings{}; });
    EXPECT_EQ(call(d, "ai_is_ready").value, true);
}

}  // namespace
}  // namespace zz::inspector

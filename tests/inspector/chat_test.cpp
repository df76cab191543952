// The assistant's model client and chat flows against the loopback model
// service: what each request carries, what each answer becomes, and the
// history, usage and response times kept.
#include <gtest/gtest.h>

#include <thread>

#include "inspector/chat.hpp"
#include "model_peer.hpp"
#include "support/env_scope.hpp"

namespace zz::inspector::test {
namespace {

using nlohmann::json;

std::shared_ptr<AIAssistant> assistant_for(const ModelPeer& peer, std::string key = "test-key") {
    auto client = agent::ModelClient::create(peer.settings(std::move(key)));
    EXPECT_TRUE(client) << client.error();
    return std::make_shared<AIAssistant>(*client);
}

ChatMessage user(std::string text) { return user_message(new_uuid(), std::move(text), std::nullopt, std::nullopt, std::nullopt); }

const json kPlaceOrderSchema = json::parse(
    R"({"type":"object","required":["symbol","side","quantity"],"properties":{"symbol":{"type":"string"},)"
    R"("side":{"type":"string","enum":["BUY","SELL"]},"quantity":{"type":"number"},"sl_pips":{"type":"number"},)"
    R"("tp_pips":{"type":"number"}}})");
const json kModifySchema = json::parse(
    R"({"type":"object","required":["order_id"],"properties":{"order_id":{"type":"string"},)"
    R"("sl_pips":{"type":"number"},"tp_pips":{"type":"number"}}})");

TEST(AssistantChat, RequestCarriesModelInstructionToolsWindowAndPrompt) {
    ModelPeer peer;
    ZZ_NEED_MODEL_PEER(peer);
    auto a = assistant_for(peer, "k-123");
    ASSERT_EQ(std::string(kChatInstruction).size(), 211u);

    // 12 entries before the call: six exchanges, one with an odd role.
    for (int i = 1; i <= 6; ++i) {
        ASSERT_TRUE(process_message(a, user("say:answer " + std::to_string(i))));
    }
    ASSERT_EQ(a->history().size(), 12u);
    const std::string prompt = "  Buy EURUSD?  ";
    auto r = process_message(a, user(prompt));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->content, "echo: " + prompt);
    ASSERT_TRUE(peer.wait_requests(7));
    const json body = peer.requests()[6];

    EXPECT_EQ(body["_auth"], "Bearer k-123");
    EXPECT_EQ(body["model"], "mistral-large-latest");
    EXPECT_FALSE(body.contains("stream"));
    const json& messages = body["messages"];
    ASSERT_EQ(messages.size(), 12u);  // instruction, 10 entries, prompt
    EXPECT_EQ(messages[0], (json{{"role", "system"}, {"content", kChatInstruction}}));
    // Entries 3 to 12 of the history, oldest first.
    EXPECT_EQ(messages[1], (json{{"role", "user"}, {"content", "say:answer 2"}}));
    EXPECT_EQ(messages[2], (json{{"role", "assistant"}, {"content", "answer 2"}}));
    EXPECT_EQ(messages[10], (json{{"role", "assistant"}, {"content", "answer 6"}}));
    EXPECT_EQ(messages[11], (json{{"role", "user"}, {"content", prompt}}));

    const json& tools = body["tools"];
    ASSERT_EQ(tools.size(), 3u);
    const char* names[] = {"place_order", "modify_order", "get_positions"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tools[i]["type"], "function");
        EXPECT_EQ(tools[i]["function"]["name"], names[i]);
    }
    EXPECT_EQ(tools[0]["function"]["description"],
              "Place a trade. MANDATORY: ask for quantity and symbol if not provided in context.");
    EXPECT_EQ(tools[0]["function"]["parameters"], kPlaceOrderSchema);
    EXPECT_EQ(tools[1]["function"]["description"], "Adjust SL/TP levels in pips/points for an existing order or position.");
    EXPECT_EQ(tools[1]["function"]["parameters"], kModifySchema);
    EXPECT_EQ(tools[2]["function"]["description"], "List all currently open positions and their performance.");
    EXPECT_EQ(tools[2]["function"]["parameters"], json::parse(R"({"type":"object","properties":{}})"));

    // The user's entry and the answer were added; the answer has usage and a time.
    const auto history = a->history();
    ASSERT_EQ(history.size(), 14u);
    EXPECT_EQ(history[12].content, prompt);
    EXPECT_EQ(history[13].id, r->id);
    ASSERT_TRUE(history[13].usage);
    EXPECT_EQ(*history[13].usage, (records::TokenUsage{11, 7, 18}));
    EXPECT_TRUE(a->metrics().contains(r->id));
}

TEST(AssistantChat, FirstCallSendsNoHistoryAndOddRolesGoAsAssistant) {
    ModelPeer peer;
    ZZ_NEED_MODEL_PEER(peer);
    auto a = assistant_for(peer);
    ASSERT_TRUE(process_message(a, user("hello")));
    ChatMessage odd = user("system note");
    odd.role = "system";
    a->take_window_and_append(odd);
    ASSERT_TRUE(process_message(a, user("again")));
    ASSERT_TRUE(peer.wait_requests(2));
    const auto requests = peer.requests();
    EXPECT_EQ(requests[0]["messages"].size(), 2u);
    EXPECT_EQ(requests[1]["messages"][3], (json{{"role", "assistant"}, {"content", "system note"}}));
}

TEST(AssistantChat, ToolCallAnswerIsRecordedButNothingRuns) {
    ModelPeer peer;
    ZZ_NEED_MODEL_PEER(peer);
    auto a = assistant_for(peer);
    auto r = process_message(a, user("tool:place_order"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->content.starts_with("✅ Trading operation processed.")) << r->content;
    EXPECT_NE(r->content.find("place_order"), std::string::npos);
    EXPECT_NE(r->content.find("not carried out"), std::string::npos);
    EXPECT_NE(r->id, "deterministic");
    ASSERT_TRUE(r->usage);
    EXPECT_EQ(r->usage->total_tokens, 18u);
    EXPECT_EQ(a->metrics().size(), 1u);
    ASSERT_EQ(a->history().size(), 2u);
    EXPECT_EQ(a->history()[1].role, "assistant");
}

TEST(AssistantChat, FailuresKeepTheUserEntryAndRecordNothing) {
    ModelPeer peer;
    ZZ_NEED_MODEL_PEER(peer);
    struct Case {
        const char* prompt;
        const char* contains;
    };
    const Case cases[] = {
        {"fail:401", "refused 401"},
        {"fail:500", "500"},
        {"garbage", "not a JSON object"},
        // The prompt and the history are never sent on to another address,
        // least of all in clear.
        {"redirect:/elsewhere", "307"},
        {"redirect:http://127.0.0.1:9/v1/chat/completions", "307"},
    };
    auto a = assistant_for(peer);
    std::size_t entries = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prompt);
        auto r = ai_chat(a, nullptr, user(c.prompt));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("AI processing failed: ")) << r.error();
        EXPECT_NE(r.error().find(c.contains), std::string::npos) << r.error();
        ++entries;
        ASSERT_EQ(a->history().size(), entries);
        EXPECT_EQ(a->history().back().content, c.prompt);
    }
    EXPECT_TRUE(a->metrics().empty());
    for (const auto& r : peer.requests_paths()) EXPECT_EQ(r, "/v1/chat/completions");
}

TEST(AssistantChat, SilentServiceEndsAtTheDeadline) {
    ModelPeer peer;
    ZZ_NEED_MODEL_PEER(peer);
    auto s = peer.settings();
    s.deadline = std::chrono::milliseconds(400);
    auto client = agent::ModelClient::create(s);
    ASSERT_TRUE(client);
    auto a = std::make_shared<AIAssistant>(*client);
    auto r = ai_chat(a, nullptr, user("silent"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("AI processing failed: ")) << r.error();
}

TEST(AssistantChat, ShortcutsListPositionsWithoutTheModel) {
    ModelPeer peer;
    ZZ_NEED_MODEL_PEER(peer);
    auto a = assistant_for(peer);
    for (const char* text : {"TRADES", "  pos \n", "Pos"}) {
        SCOPED_TRACE(text);
        auto r = ai_chat(a, nullptr, user(text));
        ASSERT_TRUE(r) << r.error();
        const json j = json::parse(*r);
        EXPECT_EQ(j["id"], "deterministic");
        EXPECT_EQ(j["content"], "❌ Broker connection offline.");
        EXPECT_EQ(j["actions"], json::array());
        EXPECT_EQ(j["streaming"], false);
        EXPECT_TRUE(j["usage"].is_null());
    }
    EXPECT_TRUE(a->history().empty());
    EXPECT_TRUE(a->metrics().empty());
    // A message that only begins with the word goes to the model.
    ASSERT_TRUE(ai_chat(a, nullptr, user("pos please")));
    // The peer's lines reach the test through a reader thread.
    ASSERT_TRUE(peer.wait_requests(1));
    EXPECT_EQ(peer.requests().size(), 1u);
}

TEST(AssistantChat, ResultAndHistoryForms) {
    ModelPeer peer;
    ZZ_NEED_MODEL_PEER(peer);
    auto a = assistant_for(peer);
    records::AIContext ctx;
    ctx.open_files = {"a.zuve"};
    auto r = ai_chat(a, nullptr, user_message(new_uuid(), "say:hi", ctx, "mistral", "trader"));
    ASSERT_TRUE(r) << r.error();
    const json j = json::parse(*r);
    EXPECT_EQ(j["content"], "hi");
    EXPECT_EQ(j["usage"], (json{{"prompt_tokens", 11}, {"completion_tokens", 7}, {"total_tokens", 18}}));
    EXPECT_EQ(j["id"].get<std::string>().size(), 36u);
    EXPECT_TRUE(j["timestamp"].get<std::string>().ends_with("Z"));
    // Members in record order.
    EXPECT_TRUE(r->starts_with(R"({"id":)"));
    EXPECT_NE(r->find(R"("actions":[],"timestamp":)"), std::string::npos);

    const auto history = a->history();
    ASSERT_EQ(history.size(), 2u);
    const json entry = json::parse(write_chat_message(history[0]));
    EXPECT_EQ(entry["role"], "user");
    EXPECT_EQ(entry["provider_override"], "mistral");
    EXPECT_EQ(entry["agent_override"], "trader");
    EXPECT_EQ(entry["context"]["open_files"], json::array({"a.zuve"}));
    EXPECT_TRUE(entry["context"]["trading_mode"].is_null());
    EXPECT_TRUE(entry["usage"].is_null());
}

TEST(AssistantChat, TimestampsCarryTheFractionDigitsNeeded) {
    using namespace std::chrono;
    const sys_seconds base = sys_days(2026y / 1 / 2) + 3h + 4min + 5s;
    EXPECT_EQ(rfc3339(base), "2026-01-02T03:04:05Z");
    EXPECT_EQ(rfc3339(base + 120ms), "2026-01-02T03:04:05.120Z");
    EXPECT_EQ(rfc3339(base + 5us), "2026-01-02T03:04:05.000005Z");
    EXPECT_EQ(rfc3339(time_point_cast<system_clock::duration>(base) + duration_cast<system_clock::duration>(7ns)),
              "2026-01-02T03:04:05.000000007Z");
}

TEST(AssistantClient, CreationRefusesUnsafeKeysAndAddresses) {
    struct Case {
        const char* address;
        std::string key;
        bool ok;
    };
    const Case cases[] = {
        {"https://api.example.test", "abc\tdef", true},
        {"https://api.example.test", "", true},
        {"http://127.0.0.1:9", "k", true},
        {"http://localhost:9", "k", true},
        {"https://api.example.test", std::string("a\nb"), false},
        {"https://api.example.test", std::string("a\x7f"), false},
        {"http://api.example.test", "k", false},
        {"http://127.0.0.1.example.test", "k", false},
        {"ftp://127.0.0.1", "k", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        agent::ModelSettings s;
        s.base_address = c.address;
        s.key = c.key;
        auto r = agent::ModelClient::create(s);
        EXPECT_EQ(r.has_value(), c.ok);
        if (!r) {
            EXPECT_TRUE(r.error().starts_with("Mistral client initialization failed")) << r.error();
        }
    }
}

TEST(AssistantClient, KeyFromTheEnvironmentElseTheFallbackSetting) {
    zz::testing::EnvScope env;
    env.set("ZUZORIR_MISTRAL_FALLBACK_KEY", "fallback");
    env.set("MISTRAL_API_KEY", "");
    EXPECT_EQ(model_settings_from_environment().key, "");
    env.set("MISTRAL_API_KEY", "real");
    EXPECT_EQ(model_settings_from_environment().key, "real");
    env.set("MISTRAL_API_KEY", "\xff\xfe");
    EXPECT_EQ(model_settings_from_environment().key, "fallback");
    env.unset("MISTRAL_API_KEY");
    EXPECT_EQ(model_settings_from_environment().key, "fallback");
    env.unset("ZUZORIR_MISTRAL_FALLBACK_KEY");
    EXPECT_EQ(model_settings_from_environment().key, "");
    EXPECT_EQ(model_settings_from_environment().base_address, "https://api.mistral.ai");
}

}  // namespace
}  // namespace zz::inspector::test

// The assistant through the whole application and the runner's script mode,
// against the loopback model service and the strict fake broker: the
// positions shortcut offline and connected, a tool call that places nothing,
// the workspace file commands, and a streamed answer whose order block reaches
// the broker.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_broker.hpp"
#include "inspector/model_peer.hpp"
#include "support/env_scope.hpp"
#include "support/waiting_sink.hpp"
#include "tools/zz-invoke/script.hpp"
#include "zuzorir/application.hpp"

namespace zz::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace bm = records::binary_message;

// One service for the whole process: the assistant's state, made on first
// use, keeps the address it was made with.
inspector::test::ModelPeer& model_service() {
    static inspector::test::ModelPeer peer;
    return peer;
}

struct AssistantApp {
    zz::testing::EnvScope env;
    std::unique_ptr<Application> app;
    AssistantApp() {
        auto& peer = model_service();
        env.set("MISTRAL_API_KEY", "e2e-key");
        env.set("ZUZORIR_MISTRAL_BASE_URL", peer.address());
        env.set("ZUZORIR_MISTRAL_CA_FILE", peer.ca);
        data::reset_workspace_root_for_tests();
        app = build_application({env.cwd(), env.root() / "app_state.json"});
    }
    ~AssistantApp() {
        (void)app->shutdown();
        data::reset_workspace_root_for_tests();
    }

    // Runs the steps; the replies and events as the runner prints them.
    std::vector<json> script(const std::vector<json>& steps) {
        std::string text;
        for (const auto& s : steps) text += s.dump() + "\n";
        std::istringstream in(text);
        std::mutex m;
        std::vector<json> lines;
        EXPECT_EQ(tools::run_script(in, app->dispatcher, [&](const std::string& l) {
                      std::lock_guard lock(m);
                      lines.push_back(json::parse(l));
                  }),
                  0);
        std::lock_guard lock(m);
        return lines;
    }
};

json invoke(const char* name, json args = json::object()) { return {{"invoke", name}, {"args", std::move(args)}}; }

std::vector<json> replies_of(const std::vector<json>& lines) {
    std::vector<json> out;
    for (const auto& l : lines)
        if (l.contains("command")) out.push_back(l);
    return out;
}

std::vector<json> events_of(const std::vector<json>& lines, const char* name) {
    std::vector<json> out;
    for (const auto& l : lines)
        if (l.value("event", "") == name) out.push_back(l["payload"]);
    return out;
}

fakebroker::Script broker_with_position() {
    fakebroker::Script s;
    s.login.auth = bm::AuthSuccess{0, "Name", "demo", "USD", "Srv-1", 100, 1'767'225'600, 60};
    records::SymbolConfig eurusd;
    eurusd.symbol = "EURUSD";
    eurusd.digits = 5;
    records::PositionBroadcastMessage positions;
    positions.update_type = "position_update";
    records::LivePosition p;
    p.position_id = 4242;
    p.symbol = "EURUSD";
    p.volume = 1;
    p.entry_price = 1.1;
    positions.positions = std::vector<records::LivePosition>{p};
    s.login.after = {bm::SymbolConfigs{{eurusd}}, bm::Quote{"EURUSD", 1.1, 1.1002, 1}, bm::PositionBroadcast{positions}};
    return s;
}

// Connects the application to the broker and waits until the link is up.
void connect(Application& app, const fakebroker::FakeBroker& broker) {
    auto sink = std::make_shared<zz::testing::WaitingSink>();
    auto r = tools::call(app.dispatcher, "connect_provider",
                         {{"providerId", "zuzorir-broker"},
                          {"url", broker.address()},
                          {"protocol", "tcp"},
                          {"credentials", {{"account_number", "123"}, {"password", "secret"}}}},
                         sink);
    ASSERT_TRUE(r && r->ok) << (r ? r->json : "no reply");
    const auto until = std::chrono::steady_clock::now() + 10s;
    auto connected = [&] {
        for (const auto& p : sink->payloads("global_connection_status"))
            if (p == "\"connected\"") return true;
        return false;
    };
    while (!connected() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(connected());
    // The position broadcast reaches the trade manager after the catalogue.
    std::this_thread::sleep_for(300ms);
}

bool broker_got_order(const fakebroker::FakeBroker& broker) {
    for (const auto& r : broker.received())
        if (std::holds_alternative<bm::TcpPlaceOrder>(r.message)) return true;
    return false;
}

TEST(AssistantEndToEnd, PositionsFilesAndToolCallsThroughTheRunner) {
    ZZ_NEED_MODEL_PEER(model_service());
    AssistantApp a;
    ASSERT_TRUE(a.app->failed_registrations.empty());

    // Offline first, then the workspace files.
    auto lines = a.script({
        invoke("ai_initialize"),
        invoke("ai_chat", {{"message", "pos"}}),
        invoke("ai_create_file", {{"path", "strategies/new.zuve"}, {"content", "int x = 1;"}}),
        invoke("ai_read_file", {{"path", "strategies/new.zuve"}}),
        invoke("ai_read_file", {{"path", "../x"}}),
        invoke("ai_create_file", {{"path", "../x"}, {"content", "no"}}),
        invoke("ai_list_models", {{"provider", "OpenAI"}}),
        invoke("ai_get_chart_data", {{"symbol", "EURUSD"}, {"timeframe", "H1"}}),
        invoke("ai_download_local_model"),
        invoke("ai_get_local_model_progress"),
    });
    auto replies = replies_of(lines);
    ASSERT_EQ(replies.size(), 10u);
    EXPECT_TRUE(replies[0]["ok"].get<bool>()) << replies[0].dump();
    EXPECT_EQ(replies[1]["value"]["content"], "❌ Broker connection offline.");
    EXPECT_EQ(replies[1]["value"]["id"], "deterministic");
    EXPECT_EQ(replies[2]["value"], true);
    EXPECT_EQ(replies[3]["value"], "int x = 1;");
    EXPECT_FALSE(replies[4]["ok"].get<bool>());
    EXPECT_FALSE(replies[5]["ok"].get<bool>());
    EXPECT_FALSE(std::filesystem::exists(a.env.root() / "x"));
    EXPECT_EQ(replies[6]["value"], json::array({"mistral-large-latest"}));
    EXPECT_EQ(replies[7]["error"], "No chart data loader found for EURUSD/H1");
    EXPECT_EQ(replies[8]["error"], "Local LLM is disabled");
    EXPECT_EQ(replies[9]["value"], 0);

    fakebroker::FakeBroker broker(broker_with_position());
    connect(*a.app, broker);
    lines = a.script({
        invoke("ai_chat", {{"message", " POS "}}),
        invoke("ai_chat", {{"message", "tool:place_order"}}),
        invoke("ai_get_history"),
    });
    replies = replies_of(lines);
    ASSERT_EQ(replies.size(), 3u);
    const std::string table = replies[0]["value"]["content"];
    EXPECT_TRUE(table.starts_with("📈 Open Positions:\n")) << table;
    EXPECT_NE(table.find("4242"), std::string::npos) << table;
    EXPECT_NE(table.find("EURUSD"), std::string::npos);
    // The model asked for an order: the chat says so and places nothing.
    const std::string tool = replies[1]["value"]["content"];
    EXPECT_TRUE(tool.starts_with("✅ Trading operation processed.")) << tool;
    EXPECT_NE(tool.find("not carried out"), std::string::npos);
    EXPECT_FALSE(replies[1]["value"]["usage"].is_null());
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(broker_got_order(broker));
    // The shortcut keeps nothing; the model exchange keeps both entries.
    EXPECT_EQ(replies[2]["value"].size(), 2u);
    EXPECT_EQ(model_service().requests().back()["_auth"], "Bearer e2e-key");
}

TEST(AssistantEndToEnd, StreamedOrderBlockReachesTheBroker) {
    ZZ_NEED_MODEL_PEER(model_service());
    AssistantApp a;
    fakebroker::FakeBroker broker(broker_with_position());
    connect(*a.app, broker);

    // The broker answers the order it receives.
    std::thread answer([&] {
        if (broker.wait_for([&] { return broker_got_order(broker); }, 8s))
            broker.send(bm::TcpOrderResponse{.success = true, .message = "Order placed", .position_id = 5151});
    });
    const std::string block =
        "Buying now.\n```json\n{\"PlaceOrder\":{\"symbol\":\"EURUSD\",\"side\":\"buy\",\"order_type\":\"market\","
        "\"quantity\":0.5}}\n```\nDone.";
    const auto lines = a.script({
        invoke("ai_chat_stream", {{"message", "say:" + block}}),
        {{"wait", "ai-stream-finished"}, {"timeout_ms", 20000}},
    });
    answer.join();
    const auto replies = replies_of(lines);
    ASSERT_EQ(replies.size(), 1u);
    const std::string id = replies[0]["value"];
    std::string shown;
    for (const auto& t : events_of(lines, "ai-token")) {
        EXPECT_EQ(t["message_id"], id);
        shown += t["token"].get<std::string>();
    }
    EXPECT_EQ(shown, "Buying now.\n\nDone.");
    const auto finished = events_of(lines, "ai-stream-finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0]["usage"]["total_tokens"], 18);
    ASSERT_EQ(finished[0]["actions_executed"].size(), 1u);

    EXPECT_TRUE(broker_got_order(broker));
    EXPECT_EQ(finished[0]["actions_executed"][0], "✅ Order Placed (5151)\nOrder placed");
}

// The assistant's orders are checked at the router like every other: outside
// the symbol's catalogue limits, or with a negative stop loss, they are
// refused in the chat and never reach the broker.
TEST(AssistantEndToEnd, OrdersOutsideTheSymbolsLimitsAreRefused) {
    ZZ_NEED_MODEL_PEER(model_service());
    AssistantApp a;
    auto script = broker_with_position();
    records::SymbolConfig eurusd;
    eurusd.symbol = "EURUSD";
    eurusd.digits = 5;
    eurusd.volume_min = 0.01;
    eurusd.volume_max = 100;
    eurusd.volume_step = 0.01;
    script.login.after[0] = bm::SymbolConfigs{{eurusd}};
    fakebroker::FakeBroker broker(script);
    connect(*a.app, broker);
    const std::pair<std::string, std::string> cases[] = {
        {R"("quantity":1e308)", "❌ Failed to send order: Invalid quantity: 1e+308"},
        {R"("quantity":2e12)", "❌ Failed to send order: Invalid quantity: 2000000000000"},
        {R"("quantity":1e-320)",
         "❌ Failed to send order: Invalid quantity: 1e-320 is below the smallest volume of EURUSD, 0.01"},
        {R"("quantity":0.5,"stop_loss":-1.05)", "❌ Failed to send order: Invalid stop loss: -1.05"},
    };
    for (const auto& [fields, refusal] : cases) {
        const std::string block = "```json\n{\"PlaceOrder\":{\"symbol\":\"EURUSD\",\"side\":\"buy\",\"order_type\":\"market\"," +
                                  fields + "}}\n```";
        const auto lines = a.script({
            invoke("ai_chat_stream", {{"message", "say:" + block}}),
            {{"wait", "ai-stream-finished"}, {"timeout_ms", 20000}},
        });
        const auto finished = events_of(lines, "ai-stream-finished");
        ASSERT_EQ(finished.size(), 1u) << fields;
        ASSERT_EQ(finished[0]["actions_executed"].size(), 1u) << fields;
        EXPECT_EQ(finished[0]["actions_executed"][0], refusal) << fields;
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(broker_got_order(broker));
}

}  // namespace
}  // namespace zz::app

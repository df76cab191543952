// The assistant through the whole application and the runner's script mode,
// against the loopback model service and the strict fake broker: the
// positions shortcut offline and connected, a tool call that places nothing,
// the workspace file commands, a streamed answer whose order block reaches
// the broker, and the other actions of a streamed answer (files, quotes,
// closes, the charts' candles and indicators, a back-test over a loopback
// kline server) with the answers the chat lists.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/trademanager/mod.hpp"
#include "data/chart/loopback_http.hpp"
#include "data/paths/workspace.hpp"
#include "fake_broker.hpp"
#include "inspector/model_peer.hpp"
#include "records/json/forms.hpp"
#include "support/env_scope.hpp"
#include "support/waiting_sink.hpp"
#include "tester/support.hpp"
#include "tools/zz-invoke/script.hpp"
#include "zuzorir/application.hpp"
#include "zuzorir/script_support.hpp"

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

// The actions a streamed answer names, run; what the chat lists for them.
std::vector<std::string> stream_actions(AssistantApp& a, const json& action) {
    const std::string block = "On it.\n```json\n" + action.dump() + "\n```";
    const auto lines = a.script({
        invoke("ai_chat_stream", {{"message", "say:" + block}}),
        {{"wait", "ai-stream-finished"}, {"timeout_ms", 60000}},
    });
    const auto finished = events_of(lines, "ai-stream-finished");
    EXPECT_EQ(finished.size(), 1u) << action.dump();
    if (finished.size() != 1) return {};
    return finished[0]["actions_executed"].get<std::vector<std::string>>();
}

std::string stream_action(AssistantApp& a, const json& action) {
    const auto listed = stream_actions(a, action);
    EXPECT_EQ(listed.size(), 1u) << action.dump();
    return listed.empty() ? std::string() : listed[0];
}

std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

records::SymbolConfig symbol_config(const char* symbol, std::uint32_t digits) {
    records::SymbolConfig c;
    c.symbol = symbol;
    c.digits = digits;
    return c;
}

// The ids of the positions the trade manager holds, once `until` holds of
// them (the broker's position changes reach it after its order answer).
std::set<std::uint64_t> held_positions(Application& app, const std::function<bool(const std::set<std::uint64_t>&)>& until) {
    std::set<std::uint64_t> ids;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        ids.clear();
        if (auto trade = active_trade_manager(*app.state))
            for (const auto& p : trade->position_store()->get_positions()) ids.insert(std::stoull(p.position_id));
        if (until(ids) || std::chrono::steady_clock::now() > deadline) return ids;
        std::this_thread::sleep_for(10ms);
    }
}

std::vector<std::vector<std::uint64_t>> closes_received(const fakebroker::FakeBroker& broker) {
    std::vector<std::vector<std::uint64_t>> out;
    for (const auto& r : broker.received())
        if (auto* c = std::get_if<bm::TcpClosePosition>(&r.message)) out.push_back(c->position_ids);
    return out;
}

TEST(AssistantEndToEnd, FileQuoteAndCloseActionsFromTheChat) {
    ZZ_NEED_MODEL_PEER(model_service());
    AssistantApp a;
    auto root = data::get_workspace_root();
    ASSERT_TRUE(root) << root.error();

    const std::pair<double, double> eurusd{1.10012, 1.10031}, xauusd{2034.51, 2034.87};
    fakebroker::Script script;
    script.login.auth = bm::AuthSuccess{0, "Name", "demo", "USD", "Srv-1", 100, 1'767'225'600, 60};
    script.login.after = {bm::SymbolConfigs{{symbol_config("EURUSD", 5), symbol_config("XAUUSD", 2)}},
                          bm::Quote{"EURUSD", eurusd.first, eurusd.second, 1},
                          bm::Quote{"XAUUSD", xauusd.first, xauusd.second, 1}};
    script.quotes = {{"EURUSD", eurusd}, {"XAUUSD", xauusd}};
    script.answer_orders = true;
    fakebroker::FakeBroker broker(script);
    connect(*a.app, broker);

    std::filesystem::create_directories(*root);
    const auto outside = a.env.root() / "outside.txt";
    std::ofstream(outside) << "keep";
    std::filesystem::create_symlink(outside, *root / "link.zv");
    std::filesystem::create_directory_symlink(a.env.root(), *root / "out");
    const auto trashed = a.env.home() / ".local/share/Trash/files/ai.zv";

    struct Case {
        const char* name;
        json action;
        std::function<void(const std::string& answer)> check;
    };
    const Case files[] = {
        {"create", {{"CreateFile", {{"path", "strategies/ai.zv"}, {"content", "// first"}}}},
         [&](const std::string& answer) {
             EXPECT_EQ(answer, "File created: strategies/ai.zv");
             EXPECT_EQ(file_text(*root / "strategies/ai.zv"), "// first");
         }},
        {"edit", {{"EditFile", {{"path", "strategies/ai.zv"}, {"content", "// second"}}}},
         [&](const std::string& answer) {
             EXPECT_EQ(answer, "File saved: strategies/ai.zv");
             EXPECT_EQ(file_text(*root / "strategies/ai.zv"), "// second");
         }},
        {"read", {{"ReadFile", {{"path", "strategies/ai.zv"}}}},
         [&](const std::string& answer) { EXPECT_EQ(answer, "// second"); }},
        {"escape with ..", {{"CreateFile", {{"path", "../escape.zv"}, {"content", "x"}}}},
         [&](const std::string& answer) {
             EXPECT_EQ(answer, "❌ The file was not created: Path ../escape.zv is outside the workspace");
             EXPECT_FALSE(std::filesystem::exists(root->parent_path() / "escape.zv"));
         }},
        {"absolute path", {{"CreateFile", {{"path", (a.env.root() / "abs.zv").string()}, {"content", "x"}}}},
         [&](const std::string& answer) {
             EXPECT_TRUE(answer.starts_with("❌ The file was not created: ")) << answer;
             EXPECT_FALSE(std::filesystem::exists(a.env.root() / "abs.zv"));
         }},
        {"read through a link leading out", {{"ReadFile", {{"path", "link.zv"}}}},
         [&](const std::string& answer) {
             EXPECT_EQ(answer, "❌ The file was not read: Failed to read file: Path link.zv is outside the workspace");
         }},
        {"write through a folder link leading out", {{"CreateFile", {{"path", "out/made.zv"}, {"content", "x"}}}},
         [&](const std::string& answer) {
             EXPECT_TRUE(answer.starts_with("❌ The file was not created: ")) << answer;
             EXPECT_FALSE(std::filesystem::exists(a.env.root() / "made.zv"));
         }},
        {"write onto a link leading out", {{"EditFile", {{"path", "link.zv"}, {"content", "x"}}}},
         [&](const std::string&) { EXPECT_EQ(file_text(outside), "keep"); }},
        {"delete to the trash", {{"DeleteFile", {{"path", "strategies/ai.zv"}}}},
         [&](const std::string& answer) {
             EXPECT_EQ(answer, "Moved to the trash: strategies/ai.zv");
             EXPECT_FALSE(std::filesystem::exists(*root / "strategies/ai.zv"));
             EXPECT_EQ(file_text(trashed), "// second");
         }},
        {"message", {{"ShowMessage", {{"message", "Mind the 14:30 news."}}}},
         [&](const std::string& answer) { EXPECT_EQ(answer, "💬 Mind the 14:30 news."); }},
        // Each at its symbol's digits, as the catalogue the broker sent says.
        {"quote at 2 digits", {{"GetMarketQuote", {{"symbol", "XAUUSD"}}}},
         [&](const std::string& answer) {
             EXPECT_EQ(answer, fmt::format("💹 XAUUSD: bid {:.2f}, ask {:.2f}, spread {:.2f}", xauusd.first,
                                           xauusd.second, xauusd.second - xauusd.first));
         }},
        {"quote at 5 digits", {{"GetMarketQuote", {{"symbol", "EURUSD"}}}},
         [&](const std::string& answer) {
             EXPECT_EQ(answer, fmt::format("💹 EURUSD: bid {:.5f}, ask {:.5f}, spread {:.5f}", eurusd.first,
                                           eurusd.second, eurusd.second - eurusd.first));
         }},
        {"no quote", {{"GetMarketQuote", {{"symbol", "GBPUSD"}}}},
         [&](const std::string& answer) { EXPECT_EQ(answer, "❌ No live price for GBPUSD."); }},
        {"no pending orders", "GetPendingOrders", [&](const std::string& answer) { EXPECT_EQ(answer, "No pending orders."); }},
    };
    for (const auto& c : files) {
        SCOPED_TRACE(c.name);
        c.check(stream_action(a, c.action));
    }

    // Positions the assistant opened, closed by it at the broker.
    const auto buy = [](const char* symbol, const char* side) {
        return json{{"PlaceOrder", {{"symbol", symbol}, {"side", side}, {"order_type", "market"}, {"quantity", 0.1}}}};
    };
    EXPECT_TRUE(stream_action(a, buy("EURUSD", "buy")).starts_with("✅"));
    auto held = held_positions(*a.app, [](const auto& ids) { return ids.size() == 1; });
    ASSERT_EQ(held.size(), 1u);
    const std::uint64_t first = *held.begin();
    EXPECT_EQ(stream_action(a, {{"ClosePosition", {{"position_id", first}}}}),
              fmt::format("✅ Closed ({})\nPosition closed", first));
    EXPECT_EQ(closes_received(broker), (std::vector<std::vector<std::uint64_t>>{{first}}));
    EXPECT_TRUE(held_positions(*a.app, [](const auto& ids) { return ids.empty(); }).empty());
    EXPECT_EQ(stream_action(a, {{"ClosePosition", {{"position_id", first}}}}),
              fmt::format("❌ Position #{} is not open.", first));

    EXPECT_TRUE(stream_action(a, buy("EURUSD", "buy")).starts_with("✅"));
    EXPECT_TRUE(stream_action(a, buy("XAUUSD", "sell")).starts_with("✅"));
    held = held_positions(*a.app, [](const auto& ids) { return ids.size() == 2; });
    ASSERT_EQ(held.size(), 2u);
    std::uint64_t euro = 0, gold = 0;
    for (const auto& p : active_trade_manager(*a.app->state)->position_store()->get_positions())
        (p.symbol == "EURUSD" ? euro : gold) = std::stoull(p.position_id);
    EXPECT_EQ(stream_action(a, {{"CloseAllPositions", {{"filter_symbol", "eurusd"}}}}),
              fmt::format("✅ #{0} : ✅ Closed ({0})\nPosition closed", euro));
    EXPECT_EQ(closes_received(broker).back(), std::vector<std::uint64_t>{euro});
    EXPECT_EQ(held_positions(*a.app, [](const auto& ids) { return ids.size() == 1; }),
              std::set<std::uint64_t>{gold});
    EXPECT_EQ(stream_action(a, {{"CloseAllPositions", {{"filter_side", "buy"}}}}), "No open buy positions to close.");
    EXPECT_EQ(closes_received(broker).size(), 2u);
}

constexpr std::int64_t kKlineStart = 1'700'000'040'000;
constexpr std::int64_t kMinuteMs = 60'000;

// The kline server's bars: open, high, low, close as it writes them.
struct Bar {
    double open, high, low, close;
};
Bar bar_at(std::int64_t t) {
    const double mid = 100 + 2 * std::sin(static_cast<double>(t / kMinuteMs) * 0.7);
    auto six = [](double v) { return std::stod(fmt::format("{:.6f}", v)); };
    return {six(mid), six(mid + 0.6), six(mid - 0.5), six(mid + 0.3)};
}

zz::testing::HttpReply klines(const std::string& target) {
    return zz::testing::kline_page(target, [](std::int64_t t) {
        const Bar b = bar_at(t);
        return fmt::format(R"("{:.6f}","{:.6f}","{:.6f}","{:.6f}","10")", b.open, b.high, b.low, b.close);
    });
}

std::string utc_minute(std::int64_t ms) {
    return fmt::format("{:%Y-%m-%d %H:%M}", std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)));
}

// The figures of a back-test result in the assistant's words, from the
// result the command answered.
std::string backtest_words(const json& r, const std::string& path, const std::string& symbol, const std::string& day) {
    auto f = [&](const char* k) { return fmt::format("{:.2f}", r.at(k).get<double>()); };
    auto n = [&](const char* k) { return r.at(k).get<std::uint64_t>(); };
    return fmt::format("📊 Back-test of {} on {} 1m from {} to {}: total return {} %, maximum drawdown {} %, {} trades "
                       "({} won, {} lost), win rate {} %, profit factor {}, Sharpe ratio {}, largest win {}, largest "
                       "loss {}; {} one-minute candles replayed.",
                       path, symbol, day, day, f("totalReturn"), f("maxDrawdown"), n("totalTrades"), n("winningTrades"),
                       n("losingTrades"), f("winRate"), f("profitFactor"), f("sharpeRatio"), f("largestWin"),
                       f("largestLoss"), n("candlesProcessed"));
}

TEST(AssistantEndToEnd, ChartAndBackTestActionsFromTheChat) {
    ZZ_NEED_MODEL_PEER(model_service());
    AssistantApp a;
    auto root = data::get_workspace_root();
    ASSERT_TRUE(root) << root.error();
    write_strategy_file(*root / "flip.tbc", tester::test::kFlipWat, "Flip");
    if (HasFatalFailure()) return;
    zz::testing::LoopbackHttp http;
    http.route("/klines", klines);

    // A chart of BTCUSDT, as the page opens one: its own loader, 200 minutes.
    const auto loader_config = [&] {
        return json{{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"initial_load_count", 200}, {"page_size", 200},
                    {"trigger_threshold", 5}, {"max_cache_size", 100000}, {"enable_storage", true},
                    {"api_base_url", http.base()}};
    };
    const std::int64_t last = kKlineStart + 199 * kMinuteMs;
    auto lines = a.script({
        invoke("rust_chart_data_lazy_loader_create", {{"instanceId", "chart-ai-1"}, {"config", loader_config()}}),
        {{"wait", "rust_setup_network_listeners"}, {"timeout_ms", 10000}},
        invoke("rust_chart_data_lazy_loader_execute_request",
               {{"instanceId", "chart-ai-1"}, {"fromMs", kKlineStart}, {"toMs", last}, {"count", 200},
                {"dataType", "initial"}}),
        {{"wait", "chart_data_updated"}, {"timeout_ms", 10000}},
        invoke("dsl_register_indicator",
               {{"symbol", "BTCUSDT"},
                {"timeframe", "1h"},
                {"request", {{"tbcPath", "builtin::RSI"}, {"instanceId", "chart_1__RSI 14"}, {"parameters", {{"period", 14}}}}}}),
    });
    for (const auto& r : replies_of(lines)) ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();

    // The chart's summary, from the bars the server sent, folded into hours.
    std::set<std::int64_t> hours;
    double high = bar_at(kKlineStart).high, low = bar_at(kKlineStart).low;
    for (std::int64_t t = kKlineStart; t <= last; t += kMinuteMs) {
        hours.insert(t / 3'600'000);
        high = std::max(high, bar_at(t).high);
        low = std::min(low, bar_at(t).low);
    }
    const double open = bar_at(kKlineStart).open, close = bar_at(last).close;
    const std::string summary = fmt::format(
        "📊 BTCUSDT 1h: {} candles from {} to {} UTC. Last close {:.5f}, high {:.5f}, low {:.5f}, change {}{:.5f} "
        "({:+.2f}%) since the first open.",
        hours.size(), utc_minute(*hours.begin() * 3'600'000), utc_minute(*hours.rbegin() * 3'600'000), close, high,
        low, close >= open ? "+" : "", close - open, (close - open) / open * 100);

    const std::string day = "2023-11-15";
    const json settings{{"symbol", "BTCUSDT"}, {"timeframe", "1m"}, {"from", day}, {"to", day}, {"spread_points", "2"}};
    struct Case {
        const char* name;
        json action;
        std::string answer;
    };
    const Case cases[] = {
        {"chart summary", {{"AnalyzeChart", {{"symbol", "BTCUSDT"}, {"timeframe", "1h"}}}}, summary},
        {"no such chart", {{"AnalyzeChart", {{"symbol", "ETHUSDT"}, {"timeframe", "1h"}}}},
         "❌ No chart of ETHUSDT is loaded: open a chart of ETHUSDT (1h) for the assistant to read it."},
        {"unknown timeframe", {{"AnalyzeChart", {{"symbol", "BTCUSDT"}, {"timeframe", "7x"}}}},
         "❌ Unknown timeframe 7x: use one such as 1m, 5m, 15m, 30m, 1h, 4h, 1d or 1w."},
        // Named in the model's spelling of the chart's timeframe.
        {"indicators", {{"GetActiveIndicators", {{"symbol", "BTCUSDT"}, {"timeframe", "H1"}}}},
         "📈 Indicators on the BTCUSDT H1 chart:\n- RSI 14 (builtin::RSI) {\"period\":14}"},
        {"no indicators", {{"GetActiveIndicators", {{"symbol", "BTCUSDT"}, {"timeframe", "4h"}}}},
         "No indicators are running on the BTCUSDT 4h chart."},
        {"strategy outside", {{"RunBacktest", {{"strategy_path", "../flip.tbc"}, {"parameters", settings}}}},
         "❌ Back-test not run: Path ../flip.tbc is outside the workspace."},
        {"unknown setting",
         {{"RunBacktest", {{"strategy_path", "flip.tbc"}, {"parameters", {{"symbol", "BTCUSDT"}, {"commission", "2"}}}}}},
         "❌ Back-test not run: unknown setting 'commission' (the settings are symbol, timeframe, from, to, balance, "
         "leverage, spread_points)."},
        {"no history of the symbol",
         {{"RunBacktest", {{"strategy_path", "flip.tbc"}, {"parameters", {{"symbol", "ETHUSDT"}, {"spread_points", "2"}}}}}},
         "❌ Back-test of flip.tbc failed: no candle history of ETHUSDT is loaded: open a chart of ETHUSDT first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stream_action(a, c.action), c.answer);
    }

    // A back-test over the chart's history, then the same one through the
    // window's command: the same figures.
    const std::string ran = stream_action(a, {{"RunBacktest", {{"strategy_path", "flip.tbc"}, {"parameters", settings}}}});
    ASSERT_TRUE(ran.starts_with("📊 Back-test of flip.tbc on BTCUSDT 1m")) << ran;

    records::BacktestConfig c;
    c.start_time = 1'700'006'400'000;  // 2023-11-15 00:00 UTC
    c.end_time = c.start_time + 86'400'000;
    c.symbol = "BTCUSDT";
    c.timeframe = "1m";
    c.spread_model = records::spread_model::Fixed{2 / 1e5};
    c.initial_balance = 10'000;
    c.leverage = 100;
    c.max_positions = 10;
    c.position_sizing = records::position_sizing::Custom{"strategy"};
    c.max_drawdown = 100;
    c.daily_loss_limit = 100;
    c.risk_per_trade = 1;
    c.parallel_threads = 1;
    c.memory_limit_gb = 1;
    c.cache_size_mb = 64;
    c.real_time_updates = true;
    c.backtest_id = "bywindow";
    c.strategy_request = records::BatchIndicatorRequest{.tbc_path = "flip.tbc", .instance_id = "chart_tester_0__bywindow"};
    std::unique_ptr<SideCaller> side;
    std::vector<json> seen;
    std::mutex m;
    std::string text;
    for (const auto& step : {
             invoke("rust_chart_data_lazy_loader_create",
                    {{"instanceId", "rust_lazy_loader_BTCUSDT_1m"}, {"config", loader_config()}}),
             invoke("run_backtest", {{"config", records::to_json_value(c)}, {"strategy_code", ""}}),
         })
        text += step.dump() + "\n";
    std::istringstream in(text);
    // Every batch acknowledged, as the page does.
    EXPECT_EQ(tools::run_script(
                  in, a.app->dispatcher,
                  [&](const std::string& line) {
                      const json j = json::parse(line);
                      {
                          std::lock_guard l(m);
                          seen.push_back(j);
                      }
                      if (j.value("event", "") == "backtest_simulation_batch")
                          side->post("request_more_ticks", {{"id", j["payload"]["backtest_id"]}});
                  },
                  [&](const AppHandle& sink) { side = std::make_unique<SideCaller>(a.app->dispatcher, sink); }),
              0);
    std::optional<json> result;
    {
        std::lock_guard l(m);
        for (const auto& j : seen)
            if (j.value("command", "") == "run_backtest") {
                ASSERT_TRUE(j["ok"].get<bool>()) << j.dump();
                result = j["value"];
            }
    }
    ASSERT_TRUE(result);
    EXPECT_GT(result->at("totalTrades").get<std::uint64_t>(), 0u);
    EXPECT_EQ(ran, backtest_words(*result, "flip.tbc", "BTCUSDT", day));
    side.reset();
}

}  // namespace
}  // namespace zz::app

#include <gtest/gtest.h>

#include <stdlib.h>

#include "commands/invoke_helpers.hpp"
#include "dsl/rustengine/executor/indicator_runs/indicator_commands.hpp"
#include "runtime/runtime.hpp"

namespace zz::executor {
namespace {

using commands::test_support::call;
using commands::test_support::err_text;
using nlohmann::json;

class IndicatorCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zz-indcmd-XXXXXX";
        root = mkdtemp(tmpl);
        IndicatorExecutorOptions o;
        o.workspace_root = [this]() -> std::expected<std::filesystem::path, std::string> { return root; };
        o.post = [](std::function<void()> f) { f(); };
        ex = std::make_shared<IndicatorExecutor>(std::move(o), m1, symbols);
        ex->set_app_handle(sink);
        d.manage(commands::test_support::placeholder_state());
        ASSERT_TRUE(register_indicator_commands(d, ex));
        std::vector<Candle> bars;
        for (int i = 0; i < 500; ++i) {
            const double c = 100 + (i % 17) * 0.1;
            bars.push_back(Candle{1'704'067'200'000 + i * 60'000LL, c, c + 1, c - 1, c, 1});
        }
        m1.merge("BTCUSD", bars);
    }
    void TearDown() override {
        ASSERT_TRUE(runtime::drain(std::chrono::seconds(10)));
        ex.reset();
        std::filesystem::remove_all(root);
    }
    std::filesystem::path root;
    M1Cache m1;
    market::SymbolMetadataRegistry symbols;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<IndicatorExecutor> ex;
    commands::Dispatcher d;
};

TEST_F(IndicatorCommandsTest, SingleRunPicksTheChartCandlesAndTrims) {
    json args{{"tbcPath", "native::MA"}, {"instanceId", "i1"}, {"userParameters", json::object()}, {"symbol", "BTCUSD"},
              {"timeframe", "H1"}, {"userDisplaySettings", nullptr}};
    auto r = call(d, "execute_indicator_with_params", args);
    ASSERT_TRUE(r && r->ok) << (r ? r->json : "");
    auto v = json::parse(r->json);
    EXPECT_EQ(v["timestamps"].size(), 9u);  // 500 minutes in 60-minute buckets
    EXPECT_EQ(v["instanceId"], "i1");

    for (const char* tf : {"M1", "1m", "X7"}) {
        args["timeframe"] = tf;
        args["limitCount"] = 100;
        auto t = call(d, "execute_indicator_with_params", args);
        ASSERT_TRUE(t && t->ok) << tf;
        auto w = json::parse(t->json);
        EXPECT_EQ(w["timestamps"].size(), 100u) << tf;
        EXPECT_EQ(w["series"][0].size(), 100u) << tf;
    }
    args["symbol"] = "ETHUSD";
    auto none = call(d, "execute_indicator_with_params", args);
    ASSERT_TRUE(none && !none->ok);
    EXPECT_EQ(err_text(*none), "No M1 data cached for 'ETHUSD'. LazyLoader not initialized yet.");
    args["symbol"] = "BTCUSD";
    args["limitCount"] = 5.0;
    auto bad = call(d, "execute_indicator_with_params", args);
    ASSERT_TRUE(bad && !bad->ok);
}

TEST_F(IndicatorCommandsTest, BatchAnswersEveryRequestInOrderAndIsolatesFailures) {
    auto req = [](std::string path, std::string id) {
        return json{{"tbcPath", std::move(path)}, {"instanceId", std::move(id)}, {"parameters", json::object()}};
    };
    json args{{"requests", json::array({req("native::RSI", "a"), req("indicators/none", "b"), req("native::RSI", "a")})},
              {"symbol", "BTCUSD"},
              {"timeframe", "M1"},
              {"limitCount", 100}};
    auto r = call(d, "batch_execute_indicators", args);
    ASSERT_TRUE(r && r->ok) << (r ? r->json : "");
    auto v = json::parse(r->json);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0]["Ok"]["series"][0].size(), 100u);
    EXPECT_EQ(v[1]["Err"], "TBC file not found: " + (root / "indicators/none").string());
    EXPECT_EQ(v[2]["Ok"]["instanceId"], "a");

    args["requests"] = json::array();
    EXPECT_EQ(call(d, "batch_execute_indicators", args)->json, "[]");
    args["symbol"] = "NONE";
    EXPECT_EQ(err_text(*call(d, "batch_execute_indicators", args)),
              "No M1 data cached for 'NONE'. LazyLoader not initialized yet.");
    args["requests"] = json::array({json{{"tbcPath", "x"}, {"instanceId", "y"}}});
    EXPECT_FALSE(call(d, "batch_execute_indicators", args)->ok);
}

TEST_F(IndicatorCommandsTest, RegistrationCommandsAnswerNullAndAnnounceTheInstance) {
    json reg{{"symbol", "EURUSD"},
             {"timeframe", "H1"},
             {"request", {{"tbcPath", "builtin::RSI"}, {"instanceId", "a__builtin::RSI"}, {"parameters", json::object()}}}};
    auto r = call(d, "dsl_register_indicator", reg);
    ASSERT_TRUE(r && r->ok) << (r ? r->json : "");
    EXPECT_EQ(r->json, "null");
    EXPECT_EQ(ex->registered("EURUSD", "H1").size(), 1u);
    reg["request"].erase("parameters");
    EXPECT_FALSE(call(d, "dsl_register_indicator", reg)->ok);
    // A module outside the product folder is refused at once and not kept.
    for (const char* outside : {"/etc/passwd", "../../outside/Osc"}) {
        json bad{{"symbol", "EURUSD"},
                 {"timeframe", "H1"},
                 {"request", {{"tbcPath", outside}, {"instanceId", "bad"}, {"parameters", json::object()}}}};
        auto refused = call(d, "dsl_register_indicator", bad);
        ASSERT_TRUE(refused);
        EXPECT_FALSE(refused->ok) << outside;
        EXPECT_NE(err_text(*refused).find("outside the product folder"), std::string::npos) << err_text(*refused);
    }
    EXPECT_EQ(ex->registered("EURUSD", "H1").size(), 1u);
    auto u = call(d, "dsl_unregister_indicator", json{{"symbol", "EURUSD"}, {"timeframe", "H1"}, {"instanceId", "a__builtin::RSI"}});
    ASSERT_TRUE(u && u->ok);
    EXPECT_TRUE(ex->registered("EURUSD", "H1").empty());
    std::vector<std::string> msgs;
    for (const auto& e : sink->events())
        if (e.name == "indicator-log") msgs.push_back(json::parse(e.payload)["msg"]);
    EXPECT_EQ(msgs, (std::vector<std::string>{"Indicator 'RSI' Initialized on EURUSD H1", "Indicator 'RSI' Removed."}));
}

}  // namespace
}  // namespace zz::executor

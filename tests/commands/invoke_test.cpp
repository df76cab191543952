#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "commands/invoke.hpp"
#include "invoke_helpers.hpp"
#include "records/indicator_requests.hpp"
#include "runtime/runtime.hpp"

using namespace zz::commands;
using zz::commands::test_support::call;
using zz::commands::test_support::err_text;
using nlohmann::json;

namespace {

TEST(CommandTable, EveryNameOnceWithTheContractsCounts) {
    const auto& t = command_table();
    // The contract's commands and the two of the cTrader sign-in through the browser.
    ASSERT_EQ(t.size(), 135u);
    std::set<std::string_view> names;
    int handler = 0, at_once = 0, task = 0, with_state = 0;
    for (const auto& c : t) {
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
        EXPECT_GE(c.name.size(), 5u);
        EXPECT_LE(c.name.size(), 43u);
        EXPECT_EQ(find_command(c.name), &c);
        handler += c.mode == Mode::Handler;
        at_once += c.mode == Mode::AtOnce;
        task += c.mode == Mode::Task;
        with_state += c.state;
    }
    EXPECT_EQ(handler, 4);
    EXPECT_EQ(at_once, 10);
    EXPECT_EQ(task, 121);
    EXPECT_EQ(with_state, 47);
}

TEST(CommandTable, ParameterKeysAndTypes) {
    struct Row {
        std::string_view name;
        std::vector<std::tuple<std::string_view, ArgType, bool>> params;
    };
    const std::vector<Row> rows = {
        {"set_panel_sizes", {{"leftWidth", ArgType::F32, false}, {"rightWidth", ArgType::F32, false}, {"bottomHeight", ArgType::F32, false}}},
        {"save_window_state", {{"width", ArgType::F64, false}, {"height", ArgType::F64, false}, {"x", ArgType::F64, false}, {"y", ArgType::F64, false}, {"isMaximized", ArgType::Bool, false}}},
        {"update_market_watch_state", {{"watchlist", ArgType::ListText, true}, {"maxHistory", ArgType::U64, true}}},
        {"trigger_history_sync", {{"accountNumber", ArgType::U64, false}, {"fromTs", ArgType::U64, true}, {"toTs", ArgType::U64, true}}},
        {"connect_provider", {{"providerId", ArgType::Text, false}, {"url", ArgType::Text, false}, {"protocol", ArgType::Text, true}, {"credentials", ArgType::Json, true}}},
        {"rust_webrequest_make_request", {{"url", ArgType::Text, false}, {"method", ArgType::Text, false}, {"headers", ArgType::MapTextText, false}, {"body", ArgType::Text, true}}},
        {"rust_webrequest_historical_data", {{"symbol", ArgType::Text, false}, {"interval", ArgType::Text, false}, {"startTime", ArgType::I64, true}, {"endTime", ArgType::I64, true}, {"limit", ArgType::I32, true}}},
        {"execute_strategy_with_params", {{"tbcPath", ArgType::Text, false}, {"instanceId", ArgType::Text, false}, {"userParameters", ArgType::MapTextJson, false}, {"userDisplaySettings", ArgType::Json, true}, {"symbol", ArgType::Text, false}, {"timeframe", ArgType::Text, false}}},
        {"rust_chart_data_lazy_loader_execute_request", {{"instanceId", ArgType::Text, false}, {"fromMs", ArgType::I64, false}, {"toMs", ArgType::I64, false}, {"count", ArgType::U32, false}, {"dataType", ArgType::Text, false}}},
        {"run_backtest", {{"config", ArgType::Record, false}, {"strategy_code", ArgType::Text, false}}},
        {"cancel_backtest", {{"backtest_id", ArgType::Text, false}}},
        {"community_create_trading_account", {{"email", ArgType::Text, false}, {"password", ArgType::Text, false}, {"accountName", ArgType::Text, false}, {"startingBalance", ArgType::F64, false}, {"leverage", ArgType::U32, false}, {"isInApp", ArgType::Bool, false}, {"userId", ArgType::Text, true}}},
        {"ai_run_backtest", {{"strategyPath", ArgType::Text, false}, {"parameters", ArgType::MapTextText, false}}},
        {"ide_get_completions", {{"path", ArgType::Text, false}, {"content", ArgType::Text, false}, {"line", ArgType::U64, false}, {"column", ArgType::U64, false}}},
        {"get_panel_sizes", {}},
    };
    for (const auto& row : rows) {
        const CommandSpec* c = find_command(row.name);
        ASSERT_NE(c, nullptr) << row.name;
        ASSERT_EQ(c->params.size(), row.params.size()) << row.name;
        for (std::size_t i = 0; i < row.params.size(); ++i) {
            EXPECT_EQ(c->params[i].key, std::get<0>(row.params[i])) << row.name;
            EXPECT_EQ(c->params[i].type, std::get<1>(row.params[i])) << row.name << " " << c->params[i].key;
            EXPECT_EQ(c->params[i].optional, std::get<2>(row.params[i])) << row.name << " " << c->params[i].key;
        }
    }
    EXPECT_EQ(find_command("get_panel_sizes")->mode, Mode::Handler);
    EXPECT_EQ(find_command("load_window_state")->mode, Mode::AtOnce);
    EXPECT_EQ(find_command("order")->mode, Mode::Task);
    EXPECT_TRUE(find_command("order")->state);
    EXPECT_FALSE(find_command("cancel_backtest")->state);
}

TEST(InvokeHandler, UnknownNamesAreNotTaken) {
    Dispatcher d;
    for (std::string name : std::vector<std::string>{"Get_panel_sizes", "get_panel_sizes ", "abcd", "", std::string(44, 'a'), "order2"})
        EXPECT_FALSE(call(d, name).has_value()) << name;
}

// A dispatcher whose bodies echo the arguments they were given.
Dispatcher echo_dispatcher() {
    Dispatcher d;
    for (const auto& c : command_table()) {
        (void)d.bind(c.name, [](const CallArgs& a) {
            json out = json::object();
            for (const auto& p : a.spec().params) {
                std::visit(
                    [&](const auto& v) {
                        using V = std::decay_t<decltype(v)>;
                        if constexpr (std::is_same_v<V, std::monostate>)
                            out[std::string(p.key)] = "none";
                        else
                            out[std::string(p.key)] = v;
                    },
                    a.get(p.key));
            }
            return ok_json(out);
        });
    }
    return d;
}

TEST(InvokeHandler, ArgumentErrorTexts) {
    Dispatcher d = echo_dispatcher();
    d.manage(zz::commands::test_support::placeholder_state());
    struct Case {
        std::string name;
        Payload payload;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"add_to_watchlist", json::object(),
         "invalid args `symbol` for command `add_to_watchlist`: command add_to_watchlist missing required key symbol"},
        {"add_to_watchlist", json::array({"EURUSD"}),
         "invalid args `symbol` for command `add_to_watchlist`: command add_to_watchlist missing required key symbol"},
        {"cancel_backtest", json{{"backtestId", "x"}},
         "invalid args `backtest_id` for command `cancel_backtest`: command cancel_backtest missing required key backtest_id"},
        {"subscribe_symbol", json{{"symbol", nullptr}},
         "invalid args `symbol` for command `subscribe_symbol`: invalid type: null, expected a string"},
        {"subscribe_symbol", std::vector<std::uint8_t>{1, 2},
         "invalid args `symbol` for command `subscribe_symbol`: command subscribe_symbol expected a value for key "
         "symbol but the IPC call used a bytes payload"},
        {"rust_webrequest_historical_data", json{{"symbol", "X"}, {"interval", "1m"}, {"limit", 2147483648LL}},
         "invalid args `limit` for command `rust_webrequest_historical_data`: invalid value: integer `2147483648`, "
         "expected i32"},
        {"community_create_trading_account",
         json{{"email", "a"}, {"password", "b"}, {"accountName", "c"}, {"startingBalance", 10000}, {"leverage", 100.0},
              {"isInApp", true}},
         "invalid args `leverage` for command `community_create_trading_account`: invalid type: floating point "
         "`100.0`, expected u32"},
        {"ide_get_completions", json{{"path", "a"}, {"content", ""}, {"line", -1}, {"column", 0}},
         "invalid args `line` for command `ide_get_completions`: invalid value: integer `-1`, expected u64"},
        {"rust_chart_data_lazy_loader_execute_request",
         json{{"instanceId", "i"}, {"fromMs", 0}, {"toMs", 0}, {"count", 1.5}, {"dataType", "x"}},
         "invalid args `count` for command `rust_chart_data_lazy_loader_execute_request`: invalid type: floating point "
         "`1.5`, expected u32"},
        {"rust_chart_data_lazy_loader_execute_request",
         json{{"instanceId", "i"}, {"fromMs", 0}, {"toMs", 0}, {"count", 4294967296LL}, {"dataType", "x"}},
         "invalid args `count` for command `rust_chart_data_lazy_loader_execute_request`: invalid value: integer "
         "`4294967296`, expected u32"},
        {"set_panel_sizes", json{{"leftWidth", "wide"}, {"rightWidth", true}},
         "invalid args `leftWidth` for command `set_panel_sizes`: invalid type: string \"wide\", expected f32"},
        {"set_panel_sizes", json{{"leftWidth", 250}, {"rightWidth", 320}},
         "invalid args `bottomHeight` for command `set_panel_sizes`: command set_panel_sizes missing required key "
         "bottomHeight"},
        {"set_watchlist_order", json{{"symbols", json::array({"A", 1})}},
         "invalid args `symbols` for command `set_watchlist_order`: invalid type: integer `1`, expected a string"},
        {"rust_webrequest_make_request", json{{"url", "u"}, {"method", "GET"}, {"headers", json{{"a", false}}}},
         "invalid args `headers` for command `rust_webrequest_make_request`: invalid type: boolean `false`, expected "
         "a string"},
        {"save_window_state", json{{"width", 1}, {"height", 2}, {"x", 3}, {"y", 4}, {"isMaximized", 1}},
         "invalid args `isMaximized` for command `save_window_state`: invalid type: integer `1`, expected a boolean"},
        // Record arguments are read by their records' readers.
        {"dsl_register_strategy", json{{"symbol", "S"}, {"timeframe", "1m"}, {"request", 5}},
         "invalid args `request` for command `dsl_register_strategy`: invalid type: integer `5`, expected struct "
         "StrategyRequest"},
        {"run_backtest", json{{"config", "x"}, {"strategy_code", ""}},
         "invalid args `config` for command `run_backtest`: invalid type: string \"x\", expected struct BacktestConfig"},
        {"rust_chart_data_lazy_loader_create", json{{"instanceId", "i"}, {"config", json{{"symbol", "EURUSD"}}}},
         "invalid args `config` for command `rust_chart_data_lazy_loader_create`: missing field `interval`"},
        {"batch_execute_indicators", json{{"requests", json::object()}, {"symbol", "S"}, {"timeframe", "1m"}},
         "invalid args `requests` for command `batch_execute_indicators`: invalid type: map, expected a sequence"},
        {"ide_bulk_operations", json{{"operations", json::array({json{{"type", "Nope"}}})}},
         "invalid args `operations` for command `ide_bulk_operations`: unknown variant `Nope`, expected one of "
         "`OpenFile`, `UpdateContent`, `CloseFile`, `SaveFile`"},
        {"ai_update_context", json{{"context", json{{"open_files", "a"}}}},
         "invalid args `context` for command `ai_update_context`: invalid type: string \"a\", expected a sequence"},
        {"save_symbol_cache", json{{"cache", json{{"EURUSD", json{{"symbol", 5}}}}}},
         "invalid args `cache` for command `save_symbol_cache`: invalid type: integer `5`, expected a string"},
        {"ai_chat", json{{"message", "m"}, {"context", nullptr}}, ""},  // an optional record may be null
        {"subscribe_symbol", json{{"symbol", "a\"b\n\x1b"}}, ""},  // accepted
    };
    for (const auto& c : cases) {
        auto r = call(d, c.name, c.payload);
        ASSERT_TRUE(r) << c.name;
        if (c.expected.empty()) {
            EXPECT_TRUE(r->ok) << r->json;
            continue;
        }
        EXPECT_FALSE(r->ok) << c.name;
        EXPECT_EQ(err_text(*r), c.expected);
    }
}

TEST(InvokeHandler, ReadsOptionalsIntegersAsFloatsAndIgnoresUnknownMembers) {
    Dispatcher d = echo_dispatcher();
    d.manage(zz::commands::test_support::placeholder_state());
    auto r = call(d, "update_market_watch_state", json::object());
    ASSERT_TRUE(r && r->ok) << r->json;
    EXPECT_EQ(json::parse(r->json), (json{{"watchlist", "none"}, {"maxHistory", "none"}}));

    r = call(d, "set_panel_sizes", json{{"leftWidth", 300}, {"rightWidth", 300.5}, {"bottomHeight", 1}, {"extra", json::array()}});
    ASSERT_TRUE(r && r->ok) << r->json;
    EXPECT_EQ(json::parse(r->json)["rightWidth"], 300.5);

    r = call(d, "ai_is_ready", json::array());  // all optional: runs with none
    ASSERT_TRUE(r && r->ok) << r->json;
    r = call(d, "get_panel_sizes", std::vector<std::uint8_t>{9});  // no keyed argument: bytes are fine
    ASSERT_TRUE(r && r->ok) << r->json;
}

TEST(InvokeHandler, StateMustBeManaged) {
    Dispatcher d = echo_dispatcher();
    auto r = call(d, "get_watchlist");
    ASSERT_TRUE(r);
    EXPECT_EQ(err_text(*r),
              "state not managed for field `state` on command `get_watchlist`. You must call `.manage()` before using "
              "this command");
    // Keyed arguments are read before the state.
    r = call(d, "add_to_watchlist", json::object());
    EXPECT_EQ(err_text(*r),
              "invalid args `symbol` for command `add_to_watchlist`: command add_to_watchlist missing required key symbol");
}

TEST(InvokeHandler, UnboundBodiesAndForeignOriginsAnswerWithText) {
    Dispatcher d;
    auto r = call(d, "get_active_backtest");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(err_text(*r), "Command get_active_backtest is not available in this build");

    r = call(d, "get_panel_sizes", json::object(), "https://evil.example");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_NE(err_text(*r).find("refused"), std::string::npos);
}

TEST(InvokeHandler, ModesAndOneReplyEach) {
    Dispatcher d;
    std::thread::id handler_thread;
    ASSERT_TRUE(d.bind("get_panel_sizes", [&](const CallArgs&) {
        handler_thread = std::this_thread::get_id();
        return ok_json(json::array({1, 2, 3}));
    }));
    // Answered before invoke_handler returns, on the calling thread.
    bool replied = false;
    Invocation inv{"get_panel_sizes", json::object(), [&](Reply) { replied = true; }, nullptr,
                   std::string(kInternalOrigin)};
    EXPECT_TRUE(d.invoke_handler(std::move(inv)));
    EXPECT_TRUE(replied);
    EXPECT_TRUE(handler_thread == std::this_thread::get_id());

    // A task body that tries to answer twice still replies once.
    std::atomic<int> replies{0};
    ASSERT_TRUE(d.bind_async("stop_provider", [](CallArgs, std::function<void(CommandResult)> done) {
        done(ok_json(1));
        done(ok_json(2));
    }));
    std::promise<void> p;
    Invocation t{"stop_provider", json::object(),
                 [&](Reply r) {
                     EXPECT_EQ(r.json, "1");
                     if (++replies == 1) p.set_value();
                 },
                 nullptr, std::string(kInternalOrigin)};
    d.manage(zz::commands::test_support::placeholder_state());
    EXPECT_TRUE(d.invoke_handler(std::move(t)));
    p.get_future().wait();
    ASSERT_TRUE(zz::runtime::drain(std::chrono::seconds(30)));  // the body has returned
    EXPECT_EQ(replies.load(), 1);
}

TEST(InvokeHandler, TaskCommandsRunConcurrently) {
    // Each body waits until both are inside: only overlapping bodies both
    // answer true (the wait is bounded so a serial runner fails, not hangs).
    Dispatcher d;
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    ASSERT_TRUE(d.bind("file_exists", [&](const CallArgs&) {
        std::unique_lock lock(m);
        ++inside;
        cv.notify_all();
        return ok_json(cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside == 2; }));
    }));
    std::vector<std::future<std::optional<Reply>>> calls;
    for (int i = 0; i < 2; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return call(d, "file_exists", json{{"path", "x"}}); }));
    for (auto& c : calls) EXPECT_EQ(c.get()->json, "true");
}

TEST(Reply, ValuesAndFailuresUseTheProjectWriter) {
    const std::vector<std::pair<json, std::string>> cases = {
        {0.00001, "0.00001"},
        {1e15, "1000000000000000.0"},
        {json{{"b", 1.5}, {"a", json::array({1, -2, 3.0})}}, "{\"a\":[1,-2,3.0],\"b\":1.5}"},
        {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},  // never invalid JSON text
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(*ok_json(value), text) << text;
    Dispatcher d;
    ASSERT_TRUE(d.bind("get_panel_sizes", [](const CallArgs&) -> CommandResult {
        return std::unexpected(json(1e15));
    }));
    EXPECT_EQ(call(d, "get_panel_sizes")->json, "1000000000000000.0");
}

}  // namespace

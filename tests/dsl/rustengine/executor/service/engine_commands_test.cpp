#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>

#include "commands/invoke.hpp"
#include "dsl/rustengine/executor/indicators/native_indicator.hpp"
#include "dsl/rustengine/executor/runtime/wasm_test_support.hpp"
#include "dsl/rustengine/executor/service/engine_commands.hpp"
#include "dsl/rustengine/tbc_container.hpp"
#include "records/metadata_json.hpp"
#include "runtime/runtime.hpp"
#include "commands/invoke_helpers.hpp"
#include "service_test_files.hpp"
#include "support/env_scope.hpp"

namespace zz::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using commands::test_support::call;
using commands::test_support::err_text;
using service_test::write_text;

constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kT0 = 1'704'067'200'000;  // Monday 00:00 UTC

// Per bar from the start index on: slot 0 = close * 2, slot 1 = how often
// init ran, slot 2 = the period parameter init received.
constexpr std::string_view kStrategyWat = R"(
(module
  (memory (export "memory") 1)
  (func (export "init") (param $s i32) (param $len i32) (param $period i32) (result i32)
    (f64.store (local.get $s) (f64.convert_i32_s (local.get $period)))
    (f64.store offset=8 (local.get $s) (f64.add (f64.load offset=8 (local.get $s)) (f64.const 1)))
    (i32.const 1))
  (func (export "tick") (param $c i32) (param $h i32) (param $l i32) (param $o i32) (param $v i32) (param $t i32)
        (param $n i32) (param $s i32) (param $sl i32) (param $pt f64) (param $dg i32) (param $k i32)
    (local $i i32)
    (local.set $i (local.get $k))
    (block $done (loop $next
      (br_if $done (i32.ge_s (local.get $i) (local.get $n)))
      (f64.store (i32.add (local.get $s) (i32.shl (i32.add (i32.const 1024) (local.get $i)) (i32.const 3)))
        (f64.mul (f64.load (i32.add (local.get $c) (i32.shl (local.get $i) (i32.const 3)))) (f64.const 2)))
      (f64.store (i32.add (local.get $s) (i32.shl (i32.add (i32.add (i32.const 1024) (local.get $n)) (local.get $i)) (i32.const 3)))
        (f64.load offset=8 (local.get $s)))
      (f64.store (i32.add (local.get $s) (i32.shl (i32.add (i32.add (i32.const 1024) (i32.shl (local.get $n) (i32.const 1))) (local.get $i)) (i32.const 3)))
        (f64.load (local.get $s)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $next))))
  (func (export "exit") (param i32 i32)))
)";

records::StrategyMetadata strategy_meta(std::string name) {
    records::StrategyMetadata m;
    m.name = std::move(name);
    records::ParameterDefinition period;
    period.name = "period";
    period.param_type = records::ParameterType::Int;
    period.default_value = records::parameter_value::Int{14};
    m.parameters.push_back(period);
    records::IndicatorMetadata inner;
    for (auto [i, n] : {std::pair{0, "Main"}, {1, "Inits"}, {2, "Period"}}) {
        records::BufferDisplaySettings b;
        b.index = i;
        b.name = n;
        b.color = "red";
        b.width = 1;
        inner.display_settings.buffers.push_back(b);
    }
    m.display_settings.buffers = inner.display_settings.buffers;
    m.sub_indicators.push_back({.internal_name = "fast", .metadata = inner});
    return m;
}

void write_module(const fs::path& path, records::ModuleMetadata meta, std::vector<std::uint8_t> wasm) {
    records::TbcBytecode bc;
    bc.wasm_bytes = std::move(wasm);
    bc.metadata = std::move(meta);
    auto sealed = rustengine::seal_tbc_bytecode(rustengine::ContainerKeys{}, bc);
    ASSERT_TRUE(sealed) << sealed.error();
    ASSERT_TRUE(rustengine::write_tbc_file(path, *sealed));
}

std::vector<records::Candle> bars(int count) {
    std::vector<records::Candle> out;
    for (int i = 0; i < count; ++i) {
        const double c = 1.1 + 0.001 * i;
        out.push_back({kT0 + i * kMin, c, c + 0.0005, c - 0.0005, c, 10});
    }
    return out;
}

// Records events and lets a test wait for the n-th of a name.
class WaitingSink final : public EventSink {
public:
    void emit(std::string_view name, std::string payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(name), json::parse(payload)});
        cv_.notify_all();
    }
    std::vector<json> of(std::string_view name) {
        std::lock_guard lock(mutex_);
        std::vector<json> out;
        for (auto& [n, p] : events_)
            if (n == name) out.push_back(p);
        return out;
    }
    bool wait(std::string_view name, std::size_t count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
            std::size_t n = 0;
            for (auto& e : events_) n += e.first == name;
            return n >= count;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, json>> events_;
};

// --- Commands ---------------------------------------------------------------------

class EngineCommands : public ::testing::Test {
protected:
    void SetUp() override {
        root = env.home() / "Documents" / "Zuzorir" / "trading";
        fs::create_directories(root);
        records::SymbolMetadata s;
        s.symbol = "EURUSD";
        s.digits = 5;
        s.point = 0.00001;
        symbols.put_list({s});
        EngineServiceOptions o;
        o.workspace_root = [r = root]() -> std::expected<fs::path, std::string> { return r; };
        handle = std::make_shared<EngineHandle>(std::move(o), candles, symbols);
        d.manage(commands::test_support::placeholder_state());
        ASSERT_TRUE(register_engine_commands(d, handle));
        auto wasm = wasm::test::wat(kStrategyWat);
        ASSERT_TRUE(wasm) << wasm.error();
        strategy_wasm = *wasm;
    }
    void TearDown() override {
        // Posted log tasks use the engine: let them finish first.
        ASSERT_TRUE(runtime::drain(std::chrono::seconds(10)));
        handle.reset();
    }
    void start_engine_task() {
        engine_background_task(handle, sink);
        ASSERT_TRUE(runtime::drain(std::chrono::seconds(10)));
    }
    commands::Reply invoke(const std::string& name, json args) { return call(d, name, std::move(args)).value(); }
    commands::Reply execute(const std::string& symbol, const std::string& id, json params, std::string path = "Alpha") {
        return invoke("execute_strategy_with_params", {{"tbcPath", path},
                                                       {"instanceId", id},
                                                       {"userParameters", std::move(params)},
                                                       {"symbol", symbol},
                                                       {"timeframe", "M5"}});
    }
    json request(const std::string& id) {
        return {{"tbcPath", "Alpha"}, {"instanceId", id}, {"parameters", json::object()}};
    }

    testing::EnvScope env;
    fs::path root;
    executor::M1Cache candles;
    market::SymbolMetadataRegistry symbols;
    std::shared_ptr<WaitingSink> sink = std::make_shared<WaitingSink>();
    std::shared_ptr<EngineHandle> handle;
    commands::Dispatcher d;
    std::vector<std::uint8_t> strategy_wasm;
};

TEST_F(EngineCommands, RegistrationRunsAndRemoval) {
    write_module(root / "Alpha.tbc", records::module_metadata::Strategy{strategy_meta("Alpha")}, strategy_wasm);
    // Before the engine task has run the executors are silent.
    auto r = invoke("dsl_register_strategy", {{"symbol", "EURUSD"}, {"timeframe", "M5"}, {"request", request("ws__a")}});
    EXPECT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, "null");
    ASSERT_TRUE(runtime::drain(std::chrono::seconds(10)));
    EXPECT_TRUE(sink->of("strategy-log").empty());
    start_engine_task();

    r = invoke("dsl_register_strategy", {{"symbol", "EURUSD"}, {"timeframe", "M5"}, {"request", request("ws__b")}});
    EXPECT_TRUE(r.ok) << r.json;
    ASSERT_TRUE(sink->wait("strategy-log", 1));
    EXPECT_EQ(sink->of("strategy-log")[0], json({{"msg", "Strategy 'b' Executed Successfully on EURUSD M5"}, {"instance_id", "ws__b"}}));
    r = invoke("dsl_register_strategy", {{"symbol", "EURUSD"}, {"timeframe", "M5"}, {"request", {{"tbcPath", "Alpha"}, {"instanceId", "x"}}}});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(err_text(r).find("missing field `parameters`"), std::string::npos) << r.json;

    // No candles for the symbol: the executor's text, and the instance stays registered.
    r = execute("GBPUSD", "ws__g", json::object());
    EXPECT_EQ(err_text(r), "No M1 data cached for 'GBPUSD'. LazyLoader not initialized yet.");
    EXPECT_EQ(handle->executor().registry().size(), 3u);

    candles.merge("EURUSD", bars(30));
    r = execute("EURUSD", "ws__a", {{"period", 10}});
    ASSERT_TRUE(r.ok) << r.json;
    auto state = nlohmann::ordered_json::parse(r.json);
    std::vector<std::string> keys;
    for (auto& [k, v] : state.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"indicators", "strategyState", "executionTimeMs", "symbol", "timeframe",
                                              "strategyName", "instanceId"}));
    const auto& ind = state["indicators"][0];
    EXPECT_EQ(ind["timestamps"].size(), 6u);  // thirty minutes in M5 bars
    EXPECT_EQ(ind["series"][1], json({1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(ind["series"][2][0], 10);
    ASSERT_TRUE(sink->wait("strategy_update", 1));
    EXPECT_EQ(sink->of("strategy_update")[0]["indicators"], json(state["indicators"]));

    // The same parameters: the instance resumes at its last bar without
    // init; a changed value starts a new instance whose init sees it.
    r = execute("EURUSD", "ws__a", {{"period", 10}});
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(json::parse(r.json)["indicators"][0]["series"][1], json({1}));
    r = execute("EURUSD", "ws__a", {{"period", 20}});
    ASSERT_TRUE(r.ok) << r.json;
    auto changed = json::parse(r.json)["indicators"][0]["series"];
    EXPECT_EQ(changed[2].size(), 6u);
    EXPECT_EQ(changed[2][0], 20);
    EXPECT_EQ(changed[1][0], 1);

    ASSERT_TRUE(invoke("dsl_register_strategy", {{"symbol", "GBPUSD"}, {"timeframe", "M5"}, {"request", request("ws__b")}}).ok);

    // The eleventh distinct key is refused, by both commands; known keys still pass.
    for (int i = 0; handle->executor().registry().size() < 10; ++i)
        ASSERT_TRUE(invoke("dsl_register_strategy",
                           {{"symbol", "EURUSD"}, {"timeframe", "H1"}, {"request", request("fill" + std::to_string(i))}})
                        .ok);
    const std::string limit =
        "Maximum limit of 10 active strategies reached. Please delete an active strategy before adding a new one.";
    r = invoke("dsl_register_strategy", {{"symbol", "EURUSD"}, {"timeframe", "M5"}, {"request", request("ws__new")}});
    EXPECT_EQ(err_text(r), limit);
    const auto updates = sink->of("strategy_update").size();
    r = execute("EURUSD", "ws__new", json::object());
    EXPECT_EQ(err_text(r), limit);
    EXPECT_EQ(sink->of("strategy_update").size(), updates);
    EXPECT_TRUE(invoke("dsl_register_strategy", {{"symbol", "EURUSD"}, {"timeframe", "M5"}, {"request", request("ws__a")}}).ok);

    // Removal goes by id on every symbol; an unknown id still answers and tells.
    for (const char* id : {"ws__b", "never"}) {
        r = invoke("dsl_unregister_strategy", {{"symbol", "EURUSD"}, {"timeframe", "M5"}, {"instanceId", id}});
        EXPECT_EQ(r.json, "null");
    }
    // Each removal runs as its own task: the two may finish in either order.
    ASSERT_TRUE(sink->wait("strategy_purged", 2));
    auto purged = sink->of("strategy_purged");
    std::sort(purged.begin(), purged.end());
    EXPECT_EQ(purged, (std::vector<json>{"never", "ws__b"}));
    auto logs = sink->of("strategy-log");
    for (const char* msg : {"Strategy 'b' Removed.", "Strategy 'never' Removed."})
        EXPECT_TRUE(std::ranges::any_of(logs, [&](const json& j) { return j["msg"] == msg; })) << msg;
    EXPECT_EQ(handle->executor().registry().size(), 8u);
}

TEST_F(EngineCommands, ARewrittenFileIsReadAgainOnlyAfterInvalidation) {
    const fs::path file = root / "Alpha.tbc";
    write_module(file, records::module_metadata::Strategy{strategy_meta("Alpha")}, strategy_wasm);
    candles.merge("EURUSD", bars(10));
    auto name = [&] {
        auto r = execute("EURUSD", "ws__a", json::object());
        EXPECT_TRUE(r.ok) << r.json;
        return r.ok ? json::parse(r.json)["indicators"][0]["indicatorName"].get<std::string>() : "";
    };
    EXPECT_EQ(name(), "Alpha");
    write_module(file, records::module_metadata::Strategy{strategy_meta("Beta")}, strategy_wasm);
    EXPECT_EQ(name(), "Alpha");
    handle->invalidate_module_caches(file.string());
    EXPECT_EQ(name(), "Beta");
    // An indicator at a path fails the run, and the next strategy is unaffected.
    write_module(root / "Osc.tbc", records::module_metadata::Indicator{records::IndicatorMetadata{}}, strategy_wasm);
    auto r = execute("EURUSD", "ws__o", json::object(), "Osc");
    EXPECT_EQ(err_text(r), "Expected strategy module but found indicator");
    EXPECT_EQ(name(), "Beta");
}

TEST_F(EngineCommands, MetadataOfFilesAndBuiltIns) {
    records::IndicatorMetadata osc;
    osc.name = "MyOsc";
    write_module(root / "indicators" / "MyOsc.tbc", records::module_metadata::Indicator{osc}, strategy_wasm);
    write_module(root / "Alpha.tbc", records::module_metadata::Strategy{strategy_meta("Alpha")}, strategy_wasm);
    write_text(root / "notes.zv", "Tick() { }\n");
    {
        auto bytes = rustengine::read_tbc_file(root / "Alpha.tbc").value();
        bytes[bytes.size() / 2] ^= 0x55;
        std::ofstream(root / "Damaged.tbc", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const auto& registry = indicators::native_indicator_registry();
    const json rsi = records::indicator_metadata_to_json(indicators::find_native_indicator(registry, "RSI")->metadata());

    struct Case {
        const char* command;
        const char* path;
        std::string expect;  // the error text's start, or "" for success
        std::string name;    // the metadata's name on success
    } cases[] = {
        {"extract_indicator_metadata", "builtin::RSI", "", rsi["name"]},
        {"extract_indicator_metadata", "builtin::RSI.tbc", "", rsi["name"]},
        {"extract_indicator_metadata", "native::RSI", "", rsi["name"]},
        {"extract_indicator_metadata", "indicators/MyOsc", "", "MyOsc"},
        {"extract_strategy_metadata", "Alpha", "", "Alpha"},
        {"extract_indicator_metadata", "builtin::Zzqq",
         "Failed to extract metadata: Built-in indicator metadata not found: Zzqq", ""},
        {"extract_indicator_metadata", "native::Zzqq", "Failed to extract metadata: Built-in indicator not found: Zzqq", ""},
        {"extract_indicator_metadata", "Alpha",
         "Failed to extract metadata: Cannot extract indicator metadata from a strategy module", ""},
        {"extract_strategy_metadata", "indicators/MyOsc",
         "Failed to extract strategy metadata: Cannot extract strategy metadata from an indicator module", ""},
        {"extract_indicator_metadata", "indicators/Missing", "Failed to extract metadata: TBC file not found: indicators/Missing", ""},
        {"extract_strategy_metadata", "notes.zv", "Failed to extract strategy metadata: Failed to deserialize TBC file: ", ""},
        {"extract_strategy_metadata", "Damaged", "Failed to extract strategy metadata: Failed to decrypt TBC file: ", ""},
        {"extract_strategy_metadata", "/etc/passwd", "Failed to extract strategy metadata: Path is outside the workspace: ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.path);
        auto r = invoke(c.command, {{"tbcPath", c.path}});
        if (!c.expect.empty()) {
            ASSERT_FALSE(r.ok) << r.json;
            EXPECT_TRUE(err_text(r).starts_with(c.expect)) << err_text(r);
            continue;
        }
        ASSERT_TRUE(r.ok) << r.json;
        auto value = nlohmann::ordered_json::parse(r.json);
        EXPECT_EQ(value["name"], c.name);
        // Every object's keys in ascending byte order, as a JSON value writes them.
        std::vector<std::string> keys;
        for (auto& [k, v] : value.items()) keys.push_back(k);
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    }
    // builtin:: answers the declared fills, native:: completes their colours.
    int with_fills = 0;
    for (const auto& [id, meta] : indicators::list_native_indicators(registry)) {
        if (meta.display_settings.fills.empty()) continue;
        ++with_fills;
        auto plain = json::parse(invoke("extract_indicator_metadata", {{"tbcPath", "builtin::" + id}}).json);
        auto completed = json::parse(invoke("extract_indicator_metadata", {{"tbcPath", "native::" + id}}).json);
        EXPECT_EQ(plain, records::indicator_metadata_to_json(meta)) << id;
        for (const auto& f : completed["display_settings"]["fills"]) {
            EXPECT_FALSE(f["color_up"].is_null()) << id;
            EXPECT_FALSE(f["color_down"].is_null()) << id;
        }
    }
    EXPECT_GT(with_fills, 0);
}

}  // namespace
}  // namespace zz::engine

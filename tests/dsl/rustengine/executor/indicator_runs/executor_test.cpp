#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>

#include <fmt/format.h>

#include "dsl/rustengine/executor/indicator_runs/indicator_executor.hpp"
#include "dsl/rustengine/executor/indicators/native_indicator.hpp"
#include "dsl/rustengine/executor/runtime/wasm_test_support.hpp"
#include "dsl/rustengine/tbc_container.hpp"

namespace zz::executor {
namespace {

using nlohmann::json;
constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kT0 = 1'704'067'200'000;  // Monday 00:00 UTC

// Two series: the closes, and the closes times the period parameter.
constexpr std::string_view kTwoSeriesWat = R"(
(module
  (memory (export "memory") 1)
  (func (export "calculate") (param $c i32) (param i32 i32 i32 i32) (param $n i32) (param $r i32) (param i32 i32 i32)
        (param f64 i32 i32 i32) (param $period i32)
    (local $i i32) (local $x f64)
    (f64.store (local.get $r) (f64.const 2))
    (block $done (loop $next
      (br_if $done (i32.ge_s (local.get $i) (local.get $n)))
      (local.set $x (f64.load (i32.add (local.get $c) (i32.shl (local.get $i) (i32.const 3)))))
      (f64.store offset=8 (i32.add (local.get $r) (i32.shl (local.get $i) (i32.const 3))) (local.get $x))
      (f64.store offset=8 (i32.add (local.get $r) (i32.shl (i32.add (local.get $n) (local.get $i)) (i32.const 3)))
        (f64.mul (local.get $x) (f64.convert_i32_s (local.get $period))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $next))))
  (func (export "exit") (param i32 i32)))
)";

// One series: the closes plus whatever its own sub-indicator "p" (this very
// file) returns, so every level of nesting adds one close.
constexpr std::string_view kSelfFetchWat = R"(
(module
  (import "env" "host_custom_source" (func $source (param i32 i32)))
  (import "env" "host_custom_bind" (func $bind (param i32 i32 i32 i32)))
  (import "env" "host_custom_fetch" (func $fetch (param i32 i32 i32 i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "p")
  (data (i32.const 32) "indicators/selfie.tbc")
  (func (export "calculate") (param $c i32) (param i32 i32 i32 i32) (param $n i32) (param $r i32) (param i32 i32 i32)
        (param f64 i32 i32 i32)
    (local $i i32)
    (call $source (i32.const 32) (i32.const 21))
    (call $bind (i32.const 16) (i32.const 1) (i32.const 32) (i32.const 21))
    (call $fetch (i32.const 16) (i32.const 1) (i32.const 0) (i32.const 4096) (local.get $n))
    (f64.store (local.get $r) (f64.const 1))
    (block $done (loop $next
      (br_if $done (i32.ge_s (local.get $i) (local.get $n)))
      (f64.store offset=8 (i32.add (local.get $r) (i32.shl (local.get $i) (i32.const 3)))
        (f64.add (f64.load (i32.add (local.get $c) (i32.shl (local.get $i) (i32.const 3))))
                 (f64.load offset=4096 (i32.shl (local.get $i) (i32.const 3)))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $next)))))
)";

// A built-in sub-indicator: MA with its first parameter 2 on the chart's
// symbol at H1, buffer 0 fetched into 8192 and a buffer that does not exist
// (5) into 16384; both are returned as the module's two series.
constexpr std::string_view kNativeFetchWat = R"(
(module
  (import "env" "host_native_source" (func $source (param i32 i32)))
  (import "env" "host_native_init" (func $init (param i32 i32 i32 i32)))
  (import "env" "host_native_parameter" (func $param (param i32 i32 i32)))
  (import "env" "host_native_bind" (func $bind (param i32 i32 i32 i32)))
  (import "env" "host_native_fetch" (func $fetch (param i32 i32 i32 i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "native::MA")
  (data (i32.const 32) "p")
  (data (i32.const 40) "EURUSD")
  (data (i32.const 48) "H1")
  (data (i32.const 56) "2")
  (func (export "calculate") (param i32 i32 i32 i32 i32) (param $n i32) (param $r i32) (param i32 i32 i32)
        (param f64 i32 i32 i32)
    (local $i i32)
    (call $source (i32.const 16) (i32.const 10))
    (call $init (i32.const 40) (i32.const 6) (i32.const 48) (i32.const 2))
    (call $param (i32.const 0) (i32.const 56) (i32.const 1))
    (call $bind (i32.const 32) (i32.const 1) (i32.const 16) (i32.const 10))
    (call $fetch (i32.const 32) (i32.const 1) (i32.const 5) (i32.const 16384) (local.get $n))
    (call $fetch (i32.const 32) (i32.const 1) (i32.const 0) (i32.const 8192) (local.get $n))
    (f64.store (local.get $r) (f64.const 2))
    (block $done (loop $next
      (br_if $done (i32.ge_s (local.get $i) (local.get $n)))
      (f64.store offset=8 (i32.add (local.get $r) (i32.shl (local.get $i) (i32.const 3)))
        (f64.load offset=8192 (i32.shl (local.get $i) (i32.const 3))))
      (f64.store offset=8 (i32.add (local.get $r) (i32.shl (i32.add (local.get $n) (local.get $i)) (i32.const 3)))
        (f64.load offset=16384 (i32.shl (local.get $i) (i32.const 3))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $next)))))
)";

// Keeps each close from the start index on in its series grid (slot 0, after
// the 1024 global cells) and returns the oldest kept value at every candle.
constexpr std::string_view kStateSlotWat = R"(
(module
  (memory (export "memory") 1)
  (func (export "calculate") (param $c i32) (param i32 i32 i32 i32) (param $n i32) (param $r i32) (param i32)
        (param $k i32) (param i32) (param f64 i32) (param $s i32) (param i32)
    (local $i i32)
    (local.set $i (local.get $k))
    (block $done (loop $next
      (br_if $done (i32.ge_s (local.get $i) (local.get $n)))
      (f64.store offset=8192 (i32.add (local.get $s) (i32.shl (local.get $i) (i32.const 3)))
        (f64.load (i32.add (local.get $c) (i32.shl (local.get $i) (i32.const 3)))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $next)))
    (local.set $i (i32.const 0))
    (block $done2 (loop $next2
      (br_if $done2 (i32.ge_s (local.get $i) (local.get $n)))
      (f64.store (i32.add (local.get $r) (i32.shl (local.get $i) (i32.const 3))) (f64.load offset=8192 (local.get $s)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $next2)))))
)";

std::vector<Candle> minutes(std::size_t n, std::int64_t start = kT0, double base = 100) {
    std::vector<Candle> out;
    for (std::size_t i = 0; i < n; ++i) {
        const double c = base + std::sin(static_cast<double>(i) * 0.3) * 5 + static_cast<double>(i) * 0.01;
        out.push_back(Candle{start + static_cast<std::int64_t>(i) * kMin, c - 0.5, c + 1, c - 1, c, 10.0 + static_cast<double>(i % 7)});
    }
    return out;
}

// Equal values, NaN matching NaN.
bool same(const std::vector<double>& a, const std::vector<double>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); });
}

CandleList shared(std::vector<Candle> v) { return std::make_shared<const std::vector<Candle>>(std::move(v)); }

class ExecutorTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zz-ind-XXXXXX";
        root = mkdtemp(tmpl);
        std::filesystem::create_directories(root / "indicators");
        records::SymbolMetadata s;
        s.symbol = "EURUSD";
        s.point = 0.00001;
        s.digits = 5;
        symbols.put_list({s});
        IndicatorExecutorOptions o;
        o.workspace_root = [this]() -> std::expected<std::filesystem::path, std::string> { return root; };
        o.post = [](std::function<void()> f) { f(); };
        o.spawn_strategy_updates = [this](const std::string& s) { strategy_updates.push_back(s); };
        o.pool_threads = 4;
        ex = std::make_unique<IndicatorExecutor>(std::move(o), m1, symbols);
        ex->set_app_handle(sink);
    }
    void TearDown() override {
        ex.reset();
        std::filesystem::remove_all(root);
    }

    // Writes a compiled indicator file; returns its workspace path.
    std::string write_indicator(const std::string& name, std::string_view wat, records::IndicatorMetadata meta) {
        auto bytes = wasm::test::wat(wat);
        EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
        records::TbcBytecode bc;
        bc.wasm_bytes = *bytes;
        bc.metadata = records::ModuleMetadata{records::module_metadata::Indicator{std::move(meta)}};
        auto sealed = rustengine::seal_tbc_bytecode(rustengine::ContainerKeys{}, bc);
        EXPECT_TRUE(sealed);
        const std::string rel = "indicators/" + name + ".tbc";
        EXPECT_TRUE(rustengine::write_tbc_file(root / rel, *sealed));
        return rel;
    }

    static records::IndicatorMetadata two_series_meta() {
        records::IndicatorMetadata m;
        m.name = "Twice";
        records::ParameterDefinition p;
        p.name = "period";
        p.param_type = records::ParameterType::Int;
        p.default_value = records::parameter_value::Int{2};
        m.parameters.push_back(p);
        records::BufferDisplaySettings a;
        a.name = "Close";
        a.color = "#111111";
        a.width = 2;
        m.display_settings.buffers.push_back(a);
        m.display_settings.levels = {30, 70};
        return m;
    }

    IndicatorRunInput input(std::string ref, std::string id, CandleList candles, bool incremental = false) {
        IndicatorRunInput in;
        in.reference = std::move(ref);
        in.instance_id = std::move(id);
        in.symbol = "EURUSD";
        in.timeframe = "M1";
        in.candles = std::move(candles);
        in.incremental = incremental;
        return in;
    }

    std::vector<json> events(std::string_view name) const {
        std::vector<json> out;
        for (const auto& e : sink->events())
            if (e.name == name) out.push_back(json::parse(e.payload));
        return out;
    }

    std::filesystem::path root;
    M1Cache m1;
    market::SymbolMetadataRegistry symbols;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::vector<std::string> strategy_updates;
    std::unique_ptr<IndicatorExecutor> ex;
};

TEST(OutputBuffer, HeaderSelectsSeriesAndNames) {
    const std::size_t n = 10;
    auto buffer = [&](double header) {
        std::vector<double> b(20 * n);
        b[0] = header;
        for (std::size_t i = 1; i < b.size(); ++i) b[i] = static_cast<double>(i);
        return b;
    };
    struct Case {
        double header;
        bool multi;
        std::size_t series;
    } cases[] = {{3, true, 3},     {0, false, 0},         {1001, false, 0}, {2.5, false, 0},
                 {NAN, false, 0},  {2.9999999, true, 2},  {20, true, 19}};
    for (const auto& c : cases) {
        const auto b = buffer(c.header);
        auto d = decode_output_buffers(b, n, nullptr);
        EXPECT_EQ(d.multi_series, c.multi) << c.header;
        if (c.multi) {
            ASSERT_EQ(d.series->size(), c.series);
            EXPECT_EQ(d.values, d.series->front());
            EXPECT_EQ(d.series->at(1).front(), 1.0 + static_cast<double>(n));
        } else {
            EXPECT_FALSE(d.series);
            EXPECT_TRUE(same(d.values, std::vector<double>(b.begin(), b.begin() + n))) << c.header;
        }
    }
    auto three = decode_output_buffers(buffer(3), n, nullptr);
    EXPECT_EQ(*three.series_names, (std::vector<std::string>{"Middle", "Upper", "Lower"}));
    const std::vector<std::string> declared{"A", ""};
    auto named = decode_output_buffers(buffer(9), n, &declared);
    EXPECT_EQ(named.series_names->at(1), "");
    EXPECT_EQ(named.series_names->at(2), "Lower");
    EXPECT_EQ(named.series_names->at(8), "Series9");
    EXPECT_TRUE(decode_output_buffers({}, 0, nullptr).values.empty());
}

TEST_F(ExecutorTest, BuiltInRunsAreTheSameByEitherPrefixAndResumeAsDeltas) {
    const auto bars = minutes(300);
    auto a = ex->run_indicator(input("builtin::RSI", "c__builtin::RSI", shared(bars)));
    auto b = ex->run_indicator(input("native::rsi.tbc", "c__native::RSI", shared(bars)));
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_TRUE(same(a->series->front(), b->series->front()));
    EXPECT_TRUE(a->execution_time_ms);

    // The next run over one more candle resumes at the previously last one.
    auto more = bars;
    more.push_back(minutes(301).back());
    auto full = ex->run_indicator(input("native::RSI", "x", shared(more)));
    ASSERT_TRUE(ex->run_indicator(input("native::RSI", "c", shared(bars), true)));
    auto delta = ex->run_indicator(input("native::RSI", "c", shared(more), true));
    ASSERT_TRUE(delta) << delta.error();
    EXPECT_FALSE(delta->symbol);
    EXPECT_FALSE(delta->series_names);
    EXPECT_FALSE(delta->execution_time_ms);
    ASSERT_EQ(delta->series->front().size(), 2u);
    EXPECT_EQ(delta->timestamps->size(), 2u);
    EXPECT_DOUBLE_EQ(delta->series->front().back(), full->series->front().back());

    auto limited = input("native::RSI", "c", shared(minutes(1000)));
    limited.limit = 100;
    auto l = ex->run_indicator(limited);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->series->front().size(), 100u);
    EXPECT_EQ(l->timestamps->size(), 100u);

    EXPECT_EQ(ex->run_indicator(input("native::NOPE", "c", shared(bars))).error(), "Built-in indicator not found: NOPE");
}

TEST_F(ExecutorTest, CompiledRunsShapeTheirPlotAndResumeWithinFiftyCandles) {
    const auto ref = write_indicator("twice", kTwoSeriesWat, two_series_meta());
    const auto bars = minutes(100);
    auto in = input(ref, "chart__twice", shared(bars), true);
    in.parameters = {{"period", 3}};
    in.display = json{{"buffers", json::array({json{{"color", "#ABCDEF"}, {"lineWidth", 2}}, 5})}, {"levels", json::array()}};
    auto r = ex->run_indicator(in);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->series->size(), 2u);
    EXPECT_DOUBLE_EQ(r->series->at(1).at(7), bars[7].close * 3);
    EXPECT_EQ(*r->series_names, (std::vector<std::string>{"Close", "Upper"}));
    EXPECT_EQ(*r->series_colors, (std::vector<std::string>{"#ABCDEF", "#FF6B35"}));
    EXPECT_EQ(*r->series_widths, (std::vector<double>{2.0, 1.0}));
    EXPECT_EQ(*r->series_arrow_codes, (std::vector<std::int32_t>{233, 233}));
    EXPECT_EQ(r->display_type, "bands");
    EXPECT_EQ(r->indicator_name, "Twice");
    EXPECT_TRUE(r->levels && r->levels->empty());
    EXPECT_FALSE(r->fills);
    EXPECT_EQ(r->timestamps->size(), 100u);

    struct Next {
        std::vector<Candle> candles;
        bool delta;
    } nexts[] = {
        {minutes(101), true},
        {minutes(152), false},           // more than 50 new candles
        {minutes(150, kT0 + kMin), false},  // another first candle
    };
    for (auto& step : nexts) {
        // Each case starts from a cached run over the first 100 candles.
        auto base = in;
        base.candles = shared(minutes(100));
        ASSERT_TRUE(ex->run_indicator(base));
        auto next = in;
        next.candles = shared(step.candles);
        auto got = ex->run_indicator(next);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(!got->symbol.has_value(), step.delta);
        if (step.delta) {
            EXPECT_EQ(got->series->at(0).size(), 2u);
            EXPECT_DOUBLE_EQ(got->series->at(1).back(), step.candles.back().close * 3);
            EXPECT_FALSE(got->series_colors);
        } else {
            EXPECT_EQ(got->series->at(0).size(), step.candles.size());
        }
    }

    // Declared levels when the user gives none; an Int parameter refuses 14.0.
    auto plain = input(ref, "p", shared(bars));
    auto p = ex->run_indicator(plain);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->levels->size(), 2u);
    EXPECT_EQ(p->levels->at(0)["price"], 30.0);
    EXPECT_EQ(p->series_colors->at(0), "#111111");
    plain.parameters = {{"period", 14.0}};
    EXPECT_EQ(ex->run_indicator(plain).error(), "Invalid integer for parameter 'period'");
    auto other = input(ref, "p", shared(bars));
    other.symbol = "GBPUSD";
    EXPECT_EQ(ex->run_indicator(other).error(),
              "⚠️ CRITICAL: Missing symbol metadata for 'GBPUSD'. Platform must sync symbol config first.");
    EXPECT_EQ(ex->run_indicator(input("indicators/missing", "m", shared(bars))).error(),
              "TBC file not found: " + (root / "indicators/missing").string());
}

TEST_F(ExecutorTest, BatchSendsOneSortedEventPerTimeframeAndIsolatesFailures) {
    const auto ref = write_indicator("twice", kTwoSeriesWat, two_series_meta());
    auto req = [](std::string path, std::string id) {
        StrategyRequest r;
        r.tbc_path = std::move(path);
        r.instance_id = std::move(id);
        return r;
    };
    ex->register_indicator_instance("EURUSD", "M1", req("native::RSI", "a__native::RSI"));
    ex->register_indicator_instance("EURUSD", "H1", req("indicators/missing", "b__missing"));
    ex->register_indicator_instance("EURUSD", "H1", req(ref, "c__twice"));
    ex->register_indicator_instance("EURUSDT", "H1", req("native::MA", "d__native::MA"));
    m1.merge("EURUSD", minutes(180));
    ex->emit_indicator_batch("EURUSD");

    auto batches = events("indicator-batch");
    ASSERT_EQ(batches.size(), 2u);
    std::map<std::string, json> by_tf;
    for (auto& b : batches) by_tf[b["timeframe"]] = b;
    ASSERT_EQ(by_tf["M1"]["indicators"].size(), 1u);
    EXPECT_EQ(by_tf["M1"]["indicators"][0]["instanceId"], "a__native::RSI");
    ASSERT_EQ(by_tf["H1"]["indicators"].size(), 1u);
    EXPECT_EQ(by_tf["H1"]["indicators"][0]["timestamps"].size(), 3u);
    EXPECT_EQ(by_tf["H1"]["symbol"], "EURUSD");
    // Keys in ascending byte order at every depth of the emitted text.
    for (const auto& e : sink->events()) {
        if (e.name != "indicator-batch") continue;
        EXPECT_LT(e.payload.find("\"indicators\""), e.payload.find("\"symbol\""));
        EXPECT_LT(e.payload.find("\"symbol\""), e.payload.find("\"timeframe\""));
        const auto cc = e.payload.find("\"chartConfig\"");
        EXPECT_LT(cc, e.payload.find("\"color\"", cc + 1));
    }
    EXPECT_EQ(strategy_updates, (std::vector<std::string>{"EURUSD"}));

    // A second batch over one more minute resumes: only deltas go out.
    m1.append("EURUSD", minutes(181).back());
    ex->emit_indicator_batch("EURUSD");
    auto again = events("indicator-batch");
    ASSERT_EQ(again.size(), 4u);
    for (std::size_t i = 2; i < 4; ++i) EXPECT_EQ(again[i]["indicators"][0].size(), 3u) << again[i].dump();

    // No application handle: no event, the strategies still update.
    ex->set_app_handle(nullptr);
    ex->emit_indicator_batch("EURUSD");
    EXPECT_EQ(events("indicator-batch").size(), 4u);
    EXPECT_EQ(strategy_updates.size(), 3u);
    ex->emit_indicator_batch("GBPUSD");  // nothing registered
    EXPECT_EQ(strategy_updates.size(), 4u);
}

TEST_F(ExecutorTest, AggregatedCandlesFoldTheNewestMinuteAndCountItsVolumeOnce) {
    StrategyRequest r;
    r.tbc_path = "native::MA";
    r.instance_id = "ma";
    ex->register_indicator_instance("EURUSD", "H1", r);
    auto bars = minutes(120);
    m1.merge("EURUSD", bars);
    ex->emit_indicator_batch("EURUSD");
    auto base = *ex->aggregated("EURUSD", "H1");
    ASSERT_EQ(base.size(), 2u);

    // A forming minute folded twice: high, low, close and volume as once.
    Candle forming = bars.back();
    forming.high += 5;
    forming.close += 1;
    forming.volume = 99;
    for (int i = 0; i < 2; ++i) {
        m1.update_last("EURUSD", forming);
        ex->emit_indicator_batch("EURUSD");
    }
    auto folded = *ex->aggregated("EURUSD", "H1");
    const auto full = aggregate_candles(*m1.get("EURUSD"), 60);
    ASSERT_EQ(folded.size(), 2u);
    EXPECT_EQ(folded.back().high, full.back().high);
    EXPECT_EQ(folded.back().close, full.back().close);
    EXPECT_DOUBLE_EQ(folded.back().volume, full.back().volume);

    // A new minute that opens an hour appends; a moved first candle rebuilds.
    m1.append("EURUSD", minutes(121).back());
    ex->emit_indicator_batch("EURUSD");
    EXPECT_EQ(ex->aggregated("EURUSD", "H1")->size(), 3u);
    m1.prune("EURUSD", 61);
    ex->emit_indicator_batch("EURUSD");
    EXPECT_EQ(*ex->aggregated("EURUSD", "H1"), aggregate_candles(*m1.get("EURUSD"), 60));
}

std::vector<Candle> minutes_from(std::int64_t start, int count) {
    std::vector<Candle> out;
    for (int i = 0; i < count; ++i) out.push_back({start + i * 60'000, 1.0 + i, 2.0 + i, 0.5 + i, 1.5 + i, 1});
    return out;
}

// The store strategy runs fold through as well: called directly, as the
// strategy engine does, it grows with the newest minute and folds anew on
// any other change.
TEST_F(ExecutorTest, SharedFoldedCandlesFollowTheNewestMinute) {
    constexpr std::int64_t kHour = 1'704'067'200'000;  // a full hour
    auto fold = [&](const char* tf, const std::vector<Candle>& m) {
        return ex->aggregated_candles("EURUSD", tf, std::make_shared<const std::vector<Candle>>(m));
    };
    auto m = minutes_from(kHour, 90);
    auto h1 = fold("H1", m);
    ASSERT_EQ(h1.size(), 2u);
    EXPECT_EQ(h1[1].volume, 30);

    // One minute more in the last hour: its volume is the sum of its 31 minutes.
    m.push_back({kHour + 90 * 60'000, 9, 500, 0.1, 7, 4});
    h1 = fold("H1", m);
    ASSERT_EQ(h1.size(), 2u);
    EXPECT_EQ(h1[1], (Candle{kHour + 3'600'000, 61, 500, 0.1, 7, 34}));

    // The forming minute changes (same count): the bucket follows it.
    m.back().high = 600;
    m.back().close = 8;
    m.back().volume = 10;
    h1 = fold("H1", m);
    EXPECT_EQ(h1[1], (Candle{kHour + 3'600'000, 61, 600, 0.1, 8, 40}));

    // A minute of the next hour opens a candle equal to it.
    m = minutes_from(kHour, 120);
    ex->clear_executor_caches();
    EXPECT_EQ(fold("H1", m).size(), 2u);
    m.push_back({kHour + 120 * 60'000, 3, 4, 2, 3.5, 6});
    h1 = fold("H1", m);
    ASSERT_EQ(h1.size(), 3u);
    EXPECT_EQ(h1[2], (Candle{kHour + 7'200'000, 3, 4, 2, 3.5, 6}));

    // Two minutes at once, or a history that starts elsewhere: folded anew,
    // the same as folding everything.
    for (auto grown : {minutes_from(kHour, 123), minutes_from(kHour + 60'000, 130)}) {
        EXPECT_EQ(fold("H1", grown), aggregate_candles(grown, 60));
    }
    // One minute or an unknown timeframe: the minutes themselves, no entry.
    for (const char* tf : {"M1", "1m", "X7", "H2x"}) {
        EXPECT_EQ(fold(tf, m), m) << tf;
        EXPECT_FALSE(ex->aggregated("EURUSD", tf).has_value()) << tf;
    }
    EXPECT_TRUE(fold("H1", {}).empty());
}

TEST_F(ExecutorTest, NestedSelfFetchStopsAtItsDepthInParallelWithoutDeadlock) {
    records::IndicatorMetadata meta;
    meta.name = "Selfie";
    const auto ref = write_indicator("selfie", kSelfFetchWat, meta);
    const auto bars = minutes(50);
    std::vector<IndicatorRunInput> inputs;
    for (int i = 0; i < 8; ++i) inputs.push_back(input(ref, fmt::format("s{}", i), shared(bars)));
    for (int round = 0; round < 3; ++round) {
        auto out = ex->run_parallel(inputs);
        for (const auto& r : out) {
            ASSERT_TRUE(r) << r.error();
            // Levels 0..4 each add one close; level 5 is refused.
            EXPECT_DOUBLE_EQ(r->series->front().at(10), bars[10].close * 5);
        }
    }
    EXPECT_TRUE(ex->has_instance("s0_p_sub_p_sub_p_sub_p_sub"));
    EXPECT_FALSE(ex->has_instance("s0_p_sub_p_sub_p_sub_p_sub_p_sub"));
}

TEST_F(ExecutorTest, NativeSubIndicatorComputesOnTheBindingTimeframeOfTheRunCandles) {
    const auto ref = write_indicator("fetcher", kNativeFetchWat, records::IndicatorMetadata{});
    const auto bars = minutes(180);
    auto r = ex->run_indicator(input(ref, "f", shared(bars)));
    ASSERT_TRUE(r) << r.error();
    const auto* ma = indicators::find_native_indicator(indicators::native_indicator_registry(), "MA");
    const auto hourly = aggregate_candles(bars, 60);
    auto want = ma->compute({{ma->metadata().parameters.at(0).name, 2}}, std::nullopt, hourly, "EURUSD", "H1", "x", 0, nullptr);
    ASSERT_TRUE(want && want->series);
    const auto& got = r->series->at(0);
    // Three hourly values at elements 0 to 2; the rest of the buffer untouched.
    EXPECT_TRUE(same(std::vector<double>(got.begin(), got.begin() + 3), want->series->front()));
    EXPECT_EQ(got.at(3), 0.0);
    EXPECT_EQ(r->series->at(1), std::vector<double>(180, 0.0));
}

TEST_F(ExecutorTest, PrunedWindowShiftsTheSeriesGridByTheCandlesThatWent) {
    records::IndicatorMetadata meta;
    meta.state_count = 1;
    const auto ref = write_indicator("slot", kStateSlotWat, meta);
    const auto bars = minutes(100);
    ASSERT_TRUE(ex->run_indicator(input(ref, "s", shared(bars), true)));
    // Ten candles pruned: the cached outputs follow, so the next run resumes.
    ex->sync_indicator_cache("EURUSD", 90, bars[10].time);
    auto later = minutes(101);
    later.erase(later.begin(), later.begin() + 10);
    auto r = ex->run_indicator(input(ref, "s", shared(later), true));
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(r->symbol);  // a delta
    EXPECT_EQ(r->series->at(0).front(), bars[10].close);
}

TEST_F(ExecutorTest, RegistrationPruneUpkeepAndClearAll) {
    StrategyRequest r;
    r.tbc_path = "native::RSI";
    r.instance_id = "a__builtin::RSI";
    ex->register_indicator_instance("EURUSD", "H1", r);
    ex->register_indicator_instance("EURUSD", "H1", r);
    ex->register_indicator_instance("EURUSD", "M5", r);
    EXPECT_EQ(ex->registered("EURUSD", "H1").size(), 1u);
    ex->unregister_indicator_instance("EURUSD", "H1", "a__builtin::RSI");
    ex->unregister_indicator_instance("EURUSD", "H1", "x__ema.tbc");
    EXPECT_TRUE(ex->registered("EURUSD", "H1").empty());
    EXPECT_EQ(ex->registered("EURUSD", "M5").size(), 1u);
    std::vector<std::string> lines;
    for (auto& e : events("indicator-log")) lines.push_back(e["msg"]);
    EXPECT_EQ(lines, (std::vector<std::string>{"Indicator 'RSI' Initialized on EURUSD H1", "Indicator 'RSI' Initialized on EURUSD M5",
                                               "Indicator 'RSI' Removed.", "Indicator 'ema' Removed."}));

    // Cached outputs follow a prune: 200 oldest values go, the first time moves.
    ASSERT_TRUE(ex->run_indicator(input("native::RSI", "c", shared(minutes(1200)), true)));
    ex->sync_indicator_cache("eurusd", 1000, kT0 + 200 * kMin);
    auto resumed = ex->run_indicator(input("native::RSI", "c", shared(minutes(1001, kT0 + 200 * kMin)), true));
    ASSERT_TRUE(resumed);
    EXPECT_FALSE(resumed->symbol) << "the re-aligned entry lets the run resume";
    ex->emit_history_pruned("EURUSD", kT0);
    ASSERT_EQ(events("history_pruned").size(), 1u);
    EXPECT_EQ(events("history_pruned")[0], (json{{"symbol", "EURUSD"}, {"new_first_ts", kT0}}));

    m1.merge("EURUSD", minutes(10));
    ex->clear_executor_caches();
    EXPECT_FALSE(m1.get("EURUSD"));
    EXPECT_FALSE(symbols.get("EURUSD"));
    EXPECT_TRUE(ex->registered("EURUSD", "M5").empty());
}

}  // namespace
}  // namespace zz::executor

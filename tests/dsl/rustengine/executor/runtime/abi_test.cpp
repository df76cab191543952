// The module contract: fixed offsets, argument lists of init / tick /
// calculate / exit and the guest memory helpers, run against modules in text form.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dsl/rustengine/executor/runtime/env_imports.hpp"
#include "dsl/rustengine/executor/runtime/module_abi.hpp"
#include "dsl/rustengine/executor/runtime/compile_wat.hpp"
#include "dsl/rustengine/executor/runtime/wasm_test_support.hpp"

namespace zz::wasm {
namespace {

using namespace abi;

using test::compile_wat;

// Helpers shared by the test modules: state[i] = v, and the sum of n floats.
constexpr const char* kHelpers = R"(
  (func $put (param $i i32) (param $v f64)
    (f64.store (i32.add (i32.const 524288000) (i32.shl (local.get $i) (i32.const 3))) (local.get $v)))
  (func $sum (param $p i32) (param $n i32) (result f64) (local $s f64)
    (block $d (loop $l (br_if $d (i32.eqz (local.get $n)))
      (local.set $s (f64.add (local.get $s) (f64.load (local.get $p))))
      (local.set $p (i32.add (local.get $p) (i32.const 8)))
      (local.set $n (i32.sub (local.get $n) (i32.const 1))) (br $l)))
    (local.get $s)))";

// A strategy with parameters Int, Double, String, Bool, Color, String.
std::string strategy_wat() {
  // The guest copies its arguments into state slots for the host to read back: init fills slots 0
  // to 5, tick 10 to 19 and, from 1024 on, twice each close. init prints from the first text
  // pointer with both lengths added, so the output is right only if the two texts touch. The
  // module starts with 17 pages, about 1.1 MB, while the state begins at byte 524288000, so memory
  // must grow before either function runs or the stores trap. fmt puts the helpers at the lone {},
  // so the module text may hold no other braces.
  return fmt::format(R"((module
  (import "env" "host_print" (func $print (param i32 i32)))
  (memory (export "memory") 17)
  {}
  (func (export "init") (param $sp i32) (param $sl i32) (param $a i32) (param $b f64)
      (param $to i32) (param $tl i32) (param $c i32) (param $d i32) (param $to2 i32) (param $tl2 i32)
      (result i32)
    (call $put (i32.const 0) (f64.convert_i32_u (local.get $sp)))
    (call $put (i32.const 1) (f64.convert_i32_u (local.get $sl)))
    (call $put (i32.const 2) (f64.convert_i32_s (local.get $a)))
    (call $put (i32.const 3) (local.get $b))
    (call $put (i32.const 4) (f64.convert_i32_s (local.get $c)))
    (call $put (i32.const 5) (f64.convert_i32_s (local.get $d)))
    (call $print (local.get $to) (i32.add (local.get $tl) (local.get $tl2)))
    (i32.const 1))
  (func (export "tick") (param $c i32) (param $h i32) (param $l i32) (param $o i32) (param $v i32)
      (param $t i32) (param $n i32) (param $sp i32) (param $sl i32) (param $pt f64) (param $dg i32)
      (param $st i32) (local $i i32)
    (call $put (i32.const 10) (call $sum (local.get $c) (local.get $n)))
    (call $put (i32.const 11) (call $sum (local.get $h) (local.get $n)))
    (call $put (i32.const 12) (call $sum (local.get $l) (local.get $n)))
    (call $put (i32.const 13) (call $sum (local.get $o) (local.get $n)))
    (call $put (i32.const 14) (call $sum (local.get $v) (local.get $n)))
    (call $put (i32.const 15) (call $sum (local.get $t) (local.get $n)))
    (call $put (i32.const 16) (f64.convert_i32_u (local.get $sl)))
    (call $put (i32.const 17) (local.get $pt))
    (call $put (i32.const 18) (f64.convert_i32_s (local.get $dg)))
    (call $put (i32.const 19) (f64.convert_i32_s (local.get $st)))
    (block $d (loop $lp (br_if $d (i32.ge_u (local.get $i) (local.get $n)))
      (call $put (i32.add (i32.const 1024) (local.get $i))
        (f64.mul (f64.load (i32.add (local.get $c) (i32.shl (local.get $i) (i32.const 3))))
                 (f64.const 2)))
      (local.set $i (i32.add (local.get $i) (i32.const 1))) (br $lp))))
  (func (export "exit") (param i32 i32))))",
                     kHelpers);
}

// Each column has its own offset or scale, so a swapped pointer shows up as a wrong sum. For n =
// 50 the closes add up to 1275, the highs to 1325, the lows to 1250 and the opens to 1300.
CandleColumns columns(int n) {
  CandleColumns c;
  for (int i = 0; i < n; ++i) {
    c.closes.push_back(1.0 + i);
    c.highs.push_back(2.0 + i);
    c.lows.push_back(0.5 + i);
    c.opens.push_back(1.5 + i);
    c.volumes.push_back(100.0 * i);
    c.times.push_back(1.7e12 + 60000.0 * i);
  }
  return c;
}

void write_columns(Instance& inst, const CandleColumns& c) {
  // This order must match kColumnOffsets and kColumnNames, which are indexed with the same k.
  const std::vector<double>* cols[6] = {&c.closes, &c.highs,   &c.lows,
                                        &c.opens,  &c.volumes, &c.times};
  for (int k = 0; k < 6; ++k) {
    auto r = write_guest_f64s(inst, kColumnOffsets[k], *cols[k]);
    // A failed ASSERT leaves only this helper; the calling test records the failure but carries
    // on.
    ASSERT_TRUE(r) << kColumnNames[k] << ": " << r.error();
  }
}

// Adds from the front starting at 0, as $sum does in the guest, so both sides round in the same
// order.
double sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

TEST(StrategyAbi, InitAndTickArgumentsAndCandleRegions) {
  std::vector<ScriptOutput> out;
  auto ctx = make_host_context("EURUSD", "1h", std::nullopt);
  Linker linker;
  // The callback collects what the guest sends through host_print, which is how the test sees the
  // texts passed to init.
  ASSERT_TRUE(build_strategy_linker(linker, "s", ctx, [&](const ScriptOutput& o) { out.push_back(o); }));
  Store store;
  auto inst = linker.instantiate(store, compile_wat(strategy_wat()));
  ASSERT_TRUE(inst) << inst.error();
  // Has to come before init, whose stores lie far beyond the 17 pages the module declares.
  ASSERT_TRUE(ensure_memory_pages(*inst, kStrategyMemoryPages));
  EXPECT_EQ(inst->memory_size(), kStrategyMemoryPages * kPageSize);
  ASSERT_TRUE(ensure_memory_pages(*inst, 100));  // never shrinks, never grows again
  EXPECT_EQ(inst->memory_size(), kStrategyMemoryPages * kPageSize);

  // State values per bar: the global slots plus three more.
  const std::uint64_t grid = 3 + kGlobalStateValues;
  const nlohmann::json p_int = 3.7, p_text = "ab", p_bool = 2, p_color = 12345, p_text2 = "cde";
  // A parameter holds only a pointer to its JSON value, so the values above must outlive the call.
  // A null pointer means that no value was given.
  const StrategyParam params[] = {{ParamType::Int, &p_int},    {ParamType::Double, nullptr},
                                  {ParamType::String, &p_text}, {ParamType::Bool, &p_bool},
                                  {ParamType::Color, &p_color}, {ParamType::String, &p_text2}};
  auto args = strategy_init_arguments(*inst, 0, grid, params);
  ASSERT_TRUE(args) << args.error();
  // State pointer and length come first, then the parameters in order, a text taking two
  // arguments, pointer and length. Six parameters thus make ten arguments. A bar count of 0 still
  // gives the length of one bar, grid. 3.7 is not cut to 3 for an Int but becomes 0, and the
  // second text starts 2 bytes after the first, right behind "ab".
  const std::vector<Value> expected{
      Value::make_i32(524288000),  Value::make_i32(static_cast<std::int32_t>(grid)),
      Value::make_i32(0),          Value::make_f64(0.0),
      Value::make_i32(1048576000), Value::make_i32(2),
      Value::make_i32(1),          Value::make_i32(0),
      Value::make_i32(1048576002), Value::make_i32(3)};
  EXPECT_EQ(*args, expected);
  auto init = inst->call("init", *args);
  ASSERT_TRUE(init) << init.error();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "abcde");  // the texts lie back to back

  const int n = 50;
  auto cols = columns(n);
  write_columns(*inst, cols);
  auto tick = inst->call("tick", strategy_tick_arguments(n, grid, 0.0001, 5, 7));
  ASSERT_TRUE(tick) << tick.error();
  // One read covers the global slots and the n doubled closes behind them.
  auto state = read_guest_f64_slice(*inst, kStateOffset, kGlobalStateValues + n);
  ASSERT_TRUE(state) << state.error();
  EXPECT_DOUBLE_EQ((*state)[10], sum(cols.closes));
  EXPECT_DOUBLE_EQ((*state)[11], sum(cols.highs));
  EXPECT_DOUBLE_EQ((*state)[12], sum(cols.lows));
  EXPECT_DOUBLE_EQ((*state)[13], sum(cols.opens));
  EXPECT_DOUBLE_EQ((*state)[14], sum(cols.volumes));
  EXPECT_DOUBLE_EQ((*state)[15], sum(cols.times));
  // Now the state length is counted for all 50 bars, where init received the length of a single
  // one.
  EXPECT_EQ((*state)[16], static_cast<double>(n * grid));
  EXPECT_EQ((*state)[17], 0.0001);
  EXPECT_EQ((*state)[18], 5);
  EXPECT_EQ((*state)[19], 7);
  // Doubling a double is exact here, so plain equality is enough.
  for (int i = 0; i < n; ++i) EXPECT_EQ((*state)[kGlobalStateValues + i], 2 * cols.closes[i]);
  EXPECT_TRUE(inst->call("exit", {Value::make_i32(kStateOffset), Value::make_i32(0)}));
}

TEST(StrategyAbi, ParameterConversions) {
  Linker linker;
  // The module imports host_print and cannot be instantiated without it; an empty function will
  // do, as this test never calls the guest.
  ASSERT_TRUE(linker.define_func("env", "host_print", [](Caller&, std::int32_t, std::int32_t) {}));
  Store store;
  auto inst = linker.instantiate(store, compile_wat(strategy_wat()));
  ASSERT_TRUE(inst) << inst.error();
  using J = nlohmann::json;
  // One conversion: the declared type, the JSON value, with nullopt for a missing one, and the
  // argument the guest should receive.
  struct Case {
    ParamType type;
    std::optional<J> value;
    Value expected;
  };
  // A value that does not fit its type becomes zero and not an error. Int takes JSON integers and
  // keeps the low 32 bits, so 2^33 + 5 gives 5, yet the largest unsigned 64-bit value gives 0.
  // Enum also takes whole floats and numeric texts, while Double does not parse "1.5" from a text.
  // Bool is 1 for true or a nonzero number but 0 for the text "true". Color and Timeframe give 0
  // for the values tried here.
  const Case cases[] = {
      {ParamType::Int, J(3.7), Value::make_i32(0)},
      {ParamType::Int, J(-2), Value::make_i32(-2)},
      {ParamType::Int, J((std::int64_t{1} << 33) + 5), Value::make_i32(5)},
      {ParamType::Int, J(18446744073709551615ull), Value::make_i32(0)},
      {ParamType::Int, std::nullopt, Value::make_i32(0)},
      {ParamType::Enum, J(4), Value::make_i32(4)},
      // A declared default of an enum is the member's number as a float.
      {ParamType::Enum, J(3.0), Value::make_i32(3)},
      {ParamType::Enum, J(-2.0), Value::make_i32(-2)},
      {ParamType::Enum, J("2"), Value::make_i32(2)},
      {ParamType::Enum, J("Both"), Value::make_i32(0)},
      {ParamType::Double, std::nullopt, Value::make_f64(0.0)},
      {ParamType::Double, J(7), Value::make_f64(7.0)},
      {ParamType::Double, J("1.5"), Value::make_f64(0.0)},
      {ParamType::Bool, J(2), Value::make_i32(1)},
      {ParamType::Bool, J(0), Value::make_i32(0)},
      {ParamType::Bool, J(true), Value::make_i32(1)},
      {ParamType::Bool, J("true"), Value::make_i32(0)},
      {ParamType::Color, J(16711680), Value::make_i32(0)},
      {ParamType::Timeframe, J("1h"), Value::make_i32(0)},
  };
  for (const auto& c : cases) {
    // Points into the table entry, which lives through the call.
    StrategyParam p{c.type, c.value ? &*c.value : nullptr};
    auto args = strategy_init_arguments(*inst, 4, 1030, std::span(&p, 1));
    ASSERT_TRUE(args) << args.error();
    // State pointer, state length and the single parameter value.
    ASSERT_EQ(args->size(), 3u);
    EXPECT_EQ((*args)[1], Value::make_i32(4 * 1030));
    EXPECT_EQ((*args)[2], c.expected) << (c.value ? c.value->dump() : "missing");
  }
  // A text that is not a JSON string is the empty text, passed at the cursor.
  const J number = 5;
  StrategyParam p{ParamType::String, &number};
  auto args = strategy_init_arguments(*inst, 1, 1024, std::span(&p, 1));
  ASSERT_TRUE(args);
  // Each call starts its texts again at 1048576000, whatever earlier calls wrote.
  EXPECT_EQ((*args)[2], Value::make_i32(1048576000));
  EXPECT_EQ((*args)[3], Value::make_i32(0));

  // The memory (17 pages here) grows by the pages a text needs.
  const J text = "xyz";
  p = {ParamType::String, &text};
  args = strategy_init_arguments(*inst, 1, 1024, std::span(&p, 1));
  ASSERT_TRUE(args) << args.error();
  // Rounds the end of the text up to a whole page. The text area starts exactly at page 16000, so
  // three bytes need one page more: 16001 pages, or 1048641536 bytes.
  EXPECT_EQ(inst->memory_size(), (1048576000ull + 3 + kPageSize - 1) / kPageSize * kPageSize);
  std::vector<std::uint8_t> back(3);
  // Shows that the bytes reached the guest, not merely that room was made for them.
  ASSERT_TRUE(inst->read_memory(kTextOffset, back));
  EXPECT_EQ(std::string(back.begin(), back.end()), "xyz");

  // Without a memory export.
  Linker empty;
  Store s2;
  // This module imports nothing, so an empty linker is enough. p still holds the text "xyz", which
  // needs a memory to be written to, and the call must report an error.
  auto bare = empty.instantiate(s2, compile_wat("(module)"));
  ASSERT_TRUE(bare);
  auto r = strategy_init_arguments(*bare, 1, 1024, std::span(&p, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "WASM Memory not found");
}

// An indicator: calculate reads its text parameter, then writes a two-series
// output buffer over it; init has the same argument list.
std::string indicator_wat() {
  // The output buffer and the first text share one address, so calculate loads the first text byte
  // before its first store. It then writes the series count 2, n closes, and n copies of that byte
  // plus the enum value. State slots 0 to 5 take the buffer size, state length, double parameter,
  // $st, sum of times and number of init calls. init declares the same 18 parameter types in the
  // same order, so one argument list serves both; a change to one signature must be made in the
  // other.
  return fmt::format(R"((module
  (memory (export "memory") 17)
  {}
  (global $inits (mut i32) (i32.const 0))
  (func (export "init") (param i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 f64 i32 i32 i32 i32 i32 i32 f64)
    (global.set $inits (i32.add (global.get $inits) (i32.const 1))))
  (func (export "calculate") (param $c i32) (param $h i32) (param $l i32) (param $o i32) (param $v i32)
      (param $n i32) (param $res i32) (param $bs i32) (param $st i32) (param $t i32) (param $pt f64)
      (param $dg i32) (param $sp i32) (param $sl i32) (param $enum i32) (param $to i32) (param $tl i32)
      (param $dbl f64) (local $i i32) (local $first f64)
    (local.set $first (f64.convert_i32_u (i32.load8_u (local.get $to))))
    (f64.store (local.get $res) (f64.const 2))
    (block $d (loop $lp (br_if $d (i32.ge_u (local.get $i) (local.get $n)))
      (f64.store (i32.add (local.get $res) (i32.shl (i32.add (local.get $i) (i32.const 1)) (i32.const 3)))
        (f64.load (i32.add (local.get $c) (i32.shl (local.get $i) (i32.const 3)))))
      (f64.store (i32.add (local.get $res)
                          (i32.shl (i32.add (i32.add (local.get $i) (local.get $n)) (i32.const 1)) (i32.const 3)))
        (f64.add (local.get $first) (f64.convert_i32_s (local.get $enum))))
      (local.set $i (i32.add (local.get $i) (i32.const 1))) (br $lp)))
    (call $put (i32.const 0) (f64.convert_i32_u (local.get $bs)))
    (call $put (i32.const 1) (f64.convert_i32_u (local.get $sl)))
    (call $put (i32.const 2) (local.get $dbl))
    (call $put (i32.const 3) (f64.convert_i32_s (local.get $st)))
    (call $put (i32.const 4) (call $sum (local.get $t) (local.get $n)))
    (call $put (i32.const 5) (f64.convert_i32_u (global.get $inits))))
  (func (export "exit") (param i32 i32))))",
                     kHelpers);
}

TEST(IndicatorAbi, CalculateArgumentsAndOutputBuffer) {
  auto ctx = make_host_context("EURUSD", "1h", std::nullopt);
  Linker linker;
  // An empty callback will do, since this module imports no print function.
  ASSERT_TRUE(build_indicator_linker(linker, "EURUSD::1h::x::y", ctx, {}));
  Store store;
  auto inst = linker.instantiate(store, compile_wat(indicator_wat()));
  ASSERT_TRUE(inst) << inst.error();
  ASSERT_TRUE(ensure_memory_pages(*inst, kIndicatorMemoryPages));
  // Equals 28801 pages of 65536 bytes.
  EXPECT_EQ(inst->memory_size(), 1'887'502'336u);

  const int n = 10;
  const std::uint64_t width = 4;
  auto cols = columns(n);
  write_columns(*inst, cols);
  IndicatorParam e{IndicatorParam::Kind::Enum};
  // An enum parameter arrives as text and is parsed when the arguments are built; the plus sign is
  // allowed.
  e.text = "+12";
  IndicatorParam t{IndicatorParam::Kind::Text};
  t.text = "A-text";
  IndicatorParam d{IndicatorParam::Kind::Double};
  d.double_value = 2.5;
  // The order here decides the tail of the list: argument 14 is the enum, 15 and 16 are the
  // pointer and length of the text, and 17 is the double.
  const IndicatorParam params[] = {e, t, d};
  auto args = indicator_call_arguments(*inst, n, width, 0, 0.01, 2, params);
  ASSERT_TRUE(args) << args.error();
  ASSERT_EQ(args->size(), 18u);
  // Unlike tick, this list puts the bar count after the volumes and the pointer to the times after
  // the output arguments. The buffer size is 20 values per candle, 200 for ten bars, and the state
  // length is 10 * 4 = 40.
  const std::vector<Value> fixed{
      Value::make_i32(104857600), Value::make_i32(157286400), Value::make_i32(209715200),
      Value::make_i32(262144000), Value::make_i32(314572800), Value::make_i32(n),
      Value::make_i32(1048576000), Value::make_i32(20 * n),   Value::make_i32(0),
      Value::make_i32(367001600), Value::make_f64(0.01),      Value::make_i32(2),
      Value::make_i32(524288000), Value::make_i32(n * width)};
  EXPECT_EQ(std::vector<Value>(args->begin(), args->begin() + 14), fixed);
  EXPECT_EQ((*args)[14], Value::make_i32(12));
  // Equal to the output pointer in argument 6: the texts lie where the results will go, so a guest
  // must read them before it writes.
  EXPECT_EQ((*args)[15], Value::make_i32(1048576000));
  EXPECT_EQ((*args)[16], Value::make_i32(6));

  // Raises the guest's counter, which calculate then copies to slot 5, so the 1 expected below
  // proves that init ran once.
  ASSERT_TRUE(inst->call("init", *args));
  auto calc = inst->call("calculate", *args);
  ASSERT_TRUE(calc) << calc.error();
  auto buf = read_guest_f64_slice(*inst, kTextOffset, kOutputValuesPerCandle * n);
  ASSERT_TRUE(buf) << buf.error();
  ASSERT_EQ(buf->size(), 200u);
  // The first value is the number of series; the series follow back to back, n values each.
  EXPECT_EQ((*buf)[0], 2.0);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ((*buf)[1 + i], cols.closes[i]);
    // 'A' is 65, so each value of the second series is 77.
    EXPECT_EQ((*buf)[1 + n + i], 'A' + 12);  // read the text before writing over it
  }
  auto state = read_guest_f64_slice(*inst, kStateOffset, 6);
  ASSERT_TRUE(state);
  // n and width must stay compile-time constants here: the braces reject an integer turned into a
  // double unless its value is known to fit.
  EXPECT_EQ(*state, (std::vector<double>{200, n * width, 2.5, 0, sum(cols.times), 1}));
  EXPECT_TRUE(inst->call("exit", indicator_exit_arguments(width)));
  // The length passed to exit is the width times 1000, whatever number of bars was computed.
  EXPECT_EQ(indicator_exit_arguments(7),
            (std::vector<Value>{Value::make_i32(524288000), Value::make_i32(7000)}));
}

TEST(IndicatorAbi, GuestMemoryHelpersReportTheirExactErrors) {
  Linker linker;
  Store store;
  // A single page ends at byte 65536, which puts the limits tested below within easy reach.
  auto inst = linker.instantiate(store, compile_wat(R"((module (memory (export "memory") 1)))"));
  ASSERT_TRUE(inst);
  // Two doubles from 65528 would end at 65544, eight bytes past the end. One double ends exactly
  // at 65536 and must succeed.
  auto r = read_guest_f64_slice(*inst, 65528, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "OBB Read: Offset 65528 + Size 16 exceeds Wasm Memory (len 65536)");
  EXPECT_TRUE(read_guest_f64_slice(*inst, 65528, 1));
  EXPECT_EQ(read_guest_f64_slice(*inst, 0, 0).value().size(), 0u);

  // The cursor goes in and out: a write returns the address where the bytes begin and moves the
  // cursor past them.
  std::uint32_t cursor = 65534;
  const std::uint8_t two[] = {1, 2};
  auto w = write_guest_bytes(*inst, cursor, std::span(two, 1));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 65534u);
  EXPECT_EQ(cursor, 65535u);
  // Two bytes at 65535 would end at 65537. The write must fail without moving the cursor, and it
  // does not grow the memory.
  auto full = write_guest_bytes(*inst, cursor, two);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "Out of WASM Memory during string allocation");
  EXPECT_EQ(cursor, 65535u);
  // Empty input succeeds even right after a failed write, returning the cursor as it stands.
  auto empty = write_guest_bytes(*inst, cursor, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 65535u);

  // An indicator text beyond the memory fails the argument list.
  IndicatorParam t{IndicatorParam::Kind::Text};
  t.text = "abc";
  // Indicator texts start at 1048576000, far beyond this one page. The strategy list grows the
  // memory for a text, but this one returns the error, so the caller has to grow it first.
  auto args = indicator_call_arguments(*inst, 1, 1, 0, 0.1, 1, std::span(&t, 1));
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error(), "Out of WASM Memory during string allocation");
}

TEST(IndicatorAbi, EnumTextsParseAsSignedDecimal) {
  // One optional sign and then digits up to the end; anything else, a space or a point included,
  // gives 0. A value outside the 32-bit range also gives 0 and is not clamped: 2147483647 passes,
  // 2147483648 does not. The minimum is written as -2147483647 - 1 because 2147483648 alone does
  // not fit an int.
  const std::pair<std::string_view, std::int32_t> cases[] = {
      {"42", 42},          {"+42", 42},          {"-42", -42},         {"0", 0},
      {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}, {"2147483648", 0},
      {"99999999999999999999", 0}, {"", 0},  {"+", 0}, {"-", 0}, {"4a", 0}, {" 4", 0},
      {"4.0", 0},          {"--4", 0},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_enum_argument(text), value) << text;
}

}  // namespace
}  // namespace zz::wasm

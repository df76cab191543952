// A module built from Rust source by Debian's rustc, run through both linkers
// the way the strategy run and the indicator call use it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "dsl/rustengine/executor/runtime/env_imports.hpp"
#include "dsl/rustengine/executor/runtime/module_abi.hpp"
#include "dsl/rustengine/executor/runtime/wasm_test_support.hpp"

namespace zz::wasm {
namespace {

using namespace abi;

// Rust side of the contract both tests check. The state is an array of f64: values 0 to 1023 hold
// globals and the slots begin at 1024, so split_at_mut(1024) panics on a shorter state. init keeps
// the period in PERIOD, which lives in the instance's memory, so it must run before tick;
// otherwise tick averages over a period of 1. calculate takes its period as an argument and needs
// no init. Both compute averages from start_index on and leave earlier ones as they were. A
// message is cut at 256 bytes.
constexpr const char* kRustSource = R"rust(
extern "C" {
    fn host_print(ptr: *const u8, len: i32);
    fn host_env_string(key_ptr: *const u8, key_len: i32, out_ptr: *mut u8, out_len: i32) -> i32;
}

static mut PERIOD: usize = 1;

struct Msg { buf: [u8; 256], len: usize }
impl Msg {
    fn new() -> Self { Msg { buf: [0; 256], len: 0 } }
    fn push(&mut self, s: &[u8]) {
        for b in s { if self.len < self.buf.len() { self.buf[self.len] = *b; self.len += 1; } }
    }
    fn send(&self) { unsafe { host_print(self.buf.as_ptr(), self.len as i32) } }
}

unsafe fn floats<'a>(ptr: i32, len: usize) -> &'a mut [f64] {
    core::slice::from_raw_parts_mut(ptr as usize as *mut f64, len)
}

fn sma(closes: &[f64], out: &mut [f64], period: usize, from: usize) {
    for i in from..closes.len() {
        out[i] = if i + 1 >= period {
            closes[i + 1 - period..=i].iter().sum::<f64>() / period as f64
        } else {
            f64::NAN
        };
    }
}

#[no_mangle]
pub extern "C" fn init(state_ptr: i32, state_len: i32, period: i32, label_ptr: i32, label_len: i32) -> i32 {
    unsafe {
        PERIOD = if period > 0 { period as usize } else { 1 };
        let label = core::slice::from_raw_parts(label_ptr as usize as *const u8, label_len as usize);
        let mut sym = [0u8; 128];
        let n = host_env_string(b"symbol".as_ptr(), 6, sym.as_mut_ptr(), 128) as usize;
        let mut m = Msg::new();
        m.push(b"init ");
        m.push(label);
        m.push(b" on ");
        m.push(&sym[..n.min(128)]);
        m.send();
        floats(state_ptr, state_len as usize)[0] = period as f64;
    }
    1
}

#[no_mangle]
pub extern "C" fn tick(closes_ptr: i32, _highs_ptr: i32, _lows_ptr: i32, _opens_ptr: i32,
                       _volumes_ptr: i32, times_ptr: i32, data_len: i32, state_ptr: i32,
                       state_len: i32, point_val: f64, digits_val: i32, start_index: i32) {
    unsafe {
        let n = data_len as usize;
        let state = floats(state_ptr, state_len as usize);
        let closes = floats(closes_ptr, n);
        let (globals, slots) = state.split_at_mut(1024);
        sma(closes, &mut slots[..n], PERIOD, start_index.max(0) as usize);
        globals[1] = point_val;
        globals[2] = digits_val as f64;
        globals[3] = if n > 0 { floats(times_ptr, n)[n - 1] } else { 0.0 };
    }
}

#[no_mangle]
pub extern "C" fn calculate(closes_ptr: i32, _highs_ptr: i32, _lows_ptr: i32, _opens_ptr: i32,
                            _volumes_ptr: i32, data_len: i32, result_ptr: i32, buffer_size: i32,
                            start_index: i32, _times_ptr: i32, _point_val: f64, _digits_val: i32,
                            _state_ptr: i32, _state_len: i32, period: i32) {
    unsafe {
        let n = data_len as usize;
        let out = floats(result_ptr, buffer_size as usize);
        out[0] = 1.0;
        sma(floats(closes_ptr, n), &mut out[1..1 + n], period.max(1) as usize, start_index.max(0) as usize);
    }
}

#[no_mangle]
pub extern "C" fn exit(_state_ptr: i32, _state_len: i32) {
    let mut m = Msg::new();
    m.push(b"exit");
    m.send();
}

#[no_mangle]
pub extern "C" fn grow(pages: i32) -> i32 {
    core::arch::wasm32::memory_grow(0, pages as usize) as i32
}
)rust";

// Builds the module on first use and hands the same one to both tests, so rustc runs once per
// process. A gtest ASSERT cannot be used in a lambda that returns a value, so ADD_FAILURE prints
// the error text and abort ends the whole test program. Instances have separate memories, so
// PERIOD from one test does not reach the other.
const Module& rust_module() {
  static const Module m = [] {
    auto bytes = test::rust(kRustSource);
    if (!bytes) {
      ADD_FAILURE() << bytes.error();
      std::abort();
    }
    auto compiled = wasm_engine().compile(*bytes);
    if (!compiled) {
      ADD_FAILURE() << compiled.error();
      std::abort();
    }
    return *compiled;
  }();
  return m;
}

std::vector<double> expected_sma(const std::vector<double>& closes, std::size_t period) {
  std::vector<double> out(closes.size(), NAN);
  for (std::size_t i = 0; i < closes.size(); ++i) {
    // Tested before the subtraction below, since i + 1 - period is unsigned and would wrap. With
    // period 3, bars 0 and 1 stay NaN and bar 2 averages closes 0 to 2.
    if (i + 1 < period) continue;
    double s = 0;
    for (std::size_t k = i + 1 - period; k <= i; ++k) s += closes[k];
    out[i] = s / period;
  }
  return out;
}

void expect_series(const std::vector<double>& got, const std::vector<double>& want) {
  // A size mismatch leaves this helper before anything is indexed, but the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // NaN equals nothing, itself included, so the bars before the first full window need their own
    // check.
    if (std::isnan(want[i])) EXPECT_TRUE(std::isnan(got[i])) << i;
    else EXPECT_DOUBLE_EQ(got[i], want[i]) << i;
  }
}

std::vector<double> closes_of(int n) {
  std::vector<double> c;
  // Steps of 7 modulo 13 give 1.10, 1.17, 1.11, 1.18 and so on, repeating after 13 bars, so an
  // average taken over a shifted window shows up as a different value.
  for (int i = 0; i < n; ++i) c.push_back(1.1 + 0.01 * ((i * 7) % 13));
  return c;
}

// host_env_string as the market group will define it, for the key "symbol".
HostBodyFactory symbol_body(HostContextHandle ctx) {
  return [ctx](ModuleRole, std::string_view name) -> HostCallback {
    if (name != "host_env_string") return {};
    return [ctx](Caller& c, std::span<const Value> a, std::span<Value> r) {
      auto key = read_guest_text(c, a[0].i32(), a[1].i32()).value_or("");
      // Held while the symbol is copied into guest memory, so code that takes the same mutex
      // cannot change it halfway. The guest uses the result as a length and caps it at its
      // 128-byte buffer.
      std::lock_guard lock(ctx->mutex);
      r[0] = Value::make_i32(write_guest_text(c, a[2].i32(), a[3].i32(), key == "symbol" ? ctx->symbol : ""));
    };
  };
}

TEST(RustModule, RunsAsAStrategy) {
  std::vector<std::string> printed;
  auto ctx = make_host_context("EURUSD", "15m", std::nullopt);
  Linker linker;
  ASSERT_TRUE(build_strategy_linker(linker, "rust-1", ctx,
                                    [&](const ScriptOutput& o) { printed.push_back(o.text); },
                                    symbol_body(ctx)));
  Store store;
  auto inst = linker.instantiate(store, rust_module());
  ASSERT_TRUE(inst) << inst.error();
  ASSERT_TRUE(inst->has_memory());
  ASSERT_TRUE(ensure_memory_pages(*inst, kStrategyMemoryPages));

  const std::uint64_t grid = 1 + kGlobalStateValues;
  const nlohmann::json period = 3, label = "fast";
  // The parameters hold pointers to the two json values above, which must therefore outlive the
  // use of params.
  const StrategyParam params[] = {{ParamType::Int, &period}, {ParamType::String, &label}};
  const int n = 40;
  auto init_args = strategy_init_arguments(*inst, n, grid, params);
  ASSERT_TRUE(init_args) << init_args.error();
  auto init = inst->call("init", *init_args);
  ASSERT_TRUE(init) << init.error();
  EXPECT_EQ((*init)[0], Value::make_i32(1));
  // One line proves three paths at once: the label reached the guest by pointer and length, the
  // symbol came back through host_env_string, and the joined text left through host_print.
  ASSERT_EQ(printed, std::vector<std::string>{"init fast on EURUSD"});

  auto closes = closes_of(n);
  std::vector<double> times;
  for (int i = 0; i < n; ++i) times.push_back(1.7e12 + 9e5 * i);
  ASSERT_TRUE(write_guest_f64s(*inst, kClosesOffset, closes));
  ASSERT_TRUE(write_guest_f64s(*inst, kTimesOffset, times));
  auto tick = inst->call("tick", strategy_tick_arguments(n, grid, 0.00001, 5, 0));
  ASSERT_TRUE(tick) << tick.error();
  auto globals = read_guest_f64_slice(*inst, kStateOffset, 4);
  ASSERT_TRUE(globals);
  // Value 0 was stored by init and has to survive the tick; values 1 to 3 were stored by the tick.
  // The numbers are copied, not computed, so exact comparison is right.
  EXPECT_EQ(*globals, (std::vector<double>{3, 0.00001, 5, times.back()}));
  // Offsets are in bytes, hence the factor 8 per f64. kGlobalStateValues has to agree with the
  // 1024 at which the Rust code splits the state.
  auto slot = read_guest_f64_slice(*inst, kStateOffset + 8 * kGlobalStateValues, n);
  ASSERT_TRUE(slot);
  expect_series(*slot, expected_sma(closes, 3));

  // An incremental tick: only the last bar changes.
  closes.back() = 2.0;
  // Writes the 8 bytes of close 39, at byte 312 of the series. With start index 39 the tick
  // recomputes slot 39 from closes 37 to 39; slots 0 to 38 must still hold the first tick's
  // results for the full comparison to pass.
  ASSERT_TRUE(write_guest_f64s(*inst, kClosesOffset + 8 * (n - 1), std::span(&closes.back(), 1)));
  ASSERT_TRUE(inst->call("tick", strategy_tick_arguments(n, grid, 0.00001, 5, n - 1)));
  slot = read_guest_f64_slice(*inst, kStateOffset + 8 * kGlobalStateValues, n);
  expect_series(*slot, expected_sma(closes, 3));

  // The module grows its own memory; the host sees the new size.
  auto old = inst->call("grow", {Value::make_i32(10)});
  ASSERT_TRUE(old) << old.error();
  // memory.grow returns the size before the growth in pages, which also shows that the memory had
  // exactly kStrategyMemoryPages until now.
  EXPECT_EQ((*old)[0].i32(), static_cast<std::int32_t>(kStrategyMemoryPages));
  EXPECT_EQ(inst->memory_size(), (kStrategyMemoryPages + 10) * kPageSize);

  ASSERT_TRUE(inst->call("exit", {Value::make_i32(kStateOffset), Value::make_i32(0)}));
  EXPECT_EQ(printed.back(), "exit");
}

TEST(RustModule, RunsAsAnIndicator) {
  auto ctx = make_host_context("XAUUSD", "1h", std::nullopt);
  Linker linker;
  ASSERT_TRUE(build_indicator_linker(linker, "XAUUSD::1h::sma::a", ctx, {}));
  Store store;
  auto inst = linker.instantiate(store, rust_module());
  ASSERT_TRUE(inst) << inst.error();
  ASSERT_TRUE(ensure_memory_pages(*inst, kIndicatorMemoryPages));
  const int n = 25;
  auto closes = closes_of(n);
  ASSERT_TRUE(write_guest_f64s(*inst, kClosesOffset, closes));
  IndicatorParam period{IndicatorParam::Kind::Int};
  period.int_value = 4;
  auto args = indicator_call_arguments(*inst, n, 2, 0, 0.01, 2, std::span(&period, 1));
  ASSERT_TRUE(args) << args.error();
  auto calc = inst->call("calculate", *args);
  ASSERT_TRUE(calc) << calc.error();
  auto buf = read_guest_f64_slice(*inst, kTextOffset, kOutputValuesPerCandle * n);
  ASSERT_TRUE(buf) << buf.error();
  EXPECT_EQ((*buf)[0], 1.0);
  // calculate puts 1.0 in value 0 and the averages from value 1 on, so n = 25 bars fill values 0
  // to 25. With period 4 the first three averages are NaN.
  expect_series(std::vector<double>(buf->begin() + 1, buf->begin() + 1 + n), expected_sma(closes, 4));
  EXPECT_TRUE(inst->call("exit", indicator_exit_arguments(2)));
  // The strategy's init does not take the indicator's argument list.
  auto init = inst->call("init", *args);
  // The list is built for calculate's fifteen parameters and init takes five, so the call must
  // fail with the export's own signature in the error.
  ASSERT_FALSE(init);
  EXPECT_NE(init.error().find("export `init` takes (i32, i32, i32, i32, i32)"), std::string::npos)
      << init.error();
}

}  // namespace
}  // namespace zz::wasm

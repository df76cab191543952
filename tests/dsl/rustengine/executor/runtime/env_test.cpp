// The env import table, the two linkers and the text conventions.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "dsl/rustengine/executor/runtime/env_imports.hpp"
#include "dsl/rustengine/executor/runtime/compile_wat.hpp"
#include "dsl/rustengine/executor/runtime/wasm_test_support.hpp"

namespace zz::wasm {
namespace {

using test::compile_wat;

// Writes one param clause and at most one result, so a type with several results would lose all
// but the first. For example {I, I} to nothing gives "(param i32 i32)", no parameters and {I}
// gives " (result i32)", and a type with neither gives an empty text.
std::string wat_type(const FuncType& t) {
  std::string s;
  if (!t.params.empty()) {
    s += "(param";
    for (auto p : t.params) s += fmt::format(" {}", val_type_name(p));
    s += ")";
  }
  if (!t.results.empty()) s += fmt::format(" (result {})", val_type_name(t.results[0]));
  return s;
}

// A module importing the given env names with the table's types.
std::string importing(const std::vector<std::string_view>& names) {
  // Each name must be known to env_import_type, since its result is dereferenced unchecked. A name
  // without a type needs its module written by hand, as the host_native_calculate test does.
  std::string s = "(module\n";
  for (auto n : names)
    s += fmt::format("  (import \"env\" \"{}\" (func {}))\n", n, wat_type(*env_import_type(n)));
  return s + ")";
}

TEST(EnvTable, HasEveryNameWithItsExactType) {
  const auto& table = env_import_table();
  // The table size is the sum of the group counts checked below: 6 + 12 + 13 + 25 + 13 = 69. An
  // entry added to the table changes this number, its group's count and the linker sizes in the
  // next test.
  ASSERT_EQ(table.size(), 69u);
  std::map<HostGroup, int> per_group;
  std::set<std::string_view> names;
  for (const auto& e : table) {
    ++per_group[e.group];
    names.insert(e.name);
  }
  // The set drops repeats, so a size equal to the table's proves that no name is listed twice.
  EXPECT_EQ(names.size(), 69u);
  EXPECT_EQ(per_group[HostGroup::Output], 6);
  EXPECT_EQ(per_group[HostGroup::Market], 12);
  EXPECT_EQ(per_group[HostGroup::Trade], 13);
  EXPECT_EQ(per_group[HostGroup::Query], 25);
  EXPECT_EQ(per_group[HostGroup::Bridge], 13);

  const ValType I = ValType::I32, L = ValType::I64, D = ValType::F64;
  // Each row gives parameter types, then result types. The rows mix i32, i64 and f64 in uneven
  // positions, so two swapped parameters of different types would show; host_trade_sell_stop, for
  // instance, ends in f64, i64 where host_trade_buy ends in f64, f64.
  const std::pair<std::string_view, FuncType> samples[] = {
      {"host_log", {{I, I}, {}}},
      {"host_trade_buy", {{I, I, D, D, D, I, I, D, D}, {I}}},
      {"host_trade_sell_stop", {{I, I, D, D, D, D, I, I, D, L}, {I}}},
      {"host_trade_close", {{I, I, I, D, I, D, I, I}, {I}}},
      {"host_trade_close_partial", {{I, D, I, I, I, I}, {I}}},
      {"host_trade_modify_order", {{I, I, I, D, D, D, D, L, I, I}, {I}}},
      {"host_trade_cancel_all", {{I, I, I, D, I, I, I}, {I}}},
      {"host_order_count", {{}, {I}}},
      {"host_history_deals", {{L, L, D, I, I, I, I}, {I}}},
      {"host_position_double", {{I, I, I}, {D}}},
      {"host_position_avg_price", {{I, I, D, I}, {D}}},
      {"host_symbol_to_currency", {{D, D, I, I}, {D}}},
      {"host_env_string", {{I, I, I, I}, {I}}},
      {"host_get_market_string", {{I, I, I, I, I, I}, {I}}},
      {"host_native_fetch", {{I, I, I, I, I}, {}}},
      {"host_native_feed", {{I, I, I, I, I}, {}}},
      {"host_custom_parameter", {{I, I, I}, {}}},
      {"host_index_fault", {{I, I, L, L, I}, {}}},
      {"host_series_value", {{I, I, I, I, I, I}, {D}}},
      {"host_series_values", {{I, I, I, I, I, I, I}, {I}}},
  };
  // The lookup yields an optional, so a name missing from the table compares unequal and fails
  // here under its own name instead of being dereferenced.
  for (const auto& [name, type] : samples) EXPECT_EQ(env_import_type(name), type) << name;
  EXPECT_FALSE(env_import_type("host_native_calculate"));
}

// Walks the table on the outside and the groups on the inside, so names come out in table order
// whatever the order of the groups. A group passed twice would list its names twice.
std::vector<std::string_view> names_of(std::initializer_list<HostGroup> groups) {
  std::vector<std::string_view> out;
  for (const auto& e : env_import_table())
    for (auto g : groups)
      if (e.group == g) out.push_back(e.name);
  return out;
}

TEST(EnvLinkers, StrategyLinkerDefinesAllAndIndicatorLinkerItsGroups) {
  auto ctx = make_host_context("EURUSD", "1h", std::nullopt);
  Linker strategy;
  ASSERT_TRUE(build_strategy_linker(strategy, "s1", ctx, {}));
  // The 69 table names plus host_log, which is an alias of host_print and not a table entry of its
  // own.
  EXPECT_EQ(strategy.size(), 70u);
  Linker indicator;
  ASSERT_TRUE(build_indicator_linker(indicator, "i1", ctx, {}));
  // Output, market and bridge together: 6 + 12 + 13 = 31. The trade and query groups and the
  // host_log alias are left out.
  EXPECT_EQ(indicator.size(), 31u);
  EXPECT_FALSE(indicator.contains("env", "host_log"));

  auto all = names_of({HostGroup::Output, HostGroup::Market, HostGroup::Trade, HostGroup::Query,
                       HostGroup::Bridge});
  // host_log has to be added by hand because names_of reads only the table, while env_import_type
  // knows its type all the same.
  all.push_back("host_log");
  auto everything = compile_wat(importing(all));
  auto shared = compile_wat(
      importing(names_of({HostGroup::Output, HostGroup::Market, HostGroup::Bridge})));
  {
    Store store;
    // Linking compares names and types, and the module was generated from the table's types.
    // Success therefore shows that every table name is defined with the type the table states.
    auto r = strategy.instantiate(store, everything);
    // gtest evaluates the streamed text only when the check fails, so error() is not asked of a
    // result that holds an instance.
    EXPECT_TRUE(r) << r.error();
  }
  {
    Store store;
    auto r = indicator.instantiate(store, shared);
    EXPECT_TRUE(r) << r.error();
  }

  // What an indicator may not import, and what no linker defines.
  for (std::string_view name : {"host_log", "host_trade_buy", "host_account_double"}) {
    Store store;
    auto r = indicator.instantiate(store, compile_wat(importing({name})));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("unknown import: `env::{}` has not been defined", name));
    // The same import text links against the strategy linker, so the refusal above comes from what
    // the indicator linker defines and not from a badly built module.
    Store s2;
    EXPECT_TRUE(strategy.instantiate(s2, compile_wat(importing({name}))));
  }
  auto calc = compile_wat(R"((module (import "env" "host_native_calculate" (func (param i32 i32)))))");
  for (Linker* l : {&strategy, &indicator}) {
    Store store;
    auto r = l->instantiate(store, calc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unknown import: `env::host_native_calculate` has not been defined");
  }
  // A mistyped import of a defined name.
  Store store;
  // The name exists but returns i32 in the table and f64 here. The linker must report a type
  // conflict, which is a different text from that of an unknown name.
  auto r = strategy.instantiate(
      store, compile_wat(R"((module (import "env" "host_order_count" (func (result f64)))))"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "incompatible import type for `env::host_order_count`");
}

TEST(EnvLinkers, RefusedDefinitionsStopTheirGroup) {
  auto ctx = make_host_context("EURUSD", "1h", std::nullopt);
  {
    Linker linker;
    // Taking host_print beforehand makes the output group collide. The error then carries the
    // builder's prefix in front of the linker's own text, and the size of 1 below shows that
    // nothing was defined besides this one.
    ASSERT_TRUE(linker.define_func("env", "host_print", [](Caller&, std::int32_t, std::int32_t) {}));
    auto r = build_strategy_linker(linker, "s1", ctx, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Linker Bind Error: import of `env::host_print` defined twice");
    EXPECT_FALSE(linker.contains("env", "host_alert"));
    EXPECT_EQ(linker.size(), 1u);
  }
  {
    Linker linker;
    // With the market names already present, the bridge registration gets through its own names
    // and collides only when it goes on to the market group. Nothing is rolled back:
    // host_custom_fetch stays defined after the failure, so a linker that failed to build is left
    // partly filled.
    ASSERT_TRUE(register_market_host_functions(linker, ctx));
    auto r = register_indicator_bridge_host_functions(linker, ctx, "k");
    ASSERT_FALSE(r);  // the market group after the bridge fails unchanged
    EXPECT_EQ(r.error(), "Linker Bind Error: import of `env::host_get_market_double` defined twice");
    EXPECT_TRUE(linker.contains("env", "host_custom_fetch"));
  }
  {
    Linker linker;
    // The alias needs host_print to exist first, so the output group has to be registered before
    // it. Called directly, it returns the linker's text without a prefix; through
    // build_strategy_linker, as in the next block, a failure reads "Linker Alias Error: ...".
    auto r = alias_host_log(linker);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no item named `env::host_print` defined");
  }
  {
    Linker linker;
    ASSERT_TRUE(linker.define_func("env", "host_log", [](Caller&, std::int32_t, std::int32_t) {}));
    auto r = build_strategy_linker(linker, "s1", ctx, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Linker Alias Error: import of `env::host_log` defined twice");
  }
}

// A module that passes pointer and length straight to an output function.
constexpr const char* kOutputModule = R"((module
  (import "env" "host_print" (func $print (param i32 i32)))
  (import "env" "host_log" (func $log (param i32 i32)))
  (import "env" "host_alert" (func $alert (param i32 i32)))
  (import "env" "host_sound" (func $sound (param i32 i32)))
  (import "env" "host_notify" (func $notify (param i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "hello\ff\c3(")
  (func (export "print") (param i32 i32) local.get 0 local.get 1 call $print)
  (func (export "log") (param i32 i32) local.get 0 local.get 1 call $log)
  (func (export "alert") (param i32 i32) local.get 0 local.get 1 call $alert)
  (func (export "sound") (param i32 i32) local.get 0 local.get 1 call $sound)
  (func (export "notify") (param i32 i32) local.get 0 local.get 1 call $notify)))";

TEST(EnvOutput, TextsReachTheSinkByTheTextRule) {
  // Declared before the linker, because the sink passed to it holds a reference to this vector and
  // must not outlive it.
  std::vector<ScriptOutput> got;
  auto ctx = make_host_context("EURUSD", "1h", std::nullopt);
  Linker linker;
  ASSERT_TRUE(build_strategy_linker(linker, "inst-7", ctx,
                                    [&](const ScriptOutput& o) { got.push_back(o); }));
  Store store;
  auto inst = linker.instantiate(store, compile_wat(kOutputModule));
  ASSERT_TRUE(inst) << inst.error();
  // Clears the earlier outputs first, so each case sees only its own. The export call is expected
  // to succeed even for a bad range: an unreadable text is dropped and does not trap the guest.
  auto call = [&](std::string_view f, std::int32_t p, std::int32_t l) {
    got.clear();
    auto r = inst->call(f, {Value::make_i32(p), Value::make_i32(l)});
    EXPECT_TRUE(r) << r.error();
  };
  struct Case {
    std::string_view fn;
    std::int32_t ptr, len;
    std::optional<std::string> text;
    OutputKind kind;
  };
  // The alert case reads 8 bytes from 16: "hello", then FF, C3 and "(". FF is invalid, C3 lacks
  // its continuation byte, and each becomes one U+FFFD. Address 65535 is the last byte of the
  // single 65536-byte page, so length 1 gives one zero byte and length 2 is refused. An empty text
  // is still delivered, unlike nullopt, which means no output. host_log arrives as Print because
  // it is an alias.
  const Case cases[] = {
      {"print", 16, 5, "hello", OutputKind::Print},
      {"log", 16, 5, "hello", OutputKind::Print},
      {"alert", 16, 8, "hello\xEF\xBF\xBD\xEF\xBF\xBD(", OutputKind::Alert},
      {"sound", 0, 0, "", OutputKind::Sound},
      {"notify", 65535, 1, std::string(1, '\0'), OutputKind::Notify},
      {"print", 65535, 2, std::nullopt, OutputKind::Print},   // one byte beyond the memory
      {"print", 16, -1, std::nullopt, OutputKind::Print},     // negative length
      {"print", -16, 4, std::nullopt, OutputKind::Print},     // negative pointer
  };
  for (const auto& c : cases) {
    call(c.fn, c.ptr, c.len);
    if (!c.text) {
      EXPECT_TRUE(got.empty()) << c.fn << " " << c.ptr << " " << c.len;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.fn;
    EXPECT_EQ(got[0].text, *c.text);
    EXPECT_EQ(got[0].kind, c.kind);
    EXPECT_EQ(got[0].role, ModuleRole::Strategy);
    EXPECT_EQ(got[0].instance, "inst-7");
  }
}

// A module's own failure ends the call with its text as the reason, from a
// strategy's linker and an indicator's alike.
TEST(EnvOutput, ModuleFailureEndsTheCallInItsWords) {
  auto ctx = make_host_context("EURUSD", "1h", std::nullopt);
  // The text is exactly 26 bytes long, matching the length passed to $fail. The trailing i32.const
  // 7 would be the result if the guest ran on after the failure, so an error in its place shows
  // that the call ended there.
  constexpr const char* kFailing = R"((module
    (import "env" "host_fail" (func $fail (param i32 i32)))
    (memory (export "memory") 1) (data (i32.const 0) "Division by zero at line 3")
    (func (export "go") (result i32) i32.const 0 i32.const 26 call $fail i32.const 7)))";
  Linker strategy, indicator;
  ASSERT_TRUE(build_strategy_linker(strategy, "s1", ctx, {}));
  ASSERT_TRUE(build_indicator_linker(indicator, "i1", ctx, {}));
  for (Linker* l : {&strategy, &indicator}) {
    Store store;
    auto inst = l->instantiate(store, compile_wat(kFailing));
    ASSERT_TRUE(inst) << inst.error();
    auto r = inst->call("go", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Division by zero at line 3");
    // The instance stays usable: the next call fails the same way, no worse.
    auto again = inst->call("go", {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Division by zero at line 3");
  }
}

TEST(EnvOutput, IndicatorOutputCarriesTheInstanceKey) {
  std::vector<ScriptOutput> got;
  auto ctx = make_host_context("EURUSD", "1h", std::nullopt);
  Linker linker;
  // The second argument comes back unchanged as the output's instance, with its "::" separators
  // neither split nor shortened.
  ASSERT_TRUE(build_indicator_linker(linker, "EURUSD::1h::a::b", ctx,
                                     [&](const ScriptOutput& o) { got.push_back(o); }));
  Store store;
  auto inst = linker.instantiate(store, compile_wat(R"((module
    (import "env" "host_notify" (func $n (param i32 i32)))
    (memory (export "memory") 1) (data (i32.const 0) "hi")
    (func (export "go") i32.const 0 i32.const 2 call $n)))"));
  ASSERT_TRUE(inst) << inst.error();
  ASSERT_TRUE(inst->call("go", {}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].role, ModuleRole::Indicator);
  EXPECT_EQ(got[0].kind, OutputKind::Notify);
  EXPECT_EQ(got[0].instance, "EURUSD::1h::a::b");
  EXPECT_EQ(got[0].text, "hi");
}

// host_env_string as the market group will define it: the context's symbol for "symbol".
HostBodyFactory env_string_body(HostContextHandle ctx) {
  // The handle is captured by value at both levels, since the factory and the callbacks it returns
  // are used after this function's parameter is gone.
  return [ctx](ModuleRole, std::string_view name) -> HostCallback {
    // An empty callback means that this factory has no body for the name; the linker then keeps
    // its placeholder, which the mkt export checks in the test below.
    if (name != "host_env_string") return {};
    return [ctx](Caller& c, std::span<const Value> a, std::span<Value> r) {
      // Arguments 0 and 1 are the key's pointer and length, 2 and 3 the output's pointer and
      // capacity. A key that cannot be read becomes an empty one, which matches no name and so
      // gives an empty value.
      auto key = read_guest_text(c, a[0].i32(), a[1].i32()).value_or("");
      std::string value;
      {
        // The lock covers only the copy of the symbol. The guest's memory is written after it is
        // released, so the context is not held during that work.
        std::lock_guard lock(ctx->mutex);
        value = key == "symbol" ? ctx->symbol : "";
      }
      r[0] = Value::make_i32(write_guest_text(c, a[2].i32(), a[3].i32(), value));
    };
  };
}

TEST(EnvText, TextResultsAreCutToTheCapacityAndWrittenOnlyWhenTheyFit) {
  auto ctx = make_host_context("EURUSD", "1h", std::nullopt);
  Linker linker;
  ASSERT_TRUE(build_indicator_linker(linker, "k", ctx, {}, env_string_body(ctx)));
  Store store;
  auto inst = linker.instantiate(store, compile_wat(R"((module
    (import "env" "host_env_string" (func $env (param i32 i32 i32 i32) (result i32)))
    (import "env" "host_get_market_double" (func $mkt (param i32 i32 i32 i32) (result f64)))
    (memory (export "memory") 1) (data (i32.const 0) "symbol")
    (func (export "env") (param i32 i32) (result i32)
      i32.const 0 i32.const 6 local.get 0 local.get 1 call $env)
    (func (export "mkt") (result f64) i32.const 0 i32.const 0 i32.const 0 i32.const 6 call $mkt)))"));
  ASSERT_TRUE(inst) << inst.error();
  struct Case {
    std::int32_t out_ptr, cap, returned;
    std::string written;  // at out_ptr afterwards
  };
  // Capacity 3 cuts "EURUSD" to "EUR", a negative capacity does not cut, and 0 writes nothing. The
  // count returned is that of the cut text even when it could not be written: at 65534 three bytes
  // would end one past the 65536-byte memory, so 3 comes back and the memory stays untouched. A
  // caller cannot tell from the count alone that the text was stored.
  const Case cases[] = {
      {100, 3, 3, "EUR"},      {200, 128, 6, "EURUSD"}, {300, -1, 6, "EURUSD"},
      {400, 0, 0, ""},         {65534, 3, 3, ""},       {70000, 3, 3, ""},
      {-4, 6, 6, ""},
  };
  for (const auto& c : cases) {
    auto r = inst->call("env", {Value::make_i32(c.out_ptr), Value::make_i32(c.cap)});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)[0].i32(), c.returned) << c.out_ptr;
    if (c.out_ptr >= 0 && c.out_ptr < 65530) {
      // Eight bytes hold the longest text, 6 bytes, and the byte after it. Fresh guest memory is
      // zero and the cases lie 100 bytes apart, so a nonzero byte there can only come from writing
      // past the count.
      std::vector<std::uint8_t> buf(8);
      ASSERT_TRUE(inst->read_memory(c.out_ptr, buf));
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + c.written.size()), c.written);
      EXPECT_EQ(buf[c.written.size()], 0) << "wrote beyond the count at " << c.out_ptr;
    } else if (c.out_ptr == 65534) {
      std::vector<std::uint8_t> buf(2);
      ASSERT_TRUE(inst->read_memory(65534, buf));
      // Both bytes that lie inside the memory must still be zero: a text that does not fit is
      // refused whole and not written up to the edge.
      EXPECT_EQ(buf, (std::vector<std::uint8_t>{0, 0}));
    }
  }
  // The placeholder bodies of the other names return zero.
  EXPECT_EQ(inst->call("mkt", {}).value()[0].f64(), 0.0);

  // Without a memory export a text result is 0 and nothing is read.
  Store s2;
  // The same linker serves a second store, and the output range 0 to 3 would be valid if the
  // module had a memory, so the 0 comes from the missing export alone.
  auto bare = linker.instantiate(s2, compile_wat(R"((module
    (import "env" "host_env_string" (func $env (param i32 i32 i32 i32) (result i32)))
    (func (export "env") (result i32) i32.const 0 i32.const 6 i32.const 0 i32.const 3 call $env)))"));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->call("env", {}).value()[0].i32(), 0);
}

TEST(EnvText, Utf8LossyReplacesEachMaximalInvalidPart) {
  // EF BF BD is U+FFFD in UTF-8. A cut but so far valid sequence counts as one part, so E2 82
  // gives one mark. ED allows only 80 to 9F next, so in ED A0 80 each byte is invalid by itself
  // and gives three; F4 allows at most 8F, so F4 90 80 80 gives four. The literal "a\xFF" "b" is
  // split because the hex escape would otherwise take in the b.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                         // truncated 3-byte sequence: one
      {"\xE2\x82(", "\xEF\xBF\xBD("},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out);
}

}  // namespace
}  // namespace zz::wasm

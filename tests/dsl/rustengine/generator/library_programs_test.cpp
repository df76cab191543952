// Programs made from the whole native library the checker knows, under a
// fixed seed: every call of every built-in function and namespace member,
// among declarations, fixed arrays, series parameters, structs, proxies and
// enums, grouped into a few large modules. What the checker accepts must
// generate, build with rustc, instantiate and run once without a trap; what
// it refuses must be refused with a positioned finding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <random>
#include <set>

#include <fmt/format.h>

#include "dsl/rustengine/generator/helpers.hpp"
#include "dsl/rustengine/generator/modules.hpp"
#include "dsl/rustengine/generator/wasm_harness.hpp"
#include "dsl/semantic/symbol_table.hpp"

namespace zz::codegen::testing {
namespace {

// A literal of type `t`, or none where the library takes something no
// literal spells.
std::optional<std::string> argument_of(const ZuveType& t, std::mt19937& rng) {
  std::uniform_int_distribution<int> small(1, 9);
  switch (t.kind) {
    case TypeKind::Int:
    case TypeKind::Enum: return std::to_string(small(rng));
    case TypeKind::Double: return fmt::format("{}.5", small(rng));
    case TypeKind::Bool: return std::string(small(rng) % 2 ? "true" : "false");
    case TypeKind::String: return std::string("\"EURUSD\"");
    case TypeKind::Datetime: return std::string("0");
    case TypeKind::Color: return std::string("\"red\"");
    case TypeKind::Timeframe: return std::string("\"H1\"");
    case TypeKind::Array:
    case TypeKind::Vector:
      if (!t.elements.empty() && t.element().is(TypeKind::Double)) return std::string("xs");
      return std::nullopt;
    case TypeKind::Series:
    case TypeKind::Unknown: return std::string("close()");
    default: return std::nullopt;
  }
}

struct Snippet {
  std::string name, text;
};

// One statement per built-in function: its call with one literal per
// parameter, its value kept in a local of its own.
std::vector<Snippet> library_calls(std::mt19937& rng) {
  semantic::SymbolTable table;
  std::set<std::string> seen;
  std::vector<Snippet> out;
  std::vector<const semantic::SymbolInfo*> infos;
  for (const auto& [key, info] : table.globals()) infos.push_back(&info);
  std::sort(infos.begin(), infos.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const auto* info : infos) {
    // A value of a namespace of the library (an option constant, a side, a
    // timeframe) read as it is.
    const ZuveType& t = info->symbol_type;
    if (info->is_builtin && info->name.find('.') != std::string::npos && !t.is(TypeKind::Function) &&
        !t.is(TypeKind::Namespace) && !t.is(TypeKind::Custom) &&
        !t.is(TypeKind::Unknown) && seen.insert(info->name).second) {
      out.push_back({info->name, fmt::format("auto v{} = {};", out.size(), info->name)});
      continue;
    }
    if (!info->is_builtin || !info->symbol_type.is(TypeKind::Function) || !seen.insert(info->name).second) continue;
    std::vector<std::string> args;
    bool ok = true;
    for (const auto& p : info->symbol_type.parameters) {
      // Load names the proxy it binds and the indicator file.
      // A time-of-day range is given times of day: any other text fails
      // the call in words, as it must.
      auto a = info->name == "Load"           ? std::optional<std::string>("\"p1\", \"indicators/p1.tbc\"")
               : info->name == "Time.InRange" ? std::optional<std::string>("\"09:30\"")
                                              : argument_of(p.param_type, rng);
      if (!a) ok = false;
      else args.push_back(*a);
    }
    if (!ok) continue;
    const std::string call = fmt::format("{}({})", info->name, fmt::join(args, ", "));
    const ZuveType& r = info->symbol_type.return_type();
    out.push_back({info->name, !r.is(TypeKind::Void) ? fmt::format("auto v{} = {};", out.size(), call) : call + ";"});
    // Kept in a local of the type the library gives its result, too.
    if (r.is(TypeKind::Int) || r.is(TypeKind::Double) || r.is(TypeKind::Bool) || r.is(TypeKind::String) ||
        r.is(TypeKind::Datetime))
      out.push_back({info->name, fmt::format("{} v{} = {};", semantic::type_spelling(r), out.size(), call)});
  }
  return out;
}

// Every member of the position, order and deal namespaces read from a ticket
// held in each way a trader holds one (a local declared with `auto`, with
// its namespace's name, a list and its element, the library's own value),
// into a local of its result type.
std::vector<Snippet> ticket_reads() {
  struct Form {
    const char* ns;
    const char* before;
    const char* value;
  };
  static const Form kForms[] = {
      {"Position", "auto p = Trade.Positions()[0];", "p"},
      {"Position", "Position p = Trade.Positions()[0];", "p"},
      {"Position", "auto ps = Trade.Positions();", "ps[len(ps) - 1]"},
      {"Position", "auto p = Trade.Positions()[0]; auto q = p;", "q"},
      {"Position", "", "Trade.Positions()[0]"},
      {"Order", "auto o = Trade.Orders()[0];", "o"},
      {"Order", "auto os = History.Orders(0, 0, 11, _Symbol);", "os[0]"},
      {"Deal", "Deal d[] = History.Deals(0, 0, 11, _Symbol);", "d[0]"},
      {"Deal", "auto d = History.Deals.last();", "d"},
      {"Deal", "auto k = History.Deals(0, 0, 11, _Symbol); auto d = k[0];", "d"},
      {"Deal", "", "History.Deals.first()"},
  };
  semantic::SymbolTable table;
  std::vector<const semantic::SymbolInfo*> members;
  for (const auto& [key, info] : table.globals())
    if (key == info.name && info.symbol_type.is(TypeKind::Function)) members.push_back(&info);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::vector<Snippet> out;
  for (const Form& f : kForms)
    for (const auto* m : members) {
      if (!m->name.starts_with(std::string(f.ns) + ".")) continue;
      const auto& r = m->symbol_type.return_type();
      out.push_back({fmt::format("{} / {}", f.value, m->name),
                     fmt::format("if (true) {{ {} {} v = {}.{}(); }}", f.before,
                                 r.is(TypeKind::Unknown) ? "auto" : semantic::type_spelling(r), f.value,
                                 m->name.substr(std::strlen(f.ns) + 1))});
    }
  // The trade calls take a ticket as it is held, straight from its list too.
  for (const Form& f : kForms) {
    const std::string ns = f.ns;
    if (ns == "Deal") continue;
    out.push_back({fmt::format("{} / trade call", f.value),
                   fmt::format("if (true) {{ {} {}; }}", f.before,
                               ns == "Position" ? fmt::format("Trade.Close({0}); Trade.Modify({0}, _Symbol, 1.1, 1.2)", f.value)
                                                : fmt::format("Trade.CancelOrder({})", f.value))});
  }
  // The length of each list of tickets, by every name it has.
  for (const char* list : {"Trade.Positions()", "Trade.Orders()", "History.Deals(0, 0, 11, _Symbol)",
                           "History.Orders(0, 0, 11, _Symbol)"})
    out.push_back({list, fmt::format("if (true) {{ auto l = {0}; int n = l.Count() + l.Size() + l.length() + len(l) + "
                                     "{0}.size(); }}",
                                     list)});
  return out;
}

std::string strategy_of(const std::vector<std::string>& body) {
  return "Tick() {\n    double xs[] = [1, 2, 3];\n    " + fmt::format("{}", fmt::join(body, "\n    ")) + "\n}\n";
}
std::string indicator_of(const std::vector<std::string>& body) {
  return "calculate {\n    double xs[] = [1, 2, 3];\n    " + fmt::format("{}", fmt::join(body, "\n    ")) +
         "\n    return close(0);\n}\n";
}

// The constructs around the library calls: enums, structs with methods,
// fixed and open arrays, a series parameter, state of every kind, and (in
// strategies) a proxy with a struct result read in another case.
const char* kStrategyHead = R"(enum Mode { Fast = 1, Slow = 2 }
struct Acc {
    double total = 0;
    int count = 0;
    function double mean() { return this.count == 0 ? 0 : this.total / this.count; }
}
struct Band {
    double Upper = 0;
    double Lower = 0;
}
state {
    int n = 0;
    double ring[4];
    int hits[3];
    series double trail;
    string note = "";
    bool flag = false;
    datetime seen = 0;
}
double change(series double s) { return s(0) - s(1); }
bands.calculate {
    return Band { Upper: close(0) + 1, Lower: close(0) - 1 };
}
)";
const char* kIndicatorHead = R"(parameters {
    int period = 5;
    double scale = 1.5;
    string label = "x";
    bool on = true;
}
enum Mode { Fast = 1, Slow = 2 }
struct Acc {
    double total = 0;
    int count = 0;
}
state {
    int n = 0;
    double ring[4];
    series double trail;
    string note = "";
}
double change(series double s) { return s(0) - s(1) + period; }
)";
const char* kCommonBody = R"(    double xs[] = [1, 2, 3];
    double fixed[3];
    fixed[2] = xs[1] + change(close());
    ring[n % 4] = close(0);
    n = n + 1;
    note = note + "a";
    Acc a = Acc { total: 1, count: 2 };
    int m = Mode.Slow;
    for (int i = 0; i < 3; i++) { a.total += xs[i]; }
    while (m > 0) { m--; if (m == 1) { continue; } }
    try { if (a.total > 100) { throw "big"; } } catch (string e) { Print(e); } finally { n += 0; }
    bool cross = CrossOver(close(), open()) || Rising(close(), 2);
    double top = Highest(high(), 5) - Lowest(low(), 5);
    string tf = Timeframe.H1;
)";

struct Module {
  bool strategy;
  std::string source;
};

// Every member of every namespace misspelt, and called with more arguments
// than it takes: the checker refuses each at a position, so none reaches the
// code generator or rustc.
TEST(LibraryPrograms, MisspeltMembersAndExtraArgumentsNeverReachTheGenerator) {
  semantic::SymbolTable table;
  std::size_t tried = 0;
  for (const auto& [key, info] : table.globals()) {
    if (key != info.name || !info.is_builtin || info.name.find('.') == std::string::npos) continue;
    std::vector<std::string> exprs;
    if (!table.lookup(info.name + "x")) exprs.push_back(info.name + "x()");
    if (info.symbol_type.is(TypeKind::Function) && !info.symbol_type.is_variadic) {
      std::vector<std::string> args(info.symbol_type.parameters.size() + 4, "1");
      exprs.push_back(fmt::format("{}({})", info.name, fmt::join(args, ", ")));
    }
    for (const auto& e : exprs)
      for (const bool strategy : {true, false}) {
        const std::string body = "    auto v = " + e + ";";
        auto c = semantic::testing::check_text(strategy ? strategy_of({body}) : indicator_of({body}));
        ASSERT_FALSE(c.result) << e << " was accepted";
        EXPECT_TRUE(c.result.error().front().position()) << e << ": " << semantic::testing::messages(c);
        ++tried;
      }
  }
  EXPECT_GT(tried, 600u);
}

TEST(LibraryPrograms, AcceptedProgramsGenerateBuildAndRun) {
  if (!wasm_toolchain_present()) GTEST_SKIP() << "no /usr/bin/rustc with the wasm32-unknown-unknown library";
  std::mt19937 rng(20261215);
  std::vector<std::string> failures, strategy_calls, indicator_calls;
  auto snippets = library_calls(rng);
  for (auto& t : ticket_reads()) snippets.push_back(std::move(t));
  for (const auto& s : snippets) {
    for (const bool strategy : {true, false}) {
      const std::string src = strategy ? strategy_of({s.text}) : indicator_of({s.text});
      auto c = semantic::testing::check_text(src);
      if (!c.result) {
        const std::string m = semantic::testing::messages(c);
        if (c.result.error().empty() || !c.result.error().front().position())
          failures.push_back(s.name + " refused without a position: " + m + c.front_end_error);
        continue;
      }
      auto text = generate_rust_source(*c.result, false);
      if (!text) {
        failures.push_back(fmt::format("{} ({}): {}", s.name, strategy ? "strategy" : "indicator", text.error()));
        continue;
      }
      (strategy ? strategy_calls : indicator_calls).push_back(s.text);
    }
  }
  ASSERT_TRUE(failures.empty()) << fmt::format("{}", fmt::join(failures, "\n"));

  // A few large modules, the calls in a seeded order.
  std::vector<Module> modules;
  const auto group = [&](std::vector<std::string> calls, bool strategy) {
    std::shuffle(calls.begin(), calls.end(), rng);
    const std::size_t per = (calls.size() + 1) / 2;
    for (std::size_t from = 0; from < calls.size(); from += per) {
      std::string body = kCommonBody;
      if (strategy) body += "    double w = bands.upper - bands.LOWER;\n    trail[0] = w;\n";
      for (std::size_t k = from; k < std::min(from + per, calls.size()); ++k) body += "    " + calls[k] + "\n";
      modules.push_back({strategy, strategy ? std::string(kStrategyHead) + "Tick() {\n" + body + "}\n"
                                            : std::string(kIndicatorHead) + "calculate {\n" + body +
                                                  "    return close(0);\n}\n"});
    }
  };
  group(strategy_calls, true);
  group(indicator_calls, false);

  std::vector<std::string> sources;
  for (const auto& m : modules) {
    auto c = semantic::testing::check_text(m.source);
    ASSERT_TRUE(c.result.has_value()) << semantic::testing::messages(c) << c.front_end_error << "\n" << m.source;
    auto text = generate_rust_source(*c.result, false);
    ASSERT_TRUE(text) << text.error() << "\n" << m.source;
    sources.push_back(*text);
  }
  // Two builds at a time: the machine is shared.
  std::vector<std::expected<std::vector<std::uint8_t>, std::string>> built(sources.size());
  for (std::size_t start = 0; start < sources.size(); start += 2) {
    std::vector<std::future<std::expected<std::vector<std::uint8_t>, std::string>>> jobs;
    for (std::size_t k = start; k < std::min(start + 2, sources.size()); ++k)
      jobs.push_back(std::async(std::launch::async, [&, k] { return build_wasm_module(sources[k], "library"); }));
    for (std::size_t k = start; k < std::min(start + 2, sources.size()); ++k) built[k] = jobs[k - start].get();
  }

  constexpr std::size_t kBars = 64;
  for (std::size_t k = 0; k < modules.size(); ++k) {
    ASSERT_TRUE(built[k]) << built[k].error() << "\n" << modules[k].source;
    auto module = wasm::wasm_engine().compile(*built[k]);
    ASSERT_TRUE(module) << module.error();
    // Every host function answers zero of its result type.
    wasm::Linker linker;
    for (const auto& im : module->imports()) {
      if (im.kind != wasm::ExternKind::Func) continue;
      const auto type = im.func_type;
      ASSERT_TRUE(linker.define(im.module, im.name, im.func_type,
                                [type](wasm::Caller&, std::span<const wasm::Value>, std::span<wasm::Value> results) {
                                  for (std::size_t r = 0; r < results.size(); ++r)
                                    results[r] = type.results[r] == wasm::ValType::F64   ? wasm::Value::make_f64(0)
                                                 : type.results[r] == wasm::ValType::I64 ? wasm::Value::make_i64(0)
                                                                                         : wasm::Value::make_i32(0);
                                }));
    }
    wasm::Store store;
    auto inst = linker.instantiate(store, *module);
    ASSERT_TRUE(inst) << inst.error();
    auto size = inst->memory_size();
    ASSERT_TRUE(size);
    ASSERT_TRUE(inst->grow_memory(64));
    const std::uint64_t base = *size, state_len = 1024 + 8 * kBars, state = base,
                        candles = state + state_len * 8, result = candles + 6 * kBars * 8;
    std::vector<std::uint8_t> zero(state_len * 8, 0);
    ASSERT_TRUE(inst->write_memory(state, zero));
    for (std::size_t s = 0; s < 6; ++s) {
      std::vector<double> v(kBars);
      for (std::size_t i = 0; i < kBars; ++i) v[i] = s == 5 ? 1.7e12 + 60000.0 * i : 1.1 + 0.001 * ((i * 7 + s) % 13);
      std::vector<std::uint8_t> raw(v.size() * 8);
      std::memcpy(raw.data(), v.data(), raw.size());
      ASSERT_TRUE(inst->write_memory(candles + s * kBars * 8, raw));
    }
    const auto at = [&](std::size_t s) { return I32(candles + s * kBars * 8); };
    if (modules[k].strategy) {
      auto init = inst->call("init", {I32(state), I32(state_len)});
      ASSERT_TRUE(init) << init.error() << "\n" << modules[k].source;
      auto tick = inst->call("tick", {at(0), at(1), at(2), at(3), at(4), at(5), I32(kBars), I32(state), I32(state_len),
                                      F64(0.001), I32(3), I32(0)});
      ASSERT_TRUE(tick) << tick.error() << "\n" << modules[k].source;
    } else {
      auto calc = inst->call("calculate", {at(0), at(1), at(2), at(3), at(4), I32(kBars), I32(result), I32(20 * kBars),
                                           I32(0), at(5), F64(0.001), I32(3), I32(state), I32(state_len), I32(5),
                                           F64(1.5), I32(0), I32(0), I32(1)});
      ASSERT_TRUE(calc) << calc.error() << "\n" << modules[k].source;
    }
  }
}

}  // namespace
}  // namespace zz::codegen::testing

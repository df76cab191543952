/*
 * Describes the functions a guest module can import from "env" and defines them on a Linker. One
 * table holds the name, type and group of each import, and every definition takes its type from
 * there, so a supplied body cannot be bound under a different signature. Output and failure
 * functions have their bodies here, while market, trade, query and bridge bodies come from a
 * HostBodyFactory, with a placeholder for names it leaves empty. The two build functions run the
 * registering operations in a fixed order and return at the first error. The host_log alias comes
 * last because it refers to host_print.
 */
#include "dsl/rustengine/executor/runtime/env_imports.hpp"

#include "base/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace zz::wasm {
namespace {

constexpr ValType I = ValType::I32;
constexpr ValType L = ValType::I64;
constexpr ValType D = ValType::F64;

// The entry keeps the name as a string_view, so the characters must outlive the table; string
// literals do. Without a fourth argument the function returns nothing to the guest.
EnvImport fn(std::string_view name, HostGroup g, std::vector<ValType> params,
             std::vector<ValType> results = {}) {
  return EnvImport{name, FuncType{std::move(params), std::move(results)}, g};
}

// The group of an entry decides which registering operation defines it. Market, Trade, Query and
// Bridge entries are picked up by bind_group without further work. Output entries are not: each
// needs its own bind_one or bind_output call below, or the name stays undefined.
std::vector<EnvImport> make_table() {
  using G = HostGroup;
  const auto O = G::Output, M = G::Market, T = G::Trade, Q = G::Query, B = G::Bridge;
  return {
      fn("host_print", O, {I, I}),
      fn("host_alert", O, {I, I}),
      fn("host_sound", O, {I, I}),
      fn("host_notify", O, {I, I}),
      // Fails the call in progress with the module's own words.
      fn("host_fail", O, {I, I}),
      // Fails the call in progress at an index past either end of a list:
      // (name_ptr, name_len, index, length, line).
      fn("host_index_fault", O, {I, I, L, L, I}),

      fn("host_get_market_double", M, {I, I, I, I}, {D}),
      fn("host_get_market_int", M, {I, I, I, I}, {I}),
      // Text members of a symbol (base, quote, description...), written as
      // every text result is: (out_ptr, out_len) -> bytes written.
      fn("host_get_market_string", M, {I, I, I, I, I, I}, {I}),
      fn("host_normalize_price", M, {D, I, I}, {D}),
      fn("host_normalize_volume", M, {D, I, I}, {D}),
      fn("host_symbol_to_lots", M, {D, D, I, I}, {D}),
      fn("host_symbol_can_trade", M, {D, I, I}, {I}),
      fn("host_symbol_to_pips", M, {D, I, I}, {D}),
      fn("host_symbol_to_price", M, {D, I, I}, {D}),
      fn("host_symbol_to_currency", M, {D, D, I, I}, {D}),
      fn("host_env_string", M, {I, I, I, I}, {I}),
      fn("host_env_int", M, {I, I}, {I}),

      fn("host_trade_buy", T, {I, I, D, D, D, I, I, D, D}, {I}),
      fn("host_trade_sell", T, {I, I, D, D, D, I, I, D, D}, {I}),
      fn("host_trade_buy_limit", T, {I, I, D, D, D, D, I, I, D, L}, {I}),
      fn("host_trade_sell_limit", T, {I, I, D, D, D, D, I, I, D, L}, {I}),
      fn("host_trade_buy_stop", T, {I, I, D, D, D, D, I, I, D, L}, {I}),
      fn("host_trade_sell_stop", T, {I, I, D, D, D, D, I, I, D, L}, {I}),
      fn("host_trade_close", T, {I, I, I, D, I, D, I, I}, {I}),
      fn("host_trade_close_partial", T, {I, D, I, I, I, I}, {I}),
      fn("host_trade_close_all", T, {I, I, I, D, I, I}, {I}),
      fn("host_trade_modify", T, {I, I, I, D, D, I, I}, {I}),
      fn("host_trade_modify_order", T, {I, I, I, D, D, D, D, L, I, I}, {I}),
      fn("host_trade_cancel_order", T, {I, I, I, I, I}, {I}),
      fn("host_trade_cancel_all", T, {I, I, I, D, I, I, I}, {I}),

      fn("host_position_exists", Q, {I, I, D, I}, {I}),
      fn("host_position_count", Q, {I, I, D, I}, {I}),
      fn("host_position_double", Q, {I, I, I}, {D}),
      fn("host_position_string", Q, {I, I, I, I, I}, {I}),
      fn("host_position_ticket", Q, {I, I, D, I}, {I}),
      // The volume-weighted open price of the positions the filters match.
      fn("host_position_avg_price", Q, {I, I, D, I}, {D}),
      fn("host_position_set_index", Q, {I}, {I}),
      fn("host_position_int", Q, {I, I, I}, {I}),
      fn("host_position_get_ticket", Q, {I}, {I}),
      fn("host_order_count", Q, {}, {I}),
      fn("host_order_get_ticket", Q, {I}, {I}),
      fn("host_order_double", Q, {I, I, I}, {D}),
      fn("host_order_string", Q, {I, I, I, I, I}, {I}),
      fn("host_order_set_index", Q, {I}, {I}),
      fn("host_order_int", Q, {I, I, I}, {I}),
      fn("host_account_double", Q, {I, I}, {D}),
      fn("host_account_int", Q, {I, I}, {I}),
      fn("host_account_string", Q, {I, I, I, I}, {I}),
      fn("host_history_orders", Q, {L, L, D, I, I, I, I}, {I}),
      fn("host_history_deals", Q, {L, L, D, I, I, I, I}, {I}),
      fn("host_deal_double", Q, {I, I, I}, {D}),
      fn("host_deal_string", Q, {I, I, I, I, I}, {I}),
      fn("host_deal_set_index", Q, {I}, {I}),
      fn("host_deal_int", Q, {I, I, I}, {I}),
      fn("host_deal_get_ticket", Q, {I}, {I}),

      fn("host_native_source", B, {I, I}),
      fn("host_native_init", B, {I, I, I, I}),
      fn("host_native_parameter", B, {I, I, I}),
      fn("host_native_bind", B, {I, I, I, I}),
      fn("host_native_fetch", B, {I, I, I, I, I}),
      // (proxy_ptr, proxy_len, feed_ptr, buffers, stride): where the bars of
      // a resumed tick also bring the proxy's newest values.
      fn("host_native_feed", B, {I, I, I, I, I}),
      fn("host_custom_source", B, {I, I}),
      fn("host_custom_init", B, {I, I, I, I}),
      fn("host_custom_parameter", B, {I, I, I}),
      fn("host_custom_bind", B, {I, I, I, I}),
      fn("host_custom_fetch", B, {I, I, I, I, I}),
      // Candles of another timeframe of the strategy's symbol:
      // (sym_ptr, sym_len, tf_ptr, tf_len, column, offset) -> the value
      // (NaN past the oldest); with (column, out_ptr, out_len) -> how many
      // candles there are, the newest out_len written oldest first.
      fn("host_series_value", B, {I, I, I, I, I, I}, {D}),
      fn("host_series_values", B, {I, I, I, I, I, I, I}, {I}),
  };
}

// Linear search that returns a reference into the static table, so the result stays valid after
// the call. An unknown name ends the process instead of giving an error, so names that come from
// outside belong in env_import_type, which answers with nullopt.
const EnvImport& entry(std::string_view name) {
  for (const auto& e : env_import_table())
    if (e.name == name) return e;
  std::abort();  // only called with names of the table
}

// The placeholder body: no effect, zero results (already zeroed by the runtime).
HostCallback placeholder(const HostContextHandle& context) {
  // The body does not read the context, but the captured handle shares ownership of it, so the
  // HostContext lives at least as long as this callback.
  return [context](Caller&, std::span<const Value>, std::span<Value>) {};
}

// The name must be in the table, since entry() looks up its type. The error prefix is added here
// once, and the callers above pass the text on unchanged.
std::expected<void, std::string> bind_one(Linker& linker, std::string_view name, HostCallback cb) {
  auto r = linker.define(kEnvModule, name, entry(name).type, std::move(cb));
  if (!r) return std::unexpected(fmt::format("Linker Bind Error: {}", r.error()));
  return {};
}

// Defines the entries of one group in table order and stops at the first failure. Nothing here
// removes the entries defined before it.
std::expected<void, std::string> bind_group(Linker& linker, HostGroup group, ModuleRole role,
                                            const HostContextHandle& context,
                                            const HostBodyFactory& bodies) {
  for (const auto& e : env_import_table()) {
    if (e.group != group) continue;
    // The factory itself may be an empty std::function, and calling that would throw
    // std::bad_function_call, so it is tested first. An empty factory and an empty callback from a
    // factory both end at the placeholder.
    HostCallback cb = bodies ? bodies(role, e.name) : HostCallback{};
    if (!cb) cb = placeholder(context);
    if (auto r = bind_one(linker, e.name, std::move(cb)); !r) return r;
  }
  return {};
}

// Binds one text function whose only effect is to hand a ScriptOutput to the sink. Role, kind and
// instance are fixed at binding time; only the text comes from the guest.
std::expected<void, std::string> bind_output(Linker& linker, std::string_view name,
                                             OutputKind kind, ModuleRole role,
                                             std::string_view instance,
                                             const HostContextHandle& context, OutputSink sink) {
  // The instance text is copied into a std::string because the callback is kept beyond this call,
  // while the string_view may point at characters that are gone by then.
  return bind_one(linker, name,
              [context, sink, kind, role, instance = std::string(instance)](
                  Caller& caller, std::span<const Value> args, std::span<Value>) {
                auto text = read_guest_text(caller, args[0].i32(), args[1].i32());
                // A text that cannot be read is dropped and the guest goes on without an error.
                // The test is on the optional, not on its content, so an empty text that was read
                // still reaches the sink.
                if (!text || !sink) return;
                sink(ScriptOutput{role, kind, instance, std::move(*text)});
              });
}

// host_fail: the call in progress fails with the text as its reason;
// host_index_fault: with the words of an index past either end of a list.
std::expected<void, std::string> bind_failure(Linker& linker) {
  // Both bodies report by throwing std::runtime_error, so they do not return normally to the
  // guest. They need neither sink nor context, which is why strategy and indicator linkers share
  // them.
  if (auto r = bind_one(linker, "host_fail", [](Caller& caller, std::span<const Value> args, std::span<Value>) {
        auto text = read_guest_text(caller, args[0].i32(), args[1].i32());
        // An unreadable or empty text would leave the exception without a reason, so fixed words
        // take its place.
        throw std::runtime_error(text && !text->empty() ? *text : std::string("the module failed"));
      });
      !r)
    return r;
  return bind_one(linker, "host_index_fault", [](Caller& caller, std::span<const Value> args, std::span<Value>) {
    auto name = read_guest_text(caller, args[0].i32(), args[1].i32());
    // An unreadable name becomes the empty string, which index_fault_text words as "the list"; the
    // fault is still reported with its index, length and line.
    throw std::runtime_error(index_fault_text(name.value_or(""), args[2].i64(), args[3].i64(), args[4].i32()));
  });
}

}  // namespace

std::string index_fault_text(std::string_view name, std::int64_t index, std::int64_t length, std::int32_t line) {
  const std::string list = name.empty() ? std::string("the list") : fmt::format("'{}'", name);
  const std::string at = line > 0 ? fmt::format("line {}", line) : std::string("an unknown line");
  return fmt::format("index {} is {} {} (length {}) at {}", index,
                     index < 0 ? "before the start of" : "past the end of", list, length, at);
}

const std::vector<EnvImport>& env_import_table() {
  // Built on the first call, with initialization that C++ makes thread-safe, and constant
  // afterwards. References handed out by entry() and the names inside therefore stay valid.
  static const std::vector<EnvImport> table = make_table();
  return table;
}

// Gives the type a module must declare for an import, as a copy, or nullopt for an unknown name.
std::optional<FuncType> env_import_type(std::string_view name) {
  // The alias has no table entry of its own, so its type is read from the function it stands for.
  if (name == "host_log") return entry("host_print").type;
  for (const auto& e : env_import_table())
    if (e.name == name) return e.type;
  return std::nullopt;
}

HostContextHandle make_host_context(std::string symbol, std::string timeframe,
                                    std::optional<std::string> account_id) {
  // The fields are set without taking the mutex because no other owner has the handle yet. The
  // three selection indices start at 0 and the bridge pointer is null until something sets it.
  auto c = std::make_shared<HostContext>();
  c->symbol = std::move(symbol);
  c->timeframe = std::move(timeframe);
  c->account_id = std::move(account_id);
  return c;
}

std::string utf8_lossy(std::string_view s) { return base::utf8::lossy(s); }

std::optional<std::string> read_guest_text(const Caller& caller, std::int32_t ptr,
                                           std::int32_t len) {
  // The length arrives signed; converted to size_t, a negative one would become a huge buffer
  // size.
  if (len < 0) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(len), '\0');
  if (!caller.read(ptr, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size())))
    return std::nullopt;
  // Decoding can make the text longer than len, because U+FFFD takes three bytes in UTF-8: a
  // single stray 0xFF byte comes back as three bytes.
  return utf8_lossy(bytes);
}

std::int32_t write_guest_text(const Caller& caller, std::int32_t out_ptr, std::int32_t out_len,
                              std::string_view text) {
  if (!caller.memory_size()) return 0;
  std::size_t n = text.size();
  // Capacity counts bytes, not characters. A text of 10 bytes with out_len 4 gives 4, with out_len
  // 20 gives 10, and with out_len -1 also gives 10.
  if (out_len >= 0) n = std::min(n, static_cast<std::size_t>(out_len));
  // Holds the count to the largest signed 32-bit value, so the cast in the return cannot turn it
  // negative.
  n = std::min<std::size_t>(n, 0x7fffffff);
  (void)caller.write(out_ptr, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), n));
  return static_cast<std::int32_t>(n);
}

// Serves both module kinds. The role only goes to the factory, which may give the same name a
// different body for strategies and indicators.
std::expected<void, std::string> register_market_host_functions(Linker& linker,
                                                                const HostContextHandle& context,
                                                                const HostBodyFactory& bodies,
                                                                ModuleRole role) {
  return bind_group(linker, HostGroup::Market, role, context, bodies);
}

// Trade and query functions are bound together and always with the Strategy role. If a trade entry
// fails, no query entry is tried.
std::expected<void, std::string> register_trade_host_functions(Linker& linker,
                                                               const HostContextHandle& context,
                                                               const HostBodyFactory& bodies) {
  if (auto r = bind_group(linker, HostGroup::Trade, ModuleRole::Strategy, context, bodies); !r)
    return r;
  return bind_group(linker, HostGroup::Query, ModuleRole::Strategy, context, bodies);
}

std::expected<void, std::string> register_strategy_output_host_functions(
    Linker& linker, std::string_view instance_id, const HostContextHandle& context,
    OutputSink sink) {
  // The order decides which name is defined first, and so which one an error reports when several
  // would fail. The indicator version below has the same four names in another order.
  constexpr std::array<std::pair<std::string_view, OutputKind>, 4> kOrder{{
      {"host_print", OutputKind::Print},
      {"host_alert", OutputKind::Alert},
      {"host_sound", OutputKind::Sound},
      {"host_notify", OutputKind::Notify},
  }};
  for (auto [name, kind] : kOrder)
    if (auto r = bind_output(linker, name, kind, ModuleRole::Strategy, instance_id, context, sink);
        !r)
      return r;
  return bind_failure(linker);
}

// Differs from the strategy version in the role stamped on each ScriptOutput and in the order of
// definition.
std::expected<void, std::string> register_indicator_output_host_functions(
    Linker& linker, std::string_view instance_key, const HostContextHandle& context,
    OutputSink sink) {
  constexpr std::array<std::pair<std::string_view, OutputKind>, 4> kOrder{{
      {"host_alert", OutputKind::Alert},
      {"host_sound", OutputKind::Sound},
      {"host_notify", OutputKind::Notify},
      {"host_print", OutputKind::Print},
  }};
  for (auto [name, kind] : kOrder)
    if (auto r =
            bind_output(linker, name, kind, ModuleRole::Indicator, instance_key, context, sink);
        !r)
      return r;
  return bind_failure(linker);
}

std::expected<void, std::string> register_strategy_bridge_host_functions(
    Linker& linker, const HostContextHandle& context, const HostBodyFactory& bodies) {
  return bind_group(linker, HostGroup::Bridge, ModuleRole::Strategy, context, bodies);
}

std::expected<void, std::string> register_indicator_bridge_host_functions(
    Linker& linker, const HostContextHandle& context, std::string_view /*instance_key*/,
    const HostBodyFactory& bodies) {
  // The market group follows here, so a caller that also registered it separately on the same
  // linker would define those names twice.
  if (auto r = bind_group(linker, HostGroup::Bridge, ModuleRole::Indicator, context, bodies); !r)
    return r;
  return register_market_host_functions(linker, context, bodies, ModuleRole::Indicator);
}

// Must run after the output functions, since host_print has to be defined before it can get a
// second name.
std::expected<void, std::string> alias_host_log(Linker& linker) {
  return linker.alias(kEnvModule, "host_print", kEnvModule, "host_log");
}

// After an error the linker still holds whatever was defined up to that point, so it is only
// complete when this returns success.
std::expected<void, std::string> build_strategy_linker(Linker& linker,
                                                       std::string_view instance_id,
                                                       const HostContextHandle& context,
                                                       OutputSink sink,
                                                       const HostBodyFactory& bodies) {
  if (auto r = register_strategy_output_host_functions(linker, instance_id, context, sink); !r)
    return r;
  if (auto r = register_market_host_functions(linker, context, bodies, ModuleRole::Strategy); !r)
    return r;
  if (auto r = register_trade_host_functions(linker, context, bodies); !r) return r;
  if (auto r = register_strategy_bridge_host_functions(linker, context, bodies); !r) return r;
  // alias_host_log returns the linker's bare reason, so the prefix is added here; the bind errors
  // above already carry theirs.
  if (auto r = alias_host_log(linker); !r)
    return std::unexpected(fmt::format("Linker Alias Error: {}", r.error()));
  return {};
}

std::expected<void, std::string> build_indicator_linker(Linker& linker,
                                                        std::string_view instance_key,
                                                        const HostContextHandle& context,
                                                        OutputSink sink,
                                                        const HostBodyFactory& bodies) {
  if (auto r = register_indicator_output_host_functions(linker, instance_key, context, sink); !r)
    return r;
  // This one call binds both the bridge and the market group, which completes the indicator's set.
  return register_indicator_bridge_host_functions(linker, context, instance_key, bodies);
}

// Chains can be nested: chain_bodies(a, chain_bodies(b, c)) asks a, then b, then c, and the first
// non-empty callback wins. If all leave a name empty, bind_group falls back to the placeholder.
HostBodyFactory chain_bodies(HostBodyFactory first, HostBodyFactory then) {
    if (!then) return first;
    // Both factories are moved into the returned one, so it does not depend on the caller's
    // objects. An empty first is allowed and is skipped on each lookup.
    return [first = std::move(first), then = std::move(then)](ModuleRole role, std::string_view name) -> HostCallback {
        if (first)
            if (auto cb = first(role, name)) return cb;
        return then(role, name);
    };
}

}  // namespace zz::wasm

// The "env" import module of compiled strategies and indicators: the import
// table with the exact type of every name, the per-instance HostContext, the
// text conventions shared by all host functions, and the two linkers.
//
// The bodies of the trade, query, market and bridge functions are supplied by
// the executors through a HostBodyFactory; a name without a supplied body gets
// a placeholder that does nothing and returns zero. The output functions are
// complete here and hand every text to the caller's OutputSink.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsl/rustengine/executor/runtime/wasm_runtime.hpp"

namespace zz::wasm {

inline constexpr std::string_view kEnvModule = "env";

enum class HostGroup : std::uint8_t { Output, Market, Trade, Query, Bridge };

struct EnvImport {
  std::string_view name;
  FuncType type;
  HostGroup group;
};

// The 68 defined names in table order (output, market, trade, query, bridge);
// `host_log` is not listed: it is the second name of `host_print`.
const std::vector<EnvImport>& env_import_table();
std::optional<FuncType> env_import_type(std::string_view name);

// One script output collected while an instance runs with an account id.
struct OutputRecord {
  std::string msg;
  std::string lvl;
  std::string source;
  std::int64_t timestamp = 0;
};

// Sub-indicator bridge state; defined by the bridge, held here per instance.
struct BridgeState;

// The record shared by every host function of one instance. Lock `mutex` for
// each access to the fields.
struct HostContext {
  std::mutex mutex;
  std::string symbol;
  std::string timeframe;
  std::optional<std::string> account_id;
  std::vector<OutputRecord> output_log;
  std::int32_t position_index = 0;
  std::int32_t order_index = 0;
  std::int32_t deal_index = 0;
  std::shared_ptr<BridgeState> bridge;
};
using HostContextHandle = std::shared_ptr<HostContext>;

HostContextHandle make_host_context(std::string symbol, std::string timeframe,
                                    std::optional<std::string> account_id);

enum class ModuleRole : std::uint8_t { Strategy, Indicator };
enum class OutputKind : std::uint8_t { Print, Alert, Sound, Notify };

// A text a module wrote through host_print (host_log), host_alert, host_sound
// or host_notify, with the instance text the linker was built for.
struct ScriptOutput {
  ModuleRole role;
  OutputKind kind;
  std::string instance;
  std::string text;
};
// Called on the module's thread, inside the call: must not block for long.
using OutputSink = std::function<void(const ScriptOutput&)>;

// Returns the body of one env function (empty: keep the placeholder).
using HostBodyFactory = std::function<HostCallback(ModuleRole role, std::string_view name)>;

// The bodies of `first`, and those of `then` for the names `first` leaves
// empty. An empty `then` gives `first` unchanged.
HostBodyFactory chain_bodies(HostBodyFactory first, HostBodyFactory then);

// --- Conventions of the host functions -------------------------------------

// The failure of an index past either end of a list, as the call reports it:
// "index 5 is past the end of 'prices' (length 5) at line 7".
std::string index_fault_text(std::string_view name, std::int64_t index, std::int64_t length, std::int32_t line);

// A text argument (pointer and byte length, signed): empty when there is no
// memory or the range is not wholly inside it. Invalid UTF-8 becomes U+FFFD.
std::optional<std::string> read_guest_text(const Caller& caller, std::int32_t ptr,
                                           std::int32_t len);
// A text result: writes min(text length, capacity) bytes at out_ptr (a negative
// capacity sets no limit) when they fit the memory, and returns that count in
// either case; 0 without a memory.
std::int32_t write_guest_text(const Caller& caller, std::int32_t out_ptr, std::int32_t out_len,
                              std::string_view text);
// Decodes bytes as UTF-8, replacing every invalid sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// --- Registering operations (errors: "Linker Bind Error: {}") ---------------

std::expected<void, std::string> register_market_host_functions(
    Linker& linker, const HostContextHandle& context, const HostBodyFactory& bodies = {},
    ModuleRole role = ModuleRole::Strategy);
std::expected<void, std::string> register_trade_host_functions(
    Linker& linker, const HostContextHandle& context, const HostBodyFactory& bodies = {});
std::expected<void, std::string> register_strategy_output_host_functions(
    Linker& linker, std::string_view instance_id, const HostContextHandle& context,
    OutputSink sink);
std::expected<void, std::string> register_strategy_bridge_host_functions(
    Linker& linker, const HostContextHandle& context, const HostBodyFactory& bodies = {});
std::expected<void, std::string> register_indicator_output_host_functions(
    Linker& linker, std::string_view instance_key, const HostContextHandle& context,
    OutputSink sink);
// The ten bridge functions, then the market group.
std::expected<void, std::string> register_indicator_bridge_host_functions(
    Linker& linker, const HostContextHandle& context, std::string_view instance_key,
    const HostBodyFactory& bodies = {});
// Gives env::host_print the second name env::host_log; the error is the
// linker's reason.
std::expected<void, std::string> alias_host_log(Linker& linker);

// The whole strategy linker: output, market, trade and query, bridge, then
// host_log ("Linker Alias Error: {}" when that fails).
std::expected<void, std::string> build_strategy_linker(Linker& linker,
                                                       std::string_view instance_id,
                                                       const HostContextHandle& context,
                                                       OutputSink sink,
                                                       const HostBodyFactory& bodies = {});
// The indicator linker: output, bridge and market; no trade, query or host_log.
std::expected<void, std::string> build_indicator_linker(Linker& linker,
                                                        std::string_view instance_key,
                                                        const HostContextHandle& context,
                                                        OutputSink sink,
                                                        const HostBodyFactory& bodies = {});

}  // namespace zz::wasm

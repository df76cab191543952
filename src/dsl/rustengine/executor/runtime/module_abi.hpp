// The contract between the executors and generated modules: the fixed offsets
// of the candle arrays, the state grid and the texts in the instance's memory,
// the memory size an instance is grown to, and the argument lists of the
// exports init / tick (strategies) and init / calculate / exit (indicators).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dsl/rustengine/executor/runtime/wasm_runtime.hpp"

namespace zz::wasm::abi {

inline constexpr std::uint32_t kClosesOffset = 104'857'600;   // 100 MiB
inline constexpr std::uint32_t kHighsOffset = 157'286'400;    // 150 MiB
inline constexpr std::uint32_t kLowsOffset = 209'715'200;     // 200 MiB
inline constexpr std::uint32_t kOpensOffset = 262'144'000;    // 250 MiB
inline constexpr std::uint32_t kVolumesOffset = 314'572'800;  // 300 MiB
inline constexpr std::uint32_t kTimesOffset = 367'001'600;    // 350 MiB
inline constexpr std::uint32_t kStateOffset = 524'288'000;    // 500 MiB
// Text parameters; an indicator's output buffer begins here too.
inline constexpr std::uint32_t kTextOffset = 1'048'576'000;   // 1000 MiB

inline constexpr std::uint64_t kGlobalStateValues = 1024;  // per strategy grid
inline constexpr std::uint64_t kOutputValuesPerCandle = 20;  // indicator output buffer
inline constexpr std::uint64_t kStrategyMemoryPages = 28'800;
inline constexpr std::uint64_t kIndicatorMemoryPages = 28'801;

// The six candle columns, in the order they are written.
struct CandleColumns {
  std::vector<double> closes, highs, lows, opens, volumes, times;
};
inline constexpr std::uint32_t kColumnOffsets[6] = {kClosesOffset,  kHighsOffset,
                                                    kLowsOffset,    kOpensOffset,
                                                    kVolumesOffset, kTimesOffset};
inline constexpr std::string_view kColumnNames[6] = {"Closes", "Highs",   "Lows",
                                                     "Opens",  "Volumes", "Times"};

// Grows the memory to at least `pages` pages (nothing when it is that large).
std::expected<void, std::string> ensure_memory_pages(Instance& instance, std::uint64_t pages);

// Writes 64-bit floats little-endian at a byte offset (bounds-checked).
std::expected<void, std::string> write_guest_f64s(Instance& instance, std::uint64_t offset,
                                                  std::span<const double> values);
// Reads `count` floats at `offset`; fails with
// "OBB Read: Offset {} + Size {} exceeds Wasm Memory (len {})".
std::expected<std::vector<double>, std::string> read_guest_f64_slice(const Instance& instance,
                                                                     std::uint32_t offset,
                                                                     std::size_t count);
// Writes an indicator's text parameter at the cursor without growing the
// memory ("Out of WASM Memory during string allocation"); returns the text's
// offset and advances the cursor.
std::expected<std::uint32_t, std::string> write_guest_bytes(Instance& instance,
                                                            std::uint32_t& cursor,
                                                            std::span<const std::uint8_t> bytes);

// --- Strategy exports ------------------------------------------------------

// The declared parameter types of a strategy (ParameterType's indices).
enum class ParamType : std::uint8_t { Int = 0, Double, String, Bool, Enum, Color, Timeframe };

struct StrategyParam {
  ParamType type;
  const nlohmann::json* value;  // the user's value; null when missing (counts as 0)
};

// init(state_ptr, state_len, params...) with state_len = max(n, 1) * grid_size.
// Text parameters are written from kTextOffset on, growing the memory when
// needed. Errors: "WASM Memory not found", "Failed to grow WASM memory: {}",
// "Failed to write to WASM memory: {}".
std::expected<std::vector<Value>, std::string> strategy_init_arguments(
    Instance& instance, std::uint64_t candle_count, std::uint64_t grid_size,
    std::span<const StrategyParam> params);
// The same into `args` (its capacity kept): a run that starts over again and
// again allocates nothing once `args` has held the list.
std::expected<void, std::string> strategy_init_arguments_into(Instance& instance,
                                                              std::uint64_t candle_count,
                                                              std::uint64_t grid_size,
                                                              std::span<const StrategyParam> params,
                                                              std::vector<Value>& args);

// The twelve arguments of tick, in place (a run's call allocates nothing).
std::array<Value, 12> strategy_tick_values(std::uint64_t candle_count, std::uint64_t grid_size,
                                           double point, std::int32_t digits,
                                           std::int32_t start_index);
// The same as a list.
std::vector<Value> strategy_tick_arguments(std::uint64_t candle_count, std::uint64_t grid_size,
                                           double point, std::int32_t digits,
                                           std::int32_t start_index);

// --- Indicator exports -----------------------------------------------------

// One parameter value as passed to an indicator.
struct IndicatorParam {
  enum class Kind : std::uint8_t { Int, Double, Bool, Enum, Text } kind;
  std::int32_t int_value = 0;
  double double_value = 0;
  bool bool_value = false;
  std::string text;  // Enum text, or the String, Color or Timeframe text
};

// Text of an Enum value as a signed decimal 32-bit integer ("+"/"-" allowed);
// anything else gives 0.
std::int32_t parse_enum_argument(std::string_view text);

// The 14 fixed arguments of calculate (and init) followed by the parameters;
// texts go through write_guest_bytes from kTextOffset on.
std::expected<std::vector<Value>, std::string> indicator_call_arguments(
    Instance& instance, std::uint64_t candle_count, std::uint64_t state_width,
    std::int32_t start_index, double point, std::int32_t digits,
    std::span<const IndicatorParam> params);

// exit(state_ptr, state_len) of an indicator being removed.
std::vector<Value> indicator_exit_arguments(std::uint64_t grid_size);

}  // namespace zz::wasm::abi

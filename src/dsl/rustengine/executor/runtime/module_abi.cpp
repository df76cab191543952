/*
 * Moves data between the host and a module's linear memory and builds the argument lists for its
 * strategy and indicator entry points. Arguments are positional: a fixed block of offsets, counts
 * and settings, then the parameters in the order given. Text is copied into guest memory from
 * kTextOffset on, one piece after another, and passed as address and byte length. Strategy init
 * grows the memory when a text does not fit, whereas the indicator call returns an error, so its
 * memory must be large enough beforehand.
 */
#include "dsl/rustengine/executor/runtime/module_abi.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace zz::wasm::abi {
namespace {

// Doubles are copied to and from the guest as raw bytes, with no swapping, so the host must use
// the same byte order as WebAssembly.
static_assert(std::endian::native == std::endian::little, "guest memory is little-endian");

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Keeps the low 32 bits. An address from 2147483648 up becomes a negative Value with the same bit
// pattern, which the guest can read as unsigned.
Value i32(std::uint64_t v) { return Value::make_i32(static_cast<std::int32_t>(v)); }

}  // namespace

// The page count is the wanted total, not an increase: with 3 pages present, asking for 5 grows by
// 2 and asking for 2 changes nothing.
std::expected<void, std::string> ensure_memory_pages(Instance& instance, std::uint64_t pages) {
  auto size = instance.memory_size();
  if (!size) return std::unexpected("the module exports no memory");
  const std::uint64_t have = *size / kPageSize;
  // Also keeps the unsigned subtraction below from wrapping around.
  if (have >= pages) return {};
  auto r = instance.grow_memory(pages - have);
  if (!r) return std::unexpected(r.error());
  return {};
}

// The offset is in bytes, not in elements; each value takes 8 bytes.
std::expected<void, std::string> write_guest_f64s(Instance& instance, std::uint64_t offset,
                                                  std::span<const double> values) {
  return instance.write_memory(
      offset, {reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()});
}

std::expected<std::vector<double>, std::string> read_guest_f64_slice(const Instance& instance,
                                                                     std::uint32_t offset,
                                                                     std::size_t count) {
  const std::uint64_t len = instance.memory_size().value_or(0);
  const std::uint64_t size = static_cast<std::uint64_t>(count) * 8;
  // Checked in 64 bits, so offset plus size cannot wrap at 32 bits, and before the vector is
  // allocated. In a memory of 65536 bytes, offset 65528 with count 2 needs 65544 bytes and fails.
  if (static_cast<std::uint64_t>(offset) + size > len)
    return std::unexpected(
        fmt::format("OBB Read: Offset {} + Size {} exceeds Wasm Memory (len {})", offset, size, len));
  std::vector<double> out(count);
  auto r = instance.read_memory(offset, {reinterpret_cast<std::uint8_t*>(out.data()), size});
  if (!r) return std::unexpected(r.error());
  return out;
}

// Copies bytes to the cursor, returns where they start and moves the cursor past them, so repeated
// calls pack texts without gaps or terminators. From cursor 1000, 5 bytes return 1000 and leave
// 1005. On failure the cursor does not move, and the memory is never grown here.
std::expected<std::uint32_t, std::string> write_guest_bytes(Instance& instance,
                                                            std::uint32_t& cursor,
                                                            std::span<const std::uint8_t> bytes) {
  const std::uint64_t len = instance.memory_size().value_or(0);
  if (static_cast<std::uint64_t>(cursor) + bytes.size() > len)
    return std::unexpected("Out of WASM Memory during string allocation");
  if (auto r = instance.write_memory(cursor, bytes); !r)
    return std::unexpected("Out of WASM Memory during string allocation");
  const std::uint32_t at = cursor;
  cursor += static_cast<std::uint32_t>(bytes.size());
  return at;
}

// --- Strategy ----------------------------------------------------------------

namespace {

std::optional<std::int64_t> json_int64(const nlohmann::json& v) {
  // Tested first because the JSON library also reports unsigned numbers as integers, and a value
  // above the int64 maximum would change sign when read as signed.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// An int or enum parameter's value: an integer; for an enum also a float
// (its declared default is written as one) cut toward zero and held to the
// 32-bit range, or the member's number as text.
std::int32_t whole_value(const nlohmann::json& v, bool is_enum) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  if (auto n = json_int64(v)) return static_cast<std::int32_t>(*n);
  // From here on only enums convert; an Int parameter given as a float or text becomes 0.
  if (!is_enum) return 0;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // NaN compares false with both limits below and would reach the cast, which is undefined for
    // it.
    if (std::isnan(d)) return 0;
    // The limits are tested before the cast because converting a double outside the 32-bit range
    // is undefined. 2.9 gives 2, -2.9 gives -2 and 1e12 gives 2147483647.
    return d <= lo ? lo : d >= hi ? hi : static_cast<std::int32_t>(d);
  }
  if (v.is_string()) return parse_enum_argument(v.get_ref<const std::string&>());
  return 0;
}

}  // namespace

std::expected<std::vector<Value>, std::string> strategy_init_arguments(
    Instance& instance, std::uint64_t candle_count, std::uint64_t grid_size,
    std::span<const StrategyParam> params) {
  std::vector<Value> args;
  if (auto r = strategy_init_arguments_into(instance, candle_count, grid_size, params, args); !r)
    return std::unexpected(r.error());
  return args;
}

// Clears and refills the caller's vector, so its capacity can be reused between calls. A String
// parameter adds two values and the other types one: an Int followed by a String gives 2 + 1 + 2 =
// 5 values. After an error the vector holds only part of the list and must not be used.
std::expected<void, std::string> strategy_init_arguments_into(Instance& instance,
                                                              std::uint64_t candle_count,
                                                              std::uint64_t grid_size,
                                                              std::span<const StrategyParam> params,
                                                              std::vector<Value>& args) {
  // Static, so the references taken in the loop have something lasting to bind to when a value is
  // missing or is not text.
  static const nlohmann::json kZero = 0;
  static const std::string kNoText;
  args.clear();
  args.push_back(i32(kStateOffset));
  // Counts at least one candle, so the size does not drop to 0 before data arrives: 0 candles with
  // grid_size 4 give 4.
  args.push_back(i32(std::max<std::uint64_t>(candle_count, 1) * grid_size));
  std::uint64_t cursor = kTextOffset;
  for (const auto& p : params) {
    const nlohmann::json& v = p.value ? *p.value : kZero;
    switch (p.type) {
      case ParamType::Int:
      case ParamType::Enum:
        args.push_back(Value::make_i32(whole_value(v, p.type == ParamType::Enum)));
        break;
      case ParamType::Double:
        args.push_back(Value::make_f64(v.is_number() ? v.get<double>() : 0.0));
        break;
      case ParamType::Bool: {
        std::int32_t b = 0;
        // Booleans and nonzero integers can give 1; floats and text give 0.
        if (v.is_boolean()) b = v.get<bool>() ? 1 : 0;
        else if (auto n = json_int64(v)) b = *n != 0 ? 1 : 0;
        args.push_back(Value::make_i32(b));
        break;
      }
      case ParamType::String: {
        const std::string& text = v.is_string() ? v.get_ref<const std::string&>() : kNoText;
        // Read again for each text, because an earlier one may have grown the memory.
        auto size = instance.memory_size();
        if (!size) return std::unexpected("WASM Memory not found");
        if (*size < cursor + text.size()) {
          const std::uint64_t missing = cursor + text.size() - *size;
          // Rounds up to whole pages: with pages of 65536 bytes, 1 missing byte asks for 1 page
          // and 65537 ask for 2.
          auto g = instance.grow_memory((missing + kPageSize - 1) / kPageSize);
          if (!g) return std::unexpected(fmt::format("Failed to grow WASM memory: {}", g.error()));
        }
        // An empty text writes nothing but still passes the cursor and length 0, so later
        // arguments keep their places.
        if (!text.empty())
          if (auto w = instance.write_memory(cursor, as_bytes(text)); !w)
            return std::unexpected(fmt::format("Failed to write to WASM memory: {}", w.error()));
        args.push_back(i32(cursor));
        args.push_back(i32(text.size()));
        cursor += text.size();
        break;
      }
      case ParamType::Color:
      case ParamType::Timeframe:
        // Takes one slot with 0 whatever the value, which keeps the arguments after it in
        // position.
        args.push_back(Value::make_i32(0));
        break;
    }
  }
  return {};
}

std::vector<Value> strategy_tick_arguments(std::uint64_t n, std::uint64_t grid_size, double point,
                                           std::int32_t digits, std::int32_t start_index) {
  const auto values = strategy_tick_values(n, grid_size, point, digits, start_index);
  return {values.begin(), values.end()};
}

// A fixed-size array, so building the list needs no vector. The columns go closes, highs, lows,
// opens, and the guest tells them apart by position alone.
std::array<Value, 12> strategy_tick_values(std::uint64_t n, std::uint64_t grid_size, double point,
                                           std::int32_t digits, std::int32_t start_index) {
  return {i32(kClosesOffset),  i32(kHighsOffset), i32(kLowsOffset),      i32(kOpensOffset),
          i32(kVolumesOffset), i32(kTimesOffset), i32(n),                i32(kStateOffset),
          i32(n * grid_size),  Value::make_f64(point), Value::make_i32(digits),
          Value::make_i32(start_index)};
}

// --- Indicator ---------------------------------------------------------------

std::int32_t parse_enum_argument(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Digits only after one optional sign: "", "+", " 3" and "1.5" all give 0, which callers cannot
  // tell from a real zero.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    return 0;
  std::int64_t v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    // Stops long inputs before the 64-bit value can overflow, yet lets 2147483648 through, since
    // "-2147483648" is a valid result. Without the minus sign the range test below turns it into
    // 0.
    if (v > 2147483648LL) return 0;
  }
  if (negative) v = -v;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return 0;
  return static_cast<std::int32_t>(v);
}

std::expected<std::vector<Value>, std::string> indicator_call_arguments(
    Instance& instance, std::uint64_t n, std::uint64_t state_width, std::int32_t start_index,
    double point, std::int32_t digits, std::span<const IndicatorParam> params) {
  // These 14 values come before the parameters. The order is not that of the strategy tick: here
  // the times offset follows start_index.
  std::vector<Value> args{i32(kClosesOffset),  i32(kHighsOffset),  i32(kLowsOffset),
                          i32(kOpensOffset),   i32(kVolumesOffset), i32(n),
                          i32(kTextOffset),    i32(kOutputValuesPerCandle * n),
                          Value::make_i32(start_index), i32(kTimesOffset),
                          Value::make_f64(point), Value::make_i32(digits),
                          i32(kStateOffset),   i32(n * state_width)};
  std::uint32_t cursor = kTextOffset;
  for (const auto& p : params) {
    switch (p.kind) {
      case IndicatorParam::Kind::Int: args.push_back(Value::make_i32(p.int_value)); break;
      case IndicatorParam::Kind::Double: args.push_back(Value::make_f64(p.double_value)); break;
      case IndicatorParam::Kind::Bool: args.push_back(Value::make_i32(p.bool_value ? 1 : 0)); break;
      case IndicatorParam::Kind::Enum: args.push_back(Value::make_i32(parse_enum_argument(p.text))); break;
      case IndicatorParam::Kind::Text: {
        auto at = write_guest_bytes(instance, cursor, as_bytes(p.text));
        // Texts written for earlier parameters stay in guest memory, but no argument list is
        // returned.
        if (!at) return std::unexpected(at.error());
        args.push_back(i32(*at));
        args.push_back(i32(p.text.size()));
        break;
      }
    }
  }
  return args;
}

std::vector<Value> indicator_exit_arguments(std::uint64_t grid_size) {
  // The size depends on grid_size alone, with no candle count: 2 gives 2000.
  return {i32(kStateOffset), i32(grid_size * 1000)};
}

}  // namespace zz::wasm::abi

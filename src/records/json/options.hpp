// How a described record is read and written as JSON: the key style and the
// per-field options declared beside the record. Only names; the engine that
// applies them is in json.hpp.
#pragma once

#include <array>
#include <string_view>

namespace zz::records {

enum class JsonKeyStyle { as_declared, camel_case };

// One field's options, looked up by the C++ member name.
struct JsonField {
  std::string_view name;
  std::string_view key{};                      // serialised key, when not derived
  std::array<std::string_view, 4> aliases{};   // also accepted on reading
  bool omit_if_absent = false;                 // an absent optional value leaves the key out
  bool has_default = false;                    // a missing key keeps the default-constructed value
  std::string_view int_name{};                 // expected-form text of an integer ("usize")
};

// Specialise beside a record. Every member is optional:
//   static constexpr JsonKeyStyle key_style;
//   static constexpr JsonField fields[] = {...};
//   static constexpr std::string_view name;      // name in failure texts
//   static constexpr bool null_float_as_nan;     // f64 fields read null as NaN
//   static constexpr std::string_view tag;       // variant wrapper: internally tagged
//   static constexpr bool untagged;              // variant wrapper: forms tried in order
//   static constexpr bool struct_variant;        // one-field variant read/written as fields
template <class T>
struct json_options {};

}  // namespace zz::records

// Value types of the strategy language as the checker sees them, with their
// source spelling, their debug form and the assignability rule.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zz::semantic {

enum class TypeKind : std::uint8_t {
  Int,
  Double,
  Bool,
  String,
  Enum,
  Color,
  Void,
  Signal,
  Position,
  Order,
  Datetime,
  Timeframe,
  Namespace,
  Array,
  Vector,
  Series,
  Tuple,
  Function,
  Custom,
  Unknown,
  Error,
};

struct ParameterMetadata;

// One value type. `name` is used by Namespace and Custom; `elements` holds the
// element of Array/Vector/Series, the members of Tuple, or the return type of
// Function; `parameters` and `is_variadic` belong to Function.
struct ZuveType {
  TypeKind kind = TypeKind::Unknown;
  std::string name;
  std::vector<ZuveType> elements;
  std::vector<ParameterMetadata> parameters;
  bool is_variadic = false;

  static ZuveType make(TypeKind k) {
    ZuveType t;
    t.kind = k;
    return t;
  }
  static ZuveType int_() { return make(TypeKind::Int); }
  static ZuveType double_() { return make(TypeKind::Double); }
  static ZuveType bool_() { return make(TypeKind::Bool); }
  static ZuveType string_() { return make(TypeKind::String); }
  static ZuveType enum_() { return make(TypeKind::Enum); }
  static ZuveType void_() { return make(TypeKind::Void); }
  static ZuveType datetime() { return make(TypeKind::Datetime); }
  static ZuveType timeframe() { return make(TypeKind::Timeframe); }
  static ZuveType unknown() { return make(TypeKind::Unknown); }
  static ZuveType namespace_(std::string n);
  static ZuveType custom(std::string n);
  static ZuveType array(ZuveType element);
  static ZuveType vector(ZuveType element);
  static ZuveType series(ZuveType element);
  static ZuveType tuple(std::vector<ZuveType> members);
  static ZuveType function(std::vector<ParameterMetadata> params, ZuveType return_type,
                           bool variadic);

  bool is(TypeKind k) const { return kind == k; }
  // Element of Array/Vector/Series; return type of Function.
  const ZuveType& element() const { return elements.front(); }
  const ZuveType& return_type() const { return elements.front(); }

  friend bool operator==(const ZuveType& a, const ZuveType& b);
};

struct ParameterMetadata {
  std::string name;
  ZuveType param_type;
  friend bool operator==(const ParameterMetadata&, const ParameterMetadata&) = default;
};

// The spelling used in messages, hover texts and completion details.
std::string type_spelling(const ZuveType& t);
// The fixed debug layout used in log lines and some finding texts.
std::string type_debug(const ZuveType& t);

// Whether a value of `actual` may stand where `expected` is required.
bool is_type_compatible(const ZuveType& expected, const ZuveType& actual);

// Small text helpers shared by the debug and message forms.
std::string debug_string(std::string_view s);
std::string debug_f64(double v);
std::string display_f64(double v);

}  // namespace zz::semantic

/*
 * Builds type values, compares them, spells them for reading and for debugging, and formats
 * doubles as text. The factories fill only the fields their kind uses, and the comparing and
 * spelling functions rely on that layout, recursing through nested types. The elements list has a
 * meaning that depends on the kind: the one element type of a sequence, the members of a tuple, or
 * the return type of a function.
 */
#include "dsl/semantic/types.hpp"

#include "base/quote.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace zz::semantic {

ZuveType ZuveType::namespace_(std::string n) {
  ZuveType t = make(TypeKind::Namespace);
  t.name = std::move(n);
  return t;
}
ZuveType ZuveType::custom(std::string n) {
  ZuveType t = make(TypeKind::Custom);
  t.name = std::move(n);
  return t;
}
// Leaves exactly one entry in elements, the shape that Array, Vector and Series share.
static ZuveType with_element(TypeKind k, ZuveType e) {
  ZuveType t = ZuveType::make(k);
  t.elements.push_back(std::move(e));
  return t;
}
ZuveType ZuveType::array(ZuveType element) { return with_element(TypeKind::Array, std::move(element)); }
ZuveType ZuveType::vector(ZuveType element) { return with_element(TypeKind::Vector, std::move(element)); }
ZuveType ZuveType::series(ZuveType element) { return with_element(TypeKind::Series, std::move(element)); }
ZuveType ZuveType::tuple(std::vector<ZuveType> members) {
  ZuveType t = make(TypeKind::Tuple);
  t.elements = std::move(members);
  return t;
}
ZuveType ZuveType::function(std::vector<ParameterMetadata> params, ZuveType return_type,
                            bool variadic) {
  ZuveType t = make(TypeKind::Function);
  t.parameters = std::move(params);
  // The return type is the single entry of elements, while parameter types live in parameters.
  // Equality thus covers both without a special case.
  t.elements.push_back(std::move(return_type));
  t.is_variadic = variadic;
  return t;
}

bool operator==(const ZuveType& a, const ZuveType& b) {
  // Unused fields are always empty, so comparing all of them is structural equality.
  return a.kind == b.kind && a.is_variadic == b.is_variadic && a.name == b.name &&
         a.elements == b.elements && a.parameters == b.parameters;
}

static const char* kind_word(TypeKind k) {
  switch (k) {
    case TypeKind::Int: return "int";
    case TypeKind::Double: return "double";
    case TypeKind::Bool: return "bool";
    case TypeKind::String: return "string";
    case TypeKind::Enum: return "enum";
    case TypeKind::Color: return "color";
    case TypeKind::Void: return "void";
    case TypeKind::Signal: return "signal";
    case TypeKind::Position: return "position";
    case TypeKind::Order: return "order";
    case TypeKind::Datetime: return "datetime";
    case TypeKind::Timeframe: return "timeframe";
    case TypeKind::Unknown: return "unknown";
    case TypeKind::Error: return "error";
    // The kinds that end here are the seven that type_spelling writes itself: Namespace, Array,
    // Vector, Series, Tuple, Function and Custom.
    default: return "";
  }
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// newly added kind.
static const char* kind_name(TypeKind k) {
  switch (k) {
    case TypeKind::Int: return "Int";
    case TypeKind::Double: return "Double";
    case TypeKind::Bool: return "Bool";
    case TypeKind::String: return "String";
    case TypeKind::Enum: return "Enum";
    case TypeKind::Color: return "Color";
    case TypeKind::Void: return "Void";
    case TypeKind::Signal: return "Signal";
    case TypeKind::Position: return "Position";
    case TypeKind::Order: return "Order";
    case TypeKind::Datetime: return "Datetime";
    case TypeKind::Timeframe: return "Timeframe";
    case TypeKind::Namespace: return "Namespace";
    case TypeKind::Array: return "Array";
    case TypeKind::Vector: return "Vector";
    case TypeKind::Series: return "Series";
    case TypeKind::Tuple: return "Tuple";
    case TypeKind::Function: return "Function";
    case TypeKind::Custom: return "Custom";
    case TypeKind::Unknown: return "Unknown";
    case TypeKind::Error: return "Error";
  }
  return "";
}

// Nested types are spelled from the outside in: an array of series of double gives
// "array<series<double>>".
std::string type_spelling(const ZuveType& t) {
  switch (t.kind) {
    case TypeKind::Namespace: return "namespace(" + t.name + ")";
    case TypeKind::Array: return "array<" + type_spelling(t.element()) + ">";
    case TypeKind::Vector: return "vector<" + type_spelling(t.element()) + ">";
    case TypeKind::Series: return "series<" + type_spelling(t.element()) + ">";
    case TypeKind::Tuple: {
      std::string s = "tuple<";
      for (std::size_t i = 0; i < t.elements.size(); ++i) {
        if (i) s += ", ";
        s += type_spelling(t.elements[i]);
      }
      return s + ">";
    }
    case TypeKind::Function: {
      std::string s = "function(";
      for (std::size_t i = 0; i < t.parameters.size(); ++i) {
        if (i) s += ", ";
        s += t.parameters[i].name + ": " + type_spelling(t.parameters[i].param_type);
      }
      // The dots need a comma only after a parameter: "function(...)" without any, "function(a:
      // int, ...)" with one.
      if (t.is_variadic) s += t.parameters.empty() ? "..." : ", ...";
      return s + ") -> " + type_spelling(t.return_type());
    }
    case TypeKind::Custom: return t.name;
    default: return kind_word(t.kind);
  }
}

// Keeps the structure visible where type_spelling is brief: a tuple of int and bool reads
// "Tuple([Int, Bool])" here and "tuple<int, bool>" there. Names pass through debug_string, and a
// function states is_variadic even when it is false.
std::string type_debug(const ZuveType& t) {
  switch (t.kind) {
    case TypeKind::Namespace:
    case TypeKind::Custom: return std::string(kind_name(t.kind)) + "(" + debug_string(t.name) + ")";
    case TypeKind::Array:
    case TypeKind::Vector:
    case TypeKind::Series:
      return std::string(kind_name(t.kind)) + "(" + type_debug(t.element()) + ")";
    case TypeKind::Tuple: {
      std::string s = "Tuple([";
      for (std::size_t i = 0; i < t.elements.size(); ++i) {
        if (i) s += ", ";
        s += type_debug(t.elements[i]);
      }
      return s + "])";
    }
    case TypeKind::Function: {
      std::string s = "Function { parameters: [";
      for (std::size_t i = 0; i < t.parameters.size(); ++i) {
        if (i) s += ", ";
        s += "ParameterMetadata { name: " + debug_string(t.parameters[i].name) +
             ", param_type: " + type_debug(t.parameters[i].param_type) + " }";
      }
      s += "], return_type: " + type_debug(t.return_type()) +
           ", is_variadic: " + (t.is_variadic ? "true" : "false") + " }";
      return s;
    }
    default: return kind_name(t.kind);
  }
}

// Vector is left out on purpose of the rule below: arrays and series stand in for each other, a
// vector for neither.
static bool is_sequence(const ZuveType& t) { return t.is(TypeKind::Array) || t.is(TypeKind::Series); }

// The order of the arguments matters, as the relation is not symmetric: an expected int accepts a
// bool, but an expected bool accepts no int.
bool is_type_compatible(const ZuveType& expected, const ZuveType& actual) {
  if (expected == actual) return true;
  // Unknown fits anything in either position. Through the recursion for sequences this also holds
  // one level down, so array<unknown> accepts array<string>.
  if (expected.is(TypeKind::Unknown) || actual.is(TypeKind::Unknown)) return true;
  const TypeKind a = actual.kind;
  switch (expected.kind) {
    case TypeKind::Int:
      // An expected int takes a double as well as an enum, whereas an expected double takes no
      // enum.
      return a == TypeKind::Int || a == TypeKind::Double || a == TypeKind::Bool ||
             a == TypeKind::Datetime || a == TypeKind::Enum;
    case TypeKind::Double:
      return a == TypeKind::Int || a == TypeKind::Double || a == TypeKind::Bool ||
             a == TypeKind::Datetime;
    case TypeKind::Bool: return a == TypeKind::Bool;
    case TypeKind::String:
      return a == TypeKind::String || a == TypeKind::Timeframe || a == TypeKind::Namespace;
    case TypeKind::Enum: return a == TypeKind::Int || a == TypeKind::Enum;
    case TypeKind::Color: return a == TypeKind::Color;
    case TypeKind::Void: return a == TypeKind::Void;
    case TypeKind::Datetime:
      return a == TypeKind::Int || a == TypeKind::Double || a == TypeKind::Datetime;
    case TypeKind::Timeframe: return a == TypeKind::Timeframe;
    case TypeKind::Array:
    case TypeKind::Series:
      // Elements follow the same loose rules as single values, so array<int> accepts
      // series<double>.
      return is_sequence(actual) && is_type_compatible(expected.element(), actual.element());
    // Kinds without a case, among them Vector, Tuple, Function and Custom, match only through the
    // equality or Unknown tests at the top. Hence vector<double> does not accept vector<int>.
    default: return false;
  }
}

std::string debug_string(std::string_view s) { return base::debug_quote(s, base::QuoteStyle::control_bytes); }

static std::string shortest(double v, std::chars_format fmt) {
  // Fixed notation is the long case: the largest double has 309 digits before the point, and the
  // smallest ones need about 324 places after it. 400 characters hold either with its sign.
  char buf[400];
  // Without a precision, to_chars writes the fewest digits that read back as the same double, and
  // it ignores the locale.
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  return std::string(buf, r.ptr);
}

std::string debug_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const double mag = std::fabs(v);
  // Zero is excluded because it is below 1e-4 yet should read "0.0". The limits are uneven: 1e16
  // already turns to "1e16", while 0.0001 stays fixed and 0.00005 becomes "5e-05".
  if (mag != 0 && (mag >= 1e16 || mag < 1e-4)) {
    std::string s = shortest(v, std::chars_format::scientific);
    // "1e+20" -> "1e20" to keep the layout of the other numbers.
    auto e = s.find('e');
    if (e != std::string::npos && e + 1 < s.size() && s[e + 1] == '+') s.erase(e + 1, 1);
    return s;
  }
  std::string s = shortest(v, std::chars_format::fixed);
  // A whole value prints without a point, so 3 becomes "3.0" and still reads as a double.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Differs from debug_f64 in using neither an exponent nor an added ".0": 3.0 gives "3", and 1e20
// gives a 1 followed by twenty zeros.
std::string display_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return shortest(v, std::chars_format::fixed);
}

}  // namespace zz::semantic

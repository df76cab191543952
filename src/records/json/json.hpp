// JSON forms of described records: `read_json` / `from_json_value` (reading),
// `write_json` / `write_json_pretty` / `to_json_value` (writing). The form of
// each record comes from its Boost.Describe declaration plus the optional
// `zz::records::json_options<T>` declared beside it (key style, renames,
// aliases, defaults, keys left out when absent, the record's name in texts).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstring>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <nlohmann/json.hpp>

#include "records/json/core.hpp"
#include "records/json/forms.hpp"
#include "records/json/options.hpp"


namespace zz::records::json {

namespace detail {

// Cuts the type name out of the compiler's signature text, which holds "T = " before the type and
// closes it with ";" or "]" depending on the compiler. The text after the last "::" is kept, so
// "[with T = app::Order; ...]" gives "Order". The result views the function's static signature
// string and stays valid for the whole run.
template <class T>
constexpr std::string_view pretty_type_name() {
  std::string_view p = __PRETTY_FUNCTION__;
  auto b = p.find("T = ") + 4;
  auto e = p.find_first_of(";]", b);
  std::string_view full = p.substr(b, e - b);
  auto colon = full.rfind("::");
  return colon == std::string_view::npos ? full : full.substr(colon + 2);
}

}  // namespace detail

// Picks the name a type goes by in failure texts and as a variant name in JSON: the name in its
// options first, then a static kName, then the bare C++ type name. For a variant alternative
// without either override, renaming the struct therefore changes the JSON that is read and
// written.
template <class T>
constexpr std::string_view record_name() {
  if constexpr (requires { json_options<T>::name; }) return json_options<T>::name;
  else if constexpr (requires { T::kName; }) return T::kName;
  else return detail::pretty_type_name<T>();
}

std::string camel_case(std::string_view snake);

// Settings a record hands to the codec of one member. Optional, shared pointer, vector, pair and
// map codecs pass them on to their elements, so a setting on a vector field reaches its numbers.
// `int_name` replaces the integer type's name in failure texts; `nan_null` lets a float read null
// as NaN.
struct ReadCtx {
  std::string_view int_name{};
  bool nan_null = false;
};

// Left undefined on purpose: a type that matches no specialization below stops the build instead
// of getting some fallback form. A specialization supplies read, from_value, write, to_value,
// absent and kOptional, and the text pair and the value pair have to agree on the same JSON shape.
template <class T, class = void>
struct Codec;

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Declared without a body because it is used just in unevaluated expressions. Passing a T* lets
// overload resolution convert a derived pointer to its std::variant base, so the deduction works
// for a std::variant itself and for a struct publicly derived from one.
template <class... Ts>
std::variant<Ts...>* variant_base(std::variant<Ts...>*);
template <class T>
using variant_base_t = std::remove_pointer_t<decltype(variant_base(std::declval<T*>()))>;
template <class T>
concept VariantLike = requires(T* p) { variant_base(p); };

// Enumerations and variant wrappers are shut out here because they have codecs of their own; a
// wrapper that is also described would otherwise match two specializations and be ambiguous.
template <class T>
concept Record = boost::describe::has_describe_members<T>::value && !std::is_enum_v<T> &&
                 !VariantLike<T>;

template <class T>
concept DescribedEnum = boost::describe::has_describe_enumerators<T>::value;

// bool is integral in C++ but has its own codec, and leaving it out also keeps a map keyed by bool
// from counting as an integer map. Character types do pass, so a char member is read and written
// as a number.
template <class T>
concept IntegerType = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class M>
concept StringMap = requires { typename M::key_type; typename M::mapped_type; } &&
                    std::is_same_v<typename M::key_type, std::string>;
template <class M>
concept IntegerMap = requires { typename M::key_type; typename M::mapped_type; } &&
                     IntegerType<typename M::key_type>;

// The public members named in the type's own description, in the order listed there. Inherited
// members are not part of it. That order is the index shared by RecordMeta::fields, with_member,
// the array form and the writers.
template <class T>
using members_t = boost::describe::describe_members<T, boost::describe::mod_public>;

// Names an integer by width and signedness and not by its C++ spelling, so long and long long of
// eight bytes both give "i64".
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
}

inline std::string invalid_type(std::string_view desc, std::string_view expected) {
  std::string s = "invalid type: ";
  s += desc;
  s += ", expected ";
  s += expected;
  return s;
}
inline std::string invalid_value(std::string_view desc, std::string_view expected) {
  std::string s = "invalid value: ";
  s += desc;
  s += ", expected ";
  s += expected;
  return s;
}
inline std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

// Range check of a parsed integer; empty on success, else the failure text.
template <class T>
std::string integer_from(const Number& n, T& out, std::string_view name) {
  using L = std::numeric_limits<T>;
  // A non-negative number needs just the upper bound, and the maximum of any integer type fits in
  // 64 unsigned bits. For an 8-bit signed target, 127 passes and 128 fails. `out` is not touched
  // on failure.
  if (n.kind == Number::kU64) {
    if (n.u > static_cast<std::uint64_t>(L::max())) return invalid_value(n.describe(), name);
    out = static_cast<T>(n.u);
    return {};
  }
  // This branch tests the lower bound alone and so relies on kI64 carrying negative numbers. For
  // an 8-bit signed target, -128 passes and -129 fails; an unsigned target refuses whatever
  // arrives here.
  if (n.kind == Number::kI64) {
    if constexpr (std::is_signed_v<T>) {
      if (n.i >= static_cast<std::int64_t>(L::min())) {
        out = static_cast<T>(n.i);
        return {};
      }
    }
    return invalid_value(n.describe(), name);
  }
  // A number held as kF64 is the wrong type for an integer even when its value is whole, so 2.0 is
  // refused and not rounded or converted.
  return invalid_type(n.describe(), name);
}

// Turns a parsed value into the same Number the text reader produces, so both reading paths share
// integer_from. Returns false for anything that is not a number and leaves `n` alone then.
inline bool value_number(const JsonValue& v, Number& n) {
  switch (v.type()) {
    case JsonValue::value_t::number_unsigned:
      n.kind = Number::kU64;
      n.u = v.get<std::uint64_t>();
      return true;
    case JsonValue::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      // The library may hold a non-negative number as signed, for example when it was built from
      // an int. Moving it to kU64 keeps kI64 for negative numbers, which integer_from's bounds
      // depend on.
      if (i >= 0) {
        n.kind = Number::kU64;
        n.u = static_cast<std::uint64_t>(i);
      } else {
        n.kind = Number::kI64;
        n.i = i;
      }
      return true;
    }
    case JsonValue::value_t::number_float:
      n.kind = Number::kF64;
      n.f = v.get<double>();
      return true;
    default: return false;
  }
}

// What reading and writing need to know about one member. `optional` comes from the member's codec
// and `has_default` from the options; either lets the key be missing from an object, but a short
// array is forgiven by `has_default` alone. `omit_if_absent` affects writing.
struct FieldMeta {
  std::string key;
  std::vector<std::string> aliases;
  bool omit_if_absent = false;
  bool has_default = false;
  bool optional = false;
  std::string_view int_name;
};

// The form of a record worked out once and then shared read-only. `fields` runs parallel to
// members_t<T>, so an index found here is also a valid index for with_member. The two texts are
// the "expected ..." halves of failure messages, for a wrong type and for a wrong array length.
template <class T>
struct RecordMeta {
  std::vector<FieldMeta> fields;
  std::string type_text;
  std::string array_text;
  bool distinct_names = false;  // no key or alias is used by two fields

  // Members mostly arrive in declared order: the field after the last one
  // matched is tried first. With distinct names that finds what the full
  // scan would.
  int match(std::string_view key, std::size_t expected) const {
    // With shared names the scan returns the first field that owns the key, while the hint could
    // hit a later one, so the shortcut is taken only when names are distinct. After the last field
    // `expected` equals fields.size(), which the bounds test sends to the scan.
    if (distinct_names && expected < fields.size() && same_text(fields[expected].key, key))
      return static_cast<int>(expected);
    return match(key);
  }

  // Keys are short: a byte loop the compiler keeps inline beats a call.
  static bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
      if (a[k] != b[k]) return false;
    return true;
  }

  // Scans the fields in order, trying a field's key before its aliases, and returns the index of
  // the first hit or -1 for an unknown key. An alias gives the same index as the key, which is how
  // the readers notice a key and its alias both present in one object.
  int match(std::string_view key) const {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      const auto& f = fields[k];
      if (f.key == key) return static_cast<int>(k);
      for (const auto& a : f.aliases)
        if (a == key) return static_cast<int>(k);
    }
    return -1;
  }
};

template <class T>
constexpr JsonKeyStyle key_style() {
  if constexpr (requires { json_options<T>::key_style; }) return json_options<T>::key_style;
  else return JsonKeyStyle::as_declared;
}

// Looks the options up by the member's declared C++ name, not by its JSON key. The pointer refers
// to the static table in json_options<T>, and nullptr means the member has no entry.
template <class T>
const JsonField* field_option(std::string_view name) {
  if constexpr (requires { json_options<T>::fields; }) {
    for (const auto& f : json_options<T>::fields)
      if (f.name == name) return &f;
  }
  return nullptr;
}

template <class T>
constexpr bool nan_null_record() {
  if constexpr (requires { json_options<T>::null_float_as_nan; })
    return json_options<T>::null_float_as_nan;
  else return false;
}

std::string element_count_text(std::string_view prefix, std::size_t n);

// Joins the description of T with its options into one RecordMeta. The caller supplies the type
// text because the same struct is named differently as a plain record and as an alternative of a
// variant.
template <class T>
RecordMeta<T> build_meta(std::string type_text) {
  RecordMeta<T> m;
  boost::mp11::mp_for_each<members_t<T>>([&](auto D) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*D.pointer)>;
    FieldMeta f;
    const JsonField* o = field_option<T>(D.name);
    // An explicit key from the options wins over the record's key style, and the declared name is
    // used when neither applies. An options entry with an empty key can thus set aliases or
    // defaults without renaming the field.
    if (o && !o->key.empty()) f.key = std::string(o->key);
    else if (key_style<T>() == JsonKeyStyle::camel_case) f.key = camel_case(D.name);
    else f.key = D.name;
    if (o) {
      // Empty alias entries are dropped here; kept, they would make the key "" match this field.
      for (auto a : o->aliases)
        if (!a.empty()) f.aliases.emplace_back(a);
      f.omit_if_absent = o->omit_if_absent;
      f.has_default = o->has_default;
      f.int_name = o->int_name;
    }
    // The codec decides whether a missing key is acceptable, so a std::optional or std::shared_ptr
    // member needs no option for that.
    f.optional = Codec<M>::kOptional;
    m.fields.push_back(std::move(f));
  });
  m.type_text = type_text;
  m.array_text = element_count_text(type_text, m.fields.size());
  // The names are views of strings stored inside `m.fields`, so they are gathered after the last
  // push_back; a later reallocation would move short strings and leave the views dangling.
  std::vector<std::string_view> names;
  for (const auto& f : m.fields) {
    names.push_back(f.key);
    for (const auto& a : f.aliases) names.push_back(a);
  }
  // Sorting puts equal names side by side for adjacent_find. An alias that repeats its own field's
  // key also clears the flag, which costs the shortcut in match but does not change its result.
  std::sort(names.begin(), names.end());
  m.distinct_names = std::adjacent_find(names.begin(), names.end()) == names.end();
  return m;
}

template <class T>
const RecordMeta<T>& record_meta() {
  // A function-local static is built on first use, once per type and with the initialization
  // guarded between threads. Later calls just return the reference, which stays valid until the
  // program's static objects are destroyed.
  static const RecordMeta<T> meta = build_meta<T>("struct " + std::string(record_name<T>()));
  return meta;
}

// Reads the member at runtime index `idx`.
template <class T, class F>
void with_member(T& obj, std::size_t idx, F&& f) {
  using L = members_t<T>;
  // mp_with_index turns the runtime index into a compile-time one, so `f` is compiled for every
  // member type and must accept them all. `idx` has to be below the member count; the callers take
  // it from match or from a loop over the fields.
  boost::mp11::mp_with_index<boost::mp11::mp_size<L>::value>(idx, [&](auto I) {
    using D = boost::mp11::mp_at_c<L, I>;
    f(obj.*D::pointer);
  });
}

// Reads a record from an object or from an array of its members in declared order. `out` is filled
// in place, so on failure it can hold the members read so far, and members missing from the text
// keep the value they had on entry.
template <class T>
bool read_record_text(TextReader& r, T& out, const RecordMeta<T>& meta) {
  constexpr bool nan_null = nan_null_record<T>();
  int c = r.peek_ws();
  const std::size_t n = meta.fields.size();
  auto read_member = [&](std::size_t idx) {
    bool ok = true;
    with_member(out, idx, [&](auto& m) {
      // The context is built anew from this record's options, so settings of an enclosing record
      // do not leak into it.
      ReadCtx ctx{meta.fields[idx].int_name, nan_null};
      ok = Codec<std::remove_cvref_t<decltype(m)>>::read(r, m, ctx);
    });
    return ok;
  };
  if (c == '{') {
    if (!r.enter()) return false;
    r.eat();
    // Up to 64 fields are tracked in one word, which avoids an allocation per record. Larger
    // records use the vector, since shifting a 64-bit word by 64 or more is undefined.
    std::uint64_t seen_small = 0;
    std::vector<bool> seen_big;
    if (n > 64) seen_big.resize(n);
    auto seen = [&](std::size_t k) { return n > 64 ? bool(seen_big[k]) : bool(seen_small >> k & 1); };
    auto mark = [&](std::size_t k) {
      if (n > 64) seen_big[k] = true;
      else seen_small |= std::uint64_t(1) << k;
    };
    bool first = true;
    std::size_t expected = 0;
    while (r.next_key(first)) {
      std::string_view key;
      if (!r.parse_string_view(key)) return false;
      // With fields a, b, c and the text order a, x, b: after a the hint is 1, the unknown x is
      // scanned for and leaves the hint at 1, and b then matches on the first try.
      int idx = meta.match(key, expected);
      if (idx >= 0) {
        expected = static_cast<std::size_t>(idx) + 1;
        // Repeats are caught by field and not by spelling, so a key followed by one of its aliases
        // is also a duplicate. The message names the field's main key, whichever spelling was in
        // the text.
        if (seen(idx)) return r.fail_here("duplicate field `" + meta.fields[idx].key + "`");
        mark(idx);
      }
      if (!r.parse_colon()) return false;
      if (idx >= 0) {
        if (!read_member(static_cast<std::size_t>(idx))) return false;
      } else if (!r.skip_value()) {
        return false;
      }
    }
    // next_key returns false both at the closing brace and on a failure, so the two have to be
    // told apart before the brace is consumed.
    if (r.failed()) return false;
    r.eat();
    r.leave();
    // Checked after the brace is consumed, which places the message at the end of the object.
    // Several missing fields give one message, for the first in declared order.
    for (std::size_t k = 0; k < n; ++k) {
      const auto& f = meta.fields[k];
      if (!seen(k) && !f.optional && !f.has_default)
        return r.fail_here("missing field `" + f.key + "`");
    }
    return true;
  }
  if (c == '[') {
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    for (std::size_t k = 0; k < n; ++k) {
      if (!r.next_element(first)) {
        if (r.failed()) return false;
        // The array ended early at element k, which is fine if each remaining field has a default.
        // Otherwise the length reported is the index of the first field without one: with four
        // fields of which just the third has a default, a two-element array gives "invalid length
        // 3". Being optional does not help a field here.
        for (std::size_t j = k; j < n; ++j) {
          if (!meta.fields[j].has_default) {
            // fail_here reports the last consumed byte, so the bracket is taken first to put the
            // failure on it.
            r.eat();
            return r.fail_here(invalid_length(j, meta.array_text));
          }
        }
        break;
      }
      if (!read_member(k)) return false;
    }
    if (!r.end_array()) return false;
    r.leave();
    return true;
  }
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  return r.invalid_type(meta.type_text);
}

// The counterpart of read_record_text for a value already parsed. Messages go to `err` without a
// position, and `out` can be partly filled on failure.
template <class T>
bool read_record_value(const JsonValue& v, T& out, std::string& err, const RecordMeta<T>& meta) {
  constexpr bool nan_null = nan_null_record<T>();
  const std::size_t n = meta.fields.size();
  auto read_member = [&](std::size_t idx, const JsonValue& mv) {
    bool ok = true;
    with_member(out, idx, [&](auto& m) {
      ReadCtx ctx{meta.fields[idx].int_name, nan_null};
      ok = Codec<std::remove_cvref_t<decltype(m)>>::from_value(mv, m, err, ctx);
    });
    return ok;
  };
  if (v.is_object()) {
    // Keys of a parsed object are unique, yet a field's key and its alias can both be there, so
    // the check is still needed.
    std::vector<bool> seen(n);
    for (const auto& [key, mv] : v.get_ref<const JsonValue::object_t&>()) {
      // No position hint is given: the object iterates in sorted key order, which need not follow
      // the declaration. For the same reason, with several bad members the first in key order is
      // the one reported.
      int idx = meta.match(key);
      if (idx < 0) continue;
      if (seen[idx]) {
        err = "duplicate field `" + meta.fields[idx].key + "`";
        return false;
      }
      seen[idx] = true;
      if (!read_member(static_cast<std::size_t>(idx), mv)) return false;
    }
    for (std::size_t k = 0; k < n; ++k) {
      const auto& f = meta.fields[k];
      if (!seen[k] && !f.optional && !f.has_default) {
        err = "missing field `" + f.key + "`";
        return false;
      }
    }
    return true;
  }
  if (v.is_array()) {
    const std::size_t len = v.size();
    for (std::size_t k = 0; k < n; ++k) {
      if (k >= len) {
        // Fields past the end of the array are forgiven when they have a default; the first one
        // without fails with its index as the length, matching the text reader.
        if (meta.fields[k].has_default) continue;
        err = invalid_length(k, meta.array_text);
        return false;
      }
      if (!read_member(k, v[k])) return false;
    }
    // Surplus elements are refused after the expected ones were read, so a bad element is reported
    // ahead of a wrong length.
    if (len > n) {
      err = invalid_length(len, "fewer elements in array");
      return false;
    }
    return true;
  }
  err = invalid_type(describe_value(v), meta.type_text);
  return false;
}

// Writes the members in declared order. The index `k` stays in step because build_meta walked the
// same member list, and it advances before the early return, so a skipped member does not shift
// the ones after it.
template <class T>
void write_record(JsonWriter& w, const T& obj, const RecordMeta<T>& meta) {
  w.begin_object();
  std::size_t k = 0;
  boost::mp11::mp_for_each<members_t<T>>([&](auto D) {
    const auto& f = meta.fields[k++];
    const auto& m = obj.*D.pointer;
    using M = std::remove_cvref_t<decltype(m)>;
    // Both conditions are needed: without the option an empty optional is written as null, and
    // with the option an empty vector or string is still written, because their codecs do not
    // count any value as absent.
    if (f.omit_if_absent && Codec<M>::absent(m)) return;
    w.key(f.key);
    Codec<M>::write(w, m);
  });
  w.end_object();
}

// Builds the same members as write_record as a value. The object sorts its keys, so declared order
// is lost here while the text writer keeps it.
template <class T>
JsonValue record_value(const T& obj, const RecordMeta<T>& meta) {
  JsonValue o = JsonValue::object();
  auto& map = o.get_ref<JsonValue::object_t&>();
  std::size_t k = 0;
  boost::mp11::mp_for_each<members_t<T>>([&](auto D) {
    const auto& f = meta.fields[k++];
    const auto& m = obj.*D.pointer;
    using M = std::remove_cvref_t<decltype(m)>;
    if (f.omit_if_absent && Codec<M>::absent(m)) return;
    map.insert_or_assign(f.key, Codec<M>::to_value(m));
  });
  return o;
}

// Reads the payload of a variant that carries no data, which has to be null. Anything else is
// reported as a wrong type where "unit" was expected.
template <class T>
bool read_unit_null_text(TextReader& r) {
  int c = r.peek_ws();
  if (c == 'n') {
    r.eat();
    return r.parse_ident("ull");
  }
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  return r.invalid_type("unit");
}

}  // namespace detail

// Base for codecs of values that are never absent.
struct RequiredCodec {
  // build_meta copies kOptional into the field's metadata, where it decides whether a key may be
  // missing on reading; absent() is asked on writing. For codecs derived from this base the key is
  // required unless the options give a default, and the member is not left out.
  static constexpr bool kOptional = false;
  template <class T>
  static bool absent(const T&) {
    return false;
  }
};

template <>
struct Codec<bool> : RequiredCodec {
  static bool read(TextReader& r, bool& out, const ReadCtx&) {
    int c = r.peek_ws();
    if (c == 't') {
      r.eat();
      out = true;
      return r.parse_ident("rue");
    }
    if (c == 'f') {
      r.eat();
      out = false;
      return r.parse_ident("alse");
    }
    if (c < 0) return r.fail_peek("EOF while parsing a value");
    return r.invalid_type("a boolean");
  }
  static bool from_value(const JsonValue& v, bool& out, std::string& err, const ReadCtx&) {
    if (v.is_boolean()) {
      out = v.get<bool>();
      return true;
    }
    err = detail::invalid_type(describe_value(v), "a boolean");
    return false;
  }
  static void write(JsonWriter& w, bool v) { w.bool_value(v); }
  static JsonValue to_value(bool v) { return JsonValue(v); }
};

template <detail::IntegerType T>
struct Codec<T> : RequiredCodec {
  // The name used in failure texts: the field's override if the context carries one, else the name
  // from width and signedness. It changes the wording alone; the range checked remains that of T.
  static std::string_view name(const ReadCtx& c) {
    return c.int_name.empty() ? detail::integer_name<T>() : c.int_name;
  }
  // Inline where arrays of numbers are read; failures aside.
  static bool read(TextReader& r, T& out, const ReadCtx& ctx) {
    int c = r.peek_ws();
    if (c == '-' || (c >= '0' && c <= '9')) [[likely]] {
      Number n;
      if (!r.parse_number(n)) return false;
      // Handles a non-negative number that fits, without touching any strings. For an 8-bit
      // unsigned target 255 returns here, while 256 goes on to from_number, as do valid negative
      // numbers of signed types.
      if (n.kind == Number::kU64 && n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(n.u);
        return true;
      }
      return from_number(r, n, out, ctx);
    }
    return not_a_number(r, ctx, c);
  }
  // The slower route kept out of line so the loop over number arrays stays small. It repeats the
  // full range check and yields either the value or a failure placed at the end of the number just
  // read.
  [[gnu::noinline]] static bool from_number(TextReader& r, const Number& n, T& out, const ReadCtx& ctx) {
    std::string e = detail::integer_from(n, out, name(ctx));
    if (!e.empty()) return r.fail_here(std::move(e));
    return true;
  }
  [[gnu::noinline]] static bool not_a_number(TextReader& r, const ReadCtx& ctx, int c) {
    if (c < 0) return r.fail_peek("EOF while parsing a value");
    return r.invalid_type(name(ctx));
  }
  static bool from_value(const JsonValue& v, T& out, std::string& err, const ReadCtx& ctx) {
    Number n;
    if (!detail::value_number(v, n)) {
      err = detail::invalid_type(describe_value(v), name(ctx));
      return false;
    }
    // integer_from returns an empty text on success, so this assignment also clears `err` and its
    // emptiness is the result.
    err = detail::integer_from(n, out, name(ctx));
    return err.empty();
  }
  static void write(JsonWriter& w, T v) {
    if constexpr (std::is_signed_v<T>) w.i64_value(v);
    else w.u64_value(v);
  }
  static JsonValue to_value(T v) {
    if constexpr (std::is_signed_v<T>) {
      // Non-negative numbers are stored as unsigned whatever the C++ type, so an int 5 and a
      // 64-bit unsigned 5 become the same kind of value.
      if (v >= 0) return JsonValue(static_cast<std::uint64_t>(v));
      return JsonValue(static_cast<std::int64_t>(v));
    } else {
      return JsonValue(static_cast<std::uint64_t>(v));
    }
  }
};

template <std::floating_point T>
struct Codec<T> : RequiredCodec {
  // Inline where arrays of numbers are read; anything but a number aside.
  static bool read(TextReader& r, T& out, const ReadCtx& ctx) {
    int c = r.peek_ws();
    if (c == '-' || (c >= '0' && c <= '9')) [[likely]] {
      Number n;
      if (!r.parse_number(n)) return false;
      // Whole numbers are welcome where a float is expected: 3 reads as 3.0. Integers beyond 2^53
      // can lose precision in the conversion, for example 9007199254740993 becomes
      // 9007199254740992.
      out = static_cast<T>(n.as_f64());
      return true;
    }
    return read_other(r, out, ctx, c);
  }
  [[gnu::noinline]] static bool read_other(TextReader& r, T& out, const ReadCtx& ctx, int c) {
    // null stands for NaN only when the record asks for it through null_float_as_nan. In an
    // optional float the question does not come up, since the optional codec takes the null first
    // and becomes empty.
    if (c == 'n' && ctx.nan_null) {
      r.eat();
      out = std::numeric_limits<T>::quiet_NaN();
      return r.parse_ident("ull");
    }
    if (c < 0) return r.fail_peek("EOF while parsing a value");
    return r.invalid_type("f64");
  }
  static bool from_value(const JsonValue& v, T& out, std::string& err, const ReadCtx& ctx) {
    if (v.is_number()) {
      out = static_cast<T>(v.get<double>());
      return true;
    }
    if (v.is_null() && ctx.nan_null) {
      out = std::numeric_limits<T>::quiet_NaN();
      return true;
    }
    err = detail::invalid_type(describe_value(v), "f64");
    return false;
  }
  static void write(JsonWriter& w, T v) { w.f64_value(v); }
  static JsonValue to_value(T v) {
    // JSON has no spelling for NaN or the infinities, so all three become null. Read back where
    // null_float_as_nan is set, an infinity therefore returns as NaN.
    if (!std::isfinite(v)) return JsonValue(nullptr);
    return JsonValue(static_cast<double>(v));
  }
};

template <>
struct Codec<std::string> : RequiredCodec {
  static bool read(TextReader& r, std::string& out, const ReadCtx&) {
    int c = r.peek_ws();
    if (c == '"') return r.parse_string(out);
    if (c < 0) return r.fail_peek("EOF while parsing a value");
    return r.invalid_type("a string");
  }
  static bool from_value(const JsonValue& v, std::string& out, std::string& err, const ReadCtx&) {
    if (v.is_string()) {
      out = v.get_ref<const std::string&>();
      return true;
    }
    err = detail::invalid_type(describe_value(v), "a string");
    return false;
  }
  static void write(JsonWriter& w, const std::string& v) { w.string_value(v); }
  static JsonValue to_value(const std::string& v) { return JsonValue(v); }
};

// Keeps any JSON as it is, null included. The field still counts as required: a null value is
// accepted, a missing key is not unless the options give a default.
template <>
struct Codec<JsonValue> : RequiredCodec {
  static bool read(TextReader& r, JsonValue& out, const ReadCtx&) { return r.parse_value(out); }
  static bool from_value(const JsonValue& v, JsonValue& out, std::string&, const ReadCtx&) {
    out = v;
    return true;
  }
  static void write(JsonWriter& w, const JsonValue& v) { w.json_value(v); }
  static JsonValue to_value(const JsonValue& v) { return v; }
};

template <class U>
struct Codec<std::optional<U>> {
  static constexpr bool kOptional = true;
  static bool absent(const std::optional<U>& v) { return !v.has_value(); }
  static bool read(TextReader& r, std::optional<U>& out, const ReadCtx& ctx) {
    // No JSON value but null starts with "n", so one byte settles the choice. An optional that
    // wraps a JsonValue thus reads null as empty and not as a held null. At the end of the text
    // peek_ws gives -1 and the inner codec reports the failure.
    if (r.peek_ws() == 'n') {
      r.eat();
      out.reset();
      return r.parse_ident("ull");
    }
    // The inner value is built in place, so a failed read leaves the optional engaged with
    // whatever was read up to then.
    return Codec<U>::read(r, out.emplace(), ctx);
  }
  static bool from_value(const JsonValue& v, std::optional<U>& out, std::string& err,
                         const ReadCtx& ctx) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return Codec<U>::from_value(v, out.emplace(), err, ctx);
  }
  static void write(JsonWriter& w, const std::optional<U>& v) {
    if (v) Codec<U>::write(w, *v);
    else w.null_value();
  }
  static JsonValue to_value(const std::optional<U>& v) {
    return v ? Codec<U>::to_value(*v) : JsonValue(nullptr);
  }
};

// A shared, read-only value: an empty handle counts as absent.
template <class U>
struct Codec<std::shared_ptr<U>> {
  using V = std::remove_const_t<U>;
  static constexpr bool kOptional = true;
  static bool absent(const std::shared_ptr<U>& v) { return !v; }
  static bool read(TextReader& r, std::shared_ptr<U>& out, const ReadCtx& ctx) {
    if (r.peek_ws() == 'n') {
      r.eat();
      out.reset();
      return r.parse_ident("ull");
    }
    // The object is filled through a non-const pointer and then handed over, which is how a
    // shared_ptr to const can be read at all. `out` keeps its earlier handle if the inner read
    // fails.
    auto p = std::make_shared<V>();
    if (!Codec<V>::read(r, *p, ctx)) return false;
    out = std::move(p);
    return true;
  }
  static bool from_value(const JsonValue& v, std::shared_ptr<U>& out, std::string& err,
                         const ReadCtx& ctx) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    auto p = std::make_shared<V>();
    if (!Codec<V>::from_value(v, *p, err, ctx)) return false;
    out = std::move(p);
    return true;
  }
  static void write(JsonWriter& w, const std::shared_ptr<U>& v) {
    if (v) Codec<V>::write(w, *v);
    else w.null_value();
  }
  static JsonValue to_value(const std::shared_ptr<U>& v) {
    return v ? Codec<V>::to_value(*v) : JsonValue(nullptr);
  }
};

template <class U, class A>
struct Codec<std::vector<U, A>> : RequiredCodec {
  using Vec = std::vector<U, A>;
  // Element types that fit one 64-bit word and can be copied as bytes. bool is excluded for
  // std::vector<bool>'s packed storage, and the size test rules out a wider long double.
  static constexpr bool kNumbers =
      std::is_arithmetic_v<U> && !std::is_same_v<U, bool> && sizeof(U) <= sizeof(std::uint64_t);
  static bool read(TextReader& r, Vec& out, const ReadCtx& ctx) {
    int c = r.peek_ws();
    if (c != '[') {
      if (c < 0) return r.fail_peek("EOF while parsing a value");
      return r.invalid_type("a sequence");
    }
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    if constexpr (kNumbers) {
      // A false result means an element failed to read. A failure between elements, such as a
      // missing comma, ends the loop with `ok` still true and is caught by the failed() check
      // below.
      if (!read_numbers(r, out, first, ctx)) return false;
    } else {
      while (r.next_element(first)) {
        if constexpr (std::is_same_v<U, bool>) {
          // std::vector<bool> hands out proxy objects and not bool references, so the element is
          // read into a local first.
          bool b = false;
          if (!Codec<bool>::read(r, b, ctx)) return false;
          out.push_back(b);
        } else if (!Codec<U>::read(r, out.emplace_back(), ctx)) {
          return false;
        }
      }
    }
    if (r.failed()) return false;
    r.eat();
    r.leave();
    return true;
  }
  // The elements up to the closing bracket (not consumed) or the first
  // failure; those read are appended either way.
  static bool read_numbers(TextReader& r, Vec& out, bool& first, const ReadCtx& ctx) {
    auto& words = r.number_words();
    // The word buffer is shared through the reader, so this call works above whatever is already
    // there and cuts the buffer back to `base` at the end, on failure too.
    const std::size_t base = words.size();
    bool ok = true;
    while (r.next_element(first)) {
      U x{};
      if (!Codec<U>::read(r, x, ctx)) {
        ok = false;
        break;
      }
      std::uint64_t w = 0;
      // The raw bytes of the number go to the start of the word and come back from the same place,
      // so the byte order of the machine does not matter and floats keep their exact bits.
      std::memcpy(&w, &x, sizeof(U));
      words.push_back(w);
    }
    const std::size_t count = words.size() - base;
    const std::size_t at = out.size();
    // The count is known now, so the vector is resized once and not grown element by element.
    out.resize(at + count);
    if constexpr (sizeof(U) == sizeof(std::uint64_t)) {
      // Eight-byte elements lie in the buffer exactly as in the vector and move as one block. The
      // count test avoids calling memcpy with the null pointer an empty vector may return.
      if (count) std::memcpy(out.data() + at, words.data() + base, count * sizeof(U));
    } else {
      // Smaller elements sit one per word and have to be packed: three 32-bit numbers occupy 24
      // bytes in the buffer and 12 in the vector.
      for (std::size_t k = 0; k < count; ++k) std::memcpy(&out[at + k], &words[base + k], sizeof(U));
    }
    words.resize(base);
    return ok;
  }
  static bool from_value(const JsonValue& v, Vec& out, std::string& err, const ReadCtx& ctx) {
    if (!v.is_array()) {
      err = detail::invalid_type(describe_value(v), "a sequence");
      return false;
    }
    out.reserve(v.size());
    for (const auto& e : v) {
      if constexpr (std::is_same_v<U, bool>) {
        bool b = false;
        if (!Codec<bool>::from_value(e, b, err, ctx)) return false;
        out.push_back(b);
      } else if (!Codec<U>::from_value(e, out.emplace_back(), err, ctx)) {
        return false;
      }
    }
    return true;
  }
  static void write(JsonWriter& w, const Vec& v) {
    // Doubles and 64-bit unsigned numbers go to the writer's bulk methods in one call. The match
    // is on the exact type, so float and the other integer types take the element loop below.
    if constexpr (std::is_same_v<U, double>) {
      w.f64_array(v);
    } else if constexpr (std::is_same_v<U, std::uint64_t>) {
      w.u64_array(v);
    } else {
      w.begin_array();
      for (const auto& e : v) Codec<U>::write(w, e);
      w.end_array();
    }
  }
  static JsonValue to_value(const Vec& v) {
    JsonValue a = JsonValue::array();
    auto& arr = a.get_ref<JsonValue::array_t&>();
    arr.reserve(v.size());
    for (const auto& e : v) arr.push_back(Codec<U>::to_value(e));
    return a;
  }
};

// A pair is an array of exactly two elements. The context goes to both halves, so a float in
// either one follows the record's rule for null.
template <class A, class B>
struct Codec<std::pair<A, B>> : RequiredCodec {
  static constexpr std::string_view kText = "a tuple of size 2";
  static bool read(TextReader& r, std::pair<A, B>& out, const ReadCtx& ctx) {
    int c = r.peek_ws();
    if (c != '[') {
      if (c < 0) return r.fail_peek("EOF while parsing a value");
      return r.invalid_type(kText);
    }
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    for (int k = 0; k < 2; ++k) {
      // The array closed too early: "[1]" stops at k = 1 and gives "invalid length 1, expected a
      // tuple of size 2". The bracket is consumed first so the position lands on it.
      if (!r.next_element(first)) {
        if (r.failed()) return false;
        r.eat();
        return r.fail_here(detail::invalid_length(k, kText));
      }
      bool ok = k == 0 ? Codec<A>::read(r, out.first, ctx) : Codec<B>::read(r, out.second, ctx);
      if (!ok) return false;
    }
    if (!r.end_array()) return false;
    r.leave();
    return true;
  }
  static bool from_value(const JsonValue& v, std::pair<A, B>& out, std::string& err,
                         const ReadCtx& ctx) {
    if (!v.is_array()) {
      err = detail::invalid_type(describe_value(v), kText);
      return false;
    }
    if (v.size() < 2) {
      err = detail::invalid_length(v.size(), kText);
      return false;
    }
    if (!Codec<A>::from_value(v[0], out.first, err, ctx) ||
        !Codec<B>::from_value(v[1], out.second, err, ctx))
      return false;
    // A short array is refused before any element is read, a long one after both were, so in a
    // long array a bad first or second element is reported in place of the length.
    if (v.size() > 2) {
      err = detail::invalid_length(v.size(), "fewer elements in array");
      return false;
    }
    return true;
  }
  static void write(JsonWriter& w, const std::pair<A, B>& v) {
    w.begin_array();
    Codec<A>::write(w, v.first);
    Codec<B>::write(w, v.second);
    w.end_array();
  }
  static JsonValue to_value(const std::pair<A, B>& v) {
    // array() is spelled out because a plain brace list whose elements are all two-element arrays
    // starting with a string would be turned into an object by the library.
    return JsonValue::array({Codec<A>::to_value(v.first), Codec<B>::to_value(v.second)});
  }
};

template <detail::StringMap M>
struct Codec<M> : RequiredCodec {
  using V = typename M::mapped_type;
  static bool read(TextReader& r, M& out, const ReadCtx& ctx) {
    int c = r.peek_ws();
    if (c != '{') {
      if (c < 0) return r.fail_peek("EOF while parsing a value");
      return r.invalid_type("a map");
    }
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    std::string key;
    while (r.next_key(first)) {
      if (!r.parse_string(key) || !r.parse_colon()) return false;
      // A fresh value per key means a repeated key replaces the earlier entry and does not merge
      // into it: {"a":1,"a":2} leaves a = 2. Records differ here and refuse a repeated field.
      V v{};
      if (!Codec<V>::read(r, v, ctx)) return false;
      // Written maps come in key order: the end is where most keys go.
      out.insert_or_assign(out.end(), key, std::move(v));
    }
    if (r.failed()) return false;
    r.eat();
    r.leave();
    return true;
  }
  static bool from_value(const JsonValue& v, M& out, std::string& err, const ReadCtx& ctx) {
    if (!v.is_object()) {
      err = detail::invalid_type(describe_value(v), "a map");
      return false;
    }
    for (const auto& [k, e] : v.get_ref<const JsonValue::object_t&>()) {
      V val{};
      if (!Codec<V>::from_value(e, val, err, ctx)) return false;
      out.insert_or_assign(k, std::move(val));
    }
    return true;
  }
  // Members follow the container's own iteration order, so an unordered map gives no fixed order
  // in text. to_value does, since the JSON object sorts its keys.
  static void write(JsonWriter& w, const M& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      Codec<V>::write(w, v);
    }
    w.end_object();
  }
  static JsonValue to_value(const M& m) {
    JsonValue o = JsonValue::object();
    auto& obj = o.get_ref<JsonValue::object_t&>();
    for (const auto& [k, v] : m) obj.insert_or_assign(k, Codec<V>::to_value(v));
    return o;
  }
};

namespace detail {
// Parses a whole map key as an integer of type K; empty on success. `at` is
// the offset within the key text where reading stopped.
template <class K>
std::string integer_key(std::string_view key, K& out, bool& syntax, std::size_t& at) {
  syntax = false;
  at = 0;
  // parse_number may be called only at "-" or a digit, so an empty key and any other first
  // character are turned away before a reader is made.
  if (key.empty() || !(key[0] == '-' || (key[0] >= '0' && key[0] <= '9'))) {
    syntax = true;
    return "invalid value: expected key to be a number in quotes";
  }
  // A second reader over the key's text applies the same number grammar as ordinary values. Its
  // own failure text is dropped in favour of the general message, since its position would refer
  // to the key and not to the document.
  TextReader kr(key);
  Number n;
  if (!kr.parse_number(n)) {
    syntax = true;
    return "invalid value: expected key to be a number in quotes";
  }
  at = key.size() - kr.remaining();
  // Text is left after the number. For the key "12x" reading stops at 2 and `at` becomes 3, so
  // that the stray character itself is counted in the position.
  if (!kr.at_end()) {
    syntax = true;
    at += 1;
    return "expected `\"`";
  }
  // The key is a well-formed number, but may still be out of range for K; `syntax` stays false
  // then, which lets from_value keep this more precise text.
  return integer_from(n, out, integer_name<K>());
}
}  // namespace detail

template <detail::IntegerMap M>
struct Codec<M> : RequiredCodec {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  static bool read(TextReader& r, M& out, const ReadCtx& ctx) {
    int c = r.peek_ws();
    if (c != '{') {
      if (c < 0) return r.fail_peek("EOF while parsing a value");
      return r.invalid_type("a map");
    }
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    std::string key;
    while (r.next_key(first)) {
      if (!r.parse_string(key)) return false;
      K k{};
      bool syntax;
      std::size_t at;
      // Example of the position below: in {"12x":1} the reader stands at offset 6 after the
      // closing quote, the key has 3 characters and `at` is 3, so 6 - 3 - 1 + 3 = 5, the number of
      // bytes up to and including the x.
      std::string e = detail::integer_key(key, k, syntax, at);
      // Positions count from the key's opening quote.
      if (!e.empty()) return r.fail_at(std::move(e), r.offset() - key.size() - 1 + at);
      if (!r.parse_colon()) return false;
      V v{};
      if (!Codec<V>::read(r, v, ctx)) return false;
      out.insert_or_assign(k, std::move(v));
    }
    if (r.failed()) return false;
    r.eat();
    r.leave();
    return true;
  }
  static bool from_value(const JsonValue& v, M& out, std::string& err, const ReadCtx& ctx) {
    if (!v.is_object()) {
      err = detail::invalid_type(describe_value(v), "a map");
      return false;
    }
    for (const auto& [key, e] : v.get_ref<const JsonValue::object_t&>()) {
      K k{};
      bool syntax;
      std::size_t at;
      err = detail::integer_key(key, k, syntax, at);
      // The "expected a quote" text makes sense just with a position in a document, so syntax
      // failures are replaced by the general message here, while range failures keep their own.
      if (syntax) err = "invalid value: expected key to be a number in quotes";
      if (!err.empty()) return false;
      V val{};
      if (!Codec<V>::from_value(e, val, err, ctx)) return false;
      out.insert_or_assign(k, std::move(val));
    }
    return true;
  }
  static void write(JsonWriter& w, const M& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(std::to_string(k));
      Codec<V>::write(w, v);
    }
    w.end_object();
  }
  static JsonValue to_value(const M& m) {
    JsonValue o = JsonValue::object();
    // The object compares keys as strings, so 2 and 10 come out as "10", "2" here, whereas text
    // written from a std::map keeps numeric order.
    for (const auto& [k, v] : m) o[std::to_string(k)] = Codec<V>::to_value(v);
    return o;
  }
};

// Plain enumerations: the variant name as a string.
template <detail::DescribedEnum E>
struct Codec<E> : RequiredCodec {
  // Built once in the order of the enumerators. values() walks the same list, so one index
  // addresses both tables; a change to one walk has to be made in the other.
  static const std::vector<std::string_view>& names() {
    static const std::vector<std::string_view> n = [] {
      std::vector<std::string_view> v;
      boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>(
          [&](auto D) { v.emplace_back(D.name); });
      return v;
    }();
    return n;
  }
  static const std::vector<E>& values() {
    static const std::vector<E> n = [] {
      std::vector<E> v;
      boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>(
          [&](auto D) { v.push_back(D.value); });
      return v;
    }();
    return n;
  }
  // An exact, case-sensitive comparison with the declared enumerator names; key styles and renames
  // from json_options do not apply to them. `out` is set on a match alone.
  static bool lookup(std::string_view s, E& out) {
    const auto& n = names();
    for (std::size_t k = 0; k < n.size(); ++k)
      if (n[k] == s) {
        out = values()[k];
        return true;
      }
    return false;
  }
  static std::string unknown(std::string_view s) {
    return "unknown variant `" + std::string(s) + "`, expected " + variant_list(names());
  }
  // When two enumerators share a value the first declared name is returned. A value with no
  // described enumerator gives an empty view, which the writers put out as an empty string.
  static std::string_view name_of(E e) {
    const auto& v = values();
    for (std::size_t k = 0; k < v.size(); ++k)
      if (v[k] == e) return names()[k];
    return {};
  }
  static bool read(TextReader& r, E& out, const ReadCtx&) {
    int c = r.peek_ws();
    if (c == '"') {
      std::string_view s;
      if (!r.parse_string_view(s)) return false;
      if (!lookup(s, out)) return r.fail_here(unknown(s));
      return true;
    }
    // A variant without data may also be spelled as an object with null as its value, so
    // {"Red":null} reads the same as "Red". The writers produce the short form.
    if (c == '{') {
      if (!r.enter()) return false;
      r.eat();
      int k = r.peek_ws();
      if (k != '"') {
        if (k < 0) return r.fail_peek("EOF while parsing a value");
        return r.invalid_type("variant identifier");
      }
      std::string_view s;
      if (!r.parse_string_view(s)) return false;
      if (!lookup(s, out)) return r.fail_here(unknown(s));
      if (!r.parse_colon() || !detail::read_unit_null_text<E>(r)) return false;
      return close_enum_object(r);
    }
    if (c < 0) return r.fail_peek("EOF while parsing a value");
    return r.fail_peek("expected value");
  }
  // Takes the closing brace and gives back the nesting level that read() took with enter(). A
  // second member is not allowed, so a comma fails here as well.
  static bool close_enum_object(TextReader& r) {
    int c = r.peek_ws();
    if (c == '}') {
      r.eat();
      r.leave();
      return true;
    }
    if (c < 0) return r.fail_here("EOF while parsing an object");
    return r.fail_here("expected value");
  }
  static bool from_value(const JsonValue& v, E& out, std::string& err, const ReadCtx&) {
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (!lookup(s, out)) {
        err = unknown(s);
        return false;
      }
      return true;
    }
    if (v.is_object()) {
      // The size test comes first because the code below dereferences begin(), which needs a
      // member to be there.
      if (v.size() != 1) {
        err = "invalid value: map, expected map with a single key";
        return false;
      }
      const auto& [k, inner] = *v.get_ref<const JsonValue::object_t&>().begin();
      if (!lookup(k, out)) {
        err = unknown(k);
        return false;
      }
      if (!inner.is_null()) {
        err = detail::invalid_type(describe_value(inner), "unit");
        return false;
      }
      return true;
    }
    err = detail::invalid_type(describe_value(v), "string or map");
    return false;
  }
  static void write(JsonWriter& w, E v) { w.string_value(name_of(v)); }
  static JsonValue to_value(E v) { return JsonValue(std::string(name_of(v))); }
};

// Described structs.
template <detail::Record T>
struct Codec<T> : RequiredCodec {
  // The incoming context is ignored on purpose: each member gets one built from this record's own
  // options, so a parent's null_float_as_nan does not reach into nested records.
  static bool read(TextReader& r, T& out, const ReadCtx&) {
    return detail::read_record_text(r, out, detail::record_meta<T>());
  }
  static bool from_value(const JsonValue& v, T& out, std::string& err, const ReadCtx&) {
    return detail::read_record_value(v, out, err, detail::record_meta<T>());
  }
  static void write(JsonWriter& w, const T& v) { detail::write_record(w, v, detail::record_meta<T>()); }
  static JsonValue to_value(const T& v) { return detail::record_value(v, detail::record_meta<T>()); }
};

namespace detail {

// How an alternative carries its data: `unit` has none, `newtype` writes its one member's value
// directly, `fields` writes an object of members. Reading and writing both branch on this, which
// keeps the two directions in agreement.
enum class AltKind { unit, newtype, fields };

// Decides the kind in a fixed order: no members means unit, then the struct's own kNewtype, then
// struct_variant from the options, then the member count. A struct Move with one int x gives
// {"Move":5} by default and {"Move":{"x":5}} with struct_variant set; an empty struct Stop gives
// "Stop".
template <class A>
constexpr AltKind alt_kind() {
  constexpr std::size_t n = boost::mp11::mp_size<members_t<A>>::value;
  if constexpr (n == 0) return AltKind::unit;
  else if constexpr (requires { A::kNewtype; }) {
    return A::kNewtype ? AltKind::newtype : AltKind::fields;
  } else if constexpr (requires { json_options<A>::struct_variant; }) {
    return json_options<A>::struct_variant ? AltKind::fields
                                           : (n == 1 ? AltKind::newtype : AltKind::fields);
  } else if constexpr (n == 1) return AltKind::newtype;
  else return AltKind::fields;
}

template <class A>
using newtype_member_t = std::remove_cvref_t<decltype(std::declval<A&>().*
                                                      boost::mp11::mp_front<members_t<A>>::pointer)>;

// Access to the first described member, which stands for the whole alternative. The type must have
// at least one member, and if kNewtype is set on a struct with more, the others are neither read
// nor written in newtype form.
template <class A>
auto& newtype_member(A& a) {
  return a.*boost::mp11::mp_front<members_t<A>>::pointer;
}
template <class A>
const auto& newtype_member(const A& a) {
  return a.*boost::mp11::mp_front<members_t<A>>::pointer;
}

// Separate from record_meta because failure texts name the alternative as "struct variant
// Wrapper::Alternative". There is one per pair of wrapper and alternative, so a struct used in two
// variants gets two; keys, aliases and defaults come from the alternative's own options in both.
template <class W, class A>
const RecordMeta<A>& variant_meta() {
  static const RecordMeta<A> meta = build_meta<A>("struct variant " + std::string(record_name<W>()) +
                                                  "::" + std::string(record_name<A>()));
  return meta;
}

}  // namespace detail

// Enumerations whose variants carry data: a std::variant of described structs
// (or a type derived from one). Externally tagged by default, internally
// tagged when the wrapper declares a `tag`.
template <detail::VariantLike W>
struct Codec<W> : RequiredCodec {
  using Var = detail::variant_base_t<W>;
  static constexpr std::size_t kCount = std::variant_size_v<Var>;
  template <std::size_t I>
  using Alt = std::variant_alternative_t<I, Var>;

  // Declaring a `tag` is enough to switch the form, whereas `untagged` below is judged by its
  // value. If both are set, untagged wins, since from_value, write and to_value test it first.
  static constexpr bool internally_tagged() {
    return requires { json_options<W>::tag; };
  }
  static constexpr bool untagged() {
    if constexpr (requires { json_options<W>::untagged; }) return json_options<W>::untagged;
    else return false;
  }
  static std::string no_match() {
    return "data did not match any variant of untagged enum " + std::string(record_name<W>());
  }
  static std::string_view tag_key() {
    if constexpr (requires { json_options<W>::tag; }) return json_options<W>::tag;
    else return {};
  }

  // The position in this list is the alternative's index in the std::variant, and lookup's result
  // is passed on as that index. Names should be distinct, because lookup stops at the first match.
  static const std::vector<std::string_view>& names() {
    static const std::vector<std::string_view> n = [] {
      std::vector<std::string_view> v;
      boost::mp11::mp_for_each<boost::mp11::mp_iota_c<kCount>>(
          [&](auto I) { v.push_back(record_name<Alt<I>>()); });
      return v;
    }();
    return n;
  }
  static int lookup(std::string_view s) {
    const auto& n = names();
    for (std::size_t k = 0; k < n.size(); ++k)
      if (n[k] == s) return static_cast<int>(k);
    return -1;
  }
  static std::string unknown(std::string_view s) {
    return "unknown variant `" + std::string(s) + "`, expected " + variant_list(names());
  }
  // The text for a bare string naming an alternative that carries data, such as "Move" where
  // {"Move":5} is needed. It is asked for after unit_of has refused, so the kind is newtype or
  // fields.
  static std::string bare_name_error(detail::AltKind k) {
    return k == detail::AltKind::newtype ? "invalid type: unit variant, expected newtype variant"
                                         : "invalid type: unit variant, expected struct variant";
  }

  template <std::size_t I>
  static bool read_alt_text(TextReader& r, Var& out) {
    using A = Alt<I>;
    // The alternative is built on the side and moved into the variant after a successful read, so
    // a failure leaves `out` holding what it held before. Alternatives must be default
    // constructible for this.
    A a{};
    constexpr auto kind = detail::alt_kind<A>();
    bool ok;
    if constexpr (kind == detail::AltKind::unit) {
      ok = detail::read_unit_null_text<A>(r);
    } else if constexpr (kind == detail::AltKind::newtype) {
      // The payload gets an empty context: integers are named by their type in failures, and a
      // float payload does not accept null as NaN.
      ok = Codec<detail::newtype_member_t<A>>::read(r, detail::newtype_member(a), {});
    } else {
      ok = detail::read_record_text(r, a, detail::variant_meta<W, A>());
    }
    if (ok) out.template emplace<I>(std::move(a));
    return ok;
  }
  template <std::size_t I>
  static bool read_alt_value(const JsonValue& v, Var& out, std::string& err) {
    using A = Alt<I>;
    A a{};
    constexpr auto kind = detail::alt_kind<A>();
    bool ok = true;
    if constexpr (kind == detail::AltKind::unit) {
      if (!v.is_null()) {
        err = detail::invalid_type(describe_value(v), "unit");
        ok = false;
      }
    } else if constexpr (kind == detail::AltKind::newtype) {
      ok = Codec<detail::newtype_member_t<A>>::from_value(v, detail::newtype_member(a), err, {});
    } else {
      ok = detail::read_record_value(v, a, err, detail::variant_meta<W, A>());
    }
    if (ok) out.template emplace<I>(std::move(a));
    return ok;
  }
  static detail::AltKind kind_of(std::size_t idx) {
    detail::AltKind k{};
    boost::mp11::mp_with_index<kCount>(idx, [&](auto I) { k = detail::alt_kind<Alt<I>>(); });
    return k;
  }
  // Switches the variant to alternative `idx` if that one carries no data; otherwise returns false
  // and leaves `out` as it was. The index must come from a successful lookup.
  static bool unit_of(std::size_t idx, Var& out) {
    bool ok = false;
    boost::mp11::mp_with_index<kCount>(idx, [&](auto I) {
      if constexpr (detail::alt_kind<Alt<I>>() == detail::AltKind::unit) {
        out.template emplace<I>();
        ok = true;
      }
    });
    return ok;
  }

  static bool read(TextReader& r, W& out, const ReadCtx& ctx) {
    if constexpr (internally_tagged() || untagged()) {
      // Only arguments carry tagged records; read the value, then the record.
      JsonValue v;
      if (!r.parse_value(v)) return false;
      std::string err;
      if (!from_value(v, out, err, ctx)) return r.fail_here(std::move(err));
      return true;
    } else {
      Var& var = out;
      int c = r.peek_ws();
      if (c == '"') {
        std::string_view s;
        if (!r.parse_string_view(s)) return false;
        // -1 has to be sorted out before the index goes on, as mp_with_index requires one below
        // kCount.
        int idx = lookup(s);
        if (idx < 0) return r.fail_here(unknown(s));
        if (!unit_of(idx, var)) return r.fail_here(bare_name_error(kind_of(idx)));
        return true;
      }
      if (c == '{') {
        if (!r.enter()) return false;
        r.eat();
        int k = r.peek_ws();
        if (k != '"') {
          if (k < 0) return r.fail_peek("EOF while parsing a value");
          return r.invalid_type("variant identifier");
        }
        std::string_view s;
        if (!r.parse_string_view(s)) return false;
        int idx = lookup(s);
        if (idx < 0) return r.fail_here(unknown(s));
        if (!r.parse_colon()) return false;
        bool ok = false;
        boost::mp11::mp_with_index<kCount>(idx, [&](auto I) { ok = read_alt_text<I>(r, var); });
        if (!ok) return false;
        // One alternative per object: after the payload the brace must close it, and leave() gives
        // back the level taken before the name was read.
        int e = r.peek_ws();
        if (e == '}') {
          r.eat();
          r.leave();
          return true;
        }
        if (e < 0) return r.fail_here("EOF while parsing an object");
        return r.fail_here("expected value");
      }
      if (c < 0) return r.fail_peek("EOF while parsing a value");
      return r.fail_peek("expected value");
    }
  }

  static bool from_value(const JsonValue& v, W& out, std::string& err, const ReadCtx&) {
    Var& var = out;
    if constexpr (untagged()) {
      // Each form on the same value, in declaration order; their failures are dropped.
      bool ok = false;
      boost::mp11::mp_for_each<boost::mp11::mp_iota_c<kCount>>([&](auto I) {
        // mp_for_each cannot be stopped, so later alternatives return at once after a match.
        // Declaration order matters because records ignore unknown keys: with {a} declared before
        // {a, b}, the value {"a":1,"b":2} becomes the first and b is dropped. Stricter forms
        // belong in front.
        if (ok) return;
        std::string ignored;
        ok = read_alt_value<I>(v, var, ignored);
      });
      if (!ok) err = no_match();
      return ok;
    } else if constexpr (internally_tagged()) {
      if (!v.is_object()) {
        err = detail::invalid_type(describe_value(v),
                                   "internally tagged enum " + std::string(record_name<W>()));
        return false;
      }
      auto it = v.find(std::string(tag_key()));
      if (it == v.end()) {
        err = "missing field `" + std::string(tag_key()) + "`";
        return false;
      }
      if (!it->is_string()) {
        err = detail::invalid_type(describe_value(*it), "variant identifier");
        return false;
      }
      const auto& s = it->template get_ref<const std::string&>();
      int idx = lookup(s);
      if (idx < 0) {
        err = unknown(s);
        return false;
      }
      bool ok = false;
      boost::mp11::mp_with_index<kCount>(idx, [&](auto I) {
        using A = Alt<I>;
        A a{};
        if constexpr (detail::alt_kind<A>() == detail::AltKind::unit) {
          ok = true;
        } else {
          // The record is read from the same object that holds the tag. The tag is skipped there
          // as an unknown key, provided no field or alias of the alternative bears that name.
          // One-member structs are read by field name here too, as there is no newtype form beside
          // a tag.
          ok = detail::read_record_value(v, a, err, detail::variant_meta<W, A>());
        }
        if (ok) var.template emplace<I>(std::move(a));
      });
      return ok;
    } else {
      if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        int idx = lookup(s);
        if (idx < 0) {
          err = unknown(s);
          return false;
        }
        if (!unit_of(idx, var)) {
          err = bare_name_error(kind_of(idx));
          return false;
        }
        return true;
      }
      if (v.is_object()) {
        if (v.size() != 1) {
          err = "invalid value: map, expected map with a single key";
          return false;
        }
        const auto& [k, inner] = *v.get_ref<const JsonValue::object_t&>().begin();
        int idx = lookup(k);
        if (idx < 0) {
          err = unknown(k);
          return false;
        }
        bool ok = false;
        boost::mp11::mp_with_index<kCount>(idx,
                                           [&](auto I) { ok = read_alt_value<I>(inner, var, err); });
        return ok;
      }
      err = detail::invalid_type(describe_value(v), "string or map");
      return false;
    }
  }

  // Has to mirror the reading side: the same order of tests for untagged, internally tagged and
  // external forms, and the same alt_kind for each alternative. A change to one branch needs its
  // match in read, from_value and to_value.
  static void write(JsonWriter& w, const W& value) {
    const Var& var = value;
    std::visit(
        [&](const auto& a) {
          using A = std::remove_cvref_t<decltype(a)>;
          constexpr auto kind = detail::alt_kind<A>();
          std::string_view name = record_name<A>();
          if constexpr (untagged()) {
            if constexpr (kind == detail::AltKind::unit)
              w.null_value();
            else if constexpr (kind == detail::AltKind::newtype)
              Codec<detail::newtype_member_t<A>>::write(w, detail::newtype_member(a));
            else
              detail::write_record(w, a, detail::variant_meta<W, A>());
          } else if constexpr (internally_tagged()) {
            // The members share one object with the tag, so they are written here and not through
            // write_record, which would open an object of its own. The omission rule and the step
            // of `k` are the same as there.
            w.begin_object();
            w.key(tag_key());
            w.string_value(name);
            const auto& meta = detail::variant_meta<W, A>();
            std::size_t k = 0;
            boost::mp11::mp_for_each<detail::members_t<A>>([&](auto D) {
              const auto& f = meta.fields[k++];
              const auto& m = a.*D.pointer;
              using M = std::remove_cvref_t<decltype(m)>;
              if (f.omit_if_absent && Codec<M>::absent(m)) return;
              w.key(f.key);
              Codec<M>::write(w, m);
            });
            w.end_object();
          } else if constexpr (kind == detail::AltKind::unit) {
            w.string_value(name);
          } else {
            w.begin_object();
            w.key(name);
            if constexpr (kind == detail::AltKind::newtype)
              Codec<detail::newtype_member_t<A>>::write(w, detail::newtype_member(a));
            else
              detail::write_record(w, a, detail::variant_meta<W, A>());
            w.end_object();
          }
        },
        var);
  }

  static JsonValue to_value(const W& value) {
    const Var& var = value;
    return std::visit(
        [&](const auto& a) -> JsonValue {
          using A = std::remove_cvref_t<decltype(a)>;
          constexpr auto kind = detail::alt_kind<A>();
          std::string name(record_name<A>());
          if constexpr (untagged()) {
            if constexpr (kind == detail::AltKind::unit)
              return JsonValue(nullptr);
            else if constexpr (kind == detail::AltKind::newtype)
              return Codec<detail::newtype_member_t<A>>::to_value(detail::newtype_member(a));
            else
              return detail::record_value(a, detail::variant_meta<W, A>());
          } else if constexpr (internally_tagged()) {
            JsonValue o = detail::record_value(a, detail::variant_meta<W, A>());
            // Set after the members, so the tag's value stands even if a member has the same key.
            // Its place in the object is decided by key order and not by this assignment.
            o[std::string(tag_key())] = name;
            return o;
          } else if constexpr (kind == detail::AltKind::unit) {
            return JsonValue(name);
          } else {
            JsonValue o = JsonValue::object();
            if constexpr (kind == detail::AltKind::newtype)
              o[name] = Codec<detail::newtype_member_t<A>>::to_value(detail::newtype_member(a));
            else
              o[name] = detail::record_value(a, detail::variant_meta<W, A>());
            return o;
          }
        },
        var);
  }
};

// ---------------------------------------------------------------- entry points

// A record from JSON text: the whole text must be one value; failures end with
// " at line {} column {}".
template <class T>
std::expected<T, std::string> read_json(std::string_view text) {
  TextReader r(text);
  // Value-initialized, so a key missing from the text leaves the member's default initializer in
  // force. That is where the value of an optional or defaulted field comes from.
  T out{};
  // end_document runs after a successful read and refuses anything but whitespace behind the
  // value. The reader keeps its first failure, so error_text describes the original cause.
  if (!Codec<T>::read(r, out, {}) || !r.end_document()) return std::unexpected(r.error_text());
  return out;
}

// A record from a parsed value; failures carry no position.
template <class T>
std::expected<T, std::string> from_json_value(const JsonValue& v) {
  T out{};
  std::string err;
  if (!Codec<T>::from_value(v, out, err, {})) return std::unexpected(std::move(err));
  return out;
}

// Writes into a writer the caller already has open. The writer puts in the comma and indentation
// for the place it is at, so this works for an array element or right after key().
template <class T>
void write_json_to(JsonWriter& w, const T& v) {
  Codec<T>::write(w, v);
}

// Appends the compact text of `v` to `buf`.
template <class T>
void append_json(std::string& buf, const T& v) {
  JsonWriter w(false);
  // The buffers are exchanged so the writer appends directly behind the caller's text without
  // copying it, and the second swap hands the grown buffer back. The fresh writer has no open
  // container, so it adds no separator: appending 1 and then 2 to an empty buffer gives "12", and
  // commas or line breaks are up to the caller.
  std::swap(w.buffer(), buf);
  Codec<T>::write(w, v);
  std::swap(w.buffer(), buf);
}

template <class T>
std::string write_json(const T& v) {
  JsonWriter w(false);
  Codec<T>::write(w, v);
  return w.take();
}

template <class T>
std::string write_json_pretty(const T& v) {
  JsonWriter w(true);
  Codec<T>::write(w, v);
  return w.take();
}

template <class T>
JsonValue to_json_value(const T& v) {
  return Codec<T>::to_value(v);
}

// Writes one member (key and value) into the object open in `w`.
template <class T>
void write_field(JsonWriter& w, std::string_view key, const T& v) {
  // An object must be open in `w`. The omission option of a record field plays no part here, so an
  // empty optional passed in is written as null under its key.
  w.key(key);
  Codec<T>::write(w, v);
}

}  // namespace zz::records::json


// Walks the described records from the list of types that have a JSON form
// (the ZZ_JSON_FORMS lines of the records library, read here with the macro
// turned into a registration) and writes each as the JSON engine writes it:
// keys after renames and key style, optional values as `| null`, values left
// out when absent as optional keys, enumerations as their names, variants in
// their tagging.
#include "generate.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "records/json/json.hpp"

namespace zz::tsgen {
namespace {

namespace rj = zz::records::json;
namespace rd = zz::records::json::detail;

struct Out {
  std::map<std::string, std::string> decls;        // name -> declaration
  std::map<std::string, std::type_index> owners;   // name -> C++ type
};

std::vector<std::function<void(Out&)>>& roots() {
  static std::vector<std::function<void(Out&)>> r;
  return r;
}

std::string ident(std::string_view cxx) {
  std::string s;
  bool under = false;
  for (char c : cxx) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (ok) {
      s += c;
      under = false;
    } else if (!under && !s.empty()) {
      s += '_';
      under = true;
    }
  }
  while (!s.empty() && s.back() == '_') s.pop_back();
  return s;
}

std::string ts_quote(std::string_view s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') q += '\\';
    q += c;
  }
  return q + "'";
}

std::string key_text(std::string_view k) {
  bool plain = !k.empty() && !(k[0] >= '0' && k[0] <= '9');
  for (char c : k)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      plain = false;
  return plain ? std::string(k) : ts_quote(k);
}

std::string grouped(const std::string& t) {
  return t.find('|') == std::string::npos ? t : "(" + t + ")";
}

template <class T>
std::string ts(Out& o);

// Claims a name for a C++ type; false when it is already declared (or being).
template <class T>
bool claim(Out& o, const std::string& name) {
  auto [it, fresh] = o.owners.emplace(name, std::type_index(typeid(T)));
  if (!fresh && it->second != std::type_index(typeid(T))) {
    std::fprintf(stderr, "gen-ts-records: two types are named %s\n", name.c_str());
    std::abort();
  }
  return fresh;
}

template <class T>
struct OptionalOf {
  using type = void;
};
template <class U>
struct OptionalOf<std::optional<U>> {
  using type = U;
};
template <class U>
struct OptionalOf<std::shared_ptr<U>> {
  using type = std::remove_const_t<U>;
};

template <class T>
std::string fields_text(Out& o, std::string_view indent) {
  const auto meta = rd::build_meta<T>("");
  std::string s;
  std::size_t k = 0;
  boost::mp11::mp_for_each<rd::members_t<T>>([&](auto D) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*D.pointer)>;
    const auto& f = meta.fields[k++];
    s += indent;
    s += key_text(f.key);
    using Inner = typename OptionalOf<M>::type;
    if constexpr (!std::is_void_v<Inner>) {
      if (f.omit_if_absent) {
        s += "?: " + ts<Inner>(o) + ";\n";
        return;
      }
    }
    s += ": " + ts<M>(o) + ";\n";
  });
  return s;
}

template <class T>
std::string record_decl(Out& o) {
  std::string name = ident(rd::pretty_type_name<T>());
  if (claim<T>(o, name)) {
    o.decls[name] = "";  // reserved while its fields are walked (records may nest themselves)
    o.decls[name] = "export interface " + name + " {\n" + fields_text<T>(o, "  ") + "}\n";
  }
  return name;
}

template <class E>
std::string enum_decl(Out& o) {
  std::string name = ident(rd::pretty_type_name<E>());
  if (claim<E>(o, name)) {
    std::string s;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) {
      if (!s.empty()) s += " | ";
      s += ts_quote(D.name);
    });
    o.decls[name] = "export type " + name + " = " + (s.empty() ? "never" : s) + ";\n";
  }
  return name;
}

template <class W>
std::string variant_decl(Out& o) {
  using C = rj::Codec<W>;
  using Var = rd::variant_base_t<W>;
  std::string name = ident(rd::pretty_type_name<W>());
  if (!claim<W>(o, name)) return name;
  o.decls[name] = "";
  std::vector<std::string> alts;
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<std::variant_size_v<Var>>>([&](auto I) {
    using A = std::variant_alternative_t<I, Var>;
    constexpr auto kind = rd::alt_kind<A>();
    const std::string alt_name(zz::records::json::record_name<A>());
    std::string body;
    if constexpr (kind == rd::AltKind::newtype) body = ts<rd::newtype_member_t<A>>(o);
    if (C::untagged()) {
      if constexpr (kind == rd::AltKind::unit) alts.push_back("null");
      else if constexpr (kind == rd::AltKind::newtype) alts.push_back(body);
      else alts.push_back("{\n" + fields_text<A>(o, "    ") + "  }");
    } else if (C::internally_tagged()) {
      alts.push_back("{\n    " + key_text(C::tag_key()) + ": " + ts_quote(alt_name) + ";\n" +
                     fields_text<A>(o, "    ") + "  }");
    } else if constexpr (kind == rd::AltKind::unit) {
      alts.push_back(ts_quote(alt_name));
    } else if constexpr (kind == rd::AltKind::newtype) {
      alts.push_back("{ " + key_text(alt_name) + ": " + body + " }");
    } else {
      alts.push_back("{\n    " + key_text(alt_name) + ": {\n" + fields_text<A>(o, "      ") + "    };\n  }");
    }
  });
  std::string s = "export type " + name + " =";
  for (const auto& a : alts) s += "\n  | " + a;
  o.decls[name] = s + ";\n";
  return name;
}

template <class T>
struct Shape {
  static std::string text(Out& o) {
    if constexpr (std::is_same_v<T, bool>) return "boolean";
    else if constexpr (std::is_arithmetic_v<T>) return "number";
    else if constexpr (std::is_same_v<T, std::string>) return "string";
    else if constexpr (std::is_same_v<T, rj::JsonValue>) return "unknown";
    else if constexpr (!std::is_void_v<typename OptionalOf<T>::type>)
      return ts<typename OptionalOf<T>::type>(o) + " | null";
    else if constexpr (rd::DescribedEnum<T>) return enum_decl<T>(o);
    else if constexpr (rd::Record<T>) return record_decl<T>(o);
    else if constexpr (rd::VariantLike<T>) return variant_decl<T>(o);
    else if constexpr (rd::StringMap<T> || rd::IntegerMap<T>)
      return "Record<string, " + ts<typename T::mapped_type>(o) + ">";
    else static_assert(sizeof(T) == 0, "a JSON form the generator does not know");
  }
};
template <class U, class A>
struct Shape<std::vector<U, A>> {
  static std::string text(Out& o) { return grouped(ts<U>(o)) + "[]"; }
};
template <class A, class B>
struct Shape<std::pair<A, B>> {
  static std::string text(Out& o) { return "[" + ts<A>(o) + ", " + ts<B>(o) + "]"; }
};

template <class T>
std::string ts(Out& o) {
  return Shape<T>::text(o);
}

template <class T>
int add_root() {
  roots().push_back([](Out& o) { (void)ts<T>(o); });
  return 0;
}

}  // namespace
}  // namespace zz::tsgen

#undef ZZ_JSON_FORMS
#define ZZ_TS_CAT2(a, b) a##b
#define ZZ_TS_CAT(a, b) ZZ_TS_CAT2(a, b)
#define ZZ_JSON_FORMS(...) \
  [[maybe_unused]] static const int ZZ_TS_CAT(zz_ts_root_, __COUNTER__) = zz::tsgen::add_root<__VA_ARGS__>()

#include "ts_record_forms.inc"

namespace zz::tsgen {

std::string typescript_records() {
  Out o;
  for (const auto& r : roots()) r(o);
  std::string s =
      "// Generated by tools/gen-ts-records from the C++ records; do not edit.\n"
      "// The build checks this file against the records (ctest -R records.typescript).\n";
  for (const auto& [name, decl] : o.decls) s += "\n" + decl;
  return s;
}

}  // namespace zz::tsgen

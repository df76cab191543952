// Deriving a compiled module's metadata record from the checked program.
//
// The extraction reads only a few facts of the checked program; they are
// gathered in `CheckedProgramView` so this step does not depend on the
// checker's tree. The compile pipeline fills the view from the checked
// program (enum declarations, the indicator or strategy declaration, its
// parameters, display settings, state declarations and proxies, and the
// checker's table of sub-indicator signatures).
#pragma once

#include "records/metadata.hpp"
#include "records/tbc.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zz::rustengine::extraction {

// Declared parameter type; every other type (void, signal, position, order,
// datetime, arrays, series, custom types) is Other.
enum class DeclaredParamType { Int, Double, Bool, String, Enum, Color, Timeframe, Other };

struct NoDefault {};
struct NumberDefault {
  double value = 0;
};
struct BoolDefault {
  bool value = false;
};
struct TextDefault {
  std::string value;
};
struct OtherDefault {};  // any other expression
using DefaultLiteral = std::variant<NoDefault, NumberDefault, BoolDefault, TextDefault, OtherDefault>;

struct Parameter {
  std::string name;
  DeclaredParamType type = DeclaredParamType::Double;
  DefaultLiteral default_value;
  std::optional<std::vector<std::string>> allowed_values;
  std::optional<std::string> label;
  std::optional<std::string> enum_name;
};

struct StateDecl {
  std::string name;
  bool is_series = false;
};

struct IndicatorDecl {
  std::string name;
  std::optional<std::string> version, author, about, link;
  std::vector<Parameter> parameters;
  records::IndicatorDisplaySettings display;
  std::vector<StateDecl> states;
  bool result_is_array_or_vector = false;
};

struct SignatureOutput {
  std::string name;
  bool is_buffer = true;  // outputs of other kinds are not drawn buffers
};
struct Signature {
  std::string name;
  std::vector<SignatureOutput> outputs;
};

struct NamedSignature {
  std::string name;
};
struct OpenProxy {};   // bound to no one signature
struct PlainProxy {};  // neither kind
using ProxyKind = std::variant<NamedSignature, OpenProxy, PlainProxy>;

struct ProxyDecl {
  std::string name;
  std::string source;
  ProxyKind kind = PlainProxy{};
  std::uint64_t mirror_offset = 0;
  // Present when the proxy has a body: the field names of the objects its
  // output statements build.
  std::optional<std::vector<std::string>> body_outputs;
};

struct StrategyDecl {
  std::string name;
  std::optional<std::string> version, author, about, link;
  std::vector<Parameter> parameters;
  records::IndicatorDisplaySettings display;
  std::vector<StateDecl> states;
  std::vector<ProxyDecl> proxies;
};

struct OtherItem {};
using Item = std::variant<records::EnumDefinition, IndicatorDecl, StrategyDecl, OtherItem>;

struct CheckedProgramView {
  std::vector<Item> items;  // source order
  std::vector<Signature> signatures;
};

}  // namespace zz::rustengine::extraction

namespace zz::rustengine {

inline constexpr std::uint64_t kMaxStrategySlots = 1024;

std::expected<records::ModuleMetadata, std::string> extract_module_metadata(
    const extraction::CheckedProgramView& program);

// The default a declaration's literal gives a parameter of the given type.
records::ParameterValue parameter_default(extraction::DeclaredParamType type,
                                          const extraction::DefaultLiteral& literal);
records::ParameterType parameter_type(extraction::DeclaredParamType type);

}  // namespace zz::rustengine

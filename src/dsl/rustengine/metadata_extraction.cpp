/*
 * Turns a checked program into the metadata record of its first indicator or strategy. An
 * indicator's record is close to a direct copy of its declaration plus the program's enums, while
 * a strategy's also gets one internal sub-indicator per proxy, with buffers matched from the
 * display settings. Buffer indexes come from one running counter that strategy_metadata starts and
 * proxy_buffers advances, so the proxies must be handled in declaration order. Parameter defaults
 * are converted from literals on the way, and nothing is kept between calls.
 */
#include "dsl/rustengine/metadata_extraction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zz::rustengine {
namespace {

using namespace extraction;
namespace pv = records::parameter_value;

// Truncates toward zero and clamps: 2.9 gives 2, -2.9 gives -2, 1e12 gives the largest int32. NaN
// is tested first because it fails both range comparisons and would reach the cast, which is
// undefined for values int32 can't hold.
std::int32_t saturating_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);  // drops the fraction
}

// Supplies the default when a declaration has no usable literal. The return after the switch
// covers a value outside the enumerators and matches the Double fallback of parameter_type.
records::ParameterValue zero_value(records::ParameterType t) {
  switch (t) {
    case records::ParameterType::Int: return pv::Int{0};
    case records::ParameterType::Double: return pv::Double{0.0};
    case records::ParameterType::Bool: return pv::Bool{false};
    case records::ParameterType::String: return pv::String{""};
    case records::ParameterType::Enum: return pv::Enum{""};
    case records::ParameterType::Color: return pv::Color{""};
    case records::ParameterType::Timeframe: return pv::Timeframe{""};
  }
  return pv::Double{0.0};
}

records::ParameterDefinition definition(const Parameter& p, bool with_allowed_values) {
  records::ParameterDefinition d;
  d.name = p.name;
  d.param_type = parameter_type(p.type);
  d.default_value = parameter_default(p.type, p.default_value);
  // Indicators pass true and strategies false, so a strategy's record leaves allowed_values unset
  // even when the declaration lists some.
  if (with_allowed_values) d.allowed_values = p.allowed_values;
  d.label = p.label;
  d.enum_name = p.enum_name;
  return d;
}

// Returns the first match, or null when the name is unknown. The pointer leads into
// program.signatures, so it is valid only while the view is alive and unchanged.
const Signature* find_signature(const CheckedProgramView& program, const std::string& name) {
  for (const auto& s : program.signatures)
    if (s.name == name) return &s;
  return nullptr;
}

bool has_output(const Signature& s, const std::string& name) {
  return std::any_of(s.outputs.begin(), s.outputs.end(), [&](const SignatureOutput& o) { return o.name == name; });
}

// The buffers one proxy contributes, in order; advances `counter`.
std::vector<records::BufferDisplaySettings> proxy_buffers(const CheckedProgramView& program,
                                                          const StrategyDecl& strategy, const ProxyDecl& p,
                                                          std::uint64_t& counter) {
  const auto* named = std::get_if<NamedSignature>(&p.kind);
  const bool open = std::holds_alternative<OpenProxy>(p.kind);
  const Signature* g = named ? find_signature(program, named->name) : nullptr;

  // A named proxy looks in its own signature alone, and matches nothing if that signature wasn't
  // found. An open proxy accepts an output name from any signature, and a plain one accepts none.
  auto names_an_output = [&](const std::string& n) {
    if (named) return g && has_output(*g, n);
    if (open)
      return std::any_of(program.signatures.begin(), program.signatures.end(),
                         [&](const Signature& s) { return has_output(s, n); });
    return false;
  };

  std::vector<records::BufferDisplaySettings> candidates;
  for (const auto& b : strategy.display.buffers) {
    if (b.name == p.name || b.name.starts_with(p.name + ".") || names_an_output(b.name)) {
      records::BufferDisplaySettings copy = b;
      // The prefix up to the first dot is cut so the name can be compared with a bare output name:
      // "fast.line" becomes "line". source_key is left as it was.
      if (auto dot = copy.name.find('.'); dot != std::string::npos) copy.name = copy.name.substr(dot + 1);
      candidates.push_back(std::move(copy));
    }
  }
  for (const auto& m : strategy.display.proxy_mappings) {
    if (m.proxy_name == p.name || m.proxy_name == p.source || (named && m.proxy_name == named->name))
      candidates.push_back(m.settings);
  }

  const std::uint64_t start = counter;
  std::vector<records::BufferDisplaySettings> buffers;
  // Walks the signature's outputs in order and looks for a description of each drawn buffer. A key
  // with the proxy's own name wins over the signature's key or a bare name, so two proxies on one
  // signature can be styled apart.
  if (g) {
    std::uint64_t k = 0;
    for (const auto& out : g->outputs) {
      if (!out.is_buffer) continue;
      const std::string own_key = p.name + "." + out.name;
      const std::string sig_key = g->name + "." + out.name;
      const records::BufferDisplaySettings* desc = nullptr;
      for (const auto& c : candidates)
        if (c.source_key == own_key) {
          desc = &c;
          break;
        }
      if (!desc) {
        for (const auto& c : candidates)
          if (c.source_key == sig_key || c.name == out.name) {
            desc = &c;
            break;
          }
      }
      if (desc) {
        // When the proxy has a body that doesn't build this output, a description whose key starts
        // with the signature's name is dropped. One with another key, or with none, is kept.
        const bool unlisted =
            p.body_outputs && std::find(p.body_outputs->begin(), p.body_outputs->end(), out.name) ==
                                  p.body_outputs->end();
        const bool from_signature = desc->source_key && desc->source_key->starts_with(g->name);
        if (!(unlisted && from_signature)) {
          records::BufferDisplaySettings copy = *desc;
          // The index counts drawn outputs, not described ones. With counter at 2 and three buffer
          // outputs of which the second has no description, the others get 2 and 4.
          copy.index = static_cast<std::int32_t>(counter + k);
          copy.visible = true;
          if (copy.name.empty()) copy.name = out.name;
          buffers.push_back(std::move(copy));
        }
      }
      // Advances for skipped buffers as well, so a missing description leaves a gap instead of
      // shifting later indexes.
      ++k;
    }
    counter += k;
  }
  // With no signature, or none of its outputs described, the candidates are used as they are.
  // Indexes already set are kept and negative ones are numbered upward from the counter's value on
  // entry.
  if (buffers.empty()) {
    buffers = std::move(candidates);
    std::uint64_t next = start;
    for (auto& b : buffers)
      if (b.index < 0) b.index = static_cast<std::int32_t>(next++);
  }
  return buffers;
}

records::IndicatorMetadata indicator_metadata(const CheckedProgramView& program, const IndicatorDecl& d) {
  records::IndicatorMetadata m;
  m.name = d.name;
  m.category = "Custom";
  m.version = d.version;
  m.author = d.author;
  m.about = d.about;
  m.link = d.link;
  for (const auto& p : d.parameters) m.parameters.push_back(definition(p, true));
  m.display_settings = d.display;
  m.return_type = records::ReturnTypeInfo{d.result_is_array_or_vector, 1, std::nullopt};
  // Scans the whole program, so enums declared after the indicator are included too.
  for (const auto& item : program.items)
    if (const auto* e = std::get_if<records::EnumDefinition>(&item)) m.enums.push_back(*e);
  m.state_count = d.states.size() + 1;
  return m;
}

std::expected<records::StrategyMetadata, std::string> strategy_metadata(const CheckedProgramView& program,
                                                                        const StrategyDecl& d) {
  records::StrategyMetadata m;
  m.name = d.name;
  m.category = "Strategy";
  m.version = d.version;
  m.author = d.author;
  m.about = d.about;
  m.link = d.link;
  // A strategy parameter without a default gets the zero value of its type,
  // as an indicator's does.
  for (const auto& p : d.parameters) m.parameters.push_back(definition(p, false));
  m.display_settings = d.display;

  // Buffer numbering begins after the strategy's series states: with two of them, the first proxy
  // buffer gets index 2.
  std::uint64_t counter = static_cast<std::uint64_t>(
      std::count_if(d.states.begin(), d.states.end(), [](const StateDecl& s) { return s.is_series; }));
  std::uint64_t returns = 0;
  for (const auto& p : d.proxies) {
    auto buffers = proxy_buffers(program, d, p, counter);
    records::SubIndicatorEntry e;
    e.internal_name = p.name;
    e.source = p.source;
    // The count has to be taken before the buffers are moved into the inner record below.
    e.return_count = buffers.size();
    e.mirror_offset = p.mirror_offset;
    records::IndicatorMetadata inner;
    inner.name = p.name;
    inner.category = "Internal";
    inner.display_settings.outputs = static_cast<std::int32_t>(buffers.size());
    inner.display_settings.buffers = std::move(buffers);
    inner.return_type = records::ReturnTypeInfo{false, e.return_count, std::nullopt};
    inner.state_count = 0;
    e.metadata = std::move(inner);
    returns += e.return_count;
    m.sub_indicators.push_back(std::move(e));
  }

  // Three parameters, four states and five proxy buffers need 3 + 4 + 5 + 10 = 22 slots. Exactly
  // kMaxStrategySlots is still accepted. The message spells the limit out as text, so the two must
  // be changed together.
  const std::uint64_t slots = d.parameters.size() + d.states.size() + returns + 10;
  if (slots > kMaxStrategySlots)
    return std::unexpected(
        fmt::format("Maximum strategy parameter/state limit reached (1024 slots). Current: {}", slots));
  m.state_count = slots;
  return m;
}

}  // namespace

records::ParameterType parameter_type(DeclaredParamType type) {
  switch (type) {
    case DeclaredParamType::Int: return records::ParameterType::Int;
    case DeclaredParamType::Double: return records::ParameterType::Double;
    case DeclaredParamType::Bool: return records::ParameterType::Bool;
    case DeclaredParamType::String: return records::ParameterType::String;
    case DeclaredParamType::Enum: return records::ParameterType::Enum;
    case DeclaredParamType::Color: return records::ParameterType::Color;
    case DeclaredParamType::Timeframe: return records::ParameterType::Timeframe;
    case DeclaredParamType::Other: return records::ParameterType::Double;
  }
  return records::ParameterType::Double;
}

// The literal's kind is looked at first and the declared type second. A number becomes Int only
// for an Int parameter, so 2.9 gives 2 there and stays 2.9 for a Double. Text takes the Enum,
// Color or Timeframe form if the type asks for it and is a String otherwise. An absent default or
// any other expression falls through to the zero value.
records::ParameterValue parameter_default(DeclaredParamType type, const DefaultLiteral& literal) {
  const records::ParameterType t = parameter_type(type);
  if (const auto* n = std::get_if<NumberDefault>(&literal)) {
    if (t == records::ParameterType::Int) return pv::Int{saturating_i32(n->value)};
    return pv::Double{n->value};
  }
  if (const auto* b = std::get_if<BoolDefault>(&literal)) return pv::Bool{b->value};
  if (const auto* s = std::get_if<TextDefault>(&literal)) {
    switch (t) {
      case records::ParameterType::Enum: return pv::Enum{s->value};
      case records::ParameterType::Color: return pv::Color{s->value};
      case records::ParameterType::Timeframe: return pv::Timeframe{s->value};
      default: return pv::String{s->value};
    }
  }
  return zero_value(t);
}

// The first indicator or strategy in source order decides the result and later ones are ignored. A
// strategy over the slot limit ends the search with its error.
std::expected<records::ModuleMetadata, std::string> extract_module_metadata(const CheckedProgramView& program) {
  for (const auto& item : program.items) {
    if (const auto* ind = std::get_if<IndicatorDecl>(&item))
      return records::ModuleMetadata{records::module_metadata::Indicator{indicator_metadata(program, *ind)}};
    if (const auto* st = std::get_if<StrategyDecl>(&item)) {
      auto m = strategy_metadata(program, *st);
      if (!m) return std::unexpected(m.error());
      return records::ModuleMetadata{records::module_metadata::Strategy{std::move(*m)}};
    }
  }
  return std::unexpected("No indicator or strategy found in typed program");
}

}  // namespace zz::rustengine

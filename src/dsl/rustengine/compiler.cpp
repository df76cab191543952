/*
 * Drives the path from source text to a written container and packs the outcome into one
 * CompileResult. The checked program is read twice, once flattened by metadata_view for the
 * metadata extraction and once by the Rust generator, so it has to stay alive and unmoved until
 * both have run. Metadata and module bytes then meet in one bytecode record, which is encoded,
 * sealed, encoded again and saved. A stage that fails ends the run at once through a shared
 * closing step that stamps the time and line count. Progress percentages rise in stage order, and
 * the cache drop and the finished event come only after the file has been written.
 */
#include "dsl/rustengine/compiler.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "base/atomic_file.hpp"
#include "dsl/lexer.hpp"
#include "dsl/module_detector.hpp"
#include "dsl/parser.hpp"
#include "dsl/rustengine/generator/modules.hpp"
#include "dsl/rustengine/tbc_container.hpp"
#include "dsl/rustengine/wasm_build.hpp"
#include "dsl/semantic/type_checker.hpp"
#include "base/log.hpp"
#include "records/tbc.hpp"

namespace zz::rustengine {

namespace fs = std::filesystem;
namespace te = semantic::texpr;
using semantic::TypeKind;

namespace {

// Messages may carry one trailing line feed from their format string. It is dropped here so that
// the logger receives a bare line; a second one would stay. The view points into `s`, which the
// caller keeps alive for the call.
void log_line(const std::string& s) {
  std::string_view line(s);
  if (line.ends_with('\n')) line.remove_suffix(1);
  base::log::out(line);
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// the keys in the output.
nlohmann::ordered_json location_json(const SourceLocation& l) {
  nlohmann::ordered_json out;
  out["line"] = l.line;
  out["column"] = l.column;
  out["offset"] = l.offset;
  out["length"] = l.length;
  return out;
}

const char* severity_text(ErrorSeverity s) {
  switch (s) {
    case ErrorSeverity::Error: return "Error";
    case ErrorSeverity::Warning: return "Warning";
    case ErrorSeverity::Info: return "Info";
  }
  // Reached only for a value outside the named enumerators, which is then reported at the highest
  // severity.
  return "Error";
}

// stage_error leaves the location at its zero default and this overwrites it. Callers that pass
// `{}` therefore keep 0:0, which marks a failure with no place in the source.
CompileError located_stage_error(std::string code, std::string message, std::string fix, SourceLocation loc) {
  CompileError e = stage_error(std::move(code), std::move(message), {std::move(fix)});
  e.location = loc;
  return e;
}

// Kinds without a counterpart in the metadata, such as Series, Array, Vector or Custom, all
// collapse into Other.
extraction::DeclaredParamType declared_type(const semantic::ZuveType& t) {
  using P = extraction::DeclaredParamType;
  switch (t.kind) {
    case TypeKind::Int: return P::Int;
    case TypeKind::Double: return P::Double;
    case TypeKind::Bool: return P::Bool;
    case TypeKind::String: return P::String;
    case TypeKind::Enum: return P::Enum;
    case TypeKind::Color: return P::Color;
    case TypeKind::Timeframe: return P::Timeframe;
    default: return P::Other;
  }
}

// Nothing is evaluated here; only plain literals are carried over. A missing expression gives
// NoDefault, while one that is present but not a literal, such as a sum, gives OtherDefault, so
// the two cases stay distinguishable.
extraction::DefaultLiteral literal_of(const std::optional<semantic::TypedExpression>& e) {
  if (!e) return extraction::NoDefault{};
  if (auto* n = e->as<te::Number>()) return extraction::NumberDefault{n->value};
  if (auto* b = e->as<te::Boolean>()) return extraction::BoolDefault{b->value};
  if (auto* s = e->as<te::StringLiteral>()) return extraction::TextDefault{s->value};
  // A negative number is a minus applied to a Number node, so -5 arrives as Minus over 5 and is
  // folded to -5 here. A minus over anything else falls through to OtherDefault.
  if (auto* u = e->as<te::Unary>(); u && u->op == dsl::UnaryOperator::Minus)
    if (auto* n = u->operand->as<te::Number>()) return extraction::NumberDefault{-n->value};
  return extraction::OtherDefault{};
}

std::vector<extraction::Parameter> parameters_of(const std::vector<semantic::CheckedParameter>& ps) {
  std::vector<extraction::Parameter> out;
  for (const auto& p : ps) {
    extraction::Parameter x;
    x.name = p.name;
    x.type = declared_type(p.param_type);
    x.default_value = literal_of(p.default_value);
    x.allowed_values = p.options;
    x.label = p.description;
    // The enum name is set only when the type has one; otherwise the field keeps its default, so
    // an absent name is not confused with an empty one.
    if (p.param_type.is(TypeKind::Enum) && !p.param_type.name.empty()) x.enum_name = p.param_type.name;
    out.push_back(std::move(x));
  }
  return out;
}

std::vector<extraction::StateDecl> states_of(const std::vector<semantic::StateVariable>& vs) {
  std::vector<extraction::StateDecl> out;
  // The second field records whether the variable is a series. Declaration order is kept.
  for (const auto& v : vs) out.push_back({v.name, v.ty.is(TypeKind::Series)});
  return out;
}

}  // namespace

// One encoding step: its bytes, or the reason it could not allocate them.
template <class F>
std::expected<std::vector<std::uint8_t>, std::string> encode_stage(F&& encode) {
  // Turns a thrown std::exception, std::bad_alloc included, into an error text, so that callers
  // can test encoding like the other stages that return std::expected. Exceptions of other types
  // still pass through.
  try {
    return encode();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Counts line feeds and adds one for a last line that lacks its own. "a\nb" has one feed and an
// open last line, giving 2; "a\nb\n" has two feeds and also gives 2; a lone "\n" gives 1.
std::uint32_t count_source_lines(std::string_view source) {
  if (source.empty()) return 0;
  std::uint32_t n = 0;
  for (char c : source)
    if (c == '\n') ++n;
  if (source.back() != '\n') ++n;
  return n;
}

nlohmann::ordered_json compile_result_json(const CompileResult& r) {
  // Keys in their declared order: the interface shows them as they come.
  using OJ = nlohmann::ordered_json;
  OJ errors = OJ::array(), warnings = OJ::array();
  for (const auto& e : r.errors) {
    OJ x;
    x["message"] = e.message;
    x["severity"] = severity_text(e.severity);
    x["location"] = location_json(e.location);
    x["error_code"] = e.error_code;
    x["fixes"] = e.fixes;
    errors.push_back(std::move(x));
  }
  for (const auto& w : r.warnings) {
    OJ x;
    x["message"] = w.message;
    x["location"] = location_json(w.location);
    x["warning_code"] = w.warning_code;
    warnings.push_back(std::move(x));
  }
  OJ stats;
  stats["compilation_time_ms"] = r.stats.compilation_time_ms;
  stats["lexing_time_ms"] = r.stats.lexing_time_ms;
  stats["parsing_time_ms"] = r.stats.parsing_time_ms;
  stats["semantic_time_ms"] = r.stats.semantic_time_ms;
  stats["codegen_time_ms"] = r.stats.codegen_time_ms;
  stats["source_lines"] = r.stats.source_lines;
  stats["instruction_count"] = r.stats.instruction_count;
  OJ out;
  out["success"] = r.success;
  out["errors"] = std::move(errors);
  out["warnings"] = std::move(warnings);
  out["stats"] = std::move(stats);
  // Both arms are wrapped in the JSON type because the conditional operator needs a common type.
  // The key is written in either case, so readers find the same set of keys after a failure as
  // after a success.
  out["output_file"] = r.output_file ? OJ(*r.output_file) : OJ(nullptr);
  out["output_size"] = r.output_size ? OJ(*r.output_size) : OJ(nullptr);
  return out;
}

void emit_compilation_progress(const AppHandle& app, std::uint32_t percent, std::string_view message) {
  // An empty handle turns this into a no-op, so a compilation can run without an application
  // listening.
  if (!app) return;
  app->emit("dsl-compilation-progress", nlohmann::json{{"progress", percent}, {"message", message}}.dump());
}

namespace {
// A front-end finding as the compile answers it: the same words the editor
// shows as the trader types, after the place they belong.
CompileError front_end_error(const char* code, std::uint64_t line, std::uint64_t column, const std::string& words) {
  const auto l = static_cast<std::uint32_t>(line == 0 ? 1 : line), c = static_cast<std::uint32_t>(column == 0 ? 1 : column);
  CompileError e;
  e.message = fmt::format("Line {}:{}: {}", l, c, words);
  e.severity = ErrorSeverity::Error;
  e.location = SourceLocation{l, c, 0, 1};
  e.error_code = code;
  e.fixes = {"Check ZUVE syntax and semantics"};
  return e;
}
}  // namespace

// Each stage consumes the result of the one before it by move, and a stage that fails stops the
// chain. The lexer and the module detector yield a single finding, while the parser and the
// checker yield their whole list, converted entry by entry in its order.
std::expected<semantic::CheckedProgram, std::vector<CompileError>> run_front_end(const dsl::Lexer& lexer,
                                                                                 std::string_view source) {
  using Errors = std::vector<CompileError>;
  auto tokens = lexer.tokenize(source);
  if (!tokens)
    return std::unexpected(Errors{front_end_error("E0001", tokens.error().line, tokens.error().column,
                                                  dsl::format_lex_error(tokens.error()))});
  // The tokens move into the parser, so `tokens` must not be read after this.
  dsl::Parser parser(std::move(*tokens));
  auto program = parser.parse_program();
  if (!program) {
    Errors out;
    for (const auto& e : program.error()) {
      const auto at = dsl::placed_at(e);
      out.push_back(front_end_error("E0002", at.line, at.column, dsl::format_parse_error(e)));
    }
    return std::unexpected(std::move(out));
  }
  auto detected = dsl::detect_module(std::move(*program));
  // The detector's error is used for its message alone, so the finding is pinned to the start of
  // the source. It shares its code with the checker's findings.
  if (!detected) return std::unexpected(Errors{front_end_error("E0308", 1, 1, detected.error().message)});
  semantic::TypeChecker checker;
  auto checked = checker.check_program(std::move(*detected));
  if (!checked) {
    Errors out;
    for (const auto& e : checked.error()) {
      // A checker finding may have no position; it is then placed at 1:1 as well.
      const auto p = e.position();
      out.push_back(front_end_error("E0308", p ? p->line : 1, p ? p->column : 1, e.message()));
    }
    return std::unexpected(std::move(out));
  }
  return std::move(*checked);
}

// Adds exactly one view entry per program item, in program order. Items of other kinds become
// OtherItem and are not dropped, so indexes in the view match those in the program.
extraction::CheckedProgramView metadata_view(const semantic::CheckedProgram& program) {
  extraction::CheckedProgramView view;
  for (const auto& item : program.items) {
    if (auto* e = std::get_if<semantic::CheckedEnum>(&item)) {
      records::EnumDefinition d;
      d.name = e->name;
      for (const auto& v : e->variants) d.members.push_back({v.name, v.value, std::nullopt});
      view.items.emplace_back(std::move(d));
    } else if (auto* i = std::get_if<semantic::CheckedIndicator>(&item)) {
      extraction::IndicatorDecl d;
      d.name = i->name;
      d.version = i->metadata.version;
      d.author = i->metadata.author;
      d.about = i->metadata.about;
      d.link = i->metadata.link;
      d.parameters = parameters_of(i->parameters);
      d.display = i->display;
      d.states = states_of(i->state_variables);
      // Arrays and vectors are merged into one flag; the element type and length are not passed
      // on.
      d.result_is_array_or_vector = i->return_type.is(TypeKind::Array) || i->return_type.is(TypeKind::Vector);
      view.items.emplace_back(std::move(d));
    } else if (auto* s = std::get_if<semantic::CheckedStrategy>(&item)) {
      extraction::StrategyDecl d;
      d.name = s->name;
      d.version = s->metadata.version;
      d.author = s->metadata.author;
      d.about = s->metadata.about;
      d.link = s->metadata.link;
      d.parameters = parameters_of(s->parameters);
      d.display = s->display;
      d.states = states_of(s->state_variables);
      // The mirrors follow the series state variables, as the module lays
      // them out.
      std::uint64_t mirror = codegen::strategy_mirror_base(*s);
      for (const auto& p : s->proxies) {
        extraction::ProxyDecl x;
        x.name = p.name;
        x.source = p.source;
        // A proxy with a body is plain; one without a body is described by its source name, which
        // then serves as its signature.
        x.kind = p.body ? extraction::ProxyKind{extraction::PlainProxy{}}
                        : extraction::ProxyKind{extraction::NamedSignature{p.source}};
        x.mirror_offset = mirror;
        // Only a struct result takes up slots. A proxy with another result type leaves the offset
        // alone, so the proxy after it records the same number.
        if (p.result_type.is(TypeKind::Custom)) {
          std::vector<std::string> fields;
          for (const auto& st : s->structs)
            if (st.name == p.result_type.name)
              for (const auto& f : st.fields)
                if (f.field_type.is(TypeKind::Double)) fields.push_back(f.name);
          // The offset has to advance before the list is moved from on the next line, because the
          // size of a moved-from vector is not specified. It advances for proxies without a body
          // too, although their field names are not passed on.
          mirror += fields.size();
          if (p.body) x.body_outputs = std::move(fields);
        }
        d.proxies.push_back(std::move(x));
      }
      view.items.emplace_back(std::move(d));
    } else {
      view.items.emplace_back(extraction::OtherItem{});
    }
  }
  return view;
}

CompileResult compile_to_tbc(const RustCompiler& compiler, std::string_view source, std::string_view file_path,
                             const AppHandle& app, const CompileEnvironment& env) {
  // A steady clock is not affected by changes of the system time, so the measured duration cannot
  // come out negative.
  const auto started = std::chrono::steady_clock::now();
  CompileResult result;
  result.stats.source_lines = count_source_lines(source);
  // Every return path goes through here, so failures report their duration and line count just as
  // successes do. The lambda takes its result by value, since the failure paths build a fresh one.
  auto finish = [&](CompileResult r) {
    r.stats.compilation_time_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    r.stats.source_lines = count_source_lines(source);
    return r;
  };
  // The fresh result has `success` false by default, so adding the error is all that a failure
  // needs.
  auto failed = [&](CompileError e) {
    CompileResult r;
    r.errors.push_back(std::move(e));
    return finish(std::move(r));
  };

  emit_compilation_progress(app, 5, "Analyzing ZUVE Source...");
  auto checked = run_front_end(compiler.lexer, source);
  if (!checked) {
    CompileResult r;
    r.errors = std::move(checked.error());
    return finish(std::move(r));
  }
  log_line(fmt::format("RustCompiler: Successfully analyzed ZUVE, found {} items\n", checked->items.size()));

  emit_compilation_progress(app, 15, "Extracting Strategy Metadata...");
  auto metadata = extract_module_metadata(metadata_view(*checked));
  if (!metadata)
    return failed(located_stage_error("METADATA_EXTRACTION_FAILED",
                                      fmt::format("Metadata extraction failed: {}", metadata.error()),
                                      "Check indicator structure and parameters", {}));

  // A module without an `about` name is named after its file, as the trader
  // knows it, not after the parser's placeholder.
  if (!file_path.empty()) {
    // Both names go through the same function, so the comparison below holds however that function
    // shapes a path into a name.
    const std::string own = dsl::program_name_from_path(std::string(file_path));
    const std::string placeholder = dsl::program_name_from_path("parsed_source.ix");
    // The cast reaches the std::variant base that std::visit works on. The `requires` test skips
    // alternatives that have no `metadata.name`. The name has to be settled before the metadata
    // moves into the bytecode, because both the container and the finished event take it from
    // there.
    std::visit([&](auto& m) {
      if constexpr (requires { m.metadata.name; })
        if (m.metadata.name == placeholder) m.metadata.name = own;
    }, static_cast<records::ModuleMetadata::variant&>(*metadata));
  }

  emit_compilation_progress(app, 30, "Generating Native Rust Code...");
  // Line and column, filled in by the generator when it knows the statement. If it stays empty,
  // the error is placed at 1:1 and its text gets no "Line" prefix.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> failed_at;
  auto rust = codegen::generate_rust_source(*checked, false, &failed_at);
  if (!rust) {
    // The statement that could not be emitted, where the generator knows it.
    SourceLocation where{1, 1, 0, 1};
    std::string text = rust.error();
    if (failed_at) {
      where = {static_cast<std::uint32_t>(failed_at->first), static_cast<std::uint32_t>(failed_at->second), 0, 1};
      text = fmt::format("Line {}:{}: {}", failed_at->first, failed_at->second, text);
    }
    // Said as the checker's findings are: the place once, then the words.
    return failed(located_stage_error("RUST_GENERATION_FAILED", std::move(text), "Check ZUVE syntax and semantics",
                                      where));
  }

  emit_compilation_progress(app, 50, "Optimizing Core Compilation...");
  const fs::path tmp = env.temp_dir.value_or(temp_root());
  // Renamed into place: a link planted under the copy's name is replaced,
  // never followed.
  if (auto w = base::write_file_locked(tmp / std::string(kGeneratedCopyName), *rust); !w)
    log_line(fmt::format("WASM Compiler: Failed to save Rust code: {}\n", w.error()));
  WasmBuildOptions options;
  options.temp_dir = env.temp_dir;
  auto built = compile_rust_to_wasm(compiler.toolchain, *rust, options);
  if (!built) {
    CompileResult r;
    // The build reports its own findings as finished records, so they pass through as they are,
    // together with the warnings collected before the failure.
    r.errors = std::move(built.error().errors);
    r.warnings = std::move(built.error().warnings);
    return finish(std::move(r));
  }

  // The module is stored as the compiler wrote it (tbc_format.hpp).
  records::TbcBytecode bytecode;
  // Only the bytes are moved out of the build result; its warnings are still needed for the final
  // result.
  bytecode.wasm_bytes = std::move(built->module_bytes);
  // From here on the metadata lives in `bytecode`, and `metadata` must not be read again. The name
  // lookup near the end uses the new place.
  bytecode.metadata = std::move(*metadata);
  emit_compilation_progress(app, 80, "Packing TBC Bytecode...");
  auto plain = encode_stage([&] { return records::encode_tbc_bytecode(bytecode); });
  if (!plain)
    return failed(located_stage_error("BYTECODE_SERIALIZATION_FAILED",
                                      fmt::format("TbcBytecode serialization failed: {}", plain.error()),
                                      "Check metadata structure and serialization", {}));
  emit_compilation_progress(app, 90, "Creating TBC Container...");
  auto container = write_secure_tbc(compiler.keys, *plain);
  if (!container)
    return failed(located_stage_error("SECURE_TBC_CREATION_FAILED",
                                      fmt::format("Secure TBC creation failed: {}", container.error().display()),
                                      "Check security configuration and encryption keys", {}));
  // The file stays inside the product folder: no parent steps at all.
  std::expected<std::string, std::string> out_path = std::unexpected(std::string());
  bool climbs = false;
  // Compares whole path components, so "a/../b" is refused while a file called "a..b" is not. The
  // climb is detected before the path is resolved against the workspace.
  for (const auto& part : fs::path(file_path))
    if (part == "..") climbs = true;
  if (climbs) out_path = std::unexpected(fmt::format("Path is outside the workspace: {}", file_path));
  else
    out_path = resolve_tbc_output_path(env.workspace_root ? env.workspace_root()
                                                          : std::expected<std::string, std::string>(
                                                                std::unexpected(std::string("no workspace"))),
                                       file_path);
  if (!out_path)
    return failed(located_stage_error("PATH_RESOLUTION_FAILED",
                                      fmt::format("Failed to resolve output path: {}", out_path.error()),
                                      "Check workspace configuration and file permissions", {}));

  // The container is fully encoded in memory before the output folder is touched, so a failure
  // here leaves an existing output file as it was.
  auto sealed = encode_stage([&] { return records::encode_secure_tbc_file(*container); });
  if (!sealed)
    return failed(located_stage_error("SECURE_SERIALIZATION_FAILED",
                                      fmt::format("Secure TBC serialization failed: {}", sealed.error()),
                                      "Check secure TBC format and encryption", {}));
  emit_compilation_progress(app, 95, "Finalizing Platform Deployment...");
  // This overload reports through `ec` and does not throw on file system errors. The code is not
  // examined, because a missing folder shows up as a failure of the write that follows.
  std::error_code ec;
  fs::create_directories(fs::path(*out_path).parent_path(), ec);
  if (auto w = write_tbc_file(*out_path, *sealed); !w)
    return failed(located_stage_error("FILE_SAVE_FAILED", fmt::format("Failed to save Rust TBC file: {}", w.error()),
                                      "Check file permissions and disk space", {}));

  emit_compilation_progress(app, 100, "Finalizing Secure Container...");
  log_line(fmt::format("RustCompiler: Successfully saved secure encrypted TBC file: {}\n", *out_path));
  // Has to come after the write. Dropped earlier, a cache could be refilled from the previous file
  // and go on serving it.
  if (env.invalidate_module_caches) env.invalidate_module_caches(*out_path);
  std::string name;
  // std::get_if needs the std::variant itself, hence the reference to the base. At most one of the
  // two lookups matches, and for another alternative the name stays empty.
  const records::ModuleMetadata::variant& meta = bytecode.metadata;
  if (auto* s = std::get_if<records::module_metadata::Strategy>(&meta)) name = s->metadata.name;
  if (auto* i = std::get_if<records::module_metadata::Indicator>(&meta)) name = i->metadata.name;
  if (app) app->emit("zuve-compilation-finished", nlohmann::json{{"path", *out_path}, {"name", name}}.dump());

  result.success = true;
  result.warnings = std::move(built->warnings);
  result.output_file = *out_path;
  // Size of the sealed bytes as written, not of the module inside them.
  result.output_size = sealed->size();
  return finish(std::move(result));
}

}  // namespace zz::rustengine

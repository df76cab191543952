/*
 * Brings two kinds of failure into one form: a code, a message and a place in the ZUVE source. A
 * front-end error is first rendered as text in a display and a debug form, and its line, column
 * and core message are then searched out of that text, so the exact wording of the renderers is
 * part of the contract with the search functions. Rust compiler output is read as one JSON object
 * per line, and a position tag found in the quoted source text replaces the Rust position. Nothing
 * here throws on malformed compiler lines; they are skipped or given default values.
 */
#include "dsl/rustengine/diagnostics.hpp"

#include "base/quote.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <limits>
#include <optional>

namespace zz::rustengine {
namespace {

// These names open the debug form, and front_end_message looks for "ParserError" in it. Renaming
// one here without changing the search would silently lose the shortened message.
std::string_view kind_name(ZuveError::Kind k) {
  switch (k) {
    case ZuveError::Kind::LexerError: return "LexerError";
    case ZuveError::Kind::ParserError: return "ParserError";
    case ZuveError::Kind::SemanticError: return "SemanticError";
    case ZuveError::Kind::CompilerError: return "CompilerError";
    case ZuveError::Kind::CodeGenError: return "CodeGenError";
    case ZuveError::Kind::RuntimeError: return "RuntimeError";
    case ZuveError::Kind::MultipleErrors: return "MultipleErrors";
  }
  return "CompilerError";
}

// strip_prefix removes the semantic and parser prefixes by their literal text, so those two have
// to stay identical in both places.
std::string_view display_prefix(ZuveError::Kind k) {
  switch (k) {
    case ZuveError::Kind::LexerError: return "Lexer Error: ";
    case ZuveError::Kind::ParserError: return "Parser Error: ";
    case ZuveError::Kind::SemanticError: return "Semantic Error: ";
    case ZuveError::Kind::CompilerError: return "Compiler Error: ";
    case ZuveError::Kind::CodeGenError: return "Code Generation Error: ";
    case ZuveError::Kind::RuntimeError: return "Runtime Error: ";
    case ZuveError::Kind::MultipleErrors: return "Compilation failed with these errors:\n";
  }
  return "";
}

// Strict decimal u32: ASCII digits only, no sign, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing characters, so "12a" gives no value. "4294967296" is refused
  // through the range error, being one above the largest 32-bit value.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The number after the first `key` in `d`: the longest run of numeric
// characters (any Unicode number class), read as decimal u32; 1 otherwise.
std::uint32_t number_after(std::string_view d, std::string_view key) {
  // Only the first occurrence counts. With the key "line: ", the text "line: 12, column: 7" gives
  // 12; a missing key gives 1.
  auto pos = d.find(key);
  if (pos == std::string_view::npos) return 1;
  std::size_t start = pos + key.size();
  std::size_t i = start;
  while (i < d.size()) {
    std::int32_t at = static_cast<std::int32_t>(i);
    UChar32 c;
    // Decodes one code point and advances `at`; ill-formed UTF-8 gives a negative value and ends
    // the run.
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(d.data()), at,
            static_cast<std::int32_t>(d.size()), c);
    if (c < 0) break;
    auto type = u_charType(c);
    if (type != U_DECIMAL_DIGIT_NUMBER && type != U_LETTER_NUMBER && type != U_OTHER_NUMBER)
      break;
    i = static_cast<std::size_t>(at);
  }
  // The run may contain number characters that are not ASCII digits. "12" followed by a
  // superscript two is taken as one run, refused by parse_u32, and so read as 1, not as 12.
  return parse_u32(d.substr(start, i - start)).value_or(1);
}

std::string remove_all(std::string s, char c) {
  std::erase(s, c);
  return s;
}

// The result is a view into the argument, so it must not outlive it. Text made only of white space
// gives an empty view.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string strip_prefix(std::string m) {
  // At most one prefix is removed, because the function returns at the first match.
  for (std::string_view p : {"Semantic Error: ", "Parser Error: "}) {
    if (m.starts_with(p)) return m.substr(p.size());
  }
  return m;
}

// Searches the debug form `d` for a shorter message and falls back to the display form `m` when
// the expected pieces are missing. The symbol cases are tested first, so they win over the parser
// case.
std::string front_end_message(const std::string& d, const std::string& m) {
  bool undefined = d.find("UndefinedSymbol") != std::string::npos;
  bool redeclared = d.find("RedeclaredSymbol") != std::string::npos;
  if (undefined || redeclared) {
    auto pos = d.find("name: ");
    if (pos == std::string::npos) return m;
    // Skips the six characters of "name: ". From `name: \"rsi\", ...` the text up to the comma is
    // `\"rsi\"`; without backslashes and quotes that leaves rsi, and the message becomes:
    // Undefined symbol "rsi".
    std::string_view rest = std::string_view(d).substr(pos + 6);
    rest = rest.substr(0, rest.find_first_of("},"));
    std::string name = remove_all(remove_all(std::string(rest), '\\'), '"');
    return fmt::format("{} \"{}\"", undefined ? "Undefined symbol" : "Redeclared symbol", trim(name));
  }
  if (d.find("ParserError") != std::string::npos) {
    // The finding's own `msg: "..."` appears escaped inside the debug form
    // (`msg: \"...\"`); looking only for the unescaped marker would fall
    // through to the second one and cut the message at the escaped quote.
    struct Marker {
      std::string_view open, close;
    };
    // The `msg` markers come before the general one, which would match at the start of the debug
    // form. For `ParserError("msg: \"bad token\"")` the second marker matches and yields: bad
    // token.
    for (Marker mk : {Marker{"msg: \"", "\""}, Marker{"msg: \\\"", "\\\""},
                      Marker{"ParserError(\"", "\""}}) {
      auto pos = d.find(mk.open);
      if (pos == std::string::npos) continue;
      auto start = pos + mk.open.size();
      auto end = d.find(mk.close, start);
      if (end == std::string::npos) return m;
      // Backslashes go only after the cut, since the escaped closing marker contains one itself.
      return remove_all(d.substr(start, end - start), '\\');
    }
  }
  return m;
}

std::optional<std::uint32_t> json_u32(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // Floating-point numbers, strings and null count as absent, so callers fall back to their
  // default.
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  return static_cast<std::uint32_t>(it->get<std::int64_t>());
}

// The Rust compiler nests the code as an object with its own "code" field, or writes null when a
// diagnostic has none; null gives no value here.
std::optional<std::string> compiler_code(const nlohmann::json& obj) {
  auto it = obj.find("code");
  if (it == obj.end() || !it->is_object()) return std::nullopt;
  auto inner = it->find("code");
  if (inner == it->end() || !inner->is_string()) return std::nullopt;
  return inner->get<std::string>();
}

}  // namespace

std::string debug_quote(std::string_view s) { return base::debug_quote(s, base::QuoteStyle::control_bytes); }

std::string display_text(const ZuveError& e) {
  if (e.kind != ZuveError::Kind::MultipleErrors)
    return std::string(display_prefix(e.kind)) + e.text;
  std::string joined;
  // Nested errors are rendered recursively, each with its own prefix, and separated by line feeds
  // with none at the end.
  for (std::size_t i = 0; i < e.errors.size(); ++i) {
    if (i) joined += '\n';
    joined += display_text(e.errors[i]);
  }
  return std::string(display_prefix(e.kind)) + joined;
}

// A single error reads as `ParserError("text")`, a list as `MultipleErrors([ParserError("a"),
// LexerError("b")])`. Escaping the text keeps its quotes distinct from the ones added around it.
std::string debug_text(const ZuveError& e) {
  std::string out(kind_name(e.kind));
  out += '(';
  if (e.kind == ZuveError::Kind::MultipleErrors) {
    out += '[';
    for (std::size_t i = 0; i < e.errors.size(); ++i) {
      if (i) out += ", ";
      out += debug_text(e.errors[i]);
    }
    out += ']';
  } else {
    out += debug_quote(e.text);
  }
  out += ')';
  return out;
}

SourceError to_compile_errors(const ZuveError& error) {
  const std::string d = debug_text(error);
  const std::string m = display_text(error);
  SourceError r;
  switch (error.kind) {
    case ZuveError::Kind::LexerError: r.code = "E0001"; break;
    case ZuveError::Kind::ParserError: r.code = "E0002"; break;
    case ZuveError::Kind::SemanticError: r.code = "E0308"; break;
    case ZuveError::Kind::CompilerError: r.code = "E0004"; break;
    // Code generation, runtime and multiple errors share this general code.
    default: r.code = "E0000"; break;
  }
  // The position comes from the rendered text, as ZuveError has no field for it. For a list this
  // is the first number found across its members.
  r.line = number_after(d, "line: ");
  r.column = number_after(d, "column: ");
  // The prefix is removed last, because front_end_message may hand back the display form, which
  // still carries it.
  r.message = strip_prefix(front_end_message(d, m));
  return r;
}

CompileError compile_error_from_source_error(const SourceError& e) {
  CompileError c;
  c.message = fmt::format("{} Line {}:{}: {}", e.code, e.line, e.column, e.message);
  c.severity = ErrorSeverity::Error;
  c.location = SourceLocation{e.line, e.column, 0, 1};
  c.error_code = e.code;
  c.fixes = {"Check ZUVE syntax and semantics"};
  return c;
}

CompileError stage_error(std::string code, std::string message, std::vector<std::string> fixes) {
  CompileError c;
  c.message = std::move(message);
  c.severity = ErrorSeverity::Error;
  c.error_code = std::move(code);
  c.fixes = std::move(fixes);
  return c;
}

RustcDiagnostics parse_rustc_diagnostics(std::string_view text) {
  RustcDiagnostics out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Without a further line feed the position is npos, and substr then takes the whole rest, so
    // an unterminated last line is still read.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with('{')) continue;
    // With exceptions off, broken JSON gives a discarded value, which fails the object test below
    // and skips the line.
    auto obj = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!obj.is_object()) continue;
    auto level_it = obj.find("level");
    if (level_it == obj.end() || !level_it->is_string()) continue;
    const std::string level = level_it->get<std::string>();
    const bool is_error = level == "error";
    // Other levels, such as notes and help, produce no record of their own.
    if (!is_error && level != "warning") continue;

    std::string message = "Unknown error";
    if (auto it = obj.find("message"); it != obj.end() && it->is_string())
      message = it->get<std::string>();
    const std::optional<std::string> code = compiler_code(obj);

    std::uint32_t ln = 1, col = 1;
    auto spans = obj.find("spans");
    if (spans != obj.end() && spans->is_array() && !spans->empty()) {
      // Only the first span and its first text line are examined. The Rust position read here
      // stands unless a complete ZUVE tag is found below.
      const auto& span = (*spans)[0];
      if (span.is_object()) {
        ln = json_u32(span, "line_start").value_or(1);
        col = json_u32(span, "column_start").value_or(1);
        auto texts = span.find("text");
        if (texts != span.end() && texts->is_array() && !texts->empty() &&
            (*texts)[0].is_object()) {
          auto t = (*texts)[0].find("text");
          if (t != (*texts)[0].end() && t->is_string()) {
            const std::string& src = t->get_ref<const std::string&>();
            auto open = src.find("/*ZUVE:");
            // Seven is the length of the opening marker. If that is missing, npos is passed on, so
            // the single test below covers both a missing start and a missing end.
            auto close = open == std::string::npos ? open : src.find("*/", open + 7);
            if (close != std::string::npos) {
              std::string_view inner = std::string_view(src).substr(open + 7, close - open - 7);
              auto colon = inner.find(':');
              if (colon != std::string_view::npos) {
                std::string_view second = inner.substr(colon + 1);
                second = second.substr(0, second.find(':'));
                auto zl = parse_u32(inner.substr(0, colon));
                auto zc = parse_u32(second);
                // Both numbers must parse. Otherwise line, column and message all stay as they
                // were, so a Rust line is never paired with a ZUVE column.
                if (zl && zc) {
                  ln = *zl;
                  col = *zc;
                  message = fmt::format("{} Line {}:{}: {}", code.value_or("E000"), ln, col, message);
                }
              }
            }
          }
        }
      }
    }
    if (is_error) {
      CompileError e;
      e.message = std::move(message);
      e.severity = ErrorSeverity::Error;
      e.location = SourceLocation{ln, col, 0, 1};
      e.error_code = code.value_or("E0000");
      out.errors.push_back(std::move(e));
    } else {
      out.warnings.push_back(
          CompileWarning{std::move(message), SourceLocation{ln, col, 0, 1}, code.value_or("W0000")});
    }
  }
  return out;
}

}  // namespace zz::rustengine

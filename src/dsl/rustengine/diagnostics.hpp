// The error vocabulary of a compilation: front-end failures (ZuveError) and
// the Rust compiler's JSON diagnostics, both turned into CompileError /
// CompileWarning records positioned in the ZUVE source.
#pragma once

#include <boost/describe.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zz::rustengine {

BOOST_DEFINE_ENUM_CLASS(ErrorSeverity, Error, Warning, Info)

struct SourceLocation {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  bool operator==(const SourceLocation&) const = default;
};
BOOST_DESCRIBE_STRUCT(SourceLocation, (), (line, column, offset, length))

struct CompileError {
  std::string message;
  ErrorSeverity severity = ErrorSeverity::Error;
  SourceLocation location;
  std::string error_code;
  std::vector<std::string> fixes;
  bool operator==(const CompileError&) const = default;
};
BOOST_DESCRIBE_STRUCT(CompileError, (), (message, severity, location, error_code, fixes))

struct CompileWarning {
  std::string message;
  SourceLocation location;
  std::string warning_code;
  bool operator==(const CompileWarning&) const = default;
};
BOOST_DESCRIBE_STRUCT(CompileWarning, (), (message, location, warning_code))

// Failure of the front end or of a later stage.
struct ZuveError {
  enum class Kind {
    LexerError,
    ParserError,
    SemanticError,
    CompilerError,
    CodeGenError,
    RuntimeError,
    MultipleErrors,
  };
  Kind kind = Kind::CompilerError;
  std::string text;               // every kind but MultipleErrors
  std::vector<ZuveError> errors;  // MultipleErrors only

  static ZuveError make(Kind k, std::string t) { return ZuveError{k, std::move(t), {}}; }
  static ZuveError multiple(std::vector<ZuveError> list) {
    return ZuveError{Kind::MultipleErrors, {}, std::move(list)};
  }
};

std::string display_text(const ZuveError& e);
// Variant name with the carried value in parentheses, texts quoted and escaped.
std::string debug_text(const ZuveError& e);

struct SourceError {
  std::string code;
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  std::string message;
  bool operator==(const SourceError&) const = default;
};

SourceError to_compile_errors(const ZuveError& error);

// The CompileError the pipeline builds from one converted front-end failure.
CompileError compile_error_from_source_error(const SourceError& e);

struct RustcDiagnostics {
  std::vector<CompileError> errors;
  std::vector<CompileWarning> warnings;
};

RustcDiagnostics parse_rustc_diagnostics(std::string_view rustc_stderr);

// A stage error with no known position.
CompileError stage_error(std::string code, std::string message, std::vector<std::string> fixes = {});

// Rust-style quoting of a text (the debug form of a string).
std::string debug_quote(std::string_view s);

}  // namespace zz::rustengine

#pragma once
// The language services of the editor: each request runs the front end and
// the checker over the text it is given, from scratch, and keeps nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsl/error.hpp"
#include "dsl/semantic/inspector.hpp"

namespace zz::ide {

enum class DiagnosticSeverity : std::uint8_t { Hint = 1, Info = 2, Warning = 4, Error = 8 };

struct IDEDiagnostic {
    std::string message;
    DiagnosticSeverity severity = DiagnosticSeverity::Error;
    std::string source;
    std::size_t start_line_number = 1;
    std::size_t start_column = 1;
    std::size_t end_line_number = 1;
    std::size_t end_column = 2;
    bool operator==(const IDEDiagnostic&) const = default;
};

std::vector<IDEDiagnostic> get_diagnostics(std::string_view content);
// One parser finding as a diagnostic.
IDEDiagnostic parse_diagnostic(const dsl::ParseError& error);
std::vector<semantic::CompletionItem> get_completions(std::string_view content, std::size_t line, std::size_t column);
std::optional<semantic::SignatureHelp> get_signature_help(std::string_view content, std::size_t line,
                                                          std::size_t column);
std::optional<std::string> get_hover(std::string_view content, std::size_t line, std::size_t column);

// The JSON texts of the answers.
std::string diagnostics_json(const std::vector<IDEDiagnostic>& list);
std::string completions_json(const std::vector<semantic::CompletionItem>& items);
std::string signature_help_json(const std::optional<semantic::SignatureHelp>& help);

}  // namespace zz::ide

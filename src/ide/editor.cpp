#include "ide/editor.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dsl/error.hpp"
#include "dsl/lexer.hpp"
#include "dsl/module_detector.hpp"
#include "dsl/parser.hpp"
#include "dsl/rustengine/compiler.hpp"
#include "dsl/rustengine/generator/modules.hpp"
#include "dsl/rustengine/metadata_extraction.hpp"
#include "dsl/semantic/text.hpp"
#include "dsl/semantic/type_checker.hpp"

namespace zz::ide {
namespace {

using semantic::SemanticInspector;
using ordered = nlohmann::ordered_json;

IDEDiagnostic at(std::string message, const char* source, std::uint64_t line, std::uint64_t column) {
    IDEDiagnostic d;
    d.message = std::move(message);
    d.source = source;
    d.start_line_number = d.end_line_number = static_cast<std::size_t>(line);
    d.start_column = static_cast<std::size_t>(column);
    d.end_column = d.start_column + 1;
    return d;
}

// The program of a text, or the empty one after a lexical or syntax fault.
struct Front {
    dsl::Program program;
    bool ok = false;
};
Front front_half(std::string_view content) {
    Front f;
    static const dsl::Lexer lexer;
    auto tokens = lexer.tokenize(content);
    if (!tokens) return f;
    dsl::Parser parser(std::move(*tokens));
    auto program = parser.parse_program();
    if (!program) return f;
    f.program = std::move(*program);
    f.ok = true;
    return f;
}

// The program of a text being typed at `line`: the whole text, or, when it
// does not parse (a call still open there), the text with that line left
// blank, so the script's own functions are known while one is being called.
Front front_while_typing(std::string_view content, std::size_t line) {
    Front f = front_half(content);
    if (f.ok) return f;
    std::string blanked;
    std::size_t at = 1, from = 0;
    while (from <= content.size()) {
        const auto nl = content.find('\n', from);
        const auto end = nl == std::string_view::npos ? content.size() : nl;
        if (at != line) blanked.append(content.substr(from, end - from));
        if (nl == std::string_view::npos) break;
        blanked += '\n';
        from = nl + 1;
        ++at;
    }
    return front_half(blanked);
}

// The checker after checking a copy; its table then holds the text's globals.
std::unique_ptr<semantic::TypeChecker> checked(const dsl::Program& program) {
    const semantic::QuietDiagnostics quiet;
    auto checker = std::make_unique<semantic::TypeChecker>();
    (void)checker->check_program(program);
    return checker;
}

// Positions count from 1; a 0 from the caller means the first.
std::size_t from_one(std::size_t v) { return v == 0 ? 1 : v; }

std::string dump(const ordered& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

const char* severity_name(DiagnosticSeverity s) {
    switch (s) {
        case DiagnosticSeverity::Hint: return "Hint";
        case DiagnosticSeverity::Info: return "Info";
        case DiagnosticSeverity::Warning: return "Warning";
        case DiagnosticSeverity::Error: break;
    }
    return "Error";
}

const char* kind_name(semantic::CompletionItemKind k) {
    static constexpr const char* names[] = {
        "Method",   "Function", "Constructor", "Field",   "Variable", "Class",    "Struct",   "Interface", "Module",
        "Property", "Event",    "Operator",    "Unit",    "Value",    "Constant", "Enum",     "EnumMember",
        "Keyword",  "Snippet",  "Text",        "Color",   "File",     "Reference", "Folder",  "TypeParameter"};
    const auto i = static_cast<std::size_t>(k);
    return i < std::size(names) ? names[i] : "Text";
}

std::string finding_text(const semantic::SemanticError& e) { return e.message(); }

std::vector<IDEDiagnostic> compile_findings(dsl::Program detected) {
    // A text the checker accepts can still fail the compile in the stages
    // after it (its metadata, the code generation): the trader sees those
    // findings as they type, not only on Compile.
    semantic::TypeChecker checker;
    auto module = checker.check_program(std::move(detected));
    std::vector<IDEDiagnostic> out;
    if (!module) {
        for (const auto& e : module.error()) {
            const auto p = e.position();
            out.push_back(at(finding_text(e), "ZUVE Semantic Analysis", p ? p->line : 1, p ? p->column : 1));
        }
        return out;
    }
    if (auto meta = rustengine::extract_module_metadata(rustengine::metadata_view(*module)); !meta)
        return {at(meta.error(), "ZUVE Compiler", 1, 1)};
    std::optional<std::pair<std::uint64_t, std::uint64_t>> failed_at;
    if (auto rust = codegen::generate_rust_source(*module, false, &failed_at); !rust)
        return {at(rust.error(), "ZUVE Compiler", failed_at ? failed_at->first : 1, failed_at ? failed_at->second : 1)};
    return out;
}

}  // namespace

IDEDiagnostic parse_diagnostic(const dsl::ParseError& e) {
    const auto p = dsl::placed_at(e);
    return at(dsl::format_parse_error(e), "ZUVE Parser", p.line, p.column);
}

std::vector<IDEDiagnostic> get_diagnostics(std::string_view content) {
    const semantic::QuietDiagnostics quiet;
    static const dsl::Lexer lexer;
    auto tokens = lexer.tokenize(content);
    if (!tokens) {
        const auto [line, column] = dsl::line_column_at(tokens.error(), content);
        // The fault in words and at its place, as the parser's and the checker's read.
        return {at(dsl::format_lex_error(tokens.error()), "ZUVE Lexer", line, column)};
    }
    dsl::Parser parser(std::move(*tokens));
    auto program = parser.parse_program();
    std::vector<IDEDiagnostic> out;
    if (!program) {
        for (const auto& e : program.error()) out.push_back(parse_diagnostic(e));
        return out;
    }
    const auto semantic_findings = [&](const std::vector<semantic::SemanticError>& errors) {
        for (const auto& e : errors) {
            const auto p = e.position();
            out.push_back(at(finding_text(e), "ZUVE Semantic Analysis", p ? p->line : 1, p ? p->column : 1));
        }
        return out;
    };
    // The module as the compile reads it, checked as the compile checks it:
    // what one accepts the other does.
    auto detected = dsl::detect_module(*program);
    if (detected) return compile_findings(std::move(*detected));
    // Without an entry point the text's own mistakes come first.
    semantic::TypeChecker checker;
    if (auto result = checker.check_program(std::move(*program)); !result) return semantic_findings(result.error());
    return {at(detected.error().message, "ZUVE Module", 1, 1)};
}


std::vector<semantic::CompletionItem> get_completions(std::string_view content, std::size_t line,
                                                      std::size_t column) {
    const Front f = front_half(content);
    const auto checker = checked(f.program);
    return SemanticInspector::list_namespace_entries(content, f.program, *checker, from_one(line), from_one(column));
}

std::optional<semantic::SignatureHelp> get_signature_help(std::string_view content, std::size_t line,
                                                          std::size_t column) {
    const Front f = front_while_typing(content, from_one(line));
    const auto checker = checked(f.program);
    return SemanticInspector::describe_signature(content, *checker, from_one(line), from_one(column));
}

std::optional<std::string> get_hover(std::string_view content, std::size_t line, std::size_t column) {
    const Front f = front_half(content);
    if (!f.ok) return std::nullopt;
    const auto checker = checked(f.program);
    return SemanticInspector::hover_markdown(f.program, *checker, from_one(line), from_one(column));
}

std::string diagnostics_json(const std::vector<IDEDiagnostic>& list) {
    ordered out = ordered::array();
    for (const auto& d : list)
        out.push_back({{"message", d.message},
                       {"severity", severity_name(d.severity)},
                       {"source", d.source},
                       {"start_line_number", d.start_line_number},
                       {"start_column", d.start_column},
                       {"end_line_number", d.end_line_number},
                       {"end_column", d.end_column}});
    return dump(out);
}

std::string completions_json(const std::vector<semantic::CompletionItem>& items) {
    ordered out = ordered::array();
    for (const auto& i : items)
        out.push_back({{"label", i.label}, {"kind", kind_name(i.kind)}, {"detail", i.detail},
                       {"documentation", i.documentation}});
    return dump(out);
}

std::string signature_help_json(const std::optional<semantic::SignatureHelp>& help) {
    if (!help) return "null";
    ordered sigs = ordered::array();
    for (const auto& s : help->signatures) {
        ordered params = ordered::array();
        for (const auto& p : s.parameters) params.push_back({{"label", p.label}, {"documentation", p.documentation}});
        sigs.push_back({{"label", s.label}, {"documentation", s.documentation}, {"parameters", std::move(params)}});
    }
    return dump(ordered{{"signatures", std::move(sigs)},
                        {"activeSignature", help->activeSignature},
                        {"activeParameter", help->activeParameter}});
}

}  // namespace zz::ide

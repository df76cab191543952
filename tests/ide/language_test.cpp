// The language services over whole texts: where each stage's findings are
// placed, and completions, signature help and hover after faults.
#include <algorithm>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dsl/lexer.hpp"
#include "dsl/rustengine/compiler.hpp"
#include "ide/editor.hpp"

namespace zz::ide {
namespace {
using nlohmann::json;


struct Placed {
    std::string source;
    std::size_t line, column;
};

std::vector<Placed> placed(const std::vector<IDEDiagnostic>& list) {
    std::vector<Placed> out;
    for (const auto& d : list) {
        EXPECT_EQ(d.severity, DiagnosticSeverity::Error);
        EXPECT_EQ(d.end_line_number, d.start_line_number);
        EXPECT_EQ(d.end_column, d.start_column + 1);
        out.push_back({d.source, d.start_line_number, d.start_column});
    }
    return out;
}

TEST(Diagnostics, EachStagePlacesItsFindings) {
    // The first lexical fault alone, even with later syntax faults.
    auto lex = get_diagnostics("int x = 5;\nint y = 6;\nint $ = 7;\nint = ;\n");
    ASSERT_EQ(lex.size(), 1u);
    EXPECT_EQ(lex[0].source, "ZUVE Lexer");
    // In words, as the other stages' findings read: no stage name before them.
    EXPECT_EQ(lex[0].message, "Unexpected character '$'");
    EXPECT_EQ(lex[0].start_line_number, 3u);
    EXPECT_EQ(lex[0].start_column, 5u);
    EXPECT_EQ(diagnostics_json(lex).substr(0, 12), R"([{"message":)");
    EXPECT_NE(diagnostics_json(lex).find(R"("source":"ZUVE Lexer","start_line_number":3,"start_column":5,"end_line_number":3,"end_column":6})"),
              std::string::npos);

    auto parse = get_diagnostics("calculate {\n  double v = (1 + 2;\n  return v;\n}\n");
    ASSERT_FALSE(parse.empty());
    for (const auto& d : parse) {
        EXPECT_EQ(d.source, "ZUVE Parser");
        EXPECT_FALSE(d.message.starts_with("Lexer Error")) << d.message;
    }

    auto semantic = get_diagnostics("calculate {\n  return undefined_name;\n}\n");
    ASSERT_FALSE(semantic.empty());
    EXPECT_EQ(semantic[0].source, "ZUVE Semantic Analysis");
    // Clean for the compile too: a strategy may trade.
    const char* compiles = "int x = 5;\nTick() {\n  double v = Trade.Buy(\"EURUSD\", 0.1);\n}\n";
    EXPECT_TRUE(get_diagnostics(compiles).empty()) << diagnostics_json(get_diagnostics(compiles));
    EXPECT_EQ(diagnostics_json(get_diagnostics(compiles)), "[]");
    // At the "(" that the missing ")" should close.
    EXPECT_EQ(parse.front().message, "Missing ')' to close this '('");
    EXPECT_EQ(placed(parse).front().line, 2u);
    EXPECT_EQ(placed(parse).front().column, 14u);
    EXPECT_EQ(placed(semantic).front().line, 2u);
    EXPECT_EQ(placed(semantic).front().column, 10u);
}

// What the compile would refuse after the checker accepted the text is
// found as the trader types, at its place and in words.
TEST(Diagnostics, FindingsOfTheCompileAfterTheChecker) {
    struct Case {
        const char* text;
        std::vector<std::tuple<std::string, std::size_t, std::size_t, std::string>> found;  // source, line, column, words
    };
    const Case cases[] = {
        {"Tick() {\n    Trade.Buyy(_Symbol, 0.1);\n}\n",
         {{"ZUVE Semantic Analysis", 2, 11, "Member 'Buyy' not found in namespace 'Trade'"}}},
        {"int x = 1;\n", {{"ZUVE Module", 1, 1, "No entry point found"}}},
        {"Tick() {\n    Trade.Buy(_Symbol, 0.1);\n}\n", {}},
    };
    for (const auto& c : cases) {
        const auto list = get_diagnostics(c.text);
        ASSERT_EQ(list.size(), c.found.size()) << c.text << diagnostics_json(list);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto& [source, line, column, words] = c.found[i];
            EXPECT_EQ(list[i].source, source);
            EXPECT_EQ(std::pair(list[i].start_line_number, list[i].start_column), std::pair(line, column)) << list[i].message;
            EXPECT_NE(list[i].message.find(words), std::string::npos) << list[i].message;
            EXPECT_EQ(list[i].message.find("Rust"), std::string::npos) << list[i].message;
            // Words, not the checker's record of them.
            EXPECT_EQ(list[i].message.find("TokenPosition"), std::string::npos) << list[i].message;
        }
    }
}

// Mistakes a beginner makes, as the editor shows them and as the compile
// answers them: the same words, at the place the mistake is.
TEST(Diagnostics, BeginnersMistakesInWordsWhereTheyAre) {
    struct Case {
        const char* mistake;
        const char* text;
        std::size_t line, column;
        const char* words;
    };
    const Case cases[] = {
        {"a ';' left out", "Tick() {\n    double x = 1\n    Print(x);\n}\n", 2, 17, "Missing ';' at the end of this line"},
        {"a '}' left out", "Tick() {\n    int x = 2;\n    if (x > 1) {\n        Print(x);\n\n    Print(\"done\");\n}\n", 3, 16,
         "Missing '}' to close this '{'"},
        {"a reserved word as a name", "Tick() {\n    int signal = 0;\n}\n", 2, 9,
         "'signal' is a reserved word of the language and cannot be used as a name"},
        {"a struct named like a built-in one", "struct Bands {\n    double up = 0;\n}\nTick() {\n}\n", 1, 8,
         "'Bands' is a built-in name: choose another name"},
        {"a type called as a function", "Tick() {\n    double r = RSI(14);\n}\n", 2, 16, "'RSI' is the name of a type, not a function"},
        {"one argument too many", "Tick() {\n    double a = Math.Abs(1, 2);\n}\n", 2, 21,
         "Function 'Math.Abs' expects 1 argument, found 2"},
        {"a misspelt name", "Tick() {\n    double p = 1;\n    Print(pp);\n}\n", 3, 11, "Undefined symbol 'pp'"},
        {"a text into a number", "Tick() {\n    int n = \"ten\";\n}\n", 2, 9, "expected int, found string"},
        {"a ')' left out", "Tick() {\n    Print((1 + 2);\n}\n", 2, 10, "Missing ')' to close this '('"},
        {"a text left open", "Tick() {\n    Print(\"done);\n}\n", 2, 11, "Unterminated string literal"},
        {"a character the language does not have", "Tick() {\n    double z = 2 @ 3;\n}\n", 2, 18,
         "Unexpected character '@'"},
        {"a member of a number", "Tick() {\n    double x = 1;\n    double y = x.profit();\n}\n", 3, 18,
         "Member 'profit' not found on a value of type double"},
    };
    static const dsl::Lexer lexer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mistake);
        const auto shown = get_diagnostics(c.text);
        ASSERT_FALSE(shown.empty()) << c.text;
        EXPECT_NE(shown[0].message.find(c.words), std::string::npos) << shown[0].message;
        EXPECT_EQ(std::pair(shown[0].start_line_number, shown[0].start_column), std::pair(c.line, c.column))
            << shown[0].message;
        // The internal forms stay out of what the trader reads.
        for (const char* internal : {"Identifier(", "Semicolon", "Custom(", "Namespace(", "TokenPosition", "\\\"", "Lexer Error"})
            EXPECT_EQ(shown[0].message.find(internal), std::string::npos) << shown[0].message;

        const auto compiled = rustengine::run_front_end(lexer, c.text);
        ASSERT_FALSE(compiled) << c.text;
        const auto& first = compiled.error().front();
        EXPECT_EQ(first.message, fmt::format("Line {}:{}: {}", c.line, c.column, shown[0].message));
        const std::pair<std::size_t, std::size_t> at{first.location.line, first.location.column};
        EXPECT_EQ(at, std::pair(c.line, c.column));
    }
}

TEST(Diagnostics, ParserFindingsPlacement) {
    using dsl::ParseError;
    using dsl::TokenPosition;
    const TokenPosition a{2, 3, 10}, b{5, 7, 40};
    const std::vector<std::pair<ParseError, std::pair<std::size_t, std::size_t>>> cases = {
        // A missing closer at the opener it should close.
        {ParseError::missing_closing_delimiter(dsl::TokenKind{}, a, b), {2, 3}},
        {ParseError::missing_semicolon(a), {2, 3}},
        {ParseError::with_message(dsl::ParseErrorKind::InvalidExpression, "bad", b), {5, 7}},
    };
    for (const auto& [e, at] : cases) {
        const auto d = parse_diagnostic(e);
        EXPECT_EQ(std::pair(d.start_line_number, d.start_column), at) << d.message;
        EXPECT_EQ(std::pair(d.end_line_number, d.end_column), std::pair(at.first, at.second + 1));
        EXPECT_EQ(d.message, dsl::format_parse_error(e));
        EXPECT_EQ(d.source, "ZUVE Parser");
    }
}

TEST(Completions, FromTheTextAlone) {
    // "Trade." after a lexical fault: the namespace's members still come.
    const std::string text = "int $ = 1;\n  Trade.";
    auto items = get_completions(text, 2, 9);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.front().label, "Buy");
    EXPECT_TRUE(get_completions("Trade.Buy(", 1, 11).empty());
    // Line and column 0 count as 1.
    EXPECT_EQ(get_completions("x", 0, 0).size(), get_completions("x", 1, 1).size());
    const std::string j = completions_json(get_completions("Side.", 1, 6));
    EXPECT_EQ(j.substr(0, 40), R"([{"label":"Buy","kind":"Constant","detai)");
}

TEST(SignatureAndHover, AfterFaults) {
    auto none = get_signature_help("Trade.Positions(", 1, 17);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->activeParameter, -1);
    EXPECT_FALSE(get_signature_help("int x = 1;", 1, 5));
    EXPECT_EQ(signature_help_json(std::nullopt), "null");
    EXPECT_EQ(signature_help_json(none).substr(0, 15), R"({"signatures":[)");
    EXPECT_NE(signature_help_json(none).find(R"(],"activeSignature":0,"activeParameter":-1})"), std::string::npos);

    // The global under the cursor on line 2; nothing once the text has a
    // lexical or syntax fault anywhere.
    const std::string text = "int x = 5;\ndouble g(double p) { return p + x; }\n";
    EXPECT_EQ(get_hover(text, 2, 33), std::optional<std::string>("**int x**"));
    EXPECT_EQ(get_hover(text, 0, 0), get_hover(text, 1, 1));
    EXPECT_FALSE(get_hover(text + "int $;\n", 2, 33));
    EXPECT_FALSE(get_hover(text + "int = ;\n", 2, 33));
}

// A built-in indicator: offered after "ind." with its parameters, and its
// parameters shown once its "(" is typed, the one being written marked.
TEST(SignatureAndHover, BuiltInIndicators) {
    const std::string text = "Tick() {\n    double q = ind.\n}\n";
    const auto items = get_completions(text, 2, 20);
    const auto rsi = std::find_if(items.begin(), items.end(), [](const auto& c) { return c.label == "RSI"; });
    ASSERT_NE(rsi, items.end()) << completions_json(items);
    EXPECT_NE(rsi->detail.find("period"), std::string::npos) << rsi->detail;
    for (const auto& [call, active] : {std::pair{std::string("ind.RSI("), 0}, {std::string("ind.RSI(14, "), 1}}) {
        const std::string typed = "Tick() {\n    double q = " + call + "\n}\n";
        const auto help = get_signature_help(typed, 2, 16 + call.size());
        ASSERT_TRUE(help) << call;
        ASSERT_EQ(help->signatures.size(), 1u);
        EXPECT_NE(help->signatures[0].label.find("RSI("), std::string::npos) << help->signatures[0].label;
        EXPECT_NE(help->signatures[0].label.find("period"), std::string::npos) << help->signatures[0].label;
        EXPECT_EQ(help->activeParameter, active) << call;
    }
}

// The trader's own function: its parameters shown while a call to it is
// being typed (the text then does not parse), and hover saying where it is
// declared rather than calling it built-in.
TEST(SignatureAndHover, TheTradersOwnFunctions) {
    const std::string head = "double risk(double stop, int steps) {\n    return stop * steps;\n}\nTick() {\n";
    const struct {
        const char* call;
        std::int32_t active;
    } typing[] = {{"risk(", 0}, {"risk(0.5, ", 1}, {"risk(0.5, 2", 1}};
    for (const auto& k : typing) {
        SCOPED_TRACE(k.call);
        const std::string call = k.call;
        const std::string text = head + "    double r = " + call + "\n}\n";
        const auto help = get_signature_help(text, 5, 16 + call.size());
        ASSERT_TRUE(help);
        ASSERT_EQ(help->signatures.size(), 1u);
        const auto& s = help->signatures[0];
        EXPECT_EQ(s.label, "risk(double stop, int steps)");
        ASSERT_EQ(s.parameters.size(), 2u);
        EXPECT_EQ(s.parameters[0].label, "double stop");
        EXPECT_EQ(s.parameters[1].label, "int steps");
        EXPECT_EQ(s.documentation.find("Built-in"), std::string::npos) << s.documentation;
        EXPECT_EQ(help->activeParameter, k.active);
    }
    const std::string text = head + "    double r = risk(0.5, 2);\n}\n";
    const auto hover = get_hover(text, 5, 17);
    ASSERT_TRUE(hover);
    EXPECT_TRUE(hover->starts_with("**function risk(stop: double, steps: int) -> double**")) << *hover;
    EXPECT_EQ(hover->find("Built-in"), std::string::npos) << *hover;
    EXPECT_NE(hover->find("declared on line 1"), std::string::npos) << *hover;
}

// Hover inside the top-level blocks as the trader writes them, on a local
// and on a trade call whose arguments may be left out.
TEST(SignatureAndHover, InsideTopLevelBlocks) {
    const std::string tick = "int limit = 3;\nTick() {\n    double v = limit + 1;\n    Trade.CloseAll();\n}\n";
    EXPECT_EQ(get_hover(tick, 3, 17), std::optional<std::string>("**int limit**"));
    const auto close_all = get_hover(tick, 4, 13);
    ASSERT_TRUE(close_all);
    EXPECT_TRUE(close_all->starts_with("**function Trade.CloseAll(symbol: string")) << *close_all;
    EXPECT_NE(close_all->find("closes every position of the chart's symbol, long and short"), std::string::npos);
    const std::string calc = "int k = 2;\ncalculate {\n    return k;\n}\n";
    EXPECT_EQ(get_hover(calc, 3, 12), std::optional<std::string>("**int k**"));
    const auto close = get_hover("Tick() {\n    Trade.Close();\n}\n", 2, 12);
    ASSERT_TRUE(close);
    EXPECT_NE(close->find("refused as an invalid ticket"), std::string::npos) << *close;
}

}  // namespace
}  // namespace zz::ide

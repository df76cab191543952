/*
 * Checks how failures from the ZUVE front end and from rustc become positioned error records. A
 * ZuveError is turned into text by display_text and debug_text, while to_compile_errors searches
 * its message for a name, a line and a column, and compile_error_from_source_error makes the final
 * record from that. The output of rustc takes another path: parse_rustc_diagnostics reads one JSON
 * object per line and prefers the ZUVE marker in the quoted source to rustc's own position. All
 * input is fixed text, so no compiler is needed.
 */
#include "dsl/rustengine/diagnostics.hpp"

#include <gtest/gtest.h>

namespace zz::rustengine {
namespace {

using K = ZuveError::Kind;

// The display form leaves messages as they are, while the debug form escapes quotes and line
// breaks.
TEST(FrontEndErrors, DisplayAndDebugForms) {
  ZuveError multi = ZuveError::multiple(
      {ZuveError::make(K::SemanticError, "abc"), ZuveError::make(K::LexerError, "say \"hi\"\n")});
  EXPECT_EQ(display_text(multi),
            "Compilation failed with these errors:\nSemantic Error: abc\nLexer Error: say \"hi\"\n");
  EXPECT_EQ(debug_text(multi),
            "MultipleErrors([SemanticError(\"abc\"), LexerError(\"say \\\"hi\\\"\\n\")])");
  EXPECT_EQ(display_text(ZuveError::make(K::CodeGenError, "x")), "Code Generation Error: x");
}

TEST(FrontEndErrors, ConversionTable) {
  struct Case {
    ZuveError error;
    // In order: code, line, column, message. The code follows the kind of error. Line and column
    // fall back to 1 separately: 99999999999 is too large for a line, yet column 5 from the same
    // text is kept. A parser error with a quoted msg is reduced to that text.
    SourceError expected;
  };
  const Case cases[] = {
      {ZuveError::make(K::SemanticError,
                       "UndefinedSymbol { name: \"price\", line: 7, column: 3 }"),
       {"E0308", 7, 3, "Undefined symbol \"price\""}},
      {ZuveError::make(K::SemanticError, "RedeclaredSymbol { name: \"x\" , line: 2, column: 14 }"),
       {"E0308", 2, 14, "Redeclared symbol \"x\""}},
      {ZuveError::make(K::SemanticError, "UndefinedSymbol without a name"),
       {"E0308", 1, 1, "UndefinedSymbol without a name"}},
      {ZuveError::make(K::LexerError, "unexpected character '@'"),
       {"E0001", 1, 1, "Lexer Error: unexpected character '@'"}},
      {ZuveError::make(K::ParserError, "Expected { msg: \"missing semicolon\", line: 4, column: 10 }"),
       {"E0002", 4, 10, "missing semicolon"}},
      {ZuveError::make(K::ParserError, "plain failure"), {"E0002", 1, 1, "plain failure"}},
      {ZuveError::make(K::CompilerError, "line: 99999999999 column: 5"),
       {"E0004", 1, 5, "Compiler Error: line: 99999999999 column: 5"}},
      // A non-ASCII digit in the run makes the number unreadable.
      {ZuveError::make(K::RuntimeError, "line: 4\xd9\xa3"), {"E0000", 1, 1, "Runtime Error: line: 4\xd9\xa3"}},
      {ZuveError::make(K::CodeGenError, "no items"), {"E0000", 1, 1, "Code Generation Error: no items"}},
  };
  for (const auto& c : cases) {
    // Adds the input error to a failure report, since the rows have no names.
    SCOPED_TRACE(debug_text(c.error));
    EXPECT_EQ(to_compile_errors(c.error), c.expected);
  }
}

TEST(FrontEndErrors, PipelineRecordFromConvertedError) {
  CompileError e = compile_error_from_source_error({"E0308", 7, 3, "Undefined symbol \"price\""});
  // The code and place are written into the message as well as kept in the record.
  EXPECT_EQ(e.message, "E0308 Line 7:3: Undefined symbol \"price\"");
  EXPECT_EQ(e.location, (SourceLocation{7, 3, 0, 1}));
  EXPECT_EQ(e.fixes, std::vector<std::string>{"Check ZUVE syntax and semantics"});
}

TEST(RustcDiagnostics, LinesBecomeErrorsAndWarnings) {
  const std::string text =
      "plain text from the compiler\n"
      R"({"message":"mismatched types","code":{"code":"E0308","explanation":"..."},"level":"error","spans":[{"line_start":3,"column_start":18,"text":[{"text":"    let x: i32 = \"s\"; /*ZUVE:12:9*/"}]}]})"
      "\r\n"
      R"({"message":"no marker","code":{"code":"E0425"},"level":"error","spans":[{"line_start":40,"column_start":2,"text":[{"text":"foo();"}]}]})"
      "\n"
      R"({"message":"marked, no code","code":null,"level":"error","spans":[{"line_start":1,"column_start":1,"text":[{"text":"x /*ZUVE:5:6*/"}]}]})"
      "\n"
      R"({"message":"bad marker","level":"error","spans":[{"line_start":8,"column_start":"x","text":[{"text":"x /*ZUVE:5*/ y /*ZUVE:a:b*/"}]}]})"
      "\n"
      R"({"message":"aborting due to previous error","code":null,"level":"error","spans":[]})"
      "\n"
      R"({"message":"unused variable: `u`","level":"warning","spans":[{"line_start":2,"column_start":9,"text":[{"text":"let u = 1; /*ZUVE:4:3*/"}]}]})"
      "\n"
      R"({"message":"a note","level":"note","spans":[]})"
      "\n"
      R"({"message":"help","level":"help","spans":[]})"
      "\n"
      R"({"level":"warning"})"
      "\n"
      "{not json\n";
  RustcDiagnostics d = parse_rustc_diagnostics(text);
  // Plain text and broken JSON are skipped, and notes and help are dropped. The "aborting" summary
  // counts as the fifth error although it has no span, and is placed at 1:1.
  ASSERT_EQ(d.errors.size(), 5u);
  EXPECT_EQ(d.errors[0].message, "E0308 Line 12:9: mismatched types");
  // The marker 12:9 replaces rustc's own 3:18.
  EXPECT_EQ(d.errors[0].location, (SourceLocation{12, 9, 0, 1}));
  EXPECT_EQ(d.errors[0].error_code, "E0308");
  EXPECT_EQ(d.errors[0].severity, ErrorSeverity::Error);
  EXPECT_TRUE(d.errors[0].fixes.empty());
  // Without a marker the message gets no prefix, even though this error has a code, and rustc's
  // position 40:2 stands.
  EXPECT_EQ(d.errors[1].message, "no marker");
  EXPECT_EQ(d.errors[1].location, (SourceLocation{40, 2, 0, 1}));
  EXPECT_EQ(d.errors[2].message, "E000 Line 5:6: marked, no code");
  EXPECT_EQ(d.errors[2].error_code, "E0000");
  EXPECT_EQ(d.errors[3].message, "bad marker");
  EXPECT_EQ(d.errors[3].location, (SourceLocation{8, 1, 0, 1}));
  EXPECT_EQ(d.errors[4].location, (SourceLocation{1, 1, 0, 1}));
  ASSERT_EQ(d.warnings.size(), 2u);
  EXPECT_EQ(d.warnings[0].message, "E000 Line 4:3: unused variable: `u`");
  EXPECT_EQ(d.warnings[0].warning_code, "W0000");
  EXPECT_EQ(d.warnings[0].location, (SourceLocation{4, 3, 0, 1}));
  // An object with a level but no message is still reported, under this replacement text.
  EXPECT_EQ(d.warnings[1].message, "Unknown error");
}

}  // namespace
}  // namespace zz::rustengine

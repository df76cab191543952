// Front-end throughput on a 10,000-line source: tokens and lines per second
// for the lexer and the parser, beside a plain scan of the same bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "dsl/lexer.hpp"
#include "dsl/module_detector.hpp"
#include "dsl/parser.hpp"

namespace {

using namespace zz::dsl;

// The stages of the language front end are timed on one generated source text: the lexer alone,
// the parser over tokens made beforehand, and the chain of lexer, parser and detect_module. A
// byte-by-byte scan of the same text serves as the floor. The text is built on the first call of
// source(), which each benchmark makes before its timed loop. All of them report bytes and lines
// per second for that text, so their figures can be compared directly.
constexpr int kLines = 10000;

// A strategy-like file: parameters, state, display, then a long Tick body of
// the usual statement mix, with comments.
const std::string& source() {
    // The lambda runs once, when the static is initialised, and later calls return a reference to
    // the same string.
    static const std::string src = [] {
        std::string s;
        s += "parameters {\n    int period = 14; // bars\n    double k = 2.0;\n}\n";
        s += "state {\n    double acc = 0;\n    series double values[];\n}\n";
        s += "display {\n    type: \"line\";\n    levels: [30, 70];\n    buffer[0] { color: \"red\"; width: 2 }\n}\n";
        s += "Tick() {\n";
        // Starts at 15 for the 14 lines written above and the closing brace added after the loop.
        // Each step adds 8 lines, so the loop ends after 1,248 steps, at 15 + 1,248 * 8 = 9,999.
        int lines = 15;
        for (int i = 0; lines < kLines - 1; ++i) {
            // The step number becomes part of the variable name, so every step declares a new
            // variable and the parser sees thousands of distinct names.
            std::string n = std::to_string(i);
            s += "    // step " + n + "\n";
            s += "    double v" + n + " = (close(0) - open(1)) * k / period + values[" + n + "];\n";
            s += "    if (v" + n + " > acc && !is_done(v" + n + ")) {\n";
            s += "        acc = acc * 0.5 + v" + n + " * 0.5;\n";
            s += "    } else {\n";
            s += "        Trade.buy(0.1, \"tag " + n + "\");\n";
            s += "    }\n";
            s += "    for (int j = 0; j < 3; j++) { acc += j; }\n";
            lines += 8;
        }
        s += "}\n";
        return s;
    }();
    return src;
}

std::size_t count_lines(const std::string& s) {
    std::size_t n = 0;
    // The comparison yields 0 or 1, so the sum is the number of newline characters.
    for (char c : s) n += c == '\n';
    return n;
}

void BM_PlainScan(benchmark::State& state) {
    const std::string& src = source();
    for (auto _ : state) {
        std::size_t newlines = 0;
        unsigned sum = 0;
        for (unsigned char c : src) {
            newlines += c == '\n';
            sum += c;
        }
        // Both results are handed over as used; otherwise the compiler could drop the scan, as
        // nothing else reads them.
        benchmark::DoNotOptimize(newlines);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * src.size());
    state.counters["lines/s"] = benchmark::Counter(double(count_lines(src)) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainScan);

void BM_Tokenize(benchmark::State& state) {
    const std::string& src = source();
    Lexer lexer;
    std::size_t tokens = 0;
    for (auto _ : state) {
        auto r = lexer.tokenize(src);
        // The text is the same on every pass, so the count of the last pass times the iterations
        // gives the total for the rate below.
        tokens = r->size();
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(state.iterations() * src.size());
    // A rate counter is divided by the elapsed time when reported, so it is given the total over
    // all iterations and not a count per pass.
    state.counters["tokens/s"] =
        benchmark::Counter(double(tokens) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["lines/s"] = benchmark::Counter(double(count_lines(src)) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Tokenize);

void BM_Parse(benchmark::State& state) {
    const std::string& src = source();
    Lexer lexer;
    // Lexing is done once, ahead of the loop, so that only parsing is timed.
    auto tokens = *lexer.tokenize(src);
    for (auto _ : state) {
        // The tokens are passed without a move, because the next iteration and the token rate
        // after the loop need the list intact.
        Parser parser(tokens);
        auto program = parser.parse_program();
        if (!program) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(program);
    }
    state.SetBytesProcessed(state.iterations() * src.size());
    state.counters["tokens/s"] = benchmark::Counter(double(tokens.size()) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
    state.counters["lines/s"] = benchmark::Counter(double(count_lines(src)) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Parse);

// What the editor does on a keystroke: lex, parse and classify the whole file.
void BM_LexParseDetect(benchmark::State& state) {
    const std::string& src = source();
    Lexer lexer;
    for (auto _ : state) {
        auto tokens = lexer.tokenize(src);
        // Here the tokens are made afresh in each iteration, so they can be moved into the parser,
        // and the program into the detector.
        Parser parser(std::move(*tokens));
        auto program = parser.parse_program();
        auto module = detect_module(std::move(*program));
        // An error marks the run as failed, so a broken source cannot pass for a fast result.
        if (!module) state.SkipWithError("detect failed");
        benchmark::DoNotOptimize(module);
    }
    state.SetBytesProcessed(state.iterations() * src.size());
    state.counters["lines/s"] = benchmark::Counter(double(count_lines(src)) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LexParseDetect);

}  // namespace

/*
 * Builds the source text of a large synthetic program as one string, the same on every call. A
 * parameter block and a small struct come first, then 240 numbered helpers of the same shape, then
 * a calculate block that calls each helper once. The layout is part of the contract: the
 * completion benchmark works out its cursor position from these line counts.
 */
#pragma once
// The 5,000-line program the checking and editor benchmarks share.
#include <string>

namespace zz::bench {

// About 5,000 lines: helper functions, then an indicator body that calls them.
inline std::string big_program() {
  std::string s = "parameters {\n    int period = 14;\n    double scale = 1.5;\n}\n";
  s += "struct Acc {\n    double total = 0;\n    int count = 0;\n}\n";
  // Each helper is exactly 20 lines, so the total is 4 + 4 + 240 × 20 + 244 = 5,052. Adding or
  // removing a line here means changing the cursor position in BM_CompletionOn5000Lines too.
  for (int f = 0; f < 240; ++f) {
    const std::string n = std::to_string(f);
    s += "double helper" + n + "(double a, int b) {\n";
    s += "    double sum = 0;\n";
    s += "    for (int i = 0; i < b; i++) {\n";
    s += "        sum += close(i) * a;\n";
    s += "        if (sum > 100) {\n";
    s += "            sum = sum / 2;\n";
    s += "        } else {\n";
    s += "            sum -= Math.Abs(low(i) - high(i));\n";
    s += "        }\n";
    s += "    }\n";
    s += "    Acc acc = Acc { total: sum, count: b };\n";
    s += "    acc.count = acc.count + 1;\n";
    s += "    double spread = Symbol.Spread(_Symbol);\n";
    s += "    int n = 3;\n";
    s += "    if (n) {\n";
    s += "        sum += spread;\n";
    s += "    }\n";
    s += "    string label = \"v\" + ToString(sum);\n";
    s += "    return sum + acc.total;\n";
    s += "}\n";
  }
  s += "calculate {\n    double result = 0;\n";
  for (int f = 0; f < 240; ++f) s += "    result += helper" + std::to_string(f) + "(scale, period);\n";
  s += "    return result;\n}\n";
  return s;
}

}  // namespace zz::bench

// Every member of a namespace of the native library the checker does not
// know is refused where its name is written, never left to read zero at run
// time; so is every call with more arguments than the member takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "helpers.hpp"

using namespace zz::semantic;
using namespace zz::semantic::testing;

namespace {

struct Refusal {
  std::string kind;
  std::size_t line = 0, column = 0;
};

// The first finding of a strategy whose Tick holds `auto v = <expr>;`.
std::optional<Refusal> refusal(const std::string& expr) {
  auto c = check_text("Tick() {\n    double xs[] = [1, 2];\n    auto v = " + expr + ";\n}\n");
  if (c.result || c.result.error().empty()) return std::nullopt;
  const auto& e = c.result.error().front();
  const auto p = e.position();
  return Refusal{e.kind_name(), p ? p->line : 0, p ? p->column : 0};
}

// Column of the member in `auto v = <prefix>.<member>...` on line 3.
std::size_t member_column(const std::string& prefix) { return 14 + prefix.size() + 1; }

TEST(NamespaceMembers, MisspelledMembersAndWrongCountsAreRefusedAtTheMember) {
  SymbolTable table;
  std::map<std::string, std::vector<const SymbolInfo*>> by_namespace;
  for (const auto& [key, info] : table.globals()) {
    const auto dot = info.name.rfind('.');
    if (key != info.name || !info.is_builtin || dot == std::string::npos) continue;
    by_namespace[info.name.substr(0, dot)].push_back(&info);
  }
  ASSERT_GE(by_namespace.size(), 15u);
  std::size_t misspelt = 0, counted = 0;
  for (auto& [ns, members] : by_namespace) {
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->name < b->name; });
    for (const SymbolInfo* m : members) {
      const std::string member = m->name.substr(ns.size() + 1);
      const bool function = m->symbol_type.is(TypeKind::Function);
      // A misspelling, read as a value and called.
      const std::string wrong = m->name + "x";
      if (!table.lookup(wrong)) {
        for (const std::string& expr : {wrong, wrong + "()"}) {
          auto r = refusal(expr);
          ASSERT_TRUE(r) << expr << " was accepted";
          EXPECT_EQ(r->kind, "InvalidOperation") << expr;
          EXPECT_EQ(r->line, 3u) << expr;
          EXPECT_EQ(r->column, member_column(ns)) << expr;
        }
        ++misspelt;
      }
      // More arguments than the member takes.
      if (!function || m->symbol_type.is_variadic || member == "Fetch") continue;
      std::vector<std::string> args(m->symbol_type.parameters.size() + 4, "1");
      const std::string call = fmt::format("{}({})", m->name, fmt::join(args, ", "));
      auto r = refusal(call);
      ASSERT_TRUE(r) << call << " was accepted";
      EXPECT_EQ(r->kind, "ArgumentCountMismatch") << call;
      EXPECT_EQ(r->line, 3u) << call;
      EXPECT_EQ(r->column, member_column(ns)) << call;
      ++counted;
    }
  }
  EXPECT_GT(misspelt, 200u);
  EXPECT_GT(counted, 100u);
}

// The misspellings a trader makes, in the places they are made: a value,
// a call inside text, a position's ticket and a ticket list's element.
TEST(NamespaceMembers, MisspellingsInContext) {
  struct Case {
    std::string program;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Tick() {\n    double b = Account.Balanse();\n}\n", "Member 'Balanse' not found in namespace 'Account'"},
      {"Tick() {\n    Print(\"bal \" + ToString(Account.Balanse()));\n}\n",
       "Member 'Balanse' not found in namespace 'Account'"},
      {"Tick() {\n    double x = Account.Balanse;\n}\n", "Member 'Balanse' not found in namespace 'Account'"},
      {"Tick() {\n    double p = symbol.pointt();\n}\n", "Member 'pointt' not found in namespace 'symbol'"},
      {"Tick() {\n    double p = Trade.Positions()[0].Profitt();\n}\n",
       "Member 'Profitt' not found in namespace 'Position'"},
      {"Tick() {\n    Trade.Buyy(_Symbol, 0.1);\n}\n", "Member 'Buyy' not found in namespace 'Trade'"},
  };
  for (const auto& c : cases) {
    auto r = check_text(c.program);
    ASSERT_FALSE(r.result) << c.program;
    EXPECT_NE(messages(r).find(c.message), std::string::npos) << messages(r);
  }
  // What the library declares, and the bridge members the generator knows,
  // stay accepted.
  for (const char* ok : {"Tick() {\n    double b = Account.Balance();\n    double a = account.balance();\n}\n",
                         "Tick() {\n    Native.Source(\"RSI\");\n    Native.Bind(\"r\");\n}\n",
                         "Tick() {\n    int k = MA.EMA + Price.Typical + Pivot.Weekly;\n}\n"})
    EXPECT_EQ(messages(check_text(ok)), "") << ok;
}

}  // namespace

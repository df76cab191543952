// Every member of a namespace of the native library the checker does not
// know is refused where its name is written, never left to read zero at run
// time; so is every call with more arguments than the member takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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

// The places a ticket is held, as a trader writes them: the line before the
// read (declaring what holds it) and the expression that stands for it.
struct TicketForm {
  const char* ns;
  const char* before;
  const char* value;
};
const TicketForm kTicketForms[] = {
    {"Position", "auto p = Trade.Positions()[0];", "p"},
    {"Position", "Position p = Trade.Positions()[0];", "p"},
    {"Position", "auto ps = Trade.Positions();", "ps[0]"},
    {"Position", "auto ps = Trade.Positions();", "ps[len(ps) - 1]"},
    {"Position", "auto p = Trade.Positions()[0];\n    auto q = p;", "q"},
    {"Position", "int z = 0;", "Trade.Positions()[0]"},
    {"Order", "auto o = Trade.Orders()[0];", "o"},
    {"Order", "auto os = History.Orders(0, 0, 11, _Symbol);", "os[0]"},
    {"Deal", "Deal d[] = History.Deals(0, 0, 11, _Symbol);", "d[0]"},
    {"Deal", "auto d = History.Deals.last();", "d"},
    {"Deal", "auto k = History.Deals(0, 0, 11, _Symbol);\n    auto d = k[0];", "d"},
    {"Deal", "int z = 0;", "History.Deals.first()"},
};

// A ticket held in any of those places answers its namespace's members
// only: a misspelt one, or one called with more arguments than it takes, is
// refused at the member; a member read into the wrong type is refused too.
TEST(NamespaceMembers, MembersOfHeldTicketsAreTheNamespaces) {
  SymbolTable table;
  std::size_t tried = 0;
  for (const TicketForm& f : kTicketForms) {
    const std::string before = f.before;
    const std::size_t line = 3 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const auto refused = [&](const std::string& read) -> std::optional<Refusal> {
      auto c = check_text("Tick() {\n    " + before + "\n    auto v = " + read + ";\n}\n");
      if (c.result || c.result.error().empty()) return std::nullopt;
      const auto& e = c.result.error().front();
      const auto p = e.position();
      return Refusal{e.kind_name(), p ? p->line : 0, p ? p->column : 0};
    };
    for (const auto& [key, info] : table.globals()) {
      if (key != info.name || !info.name.starts_with(std::string(f.ns) + ".") ||
          !info.symbol_type.is(TypeKind::Function))
        continue;
      const std::string member = info.name.substr(std::strlen(f.ns) + 1);
      SCOPED_TRACE(fmt::format("{} / {}.{}", f.before, f.value, member));
      // Read as it is declared: accepted.
      auto ok = check_text(fmt::format("Tick() {{\n    {}\n    {} v = {}.{}();\n}}\n", before,
                                       type_spelling(info.symbol_type.return_type()), f.value, member));
      EXPECT_EQ(messages(ok), "");
      std::vector<std::pair<std::string, std::string>> wrong = {{f.value + ("." + member + "x()"), "InvalidOperation"}};
      if (!info.symbol_type.is_variadic) {
        std::vector<std::string> args(info.symbol_type.parameters.size() + 2, "1");
        wrong.push_back({fmt::format("{}.{}({})", f.value, member, fmt::join(args, ", ")), "ArgumentCountMismatch"});
      }
      for (const auto& [read, kind] : wrong) {
        auto r = refused(read);
        ASSERT_TRUE(r) << read << " was accepted";
        EXPECT_EQ(r->kind, kind) << read;
        EXPECT_EQ(r->line, line) << read;
        EXPECT_EQ(r->column, member_column(f.value)) << read;
        ++tried;
      }
    }
  }
  EXPECT_GT(tried, 200u);
  // A member's result has its declared type.
  for (const char* wrong : {"Tick() {\n    auto p = Trade.Positions()[0];\n    double s = p.Symbol();\n}\n",
                            "Tick() {\n    auto d = History.Deals.last();\n    string s = d.Profit();\n}\n",
                            "Tick() {\n    double x = Trade.Orders()[0].Comment();\n}\n",
                            "Tick() {\n    auto p = Trade.Positions()[0];\n    double x = p.Profit;\n}\n"}) {
    auto r = check_text(wrong);
    ASSERT_FALSE(r.result) << wrong;
    EXPECT_STREQ(r.result.error().front().kind_name(), "TypeMismatch") << wrong;
  }
  // A ticket is still a number where one is asked for, held in a local or
  // taken straight from its list.
  EXPECT_EQ(messages(check_text("Tick() {\n    auto p = Trade.Positions()[0];\n    Trade.Close(p);\n"
                                "    p = Position.Ticket(_Symbol);\n    Trade.Modify(p, _Symbol, 1.1, 1.2);\n}\n")),
            "");
  for (const TicketForm& f : kTicketForms) {
    const std::string ns = f.ns;
    if (ns == "Deal") continue;
    const std::string call = ns == "Position" ? fmt::format("Trade.Close({0});\n    Trade.ClosePartial({0}, 0.1);\n"
                                                            "    Trade.Modify({0}, _Symbol, 1.1, 1.2);", f.value)
                                              : fmt::format("Trade.CancelOrder({0});\n    Trade.ModifyOrder({0}, _Symbol, 0.1, 1.2);",
                                                            f.value);
    const std::string text = fmt::format("Tick() {{\n    {}\n    {}\n}}\n", f.before, call);
    EXPECT_EQ(messages(check_text(text)), "") << text;
  }
}

// A library member called on a plain value (a number, a text, the list
// rather than its element), or read from one without a call, is refused at
// the member; a list's length under its usual names is not.
TEST(NamespaceMembers, LibraryMembersOfPlainValuesAreRefusedAtTheMember) {
  struct Case {
    const char* before;
    const char* read;
  };
  const Case refused[] = {
      {"double b = Account.Balance();", "b.Balance()"},
      {"auto v = Account.Balance();", "v.Profit()"},
      {"auto s = Symbol.Bid();", "s.Bid()"},
      {"auto t = Trade.Positions()[0].Ticket();", "t.Profit()"},
      {"int t = Position.Ticket(_Symbol);", "t.Volume()"},
      {"string s = _Symbol;", "s.Length()"},
      {"auto ps = Trade.Positions();", "ps.Profit()"},
      {"auto ds = History.Deals(0, 0, 11, _Symbol);", "ds.Symbol()"},
      {"int z = 0;", "Trade.Positions().Profitt()"},
      {"datetime t = Time.Local();", "t.Hour()"},
      // Read without a call: no value of these has fields.
      {"double b = Account.Balance();", "b.Balance"},
      {"auto s = Symbol.Ask();", "s.Ask"},
      {"double xs[] = [1, 2];", "xs.Length"},
      // Lower-case: a number or a text has no methods and no fields either.
      {"double x = 1;", "x.b"},
      {"double x = 1;", "x.profit()"},
      {"int n = 2;", "n.abs()"},
      {"string s = _Symbol;", "s.len"},
      {"double x = 1;", "x.b.c"},
      {"double xs[] = [1, 2];", "xs.first"},
  };
  for (const Case& c : refused) {
    const std::string read = c.read;
    auto r = check_text(fmt::format("Tick() {{\n    {}\n    auto v = {};\n}}\n", c.before, read));
    ASSERT_FALSE(r.result) << c.read << " was accepted";
    const auto& e = r.result.error().front();
    EXPECT_STREQ(e.kind_name(), "InvalidOperation") << c.read;
    ASSERT_TRUE(e.position()) << c.read;
    EXPECT_EQ(e.position()->line, 3u) << c.read;
    // The member after the dot that meets the plain value.
    const std::size_t dot = std::string_view(read).starts_with("x.b.c") ? 1 : read.rfind('.');
    EXPECT_EQ(e.position()->column, 14 + dot + 1) << c.read << ": " << e.message();
    EXPECT_NE(e.message().find("not found on a value of type"), std::string::npos) << e.message();
  }
  for (const char* ok : {"Tick() {\n    auto ps = Trade.Positions();\n    int n = ps.Count() + ps.Size();\n}\n",
                         "Tick() {\n    double xs[] = [1, 2];\n    int n = xs.Length();\n}\n",
                         "Tick() {\n    int n = History.Deals(0, 0, 11, _Symbol).size();\n}\n"})
    EXPECT_EQ(messages(check_text(ok)), "") << ok;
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

/*
 * Answers an editor's questions about a cursor position in a script: what to complete, which call
 * is being written and at which argument, and what to show on hover. Two sources are used: a
 * search of the parsed tree that returns the first matching name, and scans of the raw text for
 * what the tree does not give. The names found are then looked up in the checker's symbol table,
 * which supplies types and declaration lines. Lines and columns count from 1, and columns count
 * characters while offsets count bytes. No state is kept between calls except constant tables.
 */
#include "dsl/semantic/inspector.hpp"

#include "base/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "dsl/semantic/indicators.hpp"
#include "dsl/semantic/text.hpp"

namespace zz::semantic {

namespace d = zz::dsl;

namespace {

// What the symbol's distance conversions count: points, the symbol's
// smallest price step, which a trader's pip is not on a 3- or 5-digit symbol.
std::string unit_note(std::string_view name) {
  if (name == "Symbol.ToPrice")
    return "Counts points, not pips: the price distance of that many of the symbol's smallest price steps "
           "(Symbol.Point). On a 5-digit symbol a pip is 10 points, so a 10-pip stop is Symbol.ToPrice(100).";
  if (name == "Symbol.ToPips")
    return "Counts points, not pips: how many of the symbol's smallest price steps (Symbol.Point) a price "
           "distance spans. On a 5-digit symbol 0.0010 is 100 points, which is 10 pips.";
  if (name == "Symbol.ToCurrency")
    return "Counts points, not pips: the money a move of that many of the symbol's smallest price steps "
           "(Symbol.Point) makes at the given volume.";
  if (name == "Symbol.NormalizeVolume")
    return "Rounds to the nearest volume step (Symbol.LotStep), a half step away from zero, then keeps the "
           "result within Symbol.LotMin and Symbol.LotMax. It may round up: with a step of 0.01, 0.4986 becomes "
           "0.5, more than the volume given.";
  if (name == "Env.IsWarmup")
    return "True in a back-test's warm-up, the run over the bars before its start: the orders placed there are "
           "refused and its Print lines reach the Log marked \"Warm-up:\". False in the replay and live. A "
           "strategy that acts once can wait for the replay: if (Env.IsWarmup()) return;";
  return {};
}

// Puts the note in a paragraph of its own after the given text, and returns the text unchanged for
// a name without a note. Completion and hover both go through here, so they show the same wording.
std::string with_unit_note(std::string text, std::string_view name) {
  if (auto note = unit_note(name); !note.empty()) text += "\n\n" + note;
  return text;
}

}  // namespace

namespace {

// A decoded character with the byte offset where it starts, so that a run found by character index
// can be cut from the original bytes.
struct Char {
  char32_t c;
  std::size_t offset;
};

std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // The offset is saved first because decode_utf8 moves i past the character. For a two-byte
    // letter followed by a dot, the offsets are 0 and 2.
    const std::size_t at = i;
    out.push_back({decode_utf8(s, i), at});
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_white_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_white_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

void append_utf8(std::string& out, char32_t c) { base::utf8::append(out, c); }

// ---------------------------------------------------------------- tree search

// Walks the searched parts of the tree in program order; the first hit wins.
template <class Test>
struct TreeSearch {
  // Supplies identifier() and member(); each returns the name to report, or nothing to let the
  // search go on.
  Test test;
  // When true, a member access is judged by test.member alone and its object is not searched
  // further. When false, each link of the chain is tested from the outermost inwards, then the
  // expression at its root.
  bool member_access;

  // Kinds of expression without a branch here give no result, so a name inside one is not found. A
  // new expression kind that can hold names needs its own branch.
  std::optional<std::string> expr(const d::Expression& e) const {
    if (auto* x = e.as<d::IdentifierRef>()) return test.identifier(*x);
    if (auto* x = e.as<d::MemberAccess>()) {
      if (member_access) return test.member(*x);
      // A chain of members (a.b.c ...) is walked down in a loop.
      const d::Expression* at = &e;
      while (const auto* m = at->as<d::MemberAccess>()) {
        if (auto r = test.member(*m)) return r;
        at = m->object.get();
      }
      // The loop has stopped at something that is not a member access, so this call cannot come
      // back to this branch.
      return expr(*at);
    }
    if (auto* x = e.as<d::Binary>()) {
      // A long chain leans left: its spine is walked in a loop, leftmost first.
      std::vector<const d::Binary*> spine{x};
      const d::Expression* leaf = x->left.get();
      while (const auto* b = leaf->as<d::Binary>()) {
        spine.push_back(b);
        leaf = b->left.get();
      }
      if (auto r = expr(*leaf)) return r;
      // The spine was filled from the outside in, so it is read backwards to keep text order. For
      // a + b + c it holds the outer sum, then a + b; the leaf a is searched first, then b, then
      // c.
      for (std::size_t k = spine.size(); k-- > 0;)
        if (auto r = expr(*spine[k]->right)) return r;
      return std::nullopt;
    }
    if (auto* x = e.as<d::Assignment>()) {
      if (auto r = expr(*x->target)) return r;
      return expr(*x->value);
    }
    if (auto* x = e.as<d::FunctionCall>()) {
      // A chain of calls (f(1)(2)...) is walked down its callees in a loop,
      // then back up through each call's arguments.
      std::vector<const d::FunctionCall*> calls{x};
      while (const auto* c = calls.back()->callee->as<d::FunctionCall>()) calls.push_back(c);
      if (auto r = expr(*calls.back()->callee)) return r;
      // The innermost call was pushed last and its arguments come first in the text, so for
      // f(1)(2) the 1 is searched before the 2.
      for (std::size_t k = calls.size(); k-- > 0;)
        for (const auto& a : calls[k]->arguments)
          if (auto r = expr(a)) return r;
    }
    return std::nullopt;
  }

  // Like expr, this gives nothing for statement kinds it does not name. A declaration is searched
  // through its initial value; the declared name itself is not tested.
  std::optional<std::string> stmt(const d::Statement& s) const {
    if (auto* x = s.as<d::ExpressionStatement>()) return expr(x->expression);
    if (auto* x = s.as<d::VariableDeclaration>())
      return x->initial_value ? expr(*x->initial_value) : std::nullopt;
    if (auto* x = s.as<d::ReturnStatement>()) return x->value ? expr(*x->value) : std::nullopt;
    if (s.is<d::IfStatement>()) {
      // An else-if chain is walked link by link in a loop.
      for (const d::Statement* link = &s;;) {
        const auto* x = link->as<d::IfStatement>();
        if (auto r = expr(x->condition)) return r;
        if (auto r = stmt(*x->then_branch)) return r;
        if (!x->else_branch) return std::nullopt;
        // Moving link along replaces recursion, so the stack does not grow with the length of an
        // else-if chain. A final else that is not another if goes to stmt and ends the walk.
        link = x->else_branch->get();
        if (!link->is<d::IfStatement>()) return stmt(*link);
      }
    }
    if (auto* x = s.as<d::Block>()) return body(x->statements);
    return std::nullopt;
  }

  std::optional<std::string> body(const std::vector<d::Statement>& b) const {
    for (const auto& s : b)
      if (auto r = stmt(s)) return r;
    return std::nullopt;
  }

  // Items are searched in their stored order. Within a strategy module the order is init, main
  // body, exit, then proxies, and the optional bodies are skipped when absent.
  std::optional<std::string> program(const d::Program& p) const {
    for (const auto& item : p.items) {
      if (auto* f = std::get_if<d::CustomFunction>(&item)) {
        if (auto r = body(f->function.body)) return r;
      } else if (auto* m = std::get_if<d::StrategyModule>(&item)) {
        if (m->init_body)
          if (auto r = body(*m->init_body)) return r;
        if (auto r = body(m->body)) return r;
        if (m->exit_body)
          if (auto r = body(*m->exit_body)) return r;
        for (const auto& px : m->proxies)
          if (px.body)
            if (auto r = body(*px.body)) return r;
      } else if (auto* m = std::get_if<d::IndicatorModule>(&item)) {
        if (auto r = body(m->body)) return r;
      } else {
        // The editor asks about the text as written: its calculate, Tick,
        // Init, Exit and proxy blocks are still items of their own.
        if (auto r = std::visit(
                [&](const auto& b) -> std::optional<std::string> {
                  using B = std::decay_t<decltype(b)>;
                  // Other item types yield nothing, and the outer loop moves on to the next item.
                  if constexpr (std::is_same_v<B, d::CalculateBlock> || std::is_same_v<B, d::TickBlock> ||
                                std::is_same_v<B, d::InitBlock> || std::is_same_v<B, d::ExitBlock> ||
                                std::is_same_v<B, d::ProxyCalculateBlock>)
                    return body(b.body);
                  return std::nullopt;
                },
                item))
          return r;
      }
    }
    return std::nullopt;
  }
};

// Recognises the name in front of a dot that has just been typed or whose member is being typed.
struct CompletionTest {
  std::size_t line, column;
  std::optional<std::string> identifier(const d::IdentifierRef& id) const {
    // The extra 1 accounts for the dot. With Trade at column 1, the name fills columns 1 to 5 and
    // the dot column 6, so the cursor matches at column 7.
    if (id.position && id.position->line == line &&
        column == id.position->column + id.name.size() + 1)
      return id.name;
    return std::nullopt;
  }
  // There is no upper limit on the column, so the object's name still matches while the member
  // after the dot grows. Only an object that is a plain identifier counts.
  std::optional<std::string> member(const d::MemberAccess& m) const {
    auto* id = m.object->as<d::IdentifierRef>();
    if (id && id->position && id->position->line == line &&
        id->position->column + id->name.size() < column)
      return id->name;
    return std::nullopt;
  }
};

// Recognises the name under the cursor. Both ends are included, so a five-letter name at column 1
// matches from column 1 up to column 6, just behind its last letter.
struct HoverTest {
  std::size_t line, column;
  std::optional<std::string> identifier(const d::IdentifierRef& id) const {
    if (id.position && id.position->line == line && id.position->column <= column &&
        column <= id.position->column + id.name.size())
      return id.name;
    return std::nullopt;
  }
  // A member of a namespace under the cursor (the CloseAll of
  // Trade.CloseAll) is the whole dotted name.
  std::optional<std::string> member(const d::MemberAccess& m) const {
    auto* id = m.object->as<d::IdentifierRef>();
    const auto& p = m.member_position;
    // member_position may be absent, in which case no member is reported. In a.b.c the link a.b
    // can match, but the outer one cannot, since its object is not a plain identifier.
    if (id && p && p->line == line && p->column <= column && column <= p->column + m.member.size())
      return id->name + "." + m.member;
    return std::nullopt;
  }
};

// White space is accepted so that a dotted name written with gaps, such as "Trade . Buy", is taken
// as one run; find_call_context removes the gaps afterwards.
bool name_char(char32_t c) { return is_alphanumeric(c) || c == '_' || c == '.' || is_white_space(c); }

// Finds the text before the last dot left of the cursor, working from the line alone, for when the
// tree search has no answer. With "x = Trade.Cl" and the cursor at column 13, the dot is at index
// 9, the run reaches back to index 4, and the result is "Trade".
std::optional<std::string> prefix_from_line(std::string_view text, std::size_t line,
                                            std::size_t column) {
  if (line == 0) return std::nullopt;
  std::size_t start = 0, current = 1;
  while (current < line) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) return std::nullopt;
    start = nl + 1;
    ++current;
  }
  if (start >= text.size() && !(start == 0 && text.empty() && line == 1)) {
    if (start > 0) return std::nullopt;  // a final line break starts no line
  }
  auto end = text.find('\n', start);
  std::string_view ln = text.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                          : end - start);
  if (!ln.empty() && ln.back() == '\r') ln.remove_suffix(1);
  auto chars = decode(ln);
  // Column 1 stands before the first character, so column - 1 characters lie left of the cursor. A
  // column beyond the line's end is cut to its length.
  const std::size_t take = column == 0 ? 0 : std::min(column - 1, chars.size());
  std::size_t dot = SIZE_MAX;
  for (std::size_t i = 0; i < take; ++i)
    if (chars[i].c == '.') dot = i;
  if (dot == SIZE_MAX) return std::nullopt;
  std::size_t run = dot;
  while (run > 0) {
    const char32_t c = chars[run - 1].c;
    // Dots belong to the run, so "A.B." gives "A.B" and not just "B".
    if (is_alpha_or_numeric(c) || c == '_' || c == '.') --run;
    else break;
  }
  // chars[i].offset turns the character indexes back into byte positions, which substr needs when
  // the line holds multi-byte characters.
  std::string_view p = trim(ln.substr(chars[run].offset, chars[dot].offset - chars[run].offset));
  if (p.empty()) return std::nullopt;
  return std::string(p);
}

// The caller chooses the kind for anything that is neither a function nor a namespace: Variable at
// the top level, Constant behind a dot.
CompletionItemKind kind_for(const ZuveType& t, CompletionItemKind other) {
  if (t.is(TypeKind::Function)) return CompletionItemKind::Function;
  if (t.is(TypeKind::Namespace)) return CompletionItemKind::Module;
  return other;
}

const std::vector<std::pair<const char*, std::vector<std::pair<const char*, const char*>>>>&
native_parameter_table() {
  using P = std::vector<std::pair<const char*, const char*>>;
  // Built on the first call and shared after that. The keys must be lower case, because
  // describe_signature compares them with a lower-cased name. An indicator without a row, such as
  // macd, gets the general signature of Native.Parameter instead.
  static const std::vector<std::pair<const char*, P>> table = [] {
    std::vector<std::pair<const char*, P>> t;
    t.push_back({"ma", {{"period", "int"}, {"type", "int"}, {"source", "int"}}});
    for (const char* n : {"sma", "ema", "rsi", "roc", "stddev", "momentum"})
      t.push_back({n, {{"period", "int"}, {"source", "int"}}});
    for (const char* n : {"atr", "rvi", "mfi", "cmf", "williamsr", "demarker", "bullspower",
                          "bearspower", "forceindex"})
      t.push_back({n, {{"period", "int"}}});
    t.push_back({"bollinger", {{"period", "int"}, {"std_dev", "double"}, {"source", "int"}}});
    t.push_back({"sar", {{"step", "double"}, {"max_step", "double"}}});
    t.push_back({"supertrend", {{"period", "int"}, {"multiplier", "double"}}});
    t.push_back({"pivot", {{"method", "int"}, {"timeframe", "int"}}});
    t.push_back({"zigzag", {{"deviation", "double"}, {"depth", "int"}, {"backstep", "int"}}});
    t.push_back({"stochastic", {{"k_period", "int"}, {"d_period", "int"}, {"slowing", "int"}}});
    t.push_back({"ichimoku",
                 {{"tenkan", "int"}, {"kijun", "int"}, {"senkou", "int"}, {"displacement", "int"}}});
    return t;
  }();
  return table;
}

}  // namespace

std::size_t cursor_offset(std::string_view text, std::size_t line, std::size_t column) {
  std::size_t l = 1, c = 1, i = 0;
  while (i < text.size()) {
    if (l == line && c == column) return i;
    const char32_t ch = decode_utf8(text, i);
    if (ch == '\n') {
      ++l;
      c = 1;
    } else {
      ++c;
    }
  }
  return text.size();
}

// Finds the innermost call still open at the cursor, with the index of the argument being written.
// For "Trade.Buy(1, F(2, 3), " it returns "Trade.Buy" and 2: the backward scan steps over the
// closed call of F, and the comma inside F is not counted.
std::optional<std::pair<std::string, std::size_t>> SemanticInspector::find_call_context(
    std::string_view text, std::size_t line, std::size_t column) {
  const std::size_t e = cursor_offset(text, line, column);
  if (e == 0) return std::nullopt;
  // Parentheses and commas are ASCII and never part of a multi-byte
  // character, so the scan walks bytes and decodes only the name run.
  auto previous_char = [&](std::size_t at, std::size_t& start) {
    start = at;
    // Steps back over UTF-8 continuation bytes, whose top two bits are 10, to the byte that starts
    // the character. The first step is unconditional, so at must be above 0; the callers check
    // that first.
    do {
      --start;
    } while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80);
    std::size_t i = start;
    return decode_utf8(text, i);
  };
  long depth = 0;
  for (std::size_t k = e; k-- > 0;) {
    const char c = text[k];
    if (c == ')') {
      ++depth;
      continue;
    }
    if (c != '(') continue;
    // This parenthesis opens a pair already closed before the cursor, so it does not enclose the
    // cursor.
    if (depth > 0) {
      --depth;
      continue;
    }
    if (k == 0) return std::nullopt;
    // A candidate: the name written before this parenthesis.
    std::size_t j = k, st = 0;
    while (j > 0 && is_white_space(previous_char(j, st))) j = st;
    if (j == 0) continue;
    // A parenthesis that merely groups has no name before it. In "F((1 + " the inner one follows
    // another parenthesis, so the scan goes on outwards and finds F.
    if (!name_char(previous_char(j, st))) continue;
    std::size_t r = j;
    while (r > 0 && name_char(previous_char(r, st))) r = st;
    std::string name;
    for (std::size_t q = r; q < j;) {
      const char32_t ch = decode_utf8(text, q);
      // Dropping the gaps gives the spelling under which the symbol table is searched: "Trade .
      // Buy" becomes "Trade.Buy".
      if (!is_white_space(ch)) append_utf8(name, ch);
    }
    if (name.empty()) continue;
    std::size_t index = 0;
    long inner = 0;
    // Counts forwards from the opening parenthesis to the cursor. A comma separates arguments of
    // this call only while inner is 0, so commas inside nested calls or groups are left out.
    for (std::size_t q = k + 1; q < e; ++q) {
      if (text[q] == '(') ++inner;
      else if (text[q] == ')') --inner;
      else if (text[q] == ',' && inner == 0) ++index;
    }
    return std::make_pair(std::move(name), index);
  }
  return std::nullopt;
}

std::optional<std::string> SemanticInspector::find_completion_identifier(const d::Program& tree,
                                                                         std::size_t line,
                                                                         std::size_t column) {
  // The true flag hands a member access to the test whole, so its object is judged as the name
  // before a dot and not as an identifier by itself.
  return TreeSearch<CompletionTest>{{line, column}, true}.program(tree);
}

std::optional<std::string> SemanticInspector::find_hover_identifier(const d::Program& tree,
                                                                    std::size_t line,
                                                                    std::size_t column) {
  // The false flag lets the search continue into the object of a member access, so hovering over
  // Trade in Trade.CloseAll finds "Trade", while hovering over CloseAll finds the dotted name.
  return TreeSearch<HoverTest>{{line, column}, false}.program(tree);
}

// Gives a sort key that orders timeframes by length rather than by spelling: M5 is 5, M30 is 30,
// H1 is 1001, D1 is 2001, W1 is 3001 and MN is 4000. Labels that fit no pattern get 9999 and sort
// last, where the name then decides.
std::int32_t SemanticInspector::timeframe_rank(std::string_view label) {
  if (label.size() < 2) return 9999;
  std::string_view digits = label.substr(1);
  bool negative = false;
  // The sign is taken off by hand because std::from_chars accepts no leading plus. What remains
  // must be digits alone.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::int64_t wide = 0;
  bool ok = !digits.empty() &&
            std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  if (ok) {
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), wide);
    if (negative) wide = -wide;
    // A number too long for 64 bits is reported through r.ec, and one outside 32 bits is caught by
    // the range test; both end up at 9999. The narrowed n below is used only when this holds.
    ok = r.ec == std::errc() && wide >= INT32_MIN && wide <= INT32_MAX;
  }
  const auto n = static_cast<std::int32_t>(wide);
  if (ok) {
    // Saturate instead of leaving the signed range for very large numbers.
    auto add = [&](std::int64_t base) {
      const std::int64_t v = base + n;
      return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
    };
    switch (label.front()) {
      case 'M': return n;
      case 'H': return add(1000);
      case 'D': return add(2000);
      case 'W': return add(3000);
      default: return 9999;
    }
  }
  return label == "MN" ? 4000 : 9999;
}

// Lists what can be written at the cursor. With a prefix it offers the members below that name;
// without one it offers the undotted globals and the standard namespaces. The tree is asked for
// the prefix first, and the line's text is the fallback.
std::vector<CompletionItem> SemanticInspector::list_namespace_entries(std::string_view text,
                                                                      const d::Program& tree,
                                                                      const TypeChecker& checker,
                                                                      std::size_t line,
                                                                      std::size_t column) {
  std::optional<std::string> prefix = find_completion_identifier(tree, line, column);
  if (!prefix) prefix = prefix_from_line(text, line, column);

  // Inside a call's parentheses, entries are offered only if a dot follows the last opening
  // parenthesis. Without this test, "Trade.Buy(" would take "Trade" from the call's own name and
  // list its members as arguments.
  if (find_call_context(text, line, column)) {
    if (!prefix) return {};
    const std::size_t e = cursor_offset(text, line, column);
    const auto paren = text.substr(0, e).rfind('(');
    if (paren == std::string_view::npos) return {};
    if (text.substr(paren, e - paren).find('.') == std::string_view::npos) return {};
  }

  struct Entry {
    CompletionItem item;
    bool standard;
    // Views the name in the symbol table or a string literal, not a string inside the entry.
    // Sorting moves the entries, and a view into their own strings could dangle.
    std::string_view full;
  };
  std::vector<Entry> entries;
  // The trailing dot keeps the match to whole names: "trade." accepts "Trade.Close" but not
  // "Trader.Close". Both sides are lower-cased, so the prefix matches in any case.
  const std::string wanted = prefix ? to_lower(*prefix) + "." : std::string();
  for (const auto& [key, info] : checker.symbol_table.globals()) {
    // A symbol can be stored under a key other than its name; skipping those keys lists it once.
    if (key != info.name) continue;
    if (!prefix) {
      if (info.name.find('.') != std::string::npos) continue;
      entries.push_back({{info.name, kind_for(info.symbol_type, CompletionItemKind::Variable),
                          type_spelling(info.symbol_type), with_unit_note("Built-in: " + info.name, info.name)},
                         false, info.name});
    } else {
      if (!to_lower(info.name).starts_with(wanted)) continue;
      // The label is the part after the last dot, since the text before it is already written:
      // "Price.Close" shows as "Close".
      const auto dot = info.name.rfind('.');
      entries.push_back({{info.name.substr(dot + 1),
                          kind_for(info.symbol_type, CompletionItemKind::Constant),
                          type_spelling(info.symbol_type), with_unit_note("Built-in: " + info.name, info.name)},
                         false, info.name});
    }
  }
  if (!prefix) {
    for (const char* n : {"Trade", "Position", "Order", "Deal", "Account", "Symbol", "OHLCVT",
                          "Math", "Log", "Native", "Timeframe", "Env", "Time"})
      entries.push_back({{n, CompletionItemKind::Module, "Namespace",
                          fmt::format("ZUVE Standard Namespace: {}", n)},
                         true, n});
  }
  // Unlike the filter above, this comparison depends on case: only the exact spelling "Timeframe"
  // sorts by rank, and other spellings sort by label.
  const bool by_rank = prefix && *prefix == "Timeframe";
  // Ties (whose order the table leaves open) are broken by the full name, so
  // answers do not depend on hash order; table items stay before standard ones.
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (by_rank) {
      const auto ra = timeframe_rank(a.item.label), rb = timeframe_rank(b.item.label);
      if (ra != rb) return ra < rb;
    } else if (a.item.label != b.item.label) {
      return a.item.label < b.item.label;
    }
    if (a.standard != b.standard) return !a.standard;
    return a.full < b.full;
  });
  std::vector<CompletionItem> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.item));
  return out;
}

// Finds which native indicator the code before the cursor refers to, by reading the argument of
// the nearest preceding Native.Source. Both Native.Source("i.RSI") and Native.Source(i.RSI(14))
// give "RSI". The text is scanned rather than the tree, and matching the call's name ignores case.
std::optional<std::string> SemanticInspector::native_source_argument(std::string_view text,
                                                                     std::size_t line,
                                                                     std::size_t column) {
  const std::string_view region = text.substr(0, cursor_offset(text, line, column));
  static constexpr std::string_view kNeedle = "NATIVE.SOURCE";
  std::size_t found = std::string_view::npos;
  for (std::size_t i = 0; i + kNeedle.size() <= region.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; k < kNeedle.size() && match; ++k) {
      char ch = region[i + k];
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      match = ch == kNeedle[k];
    }
    // There is no break here on purpose: later matches overwrite earlier ones, so the last one
    // before the cursor wins.
    if (match) found = i;
  }
  if (found == std::string_view::npos) return std::nullopt;
  const auto paren = region.find('(', found + kNeedle.size());
  if (paren == std::string_view::npos) return std::nullopt;
  std::string_view arg = region.substr(paren + 1);
  // The argument ends at the first closing parenthesis, semicolon or line break, so an unfinished
  // call does not take in the lines after it. For i.RSI(14) this leaves "i.RSI(14", and the part
  // from the parenthesis on is cut below.
  const auto stop = arg.find_first_of("\n);");
  if (stop != std::string_view::npos) arg = arg.substr(0, stop);
  arg = trim(arg);
  if (arg.empty()) return std::nullopt;
  std::string s;
  for (char ch : arg)
    if (ch != '"' && ch != '\'') s += ch;
  // The longer prefixes must come first. "indi.RSI" also contains "i.", and erasing that first
  // would leave "indRSI".
  for (std::string_view pre : {"indi.", "Indi.", "i.", "I."}) {
    std::size_t at;
    while ((at = s.find(pre)) != std::string::npos) s.erase(at, pre.size());
  }
  std::string_view head = s;
  head = head.substr(0, head.find('('));
  head = trim(head);
  if (head.empty()) return std::nullopt;
  return std::string(head);
}

// Builds the signature shown while a call is being written. Native.Parameter and Native.Fetch get
// a text fitted to the indicator last named in Native.Source; if none is found, or it has no
// parameter row, they fall through to the general form, which is built from the function's type.
std::optional<SignatureHelp> SemanticInspector::describe_signature(std::string_view text,
                                                                   const TypeChecker& checker,
                                                                   std::size_t line,
                                                                   std::size_t column) {
  auto ctx = find_call_context(text, line, column);
  if (!ctx) return std::nullopt;
  const auto& [name, index] = *ctx;
  const SymbolInfo* sym = checker.symbol_table.lookup(name);
  if (!sym) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    // A dotted name that is unknown as a whole is tried again by its last part, so "x.Foo" can
    // still find "Foo". The label keeps the name as written.
    sym = checker.symbol_table.lookup(std::string_view(name).substr(dot + 1));
    if (!sym) return std::nullopt;
  }
  if (!sym->symbol_type.is(TypeKind::Function)) return std::nullopt;
  const auto arg_index = static_cast<std::int32_t>(std::min<std::size_t>(index, INT32_MAX));

  if (name == "Native.Parameter") {
    if (auto s = native_source_argument(text, line, column)) {
      const std::string ls = to_lower(*s);
      for (const auto& [key, params] : native_parameter_table()) {
        // The row is matched by the lower-cased name, but the label and the notes use the spelling
        // from the script.
        if (ls != key) continue;
        SignatureInfo info;
        std::vector<std::string> labels;
        for (const auto& [p, ty] : params) {
          labels.push_back(fmt::format("{} {}", ty, p));
          info.parameters.push_back({labels.back(), fmt::format("Parameter: {}.{}", *s, p)});
        }
        info.label = fmt::format("i.{}({})", *s, fmt::join(labels, ", "));
        info.documentation = fmt::format("Slot config for Native: {}", *s);
        // The argument index goes out unclamped here and in the Native.Fetch case; only the
        // general form below limits it to the last parameter.
        return SignatureHelp{{std::move(info)}, 0, arg_index};
      }
    }
  } else if (name == "Native.Fetch") {
    if (auto s = native_source_argument(text, line, column)) {
      std::string buffers = "Available Buffers:\n";
      // The position in this list is the number to pass as buffer_index: for MACD, 0 is MACD, 1 is
      // Signal and 2 is Histogram.
      const auto outputs = indicator_output_names(*s);
      for (std::size_t i = 0; i < outputs.size(); ++i)
        buffers += fmt::format("  [{}] {}\n", i, outputs[i]);
      SignatureInfo info;
      info.label = "Native.Fetch(int buffer_index, double[] output)";
      info.documentation = fmt::format("Fetch data for Native indicator: {}\n\n{}", *s, buffers);
      info.parameters.push_back(
          {"int buffer_index",
           fmt::format("The index of the buffer to fetch. (e.g. 0 for {}'s first buffer)", *s)});
      info.parameters.push_back({"double[] output", "The ZUVE array to receive the data."});
      return SignatureHelp{{std::move(info)}, 0, arg_index};
    }
  }

  const ZuveType& ft = sym->symbol_type;
  SignatureInfo info;
  std::vector<std::string> labels;
  for (const auto& p : ft.parameters) {
    labels.push_back(fmt::format("{} {}", type_spelling(p.param_type), p.name));
    info.parameters.push_back({labels.back(), fmt::format("Parameter: {}", p.name)});
  }
  info.label = fmt::format("{}({})", name, fmt::join(labels, ", "));
  info.documentation = sym->position ? fmt::format("Function of this script, declared on line {}", sym->position->line)
                                     : fmt::format("Built-in function: {}", name);
  // Signed on purpose: for a function without parameters this is -1, where the unsigned size would
  // wrap to a huge number. With two parameters, a cursor at argument index 5 still marks index 1;
  // with none, the active index is -1.
  const std::int64_t last = static_cast<std::int64_t>(ft.parameters.size()) - 1;
  const auto active = static_cast<std::int32_t>(std::min<std::int64_t>(last, arg_index));
  return SignatureHelp{{std::move(info)}, 0, active};
}

// Goes from the cursor to a name in the tree, then to its symbol, then to Markdown shaped by the
// symbol's type. A name the symbol table does not know gives no hover.
std::optional<std::string> SemanticInspector::hover_markdown(const d::Program& tree,
                                                             const TypeChecker& checker,
                                                             std::size_t line, std::size_t column) {
  auto id = find_hover_identifier(tree, line, column);
  if (!id) return std::nullopt;
  const SymbolInfo* sym = checker.symbol_table.lookup(*id);
  if (!sym) return std::nullopt;
  const ZuveType& t = sym->symbol_type;
  switch (t.kind) {
    case TypeKind::Int:
    case TypeKind::Double:
    case TypeKind::Bool:
    case TypeKind::String: return fmt::format("**{} {}**", type_spelling(t), sym->name);
    case TypeKind::Function: {
      std::vector<std::string> params;
      for (const auto& p : t.parameters)
        params.push_back(fmt::format("{}: {}", p.name, type_spelling(p.param_type)));
      // The trader's own functions carry where they are declared; the
      // built-in ones have no place in the text.
      const std::string what = sym->position
                                   ? fmt::format("Function of this script, declared on line {}", sym->position->line)
                                   : std::string("Built-in trading function");
      std::string text = fmt::format("**function {}({}) -> {}**\n\n{}", sym->name, fmt::join(params, ", "),
                                     type_spelling(t.return_type()), what);
      // What the trade calls that may be written without arguments do then.
      static const std::pair<const char*, const char*> kDefaults[] = {
          {"Trade.CloseAll",
           "Without arguments it closes every position of the chart's symbol, long and short, whatever their "
           "magic numbers: a magic number of 0 selects them all."},
          {"Trade.Close", "Without a ticket nothing is closed: the call is refused as an invalid ticket."},
          {"Trade.Modify", "Without a ticket nothing is changed: the call is refused as an invalid ticket."}};
      // Compared with the symbol's own name rather than the text under the cursor, so the note
      // follows whichever symbol the lookup returned.
      for (const auto& [name, note] : kDefaults)
        if (sym->name == name) text += fmt::format("\n\n{}", note);
      return with_unit_note(std::move(text), sym->name);
    }
    // Takes in the remaining type kinds, including namespaces and custom types, which are all
    // shown as a variable with its type.
    default: return fmt::format("**variable {}**\n\ntype: {}", sym->name, type_spelling(t));
  }
}

}  // namespace zz::semantic

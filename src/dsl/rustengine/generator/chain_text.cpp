/*
 * Keeps the growing text of a chain as openings put in front and a body extended at the back, and
 * answers questions about the joined text without building it. Each added piece is summarized once
 * and its summary joined to the old one in text order, so the cost follows the length added. A
 * quote-aware scan runs along over the body alone. Building the whole text goes from the outermost
 * opening inward, and taking it may move the body out, so that call belongs last.
 */
#include "dsl/rustengine/generator/chain_text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "dsl/rustengine/generator/expr_internal.hpp"

namespace zz::codegen {

ChainText::ChainText(std::string text) : body_(std::move(text)) {
  body_sum_ = summarize(body_);
  scan(body_);
}

ChainText::Summary ChainText::summarize(std::string_view s) {
  Summary out;
  out.size = s.size();
  long long depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '(') ++depth;
    else if (c == ')') --depth;
    out.min_full = std::min(out.min_full, depth);
    // Leaving out the last character is what tells one enclosing pair from two: `(a)` has depths
    // 1, 1, 0 and a minimum of 1 here, while `(a)(b)` drops to 0 halfway.
    if (i + 1 < s.size()) out.min_proper = std::min(out.min_proper, depth);
    if (!(c == '-' || c == '.' || (c >= '0' && c <= '9'))) out.digits = false;
    if (!(c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E' || (c >= '0' && c <= '9')))
      out.number_chars = false;
    if (c == '{' || c == ' ') out.brace_or_space = true;
  }
  out.delta = depth;
  return out;
}

ChainText::Summary ChainText::join(const Summary& a, const Summary& b) {
  if (b.size == 0) return a;
  if (a.size == 0) return b;
  Summary out;
  out.size = a.size + b.size;
  out.delta = a.delta + b.delta;
  // Depths inside `b` start from where `a` ended, so they shift by `a.delta`; kNone means no depth
  // was recorded and must not be shifted. Joining `(` and `a)` gives min(1, 1 - 1) = 0.
  out.min_full = std::min(a.min_full, b.min_full == kNone ? kNone : a.delta + b.min_full);
  out.min_proper = std::min(a.min_full, b.min_proper == kNone ? kNone : a.delta + b.min_proper);
  out.digits = a.digits && b.digits;
  out.number_chars = a.number_chars && b.number_chars;
  out.brace_or_space = a.brace_or_space || b.brace_or_space;
  return out;
}

// The scan cast_safe makes from the first character on, carried on over
// each appended piece.
void ChainText::scan(std::string_view s) {
  for (const char c : s) {
    if (scan_skip_) {
      scan_skip_ = false;
      continue;
    }
    if (scan_quoted_) {
      if (c == '\\') scan_skip_ = true;
      else if (c == '"') scan_quoted_ = false;
      continue;
    }
    if (c == '"') scan_quoted_ = true;
    else if (c == '(' || c == '[') ++scan_depth_;
    else if (c == ')' || c == ']') --scan_depth_;
    else if (scan_depth_ == 0 &&
             !(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '#' || c == '!'))
      scan_bad_ = true;
  }
}

void ChainText::append(std::string_view s) {
  body_ += s;
  body_sum_ = join(body_sum_, summarize(s));
  scan(s);
}

void ChainText::wrap(std::string_view open, std::string_view close) {
  if (!open.empty()) {
    // The new opening stands before all earlier ones, so its summary is the left argument; join is
    // not symmetric.
    open_ = join(summarize(open), open_);
    openings_.emplace_back(open);
  }
  append(close);
}

void ChainText::as_operand() {
  if (!cast_safe()) wrap("(", ")");
}

char ChainText::first() const { return openings_.empty() ? body_.front() : openings_.back().front(); }

char ChainText::last() const { return body_.empty() ? openings_.front().back() : body_.back(); }

std::string ChainText::prefix(std::size_t n) const {
  std::string out;
  for (auto it = openings_.rbegin(); it != openings_.rend() && out.size() < n; ++it)
    out.append(*it, 0, n - out.size());
  if (out.size() < n) out.append(body_, 0, n - out.size());
  return out;
}

bool ChainText::cast_safe() const {
  if (size() == 0) return false;
  const char f = first();
  const Summary whole = join(open_, body_sum_);
  // Wrapped whole in one pair of parentheses.
  if (f == '(') return whole.size >= 2 && last() == ')' && whole.min_proper > 0;
  if (f == '-' || f == '.' || (f >= '0' && f <= '9')) return whole.digits && (f != '-' || whole.size > 1);
  if (!(std::isalpha(static_cast<unsigned char>(f)) || f == '_')) return false;
  // The running scan started at the body and knows nothing of quotes or brackets in the openings,
  // so the whole text has to be built and scanned afresh.
  if (!openings_.empty()) return codegen::cast_safe(str());
  return !scan_bad_ && scan_depth_ == 0 && !scan_quoted_;
}

bool ChainText::is_number() const {
  auto exact = [](const std::string& t) {
    double probe = 0;
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), probe);
    return t == "0" || t == "0.0" || (ec == std::errc() && ptr == t.data() + t.size());
  };
  // A long text can only be a number of digits or a "nan(...)".
  if (size() <= 64 || join(open_, body_sum_).number_chars) return exact(str());
  // Five characters are enough for the longer of the two heads, `-nan(`.
  std::string head = prefix(5);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.starts_with("nan(") || head.starts_with("-nan(")) return exact(str());
  return false;
}

std::string ChainText::str() const {
  std::string out;
  out.reserve(size());
  for (auto it = openings_.rbegin(); it != openings_.rend(); ++it) out += *it;
  out += body_;
  return out;
}

std::string ChainText::take() {
  // After the move the object's body is unspecified while its summary still describes the old
  // text, so nothing may be asked of it afterwards.
  if (openings_.empty()) return std::move(body_);
  return str();
}

}  // namespace zz::codegen

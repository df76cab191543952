// The text of a postfix chain (a.b().c[0] ...) while it is emitted link by
// link: each link wraps the text of its object or appends to it. The text is
// kept as openings around a body, and the few facts the links ask of the
// whole text are kept up to date piece by piece, so a chain of any length
// costs time in proportion to its text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zz::codegen {

class ChainText {
 public:
  explicit ChainText(std::string text);

  void append(std::string_view s);
  void wrap(std::string_view open, std::string_view close);
  // `(text)` unless the text can take `as` or a method call as it is.
  void as_operand();

  std::size_t size() const { return open_.size + body_.size(); }
  // The same answers as on the whole text.
  bool cast_safe() const;
  bool has_brace_or_space() const { return open_.brace_or_space || body_sum_.brace_or_space; }
  // The whole text is one number literal.
  bool is_number() const;

  std::string str() const;  // takes time in the text's length
  std::string take();

 private:
  // What the links ask of a piece of text: bracket depths count '(' and ')'
  // only, quotes aside.
  struct Summary {
    std::size_t size = 0;
    long long delta = 0;
    long long min_full = kNone;    // lowest depth after each of its characters
    long long min_proper = kNone;  // the same without the last character
    bool digits = true;            // only "-0123456789."
    bool number_chars = true;      // only "-+0123456789.eE"
    bool brace_or_space = false;
  };
  static constexpr long long kNone = 1LL << 60;
  static Summary summarize(std::string_view s);
  static Summary join(const Summary& a, const Summary& b);
  char first() const;
  char last() const;
  std::string prefix(std::size_t n) const;

  std::vector<std::string> openings_;  // innermost first
  std::string body_;
  Summary open_;  // the openings, outermost first
  Summary body_sum_;
  // The quote-aware scan of cast_safe over the body; the whole text while
  // there are no openings.
  long long scan_depth_ = 0;
  bool scan_quoted_ = false;
  bool scan_skip_ = false;
  bool scan_bad_ = false;
  void scan(std::string_view s);
};

}  // namespace zz::codegen

// Low-level pieces of the JSON engine: the float format, the text writer, the
// strict text reader and the value helpers. The record mapping in json.hpp is
// built on these.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zz::records::json {

using JsonValue = nlohmann::json;

// Nesting limit of arrays and objects in a text: level 128 is refused.
inline constexpr int kMaxDepth = 127;

// Shortest round-trip text of a finite double in the system's float format
// (0.1, 1.0, 1e+16, 1e-6, -0.0); "null" for NaN and the infinities.
// `buf` needs room for 32 bytes; returns the end of the text written.
char* format_f64(char* buf, double v);
std::string f64_text(double v);
// format_f64's text, and a whole number's, appended to `out`.
void append_f64(std::string& out, double v);
void append_i64(std::string& out, std::int64_t v);

// Appends `text` as a JSON string literal (quotes included).
void append_escaped(std::string& out, std::string_view text);

// The description of a string inside reader failure texts: the text between
// double quotes with debug-style escapes ("string \"a\\tb\"" without "string ").
std::string debug_quoted(std::string_view text);

// Description of a parsed value in "invalid type" and "invalid value" texts.
std::string describe_value(const JsonValue& v);
std::string describe_f64(double v);

// Unknown-variant list: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string variant_list(const std::vector<std::string_view>& names);

// Compact or pretty text writer into one growable buffer.
class JsonWriter {
 public:
  explicit JsonWriter(bool pretty = false) : pretty_(pretty) { out_.reserve(128); }

  void null_value() { before_value(); out_ += "null"; }
  void bool_value(bool b) { before_value(); out_ += b ? "true" : "false"; }
  void u64_value(std::uint64_t v);
  void i64_value(std::int64_t v);
  void f64_value(double v);
  // A whole array of floats (the bulk of indicator results).
  void f64_array(std::span<const double> v);
  void u64_array(std::span<const std::uint64_t> v);
  void string_value(std::string_view s) { before_value(); append_escaped(out_, s); }
  // A value that is already JSON text (written unchanged).
  void raw_value(std::string_view text) { before_value(); out_ += text; }
  void json_value(const JsonValue& v);

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);

  std::string& buffer() { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) separator();
  }
  void separator() {
    if (first_.back()) first_.back() = 0;
    else out_ += ',';
    if (pretty_) newline_indent(first_.size());
  }
  void newline_indent(std::size_t depth) {
    static constexpr std::string_view kSpaces =
        "\n                                                                ";
    std::size_t n = depth * 2 + 1;
    if (n <= kSpaces.size()) {
      out_.append(kSpaces.data(), n);
    } else {
      out_.append(kSpaces);
      out_.append(n - kSpaces.size(), ' ');
    }
  }
  void open(char c) {
    before_value();
    out_ += c;
    first_.push_back(1);
  }
  void close(char c) {
    bool empty = first_.back() != 0;
    first_.pop_back();
    if (pretty_ && !empty) newline_indent(first_.size());
    out_ += c;
  }

  std::string out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<std::uint8_t> first_;  // per open container: no member written yet
};

// A number as the text spelled it.
struct Number {
  enum Kind { kU64, kI64, kF64 } kind = kU64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  double as_f64() const { return kind == kU64 ? double(u) : kind == kI64 ? double(i) : f; }
  std::string describe() const;
};

// The strict recursive-descent text reader. Every failing method leaves one
// message and the byte index of the failure; `error_text` adds the position.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : s_(text) {}
  ~TextReader() {
    if (words_.capacity() != 0) keep_words();
  }
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Skips whitespace; the next byte, or -1 at the end.
  [[gnu::always_inline]] int peek_ws() {
    // Compact text has none, pretty text one space after a colon, and no
    // byte above the space is whitespace.
    if (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c > ' ') return c;
      if (c == ' ' && i_ + 1 < s_.size() && static_cast<unsigned char>(s_[i_ + 1]) > ' ')
        return static_cast<unsigned char>(s_[++i_]);
    }
    return skip_ws();
  }
  void eat() { ++i_; }
  bool at_end() const { return i_ >= s_.size(); }
  std::size_t offset() const { return i_; }
  std::size_t remaining() const { return s_.size() - i_; }

  // Failure at the byte peeked next (its column counted) or at the last byte
  // consumed. Both return false.
  bool fail_peek(std::string msg) {
    return fail_at(std::move(msg), i_ + 1 < s_.size() ? i_ + 1 : s_.size());
  }
  bool fail_here(std::string msg) { return fail_at(std::move(msg), i_); }
  bool fail_at(std::string msg, std::size_t pos) {
    if (!failed_) {
      failed_ = true;
      msg_ = std::move(msg);
      pos_ = pos;
    }
    return false;
  }
  bool failed() const { return failed_; }
  const std::string& message() const { return msg_; }
  std::string error_text() const;

  // Nesting: call at the opening bracket (before eating it).
  bool enter() {
    if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
    return true;
  }
  void leave() { ++remaining_depth_; }

  // At '"': reads the whole string, escapes decoded, UTF-8 checked.
  bool parse_string(std::string& out);
  // At '"': like parse_string but may return a view into the text.
  bool parse_string_view(std::string_view& out);
  // At '-' or a digit.
  bool parse_number(Number& n);
  // After the first letter of null/true/false: the rest of the literal.
  bool parse_ident(std::string_view rest);
  // Any value (depth-checked), objects keep the last of repeated keys.
  bool parse_value(JsonValue& out);
  // Any value, checked for well-formedness and dropped.
  bool skip_value();
  // The expected-value failure for a value of the wrong kind at this place:
  // reads the offending scalar first, as the position rules require.
  bool invalid_type(std::string_view expected);
  // Colon after an object key.
  bool parse_colon() {
    if (i_ < s_.size() && s_[i_] == ':') {
      eat();
      return true;
    }
    return colon_after_ws();
  }
  // Between array elements: true when another element follows, false at ']'
  // (not consumed) or on failure (then failed() is set).
  [[gnu::always_inline]] bool next_element(bool& first) {
    // Inline for the common case, a comma and then a value.
    int c = peek_ws();
    if (c == ',' && !first) {
      eat();
      c = peek_ws();
      if (c != ']' && c >= 0) return true;
      return after_comma(c);
    }
    return first_or_end(first, c);
  }
  // Between object members: true when a key string follows (at '"').
  bool next_key(bool& first) {
    // Inline for the common case, a comma and then a key.
    int c = peek_ws();
    if (c == ',' && !first) {
      eat();
      c = peek_ws();
      if (c == '"') return true;
      return not_a_key(c);
    }
    return first_key_or_end(first, c);
  }
  // Closing of an array whose expected elements were all read.
  bool end_array();
  // Document end: only whitespace may follow.
  bool end_document();

  // Where the elements of an array of numbers gather, one word each, before
  // they move into their vector in one allocation of the final size. The
  // buffer stays with the thread for its next reader, as large arrays grow it
  // again on every document otherwise.
  std::vector<std::uint64_t>& number_words() {
    if (words_.capacity() == 0) take_words();
    return words_;
  }

 private:
  int skip_ws();
  bool after_comma(int c);
  bool colon_after_ws();
  void take_words();
  void keep_words();
  bool not_a_key(int c);
  bool first_key_or_end(bool& first, int c);
  bool first_or_end(bool& first, int c);
  bool parse_string_raw(std::string_view& out, bool& borrowed);
  bool parse_escape();
  bool parse_hex4(std::uint32_t& v);

  std::string_view s_;
  std::size_t i_ = 0;
  int remaining_depth_ = kMaxDepth + 1;
  bool failed_ = false;
  std::string msg_;
  std::size_t pos_ = 0;
  std::string scratch_;
  std::vector<std::uint64_t> words_;
};

// Whole-document parse into a value (keys sorted, repeated keys keep the last).
std::expected<JsonValue, std::string> json_value_from_slice(std::string_view bytes);

// Small value builders.
JsonValue json_string_value(std::string_view text);
JsonValue strings_to_json_values(const std::vector<std::string>& texts);
std::expected<JsonValue, std::string> json_values_to_array(const std::vector<JsonValue>& values);

// Writes a parsed value as text (keys in the value's sorted order).
std::string write_json_value(const JsonValue& v, bool pretty = false);

}  // namespace zz::records::json

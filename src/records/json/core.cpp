#include "records/json/core.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "records/json/powers_of_five.hpp"

namespace zz::records::json {

// ---------------------------------------------------------------- floats

namespace {

constexpr std::uint64_t kPow10[18] = {1ull,
                                      10ull,
                                      100ull,
                                      1000ull,
                                      10000ull,
                                      100000ull,
                                      1000000ull,
                                      10000000ull,
                                      100000000ull,
                                      1000000000ull,
                                      10000000000ull,
                                      100000000000ull,
                                      1000000000000ull,
                                      10000000000000ull,
                                      100000000000000ull,
                                      1000000000000000ull,
                                      10000000000000000ull,
                                      100000000000000000ull};

// Decimal digits of 1 <= x < 10^17.
inline int digit_count(std::uint64_t x) {
  const int t = (std::bit_width(x) * 1233) >> 12;
  return t + (x >= kPow10[t]);
}

// Sixteen text bytes, first byte first; the compiler maps the operations on
// it to one vector register.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

// The sixteen decimal digits of hi * 10^8 + lo (hi, lo < 10^8) as ASCII.
// Every step splits each lane in two with a multiply-shift that is exact for
// the lane's range (x / 10^4 for x < 10^8, x / 100 for x < 10^4, x / 10 for
// x < 100), and lanes never carry into each other.
#if defined(__SSE2__)
inline Bytes16 sixteen_digits(std::uint32_t hi, std::uint32_t lo) {
  const __m128i x = _mm_set_epi64x(lo, hi);
  const __m128i q = _mm_srli_epi64(_mm_mul_epu32(x, _mm_set1_epi32(static_cast<int>(0xd1b71759))), 45);
  const __m128i r = _mm_sub_epi32(x, _mm_mul_epu32(q, _mm_set1_epi32(10000)));
  const __m128i y = _mm_or_si128(q, _mm_slli_epi64(r, 32));  // 4 digits a 32-bit lane
  const __m128i h = _mm_srli_epi16(_mm_mulhi_epu16(y, _mm_set1_epi16(5243)), 3);
  const __m128i z = _mm_or_si128(
      h, _mm_slli_epi32(_mm_sub_epi16(y, _mm_mullo_epi16(h, _mm_set1_epi16(100))), 16));  // 2 a 16-bit lane
  const __m128i t = _mm_mulhi_epu16(z, _mm_set1_epi16(6554));
  const __m128i w = _mm_or_si128(
      t, _mm_slli_epi16(_mm_sub_epi16(z, _mm_mullo_epi16(t, _mm_set1_epi16(10))), 8));  // 1 a byte
  return reinterpret_cast<Bytes16>(_mm_add_epi8(w, _mm_set1_epi8('0')));
}
#else
inline std::uint64_t eight_digits(std::uint32_t x) {
  std::uint64_t v = (x / 10000) | (std::uint64_t(x % 10000) << 32);
  const std::uint64_t h = ((v * 5243) >> 19) & 0x0000007F0000007Full;
  v = h | ((v - h * 100) << 16);
  const std::uint64_t t = ((v * 103) >> 10) & 0x000F000F000F000Full;
  v = t | ((v - t * 10) << 8);
  v += 0x3030303030303030ull;
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
inline Bytes16 sixteen_digits(std::uint32_t hi, std::uint32_t lo) {
  const std::uint64_t words[2] = {eight_digits(hi), eight_digits(lo)};
  Bytes16 out;
  std::memcpy(&out, words, 16);
  return out;
}
#endif

// 16 bytes of 0xff, then 16 of zero: 16 bytes read from 16 - k have the
// first k set.
constexpr unsigned char kLeadMask[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
inline Bytes16 first_bytes(int k) {
  Bytes16 m;
  std::memcpy(&m, kLeadMask + 16 - k, 16);
  return m;
}

inline void store16(char* to, Bytes16 v) { std::memcpy(to, &v, 16); }

}  // namespace

// The shortest round-trip digits come from Dragonbox (compiled into fmt) as a
// significand and a power of ten. They are widened to 17 digits (zeros
// behind), converted to text in one vector register and stored straight into
// the layout: plain decimals for exponents -5 to 15, "1.5e-7" style
// otherwise. The stores run past the end of the text (never beyond 24 bytes
// from `buf`); the caller's room covers that.
namespace {

[[gnu::noinline]] char* format_zero_or_not_finite(char* buf, double v) {
  if (!std::isfinite(v)) {
    std::memcpy(buf, "null", 4);
    return buf + 4;
  }
  char* o = buf;
  if (std::signbit(v)) *o++ = '-';
  std::memcpy(o, "0.0", 3);
  return o + 3;
}

}  // namespace

char* format_f64(char* buf, double v) {
  // Zero, the infinities and NaN in one test: with the sign shifted out,
  // zero wraps to the top and the others have every exponent bit set.
  const auto bits = std::bit_cast<std::uint64_t>(v);
  if ((bits << 1) - 1 >= 0xffdfffffffffffffull) [[unlikely]]
    return format_zero_or_not_finite(buf, v);
  // The sign written either way: a positive number's first digit goes over it.
  *buf = '-';
  char* o = buf + (bits >> 63);
  const auto dec = fmt::detail::dragonbox::to_decimal(std::fabs(v));
  std::uint64_t sig = dec.significand;
  int exp10 = dec.exponent;
  // The digit count below must not include trailing zeros.
  while (sig % 10 == 0) {
    sig /= 10;
    ++exp10;
  }
  const int n = digit_count(sig);
  const int e = exp10 + n - 1;  // exponent of the first digit
  const std::uint64_t wide = sig * kPow10[17 - n];
  const std::uint64_t top = wide / kPow10[8];
  const auto first = static_cast<std::uint32_t>(top / kPow10[8]);
  const Bytes16 digits = sixteen_digits(static_cast<std::uint32_t>(top - first * kPow10[8]),
                                        static_cast<std::uint32_t>(wide - top * kPow10[8]));
  o[0] = static_cast<char>('0' + first);

  if (e >= 0 && e <= 15) {
    // The point goes behind the first e+1 digits, the digits after it move
    // one byte on; the widening zeros supply an integer's padding and the
    // ".0" of a whole number.
    const Bytes16 before = first_bytes(e);
    const Bytes16 upto = first_bytes(e + 1);
    const Bytes16 moved = __builtin_shuffle(
        Bytes16{}, digits, Bytes16{0, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30});
    const Bytes16 dot = Bytes16{} + '.';
    store16(o + 1, (before & digits) | (~upto & moved) | (upto & ~before & dot));
    o[17] = static_cast<char>(digits[15]);  // the 17th digit, moved out above
    return o + std::max(n + 1, e + 3);
  }
  if (e < 0 && e >= -5) {
    char* d = o + 1 - e;
    std::memcpy(o, "0.000000", 8);
    d[0] = static_cast<char>('0' + first);
    store16(d + 1, digits);
    return d + n;
  }
  o[1] = '.';
  store16(o + 2, digits);
  char* p = n > 1 ? o + n + 1 : o + 1;
  *p++ = 'e';
  unsigned x = static_cast<unsigned>(e < 0 ? -e : e);
  *p++ = e < 0 ? '-' : '+';
  if (x >= 100) {
    *p++ = static_cast<char>('0' + x / 100);
    x %= 100;
    *p++ = static_cast<char>('0' + x / 10);
  } else if (x >= 10) {
    *p++ = static_cast<char>('0' + x / 10);
  }
  *p++ = static_cast<char>('0' + x % 10);
  return p;
}

std::string f64_text(double v) {
  char buf[32];
  return std::string(buf, static_cast<std::size_t>(format_f64(buf, v) - buf));
}

// ---------------------------------------------------------------- strings

namespace {

// 0: copy; 1: short escape; 2: \u00XX
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  out += '"';
  std::size_t start = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    char e = kEscape[static_cast<unsigned char>(text[k])];
    if (!e) continue;
    out.append(text.data() + start, k - start);
    start = k + 1;
    out += '\\';
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      unsigned char c = static_cast<unsigned char>(text[k]);
      out += "u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += e;
    }
  }
  out.append(text.data() + start, text.size() - start);
  out += '"';
}

std::string debug_quoted(std::string_view text) { return base::debug_quote(text, base::QuoteStyle::unicode); }

std::string describe_f64(double v) { return "floating point `" + f64_text(v) + "`"; }

std::string Number::describe() const {
  switch (kind) {
    case kU64: return "integer `" + std::to_string(u) + "`";
    case kI64: return "integer `" + std::to_string(i) + "`";
    default: return describe_f64(f);
  }
}

std::string describe_value(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::null: return "null";
    case JsonValue::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case JsonValue::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case JsonValue::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case JsonValue::value_t::number_float: return describe_f64(v.get<double>());
    case JsonValue::value_t::string: return "string " + debug_quoted(v.get_ref<const std::string&>());
    case JsonValue::value_t::array: return "sequence";
    case JsonValue::value_t::object: return "map";
    default: return "bytes";
  }
}

std::string variant_list(const std::vector<std::string_view>& names) {
  std::string out;
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2)
    return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) out += ", ";
    out += '`';
    out += names[k];
    out += '`';
  }
  return out;
}

// ---------------------------------------------------------------- writer

void JsonWriter::u64_value(std::uint64_t v) {
  before_value();
  char buf[24];
  out_.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

void JsonWriter::i64_value(std::int64_t v) {
  before_value();
  append_i64(out_, v);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

void append_f64(std::string& out, double v) {
  const std::size_t at = out.size();
  // Written in place; reserve grows the buffer geometrically.
  out.resize_and_overwrite(at + 32, [&](char* p, std::size_t) {
    return static_cast<std::size_t>(format_f64(p + at, v) - p);
  });
}

namespace {
// The longest float text ("-1.2345678901234567e-308") and its separator.
constexpr std::size_t kMaxF64Text = 25;
}  // namespace

void JsonWriter::f64_value(double v) {
  before_value();
  append_f64(out_, v);
}

void JsonWriter::u64_array(std::span<const std::uint64_t> v) {
  begin_array();
  if (pretty_) {
    for (std::uint64_t x : v) u64_value(x);
  } else if (!v.empty()) {
    const std::size_t at = out_.size();
    out_.resize_and_overwrite(at + v.size() * 21 + 8, [&](char* p, std::size_t) {
      char* o = std::to_chars(p + at, p + at + 20, v[0]).ptr;
      for (std::size_t k = 1; k < v.size(); ++k) {
        *o++ = ',';
        o = std::to_chars(o, o + 20, v[k]).ptr;
      }
      return static_cast<std::size_t>(o - p);
    });
    first_.back() = 0;
  }
  end_array();
}

void JsonWriter::f64_array(std::span<const double> v) {
  begin_array();
  if (pretty_) {
    for (double x : v) f64_value(x);
  } else if (!v.empty()) {
    const std::size_t at = out_.size();
    out_.resize_and_overwrite(at + v.size() * kMaxF64Text + 8, [&](char* p, std::size_t) {
      char* o = format_f64(p + at, v[0]);
      for (std::size_t k = 1; k < v.size(); ++k) {
        *o++ = ',';
        o = format_f64(o, v[k]);
      }
      return static_cast<std::size_t>(o - p);
    });
    first_.back() = 0;
  }
  end_array();
}

void JsonWriter::key(std::string_view k) {
  separator();
  append_escaped(out_, k);
  if (pretty_) out_ += ": ";
  else out_ += ':';
  after_key_ = true;
}

void JsonWriter::json_value(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::null: null_value(); break;
    case JsonValue::value_t::boolean: bool_value(v.get<bool>()); break;
    case JsonValue::value_t::number_unsigned: u64_value(v.get<std::uint64_t>()); break;
    case JsonValue::value_t::number_integer: i64_value(v.get<std::int64_t>()); break;
    case JsonValue::value_t::number_float: f64_value(v.get<double>()); break;
    case JsonValue::value_t::string: string_value(v.get_ref<const std::string&>()); break;
    case JsonValue::value_t::array:
      begin_array();
      for (const auto& e : v) json_value(e);
      end_array();
      break;
    case JsonValue::value_t::object:
      begin_object();
      for (const auto& [k, e] : v.items()) {
        key(k);
        json_value(e);
      }
      end_object();
      break;
    default: null_value(); break;
  }
}

std::string write_json_value(const JsonValue& v, bool pretty) {
  JsonWriter w(pretty);
  w.json_value(v);
  return w.take();
}

// ---------------------------------------------------------------- reader

std::string TextReader::error_text() const {
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < pos_ && k < s_.size(); ++k)
    if (s_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  return msg_ + " at line " + std::to_string(line) + " column " +
         std::to_string(pos_ - line_start);
}

namespace {

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace {
// The number buffer between readers on one thread; one larger than this goes
// back to the heap.
thread_local std::vector<std::uint64_t> t_number_words;
constexpr std::size_t kKeptNumberWords = std::size_t(1) << 16;
}  // namespace

void TextReader::take_words() { words_.swap(t_number_words); }

void TextReader::keep_words() {
  // A reader nested in another (a map key's) finds the buffer taken.
  if (words_.capacity() <= kKeptNumberWords && words_.capacity() > t_number_words.capacity()) {
    words_.clear();
    words_.swap(t_number_words);
  }
}

// Pretty text puts a newline and the indentation before most values: sixteen
// bytes are looked at in one step.
int TextReader::skip_ws() {
  const char* const text = s_.data();
  const std::size_t n = s_.size();
  std::size_t i = i_;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const __m128i ws = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(b, _mm_set1_epi8('\n'))),
        _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(b, _mm_set1_epi8('\r'))));
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFFu;
    if (other) {
      i_ = i + static_cast<std::size_t>(std::countr_zero(other));
      return static_cast<unsigned char>(text[i_]);
    }
  }
#endif
  for (; i < n; ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      i_ = i;
      return static_cast<unsigned char>(c);
    }
  }
  i_ = n;
  return -1;
}

bool TextReader::parse_hex4(std::uint32_t& v) {
  v = 0;
  for (int k = 0; k < 4; ++k) {
    if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
    int h = hex_val(s_[i_]);
    ++i_;
    if (h < 0) return fail_here("unexpected end of hex escape");
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  return true;
}

// After the backslash; appends the decoded character to scratch_.
bool TextReader::parse_escape() {
  if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
  char c = s_[i_++];
  switch (c) {
    case '"': scratch_ += '"'; return true;
    case '\\': scratch_ += '\\'; return true;
    case '/': scratch_ += '/'; return true;
    case 'b': scratch_ += '\b'; return true;
    case 'f': scratch_ += '\f'; return true;
    case 'n': scratch_ += '\n'; return true;
    case 'r': scratch_ += '\r'; return true;
    case 't': scratch_ += '\t'; return true;
    case 'u': break;
    default: return fail_here("invalid escape");
  }
  std::uint32_t n;
  if (!parse_hex4(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("invalid unicode code point");
  if (n >= 0xD800 && n <= 0xDBFF) {
    if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
    if (s_[i_] != '\\') {
      ++i_;
      return fail_here("lone leading surrogate in hex escape");
    }
    ++i_;
    if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
    if (s_[i_] != 'u') {
      ++i_;
      return fail_here("lone leading surrogate in hex escape");
    }
    ++i_;
    std::uint32_t n2;
    if (!parse_hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  }
  base::utf8::append(scratch_, n);
  return true;
}

namespace {

// From `k`: the first quote, backslash or control byte (or `n`), and whether
// a byte above 0x7F comes before it.
inline std::size_t string_stop(const char* data, std::size_t k, std::size_t n, bool& high) {
#if defined(__SSE2__)
  for (; k + 16 <= n; k += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + k));
    const __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')), _mm_cmpeq_epi8(b, _mm_set1_epi8('\\'))),
        _mm_cmpeq_epi8(_mm_max_epu8(b, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F)));
    const auto stops = static_cast<unsigned>(_mm_movemask_epi8(stop));
    const auto highs = static_cast<unsigned>(_mm_movemask_epi8(b));
    if (stops) {
      const int at = std::countr_zero(stops);
      high |= (highs & ((1u << at) - 1)) != 0;
      return k + static_cast<std::size_t>(at);
    }
    high |= highs != 0;
  }
#endif
  for (; k < n; ++k) {
    const auto c = static_cast<unsigned char>(data[k]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    high |= c >= 0x80;
  }
  return k;
}

}  // namespace

bool TextReader::parse_string_raw(std::string_view& out, bool& borrowed) {
  ++i_;  // opening quote
  std::size_t start = i_;
  bool escaped = false;
  bool high = false;  // bytes that need the UTF-8 check
  const char* data = s_.data();
  std::size_t n = s_.size();
  while (true) {
    const std::size_t k = string_stop(data, i_, n, high);
    i_ = k;
    if (k >= n) return fail_here("EOF while parsing a string");
    char c = data[k];
    if (c == '"') {
      ++i_;
      std::string_view v = s_.substr(start, k - start);
      if (escaped) {
        scratch_.append(v);
        v = scratch_;
      }
      // Only bytes of the text itself can be ill-formed UTF-8; the escapes
      // decoded above always produce well-formed sequences, and ASCII is.
      if (high && !base::utf8::valid(v)) return fail_here("invalid unicode code point");
      out = v;
      borrowed = !escaped;
      return true;
    }
    if (c == '\\') {
      if (!escaped) scratch_.clear();
      scratch_.append(data + start, k - start);
      escaped = true;
      ++i_;
      if (!parse_escape()) return false;
      start = i_;
      continue;
    }
    ++i_;
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

bool TextReader::parse_string(std::string& out) {
  std::string_view v;
  bool borrowed;
  if (!parse_string_raw(v, borrowed)) return false;
  out.assign(v);
  return true;
}

bool TextReader::parse_string_view(std::string_view& out) {
  bool borrowed;
  return parse_string_raw(out, borrowed);
}

bool TextReader::parse_ident(std::string_view rest) {
  for (char c : rest) {
    if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
    if (s_[i_++] != c) return fail_here("expected ident");
  }
  return true;
}

namespace {

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Appends the run of digits at `p` to `sig` (sig * 10^n + their value) and
// moves `p` past them. Eight bytes are looked at in one step: the first byte
// that is not a digit sets the count, and the digits before it are converted
// together, so that a number's length costs no mispredicted loop exit.
inline void add_digits(const char*& p, const char* end, std::uint64_t& sig) {
  if constexpr (std::endian::native == std::endian::little) {
    static constexpr std::uint64_t kScale[9] = {1,      10,      100,      1000,     10000,
                                                100000, 1000000, 10000000, 100000000};
    while (end - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      // High bit set in each byte outside '0'..'9'; exact up to the first
      // such byte (carries and borrows only move to later bytes).
      const std::uint64_t other =
          ((x + 0x4646464646464646ull) | (x - 0x3030303030303030ull)) & 0x8080808080808080ull;
      const int n = std::countr_zero(other) >> 3;  // 8 when all are digits
      x -= 0x3030303030303030ull;
      x = n ? x << (8 * (8 - n)) : 0;  // the n digits last, zeros before them
      x = x * 10 + (x >> 8);           // pairs of digits in the even bytes
      x = ((x & 0x000000FF000000FFull) * (100 + (1000000ull << 32)) +
           ((x >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32))) >>
          32;
      sig = sig * kScale[n] + (x & 0xFFFFFFFFull);
      p += n;
      if (n < 8) return;
    }
  }
  for (; p < end && is_digit(*p); ++p) sig = sig * 10 + unsigned(*p - '0');
}

constexpr double kExactPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// w * 10^q (w > 0) rounded to nearest, ties to even, when that is certain
// from a 128-bit product with the power of five (Eisel and Lemire's method);
// false sends the text to the standard library, as do subnormal results and
// overflow, whose failures it reports.
bool decimal_to_f64(std::uint64_t w, int q, double& out) {
  // Both operands exact: one correctly rounded operation.
  if (q >= -22 && q <= 22 && w <= (std::uint64_t(1) << 53)) {
    const double d = static_cast<double>(w);
    out = q < 0 ? d / kExactPow10[-q] : d * kExactPow10[q];
    return true;
  }
  if (q < detail::kMinPowerOfFive || q > detail::kMaxPowerOfFive) return false;
  const int lz = std::countl_zero(w);
  w <<= lz;
  const std::uint64_t* p5 = detail::kPowersOfFive[q - detail::kMinPowerOfFive];
  const unsigned __int128 first = static_cast<unsigned __int128>(w) * p5[0];
  std::uint64_t hi = static_cast<std::uint64_t>(first >> 64);
  std::uint64_t lo = static_cast<std::uint64_t>(first);
  // The bits below the 55 kept are all ones: the truncated low word of the
  // power may carry into them.
  if ((hi & 0x1FF) == 0x1FF) {
    const auto second =
        static_cast<std::uint64_t>((static_cast<unsigned __int128>(w) * p5[1]) >> 64);
    lo += second;
    if (second > lo) ++hi;
  }
  // Still ambiguous where the power is not exact in 128 bits.
  if (lo == ~std::uint64_t(0) && (q < -27 || q > 55)) return false;
  const int upper = static_cast<int>(hi >> 63);
  const int shift = upper + 9;
  std::uint64_t m = hi >> shift;
  int e2 = ((217706 * q) >> 16) + 63 + upper - lz + 1023;
  if (e2 <= 0) return false;
  // Exactly half way between two doubles (only where 5^q is exact): to even.
  if (lo <= 1 && q >= -4 && q <= 23 && (m & 3) == 1 && (m << shift) == hi) m &= ~std::uint64_t(1);
  m += m & 1;
  m >>= 1;
  if (m >= (std::uint64_t(2) << 52)) {
    m = std::uint64_t(1) << 52;
    ++e2;
  }
  if (e2 >= 0x7FF) return false;
  m &= ~(std::uint64_t(1) << 52);
  out = std::bit_cast<double>(m | (static_cast<std::uint64_t>(e2) << 52));
  return true;
}

}  // namespace

// Digits go into one 64-bit significand as they are read (eight at a time
// where they can), so that most floats need no second pass over their text:
// only those of more than 19 digits and those out of the normal range do.
bool TextReader::parse_number(Number& num) {
  const char* const text = s_.data();
  const char* const end = text + s_.size();
  const char* const start = text + i_;
  const char* p = start;
  const bool neg = *p == '-';
  p += neg;
  if (p == end) {
    i_ = static_cast<std::size_t>(p - text);
    return fail_here("EOF while parsing a value");
  }
  const char c = *p++;
  if (!is_digit(c)) {
    i_ = static_cast<std::size_t>(p - text);
    return fail_here("invalid number");
  }
  // Digits go in unchecked; past 19 of them the sum may have wrapped.
  const char* const whole = p - 1;
  std::uint64_t sig = std::uint64_t(c - '0');
  if (c == '0') {
    if (p < end && is_digit(*p)) {
      i_ = static_cast<std::size_t>(p - text);
      return fail_peek("invalid number");
    }
  } else if (p < end && is_digit(*p)) {  // most prices have one digit before the point
    add_digits(p, end, sig);
  }
  const auto whole_digits = static_cast<std::size_t>(p - whole);
  bool overflow = false;  // the integer part is beyond 64 bits
  if (whole_digits > 19) {
    sig = 0;
    for (const char* q = whole; q < p; ++q) {
      const unsigned d = unsigned(*q - '0');
      if (sig > (UINT64_MAX - d) / 10) {
        overflow = true;
        break;
      }
      sig = sig * 10 + d;
    }
  }
  bool is_float = overflow;
  std::size_t fraction = 0;  // digits after the point
  if (p < end && *p == '.') {
    is_float = true;
    ++p;
    const char* first = p;
    add_digits(p, end, sig);
    if (p == first) {
      i_ = static_cast<std::size_t>(p - text);
      if (p == end) return fail_peek("EOF while parsing a value");
      return fail_peek("invalid number");
    }
    fraction = static_cast<std::size_t>(p - first);
  }
  const bool exact = whole_digits + fraction <= 19;
  int exp10 = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    is_float = true;
    ++p;
    bool eneg = false;
    if (p < end && (*p == '+' || *p == '-')) eneg = *p++ == '-';
    if (p == end) {
      i_ = static_cast<std::size_t>(p - text);
      return fail_here("EOF while parsing a value");
    }
    const char e = *p++;
    if (!is_digit(e)) {
      i_ = static_cast<std::size_t>(p - text);
      return fail_here("invalid number");
    }
    // Far beyond any double's range already: held there.
    int x = e - '0';
    for (; p < end && is_digit(*p); ++p)
      if (x < 100000) x = x * 10 + (*p - '0');
    exp10 = eneg ? -x : x;
  }
  i_ = static_cast<std::size_t>(p - text);
  if (!is_float) {
    if (!neg) {
      num.kind = Number::kU64;
      num.u = sig;
      return true;
    }
    if (sig != 0 && sig <= (std::uint64_t(1) << 63)) {
      num.kind = Number::kI64;
      num.i = static_cast<std::int64_t>(0 - sig);
      return true;
    }
    if (sig == 0) {
      num.kind = Number::kF64;
      num.f = -0.0;
      return true;
    }
  }
  num.kind = Number::kF64;
  if (exact) {
    const int q = exp10 - static_cast<int>(fraction);
    double d;
    if (sig == 0 && q >= detail::kMinPowerOfFive && q <= detail::kMaxPowerOfFive) {
      num.f = neg ? -0.0 : 0.0;
      return true;
    }
    if (sig != 0 && decimal_to_f64(sig, q, d)) {
      num.f = neg ? -d : d;
      return true;
    }
  }
  auto r = std::from_chars(start, p, num.f);
  if (r.ec == std::errc::result_out_of_range) {
    std::string copy(start, p);
    double d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return fail_here("number out of range");
    num.f = d;
  } else if (r.ec != std::errc() || r.ptr != p) {
    return fail_here("invalid number");
  }
  return true;
}

bool TextReader::colon_after_ws() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  if (c < 0) return fail_peek("EOF while parsing an object");
  return fail_peek("expected `:`");
}

// `c` is the byte peeked (or -1) before the first element or where no comma
// stands.
bool TextReader::first_or_end(bool& first, int c) {
  if (c < 0) return fail_peek("EOF while parsing a list");
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return fail_peek("expected `,` or `]`");
  eat();
  return after_comma(peek_ws());
}

// `c`: the byte peeked after a comma.
bool TextReader::after_comma(int c) {
  if (c == ']') return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing a value");
  return true;
}

// `c` is the byte peeked (or -1) before the first member or where no comma
// stands.
bool TextReader::first_key_or_end(bool& first, int c) {
  if (c < 0) return fail_peek("EOF while parsing an object");
  if (c == '}') return false;
  if (first) {
    first = false;
    if (c != '"') return fail_peek("key must be a string");
    return true;
  }
  if (c != ',') return fail_peek("expected `,` or `}`");
  eat();
  c = peek_ws();
  if (c == '"') return true;
  return not_a_key(c);
}

// `c`: the byte peeked after a comma, not a quote.
bool TextReader::not_a_key(int c) {
  if (c == '}') return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing a value");
  return fail_peek("key must be a string");
}

bool TextReader::end_array() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    if (peek_ws() == ']') return fail_peek("trailing comma");
    return fail_peek("trailing characters");
  }
  if (c < 0) return fail_peek("EOF while parsing a list");
  return fail_peek("trailing characters");
}

bool TextReader::end_document() {
  if (peek_ws() >= 0) return fail_peek("trailing characters");
  return true;
}

bool TextReader::invalid_type(std::string_view expected) {
  int c = peek_ws();
  std::string desc;
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      desc = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      desc = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      desc = "boolean `false`";
      break;
    case '"': {
      std::string_view v;
      if (!parse_string_view(v)) return false;
      desc = "string " + debug_quoted(v);
      break;
    }
    case '[': desc = "sequence"; break;
    case '{': desc = "map"; break;
    case -1: return fail_peek("EOF while parsing a value");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!parse_number(n)) return false;
        desc = n.describe();
        break;
      }
      return fail_peek("expected value");
  }
  return fail_here("invalid type: " + desc + ", expected " + std::string(expected));
}

bool TextReader::parse_value(JsonValue& out) {
  int c = peek_ws();
  switch (c) {
    case -1: return fail_peek("EOF while parsing a value");
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      out = nullptr;
      return true;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      out = true;
      return true;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      out = false;
      return true;
    case '"': {
      std::string_view v;
      if (!parse_string_view(v)) return false;
      out = std::string(v);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      eat();
      out = JsonValue::array();
      bool first = true;
      while (next_element(first)) {
        JsonValue e;
        if (!parse_value(e)) return false;
        out.push_back(std::move(e));
      }
      if (failed()) return false;
      eat();
      leave();
      return true;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      out = JsonValue::object();
      auto& obj = out.get_ref<JsonValue::object_t&>();
      bool first = true;
      std::string key;
      while (next_key(first)) {
        if (!parse_string(key)) return false;
        if (!parse_colon()) return false;
        JsonValue e;
        if (!parse_value(e)) return false;
        obj.insert_or_assign(key, std::move(e));
      }
      if (failed()) return false;
      eat();
      leave();
      return true;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!parse_number(n)) return false;
        if (n.kind == Number::kU64) out = n.u;
        else if (n.kind == Number::kI64) out = n.i;
        else out = n.f;
        return true;
      }
      return fail_peek("expected value");
  }
}

bool TextReader::skip_value() {
  int c = peek_ws();
  switch (c) {
    case -1: return fail_peek("EOF while parsing a value");
    case 'n': eat(); return parse_ident("ull");
    case 't': eat(); return parse_ident("rue");
    case 'f': eat(); return parse_ident("alse");
    case '"': {
      std::string_view v;
      return parse_string_view(v);
    }
    case '[': {
      if (!enter()) return false;
      eat();
      bool first = true;
      while (next_element(first))
        if (!skip_value()) return false;
      if (failed()) return false;
      eat();
      leave();
      return true;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      bool first = true;
      std::string_view key;
      while (next_key(first)) {
        if (!parse_string_view(key) || !parse_colon() || !skip_value()) return false;
      }
      if (failed()) return false;
      eat();
      leave();
      return true;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        return parse_number(n);
      }
      return fail_peek("expected value");
  }
}

std::expected<JsonValue, std::string> json_value_from_slice(std::string_view bytes) {
  TextReader r(bytes);
  JsonValue v;
  if (!r.parse_value(v) || !r.end_document()) return std::unexpected(r.error_text());
  return v;
}

JsonValue json_string_value(std::string_view text) { return JsonValue(std::string(text)); }

JsonValue strings_to_json_values(const std::vector<std::string>& texts) {
  JsonValue a = JsonValue::array();
  for (const auto& t : texts) a.push_back(t);
  return a;
}

std::expected<JsonValue, std::string> json_values_to_array(const std::vector<JsonValue>& values) {
  JsonValue a = JsonValue::array();
  for (const auto& v : values) a.push_back(v);
  return a;
}

}  // namespace zz::records::json

#include "records/json/json.hpp"

namespace zz::records::json {

std::string camel_case(std::string_view snake) {
  std::string out;
  out.reserve(snake.size());
  bool upper = false;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper = false;
    out += c;
  }
  return out;
}

namespace detail {
std::string element_count_text(std::string_view prefix, std::size_t n) {
  return std::string(prefix) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}
}  // namespace detail

}  // namespace zz::records::json

/*
 * Changes the case of UTF-8 text, classifies code points and writes diagnostic lines. Case and
 * class functions answer ASCII input directly and turn to ICU for the rest. A diagnostic line has
 * to pass two gates: the process-wide switch g_diag and the calling thread's t_quiet flag.
 */
#include "dsl/semantic/text.hpp"

#include "base/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <atomic>
#include <cstdio>
#include "base/log.hpp"

namespace zz::semantic {

namespace {
std::atomic<bool> g_diag{true};

bool is_ascii(std::string_view s) {
  // The bytes are read as unsigned, because where char is signed a byte from 0x80 up would be
  // negative and pass for ASCII.
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}
}  // namespace

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), s.size()));
  // The root locale keeps the result independent of the machine's language; Turkish rules, for
  // example, would turn "I" into a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string to_upper(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), s.size()));
  // Full mapping may change the number of characters: one "ß" becomes "SS".
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
         u_isdigit(static_cast<UChar32>(c)) ||
         u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_alpha_or_numeric(char32_t c) { return is_alphanumeric(c); }

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0d);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

char32_t decode_utf8(std::string_view s, std::size_t& i) { return base::utf8::next(s, i); }

void set_diagnostics_enabled(bool on) { g_diag.store(on); }
bool diagnostics_enabled() { return g_diag.load(std::memory_order_relaxed); }

namespace {
thread_local bool t_quiet = false;
}  // namespace

// Saving the earlier value lets objects nest: the inner destructor puts back true, the outer one
// false.
QuietDiagnostics::QuietDiagnostics() : was_(t_quiet) { t_quiet = true; }
QuietDiagnostics::~QuietDiagnostics() { t_quiet = was_; }

void diag(std::string_view line) {
  if (!diagnostics_enabled() || t_quiet) return;
  base::log::out(line);
}

}  // namespace zz::semantic

// Unicode helpers (ICU) and the diagnostic line writer of the checker.
#pragma once

#include <string>
#include <string_view>

namespace zz::semantic {

// Full Unicode lower/upper-case mapping of a UTF-8 text (ASCII takes a fast path).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// Character classes of one code point.
// Letters and digits: the alphabetic property, decimal digits and other numerics.
bool is_alphanumeric(char32_t c);
bool is_alpha_or_numeric(char32_t c);
bool is_white_space(char32_t c);

// Decodes one UTF-8 character at `i` (advancing `i`); invalid bytes yield U+FFFD.
char32_t decode_utf8(std::string_view s, std::size_t& i);

// Diagnostic lines go to standard output as whole lines; tests and benchmarks
// may switch them off. They never change results.
void set_diagnostics_enabled(bool on);
bool diagnostics_enabled();
void diag(std::string_view line);

// While one lives, the diagnostic lines of this thread are not written: an
// editor request checks the text on every keystroke and has no one to tell.
class QuietDiagnostics {
 public:
  QuietDiagnostics();
  ~QuietDiagnostics();
  QuietDiagnostics(const QuietDiagnostics&) = delete;
  QuietDiagnostics& operator=(const QuietDiagnostics&) = delete;

 private:
  bool was_;
};

}  // namespace zz::semantic

#pragma once
// The program's log lines: informational lines to stdout, failures to stderr,
// one line each, secrets redacted before anything is written.
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace zz::base::log {

// Writes `line` plus a newline to stdout / stderr, redacted.
void out(std::string_view line);
void err(std::string_view line);

template <class... A>
    requires(sizeof...(A) > 0)
void out(fmt::format_string<A...> f, A&&... a) {
    out(std::string_view(fmt::format(f, std::forward<A>(a)...)));
}

template <class... A>
    requires(sizeof...(A) > 0)
void err(fmt::format_string<A...> f, A&&... a) {
    err(std::string_view(fmt::format(f, std::forward<A>(a)...)));
}

// `text` with the values of passwords, tokens, API keys, secrets, signatures,
// session ids and OAuth codes replaced by "[REDACTED]" (key names kept).
std::string redact(std::string_view text);

}  // namespace zz::base::log

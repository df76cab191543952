#pragma once
#include <chrono>
#include <string>
#include <string_view>

namespace zz::shell {

// The script the shell injects into its own pages (top frame only): it gives
// the interface `window.__ZZ__.invoke(name, args)` (a promise) and
// `window.__ZZ__.listen(name, callback)`, and the pace of the quote batches
// it is handed as `window.__ZZ__.quotesEveryMs`. `kBridgeScript` is the
// function; `bridge_script` the call of it the shell injects.
extern const std::string_view kBridgeScript;
std::string bridge_script(std::chrono::milliseconds quotes_every);

}  // namespace zz::shell

#pragma once
#include <string_view>

namespace zz::shell {

// The script the shell injects into its own pages (top frame only): it gives
// the interface `window.__ZZ__.invoke(name, args)` (a promise) and
// `window.__ZZ__.listen(name, callback)`.
extern const std::string_view kBridgeScript;

}  // namespace zz::shell

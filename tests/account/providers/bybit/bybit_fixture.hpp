#pragma once
// A Bybit handler at a fixed clock, and JSON from text.
#include "account/providers/bybit/bybit.hpp"

namespace zz::providers::bybit::test {

inline constexpr std::int64_t kNow = 1'700'000'000'000;

inline BybitHandler handler() { return BybitHandler({.now_ms = [] { return kNow; }}); }
inline Json J(const std::string& text) { return Json::parse(text); }

}  // namespace zz::providers::bybit::test

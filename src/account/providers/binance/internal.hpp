#pragma once
// Helpers the Binance sources share.
#include <cstdint>
#include <optional>
#include <string>

#include "account/providers/binance/binance.hpp"

namespace zz::providers::binance::detail {

using fields::has;
using fields::member;
using fields::non_negative;
using fields::text;

// The path with every trailing "/" of the base removed.
inline std::string join_url(std::string base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    base.append(path);
    return base;
}

inline constexpr const char* kProvider = "binance";

}  // namespace zz::providers::binance::detail

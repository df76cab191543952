#pragma once
// Helpers the Binance sources share.
#include <cstdint>
#include <optional>
#include <string>

#include "account/providers/binance/binance.hpp"

namespace zz::providers::binance::detail {

inline bool has(const Json& o, const char* key) { return o.is_object() && o.contains(key); }

inline const Json* member(const Json& o, const char* key) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

inline std::optional<std::string> text(const Json& o, const char* key) {
    const Json* v = member(o, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

inline std::optional<std::int64_t> non_negative(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) {
        const auto i = v->get<std::int64_t>();
        if (i >= 0) return i;
    }
    return std::nullopt;
}

// The path with every trailing "/" of the base removed.
inline std::string join_url(std::string base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    base.append(path);
    return base;
}

inline constexpr const char* kProvider = "binance";

}  // namespace zz::providers::binance::detail

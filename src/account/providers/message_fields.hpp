#pragma once
// Reading the members of a venue's parsed message, shared by the handlers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zz::providers {

// Milliseconds since the epoch, from the wall clock.
std::int64_t wall_ms();

// A JSON text holding a finite decimal number, or nothing.
std::optional<double> decimal_text(const nlohmann::json& v);
// A decimal text or a JSON number.
std::optional<double> decimal_field(const nlohmann::json& v);
// A market price read by one of the above: kept when finite and above zero.
// Zero or a negative value, in whatever form it came, is no price, as the
// broker link drops a quote whose bid or ask is not positive.
std::optional<double> positive_price(std::optional<double> v);
// Lower-case hex HMAC-SHA-256 of `message` keyed with `secret`.
std::string hmac_sha256_hex(std::string_view secret, std::string_view message);

namespace fields {

using Json = nlohmann::json;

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

// A JSON integer (no fraction or exponent) that is not negative.
inline std::optional<std::uint64_t> whole_number(const Json* v) {
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    const auto i = v->get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
}

// Any JSON number as a 64-bit float.
inline std::optional<double> number(const Json* v) {
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

// The member's number, 0 when it is present but no number.
inline double number_or_zero(const Json& o, const char* key) { return number(member(o, key)).value_or(0.0); }

}  // namespace fields
}  // namespace zz::providers

/*
 * Keeps three panel sizes in one process-wide struct behind a mutex, and gives the helpers that
 * check them and write them as JSON text. The setters store whatever they are given, so a caller
 * that wants the range kept must run check_panel_size first. The subscription functions only log a
 * line, and the id reader works on its argument alone; neither touches the shared sizes.
 */
#include "state/panel_sizes.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include "base/log.hpp"

#include "base/text.hpp"

namespace zz::state {

namespace {

struct Sizes {
    std::mutex mutex;
    PanelSizes values;
};

// The local static is built on first use and its initialization is thread-safe, so callers need no
// set-up order.
Sizes& sizes() {
    static Sizes s;
    return s;
}

// The field is a template argument, so one locked body serves all three sizes and no reference to
// the shared struct leaves the lock.
template <float PanelSizes::*Member>
float get_member() {
    auto& s = sizes();
    std::lock_guard lock(s.mutex);
    return s.values.*Member;
}

template <float PanelSizes::*Member>
void set_member(float v) {
    auto& s = sizes();
    std::lock_guard lock(s.mutex);
    s.values.*Member = v;
}

}  // namespace

float get_left_width() { return get_member<&PanelSizes::left_width>(); }
void set_left_width(float v) { set_member<&PanelSizes::left_width>(v); }
float get_right_width() { return get_member<&PanelSizes::right_width>(); }
void set_right_width(float v) { set_member<&PanelSizes::right_width>(v); }
float get_bottom_height() { return get_member<&PanelSizes::bottom_height>(); }
void set_bottom_height(float v) { set_member<&PanelSizes::bottom_height>(v); }

// Locks once per value: each size is whole in itself, but the three are not one snapshot if
// set_panel_sizes runs at the same time.
PanelSizes get_panel_sizes() {
    PanelSizes out;
    out.left_width = get_left_width();
    out.right_width = get_right_width();
    out.bottom_height = get_bottom_height();
    return out;
}

void set_panel_sizes(float left_width, float right_width, float bottom_height) {
    set_left_width(left_width);
    set_right_width(right_width);
    set_bottom_height(bottom_height);
}

// Takes the shortest round-trip digits and the exponent from std::to_chars, then lays them out
// anew: plain decimals for exponents from -5 to 15, exponent form outside. 200 arrives as "2e+02",
// so digits "2" and exponent 2 become "200.0"; zero becomes "0.0".
std::string f32_json_text(float v) {
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(v)) return "null";
    char sci[32];
    auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
    std::string out;
    if (s.front() == '-') {
        out.push_back('-');
        s.remove_prefix(1);
    }
    const auto e_pos = s.find('e');
    int exp = 0;
    // std::from_chars does not accept a leading '+', so it is skipped; a '-' is left for it to
    // read.
    std::from_chars(s.data() + e_pos + (s[e_pos + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
    std::string digits;
    for (char c : s.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int n = static_cast<int>(digits.size());
    if (exp >= -5 && exp <= 15) {
        // 0.05 has digits "5" and exponent -2: one zero goes between the point and the digits.
        if (exp < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        } else if (exp < n - 1) {
            // The point falls inside the digits: 12.5 has "125" and exponent 1, so two digits
            // stand before it.
            out += digits.substr(0, static_cast<std::size_t>(exp) + 1);
            out += '.';
            out += digits.substr(static_cast<std::size_t>(exp) + 1);
        } else {
            out += digits;
            out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
            out += ".0";
        }
    } else {
        // 1e16 is past the plain range and becomes "1e+16"; 1e-6 becomes "1e-6", without the
        // padding zero std::to_chars puts in the exponent.
        out += digits[0];
        if (n > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += exp < 0 ? "e-" : "e+";
        out += std::to_string(exp < 0 ? -exp : exp);
    }
    return out;
}

std::string panel_sizes_json(const PanelSizes& s) {
    return "[" + f32_json_text(s.left_width) + "," + f32_json_text(s.right_width) + "," +
           f32_json_text(s.bottom_height) + "]";
}

// Both ends of the range are accepted. `name` serves only the message, so the caller can pass the
// argument's own name.
std::optional<std::string> check_panel_size(std::string_view name, double value) {
    if (std::isfinite(value) && value >= 0 && value <= kMaxPanelSize) return std::nullopt;
    return fmt::format("Invalid panel size `{}`: {}; expected a size from 0 to {}", name, value, kMaxPanelSize);
}

bool subscribe_symbol(std::string_view symbol) {
    base::log::out("Subscribing to symbol {}", base::cut_for_log(symbol));
    std::fflush(stdout);
    return true;
}

bool unsubscribe_symbol(std::string_view symbol) {
    base::log::out("Unsubscribing from symbol {}", base::cut_for_log(symbol));
    std::fflush(stdout);
    return true;
}

namespace {

// The JSON library keeps signed and unsigned integers as different kinds, so a non-negative signed
// one is accepted too. Negative numbers and floating-point ones such as 3.0 are no ids.
std::optional<std::uint64_t> as_id(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

// Null gives a success without a list, while [] gives an empty list, so callers can tell the two
// apart. A single 7 becomes [7]. One bad element, as in [1, -2], fails the whole value; no partial
// list is returned.
std::expected<std::optional<std::vector<std::uint64_t>>, std::string> deserialize_id_or_ids(
    const nlohmann::json& value) {
    if (value.is_null()) return std::optional<std::vector<std::uint64_t>>{};
    if (auto id = as_id(value)) return std::vector<std::uint64_t>{*id};
    if (value.is_array()) {
        std::vector<std::uint64_t> ids;
        ids.reserve(value.size());
        for (const auto& element : value) {
            auto id = as_id(element);
            if (!id) return std::unexpected(std::string(kIdOrIdsError));
            ids.push_back(*id);
        }
        return ids;
    }
    return std::unexpected(std::string(kIdOrIdsError));
}

}  // namespace zz::state

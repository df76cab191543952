#include "commands/args.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace zz::commands {
namespace {

// Shortest round-trip digits in the program's JSON float notation.
std::string float_text(double d) {
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, std::abs(d), std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int exp = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    const int n = static_cast<int>(digits.size());
    std::string out = d < 0 ? "-" : "";
    if (exp >= -5 && exp <= 15) {
        if (exp < 0) {
            out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
        } else if (exp < n - 1) {
            out += digits.substr(0, static_cast<std::size_t>(exp + 1)) + "." +
                   digits.substr(static_cast<std::size_t>(exp + 1));
        } else {
            out += digits + std::string(static_cast<std::size_t>(exp - n + 1), '0') + ".0";
        }
    } else {
        out += digits.substr(0, 1);
        if (n > 1) out += "." + digits.substr(1);
        out += fmt::format("e{}{}", exp < 0 ? '-' : '+', std::abs(exp));
    }
    return out;
}

void append_escaped_char(std::string& out, char32_t c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case 0: out += "\\0"; return;
        default: break;
    }
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        return;
    }
    // Encode back to UTF-8.
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        char32_t c = b;
        std::size_t len = 1;
        if (b >= 0xF0 && i + 3 < s.size() + 0) {
            c = ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
            len = 4;
        } else if (b >= 0xE0 && i + 2 < s.size()) {
            c = ((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
            len = 3;
        } else if (b >= 0xC0 && i + 1 < s.size()) {
            c = ((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
            len = 2;
        }
        append_escaped_char(out, c);
        i += len;
    }
    out += "\"";
    return out;
}

std::string type_error(const nlohmann::json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}
std::string value_error(const nlohmann::json& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_json_value(v), expected);
}

template <class Int>
std::variant<ArgValue, std::string> read_int(const nlohmann::json& v, std::string_view name) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return value_error(v, name);
        return ArgValue(static_cast<Int>(u));
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<Int>) {
            return value_error(v, name);
        } else {
            if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max())
                return value_error(v, name);
            return ArgValue(static_cast<Int>(i));
        }
    }
    return type_error(v, name);
}

}  // namespace

std::string describe_json_value(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
        case nlohmann::json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "bytes";
    }
}

std::variant<ArgValue, std::string> read_arg(std::string_view command, const ParamSpec& p,
                                             const nlohmann::json& payload) {
    const nlohmann::json* member = nullptr;
    if (payload.is_object()) {
        auto it = payload.find(std::string(p.key));
        if (it != payload.end()) member = &*it;
    }
    if (member == nullptr) {
        if (p.optional) return ArgValue{};
        return fmt::format("command {} missing required key {}", command, p.key);
    }
    const nlohmann::json& v = *member;
    if (p.optional && v.is_null()) return ArgValue{};

    switch (p.type) {
        case ArgType::Text:
            if (!v.is_string()) return type_error(v, "a string");
            return ArgValue(v.get<std::string>());
        case ArgType::Bool:
            if (!v.is_boolean()) return type_error(v, "a boolean");
            return ArgValue(v.get<bool>());
        case ArgType::F32:
            if (!v.is_number()) return type_error(v, "f32");
            return ArgValue(static_cast<float>(v.get<double>()));
        case ArgType::F64:
            if (!v.is_number()) return type_error(v, "f64");
            return ArgValue(v.get<double>());
        case ArgType::U32: return read_int<std::uint32_t>(v, "u32");
        case ArgType::I32: return read_int<std::int32_t>(v, "i32");
        case ArgType::U64: return read_int<std::uint64_t>(v, "u64");
        case ArgType::I64: return read_int<std::int64_t>(v, "i64");
        case ArgType::ListText: {
            if (!v.is_array()) return type_error(v, "a sequence");
            std::vector<std::string> out;
            out.reserve(v.size());
            for (const auto& e : v) {
                if (!e.is_string()) return type_error(e, "a string");
                out.push_back(e.get<std::string>());
            }
            return ArgValue(std::move(out));
        }
        case ArgType::MapTextText: {
            if (!v.is_object()) return type_error(v, "a map");
            std::map<std::string, std::string> out;
            for (const auto& [k, e] : v.items()) {
                if (!e.is_string()) return type_error(e, "a string");
                out.emplace(k, e.get<std::string>());
            }
            return ArgValue(std::move(out));
        }
        case ArgType::MapTextJson:
            if (!v.is_object()) return type_error(v, "a map");
            return ArgValue(v);
        case ArgType::Json: return ArgValue(v);
        case ArgType::Record:
            if (p.check != nullptr) {
                if (auto err = p.check(v)) return *err;
            }
            return ArgValue(v);
    }
    return std::string("unknown argument type");
}

}  // namespace zz::commands

/*
 * Turns one member of a JSON payload into the typed value its ParamSpec asks for. read_arg finds
 * the member, settles missing and null ones, then switches on the type, leaving integers to
 * read_int. Failures come back as the std::string alternative of the result, worded by type_error
 * for the wrong kind of value and by value_error for an integer out of range.
 */
#include "commands/args.hpp"

#include <limits>

#include <fmt/format.h>

#include "records/json/core.hpp"

namespace zz::commands {
namespace {

std::string type_error(const nlohmann::json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}
std::string value_error(const nlohmann::json& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_json_value(v), expected);
}

// Unsigned storage is tested first because is_number_integer is also true for it, and a value
// above the int64 maximum would not survive the signed read. For u32, 4294967296 gives a value
// error; 1.0 is stored as a float and gives a type error.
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
            // A non-negative integer held as signed (built in process rather
            // than parsed) is the same value.
            if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<Int>::max()) return value_error(v, name);
            return ArgValue(static_cast<Int>(i));
        } else {
            if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max())
                return value_error(v, name);
            return ArgValue(static_cast<Int>(i));
        }
    }
    return type_error(v, name);
}

}  // namespace

std::string describe_json_value(const nlohmann::json& v) { return records::json::describe_value(v); }

// Looks the key up without inserting it. Moving a JSON value out leaves null in the payload, so
// such a key can be read only once.
std::variant<ArgValue, std::string> read_arg(std::string_view command, const ParamSpec& p,
                                             nlohmann::json& payload) {
    nlohmann::json* member = nullptr;
    if (payload.is_object()) {
        auto it = payload.find(std::string(p.key));
        if (it != payload.end()) member = &*it;
    }
    if (member == nullptr) {
        if (p.optional) return ArgValue{};
        return fmt::format("command {} missing required key {}", command, p.key);
    }
    nlohmann::json& v = *member;
    // A null for a required parameter goes on to the switch, where Json accepts it and Text
    // refuses it.
    if (p.optional && v.is_null()) return ArgValue{};

    switch (p.type) {
        case ArgType::Text:
            if (!v.is_string()) return type_error(v, "a string");
            // The ArgValue wrapper matters: a bare std::string would land in the failure
            // alternative of the result.
            return ArgValue(v.get<std::string>());
        case ArgType::Bool:
            if (!v.is_boolean()) return type_error(v, "a boolean");
            return ArgValue(v.get<bool>());
        case ArgType::F32:
            if (!v.is_number()) return type_error(v, "f32");
            // Integers pass too; the value is read as double and then narrowed to float.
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
                // The message describes the offending element, not the list, and the elements read
                // so far are dropped.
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
            return ArgValue(std::move(v));
        case ArgType::Json: return ArgValue(std::move(v));
        case ArgType::Record:
            // The check must run before the move below, which empties v. Without a check, any JSON
            // value is accepted.
            if (p.check != nullptr) {
                if (auto err = p.check(v)) return *err;
            }
            return ArgValue(std::move(v));
    }
    // Reached only when type holds none of the enumerators, since the switch returns for each of
    // them.
    return std::string("unknown argument type");
}

}  // namespace zz::commands

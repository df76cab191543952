#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zz::commands {

// The argument types of the command contract.
enum class ArgType : std::uint8_t {
    Text, Bool, F32, F64, U32, I32, U64, I64,
    ListText, MapTextText, MapTextJson, Json, Record,
};

// Checks a record argument with the record's own reader; returns the reader's
// failure text, or nothing when the value is a valid record.
using RecordCheck = std::optional<std::string> (*)(const nlohmann::json&);

struct ParamSpec {
    std::string_view key;
    ArgType type;
    bool optional = false;
    RecordCheck check = nullptr;  // Record arguments only
};

// One argument after reading. Optional arguments that were missing or null
// hold std::monostate. Record arguments keep the checked JSON value.
using ArgValue = std::variant<std::monostate, std::string, bool, float, double, std::uint32_t,
                              std::int32_t, std::uint64_t, std::int64_t, std::vector<std::string>,
                              std::map<std::string, std::string>, nlohmann::json>;

// How a JSON value is described in the reader's type and range messages.
std::string describe_json_value(const nlohmann::json& v);

// Reads one keyed argument from a JSON payload. A JSON value (Json, MapTextJson,
// Record) is moved out of the payload, not copied: a saved state can be a whole
// back-test's result. On failure returns the inner failure text (without the
// "invalid args" wrapping).
std::variant<ArgValue, std::string> read_arg(std::string_view command, const ParamSpec& p,
                                             nlohmann::json& payload);

}  // namespace zz::commands

// The JSON forms of described records, declared only: reading (`read_json`,
// `from_json_value`) and writing (`write_json`, `write_json_pretty`,
// `to_json_value`, `append_json`, `write_json_to`, `write_field`). Each form
// is instantiated once, out of line, for the records that have one (see
// ZZ_JSON_FORMS); a source that maps its own types includes json.hpp.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "records/json/options.hpp"

namespace zz::records::json {

using JsonValue = nlohmann::json;
class JsonWriter;

// A record from JSON text: the whole text must be one value; failures end with
// " at line {} column {}".
template <class T>
std::expected<T, std::string> read_json(std::string_view text);

// A record from a parsed value; failures carry no position.
template <class T>
std::expected<T, std::string> from_json_value(const JsonValue& v);

template <class T>
void write_json_to(JsonWriter& w, const T& v);

// Appends the compact text of `v` to `buf`.
template <class T>
void append_json(std::string& buf, const T& v);

template <class T>
std::string write_json(const T& v);

template <class T>
std::string write_json_pretty(const T& v);

template <class T>
JsonValue to_json_value(const T& v);

// Writes one member (key and value) into the object open in `w`.
template <class T>
void write_field(JsonWriter& w, std::string_view key, const T& v);

}  // namespace zz::records::json

namespace zz::records {
using json::from_json_value;
using json::read_json;
using json::to_json_value;
using json::write_json;
using json::write_json_pretty;
}  // namespace zz::records

// Instantiates every JSON form of one type; used once per type, in a source
// that includes json.hpp and the type's header.
#define ZZ_JSON_FORMS(...)                                                                              \
    template std::expected<__VA_ARGS__, std::string> zz::records::json::read_json<__VA_ARGS__>(         \
        std::string_view);                                                                              \
    template std::expected<__VA_ARGS__, std::string> zz::records::json::from_json_value<__VA_ARGS__>(   \
        const zz::records::json::JsonValue&);                                                           \
    template void zz::records::json::write_json_to<__VA_ARGS__>(zz::records::json::JsonWriter&,         \
                                                                const __VA_ARGS__&);                    \
    template void zz::records::json::append_json<__VA_ARGS__>(std::string&, const __VA_ARGS__&);        \
    template std::string zz::records::json::write_json<__VA_ARGS__>(const __VA_ARGS__&);                \
    template std::string zz::records::json::write_json_pretty<__VA_ARGS__>(const __VA_ARGS__&);         \
    template zz::records::json::JsonValue zz::records::json::to_json_value<__VA_ARGS__>(                \
        const __VA_ARGS__&);                                                                            \
    template void zz::records::json::write_field<__VA_ARGS__>(zz::records::json::JsonWriter&,           \
                                                              std::string_view, const __VA_ARGS__&)

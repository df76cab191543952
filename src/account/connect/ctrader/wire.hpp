#pragma once
// Reading received Open API messages with the generated schema: the
// envelope, one payload, texts checked as UTF-8, money scaled by its digits.
// Included by the connector's sources only.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "account/connect/ctrader/service.hpp"
#include "account/protocol/ctrader_orders/open_api.pb.h"
#include "base/utf8.hpp"

namespace zz::ctrader::wire {

struct Envelope {
    std::uint32_t type = 0;
    bool has_payload = false;
    std::string payload;
    std::optional<std::string> client_msg_id;  // none when absent or not UTF-8
};

// None: the envelope is malformed or carries no payload type.
inline std::optional<Envelope> read_envelope(const Frame& frame) {
    pb::ProtoMessage m;
    if (!m.ParseFromArray(frame.data(), static_cast<int>(frame.size())) || !m.has_payload_type()) return std::nullopt;
    Envelope e;
    e.type = m.payload_type();
    e.has_payload = m.has_payload();
    if (e.has_payload) e.payload = std::move(*m.mutable_payload());
    if (m.has_client_msg_id() && base::utf8::valid(m.client_msg_id())) e.client_msg_id = m.client_msg_id();
    return e;
}

// The payload as `M`; none when it is missing or malformed (dropped whole).
template <class M>
std::optional<M> payload_as(const Envelope& e) {
    if (!e.has_payload) return std::nullopt;
    M m;
    if (!m.ParseFromString(e.payload)) return std::nullopt;
    return m;
}

// The payload as `M`, an empty message when it is missing; none when malformed.
template <class M>
std::optional<M> payload_or_empty(const Envelope& e) {
    M m;
    if (e.has_payload && !m.ParseFromString(e.payload)) return std::nullopt;
    return m;
}

inline std::optional<std::string> text(bool has, const std::string& bytes) {
    if (!has || !base::utf8::valid(bytes)) return std::nullopt;
    return bytes;
}

// m / 10^digits, or m / default_divisor without digits.
inline double money(std::int64_t m, bool has_digits, std::uint32_t digits, double default_divisor) {
    const double d = has_digits ? std::pow(10.0, static_cast<double>(digits)) : default_divisor;
    return static_cast<double>(m) / d;
}

// The numeric code of an error-code text of the server: the service's own
// names (common and Open API error codes), and the older aliases.
inline std::uint32_t error_code_number(std::string_view code) {
    static constexpr std::pair<std::string_view, std::uint32_t> kTable[] = {
        {"NOT_ENOUGH_MONEY", 4001},
        {"NO_MONEY", 4001},
        {"INSUFFICIENT_MARGIN", 4001},
        {"MARKET_CLOSED", 3001},
        {"SYMBOL_HAS_HOLIDAY", 3001},
        {"SYMBOL_NOT_FOUND", 3002},
        {"UNKNOWN_SYMBOL", 3002},
        {"UNSUPPORTED_SYMBOL", 3002},
        {"TRADING_BAD_VOLUME", 3003},
        {"TRADING_BAD_PRICES", 3004},
        {"TRADING_BAD_STOPS", 3008},
        {"PROTECTION_IS_TOO_CLOSE_TO_MARKET", 3008},
        {"ORDER_NOT_FOUND", 3020},
        {"POSITION_NOT_FOUND", 3021},
        {"INVALID_REQUEST", 5001},
    };
    for (auto [text, n] : kTable)
        if (text == code) return n;
    return 3000;
}

// An error answer of the Open API (2142) or of the proxy in front of it (50).
struct ErrorAnswer {
    std::optional<std::string> code;
    std::optional<std::string> description;
    std::optional<std::uint64_t> maintenance_end;  // ms
};
inline constexpr std::uint32_t kProxyError = 50;
inline constexpr std::uint32_t kApiError = 2142;

// None: not an error answer, or a malformed one.
inline std::optional<ErrorAnswer> error_answer(const Envelope& e) {
    ErrorAnswer a;
    if (e.type == kApiError) {
        auto m = payload_or_empty<pb::ErrorRes>(e);
        if (!m) return std::nullopt;
        a.code = text(m->has_error_code(), m->error_code());
        a.description = text(m->has_description(), m->description());
        if (m->has_maintenance_end_timestamp()) a.maintenance_end = m->maintenance_end_timestamp();
    } else if (e.type == kProxyError) {
        auto m = payload_or_empty<pb::CommonErrorRes>(e);
        if (!m) return std::nullopt;
        a.code = text(m->has_error_code(), m->error_code());
        a.description = text(m->has_description(), m->description());
        if (m->has_maintenance_end_timestamp()) a.maintenance_end = m->maintenance_end_timestamp();
    } else {
        return std::nullopt;
    }
    return a;
}

inline bool under_maintenance(std::string_view code) { return code == "SERVER_IS_UNDER_MAINTENANCE"; }

inline bool starts_with(const std::optional<std::string>& s, std::string_view prefix) {
    return s && s->size() >= prefix.size() && s->compare(0, prefix.size(), prefix) == 0;
}

// The symbol name of `id` in a copy of the symbol map.
inline std::optional<std::string> name_of(const std::unordered_map<std::uint64_t, SymbolEntry>& map,
                                          std::uint64_t id) {
    auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    return it->second.name;
}

}  // namespace zz::ctrader::wire

// The back-test state read and checked without copying its free-form
// members (the run's settings and result), which can hold a whole run.
#include "records/json/json.hpp"

#include <algorithm>
#include <iterator>

#include "records/app_state_records.hpp"

namespace zz::records {
namespace {

// Any value reads as these members, so their own value never decides the reading.
constexpr const char* kFreeForm[] = {"config", "results_summary"};

}  // namespace

std::expected<BacktestState, std::string> backtest_state_from_json(JsonValue&& v) {
    if (!v.is_object()) return from_json_value<BacktestState>(v);
    JsonValue taken[std::size(kFreeForm)];
    bool present[std::size(kFreeForm)] = {};
    for (std::size_t i = 0; i < std::size(kFreeForm); ++i) {
        if (auto it = v.find(kFreeForm[i]); it != v.end()) {
            taken[i] = std::move(*it);
            *it = nullptr;
            present[i] = true;
        }
    }
    auto out = from_json_value<BacktestState>(v);
    if (!out) return out;
    if (present[0]) out->config = std::move(taken[0]);
    // A null result reads as none, as it did in place.
    if (present[1] && !taken[1].is_null()) out->results_summary = std::move(taken[1]);
    return out;
}

std::optional<std::string> check_backtest_state(const JsonValue& v) {
    if (!v.is_object()) {
        auto r = from_json_value<BacktestState>(v);
        if (!r) return std::move(r.error());
        return std::nullopt;
    }
    // The other members as they are, the free-form ones as null.
    JsonValue shallow = JsonValue::object();
    for (const auto& [key, member] : v.items()) {
        const bool free_form = std::find(std::begin(kFreeForm), std::end(kFreeForm), key) != std::end(kFreeForm);
        shallow[key] = free_form ? JsonValue(nullptr) : member;
    }
    auto r = from_json_value<BacktestState>(shallow);
    if (!r) return std::move(r.error());
    return std::nullopt;
}

}  // namespace zz::records

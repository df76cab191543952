#pragma once
// JSON value forms of strategy and indicator metadata: every key present,
// absent values as null, objects with their keys sorted.

#include <nlohmann/json.hpp>

#include "records/json/forms.hpp"
#include "records/metadata.hpp"

namespace zz::records {

inline json::JsonValue indicator_metadata_to_json(const IndicatorMetadata& m) {
  return json::to_json_value(m);
}
inline json::JsonValue strategy_metadata_to_json(const StrategyMetadata& m) {
  return json::to_json_value(m);
}

}  // namespace zz::records

// JSON forms of the records: Module metadata and parameter values.
#include "records/json/json.hpp"

#include "records/engine_results.hpp"
#include "records/metadata_json.hpp"

ZZ_JSON_FORMS(zz::records::IndicatorMetadata);
ZZ_JSON_FORMS(zz::records::StrategyMetadata);
ZZ_JSON_FORMS(zz::records::ParameterValue);
ZZ_JSON_FORMS(zz::records::ScaleBehavior);

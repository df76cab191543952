// JSON forms of the records: Engine run results.
#include "records/json/json.hpp"

#include "records/engine_results.hpp"
#include "records/metadata_json.hpp"

ZZ_JSON_FORMS(zz::records::IndicatorSeriesResult);
ZZ_JSON_FORMS(zz::records::StrategyRunState);

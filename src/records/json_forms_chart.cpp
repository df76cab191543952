// JSON forms of the records: chart loader settings.
#include "records/json/json.hpp"

#include "records/chart_records.hpp"

ZZ_JSON_FORMS(zz::records::LazyLoadConfig);

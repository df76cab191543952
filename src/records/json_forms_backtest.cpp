// JSON forms of the records: Back-test configuration and spread model.
#include "records/json/json.hpp"

#include "records/backtest_records.hpp"

ZZ_JSON_FORMS(zz::records::BacktestConfig);
ZZ_JSON_FORMS(zz::records::SpreadModel);
ZZ_JSON_FORMS(std::unordered_map<std::string, double>);

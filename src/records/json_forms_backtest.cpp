// JSON forms of the records: Back-test configuration and results.
#include "records/json/json.hpp"

#include "records/backtest_records.hpp"

ZZ_JSON_FORMS(zz::records::BacktestConfig);
ZZ_JSON_FORMS(zz::records::BacktestTrade);
ZZ_JSON_FORMS(std::vector<zz::records::BacktestTrade>);
ZZ_JSON_FORMS(std::optional<std::vector<zz::records::BacktestTrade>>);
ZZ_JSON_FORMS(zz::records::DrawdownPeriod);
ZZ_JSON_FORMS(std::vector<zz::records::DrawdownPeriod>);
ZZ_JSON_FORMS(zz::records::EquityPoint);
ZZ_JSON_FORMS(std::vector<zz::records::EquityPoint>);
ZZ_JSON_FORMS(zz::records::SpreadModel);
ZZ_JSON_FORMS(std::unordered_map<std::string, double>);

// JSON forms of the records: Back-test trades, drawdown periods and the equity curve.
#include "records/json/json.hpp"

#include "records/backtest_records.hpp"

ZZ_JSON_FORMS(zz::records::BacktestTrade);
ZZ_JSON_FORMS(std::vector<zz::records::BacktestTrade>);
ZZ_JSON_FORMS(std::optional<std::vector<zz::records::BacktestTrade>>);
ZZ_JSON_FORMS(zz::records::DrawdownPeriod);
ZZ_JSON_FORMS(std::vector<zz::records::DrawdownPeriod>);
ZZ_JSON_FORMS(zz::records::EquityPoint);
ZZ_JSON_FORMS(std::vector<zz::records::EquityPoint>);

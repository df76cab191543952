// JSON forms of the records: The persisted interface and market state.
#include "records/json/json.hpp"

#include "records/app_state_records.hpp"
#include "records/market_records.hpp"
#include "records/community_records.hpp"

ZZ_JSON_FORMS(zz::records::AppStateData);
ZZ_JSON_FORMS(zz::records::WindowState);
ZZ_JSON_FORMS(zz::records::ChartState);
ZZ_JSON_FORMS(zz::records::IDEState);
ZZ_JSON_FORMS(zz::records::PanelState);
ZZ_JSON_FORMS(zz::records::BacktestState);
ZZ_JSON_FORMS(zz::records::MarketState);
ZZ_JSON_FORMS(zz::records::CommunityState);
ZZ_JSON_FORMS(zz::records::SymbolState);

// JSON forms of the records: Symbol caches, symbol configurations and trading sessions.
#include "records/json/json.hpp"

#include "records/app_state_records.hpp"
#include "records/community_records.hpp"
#include "records/market_records.hpp"

ZZ_JSON_FORMS(std::map<std::string, zz::records::json::JsonValue>);
ZZ_JSON_FORMS(std::map<std::string, zz::records::SymbolCacheData>);
ZZ_JSON_FORMS(zz::records::SymbolCacheData);
ZZ_JSON_FORMS(zz::records::SymbolConfigSnapshot);
ZZ_JSON_FORMS(zz::records::SymbolConfig);
ZZ_JSON_FORMS(zz::records::DaySessions);
ZZ_JSON_FORMS(zz::records::CommunityUser);

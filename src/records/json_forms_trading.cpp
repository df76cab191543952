// JSON forms of the records: Live orders, trades, balances and the account,
// order parameters and broker order answers.
#include "records/json/json.hpp"

#include "records/broker.hpp"
#include "records/history.hpp"
#include "records/order_records.hpp"

ZZ_JSON_FORMS(zz::records::LiveOrder);
ZZ_JSON_FORMS(zz::records::LiveTrade);
ZZ_JSON_FORMS(zz::records::AssetBalance);
ZZ_JSON_FORMS(zz::records::AccountInfo);
ZZ_JSON_FORMS(zz::records::OrderParams);
ZZ_JSON_FORMS(zz::records::TcpOrderResponse);
ZZ_JSON_FORMS(zz::records::HistoryUpdate);
ZZ_JSON_FORMS(std::vector<std::string>);

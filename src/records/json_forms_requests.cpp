// JSON forms of the records: Indicator and strategy requests and the editor's file operations.
#include "records/json/json.hpp"

#include "records/indicator_requests.hpp"

ZZ_JSON_FORMS(zz::records::BatchIndicatorRequest);
ZZ_JSON_FORMS(zz::records::ChartIndicatorFill);
ZZ_JSON_FORMS(zz::records::FileTreeNode);
ZZ_JSON_FORMS(std::vector<zz::records::FileTreeNode>);
ZZ_JSON_FORMS(zz::records::IDEOperation);
ZZ_JSON_FORMS(zz::records::StrategyRequest);

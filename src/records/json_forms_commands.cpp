// JSON forms of the records: Command arguments and results.
#include "records/json/json.hpp"

#include "records/command_records.hpp"

ZZ_JSON_FORMS(zz::records::AIContext);
ZZ_JSON_FORMS(zz::records::BatchIndicatorRequest);
ZZ_JSON_FORMS(zz::records::CTraderCredentials);
ZZ_JSON_FORMS(zz::records::ChartIndicatorFill);
ZZ_JSON_FORMS(zz::records::DiagnosticLocation);
ZZ_JSON_FORMS(zz::records::ExecutionType);
ZZ_JSON_FORMS(zz::records::FileTreeNode);
ZZ_JSON_FORMS(std::vector<zz::records::FileTreeNode>);
ZZ_JSON_FORMS(zz::records::IDEOperation);
ZZ_JSON_FORMS(zz::records::StrategyRequest);
ZZ_JSON_FORMS(zz::records::TokenUsage);
ZZ_JSON_FORMS(std::optional<zz::records::TokenUsage>);

// JSON forms of the records: Command arguments and results.
#include "records/json/json.hpp"

#include "records/command_records.hpp"

ZZ_JSON_FORMS(zz::records::AIContext);
ZZ_JSON_FORMS(zz::records::CTraderCredentials);
ZZ_JSON_FORMS(zz::records::DiagnosticLocation);
ZZ_JSON_FORMS(zz::records::ExecutionType);
ZZ_JSON_FORMS(zz::records::TokenUsage);
ZZ_JSON_FORMS(std::optional<zz::records::TokenUsage>);

#include "commands/record_checks.hpp"

#include <vector>

#include "records/app_state_records.hpp"
#include "records/backtest_records.hpp"
#include "records/chart_records.hpp"
#include "records/indicator_requests.hpp"
#include "records/json/json.hpp"
#include "records/market_records.hpp"

namespace zz::commands::record_checks {
namespace {

template <class T>
std::optional<std::string> check(const nlohmann::json& v) {
    auto r = records::from_json_value<T>(v);
    if (!r) return std::move(r.error());
    return std::nullopt;
}

}  // namespace

std::optional<std::string> symbol_cache(const nlohmann::json& v) { return check<records::SymbolCache>(v); }
std::optional<std::string> strategy_request(const nlohmann::json& v) { return check<records::StrategyRequest>(v); }
std::optional<std::string> batch_indicator_requests(const nlohmann::json& v) {
    return check<std::vector<records::BatchIndicatorRequest>>(v);
}
std::optional<std::string> lazy_load_config(const nlohmann::json& v) { return check<records::LazyLoadConfig>(v); }
std::optional<std::string> backtest_config(const nlohmann::json& v) { return check<records::BacktestConfig>(v); }
std::optional<std::string> ide_operations(const nlohmann::json& v) {
    return check<std::vector<records::IDEOperation>>(v);
}
std::optional<std::string> ai_context(const nlohmann::json& v) { return check<records::AIContext>(v); }
std::optional<std::string> chart_state(const nlohmann::json& v) { return check<records::ChartState>(v); }
std::optional<std::string> panel_state(const nlohmann::json& v) { return check<records::PanelState>(v); }
std::optional<std::string> ide_state(const nlohmann::json& v) { return check<records::IDEState>(v); }
// Without a copy of the result it carries (every trade of a run).
std::optional<std::string> backtest_state(const nlohmann::json& v) { return records::check_backtest_state(v); }

}  // namespace zz::commands::record_checks

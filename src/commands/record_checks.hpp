#pragma once
// The record readers of the command table's record arguments. Each returns
// the reader's failure text, or nothing for a valid record; the areas that
// own the bodies read the value again into the record itself.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zz::commands::record_checks {

std::optional<std::string> symbol_cache(const nlohmann::json& v);
std::optional<std::string> strategy_request(const nlohmann::json& v);
std::optional<std::string> batch_indicator_requests(const nlohmann::json& v);
std::optional<std::string> lazy_load_config(const nlohmann::json& v);
std::optional<std::string> backtest_config(const nlohmann::json& v);
std::optional<std::string> ide_operations(const nlohmann::json& v);
std::optional<std::string> ai_context(const nlohmann::json& v);
std::optional<std::string> backtest_state(const nlohmann::json& v);

}  // namespace zz::commands::record_checks

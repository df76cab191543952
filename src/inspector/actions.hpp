#pragma once
// The assistant's actions and the one executor that carries them out on the
// workspace and the trading state, and the three tools the model is offered.
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "inspector/agent.hpp"
#include "inspector/state.hpp"

namespace zz::inspector {

namespace action {
struct CreateFile { std::string path, content; };
struct EditFile { std::string path, content; };
struct ReadFile { std::string path; };
struct DeleteFile { std::string path; };
struct AnalyzeChart { std::string symbol, timeframe; };
struct RunBacktest { std::string strategy_path; std::map<std::string, std::string> parameters; };
struct ShowMessage { std::string message; };
struct UpdateUI { std::string component, data; };
struct StreamResponse { std::string chunk; };
struct PlaceOrder {
    std::string symbol, side;
    double quantity = 0;
    std::string order_type;
    std::optional<double> price;
    std::optional<std::string> price_offset_type;
    std::optional<double> sl;
    std::optional<std::string> sl_offset_type;
    std::optional<double> tp;
    std::optional<std::string> tp_offset_type;
};
struct ModifyOrder {
    std::vector<std::string> order_ids;
    std::optional<double> sl;
    std::optional<std::string> sl_offset_type;
    std::optional<double> tp;
    std::optional<std::string> tp_offset_type;
    std::optional<double> price;
};
struct ClosePosition { std::string position_id; std::optional<double> quantity; };
struct CloseAllPositions { std::optional<std::string> filter_side, filter_symbol; };
struct GetMarketQuote { std::string symbol; };
struct GetOpenPositions {};
struct GetPendingOrders {};
struct GetDSLContext {};
struct GetActiveIndicators { std::string symbol, timeframe; };
}  // namespace action

using AIAction = std::variant<action::CreateFile, action::EditFile, action::ReadFile, action::DeleteFile,
                              action::AnalyzeChart, action::RunBacktest, action::ShowMessage, action::UpdateUI,
                              action::StreamResponse, action::PlaceOrder, action::ModifyOrder,
                              action::ClosePosition, action::CloseAllPositions, action::GetMarketQuote,
                              action::GetOpenPositions, action::GetPendingOrders, action::GetDSLContext,
                              action::GetActiveIndicators>;

// The name of the action's kind ("PlaceOrder").
std::string action_name(const AIAction& a);
// Whether the executor carries the kind out (the others answer a refusal).
bool action_implemented(const AIAction& a);
// What the chat says of an action whose execution failed, before the reason.
std::string action_failure_words(const AIAction& a);

inline constexpr const char* kNotImplemented = "Action partially implemented.";
inline constexpr const char* kOffline = "❌ Broker connection offline.";

// The error record of the model's tools.
struct TradingError {
    std::string message;
    const std::string& display() const { return message; }
    std::string debug() const;
};

// Text for the model and the user, or an error (a workspace file that could
// not be written, read or moved to the trash). Blocks while the broker answers: run it on the
// blocking pool.
std::expected<std::string, std::string> execute_ai_action(AIAction action, const HostHandle& host);

// The three tools, in the order the agents offer them.
std::vector<std::shared_ptr<const agent::Tool>> trading_tools(std::shared_ptr<AIAssistant> assistant);

}  // namespace zz::inspector

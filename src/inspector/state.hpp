#pragma once
// The assistant's process-wide state: the model client, the chat history,
// the screen context, the response times and the handle through which the
// actions reach the live managers.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "inspector/agent.hpp"
#include "records/candle.hpp"
#include "records/command_records.hpp"

namespace zz::trademanager {
class TradeManager;
}
namespace zz::market {
class MarketManager;
}
namespace zz::records {
struct BacktestConfig;
}

namespace zz::inspector {

// An indicator running on a chart: the name the chart shows, its module and
// its parameters as compact JSON.
struct ChartIndicator {
    std::string name;
    std::string module;
    std::string parameters;
};

// What the assistant needs of the application: the managers of the live link
// (null when there is none), the charts' data and the back-tester.
class AssistantHost {
public:
    virtual ~AssistantHost() = default;
    virtual std::shared_ptr<trademanager::TradeManager> trade_manager() = 0;
    virtual std::shared_ptr<market::MarketManager> market_manager() = 0;
    // The candles a loaded chart of the symbol holds, folded into the
    // timeframe, oldest first; or, in words, why there are none.
    virtual std::expected<std::vector<records::Candle>, std::string> chart_candles(const std::string& symbol,
                                                                                  const std::string& timeframe);
    // The indicators running on the chart of the symbol and timeframe.
    virtual std::expected<std::vector<ChartIndicator>, std::string> chart_indicators(const std::string& symbol,
                                                                                    const std::string& timeframe);
    // One back-test run as the window's back-test command runs it: the
    // result's JSON text, or its failure in words.
    virtual std::expected<std::string, std::string> run_backtest(const records::BacktestConfig& config);
};
using HostHandle = std::shared_ptr<AssistantHost>;

using Clock = std::chrono::steady_clock;
using Utc = std::chrono::system_clock::time_point;

struct ChatMessage {
    std::string id;
    std::string content;
    std::string role;
    Utc timestamp;
    std::optional<records::AIContext> context;
    std::optional<std::string> provider_override;
    std::optional<std::string> agent_override;
    std::optional<records::TokenUsage> usage;
};

struct AIResponse {
    std::string id;
    std::string content;
    Utc timestamp;
    bool streaming = false;
    std::optional<records::TokenUsage> usage;
};

// A random version-4 UUID, lower case, hyphenated.
std::string new_uuid();
// RFC 3339 in UTC with as many fraction digits as needed (none, 3, 6 or 9).
std::string rfc3339(Utc t);
std::string write_chat_message(const ChatMessage& m);
std::string write_response(const AIResponse& r);
// The counts cut to their low 32 bits.
records::TokenUsage token_usage(const agent::Usage& u);

// The chat-history entries the model sees as conversation.
inline constexpr std::size_t kHistoryWindow = 10;

class AIAssistant {
public:
    explicit AIAssistant(std::shared_ptr<const agent::ModelClient> client) : client_(std::move(client)) {}

    bool is_ready() const;
    const std::shared_ptr<const agent::ModelClient>& client() const { return client_; }

    // Held weakly: a handle kept in the process-wide state must not keep the
    // application alive past its shutdown.
    void set_app_state(const HostHandle& host);
    HostHandle current_app_state() const;

    // The last entries (oldest first) as conversation, then `user` appended.
    std::vector<agent::Message> take_window_and_append(const ChatMessage& user);
    void record_exchange(Clock::time_point start, const AIResponse& response);

    std::vector<ChatMessage> history() const;
    std::map<std::string, std::uint64_t> metrics() const;
    void update_context(records::AIContext context);
    records::AIContext current_context() const;

    static std::vector<std::string> list_models() { return {"mistral-large-latest"}; }

private:
    std::shared_ptr<const agent::ModelClient> client_;
    mutable std::shared_mutex ready_mutex_;
    bool ready_ = true;
    mutable std::shared_mutex history_mutex_;
    std::vector<ChatMessage> chat_history_;
    mutable std::shared_mutex context_mutex_;
    records::AIContext current_context_{.trading_mode = std::string("paper")};
    mutable std::mutex metrics_mutex_;
    std::map<std::string, std::uint64_t> metrics_;
    mutable std::shared_mutex app_mutex_;
    std::weak_ptr<AssistantHost> app_state_;
};

// Where the process-wide state takes its model settings when it is created.
void set_model_settings_source(std::function<agent::ModelSettings()> source);
// The settings from the environment: MISTRAL_API_KEY (set and UTF-8, also
// when empty), else ZUZORIR_MISTRAL_FALLBACK_KEY; ZUZORIR_MISTRAL_BASE_URL;
// ZUZORIR_MISTRAL_CA_FILE; ZUZORIR_MISTRAL_TIMEOUT_MS.
agent::ModelSettings model_settings_from_environment();

inline constexpr std::string_view kNoKeyText =
    "The assistant has no key. Set MISTRAL_API_KEY to your Mistral API key in the environment or in a .env file "
    "in the folder the program is started from (or one of its parents), then start the program again.";

// The process-wide state, created on first use; a failed creation is
// reported and tried again by the next caller.
std::expected<std::shared_ptr<AIAssistant>, std::string> assistant_state();

}  // namespace zz::inspector

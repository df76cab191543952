#pragma once
// The two chat flows: one answer of the model per message (`ai_chat`), and
// the streamed exchange whose answer is shown piece by piece and whose
// written actions then run (`ai_chat_stream`).
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "inspector/state.hpp"
#include "runtime/event_sink.hpp"

namespace zz::inspector {

inline constexpr const char* kChatModel = "mistral-large-latest";
inline constexpr const char* kStreamModel = "mistral-small-latest";
extern const char* const kChatInstruction;
inline constexpr const char* kStreamPreamble = "You are a Super-Humanly Smart Trading AI. Be ultra-concise.";

ChatMessage user_message(std::string id, std::string message, std::optional<records::AIContext> context,
                         std::optional<std::string> provider, std::optional<std::string> agent);

// Blocks for the model's answer; run it on the blocking pool.
std::expected<AIResponse, std::string> process_message(const std::shared_ptr<AIAssistant>& assistant,
                                                       const ChatMessage& user);
// The result of `ai_chat` as JSON text, or "AI processing failed: {}".
std::expected<std::string, std::string> ai_chat(const std::shared_ptr<AIAssistant>& assistant, const HostHandle& host,
                                                const ChatMessage& user);

struct StreamPacing {
    std::size_t piece_chars = 15;
    std::chrono::milliseconds pause{5};
    std::size_t capacity = 100;
};

// Starts the producer and the consumer of one streamed exchange under the
// user entry's id and returns at once.
void start_chat_stream(const std::shared_ptr<AIAssistant>& assistant, const AppHandle& app, const HostHandle& host,
                       const ChatMessage& user, StreamPacing pacing = {});

}  // namespace zz::inspector

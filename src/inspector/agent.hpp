#pragma once
// The assistant's small agent layer over the hosted chat-completion service:
// an agent is a model name, a preamble and tools; a request is a prompt and
// the conversation before it; an answer is content items (text or a tool
// call) and the token usage. One non-streamed completion per request.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zz::connect {
class WebRequestService;
}

namespace zz::inspector::agent {

struct ModelSettings {
    std::string base_address = "https://api.mistral.ai";
    std::string key;
    // No key was given at all (neither MISTRAL_API_KEY nor the fallback).
    bool key_missing = false;
    // Each completion request gives up after this long.
    std::chrono::milliseconds deadline{120000};
    // Certificates trusted beside the system's (a private service).
    std::string extra_ca_file;
};

struct ToolDefinition {
    std::string name;
    std::string description;
    std::string parameters;  // JSON schema text
};

class Tool {
public:
    virtual ~Tool() = default;
    virtual std::string name() const = 0;
    virtual ToolDefinition definition(std::string_view prompt) const = 0;
    // The output for the model (JSON text), or the error's display text.
    virtual std::expected<std::string, std::string> call(std::string_view arguments) const = 0;
};

struct Message {
    enum class Role { User, Assistant } role = Role::User;
    std::string content;
};

struct ContentItem {
    enum class Kind { Text, ToolCall } kind = Kind::Text;
    std::string text;       // Text
    std::string call_id;    // ToolCall
    std::string tool_name;  // ToolCall
    std::string arguments;  // ToolCall: JSON text
};

struct Usage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t total_tokens = 0;
};

struct Completion {
    std::vector<ContentItem> choice;  // never empty
    Usage usage;
};

class ModelClient;

struct Agent {
    std::shared_ptr<const ModelClient> client;
    std::string model;
    std::string preamble;
    std::vector<std::shared_ptr<const Tool>> tools;
};

class ModelClient {
public:
    // Fails ("Mistral client initialization failed: ...") for a key that
    // cannot go into a header, or an address that would carry it in the clear
    // to another machine.
    static std::expected<std::shared_ptr<const ModelClient>, std::string> create(ModelSettings settings);

    // The request body of one completion.
    std::string request_body(const Agent& agent, std::string_view prompt, const std::vector<Message>& history) const;
    // Sends it and reads the answer; blocks up to the deadline.
    std::expected<Completion, std::string> complete(const Agent& agent, std::string_view prompt,
                                                    const std::vector<Message>& history) const;

    const ModelSettings& settings() const { return settings_; }

    explicit ModelClient(ModelSettings settings);

private:
    ModelSettings settings_;
    std::shared_ptr<connect::WebRequestService> http_;
};

// Ends every model request in flight (quit): each fails soon after with
// "HTTP request failed: ...", and requests started later run as usual.
void cancel_model_requests();
// True once `cancel_model_requests` was called after `since` was taken from
// `model_request_epoch`.
std::uint64_t model_request_epoch();
bool model_requests_cancelled_since(std::uint64_t since);

// The answer of the service read into items and usage (the body of a 2xx).
std::expected<Completion, std::string> read_completion(std::string_view body);

}  // namespace zz::inspector::agent

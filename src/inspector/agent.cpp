#include "inspector/agent.hpp"

#include <arpa/inet.h>

#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/connect/web_request.hpp"
#include "records/json/core.hpp"

namespace zz::inspector::agent {
namespace {

using nlohmann::json;

std::string to_text(const json& v) {
    records::json::JsonWriter w;
    w.json_value(v);
    return w.take();
}

std::string lower_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The host of "scheme://host[:port]/...", brackets of an IPv6 literal dropped.
std::string host_of(std::string_view rest) {
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        return std::string(authority.substr(1, close == std::string_view::npos ? authority.npos : close - 1));
    }
    return std::string(authority.substr(0, authority.find(':')));
}

bool loopback_host(const std::string& host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return host == "localhost" || host == "::1";
}

// The key travels only encrypted, or to this machine.
std::expected<void, std::string> check_address(const std::string& address) {
    const auto sep = address.find("://");
    if (sep == std::string::npos) return std::unexpected(fmt::format("invalid model service address {}", address));
    const std::string scheme = lower_ascii(address.substr(0, sep));
    const std::string host = lower_ascii(host_of(std::string_view(address).substr(sep + 3)));
    if (host.empty()) return std::unexpected(fmt::format("invalid model service address {}", address));
    if (scheme == "https") return {};
    if (scheme == "http" && loopback_host(host)) return {};
    return std::unexpected("the model service address must use https");
}

bool header_safe(std::string_view key) {
    for (unsigned char c : key)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

// The service's own words from an error body, else the body itself.
std::string error_detail(const connect::HttpResponse& r) {
    auto v = json::parse(r.body, nullptr, false);
    if (v.is_object()) {
        for (const char* key : {"message", "detail", "error"}) {
            auto it = v.find(key);
            if (it == v.end()) continue;
            if (it->is_string()) return it->get<std::string>();
            if (it->is_object() && it->contains("message") && (*it)["message"].is_string())
                return (*it)["message"].get<std::string>();
            return to_text(*it);
        }
    }
    std::string body = r.body.substr(0, 500);
    return body.empty() ? std::string(connect::reason_phrase(r.status)) : body;
}

// Bumped by every cancel: a request ends when it changes under it.
std::atomic<std::uint64_t> g_request_epoch{0};

std::uint64_t count_of(const json& usage, const char* key) {
    auto it = usage.find(key);
    if (it == usage.end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint64_t>();
}

}  // namespace

ModelClient::ModelClient(ModelSettings settings)
    : settings_(std::move(settings)),
      http_(std::make_shared<connect::WebRequestService>(
                    // The prompt and history go to the configured service only: a
          // redirect is answered as the failure it is, never followed.
          connect::HttpClientSettings{.total_limit = settings_.deadline,
                                      .follow_redirects = false,
                                      .extra_ca_file = settings_.extra_ca_file})) {}

std::expected<std::shared_ptr<const ModelClient>, std::string> ModelClient::create(ModelSettings settings) {
    if (!header_safe(settings.key))
        return std::unexpected(std::string("Mistral client initialization failed: the key holds a control character"));
    if (auto ok = check_address(settings.base_address); !ok)
        return std::unexpected(fmt::format("Mistral client initialization failed: {}", ok.error()));
    while (settings.base_address.ends_with('/')) settings.base_address.pop_back();
    return std::make_shared<const ModelClient>(std::move(settings));
}

std::string ModelClient::request_body(const Agent& agent, std::string_view prompt,
                                      const std::vector<Message>& history) const {
    // Free-form objects: members in ascending byte order of their keys.
    json messages = json::array();
    if (!agent.preamble.empty()) messages.push_back({{"content", agent.preamble}, {"role", "system"}});
    for (const auto& m : history)
        messages.push_back({{"content", m.content}, {"role", m.role == Message::Role::User ? "user" : "assistant"}});
    messages.push_back({{"content", std::string(prompt)}, {"role", "user"}});
    json body{{"messages", std::move(messages)}, {"model", agent.model}};
    if (!agent.tools.empty()) {
        json tools = json::array();
        for (const auto& t : agent.tools) {
            const ToolDefinition d = t->definition(prompt);
            tools.push_back({{"function",
                              {{"description", d.description},
                               {"name", d.name},
                               {"parameters", json::parse(d.parameters)}}},
                             {"type", "function"}});
        }
        body["tools"] = std::move(tools);
    }
    return to_text(body);
}

std::expected<Completion, std::string> ModelClient::complete(const Agent& agent, std::string_view prompt,
                                                             const std::vector<Message>& history) const {
    const std::string url = settings_.base_address + "/v1/chat/completions";
    connect::HttpHeaders headers{{"Authorization", "Bearer " + settings_.key},
                                 {"Content-Type", "application/json"},
                                 {"Accept", "application/json"}};
    // A request of its own: its abort test knows when it began.
    connect::HttpClientSettings hs = http_->settings();
    hs.aborted = [since = model_request_epoch()] { return model_requests_cancelled_since(since); };
    const connect::WebRequestService http(hs);
    auto r = http.web_request(url, "POST", headers, request_body(agent, prompt, history));
    if (!r) return std::unexpected(r.error());
    if (r->status < 200 || r->status > 299)
        return std::unexpected(fmt::format("model service answered {}: {}", r->status, error_detail(*r)));
    return read_completion(r->body);
}

void cancel_model_requests() { g_request_epoch.fetch_add(1); }
std::uint64_t model_request_epoch() { return g_request_epoch.load(); }
bool model_requests_cancelled_since(std::uint64_t since) { return g_request_epoch.load() != since; }

std::expected<Completion, std::string> read_completion(std::string_view body) {
    auto v = json::parse(body, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::unexpected(std::string("model answer is not a JSON object"));
    auto choices = v.find("choices");
    if (choices == v.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
        return std::unexpected(std::string("model answer has no choice"));
    const json& choice = (*choices)[0];
    auto message = choice.find("message");
    if (message == choice.end() || !message->is_object())
        return std::unexpected(std::string("model answer has no message"));
    Completion out;
    // The content is a text, or a list of chunks of which the text ones count.
    if (auto c = message->find("content"); c != message->end()) {
        std::optional<std::string> text;
        if (c->is_string()) text = c->get<std::string>();
        else if (c->is_array()) {
            for (const auto& chunk : *c)
                if (chunk.is_object() && chunk.value("type", "") == "text" && chunk.contains("text") &&
                    chunk["text"].is_string())
                    text = text.value_or("") + chunk["text"].get<std::string>();
        }
        if (text && !text->empty()) out.choice.push_back({ContentItem::Kind::Text, *text, {}, {}, {}});
    }
    if (auto calls = message->find("tool_calls"); calls != message->end() && calls->is_array()) {
        for (const auto& call : *calls) {
            if (!call.is_object() || !call.contains("function") || !call["function"].is_object()) continue;
            const json& f = call["function"];
            ContentItem item;
            item.kind = ContentItem::Kind::ToolCall;
            if (call.contains("id") && call["id"].is_string()) item.call_id = call["id"].get<std::string>();
            if (f.contains("name") && f["name"].is_string()) item.tool_name = f["name"].get<std::string>();
            if (f.contains("arguments"))
                item.arguments = f["arguments"].is_string() ? f["arguments"].get<std::string>() : to_text(f["arguments"]);
            out.choice.push_back(std::move(item));
        }
    }
    // An answer of empty text only is an empty text.
    if (out.choice.empty()) {
        auto c = message->find("content");
        if (c == message->end() || c->is_null())
            return std::unexpected(std::string("model answer has neither text nor a tool call"));
        out.choice.push_back({ContentItem::Kind::Text, {}, {}, {}, {}});
    }
    if (auto u = v.find("usage"); u != v.end() && u->is_object()) {
        out.usage.input_tokens = count_of(*u, "prompt_tokens");
        out.usage.output_tokens = count_of(*u, "completion_tokens");
        out.usage.total_tokens = count_of(*u, "total_tokens");
    }
    return out;
}

}  // namespace zz::inspector::agent

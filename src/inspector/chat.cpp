#include "inspector/chat.hpp"

#include <condition_variable>
#include <deque>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/log.hpp"
#include "inspector/actions.hpp"
#include "inspector/stream_text.hpp"
#include "records/json/core.hpp"
#include "runtime/runtime.hpp"

namespace zz::inspector {

const char* const kChatInstruction =
    "You are a Super-Humanly Smart Trading AI.\n"
    "MANDATORY: \n"
    "1. Call get_positions before commenting on trades.\n"
    "2. Confirm order details (symbol, side, qty) clearly after tool calls.\n"
    "3. Be ultra-concise to save tokens.";

namespace {

// Unicode lower case, Unicode white space trimmed at both ends.
std::string shortcut_key(const std::string& message) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(message);
    u.toLower(icu::Locale::getRoot());
    int32_t start = 0, end = u.length();
    while (start < end && u_isUWhiteSpace(u.char32At(start))) start = u.moveIndex32(start, 1);
    while (end > start && u_isUWhiteSpace(u.char32At(u.moveIndex32(end, -1)))) end = u.moveIndex32(end, -1);
    std::string out;
    u.tempSubStringBetween(start, end).toUTF8String(out);
    return out;
}

// What a tool call in the answer comes to: no tool is run by the chat, and the
// text says so instead of claiming the operation was done.
std::string unrun_tool_text(const char* fixed, const agent::ContentItem& item) {
    base::log::out("🛠️ AI: the model asked for tool {} - not carried out by the chat", item.tool_name);
    return fmt::format("{}\nThe model asked for the tool {}; it was not carried out.", fixed, item.tool_name);
}

agent::Agent make_agent(const std::shared_ptr<AIAssistant>& assistant, const char* model, const char* preamble) {
    return agent::Agent{assistant->client(), model, preamble, trading_tools(assistant)};
}

}  // namespace

ChatMessage user_message(std::string id, std::string message, std::optional<records::AIContext> context,
                         std::optional<std::string> provider, std::optional<std::string> agent) {
    ChatMessage m;
    m.id = std::move(id);
    m.content = std::move(message);
    m.role = "user";
    m.timestamp = std::chrono::system_clock::now();
    m.context = std::move(context);
    m.provider_override = std::move(provider);
    m.agent_override = std::move(agent);
    return m;
}

std::expected<AIResponse, std::string> process_message(const std::shared_ptr<AIAssistant>& assistant,
                                                       const ChatMessage& user) {
    const auto start = Clock::now();
    const std::string key = shortcut_key(user.content);
    if (key == "trades" || key == "pos") {
        auto positions = execute_ai_action(action::GetOpenPositions{}, assistant->current_app_state());
        AIResponse r;
        r.id = "deterministic";
        r.content = positions ? *positions : fmt::format("Error: {}", positions.error());
        r.timestamp = std::chrono::system_clock::now();
        return r;
    }
    const auto window = assistant->take_window_and_append(user);
    const agent::Agent a = make_agent(assistant, kChatModel, kChatInstruction);
    auto answer = assistant->client()->complete(a, user.content, window);
    if (!answer) return std::unexpected(answer.error());
    AIResponse r;
    r.id = new_uuid();
    const auto& first = answer->choice.front();
    r.content = first.kind == agent::ContentItem::Kind::Text ? first.text
                                                             : unrun_tool_text("✅ Trading operation processed.", first);
    r.timestamp = std::chrono::system_clock::now();
    r.usage = token_usage(answer->usage);
    assistant->record_exchange(start, r);
    return r;
}

std::expected<std::string, std::string> ai_chat(const std::shared_ptr<AIAssistant>& assistant, const HostHandle& host,
                                                const ChatMessage& user) {
    assistant->set_app_state(host);
    auto r = process_message(assistant, user);
    if (!r) {
        base::log::out("❌ AI processing failed: {}", r.error());
        return std::unexpected(fmt::format("AI processing failed: {}", r.error()));
    }
    return write_response(*r);
}

namespace {

struct Token {
    std::string text;
};
using StreamItem = std::variant<Token, records::TokenUsage>;

// The consumer of one exchange: shows the visible text as it grows, then
// runs the actions written in the whole answer.
class StreamConsumer {
public:
    StreamConsumer(AppHandle app, std::string id, HostHandle host)
        : app_(std::move(app)), id_(std::move(id)), host_(std::move(host)) {}

    void on_item(StreamItem item) {
        if (auto* u = std::get_if<records::TokenUsage>(&item)) {
            usage_ = *u;
            return;
        }
        answer_ += std::get<Token>(item).text;
        show(false);
    }

    // After the last item: the held-back tail, the actions, the end event.
    void finish() {
        show(true);
        std::vector<std::string> results;
        std::vector<std::string> unrun;
        for (auto& a : find_stream_actions(answer_)) {
            if (!action_implemented(a)) {
                unrun.push_back(action_name(a));
                continue;
            }
            const std::string failed = action_failure_words(a);
            auto r = execute_ai_action(std::move(a), host_);
            if (r) {
                results.push_back(std::move(*r));
                continue;
            }
            base::log::out("⚠️ Failed to execute streaming action: {}", r.error());
            // The chat says what did not happen, and why.
            results.push_back(fmt::format("❌ {}: {}", failed, r.error()));
        }
        if (!unrun.empty()) {
            std::string names;
            for (const auto& n : unrun) names += (names.empty() ? "" : ", ") + n;
            base::log::out("⚠️ AI: actions not carried out by this build: {}", names);
        }
        records::json::JsonWriter w;
        w.begin_object();
        w.key("message_id");
        w.string_value(id_);
        w.key("actions_executed");
        w.begin_array();
        for (const auto& r : results) w.string_value(r);
        w.end_array();
        records::write_token_usage(w, usage_);
        w.end_object();
        if (app_) app_->emit("ai-stream-finished", w.take());
    }

private:
    void show(bool final) {
        const std::string visible = clean_display_text(answer_);
        std::size_t n = char_count(visible);
        // A tail that may still turn into a fence or an action object waits
        // for the next piece, so nothing shown is taken back later.
        if (!final) n -= std::min(n, held_back_tail(visible));
        if (n <= emitted_) return;
        records::json::JsonWriter w;
        w.begin_object();
        w.key("message_id");
        w.string_value(id_);
        w.key("token");
        w.string_value(char_slice(visible, emitted_, n));
        w.end_object();
        if (app_) app_->emit("ai-token", w.take());
        emitted_ = n;
    }

    AppHandle app_;
    std::string id_;
    HostHandle host_;
    std::string answer_;
    std::size_t emitted_ = 0;
    std::optional<records::TokenUsage> usage_;
};

// The bounded queue between the producer (a blocking-pool task) and the
// consumer, which is run on the shared runtime whenever items are waiting,
// one drain at a time, and its end on the blocking pool (the actions wait
// for the broker).
class StreamChannel : public std::enable_shared_from_this<StreamChannel> {
public:
    StreamChannel(std::size_t capacity, std::shared_ptr<StreamConsumer> consumer)
        : capacity_(capacity), consumer_(std::move(consumer)) {}

    bool send(StreamItem item) {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return items_.size() < capacity_; });
        items_.push_back(std::move(item));
        schedule(lock);
        return true;
    }
    void close() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        schedule(lock);
    }

private:
    void schedule(std::unique_lock<std::mutex>&) {
        if (draining_) return;
        draining_ = true;
        runtime::post_task([self = shared_from_this()] { self->drain(); });
    }
    void drain() {
        for (;;) {
            std::unique_lock lock(mutex_);
            if (items_.empty()) {
                draining_ = false;
                if (closed_ && !ended_) {
                    ended_ = true;
                    lock.unlock();
                    runtime::post_blocking([consumer = consumer_] { consumer->finish(); });
                }
                return;
            }
            StreamItem item = std::move(items_.front());
            items_.pop_front();
            not_full_.notify_one();
            lock.unlock();
            consumer_->on_item(std::move(item));
        }
    }

    std::size_t capacity_;
    std::shared_ptr<StreamConsumer> consumer_;
    std::mutex mutex_;
    std::condition_variable not_full_;
    std::deque<StreamItem> items_;
    bool closed_ = false;
    bool draining_ = false;
    bool ended_ = false;
};

void ai_agent_prompt_task(const std::shared_ptr<AIAssistant>& assistant, const ChatMessage& user,
                          StreamChannel& channel, const StreamPacing& pacing) {
    const auto start = Clock::now();
    const auto window = assistant->take_window_and_append(user);
    const agent::Agent a = make_agent(assistant, kStreamModel, kStreamPreamble);
    auto answer = assistant->client()->complete(a, user.content, window);
    if (!answer) {
        channel.send(Token{fmt::format("❌ AI Execution Error: {}", answer.error())});
        return;
    }
    const auto& first = answer->choice.front();
    const std::string text =
        first.kind == agent::ContentItem::Kind::Text ? first.text : unrun_tool_text("✅ Action processed.", first);
    const std::size_t total = char_count(text);
    const std::uint64_t since = agent::model_request_epoch();
    for (std::size_t from = 0; from < total; from += pacing.piece_chars) {
        // Quitting: the rest of the answer is not shown.
        if (agent::model_requests_cancelled_since(since)) break;
        channel.send(Token{char_slice(text, from, std::min(total, from + pacing.piece_chars))});
        std::this_thread::sleep_for(pacing.pause);
    }
    channel.send(token_usage(answer->usage));
    AIResponse r;
    r.id = new_uuid();
    r.content = text;
    r.timestamp = std::chrono::system_clock::now();
    r.streaming = true;
    assistant->record_exchange(start, r);
}

}  // namespace

void start_chat_stream(const std::shared_ptr<AIAssistant>& assistant, const AppHandle& app, const HostHandle& host,
                       const ChatMessage& user, StreamPacing pacing) {
    assistant->set_app_state(host);
    auto consumer = std::make_shared<StreamConsumer>(app, user.id, host);
    auto channel = std::make_shared<StreamChannel>(pacing.capacity, consumer);
    runtime::post_blocking([assistant, user, channel, pacing] {
        ai_agent_prompt_task(assistant, user, *channel, pacing);
        channel->close();
    });
}

}  // namespace zz::inspector

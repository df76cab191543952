/*
 * Supplies the assistant's shared state and the JSON text of its messages and answers. The process
 * holds one assistant, built by assistant_state from settings that come from an installed source
 * or the environment. In a chat turn the user's message enters through take_window_and_append,
 * which also yields the earlier conversation, and the answer enters through record_exchange.
 * History, metrics, context and host handle each have their own mutex, and no method holds two of
 * them at once, so there is no lock order to keep. Readers get copies, never references into the
 * guarded data.
 */
#include "inspector/state.hpp"
#include "base/secret_settings.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <uuid/uuid.h>

#include "base/utf8.hpp"
#include "records/json/core.hpp"
#include "records/json/forms.hpp"

namespace zz::inspector {

// A host without charts or a back-tester (the tests' managers alone).
std::expected<std::vector<records::Candle>, std::string> AssistantHost::chart_candles(const std::string& symbol,
                                                                                     const std::string&) {
    return std::unexpected(fmt::format("No chart of {} is loaded.", symbol));
}
std::expected<std::vector<ChartIndicator>, std::string> AssistantHost::chart_indicators(const std::string& symbol,
                                                                                       const std::string&) {
    return std::unexpected(fmt::format("No chart of {} is loaded.", symbol));
}
std::expected<std::string, std::string> AssistantHost::run_backtest(const records::BacktestConfig&) {
    return std::unexpected(std::string("The back-tester is not available."));
}

std::string new_uuid() {
    uuid_t u;
    uuid_generate_random(u);
    // The text form has 36 characters, and uuid_unparse_lower adds a terminating zero byte.
    char text[37];
    uuid_unparse_lower(u, text);
    return text;
}

std::string rfc3339(Utc t) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    auto secs = ns / 1'000'000'000;
    auto frac = ns % 1'000'000'000;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Borrowing
    // one second mends it: -1 ns gives secs 0 and frac -1, then secs -1 and frac 999'999'999,
    // which prints as 1969-12-31T23:59:59.999999999Z.
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    // Rounding down, not toward zero, keeps the time of day within 0 to 86399 seconds for dates
    // before 1970 too.
    const auto day = floor<days>(sys_seconds(seconds(secs)));
    const year_month_day ymd(day);
    const hh_mm_ss hms(seconds(secs) - day.time_since_epoch());
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    if (frac != 0) {
        // The shortest group that loses nothing is chosen: 500'000'000 ns prints .500, 2'000 ns
        // prints .000002 and 1'500 ns prints .000001500.
        if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
        else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
        else out += fmt::format(".{:09}", frac);
    }
    return out + "Z";
}

namespace {

// The key is written even without a value, so a reader finds null rather than a missing field.
void opt_text(records::json::JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v) w.string_value(*v);
    else w.null_value();
}

}  // namespace

std::string write_chat_message(const ChatMessage& m) {
    records::json::JsonWriter w;
    w.begin_object();
    w.key("id");
    w.string_value(m.id);
    w.key("content");
    w.string_value(m.content);
    w.key("role");
    w.string_value(m.role);
    w.key("timestamp");
    w.string_value(rfc3339(m.timestamp));
    w.key("context");
    // The context is already JSON text here; writing it as a string would quote and escape it a
    // second time.
    if (m.context) w.raw_value(records::write_json(*m.context));
    else w.null_value();
    opt_text(w, "provider_override", m.provider_override);
    opt_text(w, "agent_override", m.agent_override);
    records::write_token_usage(w, m.usage);
    w.end_object();
    return w.take();
}

std::string write_response(const AIResponse& r) {
    records::json::JsonWriter w;
    w.begin_object();
    w.key("id");
    w.string_value(r.id);
    w.key("content");
    w.string_value(r.content);
    // The answers carry no actions: tool calls are not run by the chat.
    w.key("actions");
    w.begin_array();
    w.end_array();
    w.key("timestamp");
    w.string_value(rfc3339(r.timestamp));
    w.key("streaming");
    w.bool_value(r.streaming);
    records::write_token_usage(w, r.usage);
    w.end_object();
    return w.take();
}

records::TokenUsage token_usage(const agent::Usage& u) {
    return {static_cast<std::uint32_t>(u.input_tokens), static_cast<std::uint32_t>(u.output_tokens),
            static_cast<std::uint32_t>(u.total_tokens)};
}

bool AIAssistant::is_ready() const {
    std::shared_lock lock(ready_mutex_);
    return ready_;
}

void AIAssistant::set_app_state(const HostHandle& host) {
    std::unique_lock lock(app_mutex_);
    app_state_ = host;
}

// Null when no host was set or the application has already released it, so callers must test the
// result. While a caller holds the returned handle, the host stays alive.
HostHandle AIAssistant::current_app_state() const {
    std::shared_lock lock(app_mutex_);
    return app_state_.lock();
}

// The window is copied before the new message is appended, so it never contains that message. One
// exclusive lock covers both steps; otherwise another thread's entry could slip in between and be
// missing from the window.
std::vector<agent::Message> AIAssistant::take_window_and_append(const ChatMessage& user) {
    std::unique_lock lock(history_mutex_);
    std::vector<agent::Message> window;
    // With 13 entries this starts at index 3 and returns ten. The comparison comes first because
    // the sizes are unsigned: 4 - 10 would wrap to a huge index.
    const std::size_t from = chat_history_.size() > kHistoryWindow ? chat_history_.size() - kHistoryWindow : 0;
    for (std::size_t i = from; i < chat_history_.size(); ++i)
        window.push_back({chat_history_[i].role == "user" ? agent::Message::Role::User : agent::Message::Role::Assistant,
                          chat_history_[i].content});
    chat_history_.push_back(user);
    return window;
}

// The start must come from the same steady clock. Metrics are keyed by response id, so recording
// an id twice replaces its time but adds a second history entry. The metrics lock is released
// before the history lock is taken, so a reader may briefly see the time without the message.
void AIAssistant::record_exchange(Clock::time_point start, const AIResponse& response) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    {
        std::lock_guard lock(metrics_mutex_);
        // A start later than now would give a negative span, which the unsigned cast would turn
        // into a huge number.
        metrics_[response.id] = static_cast<std::uint64_t>(ms < 0 ? 0 : ms);
    }
    ChatMessage m;
    m.id = response.id;
    m.content = response.content;
    m.role = "assistant";
    // The history entry carries the moment of recording, which can differ from response.timestamp.
    m.timestamp = std::chrono::system_clock::now();
    m.usage = response.usage;
    std::unique_lock lock(history_mutex_);
    chat_history_.push_back(std::move(m));
}

std::vector<ChatMessage> AIAssistant::history() const {
    std::shared_lock lock(history_mutex_);
    return chat_history_;
}

std::map<std::string, std::uint64_t> AIAssistant::metrics() const {
    std::lock_guard lock(metrics_mutex_);
    return metrics_;
}

void AIAssistant::update_context(records::AIContext context) {
    std::unique_lock lock(context_mutex_);
    current_context_ = std::move(context);
}

records::AIContext AIAssistant::current_context() const {
    std::shared_lock lock(context_mutex_);
    return current_context_;
}

namespace {

// Guards both the settings source and the assistant pointer below.
std::mutex g_create_mutex;
std::function<agent::ModelSettings()> g_settings_source;
std::shared_ptr<AIAssistant> g_assistant;

std::optional<std::string> env(const char* name) { return base::setting(name); }

}  // namespace

// Takes effect only until an assistant exists, since assistant_state then returns the stored one
// without asking the source. An empty function brings back the environment settings.
void set_model_settings_source(std::function<agent::ModelSettings()> source) {
    std::lock_guard lock(g_create_mutex);
    g_settings_source = std::move(source);
}

agent::ModelSettings model_settings_from_environment() {
    agent::ModelSettings s;
    const auto key = env("MISTRAL_API_KEY");
    if (key && base::utf8::valid(*key)) s.key = *key;
    else {
        // Reached only when the main key is unset or not valid UTF-8; a main key set to an empty
        // text does not lead here.
        s.key = env("ZUZORIR_MISTRAL_FALLBACK_KEY").value_or("");
        s.key_missing = s.key.empty();
    }
    if (auto base = env("ZUZORIR_MISTRAL_BASE_URL"); base && !base->empty()) s.base_address = *base;
    s.extra_ca_file = env("ZUZORIR_MISTRAL_CA_FILE").value_or("");
    if (auto ms = env("ZUZORIR_MISTRAL_TIMEOUT_MS")) {
        char* end = nullptr;
        const long long v = std::strtoll(ms->c_str(), &end, 10);
        // The whole text must be a positive number: "5000" sets five seconds, while "5000ms", "0",
        // "-1" and an empty text leave the default deadline in place.
        if (end && *end == '\0' && v > 0) s.deadline = std::chrono::milliseconds(v);
    }
    return s;
}

std::expected<std::shared_ptr<AIAssistant>, std::string> assistant_state() {
    // Creation runs once; callers that come meanwhile wait for it.
    std::lock_guard lock(g_create_mutex);
    if (g_assistant) return g_assistant;
    // The source runs with g_create_mutex held, so it must not call assistant_state or
    // set_model_settings_source: the mutex is not recursive. Settings are read afresh on each
    // attempt until one succeeds.
    const agent::ModelSettings settings = g_settings_source ? g_settings_source() : model_settings_from_environment();
    // Without a key every request would be refused by the service: the
    // trader is told how to give one instead.
    if (settings.key_missing) return std::unexpected(std::string(kNoKeyText));
    auto client = agent::ModelClient::create(settings);
    if (!client) return std::unexpected(client.error());
    g_assistant = std::make_shared<AIAssistant>(*client);
    return g_assistant;
}

}  // namespace zz::inspector

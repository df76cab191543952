#pragma once
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/args.hpp"
#include "runtime/event_sink.hpp"

namespace zz::commands {

enum class Mode : std::uint8_t { Handler, AtOnce, Task };

struct CommandSpec {
    std::string_view name;
    std::vector<ParamSpec> params;  // keyed arguments in declared order
    bool state = false;             // receives the shared application state
    Mode mode = Mode::Task;
};

// The whole command contract, in table order.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);

// What one reply carries: JSON text of the value on success, JSON text of
// the failure value (normally one string) otherwise.
struct Reply {
    bool ok = false;
    std::string json;
};

using Payload = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

struct Invocation {
    std::string command;
    Payload payload = nlohmann::json::object();
    std::function<void(Reply)> responder;
    AppHandle app;        // taken from the source web view
    std::string origin;   // origin of the calling page
};

// The arguments handed to a body, read in declared order.
class CallArgs {
public:
    CallArgs(const CommandSpec& spec, std::vector<ArgValue> values, std::shared_ptr<void> st, AppHandle app)
        : spec_(&spec), values_(std::move(values)), state_(std::move(st)), app_(std::move(app)) {}

    const CommandSpec& spec() const { return *spec_; }
    const ArgValue& get(std::string_view key) const;
    bool has(std::string_view key) const { return !std::holds_alternative<std::monostate>(get(key)); }
    template <class T>
    const T& as(std::string_view key) const { return std::get<T>(get(key)); }
    // Moves an argument's value out, for a body that keeps it (the state a
    // save stores); the argument is missing afterwards.
    template <class T>
    T take(std::string_view key) {
        ArgValue& v = values_.at(index(key));
        T out = std::move(std::get<T>(v));
        v = std::monostate{};
        return out;
    }
    const std::string& text(std::string_view key) const { return as<std::string>(key); }
    std::optional<std::string> opt_text(std::string_view key) const {
        if (!has(key)) return std::nullopt;
        return text(key);
    }
    // The state the application root manages; its type is known only there.
    const std::shared_ptr<void>& state() const { return state_; }
    template <class T>
    std::shared_ptr<T> state_as() const { return std::static_pointer_cast<T>(state_); }
    const AppHandle& app() const { return app_; }

private:
    std::size_t index(std::string_view key) const;

    const CommandSpec* spec_;
    std::vector<ArgValue> values_;
    std::shared_ptr<void> state_;
    AppHandle app_;
};

// A body's result: the JSON text of its value, or its failure value.
using CommandResult = std::expected<std::string, nlohmann::json>;

// Helpers for bodies. The value is written by the project's JSON writer (the
// float format of every other reply).
CommandResult ok_json(const nlohmann::json& v);
CommandResult fail(std::string text);

// A body may take its arguments (CallArgs::take); most only read them.
using SyncBody = std::function<CommandResult(CallArgs&)>;
// An asynchronous body calls `done` exactly once, from any thread.
using AsyncBody = std::function<void(CallArgs, std::function<void(CommandResult)> done)>;

// The values the shell manages for the program and the bound bodies.
class Dispatcher {
public:
    Dispatcher();

    // The shared application state handed to the commands that take it.
    void manage(std::shared_ptr<void> st) { state_ = std::move(st); }

    // Binds a body to a name of the table. Binding a name that is not in the
    // table is a programming error and is refused.
    [[nodiscard]] bool bind(std::string_view name, SyncBody body);
    [[nodiscard]] bool bind_async(std::string_view name, AsyncBody body);
    // Whether a body is bound to the name.
    bool is_bound(std::string_view name) const;

    // Gives a record argument its record's reader, whose failure text then
    // becomes the argument error.
    [[nodiscard]] bool set_record_check(std::string_view name, std::string_view key, RecordCheck check);

    // Stops taking commands (the program is quitting): later calls are
    // answered with an error; bodies already running finish.
    void close() { closed_->store(true); }

    // Origins whose pages may call commands. In-process callers use
    // kInternalOrigin.
    void trust_origin(std::string origin) { trusted_.push_back(std::move(origin)); }

    // Returns false when the name is not in the table (nothing replied);
    // otherwise the invocation is owned and replied to exactly once.
    bool invoke_handler(Invocation inv);

private:
    struct Bound {
        SyncBody sync;
        AsyncBody async;
    };
    std::vector<Bound> bodies_;  // parallel to command_table()
    std::vector<std::vector<RecordCheck>> checks_;  // per command, per parameter
    std::shared_ptr<void> state_;
    std::vector<std::string> trusted_;
    std::unique_ptr<std::atomic<bool>> closed_ = std::make_unique<std::atomic<bool>>(false);
};

inline constexpr std::string_view kInternalOrigin = "zuzorir-internal";

}  // namespace zz::commands

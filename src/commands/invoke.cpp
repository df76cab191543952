#include "commands/invoke.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include <fmt/format.h>

#include "records/binary.hpp"
#include "records/json/core.hpp"
#include "runtime/runtime.hpp"

namespace zz::commands {
namespace {

constexpr std::size_t kMinName = 5;
constexpr std::size_t kMaxName = 43;

// Every reply goes through this, so a second reply of one invocation is
// impossible even if a body misbehaves.
class OnceResponder {
public:
    explicit OnceResponder(std::function<void(Reply)> r) : r_(std::move(r)) {}
    void operator()(Reply reply) {
        if (done_.exchange(true)) return;
        if (r_) r_(std::move(reply));
    }

private:
    std::function<void(Reply)> r_;
    std::atomic<bool> done_{false};
};

// The project's writer copies text bytes as they are; a value holding bytes
// that are not UTF-8 (an OS message, a foreign file name) is written with the
// replacement character instead, so the page always gets valid JSON.
std::string reply_text(const nlohmann::json& v) {
    std::string out = records::json::write_json_value(v);
    if (!records::binary::check_utf8(out)) return out;
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Reply to_reply(const CommandResult& r) {
    if (r) return {true, *r};
    return {false, reply_text(r.error())};
}

Reply error_reply(const std::string& text) { return {false, reply_text(nlohmann::json(text))}; }

}  // namespace

const ArgValue& CallArgs::get(std::string_view key) const {
    static const ArgValue kNone;
    const std::size_t i = index(key);
    return i < values_.size() ? values_[i] : kNone;
}

std::size_t CallArgs::index(std::string_view key) const {
    const auto& params = spec_->params;
    for (std::size_t i = 0; i < params.size() && i < values_.size(); ++i)
        if (params[i].key == key) return i;
    return values_.size();
}

CommandResult ok_json(const nlohmann::json& v) { return reply_text(v); }

CommandResult fail(std::string text) { return std::unexpected(nlohmann::json(std::move(text))); }

const CommandSpec* find_command(std::string_view name) {
    if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
    // Names are grouped by length once; a name is compared only with names of
    // its own length.
    static const auto by_length = [] {
        std::array<std::vector<const CommandSpec*>, kMaxName + 1> groups;
        for (const auto& c : command_table()) groups[c.name.size()].push_back(&c);
        return groups;
    }();
    for (const CommandSpec* c : by_length[name.size()])
        if (c->name == name) return c;
    return nullptr;
}

Dispatcher::Dispatcher() : bodies_(command_table().size()), checks_(command_table().size()) {
    trusted_.emplace_back(kInternalOrigin);
    for (std::size_t i = 0; i < command_table().size(); ++i) {
        for (const auto& p : command_table()[i].params) checks_[i].push_back(p.check);
    }
}

static std::size_t index_of(const CommandSpec* c) {
    return static_cast<std::size_t>(c - command_table().data());
}

bool Dispatcher::bind(std::string_view name, SyncBody body) {
    const CommandSpec* c = find_command(name);
    if (c == nullptr) return false;
    bodies_[index_of(c)] = Bound{std::move(body), {}};
    return true;
}

bool Dispatcher::bind_async(std::string_view name, AsyncBody body) {
    const CommandSpec* c = find_command(name);
    if (c == nullptr) return false;
    bodies_[index_of(c)] = Bound{{}, std::move(body)};
    return true;
}

bool Dispatcher::is_bound(std::string_view name) const {
    const CommandSpec* c = find_command(name);
    if (c == nullptr) return false;
    const Bound& b = bodies_[index_of(c)];
    return static_cast<bool>(b.sync) || static_cast<bool>(b.async);
}

bool Dispatcher::set_record_check(std::string_view name, std::string_view key, RecordCheck check) {
    const CommandSpec* c = find_command(name);
    if (c == nullptr) return false;
    for (std::size_t i = 0; i < c->params.size(); ++i) {
        if (c->params[i].key == key && c->params[i].type == ArgType::Record) {
            checks_[index_of(c)][i] = check;
            return true;
        }
    }
    return false;
}

bool Dispatcher::invoke_handler(Invocation inv) {
    const CommandSpec* spec = find_command(inv.command);
    if (spec == nullptr) return false;

    auto respond = std::make_shared<OnceResponder>(std::move(inv.responder));

    // Only the program's own pages and in-process callers reach the bodies.
    if (std::find(trusted_.begin(), trusted_.end(), inv.origin) == trusted_.end()) {
        (*respond)(error_reply(fmt::format("Command {} refused: calls from {} are not accepted", spec->name,
                                           inv.origin.empty() ? "an unknown page" : inv.origin)));
        return true;
    }

    if (closed_->load()) {
        (*respond)(error_reply(fmt::format("Command {} refused: the program is quitting", spec->name)));
        return true;
    }

    const Bound& bound = bodies_[index_of(spec)];
    auto payload = std::make_shared<Payload>(std::move(inv.payload));
    auto state = state_;
    auto app = inv.app;

    // Reads every argument in declared order; the first failure is the reply.
    auto checks = checks_[index_of(spec)];
    auto read_all = [spec, payload, state, app, checks]() -> std::expected<CallArgs, std::string> {
        std::vector<ArgValue> values;
        values.reserve(spec->params.size());
        for (std::size_t i = 0; i < spec->params.size(); ++i) {
            ParamSpec p = spec->params[i];
            p.check = checks[i];
            if (std::holds_alternative<std::vector<std::uint8_t>>(*payload)) {
                return std::unexpected(fmt::format(
                    "invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC call "
                    "used a bytes payload",
                    p.key, spec->name, spec->name, p.key));
            }
            auto r = read_arg(spec->name, p, std::get<nlohmann::json>(*payload));
            if (auto* err = std::get_if<std::string>(&r))
                return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", p.key, spec->name, *err));
            values.push_back(std::move(std::get<ArgValue>(r)));
        }
        if (spec->state && !state) {
            return std::unexpected(fmt::format(
                "state not managed for field `state` on command `{}`. You must call `.manage()` before using this "
                "command",
                spec->name));
        }
        return CallArgs(*spec, std::move(values), state, app);
    };

    auto run = [spec, bound, read_all, respond]() {
        auto args = read_all();
        if (!args) {
            (*respond)(error_reply(args.error()));
            return;
        }
        if (bound.sync) {
            CommandResult r = [&]() -> CommandResult {
                try {
                    return bound.sync(*args);
                } catch (const std::exception& e) {
                    return fail(fmt::format("Command {} failed: {}", spec->name, e.what()));
                }
            }();
            (*respond)(to_reply(r));
        } else if (bound.async) {
            try {
                bound.async(std::move(*args), [respond](CommandResult r) { (*respond)(to_reply(r)); });
            } catch (const std::exception& e) {
                (*respond)(error_reply(fmt::format("Command {} failed: {}", spec->name, e.what())));
            }
        } else {
            (*respond)(error_reply(fmt::format("Command {} is not available in this build", spec->name)));
        }
    };

    if (spec->mode == Mode::Task) {
        // Synchronous task bodies may block on files or locks: they run on
        // the blocking pool so the runtime's workers stay free.
        if (bound.async)
            runtime::post_task(std::move(run));
        else
            runtime::post_blocking(std::move(run));
    } else {
        run();
    }
    return true;
}

}  // namespace zz::commands

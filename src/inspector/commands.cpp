#include "inspector/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/log.hpp"
#include "commands/invoke.hpp"
#include "data/filesystem/workspace_files.hpp"
#include "data/paths/workspace.hpp"
#include "inspector/chat.hpp"
#include "records/json/core.hpp"
#include "records/json/forms.hpp"
#include "runtime/runtime.hpp"

namespace zz::inspector {
namespace {

using commands::CallArgs;
using commands::CommandResult;
using Done = std::function<void(CommandResult)>;

std::optional<records::AIContext> context_arg(const CallArgs& a, std::string_view key) {
    if (!a.has(key)) return std::nullopt;
    auto c = records::from_json_value<records::AIContext>(a.as<nlohmann::json>(key));
    if (!c) return std::nullopt;  // checked by the command table before the body runs
    return std::move(*c);
}

CommandResult raw_ok(std::string json_text) { return CommandResult(std::move(json_text)); }

std::string lower_unicode(const std::string& s) {
    std::string out;
    icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// A workspace file command: the root, the operation on the blocking pool,
// its failure printed under the command's own line.
template <class Op>
void workspace_command(const char* failure_line, Op op, Done done) {
    runtime::post_blocking([failure_line, op = std::move(op), done = std::move(done)] {
        auto root = data::get_workspace_root();
        if (!root) return done(commands::fail(fmt::format("Failed to initialize filesystem: {}", root.error())));
        std::expected<nlohmann::json, std::string> r = op(*root);
        if (!r) {
            base::log::out(fmt::runtime(failure_line), r.error());
            return done(commands::fail(r.error()));
        }
        done(commands::ok_json(*r));
    });
}

}  // namespace

bool register_inspector_commands(commands::Dispatcher& d, HostHandle host) {
    bool ok = true;
    const auto state_or_fail = [](auto&& then) -> CommandResult {
        auto st = assistant_state();
        if (!st) return commands::fail(st.error());
        return then(*st);
    };

    ok &= d.bind("ai_initialize", [=](const CallArgs&) {
        return state_or_fail([](const auto&) { return commands::ok_json(true); });
    });
    ok &= d.bind("ai_is_ready", [=](const CallArgs&) {
        return state_or_fail([](const auto& st) { return commands::ok_json(st->is_ready()); });
    });
    ok &= d.bind("ai_list_models", [=](const CallArgs& a) {
        const std::string name = lower_unicode(a.text("provider"));
        if (name != "cloud" && name != "gemini" && name != "mistral" && name != "openai")
            return commands::fail("Unknown or disabled provider");
        return state_or_fail([](const auto&) { return commands::ok_json(AIAssistant::list_models()); });
    });
    ok &= d.bind("ai_get_history", [=](const CallArgs&) {
        return state_or_fail([](const auto& st) {
            const auto copy = st->history();
            std::string out = "[";
            for (std::size_t i = 0; i < copy.size(); ++i) out += (i ? "," : "") + write_chat_message(copy[i]);
            return raw_ok(out + "]");
        });
    });
    ok &= d.bind("ai_get_metrics", [=](const CallArgs&) {
        return state_or_fail([](const auto& st) {
            records::json::JsonWriter w;
            w.begin_object();
            for (const auto& [id, ms] : st->metrics()) {
                w.key(id);
                w.u64_value(ms);
            }
            w.end_object();
            return raw_ok(w.take());
        });
    });
    ok &= d.bind("ai_update_context", [=](const CallArgs& a) {
        auto context = context_arg(a, "context");
        return state_or_fail([&](const auto& st) {
            if (context) st->update_context(std::move(*context));
            return commands::ok_json(true);
        });
    });
    ok &= d.bind_async("ai_chat", [host](CallArgs a, Done done) {
        ChatMessage user = user_message(new_uuid(), a.text("message"), context_arg(a, "context"),
                                        a.opt_text("provider"), a.opt_text("agent"));
        runtime::post_blocking([host, user = std::move(user), done = std::move(done)] {
            auto st = assistant_state();
            if (!st) return done(commands::fail(st.error()));
            auto r = ai_chat(*st, host, user);
            done(r ? raw_ok(std::move(*r)) : commands::fail(r.error()));
        });
    });
    ok &= d.bind("ai_chat_stream", [host](const CallArgs& a) {
        ChatMessage user = user_message(new_uuid(), a.text("message"), context_arg(a, "context"),
                                        a.opt_text("provider"), a.opt_text("agent"));
        auto st = assistant_state();
        if (!st) return commands::fail(st.error());
        const std::string id = user.id;
        start_chat_stream(*st, a.app() ? a.app() : app_handle(), host, user);
        return commands::ok_json(id);
    });

    using Root = std::filesystem::path;
    using JsonOr = std::expected<nlohmann::json, std::string>;
    ok &= d.bind_async("ai_create_file", [](CallArgs a, Done done) {
        workspace_command("❌ AI file creation failed: {}",
                          [path = a.text("path"), content = a.text("content")](const Root& root) -> JsonOr {
                              auto r = filesystem::create_file(root, path, content);
                              if (!r) return std::unexpected(r.error());
                              return true;
                          },
                          std::move(done));
    });
    ok &= d.bind_async("ai_edit_file", [](CallArgs a, Done done) {
        workspace_command("❌ AI file edit failed: {}",
                          [path = a.text("path"), content = a.text("content")](const Root& root) -> JsonOr {
                              auto r = filesystem::update_file(root, path, content);
                              if (!r) return std::unexpected(r.error());
                              return true;
                          },
                          std::move(done));
    });
    ok &= d.bind_async("ai_read_file", [](CallArgs a, Done done) {
        workspace_command("❌ AI file read failed: {}",
                          [path = a.text("path")](const Root& root) -> JsonOr {
                              auto r = filesystem::read_workspace_file(root, path);
                              if (!r) return std::unexpected(r.error());
                              return nlohmann::json(std::move(*r));
                          },
                          std::move(done));
    });
    ok &= d.bind_async("ai_delete_file", [](CallArgs a, Done done) {
        workspace_command("❌ AI file deletion failed: {}",
                          [path = a.text("path")](const Root& root) -> JsonOr {
                              auto r = filesystem::move_to_trash(root, path);
                              if (!r) return std::unexpected(r.error());
                              return true;
                          },
                          std::move(done));
    });
    ok &= d.bind("ai_run_backtest", [](const CallArgs& a) {
        const auto& parameters = a.as<std::map<std::string, std::string>>("parameters");
        base::log::out("⚡ AI triggered backtest: {} with {} parameters", a.text("strategyPath"), parameters.size());
        // No figures are made up: a back-test needs its period, symbol,
        // timeframe and cost models, which the back-tester's own command takes.
        return commands::fail(fmt::format(
            "Back-test of {} not run by this command: ask the assistant in the chat, or use the back-tester",
            a.text("strategyPath")));
    });
    ok &= d.bind("ai_download_local_model", [](const CallArgs&) { return commands::fail("Local LLM is disabled"); });
    ok &= d.bind("ai_get_local_model_progress", [](const CallArgs&) { return commands::ok_json(0); });
    return ok;
}

}  // namespace zz::inspector

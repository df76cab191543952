/*
 * Connects command names to the functions that do the work. Each handler takes its arguments from
 * CallArgs by key, calls into the file, state, data or storage code and returns a CommandResult.
 * The handlers capture nothing, so whatever lasts between calls lives in the functions they call.
 * bind_builtin_commands runs the four groups on one dispatcher.
 */
#include <fmt/format.h>

#include "commands/file_commands.hpp"
#include "commands/invoke.hpp"
#include "commands/text_crypto.hpp"
#include "data/paths/user_dirs.hpp"
#include "data/paths/workspace.hpp"
#include "runtime/runtime.hpp"
#include "state/panel_sizes.hpp"
#include "state/state_manager.hpp"
#include "storage/symbol_cache.hpp"

namespace zz::commands {
namespace {

// T is deduced, so a function passed through here must return std::expected with a std::string
// error exactly. Only that error becomes a failure: when delete_file_command returns false because
// nothing was removed, the caller gets a successful false.
template <class T>
CommandResult from(std::expected<T, std::string> r) {
    if (!r) return fail(std::move(r.error()));
    return ok_json(*r);
}

void bind_file_commands(Dispatcher& d) {
    d.bind("read_file", [](const CallArgs& a) { return from(read_file_command(a.text("path"))); });
    d.bind("append_to_file",
           [](const CallArgs& a) { return from(append_to_file_command(a.text("path"), a.text("content"))); });
    d.bind("prepend_to_file",
           [](const CallArgs& a) { return from(prepend_to_file_command(a.text("path"), a.text("content"))); });
    d.bind("delete_file", [](const CallArgs& a) { return from(delete_file_command(a.text("path"))); });
    d.bind("create_directory", [](const CallArgs& a) { return from(create_directory_command(a.text("path"))); });
    d.bind("file_exists", [](const CallArgs& a) { return from(file_exists_command(a.text("path"))); });
    d.bind("encrypt_data", [](const CallArgs& a) { return from(encrypt_text(a.text("value"))); });
    d.bind("decrypt_data", [](const CallArgs& a) { return from(decrypt_text(a.text("encrypted"))); });
}

void bind_handler_commands(Dispatcher& d) {
    d.bind("get_panel_sizes",
           [](const CallArgs&) -> CommandResult { return state::panel_sizes_json(state::get_panel_sizes()); });
    // The keys must match the parameter keys of the command. float fits what read_arg makes of an
    // F32 argument, as double does for F64. With no result to give, the handler answers with the
    // JSON text null.
    d.bind("set_panel_sizes", [](const CallArgs& a) -> CommandResult {
        state::set_panel_sizes(a.as<float>("leftWidth"), a.as<float>("rightWidth"), a.as<float>("bottomHeight"));
        return std::string("null");
    });
    d.bind("subscribe_symbol", [](const CallArgs& a) { return ok_json(state::subscribe_symbol(a.text("symbol"))); });
    d.bind("unsubscribe_symbol",
           [](const CallArgs& a) { return ok_json(state::unsubscribe_symbol(a.text("symbol"))); });
    d.bind("fs_get_workspace_root", [](const CallArgs&) -> CommandResult {
        auto root = data::get_workspace_root();
        if (!root) return fail(root.error());
        return ok_json(data::path_text(*root));
    });
    // The root is looked up on each call, and a failure there ends the command before the relative
    // path is used.
    d.bind("fs_get_absolute_path", [](const CallArgs& a) -> CommandResult {
        auto root = data::get_workspace_root();
        if (!root) return fail(root.error());
        return ok_json(data::join_workspace_path(*root, a.text("relativePath")));
    });
}

void bind_window_state_commands(Dispatcher& d) {
    d.bind("load_window_state", [](const CallArgs&) -> CommandResult { return state::load_window_state_json(); });
    d.bind("save_window_state", [](const CallArgs& a) -> CommandResult {
        // The four doubles are told apart only by position, so a swapped pair would still compile.
        // The last argument lets the state code hand work to runtime::post_blocking without
        // calling the runtime itself.
        state::save_window_state(a.as<double>("width"), a.as<double>("height"), a.as<double>("x"), a.as<double>("y"),
                                 a.as<bool>("isMaximized"),
                                 [](std::function<void()> task) { runtime::post_blocking(std::move(task)); });
        return std::string("null");
    });
}

void bind_symbol_cache_commands(Dispatcher& d) {
    // Runs the same reader as the handler below but keeps only its error text, so a malformed
    // cache is refused while the arguments are read.
    d.set_record_check("save_symbol_cache", "cache", [](const nlohmann::json& v) -> std::optional<std::string> {
        auto r = storage::read_symbol_cache_arg(v);
        if (!r) return r.error();
        return std::nullopt;
    });
    d.bind("load_symbol_cache", [](const CallArgs&) -> CommandResult { return storage::load_symbol_cache_json(); });
    d.bind("save_symbol_cache", [](const CallArgs& a) -> CommandResult {
        // Parsed again because a Record argument is kept as JSON, not as the record the check
        // built. Reading and saving can each fail, and either error text goes back to the caller.
        auto cache = storage::read_symbol_cache_arg(a.as<nlohmann::json>("cache"));
        if (!cache) return fail(cache.error());
        auto saved = storage::save_symbol_cache(*cache);
        if (!saved) return fail(saved.error());
        return std::string("null");
    });
}

}  // namespace

void bind_builtin_commands(Dispatcher& d) {
    bind_handler_commands(d);
    bind_file_commands(d);
    bind_window_state_commands(d);
    bind_symbol_cache_commands(d);
}

}  // namespace zz::commands

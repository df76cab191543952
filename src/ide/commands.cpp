/*
 * Binds the editor's named commands to handlers that call the manager returned by ide_manager()
 * and turn its answers into JSON. A handler reads its arguments by name from CallArgs, makes the
 * call and returns a result or an error text. Single-file commands report errors through failure,
 * while the bulk command puts them into its result list. Diagnostics, completions, signature help
 * and hover do not use the manager: they work on the content passed in the call. The manager is
 * fetched when a command runs, not when it is bound.
 */
#include "ide/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "ide/editor.hpp"
#include "ide/mod.hpp"
#include "records/command_records.hpp"
#include "records/json/json.hpp"

namespace zz::ide {
namespace {

using commands::CallArgs;
using commands::CommandResult;
using ordered = nlohmann::ordered_json;

// ordered_json keeps insertion order, so the keys reach the caller in the order written here. The
// full content is included, which makes a list of open files as large as their combined text.
ordered file_json(const EditorFile& f) {
    return ordered{{"path", f.path},         {"name", f.name},
                   {"content", f.content},   {"is_dirty", f.is_dirty},
                   {"language", f.language}, {"last_modified", f.last_modified},
                   {"size", f.size}};
}

CommandResult text(const ordered& j) {
    // Compact output with non-ASCII characters left as they are. The replace handler matters
    // because file content may hold invalid UTF-8: the default handler would throw, while this one
    // writes the replacement character.
    return CommandResult(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A failed single-file command: logged, and its text is the error.
CommandResult failure(std::string_view tmpl, const std::string& path, const IDEError& e) {
    // The template is a runtime string, so a malformed one throws here instead of failing to
    // compile. Its first placeholder takes the path and the second the error text.
    std::string t = fmt::vformat(tmpl, fmt::make_format_args(path, e.text()));
    base::log::out("❌ IDE: {}", t);
    return commands::fail(std::move(t));
}

// Runs one entry of a bulk request. An error becomes an ordinary result object, with an operation
// text such as "OpenFile(a.txt)", so the caller's loop carries on with the next entry.
ordered run_operation(IDEManager& m, const records::IDEOperation& op) {
    const auto error = [](const char* name, const std::string& path, const IDEError& e) {
        return ordered{{"type", "Error"}, {"operation", fmt::format("{}({})", name, path)}, {"message", e.text()}};
    };
    // The cast at the end hands std::visit the variant that IDEOperation is built on. The lambda
    // is instantiated once per alternative, and if constexpr drops the branches whose fields that
    // alternative lacks.
    return std::visit(
        [&](const auto& o) -> ordered {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, records::ide_operation::OpenFile>) {
                auto r = m.open_file(o.path);
                if (!r) return error("OpenFile", o.path, r.error());
                return ordered{{"type", "FileOpened"}, {"file", file_json(*r)}};
            } else if constexpr (std::is_same_v<T, records::ide_operation::UpdateContent>) {
                auto r = m.update_content(o.path, o.content);
                if (!r) return error("UpdateContent", o.path, r.error());
                return ordered{{"type", "ContentUpdated"}, {"path", o.path}, {"changed", *r}};
            } else if constexpr (std::is_same_v<T, records::ide_operation::CloseFile>) {
                const bool was_open = m.close_file(o.path);
                return ordered{{"type", "FileClosed"}, {"path", o.path}, {"was_open", was_open}};
            } else {
                // This branch takes whatever alternative is left, so a new operation type needs
                // its own branch above, or it is treated as a save if it has a path. was_saved is
                // false when the file was already clean.
                auto r = m.save_file(o.path);
                if (!r) return error("SaveFile", o.path, r.error());
                return ordered{{"type", "FileSaved"}, {"path", o.path}, {"was_saved", *r}};
            }
        },
        static_cast<const records::IDEOperation::variant&>(op));
}

// Answers with the path of the newly active tab. Having no neighbour is a normal outcome and gives
// a successful null; only a failure to activate the chosen tab is an error.
CommandResult switch_tab(bool next) {
    const char* which = next ? "next" : "previous";
    if (next) base::log::out("🖥️ IDE: Switching to next tab");
    auto& m = ide_manager();
    auto chosen = m.neighbour_tab(next);
    if (!chosen) {
        base::log::out("ℹ️ IDE: No {} tab available", which);
        return commands::ok_json(nullptr);
    }
    // The neighbour was picked by a separate call, so activation can still fail and is checked on
    // its own.
    if (auto r = m.set_active_file(*chosen); !r) {
        std::string t = fmt::format("Failed to switch to {} tab: {}", which, r.error().text());
        base::log::out("❌ IDE: {}", t);
        return commands::fail(std::move(t));
    }
    base::log::out("✅ IDE: Switched to {} tab: {}", which, *chosen);
    return commands::ok_json(*chosen);
}

}  // namespace

// The &= does not short-circuit, so a failed bind does not stop the later ones from being tried.
// The result is true only if all of them succeeded.
bool register_ide_commands(commands::Dispatcher& d) {
    bool ok = true;
    ok &= d.bind("ide_open_file", [](const CallArgs& a) -> CommandResult {
        const std::string& path = a.text("relativePath");
        auto r = ide_manager().open_file(path);
        if (!r) return failure("Failed to open file {}: {}", path, r.error());
        return text(file_json(*r));
    });
    // Closing a file that was not open is not an error; the boolean result tells the two cases
    // apart.
    ok &= d.bind("ide_close_file",
                 [](const CallArgs& a) { return commands::ok_json(ide_manager().close_file(a.text("path"))); });
    ok &= d.bind("ide_update_content", [](const CallArgs& a) -> CommandResult {
        const std::string& path = a.text("path");
        const std::string& content = a.text("content");
        base::log::out("🖥️ IDE: Updating content for: {} ({} bytes)", path, content.size());
        auto r = ide_manager().update_content(path, content);
        if (!r) return failure("Failed to update content for {}: {}", path, r.error());
        return commands::ok_json(*r);
    });
    // A false result is still a success: the file had no unsaved changes.
    ok &= d.bind("ide_save_file", [](const CallArgs& a) -> CommandResult {
        const std::string& path = a.text("path");
        base::log::out("🖥️ IDE: Saving file: {}", path);
        auto r = ide_manager().save_file(path);
        if (!r) return failure("Failed to save file {}: {}", path, r.error());
        return commands::ok_json(*r);
    });
    // Answers with the paths that were saved. A file whose write failed is only logged by
    // save_all, so the caller sees it as a missing path and not as an error.
    ok &= d.bind("ide_save_all", [](const CallArgs&) -> CommandResult {
        base::log::out("🖥️ IDE: Saving all dirty files");
        auto r = ide_manager().save_all();
        if (!r) {
            std::string t = fmt::format("Failed to save all files: {}", r.error().text());
            base::log::out("❌ IDE: {}", t);
            return commands::fail(std::move(t));
        }
        return commands::ok_json(*r);
    });
    ok &= d.bind("ide_set_active_file", [](const CallArgs& a) -> CommandResult {
        const std::string& path = a.text("path");
        auto r = ide_manager().set_active_file(path);
        if (!r) return failure("Failed to set active file {}: {}", path, r.error());
        return commands::ok_json(true);
    });
    ok &= d.bind("ide_bulk_operations", [](const CallArgs& a) -> CommandResult {
        // The whole list is parsed before anything runs, so one malformed entry rejects the
        // request with no operation applied.
        auto ops = records::from_json_value<std::vector<records::IDEOperation>>(a.as<nlohmann::json>("operations"));
        if (!ops) return commands::fail(ops.error());
        ordered out = ordered::array();
        // Operations run in list order, so an update may rely on an open before it. The output has
        // one entry per operation in the same order, and earlier effects stay in place when a
        // later one fails.
        for (const auto& op : *ops) out.push_back(run_operation(ide_manager(), op));
        return text(out);
    });
    ok &= d.bind("ide_switch_to_next_tab", [](const CallArgs&) { return switch_tab(true); });
    ok &= d.bind("ide_switch_to_previous_tab", [](const CallArgs&) { return switch_tab(false); });
    ok &= d.bind("ide_get_active_file", [](const CallArgs&) -> CommandResult {
        auto f = ide_manager().active_file();
        if (!f) {
            base::log::out("ℹ️ IDE: No active file");
            // No active file is a valid state, so it is answered with null and not as a failure.
            return commands::ok_json(nullptr);
        }
        base::log::out("✅ IDE: Active file: {}", f->path);
        return text(file_json(*f));
    });
    ok &= d.bind("ide_get_open_files", [](const CallArgs&) -> CommandResult {
        ordered out = ordered::array();
        for (const auto& f : ide_manager().open_files_in_order()) out.push_back(file_json(f));
        return text(out);
    });
    // dirty_files is the size of the same list sent as dirty_file_paths, so those two agree. The
    // total and the active file come from separate calls. memory_usage and performance are fixed
    // strings, not measurements.
    ok &= d.bind("ide_get_stats", [](const CallArgs&) -> CommandResult {
        auto& m = ide_manager();
        const std::size_t total = m.open_count();
        const auto dirty = m.get_dirty_files();
        const auto active = m.active_file();
        // Keys in ascending byte order.
        return text(ordered{{"active_file", active ? ordered(active->path) : ordered(nullptr)},
                            {"dirty_file_paths", dirty},
                            {"dirty_files", dirty.size()},
                            {"memory_usage", "optimized"},
                            {"performance", "ultra-fast"},
                            {"total_files", total}});
    });
    ok &= d.bind("ide_get_file_content", [](const CallArgs& a) -> CommandResult {
        const std::string& path = a.text("path");
        auto c = ide_manager().file_content(path);
        // file_content gives no reason when it has no value, so the not-found error is built here
        // to fit failure.
        if (!c) return failure("Failed to get content for {}: {}", path, IDEError::not_found(path));
        return commands::ok_json(*c);
    });
    ok &= d.bind("ide_is_file_dirty",
                 [](const CallArgs& a) { return commands::ok_json(ide_manager().is_dirty(a.text("path"))); });
    ok &= d.bind("ide_get_dirty_files",
                 [](const CallArgs&) { return commands::ok_json(ide_manager().get_dirty_files()); });

    // The path is used only for the log line; the analysis reads the content argument. The same
    // holds for the completion, signature and hover commands, so they see the caller's current
    // text even if the manager's copy is older.
    ok &= d.bind("ide_get_diagnostics", [](const CallArgs& a) -> CommandResult {
        base::log::out("🖥️ IDE: Generating diagnostics for {}", a.text("path"));
        return CommandResult(diagnostics_json(get_diagnostics(a.text("content"))));
    });
    ok &= d.bind("ide_get_completions", [](const CallArgs& a) -> CommandResult {
        const auto line = a.as<std::uint64_t>("line"), column = a.as<std::uint64_t>("column");
        base::log::out("🖥️ IDE: Getting completions for {} at {}:{}", a.text("path"), line, column);
        return CommandResult(completions_json(get_completions(a.text("content"), line, column)));
    });
    ok &= d.bind("ide_get_signature_help", [](const CallArgs& a) -> CommandResult {
        const auto line = a.as<std::uint64_t>("line"), column = a.as<std::uint64_t>("column");
        base::log::out("🖥️ IDE: Getting signature help for {} at {}:{}", a.text("path"), line, column);
        return CommandResult(signature_help_json(get_signature_help(a.text("content"), line, column)));
    });
    ok &= d.bind("ide_get_hover", [](const CallArgs& a) -> CommandResult {
        const auto line = a.as<std::uint64_t>("line"), column = a.as<std::uint64_t>("column");
        base::log::out("🖥️ IDE: Getting hover for {} at {}:{}", a.text("path"), line, column);
        auto h = get_hover(a.text("content"), line, column);
        // A position with nothing to show gives a successful null, which the caller must tell
        // apart from an error.
        return h ? commands::ok_json(*h) : commands::ok_json(nullptr);
    });
    return ok;
}

}  // namespace zz::ide

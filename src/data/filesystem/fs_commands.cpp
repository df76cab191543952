/*
 * Binds the workspace commands to the functions that do the work, so this layer holds no file
 * logic of its own. A call comes in through the dispatcher, with_root fetches the workspace root,
 * and the bound body reads its text arguments and passes both on to the file functions, the scan
 * or the watcher. Results go back as JSON, and an error text from below becomes the command's
 * failure unchanged.
 */
#include "data/filesystem/fs_commands.hpp"

#include "data/filesystem/scan.hpp"
#include "data/filesystem/watcher.hpp"
#include "data/filesystem/workspace_files.hpp"
#include "data/paths/user_dirs.hpp"
#include "data/paths/workspace.hpp"
#include "records/json/json.hpp"

namespace zz::filesystem {
namespace {

using commands::CallArgs;
using commands::CommandResult;
using Body = std::function<CommandResult(const Root&, const CallArgs&)>;

// Every command asks for the root afresh; its failure is the command's.
commands::SyncBody with_root(Body body) {
    // The body is moved into the returned closure, because it is called long after this function
    // has returned.
    return [body = std::move(body)](const CallArgs& a) -> CommandResult {
        auto root = data::get_workspace_root();
        if (!root) return commands::fail(root.error());
        return body(*root, a);
    };
}

// Turns a result without a value into an answer: success becomes the JSON value true, and an error
// keeps its text.
CommandResult done(const std::expected<void, std::string>& r) {
    if (!r) return commands::fail(r.error());
    return commands::ok_json(true);
}

}  // namespace

bool register_filesystem_commands(commands::Dispatcher& d) {
    // Gathered with &= and not &&, so one refused name does not stop the later ones from being
    // bound; a single false still makes the whole result false.
    bool ok = true;
    ok &= d.bind("fs_initialize_workspace", with_root([](const Root& root, const CallArgs&) -> CommandResult {
        if (auto r = initialize_workspace(root); !r) return commands::fail(r.error());
        return commands::ok_json(data::path_text(root));
    }));
    ok &= d.bind("fs_read_file", with_root([](const Root& root, const CallArgs& a) -> CommandResult {
        auto r = read_workspace_file(root, a.text("relativePath"));
        if (!r) return commands::fail(r.error());
        return commands::ok_json(*r);
    }));
    ok &= d.bind("fs_create_file", with_root([](const Root& root, const CallArgs& a) -> CommandResult {
        auto r = create_file(root, a.text("relativePath"), a.text("content"));
        if (!r) return commands::fail(r.error());
        return commands::ok_json(*r);
    }));
    ok &= d.bind("fs_update_file", with_root([](const Root& root, const CallArgs& a) {
        return done(update_file(root, a.text("relativePath"), a.text("content")));
    }));
    ok &= d.bind("fs_create_folder", with_root([](const Root& root, const CallArgs& a) {
        return done(create_folder(root, a.text("relativePath")));
    }));
    ok &= d.bind("fs_rename_item", with_root([](const Root& root, const CallArgs& a) {
        return done(rename_item(root, a.text("relativePath"), a.text("newName")));
    }));
    // Both names lead to the same move to the trash.
    for (const char* name : {"fs_delete_item", "fs_delete_item_to_recycle_bin"})
        ok &= d.bind(name, with_root([](const Root& root, const CallArgs& a) {
            return done(move_to_trash(root, a.text("relativePath")));
        }));
    ok &= d.bind("fs_open_in_explorer", with_root([](const Root& root, const CallArgs& a) {
        return done(open_in_explorer(root, a.text("relativePath")));
    }));
    ok &= d.bind("fs_list_directory", with_root([](const Root& root, const CallArgs& a) -> CommandResult {
        auto r = list_directory(root, a.text("relativePath"));
        if (!r) return commands::fail(r.error());
        return commands::ok_json(*r);
    }));
    ok &= d.bind("fs_scan_workspace", with_root([](const Root& root, const CallArgs&) -> CommandResult {
        auto r = scan_workspace(root);
        if (!r) return commands::fail(r.error());
        // The tree is written by the records' own JSON writer, so its text is wrapped as it is and
        // not passed through ok_json.
        return CommandResult(records::write_json(*r));
    }));
    ok &= d.bind("fs_start_watching", with_root([](const Root& root, const CallArgs& a) {
        // The handle that came with the call goes first; the process-wide one serves calls that
        // carry none.
        AppHandle app = a.app() ? a.app() : zz::app_handle();
        return done(start_workspace_watcher(root, std::move(app)));
    }));
    ok &= d.bind("fs_stop_watching", with_root([](const Root&, const CallArgs&) {
        stop_workspace_watcher();
        return commands::ok_json(true);
    }));
    return ok;
}

}  // namespace zz::filesystem

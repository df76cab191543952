#include "commands/file_registration.hpp"

#include "commands/file_commands.hpp"
#include "commands/text_crypto.hpp"
#include "data/paths/user_dirs.hpp"
#include "data/paths/workspace.hpp"

namespace zz::commands {
namespace {

template <class T>
CommandResult from(std::expected<T, std::string> r) {
    if (!r) return fail(std::move(r.error()));
    return ok_json(*r);
}

}  // namespace

bool register_file_commands(Dispatcher& d) {
    bool ok = true;
    ok &= d.bind("read_file", [](const CallArgs& a) { return from(read_file_command(a.text("path"))); });
    ok &= d.bind("append_to_file",
                 [](const CallArgs& a) { return from(append_to_file_command(a.text("path"), a.text("content"))); });
    ok &= d.bind("prepend_to_file",
                 [](const CallArgs& a) { return from(prepend_to_file_command(a.text("path"), a.text("content"))); });
    ok &= d.bind("delete_file", [](const CallArgs& a) { return from(delete_file_command(a.text("path"))); });
    ok &= d.bind("create_directory",
                 [](const CallArgs& a) { return from(create_directory_command(a.text("path"))); });
    ok &= d.bind("file_exists", [](const CallArgs& a) { return from(file_exists_command(a.text("path"))); });
    ok &= d.bind("encrypt_data", [](const CallArgs& a) { return from(encrypt_text(a.text("value"))); });
    ok &= d.bind("decrypt_data", [](const CallArgs& a) { return from(decrypt_text(a.text("encrypted"))); });
    ok &= d.bind("fs_get_workspace_root", [](const CallArgs&) -> CommandResult {
        auto root = data::get_workspace_root();
        if (!root) return fail(root.error());
        return ok_json(data::path_text(*root));
    });
    ok &= d.bind("fs_get_absolute_path", [](const CallArgs& a) -> CommandResult {
        auto root = data::get_workspace_root();
        if (!root) return fail(root.error());
        return ok_json(data::join_workspace_path(*root, a.text("relativePath")));
    });
    return ok;
}

}  // namespace zz::commands

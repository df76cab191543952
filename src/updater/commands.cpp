#include "updater/commands.hpp"

#include <fmt/format.h>

#include "commands/invoke.hpp"
#include "records/json/core.hpp"
#include "runtime/runtime.hpp"
#include "updater/updater.hpp"

namespace zz::updater {
namespace {

using commands::CallArgs;
using commands::CommandResult;
using Done = std::function<void(CommandResult)>;

std::string text_json(const std::string& s) {
    std::string out;
    records::json::append_escaped(out, s);
    return out;
}

CommandResult text_result(const std::expected<std::string, std::string>& r) {
    if (!r) return commands::fail(r.error());
    return text_json(*r);
}

// The fields in their declared order.
std::string status_json(const UpdateCheckStatus& s) {
    return "{\"status\":" + text_json(s.status) + ",\"version\":" + text_json(s.version) +
           ",\"details\":" + text_json(s.details) + "}";
}

}  // namespace

bool register_updater_commands(commands::Dispatcher& d, const std::shared_ptr<Updater>& updater) {
    // The bodies wait for the network and the disk: they run on the blocking pool.
    const auto bind = [&](const char* name, std::function<CommandResult(Updater&, const CallArgs&)> body) {
        return d.bind_async(name, [updater, body = std::move(body)](CallArgs args, Done done) {
            runtime::post_blocking([updater, body, args = std::move(args), done = std::move(done)] {
                done(body(*updater, args));
            });
        });
    };
    bool ok = true;
    ok &= bind("startup_update_check",
               [](Updater& u, const CallArgs& a) { return text_result(u.run_startup_update_check(a.app())); });
    ok &= bind("check_update_available_custom", [](Updater& u, const CallArgs&) -> CommandResult {
        auto r = u.check_update_available_custom();
        if (!r) return commands::fail(r.error());
        return status_json(*r);
    });
    ok &= bind("download_update_exe",
               [](Updater& u, const CallArgs& a) { return text_result(u.download_update_exe(a.app())); });
    ok &= bind("check_pending_update", [](Updater& u, const CallArgs&) -> CommandResult {
        return std::string(u.record().has_pending_update() ? "true" : "false");
    });
    ok &= bind("get_pending_update_version",
               [](Updater& u, const CallArgs&) { return text_result(u.record().pending_update_label()); });
    ok &= bind("apply_pending_update", [](Updater& u, const CallArgs&) { return text_result(u.apply_update()); });
    ok &= bind("restart_with_update", [](Updater& u, const CallArgs&) -> CommandResult {
        auto r = u.restart_with_update();
        if (!r) return commands::fail(r.error());
        return std::string("null");
    });
    ok &= bind("cleanup_update_files", [](Updater& u, const CallArgs&) -> CommandResult {
        if (u.record().has_pending_update()) return text_json("Skipping cleanup - pending update exists");
        u.cleanup_downloaded_updates();
        return text_json("Update files cleaned up successfully");
    });
    return ok;
}

std::expected<std::string, std::string> run_updater_facility(Updater& u, std::string_view command, const AppHandle& app) {
    if (command == "check") {
        auto r = u.check_update_available_custom();
        if (!r) return std::unexpected(r.error());
        // Only an update not yet installed is offered; its version and ours.
        if (r->status != "available" && r->status != "downloaded") return std::string("null");
        return "{\"version\":" + text_json(r->version) + ",\"currentVersion\":" + text_json(u.settings().own_version) +
               "}";
    }
    if (command == "download" || command == "download_and_install") {
        auto r = u.download_update_exe(app);
        if (!r) return std::unexpected(r.error());
        if (command == "download") return std::string("null");
    }
    if (command == "install" || command == "download_and_install") {
        auto r = u.apply_update();
        if (!r) return std::unexpected(r.error());
        return std::string("null");
    }
    return std::unexpected(fmt::format("Command plugin:updater|{} is not supported by this shell", command));
}

}  // namespace zz::updater

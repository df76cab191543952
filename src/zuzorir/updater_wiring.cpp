// The updater's reach into the application: the program's own path, the
// private download folder in the application data folder, the configured
// feed, the relaunch hook and the commands.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/secret_settings.hpp"
#include "base/os_error.hpp"
#include "data/paths/user_dirs.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"
#include "updater/commands.hpp"
#include "updater/updater.hpp"
#include "zuzorir/application.hpp"

namespace zz::app {

namespace {

// A setting of the environment, or the built-in value when it is unset or empty.
std::string setting_or(const char* name, std::string fallback) {
    auto v = base::setting(name);
    return v && !v->empty() ? std::move(*v) : std::move(fallback);
}

}  // namespace

bool register_updater_wiring(Application& app, const BuildOptions& options) {
    updater::UpdaterSettings s;
    if (options.executable_path) {
        s.executable = *options.executable_path;
    } else {
        // Read once: after an installation the link names the replaced file.
        std::error_code ec;
        s.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) s.executable_error = base::os_error_text(ec.value());
        // A program replaced while it runs is reported with this mark.
        constexpr std::string_view kDeleted = " (deleted)";
        if (const std::string text = s.executable.string(); text.ends_with(kDeleted))
            s.executable = text.substr(0, text.size() - kDeleted.size());
    }
    if (auto data = data::data_dir()) s.updates_folder = *data / shell::kAppId / "updates";
    s.own_version = options.own_version.value_or(ZZ_VERSION);
    updater::FeedSettings feed;
    // The feed and its signing key are settings: the build's values are the
    // defaults, the environment points an installed program at another feed.
    feed.url = options.update_feed_url.value_or(setting_or("ZZ_UPDATE_FEED_URL", ZZ_UPDATE_FEED_URL));
    feed.public_key = options.update_public_key.value_or(setting_or("ZZ_UPDATE_PUBLIC_KEY", ZZ_UPDATE_PUBLIC_KEY));
    feed.extra_ca_file = options.update_ca_file.empty() ? setting_or("ZZ_UPDATE_CA_FILE", "") : options.update_ca_file;
    feed.own_version = s.own_version;
    s.feed = [feed] { return updater::make_https_feed(feed); };
    s.relaunch = options.relaunch;
    app.updater = std::make_shared<updater::Updater>(std::move(s));
    return updater::register_updater_commands(app.dispatcher, app.updater);
}

void start_update_check_task(const std::shared_ptr<updater::Updater>& updater, const AppHandle& app) {
    if (!updater) return;
    // It waits for the network: the blocking pool runs it.
    runtime::post_blocking([updater, app] { updater->startup_update_check_task(app); });
}

void run_updater_facility(const std::shared_ptr<updater::Updater>& updater, const std::string& command,
                          const AppHandle& app, std::function<void(bool ok, std::string json)> reply) {
    runtime::post_blocking([updater, command, app, reply = std::move(reply)] {
        if (!updater) return reply(false, "\"The updater is not available\"");
        auto r = updater::run_updater_facility(*updater, command, app);
        if (r) return reply(true, *r);
        nlohmann::json text = r.error();
        reply(false, text.dump());
    });
}

}  // namespace zz::app

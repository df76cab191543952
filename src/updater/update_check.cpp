// The update check at every start (finishing a pending installation first)
// and the interface's question whether an update exists.
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "records/json/core.hpp"
#include "updater/updater.hpp"

namespace zz::updater {
namespace {


std::string available_payload(const std::string& version) {
    std::string out = "{\"status\":\"available\",\"version\":";
    records::json::append_escaped(out, version);
    out += "}";
    return out;
}

bool readable(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

Updater::Updater(UpdaterSettings settings) : s_(std::move(settings)), record_(s_.executable, s_.executable_error) {}

std::expected<std::shared_ptr<UpdateFeed>, std::string> Updater::feed() const {
    if (!s_.feed) return std::unexpected(std::string("no update feed is configured"));
    return s_.feed();
}

std::expected<bool, std::string> Updater::pending_installation() {
    auto dir = updates_dir();
    std::optional<InstallLock> lock;
    if (dir) lock.emplace(*dir);
    auto d = find_downloaded_update();
    if (!d) {
        if (auto c = record_.set_update_pending(false, ""); !c) return std::unexpected(c.error());
        return false;
    }
    auto r = reverify_update_file(*d);
    if (!r || !*r) {
        if (!r) base::log::out("❌ Pending update verification error: {} - removing...", r.error());
        else base::log::out("❌ Pending update failed verification - removing...");
        (void)delete_update_files(*d);
        if (auto c = record_.set_update_pending(false, ""); !c) return std::unexpected(c.error());
        return false;
    }
    // Install and relaunch; a failure falls through to the feed check.
    const auto installed = [&]() -> std::expected<void, std::string> {
        if (s_.executable.empty()) return std::unexpected(fmt::format("Failed to get current exe: {}", s_.executable_error));
        if (!s_.executable.has_parent_path()) return std::unexpected(std::string("Failed to get exe directory"));
        // The bytes verified above are the ones installed: no second read.
        const VerifiedFile& file = **r;
        if (file.bytes.size() < kMinUpdateSize)
            return std::unexpected(fmt::format("Update file too small ({}bytes)", file.bytes.size()));
        const std::string v = record_.stored_update_version().value_or("");
        if (auto i = install(file, v, false); !i) return std::unexpected(i.error());
        // The record is brought up to date before the new program starts.
        if (auto x = delete_update_files(file.path); !x) return std::unexpected(x.error());
        if (auto x = record_.set_update_pending(false, ""); !x) return std::unexpected(x.error());
        if (!v.empty()) {
            if (auto x = record_.mark_version_applied(v); !x) return std::unexpected(x.error());
        }
        return {};
    }();
    if (!installed) {
        base::log::out("❌ Failed to apply update: {}", installed.error());
        return false;
    }
    exit_after_delay(std::chrono::milliseconds(100));
    return true;
}

std::expected<std::string, std::string> Updater::feed_check(const AppHandle& app) {
    auto f = feed();
    if (!f) return std::unexpected(fmt::format("Failed to get updater: {}", f.error()));
    auto offer = (*f)->check();
    if (!offer) return std::unexpected(fmt::format("Update check failed: {}", offer.error()));
    if (!*offer) return std::string("No updates available - app is up to date");
    const std::string v = (*offer)->version;
    if (record_.is_version_applied(v) && v == s_.own_version) return fmt::format("Already running latest version v{}", v);
    // The latest is this program, not installed by the updater: nothing to do.
    if ((*offer)->current) return std::string("No updates available - app is up to date");
    if (auto cached = find_updater_cache_file(v); cached && readable(*cached)) {
        if (auto c = record_.set_update_pending(true, v); !c) return std::unexpected(c.error());
        if (app) app->emit("update-download-complete", "{\"status\":\"download-complete\"}");
        return fmt::format("Update v{} ready for restart", v);
    }
    if (app) app->emit("update-available", available_payload(v));
    return fmt::format("Update v{} available", v);
}

std::expected<std::string, std::string> Updater::run_startup_update_check(const AppHandle& app) {
    remove_old_exe();
    remove_staged_leftovers();
    if (record_.has_pending_update()) {
        auto done = pending_installation();
        if (!done) return std::unexpected(done.error());
        if (*done) return std::string("Updated and relaunching...");
    }
    return feed_check(app);
}

void Updater::startup_update_check_task(const AppHandle& app) {
    auto r = run_startup_update_check(app);
    if (r) base::log::out("✅ Startup update check: {}", *r);
    else base::log::out("❌ Startup update check failed: {}", r.error());
}

std::expected<UpdateCheckStatus, std::string> Updater::check_update_available_custom() {
    if (downloading_.load())
        return UpdateCheckStatus{"downloading", "Downloading...", "Update is currently downloading"};
    if (record_.has_pending_update()) {
        auto label = record_.pending_update_label();
        if (!label) return std::unexpected(label.error());
        return UpdateCheckStatus{"pending-restart", "Unknown", *label};
    }
    auto f = feed();
    if (!f) return std::unexpected(fmt::format("Failed to get updater: {}", f.error()));
    auto offer = (*f)->check();
    if (!offer) return std::unexpected(fmt::format("Update check failed: {}", offer.error()));
    if (!*offer) return UpdateCheckStatus{"up-to-date", s_.own_version, "App is up to date"};
    const std::string v = (*offer)->version;
    if (record_.is_version_applied(v)) {
        if (v == s_.own_version) return UpdateCheckStatus{"up-to-date", s_.own_version, "Already running latest version"};
        (void)record_.forget_applied_version(v);
    }
    if ((*offer)->current) return UpdateCheckStatus{"up-to-date", s_.own_version, "App is up to date"};
    if (auto cached = find_updater_cache_file(v); cached && readable(*cached)) {
        if (auto c = record_.set_update_pending(true, v); !c) return std::unexpected(c.error());
        return UpdateCheckStatus{"downloaded", v, "Update downloaded and ready to install"};
    }
    return UpdateCheckStatus{"available", v, "New version available"};
}

}  // namespace zz::updater

#include "updater/update_state.hpp"

#include <sys/stat.h>

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/os_error.hpp"
#include "data/paths/user_dirs.hpp"
#include "records/json/json.hpp"

namespace zz::updater {

std::uint64_t now_seconds() {
    const auto t = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string age_text(std::uint64_t timestamp, std::uint64_t now) {
    if (timestamp == 0) return "unknown time";
    const std::uint64_t e = now > timestamp ? now - timestamp : 0;
    if (e < 60) return "just now";
    if (e < 3600) return fmt::format("{} minutes ago", e / 60);
    if (e < 86400) return fmt::format("{} hours ago", e / 3600);
    return fmt::format("{} days ago", e / 86400);
}

std::string update_state_text(const UpdateState& s) { return records::json::write_json_pretty(s); }

std::expected<std::filesystem::path, std::string> UpdateStateFile::update_state_path() const {
    if (exe_.empty()) return std::unexpected(fmt::format("Failed to get current exe: {}", exe_error_));
    if (!exe_.has_parent_path()) return std::unexpected(std::string("Failed to get exe directory"));
    return exe_.parent_path() / ".update_state.json";
}

namespace {

std::expected<UpdateState, std::string> load_at(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return UpdateState{};
    int err = 0;
    auto text = base::read_whole_file(path, &err);
    if (!text) return std::unexpected(fmt::format("Failed to read update state: {}", base::os_error_text(err)));
    auto s = records::json::read_json<UpdateState>(*text);
    if (!s) return std::unexpected(fmt::format("Failed to parse update state: {}", s.error()));
    return *s;
}

}  // namespace

std::expected<UpdateState, std::string> UpdateStateFile::load_update_state() const {
    auto path = update_state_path();
    if (!path) return std::unexpected(path.error());
    std::lock_guard lock(base::path_lock(*path));
    return load_at(*path);
}

std::expected<void, std::string> UpdateStateFile::save_unlocked(const std::filesystem::path& path,
                                                                const UpdateState& s) const {
    int err = 0;
    base::AtomicWrite how;
    how.mode = 0644;
    how.error_number = &err;
    if (auto w = base::write_file_atomically(path, update_state_text(s), how); !w)
        return std::unexpected(fmt::format("Failed to write update state: {}", base::os_error_text(err)));
    return {};
}

std::expected<void, std::string> UpdateStateFile::save_update_state(const UpdateState& s) const {
    auto path = update_state_path();
    if (!path) return std::unexpected(path.error());
    std::lock_guard lock(base::path_lock(*path));
    return save_unlocked(*path, s);
}

// Read, change and write under the file's lock, so that two changes made at
// once both land. An unreadable record is replaced by a fresh one.
template <class F>
std::expected<void, std::string> UpdateStateFile::change(F&& f) const {
    auto path = update_state_path();
    if (!path) return std::unexpected(path.error());
    std::lock_guard lock(base::path_lock(*path));
    UpdateState s = load_at(*path).value_or(UpdateState{});
    if (!f(s)) return {};
    return save_unlocked(*path, s);
}

bool UpdateStateFile::has_pending_update() const {
    auto s = load_update_state();
    return s && s->pending;
}

std::expected<std::string, std::string> UpdateStateFile::pending_update_label() const {
    auto s = load_update_state();
    if (!s || !s->pending) return std::unexpected(std::string("No pending update"));
    return fmt::format("v{} (downloaded {})", s->version, age_text(s->timestamp, now_seconds()));
}

std::expected<std::string, std::string> UpdateStateFile::stored_update_version() const {
    auto s = load_update_state();
    if (!s || s->version.empty()) return std::unexpected(std::string("No stored version found"));
    return s->version;
}

bool UpdateStateFile::is_version_applied(const std::string& version) const {
    auto s = load_update_state();
    if (!s) return false;
    for (const auto& v : s->applied_versions)
        if (v == version) return true;
    return false;
}

std::optional<std::filesystem::path> UpdateStateFile::stored_download_path() const {
    auto s = load_update_state();
    if (!s || !s->downloaded_file_path) return std::nullopt;
    std::filesystem::path p(*s->downloaded_file_path);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return p;
}

std::expected<void, std::string> UpdateStateFile::set_update_pending(bool pending, const std::string& version) const {
    return change([&](UpdateState& s) {
        s.pending = pending;
        s.version = version;
        s.timestamp = now_seconds();
        return true;
    });
}

std::expected<void, std::string> UpdateStateFile::record_download(const std::filesystem::path& path,
                                                                  const std::string& version) const {
    return change([&](UpdateState& s) {
        s.downloaded_file_path = data::path_text(path);
        s.version = version;
        s.timestamp = now_seconds();
        return true;
    });
}

std::expected<void, std::string> UpdateStateFile::mark_version_applied(const std::string& version) const {
    return change([&](UpdateState& s) {
        for (const auto& v : s.applied_versions)
            if (v == version) return false;
        s.applied_versions.push_back(version);
        if (s.applied_versions.size() > 10) s.applied_versions.erase(s.applied_versions.begin());
        return true;
    });
}

std::expected<void, std::string> UpdateStateFile::forget_applied_version(const std::string& version) const {
    return change([&](UpdateState& s) {
        std::erase(s.applied_versions, version);
        return true;
    });
}

}  // namespace zz::updater

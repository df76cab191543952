#pragma once
// The updater: the pending-update record, the downloaded files in the
// updater's private folder, installing a verified update in place of the
// program, relaunching, the start-up check and the download.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/event_sink.hpp"
#include "updater/feed.hpp"
#include "updater/update_state.hpp"

namespace zz::updater {

// An update file holds more than this many bytes.
inline constexpr std::uint64_t kMinUpdateSize = 1'000'000;

struct UpdaterSettings {
    // The running program X (read once at start), or why it could not be had.
    std::filesystem::path executable;
    std::string executable_error;
    // The private folder of downloads (created 0700 on first use).
    std::filesystem::path updates_folder;
    std::string own_version;
    // Builds the feed; its failure is "Failed to get updater: {}".
    std::function<std::expected<std::shared_ptr<UpdateFeed>, std::string>()> feed;
    // Quits this instance in order and starts `program` once it has let go.
    std::function<void(const std::filesystem::path& program)> relaunch;
    // How long the new program may take to answer `--version`.
    std::chrono::milliseconds probe_limit{10000};
};

// The answer of `check_update_available_custom`.
struct UpdateCheckStatus {
    std::string status;
    std::string version;
    std::string details;
};

// A file found by the checks: its bytes were read once and verified.
struct VerifiedFile {
    std::filesystem::path path;
    std::string bytes;
};

class Updater {
public:
    explicit Updater(UpdaterSettings settings);

    const UpdaterSettings& settings() const { return s_; }
    const UpdateStateFile& record() const { return record_; }

    // ---- downloaded files (all inside the private folder P)
    // P, made and checked (a folder of this user, no link, 0700).
    std::expected<std::filesystem::path, std::string> updates_dir() const;
    static bool is_update_file(const std::filesystem::path& path);
    std::expected<std::filesystem::path, std::string> find_update_file_in(const std::filesystem::path& folder) const;
    std::expected<std::filesystem::path, std::string> find_downloaded_update() const;
    std::optional<std::filesystem::path> find_updater_cache_file(const std::string& version) const;
    std::expected<void, std::string> delete_update_files(const std::filesystem::path& path) const;
    void cleanup_downloaded_updates() const;
    // The file the download writes for a version, in that version's folder
    // (made here).
    std::expected<std::filesystem::path, std::string> installer_path(const std::string& version) const;

    // ---- applying
    // True with the verified bytes, false (nullopt) when the file fails, or
    // the error.
    std::expected<std::optional<VerifiedFile>, std::string> reverify_update_file(const std::filesystem::path& d) const;
    std::expected<std::string, std::string> apply_update();
    std::expected<void, std::string> restart_with_update();
    void remove_old_exe() const;
    // Removes the staged copies an installation that was killed left beside
    // the program (".{name}.new-XXXXXX").
    void remove_staged_leftovers() const;
    void exit_after_delay(std::chrono::milliseconds delay) const;

    // ---- check and download
    std::expected<std::string, std::string> run_startup_update_check(const AppHandle& app);
    void startup_update_check_task(const AppHandle& app);
    std::expected<UpdateCheckStatus, std::string> check_update_available_custom();
    std::expected<std::string, std::string> download_update_exe(const AppHandle& app);
    bool download_in_progress() const { return downloading_.load(); }

private:
    std::expected<std::shared_ptr<UpdateFeed>, std::string> feed() const;
    bool inside_updates(const std::filesystem::path& p) const;
    // Writes the new program beside X, checks that it starts, keeps the
    // previous one as "{X}.old" (and "{X}.backup" when asked) and puts the
    // new one in X's place.
    std::expected<void, std::string> install(const VerifiedFile& file, const std::string& version, bool backup) const;
    std::expected<std::string, std::string> apply_locked(const std::optional<VerifiedFile>& checked);
    // The pending installation of the start-up check: true when it ended
    // the check ("Updated and relaunching...").
    std::expected<bool, std::string> pending_installation();
    std::expected<std::string, std::string> feed_check(const AppHandle& app);

    UpdaterSettings s_;
    UpdateStateFile record_;
    std::atomic<bool> downloading_{false};
    // An update was put in the program's place by this run: a restart starts
    // it even though nothing is pending any more.
    std::atomic<bool> installed_{false};
};

// The lock over one installation (find, verify, swap, record), shared with
// other instances through a lock file in P.
class InstallLock {
public:
    explicit InstallLock(const std::filesystem::path& folder);
    ~InstallLock();
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

private:
    int fd_ = -1;
};

// The progress of a download in percent: received of total, clamped to
// 32 bits; 0 without a total.
std::uint32_t progress_percent(std::uint64_t received, std::optional<std::uint64_t> total);

// Starts the installed program in place of this process (after the shell has
// quit); when that fails, the previous program "{X}.old" goes back to X. The
// error text when the start failed.
std::string exec_installed_program(const std::filesystem::path& program);

// `program --version` answers "Zuzorir {version}" (any version when empty)
// with exit status 0 within `limit`; else the reason.
std::expected<void, std::string> probe_program(const std::filesystem::path& program, const std::string& version,
                                               std::chrono::milliseconds limit);

}  // namespace zz::updater

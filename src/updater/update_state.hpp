#pragma once
// The updater's own progress record, ".update_state.json" beside the running
// program: whether a downloaded update waits, its version and time, where the
// file lies and which versions were installed. Every other part of the updater
// reads and changes it only through these operations.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

namespace zz::updater {

struct UpdateState {
    bool pending = false;
    std::string version;
    std::uint64_t timestamp = 0;
    std::optional<std::string> downloaded_file_path;
    std::vector<std::string> applied_versions;
};
BOOST_DESCRIBE_STRUCT(UpdateState, (), (pending, version, timestamp, downloaded_file_path, applied_versions))

// The record of the program at one path. `exe_error` is the reason the
// program's path could not be had (then every operation that needs the file
// fails with it).
class UpdateStateFile {
public:
    UpdateStateFile(std::filesystem::path executable, std::string exe_error = {})
        : exe_(std::move(executable)), exe_error_(std::move(exe_error)) {}

    std::expected<std::filesystem::path, std::string> update_state_path() const;
    std::expected<UpdateState, std::string> load_update_state() const;
    std::expected<void, std::string> save_update_state(const UpdateState& s) const;

    bool has_pending_update() const;
    std::expected<std::string, std::string> pending_update_label() const;
    std::expected<std::string, std::string> stored_update_version() const;
    bool is_version_applied(const std::string& version) const;
    std::optional<std::filesystem::path> stored_download_path() const;

    std::expected<void, std::string> set_update_pending(bool pending, const std::string& version) const;
    std::expected<void, std::string> record_download(const std::filesystem::path& path, const std::string& version) const;
    std::expected<void, std::string> mark_version_applied(const std::string& version) const;
    std::expected<void, std::string> forget_applied_version(const std::string& version) const;

private:
    template <class F>
    std::expected<void, std::string> change(F&& f) const;
    std::expected<void, std::string> save_unlocked(const std::filesystem::path& path, const UpdateState& s) const;

    std::filesystem::path exe_;
    std::string exe_error_;
};

// Seconds since the epoch, 0 before it.
std::uint64_t now_seconds();

// "just now", "{} minutes ago", ... for an age in seconds; "unknown time" for
// a timestamp of 0.
std::string age_text(std::uint64_t timestamp, std::uint64_t now);

// The record's file text, in its fixed pretty layout.
std::string update_state_text(const UpdateState& s);

}  // namespace zz::updater

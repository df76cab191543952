// The download of the offered version: one at a time, with progress events,
// written into the private folder with its signature, verified again and
// recorded as the pending update.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "updater/updater.hpp"

namespace zz::updater {
namespace {


// Clears the guard on every way out.
struct GuardRelease {
    std::atomic<bool>& flag;
    ~GuardRelease() { flag.store(false); }
};

}  // namespace

std::uint32_t progress_percent(std::uint64_t received, std::optional<std::uint64_t> total) {
    if (!total) return 0;
    const double p = static_cast<double>(received) / static_cast<double>(*total) * 100.0;
    if (std::isnan(p) || p <= 0) return 0;
    if (p >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(p);
}

std::expected<std::string, std::string> Updater::download_update_exe(const AppHandle& app) {
    bool idle = false;
    if (!downloading_.compare_exchange_strong(idle, true)) {
        base::log::out("⚠️ download_update_exe called but download already in progress - ignoring");
        return std::unexpected(std::string("Download already in progress"));
    }
    GuardRelease release{downloading_};

    auto f = feed();
    if (!f) return std::unexpected(fmt::format("Failed to get updater: {}", f.error()));
    auto offer = (*f)->check();
    if (!offer) return std::unexpected(fmt::format("Update check failed: {}", offer.error()));
    if (!*offer || (*offer)->current) return std::unexpected(std::string("No update available"));
    const std::string v = (*offer)->version;

    if (auto stored = record_.stored_download_path(); stored && inside_updates(*stored)) {
        struct stat st {};
        auto sv = record_.stored_update_version();
        if (::stat(stored->c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMinUpdateSize && sv && *sv == v) {
            if (auto c = record_.set_update_pending(true, v); !c) return std::unexpected(c.error());
            return fmt::format("Update v{} already downloaded and verified", v);
        }
    }

    std::atomic<std::uint64_t> received{0};
    const ChunkFn on_chunk = [&](std::uint64_t n, std::optional<std::uint64_t> total) {
        const std::uint64_t now = received.fetch_add(n) + n;
        if (app) app->emit("update-download-progress", std::to_string(progress_percent(now, total)));
    };
    const FinishFn on_finish = [&] {
        if (app) app->emit("update-download-progress", "100");
    };
    auto got = (*f)->download(**offer, on_chunk, on_finish);
    if (!got) return std::unexpected(fmt::format("Download failed: {}", got.error()));
    if (got->bytes.size() < kMinUpdateSize) return std::unexpected(std::string("Downloaded file too small, might be corrupted"));

    auto path = installer_path(v);
    if (!path) return std::unexpected(fmt::format("Failed to save file: {}", path.error()));
    auto sig_path = *path;
    sig_path += ".minisig";
    {
        auto dir = updates_dir();
        if (!dir) return std::unexpected(fmt::format("Failed to save file: {}", dir.error()));
        InstallLock lock(*dir);
        int err = 0;
        base::AtomicWrite how;
        how.mode = 0600;
        how.error_number = &err;
        if (!base::write_file_atomically(sig_path, got->signature, how) ||
            !base::write_file_atomically(*path, got->bytes, how))
            return std::unexpected(fmt::format("Failed to save file: {}", base::os_error_text(err)));
    }
    got->bytes = {};

    auto checked = reverify_update_file(*path);
    if (!checked || !*checked) {
        (void)::unlink(path->c_str());
        (void)::unlink(sig_path.c_str());
        if (!checked) return std::unexpected(fmt::format("Update re-verification error: {} - file deleted", checked.error()));
        return std::unexpected(std::string("Downloaded update failed re-verification - file deleted for security"));
    }
    if (auto r = record_.record_download(*path, v); !r) return std::unexpected(r.error());
    if (auto r = record_.set_update_pending(true, v); !r) return std::unexpected(r.error());
    return fmt::format("Update v{} downloaded and verified successfully", v);
}

}  // namespace zz::updater

#pragma once
// The recursive change watcher of the workspace: every change reaches the
// interface as "file-system-changed"; a rewritten or removed compiled module
// drops the executors' cached copy, and a change in a synchronised folder
// starts the manifest refresh.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "runtime/event_sink.hpp"

namespace zz::filesystem {

// What the change notifier reports: one kind of change with its full paths,
// or an error of its own.
enum class ChangeKind { Create, Modify, Remove, Other };
struct NotifyEvent {
    ChangeKind kind = ChangeKind::Other;
    std::vector<std::filesystem::path> paths;
};
using NotifyResult = std::variant<NotifyEvent, std::string>;

// What hangs on a change besides the event; the application root sets them.
struct WatchHooks {
    // With the workspace-relative path of a rewritten or removed ".tbc" file.
    std::function<void(const std::string&)> invalidate_module_caches;
    // The community client's manifest refresh; runs as a task of its own.
    std::function<void(const AppHandle&)> sync_folders_task;
};
void set_watch_hooks(WatchHooks hooks);

// The watcher's callback: applies the rules to one notifier result.
void on_workspace_fs_event(const std::filesystem::path& root, const AppHandle& app, const WatchHooks& hooks,
                           const NotifyResult& result);

// Watches one folder and every folder below it (also folders made later; not
// hidden folders, never through a link) with inotify, and hands each result
// to the callback on its own thread. Destroying it stops and joins that thread.
class RecursiveNotifier {
public:
    using Callback = std::function<void(const NotifyResult&)>;
    static std::expected<std::unique_ptr<RecursiveNotifier>, std::string> create(Callback cb);
    std::expected<void, std::string> watch(const std::filesystem::path& root);
    ~RecursiveNotifier();

    struct Impl;

private:
    explicit RecursiveNotifier(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// At most one watcher runs in the process; starting a second is a success
// that changes nothing.
std::expected<void, std::string> start_workspace_watcher(const std::filesystem::path& root, AppHandle app);
void stop_workspace_watcher();
bool workspace_watcher_running();

}  // namespace zz::filesystem

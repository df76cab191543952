/*
 * Watches the workspace with inotify and turns kernel events into hook calls and events for the
 * interface. inotify watches single folders, so RecursiveNotifier keeps one watch per folder and a
 * map from watch number to relative path, which it updates as folders appear, move and vanish. Its
 * thread reads the events and hands them to a callback, which for the process-wide watcher is
 * on_workspace_fs_event. Hooks must be set before that watcher starts, because it takes a copy of
 * them then.
 */
#include "data/filesystem/watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/beneath.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "runtime/runtime.hpp"

namespace zz::filesystem {
namespace fs = std::filesystem;
using base::UniqueFd;

namespace {

// IN_ONLYDIR refuses a watch on what is no folder, and IN_EXCL_UNLINK ends the reports for files
// that are deleted but still open.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

const char* event_type_of(ChangeKind k) {
    switch (k) {
        case ChangeKind::Create: return "created";
        case ChangeKind::Modify: return "modified";
        case ChangeKind::Remove: return "deleted";
        case ChangeKind::Other: break;
    }
    return "changed";
}

std::mutex& hooks_mutex() {
    static std::mutex m;
    return m;
}
WatchHooks& hooks_slot() {
    static WatchHooks h;
    return h;
}

bool hidden_name(std::string_view name) { return name.starts_with('.'); }

// Cuts a path into comparable parts: normalising folds . and .. by text alone, and the empty part
// left by a trailing slash is dropped, so /w/ and /w are equal.
std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p.lexically_normal())
        if (!c.empty() && c != ".") out.push_back(c);
    return out;
}

}  // namespace

void set_watch_hooks(WatchHooks hooks) {
    std::lock_guard lock(hooks_mutex());
    hooks_slot() = std::move(hooks);
}

void on_workspace_fs_event(const fs::path& root, const AppHandle& app, const WatchHooks& hooks,
                           const NotifyResult& result) {
    if (const auto* err = std::get_if<std::string>(&result)) {
        base::log::out("❌ File watcher error: {}", *err);
        return;
    }
    const auto& event = std::get<NotifyEvent>(result);
    const std::string event_type = event_type_of(event.kind);
    const auto root_parts = components(root);
    for (const auto& full : event.paths) {
        // Component by component: a path outside the root is no change of it.
        const auto parts = components(full);
        const auto& base_parts = root_parts;
        // Comparing whole parts keeps /w2/x out of root /w, which a comparison of the text would
        // let in.
        if (parts.size() < base_parts.size() || !std::equal(base_parts.begin(), base_parts.end(), parts.begin()))
            continue;
        fs::path rest;
        for (std::size_t i = base_parts.size(); i < parts.size(); ++i) rest /= parts[i];
        const std::string rel = base::utf8::lossy(rest.generic_string());
        // Hidden names are dropped at every level, .git as well as a/.git/x. The root itself has
        // an empty path and passes.
        if (!rel.empty() && (rel.starts_with('.') || rel.find("/.") != std::string::npos)) continue;
        std::error_code ec;
        // A deleted path no longer exists, so this is false for it even when it was a folder.
        const bool is_directory = fs::is_directory(full, ec);

        // A file moved away or moved into place arrives as Modify, so replacing a module by rename
        // drops the cached copy too. The hook runs right here, on the notifier's thread.
        if (rel.ends_with(".tbc") && (event.kind == ChangeKind::Modify || event.kind == ChangeKind::Remove) &&
            hooks.invalidate_module_caches)
            hooks.invalidate_module_caches(rel);
        if (hooks.sync_folders_task) {
            for (const char* folder : {"indicators", "strategies", "templates", "presets"}) {
                // One path starts at most one refresh, which is posted as a task so that it does
                // not hold up the reading of further events.
                if (!rel.starts_with(folder)) continue;
                runtime::post_task([task = hooks.sync_folders_task, app] { task(app); });
                break;
            }
        }
        if (!app) continue;
        // An exception that left the notifier's thread would end the process, so a failed emit
        // costs just this one event.
        try {
            nlohmann::ordered_json payload{{"event_type", event_type}, {"path", rel}, {"is_directory", is_directory}};
            app->emit("file-system-changed", payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        } catch (const std::exception& e) {
            base::log::out("❌ Failed to emit file system event: {}", e.what());
        }
    }
}

// --- The inotify notifier -------------------------------------------------------

struct RecursiveNotifier::Impl {
    Callback cb;
    UniqueFd inotify;
    UniqueFd wake;
    fs::path root;
    // Filled by watch before the thread starts and from then on touched by that thread alone,
    // which is why it has no lock.
    std::unordered_map<int, std::string> dirs;  // watch → folder relative to the root ("" for it)
    std::thread thread;

    fs::path full(const std::string& rel) const { return rel.empty() ? root : root / rel; }

    static std::string join(const std::string& dir, std::string_view name) {
        return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
    }

    // Watches the folder held by `fd` (opened without following a link) and
    // every non-hidden folder below it; with `made`, the entries found in
    // them are collected as new. The error number of a failed watch.
    int add_tree(UniqueFd fd, const std::string& rel, std::vector<fs::path>* made) {
        // inotify takes a path and not a descriptor; the /proc link leads to the very folder that
        // fd holds, even if its name has since been given to something else.
        const std::string proc = fmt::format("/proc/self/fd/{}", fd.get());
        const int wd = ::inotify_add_watch(inotify.get(), proc.c_str(), kWatchMask);
        if (wd < 0) return errno;
        // A folder already watched gives the same number again, so a repeated add just renews its
        // path. The watch comes before the listing below, so an entry made in between is seen by
        // at least one of them, perhaps by both.
        dirs[wd] = rel;
        // fd is opened with O_PATH and cannot be read, so the folder is opened again for the
        // listing.
        UniqueFd listing(::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!listing) return 0;
        DIR* d = ::fdopendir(listing.get());
        if (d == nullptr) return 0;
        const int dfd = listing.release();
        std::vector<std::string> subdirs;
        while (dirent* e = ::readdir(d)) {
            const std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            if (made) made->push_back(full(join(rel, name)));
            if (hidden_name(name)) continue;
            struct stat st {};
            if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
                subdirs.emplace_back(name);
        }
        // The first failure is kept while the other subfolders are still added: watch then gives
        // up the whole tree, add_new_folder only reports it.
        int first_error = 0;
        for (const auto& name : subdirs) {
            UniqueFd sub(::openat(dfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) continue;
            const int err = add_tree(std::move(sub), join(rel, name), made);
            if (err != 0 && first_error == 0) first_error = err;
        }
        ::closedir(d);
        return first_error;
    }

    // A folder that appeared below a watched one.
    void add_new_folder(const std::string& parent_rel, const std::string& name, std::vector<fs::path>* made) {
        UniqueFd parent(::open(full(parent_rel).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!parent) return;
        UniqueFd sub(::openat(parent.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) return;
        if (const int err = add_tree(std::move(sub), join(parent_rel, name), made); err != 0)
            cb(NotifyResult(fmt::format("Failed to watch {}: {}", full(join(parent_rel, name)).string(),
                                        base::os_error_text(err))));
    }

    // Moves the recorded paths of a folder and everything below it.
    void repath(const std::string& from, const std::string& to) {
        // The slash in the comparison keeps a sibling apart: moving a to b turns a/x into b/x but
        // leaves ab/x alone.
        for (auto& [wd, rel] : dirs) {
            if (rel == from) rel = to;
            else if (rel.starts_with(from + "/")) rel = to + rel.substr(from.size());
        }
    }

    void unwatch(const std::string& gone) {
        for (auto it = dirs.begin(); it != dirs.end();) {
            if (it->second == gone || it->second.starts_with(gone + "/")) {
                ::inotify_rm_watch(inotify.get(), it->first);
                // erase gives the next entry. The IN_IGNORED that the kernel still sends for this
                // watch is skipped in handle, because its number is unknown by then.
                it = dirs.erase(it);
            } else {
                ++it;
            }
        }
    }

    void handle(const char* buf, std::size_t len) {
        // Pairs the two halves of a folder move within one read. A move from a/old to b/new stores
        // a/old at the first half, and the second rewrites it and its subfolders in dirs; the
        // watches follow the folder, so none is added again. A first half left over means the
        // folder left the tree, took a hidden name or has its second half in the next read, which
        // then adds it afresh.
        std::map<std::uint32_t, std::string> moved_out;  // cookie → folder
        for (std::size_t off = 0; off + sizeof(inotify_event) <= len;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            // Stepped on before any continue below, so no event is handled twice; len counts the
            // padded name behind the header.
            off += sizeof(inotify_event) + ev->len;
            // This event belongs to no watch, so it must be tested before the lookup. After the
            // error the root is reported as Other, which reaches the interface as changed with an
            // empty path.
            if (ev->mask & IN_Q_OVERFLOW) {
                cb(NotifyResult(std::string("event queue overflowed; changes were lost")));
                cb(NotifyResult(NotifyEvent{ChangeKind::Other, {root}}));
                continue;
            }
            auto it = dirs.find(ev->wd);
            if (it == dirs.end()) continue;
            if (ev->mask & IN_IGNORED) {
                dirs.erase(it);
                continue;
            }
            const std::string dir_rel = it->second;
            const std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
            const std::string rel = name.empty() ? dir_rel : join(dir_rel, name);
            const bool is_dir = (ev->mask & IN_ISDIR) != 0;
            ChangeKind kind = ChangeKind::Other;
            if (ev->mask & IN_CREATE) kind = ChangeKind::Create;
            else if (ev->mask & (IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF))
                kind = ChangeKind::Modify;
            else if (ev->mask & (IN_DELETE | IN_DELETE_SELF))
                kind = ChangeKind::Remove;
            cb(NotifyResult(NotifyEvent{kind, {full(rel)}}));

            if (!is_dir || name.empty() || hidden_name(name)) continue;
            if (ev->mask & IN_CREATE) {
                // Entries put into the folder before its watch existed sent no event of their own,
                // so they are reported here from the listing.
                std::vector<fs::path> made;
                add_new_folder(dir_rel, name, &made);
                if (!made.empty()) cb(NotifyResult(NotifyEvent{ChangeKind::Create, std::move(made)}));
            } else if (ev->mask & IN_MOVED_FROM) {
                moved_out[ev->cookie] = rel;
            } else if (ev->mask & IN_MOVED_TO) {
                if (auto m = moved_out.find(ev->cookie); m != moved_out.end()) {
                    repath(m->second, rel);
                    moved_out.erase(m);
                } else {
                    // No first half is known, for example because the folder came from outside or
                    // had a hidden name. Only its own event is reported, not its contents.
                    add_new_folder(dir_rel, name, nullptr);
                }
            }
        }
        // Folders moved out of the tree are no longer watched.
        for (const auto& [cookie, gone] : moved_out) unwatch(gone);
    }

    void run() {
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            pollfd p[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                cb(NotifyResult(base::os_error_text(errno)));
                return;
            }
            // Stopping goes before events still waiting, which are then dropped.
            if (p[1].revents) return;
            if (!(p[0].revents & POLLIN)) continue;
            const ssize_t n = ::read(inotify.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                cb(NotifyResult(base::os_error_text(errno)));
                return;
            }
            handle(buf, static_cast<std::size_t>(n));
        }
    }
};

RecursiveNotifier::RecursiveNotifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<RecursiveNotifier>, std::string> RecursiveNotifier::create(Callback cb) {
    auto impl = std::make_unique<Impl>();
    impl->cb = std::move(cb);
    impl->inotify = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!impl->inotify) return std::unexpected(base::os_error_text(errno));
    impl->wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!impl->wake) return std::unexpected(base::os_error_text(errno));
    return std::unique_ptr<RecursiveNotifier>(new RecursiveNotifier(std::move(impl)));
}

// Opens the root, watches the whole tree and then starts the event thread. A tree watched only in
// part counts as a failure: the watches are taken back, and a later call may try again.
std::expected<void, std::string> RecursiveNotifier::watch(const fs::path& root) {
    if (impl_->thread.joinable()) return std::unexpected(std::string("already watching"));
    impl_->root = root;
    UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(base::os_error_text(errno));
    if (const int err = impl_->add_tree(std::move(fd), "", nullptr); err != 0) {
        for (const auto& [wd, rel] : impl_->dirs) ::inotify_rm_watch(impl_->inotify.get(), wd);
        impl_->dirs.clear();
        return std::unexpected(base::os_error_text(err));
    }
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
    return {};
}

// The thread works on Impl through a plain pointer, so it must have ended before impl_ is freed.
// The write makes wake readable, which brings run out of its endless poll. This must not run on
// the event thread, which would then join itself.
RecursiveNotifier::~RecursiveNotifier() {
    if (impl_->thread.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(impl_->wake.get(), &one, sizeof one);
        impl_->thread.join();
    }
}

// --- The process-wide watcher ------------------------------------------------------

namespace {

struct WatcherSlot {
    std::mutex mutex;
    std::unique_ptr<RecursiveNotifier> running;
};
WatcherSlot& watcher_slot() {
    static WatcherSlot slot;
    return slot;
}

}  // namespace

std::expected<void, std::string> start_workspace_watcher(const fs::path& root, AppHandle app) {
    std::error_code ec;
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        fs::create_directories(root, ec);
        if (ec)
            return std::unexpected(fmt::format("Failed to create workspace directory {}: {}", root.string(),
                                               base::os_error_text(ec.value())));
    }
    auto& slot = watcher_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.running) return {};
    WatchHooks hooks;
    {
        // Copied under their own lock; hooks set later take effect at the next start.
        std::lock_guard h(hooks_mutex());
        hooks = hooks_slot();
    }
    auto notifier = RecursiveNotifier::create([root, app = std::move(app), hooks](const NotifyResult& r) {
        on_workspace_fs_event(root, app, hooks, r);
    });
    if (!notifier) return std::unexpected(fmt::format("Failed to create file watcher: {}", notifier.error()));
    if (auto w = (*notifier)->watch(root); !w)
        return std::unexpected(fmt::format("Failed to start watching workspace: {}", w.error()));
    // Stored only when watching works; on the error returns above the notifier is destroyed and
    // the slot stays empty for another try.
    slot.running = std::move(*notifier);
    return {};
}

void stop_workspace_watcher() {
    auto& slot = watcher_slot();
    std::unique_ptr<RecursiveNotifier> gone;
    std::lock_guard lock(slot.mutex);
    // Does nothing when no watcher runs. The lock is held until the thread has ended, so a start
    // in the meantime waits. A hook must not call this from the event thread, because the join
    // would wait for itself.
    gone = std::move(slot.running);
    gone.reset();  // joins the event thread
}

bool workspace_watcher_running() {
    auto& slot = watcher_slot();
    std::lock_guard lock(slot.mutex);
    return slot.running != nullptr;
}

}  // namespace zz::filesystem

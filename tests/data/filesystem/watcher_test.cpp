// The workspace watcher: the callback's rules on given notifier results, and
// real inotify events from changes made to a real folder tree.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "data/filesystem/watcher.hpp"
#include "support/env_scope.hpp"

namespace zz::filesystem {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using zz::testing::EnvScope;

// Records events and lets a test wait for one.
class Events final : public EventSink {
public:
    // In the live tests this runs on the notifier's event thread while the test thread reads, so
    // got_ is touched only under m_. Payloads are kept as parsed JSON, which makes later
    // comparisons independent of key order and spacing.
    void emit(std::string_view name, std::string payload) override {
        std::lock_guard l(m_);
        EXPECT_EQ(name, "file-system-changed");
        got_.push_back(json::parse(payload));
        cv_.notify_all();
    }
    // Waits until an event of that type and path came.
    bool wait_for(const std::string& type, const std::string& path) {
        std::unique_lock l(m_);
        // The predicate is tested before the first sleep, so an event that came earlier counts at
        // once. Records are not consumed: waiting twice for the same type and path succeeds on the
        // first match again. After ten seconds without a match the answer is false.
        return cv_.wait_for(l, std::chrono::seconds(10), [&] { return find(type, path); });
    }
    bool seen(const std::string& type, const std::string& path) {
        std::lock_guard l(m_);
        return find(type, path);
    }
    std::vector<json> all() {
        std::lock_guard l(m_);
        // Returns a copy, so the caller can walk the list while new events are still being added.
        return got_;
    }

private:
    // Takes no lock itself: the caller must hold m_. Locking here would deadlock, because m_ is
    // not recursive and both callers already own it.
    bool find(const std::string& type, const std::string& path) const {
        for (const auto& e : got_)
            if (e["event_type"] == type && e["path"] == path) return true;
        return false;
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<json> got_;
};

TEST(WatcherRules, EachReportedPath) {
    EnvScope env;
    const fs::path root = env.root() / "ws";
    fs::create_directories(root / "strategies");
    auto events = std::make_shared<Events>();
    std::vector<std::string> dropped;
    // Atomic and polled further down, since the sync hook need not have run when the callback
    // returns. The list of dropped modules is a plain vector and is read without waiting.
    std::atomic<int> syncs{0};
    WatchHooks hooks;
    hooks.invalidate_module_caches = [&](const std::string& p) { dropped.push_back(p); };
    hooks.sync_folders_task = [&](const AppHandle& app) {
        EXPECT_EQ(app.get(), events.get());
        ++syncs;
    };
    const auto fire = [&](ChangeKind k, std::vector<fs::path> paths) {
        on_workspace_fs_event(root, events, hooks, NotifyResult(NotifyEvent{k, std::move(paths)}));
    };
    // One notification may carry several paths; each gives an event of its own, in the order
    // given.
    fire(ChangeKind::Modify, {root / "indicators/rsi.tbc", root / "projects/a.tbc"});
    fire(ChangeKind::Create, {root / "indicators/new.tbc"});
    fire(ChangeKind::Other, {root / "indicators/other.tbc"});
    // The folder really exists on disk, so its event says is_directory true although the kind is
    // Remove. The flag comes from the disk at handling time; the .tbc files were never made and so
    // report false.
    fire(ChangeKind::Remove, {root / "strategies"});
    // Six paths go in and two events come out. The root itself is reported as an empty path and
    // presets-old/x as it stands. A dot name at any depth (.git/index, .env, a/.cache/x) and a
    // path beside the root are passed over.
    fire(ChangeKind::Other, {root, root / ".git/index", root / ".env", root / "a/.cache/x", env.root() / "elsewhere",
                             root / "presets-old/x"});
    // A notifier error must add no event: the exact list below has no entry for it.
    on_workspace_fs_event(root, events, hooks, NotifyResult(std::string("boom")));

    EXPECT_EQ(events->all(), (std::vector<json>{
                                 {{"event_type", "modified"}, {"path", "indicators/rsi.tbc"}, {"is_directory", false}},
                                 {{"event_type", "modified"}, {"path", "projects/a.tbc"}, {"is_directory", false}},
                                 {{"event_type", "created"}, {"path", "indicators/new.tbc"}, {"is_directory", false}},
                                 {{"event_type", "changed"}, {"path", "indicators/other.tbc"}, {"is_directory", false}},
                                 {{"event_type", "deleted"}, {"path", "strategies"}, {"is_directory", true}},
                                 {{"event_type", "changed"}, {"path", ""}, {"is_directory", true}},
                                 {{"event_type", "changed"}, {"path", "presets-old/x"}, {"is_directory", false}},
                             }));
    // Only a rewritten or removed module is dropped; "projects" is no synchronised folder.
    EXPECT_EQ(dropped, (std::vector<std::string>{"indicators/rsi.tbc", "projects/a.tbc"}));
    // Waits at most 200 times 10 ms, two seconds in all, and leaves as soon as the fifth sync is
    // counted.
    for (int i = 0; i < 200 && syncs < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(syncs, 5);
}

struct LiveWatcher : ::testing::Test {
    void SetUp() override {
        root = env.root() / "ws";
        // The tree is made before the watch starts, so these folders are already there when
        // watch() walks the root.
        fs::create_directories(root / "strategies/old");
        fs::create_directories(root / ".git");
        // The callback reads root and events through this from the notifier's thread, so both must
        // stay alive until the notifier is gone. The hooks are left empty, which the callback has
        // to accept.
        auto n = RecursiveNotifier::create([this](const NotifyResult& r) { on_workspace_fs_event(root, events, {}, r); });
        ASSERT_TRUE(n) << n.error();
        notifier = std::move(*n);
        ASSERT_TRUE(notifier->watch(root));
    }
    // The order of these members matters: they are destroyed from last to first, so the notifier
    // stops its thread while the events and root used by its callback still exist.
    EnvScope env;
    fs::path root;
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::unique_ptr<RecursiveNotifier> notifier;
};

TEST_F(LiveWatcher, KindsOfRealChanges) {
    // Each change is followed by a wait for its event before the next one is made, so that a later
    // step cannot alter the disk while an earlier event is still being handled.
    EnvScope::write_file(root / "projects.txt", "a");
    ASSERT_TRUE(events->wait_for("created", "projects.txt"));
    EnvScope::write_file(root / "strategies/old/a.zuve", "a");
    ASSERT_TRUE(events->wait_for("created", "strategies/old/a.zuve"));
    ASSERT_TRUE(events->wait_for("modified", "strategies/old/a.zuve"));
    fs::rename(root / "projects.txt", root / "p2.txt");
    // A rename inside the tree is reported as modified under both the old and the new name, not as
    // a deletion and a creation.
    ASSERT_TRUE(events->wait_for("modified", "projects.txt"));
    ASSERT_TRUE(events->wait_for("modified", "p2.txt"));
    fs::remove(root / "p2.txt");
    ASSERT_TRUE(events->wait_for("deleted", "p2.txt"));
    // A folder made with its contents at once: what was made before its
    // watch is reported too, and changes inside it are seen from then on.
    fs::create_directories(root / "projects/a/b");
    // The new folders may not have their watches yet when this file is written, yet it must be
    // reported either way.
    EnvScope::write_file(root / "projects/a/b/early.txt", "x");
    ASSERT_TRUE(events->wait_for("created", "projects/a/b/early.txt"));
    EnvScope::write_file(root / "projects/a/b/late.txt", "x");
    ASSERT_TRUE(events->wait_for("created", "projects/a/b/late.txt"));
    // A moved folder's paths follow it.
    fs::rename(root / "projects/a", root / "projects/moved");
    // Waiting here lets the notifier learn the new name first. The watch on b was set under
    // projects/a, so the next file shows whether paths below a moved folder are renamed too.
    ASSERT_TRUE(events->wait_for("modified", "projects/moved"));
    EnvScope::write_file(root / "projects/moved/b/after.txt", "x");
    ASSERT_TRUE(events->wait_for("created", "projects/moved/b/after.txt"));
    // Hidden folders are not watched and give nothing; the removed folder is
    // no folder any more when its events are handled.
    EnvScope::write_file(root / ".git/HEAD", "x");
    fs::remove_all(root / "strategies/old");
    ASSERT_TRUE(events->wait_for("deleted", "strategies/old"));
    for (const auto& e : events->all()) {
        EXPECT_FALSE(e["path"].get<std::string>().starts_with(".git")) << e.dump();
        if (e["path"] == "strategies/old") {
            EXPECT_FALSE(e["is_directory"].get<bool>()) << e.dump();
        }
    }
    // Stopping joins the event thread: nothing arrives afterwards.
    notifier.reset();
    // Counted only after the notifier is gone, since until then the number could still grow.
    const auto before = events->all().size();
    EnvScope::write_file(root / "after-stop.txt", "x");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(events->all().size(), before);
}

TEST(WorkspaceWatcher, OneRunsAtATime) {
    EnvScope env;
    // Neither missing nor ws exists yet, so starting the watcher has to make the whole chain of
    // folders.
    const fs::path root = env.root() / "missing/ws";
    auto events = std::make_shared<Events>();
    ASSERT_TRUE(start_workspace_watcher(root, events));
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_empty(root));  // only the root is made
    // A second start while one is running must succeed as well, and changes must still be reported
    // afterwards.
    ASSERT_TRUE(start_workspace_watcher(root, events));
    EXPECT_TRUE(workspace_watcher_running());
    EnvScope::write_file(root / "x.txt", "x");
    ASSERT_TRUE(events->wait_for("created", "x.txt"));
    stop_workspace_watcher();
    EXPECT_FALSE(workspace_watcher_running());
    // Stopping with nothing running must simply return.
    stop_workspace_watcher();
}

}  // namespace
}  // namespace zz::filesystem
